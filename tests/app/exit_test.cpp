// The whole application in a process of its own with the stand-in daemon, exited as the program's
// entry exits it while the daemon holds a sync session's and a transfer's monitor streams open: the
// process ends with 0 every time, and the session's monitor ends during the exit routine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app/lifecycle.hpp"
#include "commands/dispatcher.hpp"
#include "core/app_state.hpp"
#include "core/executor.hpp"
#include "desktop/headless_platform.hpp"
#include "secrets/memory_credential_entry.hpp"
#include "support.hpp"
#include "support/free_port.hpp"
#include "support/journal.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace appsupport;
using nlohmann::json;
using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kAccount = "0f8e2b1c-1111-4a2b-9c3d-123456789abc";

bool session_running(const desktop::HeadlessPlatform& platform, const std::string& name) {
    for (const auto& e : platform.emitted_events())
        if (e.name == "zelmora-orvane://sync-updated" && (*e.payload)["uuid"] == name && (*e.payload)["status"] == "running")
            return true;
    return false;
}

std::size_t monitor_calls(const fs::path& journal) {
    std::size_t n = 0;
    for (const auto& j : testutil::journal_entries(journal)) n += j["method"] == "MonitorTransfers";
    return n;
}

// Ends the process with `code` when `ok` is false: the parent sees which step failed.
void require(bool ok, int code) {
    if (!ok) std::_Exit(code);
}

// One run in this (child) process: the application starts with the stand-in daemon, a sync session
// runs and a transfer is started, the daemon holds both monitor streams open, then the exit as the
// program's entry makes it: the exit routine, the application released, the runtime gone, the
// process ended with 0.
[[noreturn]] void run_and_exit(const fs::path& home) {
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);
    ::setenv("ORVANE_RPC_PORT", std::to_string(testutil::free_port()).c_str(), 1);
    ::setenv("TRANSFERD_REMOTE_ROOT", (home / "remote").c_str(), 1);
    ::setenv("TRANSFERD_JOURNAL", (home / "journal.jsonl").c_str(), 1);
    for (const char* name : {"ORVANE_TRANSFERD_PORT", "ORVANE_SETTINGS_PATH", "ORVANE_SETTINGS_OVERRIDES_PATH"}) ::unsetenv(name);
    // Both starts are accepted without running; the first stream (the session's) reports it running,
    // the second (the transfer's) reports nothing; both are then held open.
    const json held_session = {{"messages", json::array({{{"transfer_id", "held"}, {"status", 2}}})}, {"then_hold", true}};
    const json held_transfer = {{"messages", json::array()}, {"then_hold", true}};
    const json scenario = {{"replies",
                            {{"StartTransfer", json::array({json::object(), json::object()})},
                             {"MonitorTransfers", json::array({held_session, held_transfer})}}}};
    write_file(home / "scenario.json", scenario.dump());
    ::setenv("TRANSFERD_SCENARIO", (home / "scenario.json").c_str(), 1);
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    write_file(home / "payload.bin", "payload");
    {
        core::executor::Runtime runtime;
        auto entered = runtime.enter();
        auto platform = std::make_shared<desktop::HeadlessPlatform>();
        for (const auto& d : {platform->logs_dir(), platform->sync_dir(), platform->storage_dir()}) fs::create_directories(d);
        auto app = core::AppState::create(platform, nullptr);
        app->set_exit_handler(app::shutdown_app);
        require(app::setup_app(app, {.key_entry = std::make_shared<secrets::MemoryCredentialEntry>()}).value_or(false), 2);

        const json session = {{"name", "held"},          {"account_id", kAccount},        {"direction", "push"},
                              {"local_dir", (home / "local").string()}, {"remote_dir", "/held"}, {"remote_user", "user"},
                              {"remote_host", "localhost"}};
        auto started = core::executor::block_on(commands::call(app, "start_sync_session", json{{"startSyncSpec", session}}));
        require(started.ok, 3);
        require(eventually([&] { return session_running(*platform, "held"); }), 4);

        const json transfer = {{"direction", "send"},
                               {"paths", json::array({{{"source", (home / "payload.bin").string()}, {"destination", "in/payload.bin"}}})},
                               {"remote_host", "localhost"},
                               {"remote_user", "user"},
                               {"remote_password", "pw"}};
        auto queued = core::executor::block_on(commands::call(
            app, "queue_transfer", json{{"transferSpec", transfer}, {"desktopSpec", json::object()}, {"appId", "front"}}));
        require(queued.ok, 5);
        require(eventually([&] { return monitor_calls(home / "journal.jsonl") == 2; }), 6);

        app->run_exit_handler(false);
        app.reset();
        platform.reset();
    }
    std::exit(0);
}

TEST(ExitDeathTest, AnExitWhileTheDaemonHoldsMonitorStreamsOpenIsCleanEveryTime) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The log goes to standard error: the session's monitor ends inside the exit routine (before
    // its last line), and nothing reports a fault.
    const auto clean = AllOf(ContainsRegex("The sync monitor stream was closed[^\n]*shutting down.*Shutdown finished"),
                             Not(HasSubstr("Sanitizer")), Not(HasSubstr("runtime error")));
    for (int round = 1; round <= 10; ++round) {
        SCOPED_TRACE(round);
        testutil::TempDir home;
        EXPECT_EXIT(run_and_exit(home.path()), ::testing::ExitedWithCode(0), clean);
    }
}

}  // namespace
