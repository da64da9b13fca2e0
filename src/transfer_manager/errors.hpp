#pragma once
// Errors of the transfer manager's operations. The daemon request error, the not-found error and the
// start, stop and rate-change errors are the daemon client's records; the manager adds the direct
// start, the resumption and the refusal of a transfer identifier.
#include <string>
#include <variant>

#include "transfer_exports/transfer_properties.hpp"
#include "transferd/errors.hpp"
#include "transferd/status.hpp"

namespace transfer_manager {

using transferd::ModifyTransferError;
using transferd::StopTransferError;
using transferd::TransferNotFoundError;
using transferd::TransferServiceError;
// The manager's own operations: build (preparation or identifier refused), daemon request, dialog
// busy, dialog cancelled, not startable.
using TransferManagerError = transferd::StartTransferError;

// The text of a refused transfer identifier (a build error: nothing was added).
std::string invalid_transfer_id_text(std::string_view id);
std::string transfer_id_in_use_text(std::string_view id);

// A direct start of a listed transfer.
class StartError {
public:
    using Value = std::variant<TransferNotFoundError, TransferManagerError>;
    StartError(Value v) : value_(std::move(v)) {}  // NOLINT: implicit from either error
    const Value& value() const { return value_; }
    bool not_found() const { return std::holds_alternative<TransferNotFoundError>(value_); }
    std::string display() const;
    std::string debug() const;

private:
    Value value_;
};

// A resumption: not listed, not Cancelled or Failed, or the start failed.
class ResumeTransferError {
public:
    struct NotFound { std::string id; };
    struct NotResumable { transfer_exports::TransferStatus status; };
    using Value = std::variant<NotFound, NotResumable, TransferManagerError>;
    ResumeTransferError(Value v) : value_(std::move(v)) {}  // NOLINT
    const Value& value() const { return value_; }
    // "Transfer not found: {}.", "Invalid transfer. Transfer is currently: {}." or the start's text.
    std::string display() const;
    std::string debug() const;

private:
    Value value_;
};

}  // namespace transfer_manager
