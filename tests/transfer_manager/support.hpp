/*
 * Starts the application's services inside the test process and offers helpers to submit transfers
 * and to compare what the manager, the database, the window events and the daemon each report. A
 * Home has to be built before an App and outlive it, because it sets the environment the services
 * start under. A typical test passes the result of upload to add, then hands the returned
 * transfer's id to wait_status. A failed check in these helpers is recorded with EXPECT and does
 * not stop the test, so a default-constructed value may come back.
 */
#pragma once
// The application as the program builds it, on a temporary home: settings, database, secret store,
// "orvane.conf", the stand-in daemon as a real process, and the transfer manager.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/app_state.hpp"
#include "db/database.hpp"
#include "db/pool.hpp"
#include "desktop/headless_platform.hpp"
#include "secrets/memory_credential_entry.hpp"
#include "secrets/provider.hpp"
#include "settings/settings_store.hpp"
#include "transfer_manager/monitor.hpp"
#include "transfer_manager/transfer_manager.hpp"
#include "transferd/requests.hpp"
#include "transferd/server.hpp"
#include "transferd/support.hpp"
#include "user_settings/user_settings_store.hpp"
#include "vlinks/vlinks.hpp"

namespace tmsupport {

using namespace tsupport;
namespace te = transfer_exports;
using transfer_exports::TransferStatus;
using transfer_manager::TransferManager;

// Polls on the calling thread, so the predicate must be cheap and repeatable. The last call after
// the deadline catches a condition that came true during the final sleep, and means a limit of
// zero still checks once.
inline bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
}

// The environment of one home folder; kept for the whole test.
class Home {
public:
    // A new temporary home, or the given one (a child process working in its parent's home).
    explicit Home(std::optional<fs::path> existing = std::nullopt)
        : root_(existing.value_or(dir_.path())),
          config_("XDG_CONFIG_HOME", (root_ / "config").string()),
          data_("XDG_DATA_HOME", (root_ / "data").string()),
          runtime_("XDG_RUNTIME_DIR", std::nullopt),
          port_("ORVANE_TRANSFERD_PORT", std::nullopt),
          settings_("ORVANE_SETTINGS_PATH", std::nullopt),
          overrides_("ORVANE_SETTINGS_OVERRIDES_PATH", std::nullopt),
          remote_("TRANSFERD_REMOTE_ROOT", (root_ / "remote").string()),
          scenario_("TRANSFERD_SCENARIO", std::nullopt) {
        // Existing folders are accepted, so a child process can open its parent's home without
        // disturbing it.
        fs::create_directories(root_ / "remote");
        fs::create_directories(root_ / "local");
    }
    const fs::path& path() const { return root_; }
    fs::path remote() const { return root_ / "remote"; }
    fs::path local() const { return root_ / "local"; }

private:
    // Must stay declared before root_, which is initialised from its path, and root_ before the
    // guards, whose values are built from it. Destruction runs in reverse, so the guards go before
    // the folder object.
    TempDir dir_;
    fs::path root_;
    EnvGuard config_, data_, runtime_, port_, settings_, overrides_, remote_, scenario_;
};

struct AppOptions {
    std::uint16_t max_parallel = 2;
    // When false, App switches the entry in key to Unavailable. That entry is shared, not copied,
    // so it stays switched for later runs that reuse it.
    bool keychain = true;
    // The key's credential entry; share one between runs over the same home.
    std::shared_ptr<secrets::MemoryCredentialEntry> key = std::make_shared<secrets::MemoryCredentialEntry>();
    bool daemon = true;
};

