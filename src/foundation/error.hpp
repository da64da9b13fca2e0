#pragma once
// The shared error value: a message with an optional cause chain.
// Component error classes carry one of these as their cause; boundaries turn it into code + message.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace foundation {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

    const std::string& message() const noexcept { return message_; }
    const Error* cause() const noexcept { return cause_.get(); }

    // Wraps this error as the cause of a new one with the given context message.
    Error context(std::string message) const& { return Error(std::move(message), *this); }
    Error context(std::string message) && { return Error(std::move(message), std::move(*this)); }

    // The one-line message, without causes.
    std::string display() const { return message_; }
    // The message followed by "Caused by:" and each cause on its own numbered line.
    std::string long_form() const;
    // Every message of the chain, outermost first.
    std::vector<std::string> chain() const;
    // Every message of the chain on one line, outermost first, joined by ": ".
    std::string alternate() const;
    // The message, then for each cause a "Caused by:" line followed by a tab-indented line with the
    // cause's message (the message and the first "Caused by:" separated by a blank line).
    std::string long_form_tabbed() const;
    // The innermost error of the chain (this one when there is no cause).
    const Error& root_cause() const noexcept;

    // A short name of what went wrong, for a caller that acts on it (a transport's "refused"), kept
    // apart from the message and left out of comparisons; empty when none was given.
    const std::string& tag() const noexcept { return tag_; }
    Error tagged(std::string tag) && {
        tag_ = std::move(tag);
        return std::move(*this);
    }
    // The first tag along the chain, outermost first; empty when none has one.
    std::string_view find_tag() const noexcept {
        for (const Error* e = this; e != nullptr; e = e->cause())
            if (!e->tag_.empty()) return e->tag_;
        return {};
    }

    friend bool operator==(const Error& a, const Error& b) {
        if (a.message_ != b.message_) return false;
        if (!a.cause_ || !b.cause_) return !a.cause_ && !b.cause_;
        return *a.cause_ == *b.cause_;
    }

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
    std::string tag_;
};

}  // namespace foundation
