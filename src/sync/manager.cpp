#include "sync/manager.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "accounts/account_provider.hpp"
#include "accounts/automation_settings.hpp"
#include "core/app_state.hpp"
#include "core/lock_app.hpp"
#include "core/events.hpp"
#include "foundation/text.hpp"
#include "foundation/utf8.hpp"
#include "telemetry/telemetry.hpp"
#include "transferd/requests.hpp"
#include "transferd/server.hpp"
#include "user_settings/types.hpp"
#include "user_settings/user_settings_store.hpp"
#include "vlinks/vlinks.hpp"

namespace ov::sync {

namespace {

constexpr std::string_view kManagerTarget = "sync::manager";
constexpr std::string_view kSessionTarget = "sync::sync_session";

using Clock = std::chrono::steady_clock;
using transferd::msg::DaemonTransferStatus;

bool is_active_status(TransferStatus s) {
    return s == TransferStatus::Initiating || s == TransferStatus::Queued || s == TransferStatus::Running;
}
bool is_end(TransferStatus s) {
    return s == TransferStatus::Cancelled || s == TransferStatus::Completed || s == TransferStatus::Failed;
}

// The daemon's status number: its name in the log and the session status it becomes.
std::string_view daemon_status_name(std::int32_t s) {
    switch (s) {
        case 1: return "Queued";
        case 2: return "Running";
        case 3: return "Completed";
        case 4: return "Failed";
        case 5: return "Canceled";
        case 6: return "Paused";
        case 7: return "Orphaned";
        default: return "UnknownStatus";
    }
}
TransferStatus session_status(std::int32_t s) {
    switch (s) {
        case 1: return TransferStatus::Initiating;
        case 2: return TransferStatus::Running;
        case 3: return TransferStatus::Completed;
        case 4: return TransferStatus::Failed;
        case 6: return TransferStatus::Paused;
        case 7: return TransferStatus::Orphaned;
        default: return TransferStatus::Unknown;
    }
}

void announce(core::AppState& app, const SyncSessionState& state) {
    app.emit_sync_updated(state.snapshot().to_event());
}

// Only automation settings that read as the automation record give custom parameters: its member
// `files_custom_transfer_args`, absent or null meaning none.
std::optional<std::optional<nlohmann::json>> custom_sync_parameters(const nlohmann::json& automation_settings) {
    auto settings = accounts::AutomationSettings::from_value(automation_settings);
    if (!settings) return std::nullopt;
    auto& args = settings->files_custom_transfer_args;
    if (!args || args->is_null()) return std::optional<nlohmann::json>{};
    return std::optional<nlohmann::json>(std::move(*args));
}

// The include folder of an include filter, when it stays inside the local folder.
std::optional<std::filesystem::path> include_folder(const std::filesystem::path& local, std::string value) {
    value.resize(value.size() - 3);  // "/**"
    if (value.starts_with("/")) value.erase(0, 1);
    std::filesystem::path rel(value);
    if (rel.is_absolute()) return std::nullopt;
    for (const auto& part : rel)
        if (part == "..") return std::nullopt;
    return local / rel;
}

// The active-session check of a start, made under the table's lock: success (nothing to do) when the
// session of that key is still active, an error when another key's active session runs under the name
// the daemon would get (the daemon would refuse the start, and its answer would be taken for the
// running session), nothing when the start may go on.
std::optional<std::expected<void, foundation::Error>> check_active(const SessionTable& table, const std::string& key,
                                                                   const std::string& daemon_name) {
    if (auto it = table.sessions.find(key); it != table.sessions.end()) {
        auto status = it->second.state->status();
        if (is_active_status(status)) {
            OV_INFO(kManagerTarget, fmt::format("Sync session name[{}] status[{}] already running. Skipping...", key,
                                                transfer_exports::status_text(status)));
            return std::expected<void, foundation::Error>{};
        }
    }
    for (const auto& [other, session] : table.sessions) {
        if (other == key || session.name != daemon_name || !is_active_status(session.state->status())) continue;
        auto text = fmt::format("Sync session already running: {}", daemon_name);
        OV_WARN(kManagerTarget, text, telemetry::field("name", key), telemetry::field("running", other));
        return std::unexpected(foundation::Error(std::move(text)));
    }
    return std::nullopt;
}

// A stopped start that a newer start of its key or daemon name waits for: until the daemon has
// answered it, and (if the daemon took it) until its run there has ended.
struct Replaced {
    std::shared_ptr<SyncSessionState> state;  // which start
    std::string daemon_name;
    bool unanswered = false;
};
std::optional<Replaced> find_replaced(const SessionTable& table, const std::string& key, const std::string& daemon_name) {
    for (const auto& [other, session] : table.sessions) {
        if (other != key && session.name != daemon_name) continue;
        const bool unanswered = session.start_pending && session.state->status() == TransferStatus::Cancelled;
        if (unanswered || session.run_may_go_on) return Replaced{session.state, session.name, unanswered};
    }
    return std::nullopt;
}

// Follows the daemon's run of `id` until it has ended: its monitor stream closes or reports an end
// state, or the daemon knows no such run. The reason when it cannot be followed.
core::executor::Task<std::expected<void, std::string>> watch_run_end(transferd::TransferServiceClient client, std::string id) {
    auto request = transferd::monitor_request(id);
    auto opened = co_await client.monitor_transfers(std::move(request));
    if (!opened) {
        if (opened.error().is(transferd::Code::NotFound)) co_return std::expected<void, std::string>{};
        co_return std::unexpected(opened.error().display());
    }
    for (;;) {
        auto item = co_await opened->next();
        if (!item) co_return std::expected<void, std::string>{};
        if (!*item) co_return std::unexpected(item->error().display());
        const auto& report = **item;
        const auto status = static_cast<DaemonTransferStatus>(report.status);
        const bool ended = status == DaemonTransferStatus::Completed || status == DaemonTransferStatus::Failed ||
                           status == DaemonTransferStatus::Canceled;
        if (ended && (report.transfer_id.empty() || report.transfer_id == id)) co_return std::expected<void, std::string>{};
    }
}

}  // namespace

// ─────────────────────────────────────────── records

SyncSessionState::SyncSessionState(std::string uuid, foundation::Uuid account_id) {
    data_.uuid = std::move(uuid);
    data_.account_id = account_id;
    data_.updated_at = Clock::now();
}

TransferStatus SyncSessionState::status() const {
    std::lock_guard lock(m_);
    return data_.status;
}

void SyncSessionState::set_status(TransferStatus status) {
    std::lock_guard lock(m_);
    data_.status = status;
}

SyncSessionState::Snapshot SyncSessionState::snapshot() const {
    std::lock_guard lock(m_);
    return data_;
}

core::events::SyncUpdated SyncSessionStatus::to_event() const {
    core::events::SyncUpdated e;
    e.uuid = uuid;
    e.account_id = account_id.to_string();
    e.status = std::string(transfer_exports::status_text(status));
    if (current_file) e.current_file = core::events::SyncUpdated::CurrentFile{current_file->path, current_file->bytes_written,
                                                                            current_file->bytes_expected};
    e.error_code = error_code;
    e.error_description = error_description;
    e.total_paths = total_paths;
    e.total_bytes = total_bytes;
    return e;
}

std::optional<foundation::Error> check_session_name(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        foundation::text::holds_control(name))
        return foundation::Error(fmt::format("Invalid sync session name: {}", foundation::lossy_utf8(name)));
    return std::nullopt;
}