// One run of the application over a home folder.
class App {
public:
    // The order matters: folders exist before the stores open, and the stores run before the
    // daemon launcher and the manager.
    explicit App(AppOptions options = {}) : guard_(runtime().enter()) {
        platform_ = std::make_shared<desktop::HeadlessPlatform>();
        app_ = core::AppState::create(platform_, nullptr);
        fs::create_directories(platform_->app_config_dir());
        fs::create_directories(platform_->storage_dir());
        settings::SettingsStore::start(app_);
        db::Database::start(app_);
        auto entry = options.key;
        if (!options.keychain) entry->set_mode(secrets::MemoryCredentialEntry::Mode::Unavailable);
        std::shared_ptr<secrets::CredentialEntry> key = entry;
        secrets::GlobalCryptoProvider::start(app_, key);
        auto store = user_settings::UserSettingsStore::start(app_);
        // The limit is stored before the manager starts, so the manager never starts under a
        // previous run's value.
        auto s = store->get();
        s.max_concurrent_transfers = options.max_parallel;
        run(store->update(s));
        vlinks::Vlinks::start(app_);
        transferd::TransferD::start(app_);
        launcher_ = app_->require_global<transferd::TransferD>();
        // The daemon is a separate process, so its port is awaited before the manager starts. A
        // timeout only records a failure; construction continues.
        EXPECT_TRUE(wait_for_port(launcher_->config().port));
        manager_ = TransferManager::start(app_);
    }
    ~App() { stop(); }

    // The exit routine's order: transfers saved, daemon stopped, database closed.
    void stop() {
        // Makes a second call harmless, as when a test stops the App itself and the destructor
        // then runs.
        if (!app_) return;
        TransferManager::shutdown(app_, false);
        transferd::TransferD::shutdown(app_, false);
        db::Database::shutdown(app_, false);
        // From here on manager(), app(), rows() and the other calls that go through these pointers
        // must not be used. platform_ is kept, so told_statuses still works after a stop.
        manager_.reset();
        launcher_.reset();
        app_.reset();
    }

    // SIGKILL cannot be caught, so the daemon gets no chance to clean up. Returns without waiting
    // for the process to be gone, and does nothing when the launcher has no pid.
    void kill_daemon() {
        if (auto pid = launcher_->pid()) ::kill(*pid, SIGKILL);
    }

    // Changes one field of the current settings and writes the whole set back, leaving the others
    // as they were. Returns its argument so the call can sit inside an expression.
    std::uint16_t set_max(std::uint16_t max) {
        auto store = user_settings::UserSettingsStore::global(*app_);
        auto s = store->get();
        s.max_concurrent_transfers = max;
        run(store->update(s));
        return max;
    }

    // The stored rows: id -> properties text.
    std::map<std::string, std::string> rows() {
        // Pending saves are written first; otherwise the query could read rows older than the
        // manager's state.
        run(manager_->flush_saves());
        auto pool = db::Database::global(*app_)->pool();
        auto all = pool->with_connection([](db::Connection& c) { return c.fetch_all("SELECT id, properties FROM transfers"); });
        std::map<std::string, std::string> out;
        // A failed query gives an empty map, just like an empty table.
        if (all)
            for (const auto& r : *all) out[*r.text(0)] = *r.text(1);
        return out;
    }
    std::vector<std::string> secret_ids() {
        auto pool = db::Database::global(*app_)->pool();
        auto all = pool->with_connection([](db::Connection& c) { return c.fetch_all("SELECT id FROM entries"); });
        std::vector<std::string> out;
        if (all)
            for (const auto& r : *all) out.push_back(*r.text(0));
        return out;
    }

    TransferManager& manager() { return *manager_; }
    core::AppState& app() { return *app_; }
    const std::shared_ptr<core::AppState>& shared_app() const { return app_; }
    desktop::HeadlessPlatform& platform() { return *platform_; }

    te::TransferProperties wait_status(const std::string& id, TransferStatus status,
                                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        // The result is ignored because the checks below read the transfer again and report the
        // status actually found. Polling can miss a status that lasts less than one 10 ms pause;
        // use told_statuses to check for brief ones.
        wait_until([&] { auto t = manager_->get_transfer(id); return t && t->status == status; }, limit);
        auto t = manager_->get_transfer(id);
        EXPECT_TRUE(t.has_value()) << id;
        if (!t) return {};
        EXPECT_EQ(t->status, status) << id << " is " << te::status_text(t->status) << " (error: "
                                     << t->error_desc.value_or("none") << ")";
        return *t;
    }

