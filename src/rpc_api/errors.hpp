#pragma once
// The errors of the local JSON-RPC methods and their wire form {code, message[, data]}.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "foundation/error.hpp"

namespace rpc_api {

// A JSON-RPC error object. `data` is pre-written JSON text (absent: no "data" member).
struct ErrorObject {
    std::int32_t code = 0;
    std::string message;
    std::optional<std::string> data;

    // {"code":…,"message":"…"[,"data":…]}
    std::string to_json() const;
    // ErrorObject { code: InvalidParams, message: "Invalid params", data: Some(RawValue("…")) }
    std::string debug() const;
    friend bool operator==(const ErrorObject&, const ErrorObject&) = default;
};

// The codes and texts the server itself answers with.
namespace codes {
inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternalError = -32603;
inline constexpr std::int32_t kOversizedRequest = -32007;
inline constexpr std::int32_t kOversizedResponse = -32008;
}  // namespace codes

// Not a code on the wire: a call answered with it ends without any answer (its connection closes).
inline constexpr std::int32_t kAbandonCall = INT32_MIN;

ErrorObject invalid_params(std::string reason);  // -32602 "Invalid params", the reason as data
ErrorObject method_not_found();                  // -32601 "Method not found"
ErrorObject parse_error();                       // -32700 "Parse error"
ErrorObject invalid_request();                   // -32600 "Invalid request"
ErrorObject oversized_request(std::size_t limit);   // -32007 "Request is too big"
ErrorObject oversized_response(std::size_t limit);  // -32008 "Response is too big"

// Why a path of a transfer specification is refused.
enum class PathTraversal { SourceRoot, DestinationRoot, SourcePath, DestinationPath };
std::string_view path_traversal_text(PathTraversal p) noexcept;

class ValidationError {
public:
    enum class Kind { MissingDestinationRoot, EmptyPaths, PathNotAllowedByUser, PathNotAllowed };
    static ValidationError missing_destination_root() { return ValidationError(Kind::MissingDestinationRoot); }
    static ValidationError empty_paths() { return ValidationError(Kind::EmptyPaths); }
    // Most callers end the message with a full stop; the file-reading methods word it without one.
    static ValidationError path_not_allowed_by_user(std::string path, bool full_stop = true) {
        ValidationError e(Kind::PathNotAllowedByUser);
        e.path_ = std::move(path);
        e.full_stop_ = full_stop;
        return e;
    }
    static ValidationError path_not_allowed(PathTraversal reason) {
        ValidationError e(Kind::PathNotAllowed);
        e.reason_ = reason;
        return e;
    }
    Kind kind() const noexcept { return kind_; }
    std::string display() const;
    friend bool operator==(const ValidationError&, const ValidationError&) = default;

private:
    explicit ValidationError(Kind k) : kind_(k) {}
    Kind kind_;
    std::string path_;
    bool full_stop_ = true;
    PathTraversal reason_ = PathTraversal::SourceRoot;
};

// The error value of every method body: a fixed code and its message.
class RpcError {
public:
    enum class Kind {
        DialogCanceled,
        DialogAlreadyOpen,
        Validation,
        HostDenied,
        TransferNotFound,
        InvalidTransferState,
        DirectoryListingTimeout,
        Internal,
        InvalidParams,
        // The caller went while the body waited on the user (a dialog): nothing answers the call.
        CallerGone,
    };

    static RpcError dialog_canceled() { return RpcError(Kind::DialogCanceled); }
    static RpcError dialog_already_open() { return RpcError(Kind::DialogAlreadyOpen); }
    static RpcError validation(ValidationError v) {
        RpcError e(Kind::Validation);
        e.validation_ = std::move(v);
        return e;
    }
    static RpcError host_denied() { return RpcError(Kind::HostDenied); }
    // `full_stop` false: "Transfer not found: {}" for the callers whose wording has none.
    static RpcError transfer_not_found(std::string id, bool full_stop = true) {
        RpcError e(Kind::TransferNotFound);
        e.text_ = std::move(id);
        e.full_stop_ = full_stop;
        return e;
    }
    // `status_text`: the status's lower-case text form ("initiating", "willretry", …).
    static RpcError invalid_transfer_state(std::string status_text) {
        RpcError e(Kind::InvalidTransferState);
        e.text_ = std::move(status_text);
        return e;
    }
    static RpcError directory_listing_timeout(std::uint64_t seconds) {
        RpcError e(Kind::DirectoryListingTimeout);
        e.seconds_ = seconds;
        return e;
    }
    // The answer shows the error's own (outermost) message only; its causes stay in the log.
    static RpcError internal(foundation::Error error) {
        RpcError e(Kind::Internal);
        e.cause_ = std::move(error);
        return e;
    }
    static RpcError internal(std::string message) { return internal(foundation::Error(std::move(message))); }
    // -32602 "Invalid params" with the reason as data: a parameter that reads but cannot be meant (a
    // path holding NUL).
    static RpcError invalid_params(std::string reason) {
        RpcError e(Kind::InvalidParams);
        e.text_ = std::move(reason);
        return e;
    }

    static RpcError caller_gone() { return RpcError(Kind::CallerGone); }

    Kind kind() const noexcept { return kind_; }
    std::int32_t code() const noexcept;
    std::string display() const;
    // For Internal: the wrapped error with its causes.
    const foundation::Error& cause() const noexcept { return cause_; }

    ErrorObject to_error_object() const;
    ErrorObject into_error_object() && { return to_error_object(); }

private:
    explicit RpcError(Kind k) : kind_(k) {}
    Kind kind_;
    std::string text_;
    bool full_stop_ = true;
    std::uint64_t seconds_ = 0;
    std::optional<ValidationError> validation_;
    foundation::Error cause_;
};

}  // namespace rpc_api
