#include "transferd/status.hpp"

#include <fmt/format.h>

namespace transferd {

std::string_view code_name(int code) {
    static constexpr std::string_view names[] = {
        "Ok", "Cancelled", "Unknown", "InvalidArgument", "DeadlineExceeded", "NotFound",
        "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
        "OutOfRange", "Unimplemented", "Internal", "Unavailable", "DataLoss", "Unauthenticated"};
    if (code < 0 || code > 16) return "Unknown";
    return names[code];
}

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                else out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string Status::display() const {
    return fmt::format("status: {}, message: {}", code_name(code), debug_quote(message));
}

std::string Status::debug() const {
    return fmt::format("Status {{ code: {}, message: {} }}", code_name(code), debug_quote(message));
}

}  // namespace transferd
