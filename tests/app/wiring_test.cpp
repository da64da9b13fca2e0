// The start-up wiring and the exit routine run in this process: what each registers, what the
// credential store decides, and what a reset deletes.
#include <gtest/gtest.h>

#include <signal.h>

#include "app/lifecycle.hpp"
#include "app/sync_issues.hpp"
#include "sync/manager.hpp"
#include "app/program.hpp"
#include "app_issues/app_issues.hpp"
#include "drag_drop/drag_drop.hpp"
#include "help_center/help_center.hpp"
#include "updater/updater.hpp"
#include "commands/dispatcher.hpp"
#include "core/app_state.hpp"
#include "core/events.hpp"
#include "db/database.hpp"
#include "desktop/headless_platform.hpp"
#include "rpc_api/rpc_api.hpp"
#include "secrets/memory_credential_entry.hpp"
#include "secrets/provider.hpp"
#include "settings/settings_store.hpp"
#include "support.hpp"
#include "support/free_port.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/capture.hpp"
#include "transferd/server.hpp"
#include "user_settings/user_settings_store.hpp"
#include "vlinks/vlinks.hpp"

namespace {

using namespace appsupport;
using transferd::TransferD;
using nlohmann::json;

class Wiring : public ::testing::Test {
protected:
    Wiring()
        : config_home_("XDG_CONFIG_HOME", (home_.path() / "config").string()),
          runtime_dir_("XDG_RUNTIME_DIR", (home_.path() / "run").string()),
          bus_("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_.path() / "no-bus").string()),
          settings_path_("ORVANE_SETTINGS_PATH", std::nullopt),
          overrides_("ORVANE_SETTINGS_OVERRIDES_PATH", std::nullopt),
          port_("ORVANE_TRANSFERD_PORT", std::nullopt),
          // The JSON-RPC server on a port of the test's: other programs may hold 33024 and the next ones.
          rpc_port_("ORVANE_RPC_PORT", std::to_string(testutil::free_port())),
          rt_({.worker_threads = 2}),
          guard_(rt_.enter()) {
        desktop::HeadlessOptions options;
        options.on_restart = [this] {
            if (on_restart_) on_restart_();
        };
        platform_ = std::make_shared<desktop::HeadlessPlatform>(std::move(options));
        // What the program entry creates before the application object.
        for (const auto& d : {platform_->logs_dir(), platform_->sync_dir(), platform_->storage_dir()})
            fs::create_directories(d);
        fs::create_directories(home_.path() / "run");
        app_ = core::AppState::create(platform_, nullptr);
        app_->set_exit_handler(app::shutdown_app);
    }
    ~Wiring() override {
        // Whatever a failed test left running is stopped before the folders go.
        if (auto launcher = app_->global<TransferD>()) (*launcher)->shutdown();
        app_.reset();
    }

    fs::path config_dir() const { return platform_->app_config_dir(); }
    fs::path database_file() const { return platform_->storage_dir() / "orvane.db"; }

    testutil::TempDir home_;
    EnvGuard config_home_, runtime_dir_, bus_, settings_path_, overrides_, port_, rpc_port_;
    core::executor::Runtime rt_;
    core::executor::Runtime::EnterGuard guard_;
    std::shared_ptr<desktop::HeadlessPlatform> platform_;
    std::shared_ptr<core::AppState> app_;
    std::function<void()> on_restart_;  // called on the restart request
};

TEST_F(Wiring, RegistersEveryObjectAndAnExitStopsTheDaemonAndClosesTheDatabase) {
    {
        telemetry::LogCapture start(telemetry::Level::Info);
        ASSERT_TRUE(app::setup_app(app_, {.key_entry = std::make_shared<secrets::MemoryCredentialEntry>()}));
        // The accounts and the token refresher start inside the span "Load accounts".
        std::vector<std::string> order;
        for (const auto& l : start.lines())
            for (const char* text : {"Starting accounts", "Load accounts: accounts: new", "Load accounts: accounts: close",
                                     "Starting help centre"})
                if (l.find(text) != std::string::npos) order.push_back(text);
        EXPECT_EQ(order, (std::vector<std::string>{"Starting accounts", "Load accounts: accounts: new",
                                                   "Load accounts: accounts: close", "Starting help centre"}));
    }
    EXPECT_EQ(platform_->tray_rebuilds(), 1);

    EXPECT_TRUE(app_->global<settings::SettingsStore>().has_value());
    auto database = db::Database::global(*app_);
    EXPECT_FALSE(database->is_fallback());
    EXPECT_EQ(database->file_path(), database_file());
    EXPECT_TRUE(app_->global<secrets::GlobalCryptoProvider>().has_value());
    EXPECT_TRUE(app_->require_global<secrets::KeychainSettings>()->keychain_access);
    EXPECT_TRUE(app_->global<user_settings::UserSettingsStore>().has_value());
    EXPECT_TRUE(fs::is_regular_file(vlinks::Vlinks::global(*app_)->conf_path()));
    // Both limits off: the daemon uses its own configuration.
    EXPECT_EQ(vlinks::OrvaneConfSetting::global(*app_)->to_text(), "Bundled");
    auto launcher = app_->require_global<TransferD>();
    ASSERT_EQ(launcher->state(), TransferD::State::Running);
    const auto pid = launcher->pid();
    ASSERT_TRUE(pid.has_value());
    // The RPC server is registered; while it listens its discovery file exists.
    auto rpc = app_->require_global<rpc_api::JsonRpcServer>();
    if (rpc->port()) { EXPECT_TRUE(fs::exists(rpc->discovery_file())); }
    // The shell services are registered, and a second start's session link reaches the server.
    EXPECT_TRUE(app_->global<app_issues::AppIssues>().has_value());
    EXPECT_TRUE(app_->global<help_center::HelpCenter>().has_value());
    EXPECT_TRUE(app_->global<drag_drop::DragDrop>().has_value());
    EXPECT_TRUE(app_->global<updater::AutoUpdater>().has_value());
    app::on_second_start(app_, desktop::SecondStart{{"orvane-desktop", "orvane://connect?session_id=s1&app_id=a1"}, "/"});
    EXPECT_TRUE(rpc->has_session("a1", "s1"));

    telemetry::LogCapture cap(telemetry::Level::Info);
    app_->run_exit_handler(false);
    EXPECT_EQ(launcher->state(), TransferD::State::Stopped);
    EXPECT_FALSE(rpc->port().has_value());
    EXPECT_FALSE(fs::exists(rpc->discovery_file()));
    EXPECT_TRUE(eventually([&] { return process_ended(*pid); }));
    // The pool is closed: no connection can be had any more.
    EXPECT_FALSE(database->pool()->acquire().has_value());
    for (const auto& f : {config_dir() / "orvane.conf", database_file()}) EXPECT_TRUE(fs::exists(f)) << f;
    EXPECT_FALSE(cap.contains("Failed to delete"));

    // The routine runs once: a second exit, with or without reset, does nothing.
    cap.clear();
    app_->run_exit_handler(true);
    EXPECT_FALSE(cap.contains("Shutting down"));
    EXPECT_TRUE(fs::exists(database_file()));
}

TEST_F(Wiring, ATrayThatCannotBeBuiltEndsTheStartUp) {
    platform_->fail_tray("Failed to create the tray icon");
    telemetry::LogCapture cap(telemetry::Level::Info);
    auto set_up = app::setup_app(app_, {.key_entry = std::make_shared<secrets::MemoryCredentialEntry>()});
    ASSERT_FALSE(set_up);
    EXPECT_EQ(set_up.error().display(), "Failed to create the tray icon");
    // The steps before it ran, none after it.
    EXPECT_TRUE(app_->global<drag_drop::DragDrop>().has_value());
    EXPECT_FALSE(app_->global<updater::AutoUpdater>().has_value());
    EXPECT_FALSE(app_->global<TransferD>().has_value());
    EXPECT_FALSE(cap.contains(std::string(app::kSetupFinished)));
}

TEST_F(Wiring, KeychainAccessFollowsTheCredentialStore) {
    struct Case {
        const char* name;
        std::shared_ptr<secrets::MemoryCredentialEntry> entry;  // null: the desktop's Secret Service
        bool access;
    };
    auto unavailable = std::make_shared<secrets::MemoryCredentialEntry>();
    unavailable->set_mode(secrets::MemoryCredentialEntry::Mode::Unavailable);
    auto refuses_writes = std::make_shared<secrets::MemoryCredentialEntry>();
    refuses_writes->set_mode(secrets::MemoryCredentialEntry::Mode::FailWrites);
    auto available = std::make_shared<secrets::MemoryCredentialEntry>();
    const Case cases[] = {
        {"available", available, true},
        {"unavailable", unavailable, false},
        {"refuses writes", refuses_writes, false},
        // The session bus address leads nowhere: the real entry fails without waiting.
        {"no session bus", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto platform = std::make_shared<desktop::HeadlessPlatform>();
        auto app = core::AppState::create(platform, nullptr);
        app->set_exit_handler(app::shutdown_app);
        telemetry::LogCapture cap(telemetry::Level::Warn);
        const auto started = std::chrono::steady_clock::now();
        app::setup_app(app, {.key_entry = c.entry});
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
        EXPECT_EQ(app->require_global<secrets::KeychainSettings>()->keychain_access, c.access);
        // The start goes on everywhere, and a failed self-test is not logged.
        EXPECT_EQ(app->require_global<TransferD>()->state(), TransferD::State::Running);
        // The help centre has no HTTP client here and the updater refuses a program that is not an
        // AppImage; nothing else may complain.
        for (const auto& line : cap.lines())
            EXPECT_TRUE(line.find("help_center: Failed to load help center table of contents") != std::string::npos ||
                        line.find("Auto updater failed: Automatic updates not supported for current OS") != std::string::npos)
                << line;
        app->run_exit_handler(false);
    }
    // A first start with a working store creates the key once.
    EXPECT_EQ(available->writes(), 1);
    EXPECT_TRUE(available->secret().has_value());
}

TEST_F(Wiring, ResetDeletesTheDataFilesAfterStoppingTheDaemon) {
    write_file(platform_->settings_file_path(), R"({"settings": {"bandwidth": {"upload_limit_enabled": true}}})");
    app::setup_app(app_, {.key_entry = std::make_shared<secrets::MemoryCredentialEntry>()});
    const auto pid = app_->require_global<TransferD>()->pid();
    ASSERT_TRUE(pid.has_value());
    for (const auto& f : {config_dir() / "orvane.conf", database_file(), platform_->settings_file_path()})
        ASSERT_TRUE(fs::exists(f)) << f;

    telemetry::LogCapture cap(telemetry::Level::Info);
    app_->run_exit_handler(true);
    for (const auto& f : {config_dir() / "orvane.conf", database_file(), platform_->settings_file_path()})
        EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_TRUE(eventually([&] { return process_ended(*pid); }));
    EXPECT_FALSE(cap.contains("Failed to delete"));
    // The daemon is stopped before its configuration goes, and the database closed after.
    std::string joined;
    for (const auto& l : cap.lines()) joined += l + "\n";
    expect_in_order(joined, {"Shutting down reset=true", "transferd shutdown finished", "Shutdown finished"});
}

TEST_F(Wiring, TheResetCommandAsksThenStopsEverythingDeletesTheDataAndRestarts) {
    write_file(platform_->settings_file_path(), R"({"settings": {}})");
    app::setup_app(app_, {.key_entry = std::make_shared<secrets::MemoryCredentialEntry>()});
    const auto pid = app_->require_global<TransferD>()->pid();
    ASSERT_TRUE(pid.has_value());
    const fs::path files[] = {config_dir() / "orvane.conf", database_file(), platform_->settings_file_path()};
    auto reset = [&] { return core::executor::block_on(commands::call(app_, "reset_app_data", nlohmann::json::object())); };

    // Declined: nothing changes and nothing restarts.
    platform_->dialogs().answer_message_choice(false);
    EXPECT_EQ(reset(), (commands::Answer{true, "null"}));
    for (const auto& f : files) EXPECT_TRUE(fs::exists(f)) << f;
    EXPECT_EQ(platform_->restart_requests(), 0);
    EXPECT_EQ(app_->require_global<TransferD>()->state(), TransferD::State::Running);

    platform_->dialogs().answer_message_choice(true);
    EXPECT_EQ(reset(), (commands::Answer{true, "null"}));
    for (const auto& f : files) EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_TRUE(eventually([&] { return process_ended(*pid); }));
    EXPECT_EQ(platform_->restart_requests(), 1);
    // The exit path that follows a restart request finds the routine already run.
    telemetry::LogCapture cap(telemetry::Level::Info);
    app_->run_exit_handler(false);
    EXPECT_FALSE(cap.contains("Shutting down"));
}

TEST_F(Wiring, TheRestartCommandShutsDownInOrderThenRequestsOneRestartAndNeverAnswers) {
    app::setup_app(app_, {.key_entry = std::make_shared<secrets::MemoryCredentialEntry>()});
    const auto pid = app_->require_global<TransferD>()->pid();
    ASSERT_TRUE(pid.has_value());
    telemetry::LogCapture cap(telemetry::Level::Info);
    std::mutex m;
    std::string log_at_restart;
    on_restart_ = [&] {
        std::string joined;
        for (const auto& l : cap.lines()) joined += l + "\n";
        std::lock_guard l(m);
        log_at_restart = joined;
    };
    // The reply channel is released without an answer once the task has ended.
    auto answers = std::make_shared<std::atomic<int>>(0);
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> reply_alive = token;
    ASSERT_TRUE(commands::invoke_handler(
        app_, {"restart", nlohmann::json::object(), [answers, token](commands::Answer) { ++*answers; }}));
    token.reset();
    EXPECT_TRUE(eventually([&] { return reply_alive.expired(); }));
    EXPECT_EQ(answers->load(), 0);
    EXPECT_EQ(platform_->restart_requests(), 1);
    EXPECT_TRUE(eventually([&] { return process_ended(*pid); }));
    // By the time of the restart request every step had stopped, in the table's order, without a reset.
    std::vector<std::string> expected = {"Shutting down reset=false"};
    for (const auto& step : app::stop_steps()) expected.push_back(fmt::format("Stopping {}", step.name));
    expected.push_back("Shutdown finished");
    std::lock_guard l(m);
    expect_in_order(log_at_restart, expected);
    for (const auto& f : {config_dir() / "orvane.conf", database_file()}) EXPECT_TRUE(fs::exists(f)) << f;
}

TEST_F(Wiring, ResetWithMissingFilesLogsEachAndDeletesTheRest) {
    app::setup_app(app_, {.key_entry = std::make_shared<secrets::MemoryCredentialEntry>()});
    // No settings file was ever written; the daemon configuration file is removed by hand.
    ASSERT_FALSE(fs::exists(platform_->settings_file_path()));
    fs::remove(config_dir() / "orvane.conf");

    telemetry::LogCapture cap(telemetry::Level::Error);
    app_->run_exit_handler(true);
    EXPECT_TRUE(cap.contains("vlinks: Failed to delete " + (config_dir() / "orvane.conf").string() +
                             ": No such file or directory"));
    EXPECT_TRUE(cap.contains("settings: Failed to delete " + platform_->settings_file_path().string() +
                             ": No such file or directory"));
    EXPECT_FALSE(fs::exists(database_file()));
    EXPECT_EQ(cap.lines().size(), 2u);
}

TEST_F(Wiring, ResetDeletesTheSettingsFileNamedByTheEnvironment) {
    const fs::path elsewhere = home_.path() / "elsewhere" / "mine.json";
    EnvGuard path("ORVANE_SETTINGS_PATH", elsewhere.string());
    write_file(elsewhere, R"({"settings": {}})");
    write_file(config_dir() / "settings.json", R"({"settings": {}})");
    app::setup_app(app_, {.key_entry = std::make_shared<secrets::MemoryCredentialEntry>()});
    app_->run_exit_handler(true);
    EXPECT_FALSE(fs::exists(elsewhere));
    EXPECT_TRUE(fs::exists(config_dir() / "settings.json"));
}

TEST_F(Wiring, SyncIssuesGoThroughTheIssueStore) {
    app::setup_app(app_, {.key_entry = std::make_shared<secrets::MemoryCredentialEntry>()});
    auto store = app_issues::AppIssues::global(*app_);
    auto issue_lists = [&] {
        std::vector<json> out;
        for (const auto& e : platform_->emitted_events())
            if (e.name == core::events::kIssuesUpdated) out.push_back(json(*e.payload));
        return out;
    };
    const auto account = *foundation::Uuid::parse("6f2c1b0e-4d8a-4f11-9a31-5e700db1a7e5");
    auto issues = app::sync_issue_store();
    const std::size_t before = issue_lists().size();
    issues->raise(app_, "s1", "disk full (7)", account);
    issues->raise(app_, "s2", "Unknown error", account);
    issues->raise(app_, "s1", "Error code: 9", account);  // one issue per session: the newer replaces it
    ASSERT_EQ(store->issues().size(), 2u);
    const auto s1 = store->issues().back();
    EXPECT_EQ(s1.primary_message, "Failed to sync files");
    EXPECT_EQ(s1.secondary_message, "Error code: 9");
    EXPECT_EQ(s1.metadata, (std::map<std::string, json>{{"account_id", account.to_string()}}));
    ASSERT_EQ(issue_lists().size(), before + 3);
    EXPECT_EQ(issue_lists().back()["issues"].size(), 2u);

    // A completion clears its own session's issue and shows the list, also when there was none.
    issues->clear(app_, "s1");
    ASSERT_EQ(store->issues().size(), 1u);
    EXPECT_EQ(store->issues()[0].secondary_message, "Unknown error");
    issues->clear(app_, "s3");
    ASSERT_EQ(issue_lists().size(), before + 5);
    EXPECT_EQ(issue_lists().back()["issues"].size(), 1u);
    app_->run_exit_handler(false);
}

TEST(WiringDeathTest, ExitRoutineWithoutStartStopsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    core::executor::Runtime rt({.worker_threads = 2});
    auto guard = rt.enter();
    auto app = core::AppState::create(std::make_shared<desktop::HeadlessPlatform>(), nullptr);
    EXPECT_DEATH(app::shutdown_app(app, false), "Global does not exist: packages::manager::PackageInboxManager");
}

}  // namespace
