/*
 * Constructing a SyncHarness points the environment at a temporary home, and start() then brings
 * up the services in dependency order. Tests send commands through call(), which blocks until the
 * answer is there, while the monitor tasks go on in the background. Their effects are read from
 * three records: the events kept by platform_, the daemon's journal file and the calls kept by
 * issues_. Because these fill up asynchronously, tests poll them with wait_until or wait_event.
 */
#pragma once
// One application over a temporary home for sync sessions: settings, database, "orvane.conf", the
// stand-in daemon as a real process and the sync manager, as the program wires them; the front-end
// events it emitted and the requests the daemon received.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <sqlite3.h>

#include "support/journal.hpp"
#include "commands/dispatcher.hpp"
#include "core/app_state.hpp"
#include "db/database.hpp"
#include "desktop/headless_platform.hpp"
#include "secrets/memory_credential_entry.hpp"
#include "secrets/provider.hpp"
#include "settings/settings_store.hpp"
#include "support/env_var.hpp"
#include "support/temp_dir.hpp"
#include "sync/manager.hpp"
#include "telemetry/capture.hpp"
#include "transferd/server.hpp"
#include "transferd/support.hpp"
#include "user_settings/user_settings_store.hpp"
#include "vlinks/vlinks.hpp"

namespace syncsupport {

namespace fs = std::filesystem;
using nlohmann::json;
using commands::Answer;
using ov::sync::SyncManager;
using Clock = std::chrono::steady_clock;
using tsupport::read_file;
using tsupport::write_file;

inline constexpr const char* kAccount = "0f8e2b1c-1111-4a2b-9c3d-123456789abc";
inline constexpr const char* kOtherAccount = "9a8b7c6d-2222-4a2b-9c3d-123456789abc";

// Polls `ready` on the calling thread about every 10 ms and returns as soon as it holds.
inline bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look after the deadline, so a condition met during the final sleep still counts;
    // with a limit of zero this is the only call.
    return ready();
}



