#pragma once
// Errors of the transfer manager's operations. The daemon request error, the not-found error and the
// stop and rate-change errors are the daemon client's; the manager's own (a refused build, a failed
// daemon request, a busy or cancelled dialog, a transfer that cannot start) are passed on by the
// direct start and the resumption as their kinds of the same name.
#include <string>
#include <string_view>

#include "foundation/kind_error.hpp"
#include "transfer_exports/transfer_properties.hpp"
#include "transferd/errors.hpp"

namespace transfer_manager {

using transferd::ModifyTransferError;
using transferd::StopTransferError;
using transferd::TransferNotFoundError;
using transferd::TransferServiceError;

// A start that waited in vain for transferd to end the earlier transfer under its identifier (the daemon
// knows a transfer only by it): this one was not sent.
inline constexpr const char kReplacedRunNotEndedText[] =
    "The transfer was not started: transferd has not ended the earlier transfer under its identifier yet.";
// A start that waited for its turn at transferd and was stopped meanwhile: cancelled, nothing sent.
inline constexpr const char kStoppedWhileWaitingText[] =
    "The transfer was stopped before transferd was asked to start it.";
// A start that a stop met while transferd had not answered it yet: the run it took was stopped there.
inline constexpr const char kStoppedWhileStartingText[] = "The transfer was stopped while transferd was starting it.";

// The kinds every manager operation can end with, in this order at the end of each table.
#define OV_TRANSFER_MANAGER_KINDS                                                                                    \
    {.kind = Kind::TransferBuild, .name = "TransferBuildError", .message = "{error}",                                \
     .debug = "TransferBuildError({error:?})"},                                                                      \
        {.kind = Kind::TransferService, .name = "TransferServiceError", .message = "{service}",                      \
         .debug = "TransferServiceError({service_debug})"},                                                          \
        {.kind = Kind::Dialog, .name = "DialogError", .message = "There is currently another dialog open.",          \
         .debug = "DialogError(DialogAlreadyOpen)"},                                                                 \
        {.kind = Kind::DialogCanceled, .name = "DialogCanceled", .message = "The user canceled the dialog."},        \
        {.kind = Kind::TransferNotStartable, .name = "TransferNotStartable", .message = "The transfer is not startable."}, \
        {.kind = Kind::ReplacedRunNotEnded, .name = "ReplacedRunNotEnded", .message = std::string_view(kReplacedRunNotEndedText)}, \
        {.kind = Kind::StoppedWhileWaiting, .name = "StoppedWhileWaiting", .message = std::string_view(kStoppedWhileWaitingText)}, \
        {.kind = Kind::StoppedWhileStarting, .name = "StoppedWhileStarting", .message = std::string_view(kStoppedWhileStartingText)}

struct TransferManagerErrorKinds {
    enum class Kind { TransferBuild, TransferService, Dialog, DialogCanceled, TransferNotStartable, ReplacedRunNotEnded,
                      StoppedWhileWaiting, StoppedWhileStarting };
    static constexpr std::string_view type_name = "TransferManagerError";
    static constexpr foundation::ErrorKind<Kind> kinds[] = {OV_TRANSFER_MANAGER_KINDS};
};
using TransferManagerError = foundation::KindError<TransferManagerErrorKinds>;

// A direct start of a listed transfer.
struct StartErrorKinds {
    enum class Kind { TransferNotFound, TransferBuild, TransferService, Dialog, DialogCanceled, TransferNotStartable,
                      ReplacedRunNotEnded,
                      StoppedWhileWaiting, StoppedWhileStarting };
    static constexpr std::string_view type_name = "StartError";
    static constexpr foundation::ErrorKind<Kind> kinds[] = {
        {.kind = Kind::TransferNotFound, .name = "TransferNotFoundError", .message = "Transfer not found: {id}.",
         .debug = "TransferNotFoundError({id:?})"},
        OV_TRANSFER_MANAGER_KINDS,
    };
};
using StartError = foundation::KindError<StartErrorKinds>;

// A resumption: not listed, not Cancelled or Failed, or the start failed.
struct ResumeTransferErrorKinds {
    enum class Kind { NotFound, NotResumable, TransferBuild, TransferService, Dialog, DialogCanceled, TransferNotStartable,
                      ReplacedRunNotEnded,
                      StoppedWhileWaiting, StoppedWhileStarting };
    static constexpr std::string_view type_name = "ResumeTransferError";
    static constexpr foundation::ErrorKind<Kind> kinds[] = {
        {.kind = Kind::NotFound, .name = "NotFound", .message = "Transfer not found: {id}.", .debug = "NotFound({id:?})"},
        {.kind = Kind::NotResumable, .name = "NotResumable", .message = "Invalid transfer. Transfer is currently: {status}.",
         .debug = "NotResumable({status})"},
        OV_TRANSFER_MANAGER_KINDS,
    };
};
using ResumeTransferError = foundation::KindError<ResumeTransferErrorKinds>;

#undef OV_TRANSFER_MANAGER_KINDS

// A refused build: the identifier or the preparation, with its message.
TransferManagerError build_error(std::string message);

// An error of the manager (or of its not-found lookup) passed on by an operation whose table has the
// same kind.
template <class E, class From>
E passed_on(const From& error) {
    return *E::same_kind_as(error);
}

// The text of a refused transfer identifier (a build error: nothing was added).
std::string invalid_transfer_id_text(std::string_view id);
std::string transfer_id_in_use_text(std::string_view id);

}  // namespace transfer_manager
