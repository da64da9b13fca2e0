#include "transferd/errors.hpp"

#include <fmt/format.h>

namespace transferd {

namespace {
template <class... Ts>
struct overloaded : Ts... { using Ts::operator()...; };
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

std::string not_found_text(const std::string& id) { return fmt::format("Transfer not found: {}.", id); }
}  // namespace

std::string TransferServiceError::display() const {
    return std::visit(overloaded{
        [](const RequestError& e) { return e.status.display(); },
        [](const ResponseError& e) {
            return fmt::format("The transferd operation failed with error code {}. {}.", e.code, e.message);
        }}, value_);
}

std::string TransferServiceError::debug() const {
    return std::visit(overloaded{
        [](const RequestError& e) { return fmt::format("RequestError({})", e.status.debug()); },
        [](const ResponseError& e) {
            return fmt::format("ResponseError {{ code: {}, message: {} }}", e.code, debug_quote(e.message));
        }}, value_);
}

const foundation::Error* TransferServiceError::cause() const {
    if (auto* s = status(); s && s->cause) return &*s->cause;
    return nullptr;
}

std::string TransferNotFoundError::display() const { return not_found_text(id); }
std::string TransferNotFoundError::debug() const { return fmt::format("TransferNotFoundError({})", debug_quote(id)); }

std::string StartTransferError::display() const {
    return std::visit(overloaded{
        [](const TransferBuildError& e) { return e.error.display(); },
        [](const TransferServiceError& e) { return e.display(); },
        [](const DialogError&) { return std::string("There is currently another dialog open."); },
        [](const DialogCanceled&) { return std::string("The user canceled the dialog."); },
        [](const TransferNotStartable&) { return std::string("The transfer is not startable."); }}, value_);
}

std::string StartTransferError::debug() const {
    return std::visit(overloaded{
        [](const TransferBuildError& e) { return fmt::format("TransferBuildError({})", debug_quote(e.error.display())); },
        [](const TransferServiceError& e) { return fmt::format("TransferServiceError({})", e.debug()); },
        [](const DialogError&) { return std::string("DialogError(DialogAlreadyOpen)"); },
        [](const DialogCanceled&) { return std::string("DialogCanceled"); },
        [](const TransferNotStartable&) { return std::string("TransferNotStartable"); }}, value_);
}

const foundation::Error* StartTransferError::cause() const {
    if (auto* e = std::get_if<TransferServiceError>(&value_)) return e->cause();
    return nullptr;
}

std::string StopTransferError::display() const {
    return std::visit(overloaded{
        [](const TransferNotFound& e) { return not_found_text(e.id); },
        [](const TransferServiceError& e) { return e.display(); }}, value_);
}

std::string StopTransferError::debug() const {
    return std::visit(overloaded{
        [](const TransferNotFound& e) { return fmt::format("TransferNotFound({})", debug_quote(e.id)); },
        [](const TransferServiceError& e) { return fmt::format("TransferServiceError({})", e.debug()); }}, value_);
}

const foundation::Error* StopTransferError::cause() const {
    if (auto* e = std::get_if<TransferServiceError>(&value_)) return e->cause();
    return nullptr;
}

std::string ModifyTransferError::display() const {
    return std::visit(overloaded{
        [](const TransferNotFound& e) { return not_found_text(e.id); },
        [](const TransferServiceError& e) { return e.display(); },
        // The placeholders stay in the text; the numbers travel in the data only.
        [](const RateExceedsDownloadLimit& e) {
            return fmt::format("Target Rate {} > User download limit {}", e.target_rate, e.limit);
        },
        [](const RateExceedsUploadLimit& e) {
            return fmt::format("Target Rate {} > User upload limit {}", e.target_rate, e.limit);
        }}, value_);
}

std::string ModifyTransferError::debug() const {
    return std::visit(overloaded{
        [](const TransferNotFound& e) { return fmt::format("TransferNotFound({})", debug_quote(e.id)); },
        [](const TransferServiceError& e) { return fmt::format("TransferServiceError({})", e.debug()); },
        [](const RateExceedsDownloadLimit& e) {
            return fmt::format("RateExceedsDownloadLimit({}, {})", e.target_rate, e.limit);
        },
        [](const RateExceedsUploadLimit& e) {
            return fmt::format("RateExceedsUploadLimit({}, {})", e.target_rate, e.limit);
        }}, value_);
}

const foundation::Error* ModifyTransferError::cause() const {
    if (auto* e = std::get_if<TransferServiceError>(&value_)) return e->cause();
    return nullptr;
}

}  // namespace transferd
