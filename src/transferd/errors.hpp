#pragma once
// Errors of the daemon requests and of the stop and modify operations on a transfer.
// Each has a text form for people (display) and a debug form for logs (debug).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/kind_error.hpp"
#include "transferd/status.hpp"

namespace transferd {

struct TransferServiceErrorKinds {
    enum class Kind { Request, Response };
    static constexpr std::string_view type_name = "TransferServiceError";
    static constexpr foundation::ErrorKind<Kind> kinds[] = {
        {.kind = Kind::Request, .name = "RequestError", .message = "status: {status}, message: {message:?}",
         .debug = "RequestError(Status {{ code: {status}, message: {message:?} }})"},
        {.kind = Kind::Response, .name = "ResponseError",
         .message = "The transferd operation failed with error code {code}. {message}.",
         .debug = "ResponseError {{ code: {code}, message: {message:?} }}"},
    };
};

// A failed daemon request: the call failed (Request, with the gRPC status) or the daemon reported an
// error in its answer (Response, with its code and description).
class TransferServiceError : public foundation::KindError<TransferServiceErrorKinds> {
public:
    struct ResponseError {
        std::int32_t code;
        std::string message;
    };

    static TransferServiceError request(Status s);
    static TransferServiceError response(std::int32_t code, std::string message);

    const Status* status() const noexcept { return status_ ? &*status_ : nullptr; }
    const ResponseError* response_error() const noexcept { return response_ ? &*response_ : nullptr; }

private:
    explicit TransferServiceError(foundation::KindError<TransferServiceErrorKinds> base) : KindError(std::move(base)) {}
    std::optional<Status> status_;
    std::optional<ResponseError> response_;
};

struct TransferNotFoundErrorKinds {
    enum class Kind { NotFound };
    static constexpr std::string_view type_name = "TransferNotFoundError";
    static constexpr foundation::ErrorKind<Kind> kinds[] = {
        {.kind = Kind::NotFound, .name = "TransferNotFoundError", .message = "Transfer not found: {id}.",
         .debug = "TransferNotFoundError({id:?})"},
    };
};
// The error of a transfer identifier that the manager does not hold.
using TransferNotFoundError = foundation::KindError<TransferNotFoundErrorKinds>;
inline TransferNotFoundError transfer_not_found(std::string id) {
    return TransferNotFoundError(TransferNotFoundError::Kind::NotFound).with("id", std::move(id));
}

// The kinds every operation error shares: a daemon request that failed.
#define OV_TRANSFERD_SERVICE_KIND                                                                \
    {.kind = Kind::TransferService, .name = "TransferServiceError", .message = "{service}",      \
     .debug = "TransferServiceError({service_debug})"}

struct StopTransferErrorKinds {
    enum class Kind { TransferNotFound, TransferService };
    static constexpr std::string_view type_name = "StopTransferError";
    static constexpr foundation::ErrorKind<Kind> kinds[] = {
        {.kind = Kind::TransferNotFound, .name = "TransferNotFound", .message = "Transfer not found: {id}.",
         .debug = "TransferNotFound({id:?})"},
        OV_TRANSFERD_SERVICE_KIND,
    };
};
using StopTransferError = foundation::KindError<StopTransferErrorKinds>;

struct ModifyTransferErrorKinds {
    enum class Kind { TransferNotFound, TransferService, RateExceedsDownloadLimit, RateExceedsUploadLimit };
    static constexpr std::string_view type_name = "ModifyTransferError";
    static constexpr foundation::ErrorKind<Kind> kinds[] = {
        {.kind = Kind::TransferNotFound, .name = "TransferNotFound", .message = "Transfer not found: {id}.",
         .debug = "TransferNotFound({id:?})"},
        OV_TRANSFERD_SERVICE_KIND,
        {.kind = Kind::RateExceedsDownloadLimit, .name = "RateExceedsDownloadLimit",
         .message = "Target Rate {target_rate} > User download limit {limit}",
         .debug = "RateExceedsDownloadLimit({target_rate}, {limit})"},
        {.kind = Kind::RateExceedsUploadLimit, .name = "RateExceedsUploadLimit",
         .message = "Target Rate {target_rate} > User upload limit {limit}", .debug = "RateExceedsUploadLimit({target_rate}, {limit})"},
    };
};
using ModifyTransferError = foundation::KindError<ModifyTransferErrorKinds>;

#undef OV_TRANSFERD_SERVICE_KIND

// An operation error of kind TransferService made from a failed daemon request: its message, its
// debug form, and the cause of its status.
template <class E>
E service_failure(const TransferServiceError& error) {
    E e(E::Kind::TransferService);
    e.with("service", error.display()).with("service_debug", error.debug());
    if (const auto* cause = error.cause()) e.because(*cause);
    return e;
}

// A not-found error of an operation.
template <class E>
E not_found(std::string id) {
    return E(E::Kind::TransferNotFound).with("id", std::move(id));
}

// What the log line of a failed rate change names: a refused rate by its fixed text, placeholders in
// place (the numbers stay in the error's own text and debug form); any other failure by its text.
std::string modify_failure_log_text(const ModifyTransferError& error);

}  // namespace transferd