    // The statuses the window was told of for one transfer, in order.
    std::vector<std::string> told_statuses(const std::string& id) const {
        std::vector<std::string> out;
        for (const auto& e : platform_->emitted_events()) {
            // Only the first transfer in each event is looked at.
            if (e.name != "zelmora-orvane://transfers-updated") continue;
            const auto& t = (*e.payload)["transfers"][0];
            // Collapses consecutive repeats only: events with statuses A, A, B, A give A, B, A.
            if (t["uuid"] == id && (out.empty() || out.back() != t["status"])) out.push_back(t["status"]);
        }
        return out;
    }

private:
    // Declared first so the runtime is entered before any service starts and left only after the
    // other members are destroyed.
    core::executor::Runtime::EnterGuard guard_;
    std::shared_ptr<desktop::HeadlessPlatform> platform_;
    std::shared_ptr<core::AppState> app_;
    std::shared_ptr<transferd::TransferD> launcher_;
    std::shared_ptr<TransferManager> manager_;
};

// How the daemon's own run of a transfer ended, as its monitor tells it: the last status and bytes
// written. Waits for that end; nothing when the daemon does not know the transfer (yet).
struct DaemonRunEnd {
    TransferStatus status = TransferStatus::Unknown;
    // Taken from the last message that carried transfer info, which may be earlier than the one
    // that set status.
    std::uint64_t bytes_written = 0;
};
// Blocks until the daemon closes the stream, with no time limit of its own.
inline std::optional<DaemonRunEnd> daemon_run_end(App& app, const std::string& id) {
    // Captures nothing and takes its arguments by value, so the coroutine owns what it uses across
    // suspensions.
    auto follow = [](transferd::TransferServiceClient client, std::string tid) -> core::executor::Task<std::optional<DaemonRunEnd>> {
        auto stream = co_await client.monitor_transfers(transferd::monitor_request(tid));
        if (!stream) co_return std::nullopt;
        DaemonRunEnd end;
        while (auto item = co_await stream->next()) {
            // An error in mid-stream discards what was gathered so far. A stream that ends without
            // any message instead yields Unknown and 0 bytes.
            if (!*item) co_return std::nullopt;
            end.status = transfer_manager::status_from_daemon((*item)->status);
            if ((*item)->transfer_info) end.bytes_written = (*item)->transfer_info->bytes_written;
        }
        co_return end;
    };
    return run(follow(transferd::transferd_client(app.app()), id));
}

inline te::TransferSpec spec_from(const json& v) {
    auto spec = te::TransferSpec::from_value(v);
    EXPECT_TRUE(spec.has_value()) << (spec ? "" : spec.error().display());
    return spec ? *spec : te::TransferSpec{};
}

// An upload of one local file, paced at the rate when one is given.
inline te::TransferSpec upload(const fs::path& file, std::optional<std::uint64_t> rate_kbps = std::nullopt,
                               std::optional<std::string> xfer_id = std::nullopt) {
    // The destination keeps only the file name: /tmp/a/x.bin becomes in/x.bin, so equally named
    // files from different folders share one destination.
    json v{{"direction", "send"},
           {"paths", json::array({{{"source", file.string()}, {"destination", "in/" + file.filename().string()}}})},
           {"remote_host", "localhost"},
           {"remote_user", "user"},
           {"remote_password", "hunter2-secret"},
           {"token", "token-secret-value"}};
    if (rate_kbps) v["target_rate_kbps"] = *rate_kbps;
    // An id of "x1" gives {"orvane": {"xfer_id": "x1"}}. Without an id the key is left out, not
    // set to null.
    if (xfer_id) v["tags"] = {{"orvane", {{"xfer_id", *xfer_id}}}};
    return spec_from(v);
}

inline te::TransferProperties add(App& app, te::TransferSpec spec) {
    auto added = run(app.manager().add_transfer(std::move(spec), te::DesktopSpec{}, "test-app"));
    EXPECT_TRUE(added.has_value()) << (added ? "" : added.error().display());
    return added ? *added : te::TransferProperties{};
}

}  // namespace tmsupport
