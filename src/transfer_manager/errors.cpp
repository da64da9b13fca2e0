#include "transfer_manager/errors.hpp"

#include <fmt/format.h>

namespace transfer_manager {

namespace {
template <class... F>
struct overloaded : F... {
    using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;
}  // namespace

std::string invalid_transfer_id_text(std::string_view id) {
    return fmt::format("The transfer identifier is not a UUID: {}", id);
}

std::string transfer_id_in_use_text(std::string_view id) {
    return fmt::format("A transfer with this identifier already exists: {}", id);
}

std::string StartError::display() const {
    return std::visit([](const auto& e) { return e.display(); }, value_);
}

std::string StartError::debug() const {
    return std::visit([](const auto& e) { return e.debug(); }, value_);
}

std::string ResumeTransferError::display() const {
    return std::visit(overloaded{
        [](const NotFound& e) { return fmt::format("Transfer not found: {}.", e.id); },
        [](const NotResumable& e) {
            return fmt::format("Invalid transfer. Transfer is currently: {}.", transfer_exports::status_text(e.status));
        },
        [](const TransferManagerError& e) { return e.display(); }}, value_);
}

std::string ResumeTransferError::debug() const {
    return std::visit(overloaded{
        [](const NotFound& e) { return fmt::format("NotFound({})", transferd::debug_quote(e.id)); },
        [](const NotResumable& e) { return fmt::format("NotResumable({})", transfer_exports::status_text(e.status)); },
        [](const TransferManagerError& e) { return e.debug(); }}, value_);
}

}  // namespace transfer_manager