std::string failure_text(const SyncSessionState::Snapshot& s) {
    if (s.error_code && s.error_description) return fmt::format("{} ({})", *s.error_description, *s.error_code);
    if (s.error_description) return *s.error_description;
    if (s.error_code) return fmt::format("Error code: {}", *s.error_code);
    return "Unknown error";
}

namespace manager {

// ─────────────────────────────────────────── creation and settings

SyncManager::SyncManager(std::weak_ptr<core::AppState> app, SyncDefaults defaults, LoadStats load_stats)
    : app_(std::move(app)), load_stats_(std::move(load_stats)), defaults_(std::move(defaults)) {}

std::shared_ptr<SyncManager> SyncManager::start(const std::shared_ptr<core::AppState>& app) {
    SyncDefaults defaults;
    defaults.sync_dir = app->platform()->sync_dir();
    defaults.logs_dir = app->platform()->logs_dir();
    auto folder = defaults.sync_dir / "~private-orv";
    LoadStats load = [folder](std::string name) { return load_sync_stats(folder, std::move(name)); };
    auto manager = std::make_shared<SyncManager>(app, defaults, std::move(load));
    std::optional<std::filesystem::path> conf;
    if (auto setting = app->global<vlinks::OrvaneConfSetting>()) conf = (*setting)->read();
    manager->apply_settings(user_settings::UserSettingsStore::current(*app), conf);
    // Accounts come from the registered provider, looked up at each start.
    std::weak_ptr<core::AppState> weak = app;
    manager->set_account_lookup([weak](const foundation::Uuid& id) -> std::optional<SyncAccount> {
        auto a = weak.lock();
        if (!a) return std::nullopt;
        auto provider = a->global<accounts::AccountProvider>();
        if (!provider) return std::nullopt;
        auto account = (*provider)->get_account(id);
        if (!account) return std::nullopt;
        return SyncAccount{account->automation_settings};
    });
    app->insert_global<SyncManager>(manager);
    auto subscription = app->subscribe<user_settings::UserSettingsStore>([](const std::shared_ptr<core::AppState>& a) {
        std::optional<std::filesystem::path> path;
        if (auto setting = a->global<vlinks::OrvaneConfSetting>()) path = (*setting)->read();
        global(*a)->apply_settings(user_settings::UserSettingsStore::current(*a), path);
        return true;
    });
    subscription.activate();  // kept for the whole run
    return manager;
}

std::shared_ptr<SyncManager> SyncManager::global(const core::AppState& app) { return app.require_global<SyncManager>(); }

void SyncManager::apply_settings(const user_settings::UserSettings& settings,
                                 const std::optional<std::filesystem::path>& conf_path) {
    std::lock_guard lock(defaults_m_);
    ov::sync::apply_settings(defaults_, settings);
    defaults_.raw_options.clear();
    if (conf_path) defaults_.raw_options = {"-f", foundation::path_text(*conf_path)};
}

void SyncManager::set_account_lookup(AccountLookup lookup) {
    std::lock_guard lock(hooks_m_);
    account_lookup_ = std::move(lookup);
}

void SyncManager::set_issues(std::shared_ptr<SyncIssues> issues) {
    std::lock_guard lock(hooks_m_);
    issues_ = std::move(issues);
}

std::optional<SyncAccount> SyncManager::find_account(const foundation::Uuid& id) const {
    AccountLookup lookup;
    {
        std::lock_guard lock(hooks_m_);
        lookup = account_lookup_;
    }
    return lookup ? lookup(id) : std::nullopt;
}

void SyncManager::set_replaced_run_wait(std::chrono::milliseconds wait) {
    std::lock_guard lock(hooks_m_);
    replaced_run_wait_ = wait;
}

std::shared_ptr<SyncIssues> SyncManager::issues() const {
    std::lock_guard lock(hooks_m_);
    return issues_;
}

SyncDefaults SyncManager::defaults() const {
    std::lock_guard lock(defaults_m_);
    return defaults_;
}

std::optional<SyncSessionState::Snapshot> SyncManager::session(const std::string& name) const {
    std::lock_guard lock(sessions_->m);
    auto it = sessions_->sessions.find(name);
    if (it == sessions_->sessions.end()) return std::nullopt;
    return it->second.state->snapshot();
}

std::optional<SyncSpec> SyncManager::session_spec(const std::string& name) const {
    std::lock_guard lock(sessions_->m);
    auto it = sessions_->sessions.find(name);
    if (it == sessions_->sessions.end()) return std::nullopt;
    return it->second.spec;
}

std::shared_ptr<core::AppState> SyncManager::app() const { return core::lock_app(app_); }

// ─────────────────────────────────────────── start

core::executor::Task<std::expected<void, foundation::Error>> SyncManager::start_session(SyncSpec spec) {
    const std::string name = spec.name;  // the table key, the snapshot folder and the name in messages
    if (auto bad = check_session_name(name)) co_return std::unexpected(*bad);

    // 1. The account's custom sync parameters.
    auto account = find_account(spec.account_id);
    std::optional<std::optional<nlohmann::json>> params;
    if (account && account->automation_settings) params = custom_sync_parameters(*account->automation_settings);
    if (!params) {
        OV_WARN(kManagerTarget, fmt::format("Failed to find account[{}] for sync", spec.account_id.to_string()));
    } else if (*params) {
        OV_INFO(kManagerTarget, fmt::format("Setting custom sync parameters[{}]",
                                     foundation::json::dump(redact_secrets(**params))));
        std::expected<SyncSpec, foundation::Error> merged = [&]() -> std::expected<SyncSpec, foundation::Error> {
            auto value = spec.to_value();
            if (!value) return std::unexpected(foundation::Error("Failed to serialize input", value.error().to_error()));
            merge_json(*value, **params);
            auto back = SyncSpec::deserialize(*value);
            if (!back) return std::unexpected(foundation::Error("Failed to deserialize output", back.error().to_error()));
            return std::move(*back);
        }();
        if (merged) spec = std::move(*merged);
        else OV_WARN(kManagerTarget, fmt::format("Failed to merge custom sync parameters: {}", merged.error().long_form_tabbed()));
    }
    // A name set by the parameters reaches the daemon and the engine's folders too.
    if (auto bad = check_session_name(spec.name)) co_return std::unexpected(*bad);

    // 2. A session whose snapshot database is gone starts from scratch.
    if (spec.local_db_dir) {
        std::error_code ec;
        auto st = std::filesystem::status(std::filesystem::path(*spec.local_db_dir) / name / "snap.db", ec);
        if (ec || !std::filesystem::exists(st)) {
            OV_INFO(kManagerTarget, fmt::format("Sync session name[{}] missing database. Setting reset flag...", name));
            spec.reset = true;
        }
    }

    // 3. A session of that name that is still active is left alone; one whose daemon name another
    // active session already runs is refused (checked again where the entry is recorded).
    {
        std::lock_guard lock(sessions_->m);
        if (auto held = check_active(*sessions_, name, spec.name)) co_return std::move(*held);
    }

    // 4.-5. Defaults and settings.
    SyncDefaults defaults = this->defaults();
    spec = complete_sync_spec(std::move(spec), defaults);

    // 6. The include folders, inside the local folder only.
    const std::filesystem::path local(spec.local.path);
    for (const auto& f : *spec.filters) {
        if (f.rule != FilterRule::Include) continue;
        auto folder = include_folder(local, f.value);
        if (!folder) {
            auto rel = f.value.substr(0, f.value.size() - 3);
            OV_WARN(kManagerTarget, "Sync dir outside local path",
                    telemetry::field("path", foundation::path_text(local / std::filesystem::path(rel).relative_path())));
            continue;
        }
        OV_INFO(kManagerTarget, "Sync dir created", telemetry::field("path", foundation::path_text(*folder)));
        std::error_code ec;
        std::filesystem::create_directories(*folder, ec);
    }

    auto app = this->app();
    auto client = transferd::transferd_client(*app);
    auto text = spec.serialize();
    if (!text) co_return std::unexpected(text.error().to_error());

    // 8.-9. Record and announce, once no stopped start of the name may still run at the daemon.
    auto state = std::make_shared<SyncSessionState>(spec.name, spec.account_id);
    if (auto held = co_await record_after_replaced(app, name, spec, state)) co_return std::move(*held);

    // 10.-11. Ask the daemon. A refused start leaves the entry Failed (so the next start of that name is
    // not skipped as still running) and announces it, unless a stop overtook the start: the stop made
    // the session's last announcement, and the entry may be a newer start's by now.
    auto request = transferd::sync_start_request(std::move(*text));
    auto answer = co_await client.start_transfer(std::move(request));
    // Under the table's lock: whether the entry under the key is still this start's own.
    auto own_entry = [&]() -> SyncSession* {
        auto it = sessions_->sessions.find(name);
        return it != sessions_->sessions.end() && it->second.state == state ? &it->second : nullptr;
    };
    auto refused = [&](std::string code, std::string description) {
        core::executor::detail::WaitList::Woken woken;  // resumed once the lock is released
        std::lock_guard lock(sessions_->m);
        auto* own = own_entry();
        if (own) own->start_pending = false;
        woken = sessions_->answered.take_all();
        if (!own || state->status() == TransferStatus::Cancelled) return;
        state->update([&](SyncSessionState::Snapshot& s) {
            s.status = TransferStatus::Failed;
            s.error_code = std::move(code);
            s.error_description = std::move(description);
            s.updated_at = Clock::now();
        });
        announce(*app, *state);
    };
    if (!answer) {
        refused(std::to_string(answer.error().code), foundation::lossy_utf8(answer.error().message));
        co_return std::unexpected(foundation::Error(answer.error().display()));
    }
    if (answer->error) {
        const auto& e = *answer->error;
        const std::string desc = foundation::lossy_utf8(e.description);
        OV_ERROR(kManagerTarget, "Sync session failed to start", telemetry::field("sync.error.code", e.code),
                 telemetry::field("sync.error.desc", desc));
        refused(std::to_string(e.code), desc);
        co_return std::unexpected(
            foundation::Error(fmt::format("Sync session failed to start - code[{}] desc[{}]", e.code, desc)));
    }

    // A stop (the person's, or the removal of the account) that came while the daemon held the start
    // reached a daemon that did not know the session yet. The start is recognised by its own status
    // record, not by the name: it is stopped there now and nothing follows it. No newer start of the
    // name has reached the daemon meanwhile (it waits for this one), so the stop ends only this run.
    bool overtaken = false;
    {
        core::executor::detail::WaitList::Woken woken;  // resumed once the lock is released
        std::lock_guard lock(sessions_->m);
        auto* own = own_entry();
        if (own) {
            own->start_pending = false;
            overtaken = state->status() == TransferStatus::Cancelled;
            own->run_may_go_on = overtaken;
        } else {
            overtaken = true;
        }
        woken = sessions_->answered.take_all();
    }
    if (overtaken) {
        OV_INFO(kManagerTarget,
                fmt::format("Sync session name[{}] stopped while transferd was starting it: stopping it there.", name));
        co_await send_stop(app, name, spec.name, spec.account_id, true);
        co_return std::expected<void, foundation::Error>{};
    }

    // 12. The monitor task, put into the slot of this start's own entry only: a newer start of the name
    // has its own monitor, which this one must not abort. A stop that came since has reached the daemon,
    // which knows the session now; the task is then aborted here.
    core::executor::JoinHandle<void> handle;
    {
        telemetry::Span span(telemetry::Level::Info, kManagerTarget, "Start monitor sync", {telemetry::field("id", name)});
        auto entered = span.enter();
        handle = core::executor::spawn(run_monitor(name, spec.name, state, app_, sessions_));
    }
    {
        std::lock_guard lock(sessions_->m);
        auto* own = own_entry();
        if (!own || state->status() == TransferStatus::Cancelled) {
            handle.abort();
        } else {
            std::lock_guard slot(own->monitor->m);
            if (own->monitor->handle) own->monitor->handle->abort();
            own->monitor->handle = std::move(handle);
        }
    }
    co_return std::expected<void, foundation::Error>{};
}

core::executor::Task<std::optional<std::expected<void, foundation::Error>>> SyncManager::record_after_replaced(
    std::shared_ptr<core::AppState> app, std::string key, SyncSpec spec, std::shared_ptr<SyncSessionState> state) {
    using Result = std::optional<std::expected<void, foundation::Error>>;
    std::chrono::milliseconds limit;
    {
        std::lock_guard lock(hooks_m_);
        limit = replaced_run_wait_;
    }
    const auto deadline = Clock::now() + limit;
    const auto seconds = std::chrono::duration<double>(limit).count();
    auto give_up = [&](std::string why) -> Result {
        auto text = fmt::format("Sync session name[{}] not started: {}", key, why);
        OV_ERROR(kManagerTarget, text);
        return std::unexpected(foundation::Error(std::move(text)));
    };
    bool told = false;
    std::optional<std::uint64_t> stops;  // the account's stops when the start came
    for (;;) {
        std::optional<Replaced> replaced;
        {
            // The check and the recording under one lock: of two starts at once that would give the
            // daemon one name, only one is recorded and reaches the daemon.
            std::lock_guard lock(sessions_->m);
            const auto now_stops = sessions_->stops[spec.account_id];
            if (stops && *stops != now_stops) {
                // Stopped while it waited (it was in no table entry a stop could find).
                OV_INFO(kManagerTarget, fmt::format("Sync session name[{}] stopped while it waited: not started.", key));
                co_return std::expected<void, foundation::Error>{};
            }
            stops = now_stops;
            if (auto held = check_active(*sessions_, key, spec.name)) co_return std::move(*held);
            replaced = find_replaced(*sessions_, key, spec.name);
            if (!replaced) {
                SyncSession session{spec, spec.name, Clock::now(), state, std::make_shared<MonitorSlot>()};
                sessions_->sessions.insert_or_assign(key, std::move(session));
                state->set_status(TransferStatus::Initiating);
                announce(*app, *state);
                co_return Result{};
            }
        }
        // The daemon knows a session only by its name: a start sent now would be refused while the
        // stopped run goes on, or taken before the stopped start and stop the wrong run.
        if (!told) {
            OV_INFO(kManagerTarget, fmt::format("Sync session name[{}] waits until transferd has ended the stopped "
                                                "session of its name.",
                                                key));
            told = true;
        }
        const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                                   std::chrono::milliseconds(0));
        // A stop of the account ends either wait at once (the table's wait list is woken by it).
        auto stopped_since = [this, account = spec.account_id, at = *stops] { return sessions_->stops[account] != at; };
        if (replaced->unanswered) {
            auto answered = [&] {
                auto found = find_replaced(*sessions_, key, spec.name);
                return !found || found->state != replaced->state || !found->unanswered || stopped_since();
            };
            auto wait = sessions_->answered.wait(sessions_, sessions_->m, answered);
            auto waited = co_await core::executor::with_timeout(left, std::move(wait));
            if (!waited)
                co_return give_up(fmt::format("transferd has not answered the start of the stopped session of that "
                                              "name within {} s",
                                              seconds));
            continue;
        }
        // The run's end is followed until a stop of the account comes, whichever is first.
        auto until_stopped = [](std::shared_ptr<SessionTable> table, std::function<bool()> stopped) -> core::executor::Task<void> {
            while (true) {
                {
                    std::lock_guard lock(table->m);
                    if (stopped()) co_return;
                }
                co_await table->answered.wait(table, table->m, stopped);
            }
        };
        auto watch = [](transferd::TransferServiceClient client, std::string name,
                        core::executor::Task<void> stop) -> core::executor::Task<std::optional<std::expected<void, std::string>>> {
            using namespace boost::asio::experimental::awaitable_operators;
            auto first = co_await (watch_run_end(std::move(client), std::move(name)) || std::move(stop));
            if (first.index() == 1) co_return std::nullopt;
            co_return std::move(std::get<0>(first));
        };
        auto stop_wait = until_stopped(sessions_, stopped_since);
        auto watching = watch(transferd::transferd_client(*app), replaced->daemon_name, std::move(stop_wait));
        auto outcome = co_await core::executor::with_timeout(left, std::move(watching));
        if (!outcome)
            co_return give_up(fmt::format("the stopped session of that name has not ended at transferd within {} s", seconds));
        if (!*outcome) continue;  // stopped: found at the top of the next pass
        auto& ended = **outcome;
        if (!ended)
            co_return give_up(fmt::format("the end of the stopped session of that name could not be followed at "
                                          "transferd: {}",
                                          ended.error()));
        std::lock_guard lock(sessions_->m);
        for (auto& [other, session] : sessions_->sessions)
            if (session.state == replaced->state) session.run_may_go_on = false;
    }
}

