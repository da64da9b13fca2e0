/*
 * Turns the failures of the RPC methods into the error objects that go on the wire, and into a
 * debug text. A method body holds an RpcError, perhaps wrapping a ValidationError; to_error_object
 * takes its code from a table and its message from display, and to_json writes the result. Errors
 * with no RpcError behind them, such as an unparsable request, come from small factories that fill
 * the same ErrorObject. Extra data is quoted to JSON before it is stored, because both renderings
 * copy it unchanged.
 */
#include "rpc_api/errors.hpp"

#include <fmt/format.h>

#include "foundation/debug.hpp"
#include "foundation/json.hpp"

namespace rpc_api {

namespace {

// Codes without a case of their own keep their number: -32000 gives ServerError(-32000).
std::string code_debug(std::int32_t code) {
    switch (code) {
        case codes::kParseError: return "ParseError";
        case codes::kOversizedRequest: return "OversizedRequest";
        case codes::kInvalidRequest: return "InvalidRequest";
        case codes::kMethodNotFound: return "MethodNotFound";
        case codes::kInvalidParams: return "InvalidParams";
        case codes::kInternalError: return "InternalError";
        default: return fmt::format("ServerError({})", code);
    }
}

// ErrorObject::data must already be JSON, so plain text is quoted and escaped here first; a bare
// reason would make the whole answer unparsable.
std::string json_string(std::string_view s) {
    std::string out;
    foundation::json::append_quoted(out, s);
    return out;
}

}  // namespace

std::string ErrorObject::to_json() const {
    std::string out = fmt::format("{{\"code\":{},\"message\":", code);
    foundation::json::append_quoted(out, message);
    if (data) {
        out += ",\"data\":";
        out += *data;
    }
    out += '}';
    return out;
}

std::string ErrorObject::debug() const {
    std::string out = "ErrorObject { code: " + code_debug(code) + ", message: ";
    foundation::debug::quoted(out, message);
    out += ", data: ";
    if (data) {
        out += "Some(RawValue(";
        out += *data;
        out += "))";
    } else {
        out += "None";
    }
    out += " }";
    return out;
}

ErrorObject invalid_params(std::string reason) {
    return ErrorObject{codes::kInvalidParams, "Invalid params", json_string(reason)};
}
ErrorObject method_not_found() { return ErrorObject{codes::kMethodNotFound, "Method not found", std::nullopt}; }
ErrorObject parse_error() { return ErrorObject{codes::kParseError, "Parse error", std::nullopt}; }
ErrorObject invalid_request() { return ErrorObject{codes::kInvalidRequest, "Invalid request", std::nullopt}; }
ErrorObject oversized_request(std::size_t limit) {
    return ErrorObject{codes::kOversizedRequest, "Request is too big", json_string(fmt::format("Exceeded max limit of {}", limit))};
}
ErrorObject oversized_response(std::size_t limit) {
    return ErrorObject{codes::kOversizedResponse, "Response is too big", json_string(fmt::format("Exceeded max limit of {}", limit))};
}

// The views point at string literals, so they stay valid for the whole program. The empty view is
// reached only by a value outside the enumerators.
std::string_view path_traversal_text(PathTraversal p) noexcept {
    switch (p) {
        case PathTraversal::SourceRoot: return "source root contains \"..\"";
        case PathTraversal::DestinationRoot: return "destination root contains \"..\"";
        case PathTraversal::SourcePath: return "source path contains \"..\"";
        case PathTraversal::DestinationPath: return "destination path contains \"..\"";
    }
    return {};
}

std::string ValidationError::display() const {
    switch (kind_) {
        case Kind::MissingDestinationRoot:
            return "Missing field `destination_root`. This field is required when downloading to an absolute path.";
        case Kind::EmptyPaths: return "The `paths` array must not be empty.";
        case Kind::PathNotAllowedByUser:
            return fmt::format("The specified path has not been allowed by the user: {}{}", path_, full_stop_ ? "." : "");
        case Kind::PathNotAllowed: return fmt::format("The specified path is not allowed: {}", path_traversal_text(reason_));
    }
    return {};
}

// The kind's number is the index, so the table must keep the order of RpcError::Kind, and a new
// kind needs its entry at the same place. InvalidTransferState is number 5 and gives -32006;
// CallerGone, the last, gives kAbandonCall.
std::int32_t RpcError::code() const noexcept {
    static constexpr std::int32_t table[] = {-32002, -32005, -32003, -32001, -32000, -32006, -32007, -32603, -32602,
                                             kAbandonCall};
    return table[static_cast<int>(kind_)];
}

std::string RpcError::display() const {
    switch (kind_) {
        case Kind::DialogCanceled: return "User canceled the select file or folder dialog.";
        case Kind::DialogAlreadyOpen: return "There is currently another dialog open.";
        // Only the validation factory makes this kind, and it fills validation_, so the optional
        // holds a value here.
        case Kind::Validation: return validation_->display();
        case Kind::HostDenied: return "User has denied the request from this host.";
        case Kind::TransferNotFound: return fmt::format("Transfer not found: {}{}", text_, full_stop_ ? "." : "");
        case Kind::InvalidTransferState: return fmt::format("Invalid transfer. Transfer is currently: {}.", text_);
        case Kind::DirectoryListingTimeout: return fmt::format("Directory listing timed out after {} seconds.", seconds_);
        case Kind::Internal: return cause_.message();
        case Kind::InvalidParams: return "Invalid params";
        case Kind::CallerGone: return "The caller has gone.";
    }
    return {};
}

// InvalidParams goes its own way because display gives it a fixed message: the reason in text_ has
// to travel as data. The other kinds send no data member.
ErrorObject RpcError::to_error_object() const {
    if (kind_ == Kind::InvalidParams) return rpc_api::invalid_params(text_);
    return ErrorObject{code(), display(), std::nullopt};
}

}  // namespace rpc_api
