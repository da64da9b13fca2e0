#pragma once
// The sync manager: the session table (every session started during this run, keyed by name), the
// settings a new session takes, starting a session through the daemon, one monitor task per session,
// stopping an account's sessions, and the "zelmora-orvane://sync-updated" announcements.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/executor.hpp"
#include "foundation/error.hpp"
#include "foundation/uuid.hpp"
#include "sync/defaults.hpp"
#include "sync/spec.hpp"
#include "sync/stats.hpp"
#include "transfer_exports/transfer_properties.hpp"

namespace core {
class AppState;
namespace events {
struct SyncUpdated;
}
}  // namespace core

namespace user_settings {
struct UserSettings;
}

namespace ov::sync {

using transfer_exports::TransferStatus;

struct CurrentFile {
    std::string path;
    std::uint64_t bytes_written = 0;
    std::uint64_t bytes_expected = 0;
    friend bool operator==(const CurrentFile&, const CurrentFile&) = default;
};

// The payload of "zelmora-orvane://sync-updated": a status record without its update time.
struct SyncSessionStatus {
    std::string uuid;
    foundation::Uuid account_id;
    TransferStatus status = TransferStatus::New;
    std::optional<CurrentFile> current_file;
    std::optional<std::string> error_code;
    std::optional<std::string> error_description;
    std::optional<std::uint64_t> total_paths;
    std::optional<std::uint64_t> total_bytes;

    core::events::SyncUpdated to_event() const;
};

// The status record of one session; every member is read and written under its lock.
class SyncSessionState {
public:
    struct Snapshot : SyncSessionStatus {
        std::chrono::steady_clock::time_point updated_at;
    };

    SyncSessionState(std::string uuid, foundation::Uuid account_id);
    TransferStatus status() const;
    void set_status(TransferStatus status);
    Snapshot snapshot() const;
    // Runs fn(Snapshot&) under the lock.
    template <typename F>
    auto update(F&& fn) {
        std::lock_guard lock(m_);
        return std::forward<F>(fn)(data_);
    }

private:
    mutable std::mutex m_;
    Snapshot data_;
};

// The monitor task of a session, once the daemon accepted it.
struct MonitorSlot {
    std::mutex m;
    std::optional<core::executor::JoinHandle<void>> handle;
};

struct SyncSession {
    SyncSpec spec;     // the completed specification as sent to the daemon
    std::string name;  // the specification's name (the daemon's transfer identifier)
    std::chrono::steady_clock::time_point started_at;
    // Its start's own record: an entry that a newer start of the name replaced has another one.
    std::shared_ptr<SyncSessionState> state;
    std::shared_ptr<MonitorSlot> monitor;
    // Until the daemon answered the start (under the table's lock): a stop meanwhile may reach a
    // daemon that does not know the session yet, and the start then stops it there.
    bool start_pending = true;
    // Stopped while the daemon ran it (or took its start after the stop): its run there may still go
    // on until a newer start of its name has seen it end.
    bool run_may_go_on = false;
};

struct SessionTable {
    std::mutex m;
    std::map<std::string, SyncSession> sessions;
    // Starts waiting for a stopped start's answer; woken whenever a start's answer arrives.
    core::executor::detail::WaitList answered;
    // Stops per account so far: a start that waited to be recorded and finds a later stop of its
    // account is not started.
    std::map<foundation::Uuid, std::uint64_t> stops;
};

// What the start needs of an account: its automation settings (absent when it has none).
struct SyncAccount {
    std::optional<nlohmann::json> automation_settings;
};
using AccountLookup = std::function<std::optional<SyncAccount>(const foundation::Uuid&)>;

// The user-visible issue of a failed session, kept under the session's name.
class SyncIssues {
public:
    virtual ~SyncIssues() = default;
    // Removes the session's issue (if any) and publishes the issue list.
    virtual void clear(const std::shared_ptr<core::AppState>& app, const std::string& name) = 0;
    // Adds "Failed to sync files" with `text` as its secondary message and {"account_id": …} as metadata.
    virtual void raise(const std::shared_ptr<core::AppState>& app, const std::string& name, const std::string& text,
                       const foundation::Uuid& account_id) = 0;
};

// "Invalid sync session name: {}" unless the name is one plain path component.
std::optional<foundation::Error> check_session_name(const std::string& name);

// The failure text of a failed session: "<description> (<code>)", the description, "Error code: <code>"
// or "Unknown error".
std::string failure_text(const SyncSessionState::Snapshot& s);

namespace manager {

class SyncManager {
public:
    // Its name in the registry's messages ("Global does not exist: …").
    static constexpr std::string_view kRegistryName = "sync::manager::SyncManager";
    using LoadStats = std::function<core::executor::Task<std::expected<SnapDbStats, foundation::Error>>(std::string)>;

