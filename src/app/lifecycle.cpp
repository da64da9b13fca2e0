#include "app/lifecycle.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "accounts/account_provider.hpp"
#include "accounts/token_refresher.hpp"
#include "app/sync_issues.hpp"
#include "app_issues/app_issues.hpp"
#include "core/app_state.hpp"
#include "core/install_details.hpp"
#include "csear/decrypt.hpp"
#include "db/database.hpp"
#include "desktop/open_listener.hpp"
#include "drag_drop/drag_drop.hpp"
#include "foundation/private_files.hpp"
#include "help_center/help_center.hpp"
#include "packages/backends.hpp"
#include "packages/manager.hpp"
#include "rpc_api/rpc_api.hpp"
#include "secrets/provider.hpp"
#include "settings/settings_store.hpp"
#include "ssh_connection/host_keys.hpp"
#include "sync/manager.hpp"
#include "telemetry/telemetry.hpp"
#include "transfer_manager/transfer_manager.hpp"
#include "transferd/server.hpp"
#include "updater/updater.hpp"
#include "user_settings/user_settings_store.hpp"
#include "vlinks/vlinks.hpp"

namespace app {

namespace {

// The setup hook's first lines.
void log_system_information(const App& app) {
    OV_INFO(kTarget, app->system_info_text());
    auto exe = app->platform()->current_exe_path();
    OV_INFO(kTarget, fmt::format("Application path: {}", exe ? exe->string() : std::string("unknown")));
}

void load_accounts(const App& app, const SetupOptions&) {
    telemetry::Span span(telemetry::Level::Info, "accounts", "Load accounts");
    auto entered = span.enter();
    accounts::AccountProvider::start(app);
    accounts::TokenRefresher::start(app);
}

// Start-up, in order. Objects created later find the earlier ones in the registry.
constexpr StartStep kStartSteps[] = {
    {"install details", [](const App& app, const SetupOptions&) { core::InstallDetails::start(app); }},
    // The settings writer must exist before anything can change the settings.
    {"settings file store", [](const App& app, const SetupOptions&) { settings::SettingsStore::start(app); }},
    // Opened and migrated (or fallen back to memory) before anything reads it.
    {"database", [](const App& app, const SetupOptions&) { db::Database::start(app); }},
    // The self-test only records whether the key is usable; without a credential service the start
    // goes on and the secret store reports itself unusable.
    {"secret store",
     [](const App& app, const SetupOptions& o) { secrets::GlobalCryptoProvider::start(app, o.key_entry, o.stop); }},
    // Administrator defaults, the user's file and the enforced values, then the store.
    {"user settings", [](const App& app, const SetupOptions&) { user_settings::UserSettingsStore::start(app); }},
    // Unknown SSH host keys are asked about through the platform's dialog.
    {"SSH host keys", [](const App& app, const SetupOptions&) { ssh_connection::HostKeys::start(app); }},
    // Before any raiser can run.
    {"issue store", [](const App& app, const SetupOptions&) { app_issues::AppIssues::start(app); }},
    // "orvane.conf" is written before any daemon starts; later limit changes rewrite it.
    {"daemon configuration file", [](const App& app, const SetupOptions&) { vlinks::Vlinks::start(app); }},
    // Accounts loaded (with their secrets) before anything that uses them is created, then the token
    // refresher (first pass one second later), both inside the span "Load accounts".
    {"accounts", load_accounts},
    // Waits for the documentation's table of contents (at most its limit, or until a stop request);
    // registered even without it.
    {"help centre", [](const App& app, const SetupOptions& o) { help_center::HelpCenter::init(app, o.help_center, o.stop); }},
    // The helper is resolved now; the message endpoint is made by the first page that asks.
    {"drag and drop", [](const App& app, const SetupOptions&) { drag_drop::DragDrop::start(app); }},
    // The window draws its own title bar; the tray menu follows the language from here on.
    // A tray or menu that cannot be built ends the start-up.
    {"menus and tray", nullptr, [](const App& app, const SetupOptions&) { return app->platform()->setup_tray_and_menus(); }},
    // Checks at once, then every two hours.
    {"automatic updater", [](const App& app, const SetupOptions& o) { updater::AutoUpdater::start(app, o.updater); }},
    {"transfer daemon", [](const App& app, const SetupOptions&) { transferd::TransferD::start(app); }},
    // Stored transfers are loaded (and repaired) before anything can list or queue them.
    {"transfer manager", [](const App& app, const SetupOptions&) { transfer_manager::TransferManager::start(app); }},
    // Sync sessions take their defaults from the settings; nothing of them is stopped at exit.
    // Its failed sessions show as issues of the issue store.
    {"sync manager", [](const App& app, const SetupOptions&) { ov::sync::SyncManager::start(app)->set_issues(sync_issue_store()); }},
    // One inbox per package account; the first automatic check one interval later.
    {"packages inbox",
     [](const App& app, const SetupOptions& o) {
         if (o.signed_in_user_limit)
             app->insert_global(std::make_shared<packages::SignedInUserLimit>(packages::SignedInUserLimit{*o.signed_in_user_limit}));
         if (o.server_test_limit)
             app->insert_global(std::make_shared<packages::ServerTestLimit>(packages::ServerTestLimit{*o.server_test_limit}));
         packages::PackageInboxManager::start(app);
     }},
    // Listening (or given up after its retries) before going on.
    {"JSON-RPC server", [](const App& app, const SetupOptions&) { rpc_api::JsonRpcServer::start(app); }},
    // Links of a second start reach the running program from here on.
    {"deep links", [](const App& app, const SetupOptions&) { desktop::register_open_listener(app); }},
    // Last of the long-lived objects; it has no stop step (a running task is not cancelled).
    {"decryption", [](const App& app, const SetupOptions&) { csear::GlobalDecryptManager::start(app); }},
};

// Shutdown, in order; each step finishes before the next begins.
constexpr StopStep kStopSteps[] = {
    // First: no page can start or change anything while the rest shuts down.
    {"JSON-RPC server", rpc_api::JsonRpcServer::shutdown, "JSON-RPC server"},
    // Nothing is cancelled: the polling task and running checks end with the runtime.
    {"packages inbox", packages::PackageInboxManager::shutdown, "packages inbox"},
    // A refresh waiting for its answer is dropped; the account keeps its old token.
    {"token refresher", accounts::TokenRefresher::shutdown, "accounts"},
    // Saved while the daemon and the database are still there.
    {"transfer manager", transfer_manager::TransferManager::shutdown, "transfer manager"},
    {"transfer daemon", transferd::TransferD::shutdown, "transfer daemon"},
    // On a reset the daemon's configuration and the settings file go once the daemon is stopped.
    {"daemon configuration file", vlinks::Vlinks::shutdown, "daemon configuration file"},
    {"settings file store", settings::SettingsStore::shutdown, "settings file store"},
    {"database", db::Database::shutdown, "database"},
    {"SSH host keys", ssh_connection::HostKeys::shutdown, "SSH host keys"},
    {"drag-and-drop bridge", drag_drop::DragDrop::shutdown, "drag and drop"},
};

// The start steps that ran, registered once a start was stopped part way.
struct StartedSteps {
    std::vector<std::string_view> names;
    bool has(std::string_view name) const { return std::find(names.begin(), names.end(), name) != names.end(); }
};

}  // namespace

void narrow_private_files(core::Platform& platform) {
    std::vector<std::filesystem::path> keep = {platform.sync_dir()};
    auto narrowed = foundation::private_files::narrow_tree(platform.app_config_dir(), keep);
    if (narrowed.empty()) return;
    std::string list;
    for (const auto& p : narrowed) list += (list.empty() ? "" : ", ") + p.string();
    OV_INFO(kTarget, "Restricted files and folders to the user alone",
            telemetry::field("count", static_cast<std::uint64_t>(narrowed.size())), telemetry::field("paths", list));
}

std::span<const StartStep> start_steps() { return kStartSteps; }
std::span<const StopStep> stop_steps() { return kStopSteps; }

std::expected<bool, foundation::Error> setup_app(const App& app, SetupOptions options) {
    log_system_information(app);
    if (options.housekeeping) options.housekeeping();
    StartedSteps started;
    for (const auto& step : kStartSteps) {
        if (options.stop.stop_requested()) {
            OV_INFO(kTarget, kSetupStopped);
            app->insert_global<StartedSteps>(std::make_shared<StartedSteps>(std::move(started)));
            return false;
        }
        OV_INFO(kTarget, fmt::format("Starting {}", step.name));
        started.names.push_back(step.name);
        if (step.run) {
            step.run(app, options);
        } else if (auto done = step.run_checked(app, options); !done) {
            return std::unexpected(std::move(done.error()));
        }
    }
    OV_INFO(kTarget, kSetupFinished);
    return true;
}

void shutdown_app(const App& app, bool reset) {
    OV_INFO(kTarget, "Shutting down", telemetry::field("reset", reset));
    const auto partial = app->global<StartedSteps>();
    for (const auto& step : kStopSteps) {
        if (partial && !(*partial)->has(step.started_by)) continue;
        OV_INFO(kTarget, fmt::format("Stopping {}", step.name));
        step.run(app, reset);
    }
    OV_INFO(kTarget, kShutdownFinished);
}

}  // namespace app
