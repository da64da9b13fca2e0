/*
 * Renders an error and its causes as text and fills named placeholders in message templates. The
 * renderers walk one linked list, from this error through cause() until it is null, and differ in
 * what they put between the messages. fill_message works on plain strings and knows nothing of the
 * chain.
 */
#include "foundation/error.hpp"
#include "foundation/kind_error.hpp"

#include "foundation/debug.hpp"

namespace foundation {

std::vector<std::string> Error::chain() const {
    std::vector<std::string> out;
    for (const Error* e = this; e != nullptr; e = e->cause()) out.push_back(e->message());
    return out;
}

std::string Error::long_form() const {
    std::string out = message_;
    const Error* c = cause();
    if (c == nullptr) return out;
    out += "\n\nCaused by:";
    std::vector<std::string> causes;
    for (; c != nullptr; c = c->cause()) causes.push_back(c->message());
    // A single cause is printed without a number; two or more are numbered from 0, starting with
    // the outermost cause.
    if (causes.size() == 1) {
        out += "\n    " + causes.front();
    } else {
        for (size_t i = 0; i < causes.size(); ++i) out += "\n    " + std::to_string(i) + ": " + causes[i];
    }
    return out;
}

std::string Error::alternate() const {
    std::string out = message_;
    for (const Error* c = cause(); c != nullptr; c = c->cause()) out += ": " + c->message();
    return out;
}

std::string Error::long_form_tabbed() const {
    std::string out = message_;
    const Error* c = cause();
    if (c == nullptr) return out;
    out += "\n";
    for (; c != nullptr; c = c->cause()) out += "\nCaused by:\n\t" + c->message();
    return out;
}

const Error& Error::root_cause() const noexcept {
    const Error* e = this;
    while (e->cause() != nullptr) e = e->cause();
    // The reference points at this error or into its chain, so it must not be used after the last
    // error holding that chain is gone.
    return *e;
}

namespace detail {

std::string fill_message(std::string_view message, const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    out.reserve(message.size());
    std::size_t i = 0;
    while (i < message.size()) {
        const char c = message[i];
        // Doubled braces are tested before placeholders, so "{{" gives "{" and opens no field.
        if ((c == '{' || c == '}') && i + 1 < message.size() && message[i + 1] == c) {
            out.push_back(c);
            i += 2;
            continue;
        }
        if (c == '{') {
            const std::size_t close = message.find('}', i + 1);
            if (close != std::string_view::npos) {
                std::string_view name = message.substr(i + 1, close - i - 1);
                const bool quoted = name.ends_with(":?");
                if (quoted) name.remove_suffix(2);
                // The first field with a matching name wins; a name without a field adds nothing.
                for (const auto& [n, v] : fields)
                    if (n == name) {
                        if (quoted) debug::quoted(out, v);
                        else out += v;
                        break;
                    }
                i = close + 1;
                continue;
            }
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

}  // namespace detail

}  // namespace foundation
