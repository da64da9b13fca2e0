#pragma once
// The outcome of a failed daemon call: a gRPC status code and its message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"

namespace transferd {

// gRPC status codes as numbers; only the ones this program names.
enum class Code : int {
    Ok = 0,
    Cancelled = 1,
    Unknown = 2,
    InvalidArgument = 3,
    DeadlineExceeded = 4,
    NotFound = 5,
    AlreadyExists = 6,
    PermissionDenied = 7,
    ResourceExhausted = 8,
    FailedPrecondition = 9,
    Aborted = 10,
    OutOfRange = 11,
    Unimplemented = 12,
    Internal = 13,
    Unavailable = 14,
    DataLoss = 15,
    Unauthenticated = 16,
};

// The name of a code ("Unavailable"), or "Unknown" for a number outside the table.
std::string_view code_name(int code);

// How a call refused before it was sent begins its message (code Unknown): the channel to the daemon
// could not take it. The channel's own text follows.
inline constexpr std::string_view kNotReadyPrefix = "Service was not ready: ";

struct Status {
    int code = 0;
    std::string message;
    std::optional<foundation::Error> cause;  // a lower-level error behind the status, when known

    bool is(Code c) const { return code == static_cast<int>(c); }
    // The call was refused by the channel before it was sent (no daemon to send it to).
    bool not_ready() const { return is(Code::Unknown) && message.starts_with(kNotReadyPrefix); }
    // Text form: "status: Unavailable, message: \"...\"".
    std::string display() const;
    // Debug form: "Status { code: Unavailable, message: \"...\" }".
    std::string debug() const;

    friend bool operator==(const Status& a, const Status& b) { return a.code == b.code && a.message == b.message; }
};

}  // namespace transferd
