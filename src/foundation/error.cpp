#include "foundation/error.hpp"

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
    return *e;
}

}  // namespace foundation
