#pragma once
// A headless application with the real settings file store, database and secret store in a temporary
// home, plus the account provider.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "accounts/account_provider.hpp"
#include "core/app_state.hpp"
#include "db/database.hpp"
#include "desktop/headless_platform.hpp"
#include "secrets/entries.hpp"
#include "secrets/memory_credential_entry.hpp"
#include "secrets/provider.hpp"
#include "settings/settings_store.hpp"
#include "support/env_var.hpp"
#include "support/temp_dir.hpp"

namespace testutil {

class AccountsApp : public ::testing::Test {
protected:
    AccountsApp()
        : config_("XDG_CONFIG_HOME", (home_.path() / "config").c_str()),
          settings_path_("ORVANE_SETTINGS_PATH", nullptr),
          overrides_("ORVANE_SETTINGS_OVERRIDES_PATH", nullptr),
          rt_({.worker_threads = 2}),
          guard_(rt_.enter()) {
        platform_ = std::make_shared<desktop::HeadlessPlatform>(desktop::HeadlessOptions{});
        for (const auto& d : {platform_->logs_dir(), platform_->storage_dir()}) std::filesystem::create_directories(d);
        app_ = core::AppState::create(platform_, nullptr);
        settings::SettingsStore::start(app_);
        db::Database::start(app_);
        secrets::GlobalCryptoProvider::start(app_, std::make_shared<secrets::MemoryCredentialEntry>());
    }
    ~AccountsApp() override { db::Database::shutdown(app_, false); }

    // Writes the settings file before the provider starts.
    void write_settings(const nlohmann::json& doc) {
        std::filesystem::create_directories(platform_->settings_file_path().parent_path());
        std::ofstream(platform_->settings_file_path()) << doc.dump(2);
    }
    nlohmann::json read_settings() {
        std::ifstream in(platform_->settings_file_path());
        if (!in) return nullptr;
        return nlohmann::json::parse(in);
    }
    std::shared_ptr<accounts::AccountProvider> start_provider() {
        provider_ = accounts::AccountProvider::start(app_);
        return provider_;
    }

    template <typename T>
    T run(core::executor::Task<T> task) {
        return core::executor::block_on(std::move(task));
    }
    std::optional<std::string> secret(const std::string& id) {
        auto r = run(secrets::get_secret(secrets::secret_store(*app_), id));
        EXPECT_TRUE(r);
        return r ? *r : std::nullopt;
    }
    void set_secret(const std::string& id, const std::string& value) {
        ASSERT_TRUE(run(secrets::set_secret(secrets::secret_store(*app_), id, value)));
    }

    TempDir home_;
    EnvVar config_, settings_path_, overrides_;
    core::executor::Runtime rt_;
    core::executor::Runtime::EnterGuard guard_;
    std::shared_ptr<desktop::HeadlessPlatform> platform_;
    std::shared_ptr<core::AppState> app_;
    std::shared_ptr<accounts::AccountProvider> provider_;
};

}  // namespace testutil
