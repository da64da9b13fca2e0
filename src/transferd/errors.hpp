#pragma once
// Errors of the transfer manager's daemon requests and of its start, stop and modify operations.
// Each has a text form for people (display) and a debug form for logs (debug).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "foundation/error.hpp"
#include "transferd/status.hpp"

namespace transferd {

// A failed daemon request: the call failed (RequestError) or the daemon reported an Error in its answer.
class TransferServiceError {
public:
    struct RequestError { Status status; };
    struct ResponseError { std::int32_t code; std::string message; };

    static TransferServiceError request(Status s) { return TransferServiceError(RequestError{std::move(s)}); }
    static TransferServiceError response(std::int32_t code, std::string message) {
        return TransferServiceError(ResponseError{code, std::move(message)});
    }

    const std::variant<RequestError, ResponseError>& value() const { return value_; }
    const Status* status() const { return std::get_if<RequestError>(&value_) ? &std::get<RequestError>(value_).status : nullptr; }
    const ResponseError* response_error() const { return std::get_if<ResponseError>(&value_); }

    std::string display() const;
    std::string debug() const;
    // The cause of the gRPC status inside a RequestError, when it has one.
    const foundation::Error* cause() const;

private:
    explicit TransferServiceError(std::variant<RequestError, ResponseError> v) : value_(std::move(v)) {}
    std::variant<RequestError, ResponseError> value_;
};

// The error of a transfer identifier that the manager does not hold.
struct TransferNotFoundError {
    std::string id;
    std::string display() const;
    std::string debug() const;
};

// Starting a transfer. TransferBuildError carries the draft-building error as a plain error value.
class StartTransferError {
public:
    struct TransferBuildError { foundation::Error error; };
    struct DialogError {};  // the one case: another dialog is already open
    struct DialogCanceled {};
    struct TransferNotStartable {};
    using Value = std::variant<TransferBuildError, TransferServiceError, DialogError, DialogCanceled, TransferNotStartable>;

    StartTransferError(Value v) : value_(std::move(v)) {}  // NOLINT: implicit from a variant
    const Value& value() const { return value_; }
    std::string display() const;
    std::string debug() const;
    const foundation::Error* cause() const;

private:
    Value value_;
};

class StopTransferError {
public:
    struct TransferNotFound { std::string id; };
    using Value = std::variant<TransferNotFound, TransferServiceError>;

    StopTransferError(Value v) : value_(std::move(v)) {}  // NOLINT
    const Value& value() const { return value_; }
    std::string display() const;
    std::string debug() const;
    const foundation::Error* cause() const;

private:
    Value value_;
};

class ModifyTransferError {
public:
    struct TransferNotFound { std::string id; };
    struct RateExceedsDownloadLimit { std::uint64_t target_rate; std::uint64_t limit; };
    struct RateExceedsUploadLimit { std::uint64_t target_rate; std::uint64_t limit; };
    using Value = std::variant<TransferNotFound, TransferServiceError, RateExceedsDownloadLimit, RateExceedsUploadLimit>;

    ModifyTransferError(Value v) : value_(std::move(v)) {}  // NOLINT
    const Value& value() const { return value_; }
    std::string display() const;
    std::string debug() const;
    const foundation::Error* cause() const;

private:
    Value value_;
};

}  // namespace transferd