    SyncManager(std::weak_ptr<core::AppState> app, SyncDefaults defaults, LoadStats load_stats);

    // Start-up: defaults from the current user settings and the platform's folders, the statistics
    // loader bound to "<sync folder>/~private-orv", registration, and the settings listener.
    static std::shared_ptr<SyncManager> start(const std::shared_ptr<core::AppState>& app);
    // The registered manager; a missing one stops the program.
    static std::shared_ptr<SyncManager> global(const core::AppState& app);

    // Refreshes the defaults from published settings; `conf_path` is the path of "orvane.conf" when known.
    void apply_settings(const user_settings::UserSettings& settings, const std::optional<std::filesystem::path>& conf_path);

    // Starts one session; succeeds also when a session of that name is still active (nothing done).
    core::executor::Task<std::expected<void, foundation::Error>> start_session(SyncSpec spec);
    // Which sessions of the account a stop reaches: all of them, or only the active ones (initiating,
    // queued, running), leaving ended sessions as they ended.
    enum class StopScope : std::uint8_t { All, Active };
    // Stops the sessions of the account; daemon failures are logged and raised as the session's issue,
    // never returned.
    core::executor::Task<void> stop_session(foundation::Uuid account_id, StopScope scope = StopScope::All);

    // Where accounts and issues come from (set by the program's wiring; tests set their own).
    void set_account_lookup(AccountLookup lookup);
    void set_issues(std::shared_ptr<SyncIssues> issues);

    // The replaced-run wait: how long a start waits for a stopped start of its name to be answered
    // by the daemon and, if the daemon took it, for its run there to end; past it the start fails.
    static constexpr std::chrono::milliseconds kReplacedRunWait{30'000};
    // Tests shorten it.
    void set_replaced_run_wait(std::chrono::milliseconds wait);

    SyncDefaults defaults() const;
    std::optional<SyncSessionState::Snapshot> session(const std::string& name) const;
    std::optional<SyncSpec> session_spec(const std::string& name) const;
    const LoadStats& load_stats() const { return load_stats_; }

private:
    // `name` is the session's key in the table (and in the log and its issue); `transfer_id` the name
    // the daemon got, which custom sync parameters may have changed: the monitor follows that transfer
    // and reads its snapshot. `started` is the status record of the start that spawned the task.
    static core::executor::Task<void> run_monitor(std::string name, std::string transfer_id,
                                                  std::shared_ptr<SyncSessionState> started,
                                                  std::weak_ptr<core::AppState> app, std::shared_ptr<SessionTable> sessions);
    std::shared_ptr<core::AppState> app() const;
    // Sends the daemon the stop of one session (`key` in the table, `name` the daemon's); a stop the
    // daemon refuses or that fails is logged and, when `raise`, raised as the session's issue.
    core::executor::Task<void> send_stop(std::shared_ptr<core::AppState> app, std::string key, std::string name,
                                         foundation::Uuid account_id, bool raise);
    // Waits until no stopped start of the key or of the daemon's name may still run at the daemon,
    // then records and announces the session (`state`): nothing then, else the start's result (the
    // check of an active session, or the reason the replaced-run wait passed first).
    core::executor::Task<std::optional<std::expected<void, foundation::Error>>> record_after_replaced(
        std::shared_ptr<core::AppState> app, std::string key, SyncSpec spec, std::shared_ptr<SyncSessionState> state);
    std::optional<SyncAccount> find_account(const foundation::Uuid& id) const;
    std::shared_ptr<SyncIssues> issues() const;

    std::weak_ptr<core::AppState> app_;
    std::shared_ptr<SessionTable> sessions_ = std::make_shared<SessionTable>();
    LoadStats load_stats_;
    mutable std::mutex defaults_m_;
    SyncDefaults defaults_;
    mutable std::mutex hooks_m_;
    AccountLookup account_lookup_;
    std::shared_ptr<SyncIssues> issues_;
    std::chrono::milliseconds replaced_run_wait_ = kReplacedRunWait;
};

}  // namespace manager

using manager::SyncManager;

}  // namespace ov::sync
