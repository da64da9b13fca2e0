/*
 * Builds the two forms of a failed daemon request, each keeping its structured data beside the
 * formatted text, and picks the log wording for a failed rate change.
 */
#include "transferd/errors.hpp"

namespace transferd {

TransferServiceError TransferServiceError::request(Status s) {
    TransferServiceError e(KindError(Kind::Request).with("status", std::string(code_name(s.code))).with("message", s.message));
    if (s.cause) e.because(*s.cause);
    // Moved last, because the lines above still read the code, message and cause from s.
    e.status_ = std::move(s);
    return e;
}

TransferServiceError TransferServiceError::response(std::int32_t code, std::string message) {
    TransferServiceError e(KindError(Kind::Response).with("code", code).with("message", message));
    e.response_ = ResponseError{code, std::move(message)};
    return e;
}

std::string modify_failure_log_text(const ModifyTransferError& error) {
    switch (error.kind()) {
        case ModifyTransferError::Kind::RateExceedsDownloadLimit: return "Target Rate $0 > User download limit $1";
        case ModifyTransferError::Kind::RateExceedsUploadLimit: return "Target Rate $0 > User upload limit $1";
        default: return error.display();
    }
}

}  // namespace transferd
