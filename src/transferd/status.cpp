#include "transferd/status.hpp"

#include "foundation/debug.hpp"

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
    std::string out;
    foundation::debug::quoted(out, text);
    return out;
}

std::string Status::display() const {
    return fmt::format("status: {}, message: {}", code_name(code), debug_quote(message));
}

std::string Status::debug() const {
    return fmt::format("Status {{ code: {}, message: {} }}", code_name(code), debug_quote(message));
}

}  // namespace transferd
