#pragma once
// What a start needs around the daemon requests: the settings snapshot a preparation applies, the
// start request that yields the new record, the monitor request, and the end-of-transfer notice.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/executor.hpp"
#include "transfer_exports/draft_transfer.hpp"
#include "transfer_exports/transfer_properties.hpp"
#include "transferd/client.hpp"
#include "transferd/errors.hpp"
#include "transferd/requests.hpp"
#include "user_settings/types.hpp"

namespace core {
class AppState;
}

namespace transfer_manager {

// The snapshot from the user settings and the daemon configuration file in use; no password, no logs
// folder yet.
transfer_exports::DraftSettings draft_settings(const user_settings::UserSettings& settings,
                                               std::optional<std::filesystem::path> conf_path);

// The snapshot of the moment, logged "Using orvane.conf: {}", with the proxy password read from the
// secret store (only for an enabled proxy with a user name) and the application's logs folder.
core::executor::Task<transfer_exports::DraftSettings> preparation_settings(std::shared_ptr<core::AppState> app);

// The options of the start request taken from the snapshot.
transferd::StartSettings start_settings(const transfer_exports::DraftSettings& settings);

// Sends the prepared specification; on success the new record built from the draft.
core::executor::Task<std::expected<transfer_exports::TransferProperties, transferd::TransferServiceError>>
start_transfer_request(transferd::TransferServiceClient client, transfer_exports::DraftTransfer draft);

// Opens the monitor stream of one transfer, in its span "Monitor transfer request to transferd".
core::executor::Task<std::expected<transferd::MonitorStream, transferd::Status>> monitor_transfer_request(
    transferd::TransferServiceClient client, std::string transfer_id);

// "Transfer completed" / "Transfer failed" through the platform when the user's settings ask for it.
void notify_final(const core::AppState& app, const transfer_exports::TransferProperties& transfer);

}  // namespace transfer_manager
