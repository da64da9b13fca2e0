/*
 * Turns the user's settings into the snapshot a start works from, sends the start and monitor
 * requests to the daemon, and raises the notice when a transfer ends. The snapshot is filled in
 * two stages: a plain copy of the settings, then the proxy password and logs folder, which need
 * the application. Its daemon options are picked out again when the start request is sent. The
 * functions keep no state and do not touch the transfer list; recording a result is left to the
 * caller.
 */
#include "transfer_manager/preparation.hpp"

#include <fmt/format.h>

#include "core/app_state.hpp"
#include "secrets/entries.hpp"
#include "telemetry/telemetry.hpp"
#include "transfer_exports/path.hpp"
#include "transfer_manager/transfer_manager.hpp"
#include "transfer_manager/view.hpp"
#include "user_settings/dral_proxy.hpp"
#include "user_settings/user_settings_store.hpp"
#include "vlinks/vlinks.hpp"

namespace transfer_manager {

using core::executor::Task;
using transfer_exports::DraftSettings;

DraftSettings draft_settings(const user_settings::UserSettings& s, std::optional<std::filesystem::path> conf_path) {
    DraftSettings d;
    d.download_dir = s.download_dir;
    d.ask_download_dir = s.ask_download_dir;
    d.dral_proxy_enabled = s.dral_proxy.enabled;
    d.dral_proxy_url = user_settings::proxy_url(s.dral_proxy);
    d.dral_proxy_username = s.dral_proxy.username;
    d.custom_transfer_args = s.custom_transfer_args;
    d.multi_session_enabled = s.multi_session.enabled;
    d.number_of_sessions = s.multi_session.number_of_sessions;
    d.split_files_enabled = s.multi_session.split_files_enabled;
    d.file_size_threshold = s.multi_session.file_size_threshold;
    d.upload_target_kbps_enabled = s.bandwidth.upload_target_kbps_enabled;
    d.upload_target_kbps = s.bandwidth.upload_target_kbps;
    d.download_target_kbps_enabled = s.bandwidth.download_target_kbps_enabled;
    d.download_target_kbps = s.bandwidth.download_target_kbps;
    d.retry_enabled = s.retry.enabled;
    // Negative values are clamped to 0 before the cast: -1 becomes 0 attempts, where a bare cast
    // to unsigned would give 18446744073709551615.
    d.retry_attempts = static_cast<std::uint64_t>(std::max<std::int64_t>(s.retry.attempts, 0));
    d.retry_interval = static_cast<std::uint64_t>(std::max<std::int64_t>(s.retry.interval, 0));
    d.debug_level = transferd::debug_level_for(user_settings::to_text(s.logging.level));
    d.orvane_conf_path = std::move(conf_path);
    return d;
}

// Takes the shared pointer by value so that the application outlives the suspension at the secret
// store.
Task<DraftSettings> preparation_settings(std::shared_ptr<core::AppState> app) {
    // Copied once, before the await, so a settings change during the password read cannot mix old
    // and new values in one snapshot.
    const auto settings = user_settings::UserSettingsStore::current(*app);
    auto conf = vlinks::OrvaneConfSetting::global(*app);
    OV_INFO(kManagerTarget, fmt::format("Using orvane.conf: {}", conf->to_text()));
    DraftSettings d = draft_settings(settings, conf->read());
    if (d.dral_proxy_enabled && !d.dral_proxy_username.empty()) {
        auto store = secrets::secret_store(*app);
        std::string entry(secrets::PROXY_PASSWORD_ID);
        auto value = co_await secrets::get_secret(std::move(store), std::move(entry));
        if (!value) {
            // Neither a failed read nor a missing entry stops the preparation: the snapshot goes
            // on without a proxy password, and only the failure is logged.
            OV_ERROR(kManagerTarget, fmt::format("Failed to get proxy password from the database: {}", value.error().display()));
        } else if (*value) {
            d.dral_proxy_password = foundation::SecretText(std::move(**value));
        }
    }
    d.logs_dir = app->platform()->logs_dir();
    co_return d;
}

transferd::StartSettings start_settings(const DraftSettings& settings) {
    transferd::StartSettings s;
    s.retry.enabled = settings.retry_enabled;
    s.retry.attempts = settings.retry_attempts;
    s.retry.interval = settings.retry_interval;
    s.debug_level = settings.debug_level;
    s.conf_path = settings.orvane_conf_path;
    return s;
}

// The draft is taken by value and lives in the coroutine, because it is needed on both sides of
// the await: its specification and settings make the request, and the record is built from it
// afterwards. On an error the draft is dropped and the caller gets just the error.
Task<std::expected<transfer_exports::TransferProperties, transferd::TransferServiceError>> start_transfer_request(
    transferd::TransferServiceClient client, transfer_exports::DraftTransfer draft) {
    std::string text;
    text.reserve(128);
    draft.spec.serialize(text);
    auto started = co_await transferd::request_start(std::move(client), std::move(text), start_settings(draft.settings));
    if (!started) co_return std::unexpected(started.error());
    // The draft is moved from here, so anything read from it must come earlier.
    co_return transfer_exports::TransferProperties::from_draft(std::move(draft));
}

Task<std::expected<transferd::MonitorStream, transferd::Status>> monitor_transfer_request(
    transferd::TransferServiceClient client, std::string transfer_id) {
    telemetry::Span span(telemetry::Level::Info, kTransferTarget, "Monitor transfer request to transferd");
    auto stream = co_await client.monitor_transfers(transferd::monitor_request(transfer_id));
    // Entered only after the await, so the span is not held as entered while the coroutine is
    // suspended; the log lines below fall inside it.
    auto entered = span.enter();
    if (!stream) OV_ERROR(kTransferTarget, "", telemetry::display("error", stream.error().display()));
    else OV_INFO(kTransferTarget, "", telemetry::display("return", fmt::format("MonitorStream({})", transfer_id)));
    co_return stream;
}

// Does nothing for a status other than Completed or Failed, so a cancelled transfer raises no
// notice. The settings are read at this moment, so a change made while the transfer ran counts.
void notify_final(const core::AppState& app, const transfer_exports::TransferProperties& transfer) {
    using transfer_exports::TransferStatus;
    if (transfer.status != TransferStatus::Completed && transfer.status != TransferStatus::Failed) return;
    const auto n = user_settings::UserSettingsStore::current(app).notifications;
    if (!n.enabled) return;
    // Both the general switch and the one for this outcome must be on: a failed transfer with
    // notify_transfer_failure off matches neither branch and shows nothing.
    if (transfer.status == TransferStatus::Completed && n.notify_transfer_success)
        app.platform()->show_notification("Transfer completed", transfer_title(transfer), std::nullopt, std::nullopt);
    else if (transfer.status == TransferStatus::Failed && n.notify_transfer_failure)
        app.platform()->show_notification("Transfer failed", transfer_title(transfer), std::nullopt, std::nullopt);
}

}  // namespace transfer_manager