// ─────────────────────────────────────────── monitor

core::executor::Task<void> SyncManager::run_monitor(std::string name, std::string transfer_id,
                                                    std::shared_ptr<SyncSessionState> started,
                                                    std::weak_ptr<core::AppState> weak, std::shared_ptr<SessionTable> sessions) {
    telemetry::Span task_span(telemetry::Level::Info, kManagerTarget, "Monitor task", {telemetry::field("id", name)});
    auto log = [&](auto&& emit) {
        auto entered = task_span.enter();
        emit();
    };
    auto client = transferd::transferd_client(*core::lock_app(weak));

    std::optional<transferd::MonitorStream> stream;
    std::optional<transferd::Status> failure;
    {
        telemetry::Span span(telemetry::Level::Info, kManagerTarget, "Monitor transfer request to transferd");
        auto request = transferd::monitor_request(transfer_id);
        auto opened = co_await client.monitor_transfers(std::move(request));
        auto entered = span.enter();
        if (!opened) {
            OV_ERROR(kManagerTarget, "", telemetry::field("error", opened.error().display()));
            failure = opened.error();
        } else {
            OV_INFO(kManagerTarget, "", telemetry::field("return", "MonitorStream"));
            stream.emplace(std::move(*opened));
        }
    }
    if (!stream) {
        log([&] { OV_ERROR(kManagerTarget, "Failed to start sync monitor stream."); });
        // Nothing would ever report on the session: it ends as failed (with the reason and its issue),
        // or it would stay initiating and every later start of its name would be skipped.
        auto app = core::lock_app(weak);
        const auto code = std::to_string(failure->code);
        const auto description = foundation::lossy_utf8(failure->message);
        SyncSessionState::Snapshot snapshot;
        {
            std::lock_guard lock(sessions->m);
            // A stop made the session's last announcement already.
            if (started->status() == TransferStatus::Cancelled) co_return;
            started->update([&](SyncSessionState::Snapshot& s) {
                s.status = TransferStatus::Failed;
                s.error_code = code;
                s.error_description = description;
                s.updated_at = Clock::now();
            });
            snapshot = started->snapshot();
            // Announced under the lock a stop takes too (never after a stop's announcement), and only
            // while the entry is this start's: a later start of the name has its own.
            auto it = sessions->sessions.find(name);
            if (it != sessions->sessions.end() && it->second.state == started) app->emit_sync_updated(snapshot.to_event());
        }
        const auto text = failure_text(snapshot);
        log([&] { OV_ERROR(kManagerTarget, fmt::format("Failed to sync files: {}", text)); });
        if (auto issues = global(*app)->issues()) issues->raise(app, name, text, snapshot.account_id);
        co_return;
    }

    std::shared_ptr<SyncSessionState> own;
    for (;;) {
        auto item = co_await stream->next();
        if (!item) {
            log([&] { OV_INFO(kManagerTarget, "The sync monitor stream was closed gracefully by transferd."); });
            co_return;
        }
        if (!*item) {
            auto text = item->error().display();
            log([&] { OV_ERROR(kManagerTarget, fmt::format("The sync monitor stream was closed by transferd with an error: {}", text)); });
            co_return;
        }
        const auto& report = **item;
        if (report.status == static_cast<std::int32_t>(DaemonTransferStatus::Canceled)) {
            log([&] { OV_INFO(kManagerTarget, "Ignoring canceled notification."); });
            continue;
        }
        if (report.transfer_id != transfer_id) continue;

        auto app = core::lock_app(weak);
        TransferStatus now;
        {
            std::lock_guard lock(sessions->m);
            auto it = sessions->sessions.find(name);
            if (it == sessions->sessions.end()) {
                log([&] { OV_WARN(kManagerTarget, "Update received but session already removed."); });
                continue;
            }
            own = it->second.state;
            // A stop has made the session's last announcement: a report read before it changes
            // nothing (it would show a stopped session running again).
            if (own->status() == TransferStatus::Cancelled) co_return;
            now = own->update([&](SyncSessionState::Snapshot& s) {
                log([&] {
                    OV_DEBUG(kSessionTarget, fmt::format("old[{}] new[{}]", transfer_exports::status_text(s.status),
                                                         daemon_status_name(report.status)));
                });
                s.status = session_status(report.status);
                if (report.file_info && !report.file_info->path.empty())
                    s.current_file = CurrentFile{foundation::lossy_utf8(report.file_info->path), report.file_info->bytes_written,
                                                 report.file_info->size};
                if (report.error && !report.error->description.empty() && s.status != TransferStatus::Cancelled) {
                    s.error_code = std::to_string(report.error->code);
                    s.error_description = foundation::lossy_utf8(report.error->description);
                }
                s.updated_at = Clock::now();
                return s.status;
            });
            // Under the lock a stop takes too, so a stop's announcement never comes before this one.
            if (!is_end(now)) announce(*app, *own);
        }
        if (!is_end(now)) continue;

        // An end state: the statistics, the issue, the last announcement.
        log([&] { OV_INFO(kManagerTarget, fmt::format("The sync monitor stream was closed status[{}].", transfer_exports::status_text(now))); });
        auto manager = global(*app);
        auto load = manager->load_stats();
        auto stats = co_await load(transfer_id);
        app = core::lock_app(weak);
        SyncSessionState::Snapshot snapshot;
        bool listed = true;
        if (stats) {
            std::lock_guard lock(sessions->m);
            auto it = sessions->sessions.find(name);
            if (it != sessions->sessions.end()) {
                it->second.state->update([&](SyncSessionState::Snapshot& s) {
                    s.total_paths = static_cast<std::uint64_t>(std::max<std::int64_t>(0, stats->path_synced));
                    s.total_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(0, stats->byte_synced));
                });
                snapshot = it->second.state->snapshot();
            } else {
                listed = false;
                snapshot = own->snapshot();
            }
        } else {
            auto text = stats.error().display();
            log([&] { OV_ERROR(kManagerTarget, text); });
            snapshot = own->snapshot();
        }
        if (auto issues = manager->issues()) {
            if (snapshot.status == TransferStatus::Completed) {
                issues->clear(app, name);
            } else if (snapshot.status == TransferStatus::Failed) {
                auto text = failure_text(snapshot);
                log([&] { OV_ERROR(kManagerTarget, fmt::format("Failed to sync files: {}", text)); });
                issues->raise(app, name, text, snapshot.account_id);
            }
        } else if (snapshot.status == TransferStatus::Failed) {
            auto text = failure_text(snapshot);
            log([&] { OV_ERROR(kManagerTarget, fmt::format("Failed to sync files: {}", text)); });
        }
        if (listed) app->emit_sync_updated(snapshot.to_event());
        co_return;
    }
}

