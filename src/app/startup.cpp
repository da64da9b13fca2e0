#include "app/startup.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/app_state.hpp"
#include "core/platform.hpp"
#include "db/database.hpp"
#include "foundation/private_files.hpp"
#include "secrets/provider.hpp"
#include "settings/settings_store.hpp"
#include "telemetry/telemetry.hpp"
#include "transfer_manager/transfer_manager.hpp"
#include "transferd/server.hpp"
#include "user_settings/user_settings_store.hpp"
#include "vlinks/vlinks.hpp"

namespace app {

namespace fs = std::filesystem;

namespace {

// A failed deletion is logged and otherwise ignored: the rest of the reset goes on.
void delete_file(std::string_view target, const fs::path& path) {
    std::error_code ec;
    if (!fs::remove(path, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    if (ec) OV_ERROR(target, fmt::format("Failed to delete {}: {}", path.string(), ec.message()));
}

}  // namespace

void narrow_private_files(core::Platform& platform) {
    std::vector<fs::path> keep = {platform.sync_dir()};
    auto narrowed = foundation::private_files::narrow_tree(platform.app_config_dir(), keep);
    if (narrowed.empty()) return;
    std::string list;
    for (const auto& p : narrowed) list += (list.empty() ? "" : ", ") + p.string();
    OV_INFO(kTarget, "Restricted files and folders to the user alone", telemetry::field("count", static_cast<std::uint64_t>(narrowed.size())),
            telemetry::field("paths", list));
}

void setup_app(const std::shared_ptr<core::AppState>& app, SetupOptions options) {
    // Still to come, as their components arrive: install details before the settings store; the
    // issue store before Vlinks; accounts, token refresher, help centre, drag and drop, menus and
    // tray and the updater before TransferD; after the transfer manager: sync, packages inbox,
    // RPC server, deep links and decryption.
    OV_INFO(kTarget, app->system_info_text());
    auto exe = app->platform()->current_exe_path();
    OV_INFO(kTarget, fmt::format("Application path: {}", exe ? exe->string() : std::string("unknown")));

    // The settings writer must exist before anything can change the settings.
    settings::SettingsStore::start(app);

    // Opened and migrated (or fallen back to memory) before anything reads it.
    app->block_on([](std::shared_ptr<core::AppState> a) { return db::Database::open(std::move(a)); });

    // The self-test only records whether the key is usable; without a credential service the
    // start goes on and the secret store reports itself unusable.
    auto key_entry = std::move(options.key_entry);
    app->block_on([&key_entry](std::shared_ptr<core::AppState> a) {
        return secrets::register_crypto_provider(std::move(a), std::move(key_entry));
    });

    // Administrator defaults, the user's file and the enforced values, then the store.
    user_settings::UserSettingsStore::load_and_install(app);

    // "orvane.conf" is written before any daemon starts; later limit changes rewrite it.
    vlinks::Vlinks::init(app);

    transferd::TransferD::start(*app);

    // Stored transfers are loaded (and repaired) before anything can list or queue them.
    transfer_manager::TransferManager::start(app);

    OV_INFO(kTarget, kSetupFinished);
}

void shutdown_app(const std::shared_ptr<core::AppState>& app, bool reset) {
    // Still to come, as their components arrive: the RPC server, packages inbox, token refresher
    // stop before the transfer saving; the drag-and-drop bridge goes after the database.
    OV_INFO(kTarget, "Shutting down", telemetry::field("reset", reset));

    // Saved while the daemon and the database are still there.
    transfer_manager::TransferManager::shutdown(*app);

    transferd::TransferD::shutdown(*app);

    if (reset) {
        vlinks::Vlinks::global(*app)->remove_conf_file();
        // Writes still queued would bring the settings file back after its deletion.
        auto settings_store = settings::SettingsStore::global(*app);
        app->block_on([&settings_store](std::shared_ptr<core::AppState>) { return settings_store->close_and_drain(); });
        delete_file("settings", app->platform()->settings_file_path());
    }

    auto database = db::Database::global(*app);
    app->block_on([&database, reset](std::shared_ptr<core::AppState>) { return database->close(reset); });
    OV_INFO(kTarget, "Database closed");
}

}  // namespace app
