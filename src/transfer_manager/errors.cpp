/*
 * Builds the texts for refused transfer identifiers and wraps a build message as an error.
 */
#include "transfer_manager/errors.hpp"

#include <fmt/format.h>

namespace transfer_manager {

std::string invalid_transfer_id_text(std::string_view id) {
    return fmt::format("The transfer identifier is not a UUID: {}", id);
}

std::string transfer_id_in_use_text(std::string_view id) {
    return fmt::format("A transfer with this identifier already exists: {}", id);
}

// The message fills the "{error}" placeholder of the TransferBuild kind, so it is displayed
// unchanged.
TransferManagerError build_error(std::string message) {
    return TransferManagerError(TransferManagerError::Kind::TransferBuild).with("error", std::move(message));
}

}  // namespace transfer_manager