// ─────────────────────────────────────────── stop

core::executor::Task<void> SyncManager::stop_session(foundation::Uuid account_id, StopScope scope) {
    auto app = this->app();
    // Each entry is found again by its table key, not by the name the daemon got: custom sync
    // parameters may have renamed the run, and a stop that missed the entry would leave it running
    // for good, so every later start of it would be skipped.
    std::vector<std::pair<std::string, std::string>> stops;  // table key, daemon's name
    {
        core::executor::detail::WaitList::Woken woken;  // a start waiting for a stopped run ends: resumed after the lock
        std::lock_guard lock(sessions_->m);
        ++sessions_->stops[account_id];
        woken = sessions_->answered.take_all();
        for (const auto& [key, session] : sessions_->sessions)
            if (session.spec.account_id == account_id &&
                (scope == StopScope::All || is_active_status(session.state->status())))
                stops.emplace_back(key, session.name);
    }
    if (stops.empty()) co_return;
    for (const auto& [key, name] : stops) {
        // A session whose start the daemon has not answered yet is stopped by that start once the
        // daemon has taken it: a refusal of this stop (the daemon does not know it yet) is no issue.
        bool pending = false;
        {
            std::lock_guard lock(sessions_->m);
            if (auto it = sessions_->sessions.find(key); it != sessions_->sessions.end() && it->second.name == name) {
                pending = it->second.start_pending;
                // A run the daemon has: a newer start of the name waits until it has ended there.
                if (!pending && !is_end(it->second.state->status())) it->second.run_may_go_on = true;
                it->second.state->set_status(TransferStatus::Cancelled);
                std::optional<core::executor::JoinHandle<void>> handle;
                {
                    std::lock_guard slot(it->second.monitor->m);
                    handle = std::move(it->second.monitor->handle);
                    it->second.monitor->handle.reset();
                }
                if (handle) handle->abort();
                announce(*app, *it->second.state);
            }
        }
        co_await send_stop(app, key, name, account_id, !pending);
    }
}

