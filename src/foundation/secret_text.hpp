#pragma once
// A secret text that is overwritten with zeros when it is replaced or released.
#include <string>
#include <string_view>
#include <utility>

#include <string.h>

namespace foundation {

class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string text) : text_(std::move(text)) {}
    SecretText(const SecretText& other) : text_(other.text_) {}
    SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
    SecretText& operator=(const SecretText& other) {
        if (this != &other) {
            wipe();
            text_ = other.text_;
        }
        return *this;
    }
    SecretText& operator=(SecretText&& other) noexcept {
        if (this != &other) {
            wipe();
            text_ = std::move(other.text_);
            other.wipe();
        }
        return *this;
    }
    ~SecretText() { wipe(); }

    const std::string& expose() const noexcept { return text_; }
    bool empty() const noexcept { return text_.empty(); }

    // Zeros every byte the text may occupy, then leaves it empty.
    void wipe() noexcept {
        ::explicit_bzero(text_.data(), text_.capacity());
        text_.clear();
    }

    friend bool operator==(const SecretText& a, const SecretText& b) { return a.text_ == b.text_; }

private:
    std::string text_;
};

}  // namespace foundation