// Each file can be made only once: a second call on the same path fails at CREATE TABLE, which is
// reported, and the connection is still closed.
inline void make_snap_db(const fs::path& file, int paths, int bytes) {
    fs::create_directories(file.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    auto sql = fmt::format("CREATE TABLE sync_snapmeta_table (path_synced INTEGER, byte_synced INTEGER);"
                           "INSERT INTO sync_snapmeta_table VALUES ({}, {});", paths, bytes);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// Records the issue calls of the monitor tasks.
struct Issues final : ov::sync::SyncIssues {
    // Guards `calls`, which the monitor tasks append to while the test thread reads. Tests should
    // read through list(), which copies under the lock.
    std::mutex m;
    std::vector<std::string> calls;
    void clear(const std::shared_ptr<core::AppState>&, const std::string& name) override {
        std::lock_guard lock(m);
        calls.push_back("clear " + name);
    }
    // An entry reads "raise docs: some text [account uuid]", and a cleared one "clear docs", so
    // tests can compare whole strings.
    void raise(const std::shared_ptr<core::AppState>&, const std::string& name, const std::string& text,
               const foundation::Uuid& account) override {
        std::lock_guard lock(m);
        calls.push_back("raise " + name + ": " + text + " [" + account.to_string() + "]");
    }
    std::vector<std::string> list() {
        std::lock_guard lock(m);
        return calls;
    }
};

// One application over a temporary home: settings, database, "orvane.conf", the stand-in daemon and
// the sync manager, as the program wires them.
class SyncHarness {
public:
    // Starts no service: a test may still prepare files under the home before it calls start().
    SyncHarness() = default;

    // `scenario` is handed to the daemon as a file named by an environment variable. Both must be
    // in place before TransferD::start, since a process receives its environment when it is
    // launched.
    void start(const json& scenario = json::object()) {
        write_file(home_.path() / "scenario.json", scenario.dump());
        scenario_.emplace("TRANSFERD_SCENARIO", (home_.path() / "scenario.json").c_str());
        platform_ = std::make_shared<desktop::HeadlessPlatform>();
        app_ = core::AppState::create(platform_, nullptr);
        for (const auto& d : {platform_->app_config_dir(), platform_->storage_dir(), platform_->logs_dir()})
            fs::create_directories(d);
        settings::SettingsStore::start(app_);
        db::Database::start(app_);
        secrets::GlobalCryptoProvider::start(app_, std::make_shared<secrets::MemoryCredentialEntry>());
        user_settings::UserSettingsStore::start(app_);
        vlinks::Vlinks::start(app_);
        transferd::TransferD::start(app_);
        // Not fatal: if the port never answers, the failure is recorded and the manager is started
        // anyway.
        EXPECT_TRUE(tsupport::wait_for_port(app_->require_global<transferd::TransferD>()->config().port));
        manager_ = SyncManager::start(app_);
        // Put in place before start() returns, so sessions a test starts through call() report to
        // the recorder.
        manager_->set_issues(issues_);
    }
    // The body runs before any member is destroyed, so the runtime, the environment and the home
    // still exist during the shutdowns. Without a start() there is nothing to shut down.
    virtual ~SyncHarness() {
        if (!app_) return;
        // Ends the monitor tasks' streams, and returns once the tasks have let go of them.
        transferd::TransferD::shutdown(app_, false);
        // Comes second, so the database stays open while the daemon and the monitor tasks wind
        // down.
        db::Database::shutdown(app_, false);
    }

    Answer call(std::string name, json payload) {
        return core::executor::block_on(commands::call(app_, std::move(name), std::move(payload)));
    }
    Answer start_sync(json spec) { return call("start_sync_session", {{"startSyncSpec", std::move(spec)}}); }
    Answer stop_sync(const std::string& account) { return call("stop_sync_session", {{"accountId", account}}); }

    // Builds a start request for kAccount with defaults derived from the name: "docs" gives the
    // remote folder "/docs". Members of `extra` are applied last, so they replace a default of the
    // same key or add a new one.
    json request(const std::string& name, const std::string& direction, json extra = json::object()) {
        json r = {{"name", name},          {"account_id", kAccount},         {"direction", direction},
                  {"local_dir", local().string()}, {"remote_dir", "/" + name}, {"remote_user", "user"},
                  {"remote_host", "localhost"}};
        for (auto& [k, v] : extra.items()) r[k] = v;
        return r;
    }

    fs::path local() const { return home_.path() / "local"; }
    // Must stay the same path that remote_root_ exports to the daemon.
    fs::path remote() const { return home_.path() / "remote"; }
    // Needs platform_, so it can be used only after start(), unlike local() and remote().
    fs::path snap_db(const std::string& name) const { return platform_->sync_dir() / "~private-orv" / name / "snap.db"; }

    // The payloads of "zelmora-orvane://sync-updated" for one session, in order.
    std::vector<json> events(const std::string& uuid) const {
        // A copy of what has been emitted so far; it is empty when the session has sent nothing
        // yet.
        std::vector<json> out;
        for (const auto& e : platform_->emitted_events())
            if (e.name == "zelmora-orvane://sync-updated" && (*e.payload)["uuid"] == uuid) out.push_back(json(*e.payload));
        return out;
    }
    // The same as the front-end gets them (members in their order).
    std::vector<std::string> event_texts(const std::string& uuid) const {
        // Dumps the emitted payload directly, because converting it to json, as events() does,
        // would sort the members by key.
        std::vector<std::string> out;
        for (const auto& e : platform_->emitted_events())
            if (e.name == "zelmora-orvane://sync-updated" && (*e.payload)["uuid"] == uuid) out.push_back(e.payload->dump());
        return out;
    }
    std::vector<std::string> statuses(const std::string& uuid) const {
        std::vector<std::string> out;
        for (const auto& e : events(uuid)) out.push_back(e["status"]);
        return out;
    }
    // Searches from the session's first event, so one emitted before the call also matches, and
    // waiting twice for the same status returns the same event. On timeout it records a failure,
    // listing the statuses seen, and returns null.
    json wait_event(const std::string& uuid, const std::string& status,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        json found;
        wait_until([&] {
            for (const auto& e : events(uuid))
                if (e["status"] == status) {
                    found = e;
                    return true;
                }
            return false;
        }, limit);
        EXPECT_FALSE(found.is_null()) << uuid << " never " << status << "; saw " << json(statuses(uuid)).dump();
        return found;
    }

    // The requests the daemon received: {"method": …, "spec": …}.
    std::vector<json> journal(const std::string& method) const {
        // A snapshot of the journal at this moment; for a request that may still be on its way,
        // poll this with wait_until.
        std::vector<json> out;
        for (auto& j : testutil::journal_entries(home_.path() / "journal.jsonl"))
            if (j["method"] == method) out.push_back(std::move(j));
        return out;
    }
    std::vector<json> started_specs() const {
        std::vector<json> out;
        for (const auto& j : journal("StartTransfer")) {
            EXPECT_EQ(j["type"], 7);
            // The spec is journaled as a string that itself holds JSON, hence the second parse.
            out.push_back(json::parse(j["spec"].get<std::string>()));
        }
        return out;
    }

    // Quieter logging for long runs: only warnings and errors are captured.
    explicit SyncHarness(telemetry::Level capture) : log_(capture) {}

    // Declaration order matters from here on. The variables below take their paths from home_, and
    // the application objects come after rt_ and guard_, so they are released while the runtime
    // still exists.
    testutil::TempDir home_;
    testutil::EnvVar config_{"XDG_CONFIG_HOME", (home_.path() / "config").c_str()};
    testutil::EnvVar data_{"XDG_DATA_HOME", (home_.path() / "data").c_str()};
    // nullptr clears a variable, so values set on the machine running the tests do not reach the
    // application.
    testutil::EnvVar runtime_dir_{"XDG_RUNTIME_DIR", nullptr};
    testutil::EnvVar port_{"ORVANE_TRANSFERD_PORT", nullptr};
    testutil::EnvVar settings_path_{"ORVANE_SETTINGS_PATH", nullptr};
    testutil::EnvVar overrides_{"ORVANE_SETTINGS_OVERRIDES_PATH", nullptr};
    testutil::EnvVar remote_root_{"TRANSFERD_REMOTE_ROOT", (home_.path() / "remote").c_str()};
    testutil::EnvVar journal_{"TRANSFERD_JOURNAL", (home_.path() / "journal.jsonl").c_str()};
    // Empty until start(), which sets it once the scenario file is written.
    std::optional<testutil::EnvVar> scenario_;
    telemetry::LogCapture log_{telemetry::Level::Trace};
    core::executor::Runtime rt_{{.worker_threads = 2}};
    core::executor::Runtime::EnterGuard guard_{rt_.enter()};
    std::shared_ptr<desktop::HeadlessPlatform> platform_;
    std::shared_ptr<core::AppState> app_;
    std::shared_ptr<SyncManager> manager_;
    std::shared_ptr<Issues> issues_ = std::make_shared<Issues>();
};

}  // namespace syncsupport