core::executor::Task<void> SyncManager::send_stop(std::shared_ptr<core::AppState> app, std::string key, std::string name,
                                                  foundation::Uuid account_id, bool raise) {
    auto client = transferd::transferd_client(*app);
    auto request = transferd::stop_request(name);
    auto answer = co_await client.stop_transfer(std::move(request));
    // A stop that failed leaves the session running at the daemon, with nothing on the page to stop
    // it by (its account may be gone): the person sees it among the issues.
    std::optional<std::string> failed;
    if (!answer) {
        failed = foundation::lossy_utf8(answer.error().display());
        OV_ERROR(kManagerTarget, "Sync session failed to stop", telemetry::field("sync.error.code", answer.error().code),
                 telemetry::field("sync.error.desc", *failed));
    } else {
        for (const auto& result : answer->stop_result) {
            if (!result.error) continue;
            const auto desc = foundation::lossy_utf8(result.error->description);
            OV_ERROR(kManagerTarget, "Sync session failed to stop", telemetry::field("sync.error.code", result.error->code),
                     telemetry::field("sync.error.desc", desc));
            failed = desc.empty() ? fmt::format("Error code: {}", result.error->code)
                                  : fmt::format("{} ({})", desc, result.error->code);
            break;
        }
    }
    if (!failed || !raise) co_return;
    auto issues = this->issues();
    if (!issues) co_return;
    std::string folders;
    {
        std::lock_guard lock(sessions_->m);
        if (auto it = sessions_->sessions.find(key); it != sessions_->sessions.end())
            folders = fmt::format(" ({} with {})", foundation::lossy_utf8(it->second.spec.remote.path),
                                  foundation::lossy_utf8(it->second.spec.local.path));
    }
    issues->raise(app, key, fmt::format("The sync session{} could not be stopped: {}", folders, *failed), account_id);
}

}  // namespace manager

}  // namespace ov::sync
