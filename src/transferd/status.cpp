/*
 * Turns a call's numeric status code into its gRPC name and builds the two text forms of a Status
 * from that name and the quoted message.
 */
#include "transferd/status.hpp"

#include "foundation/debug.hpp"

#include <fmt/format.h>

namespace transferd {

std::string_view code_name(int code) {
    static constexpr std::string_view names[] = {
        "Ok", "Cancelled", "Unknown", "InvalidArgument", "DeadlineExceeded", "NotFound",
        "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
        "OutOfRange", "Unimplemented", "Internal", "Unavailable", "DataLoss", "Unauthenticated"};
    // The code indexes the table directly, so the names must stay in numeric order: 14 gives
    // "Unavailable", 17 gives "Unknown".
    if (code < 0 || code > 16) return "Unknown";
    return names[code];
}

std::string Status::display() const {
    return fmt::format("status: {}, message: {}", code_name(code), foundation::debug::quote(message));
}

std::string Status::debug() const {
    return fmt::format("Status {{ code: {}, message: {} }}", code_name(code), foundation::debug::quote(message));
}

}  // namespace transferd
