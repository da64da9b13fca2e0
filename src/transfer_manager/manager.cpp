#include "transfer_manager/transfer_manager.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/app_state.hpp"
#include "core/events.hpp"
#include "core/lock_app.hpp"
#include "db/database.hpp"
#include "foundation/uuid.hpp"
#include "secrets/entries.hpp"
#include "secrets/provider.hpp"
#include "telemetry/telemetry.hpp"
#include "transfer_manager/monitor.hpp"
#include "transfer_manager/persistence.hpp"
#include "transfer_manager/preparation.hpp"
#include "transferd/server.hpp"
#include "user_settings/user_settings_store.hpp"

namespace transfer_manager {

namespace {
using core::executor::Task;

using transfer_exports::is_active;
// Removing a transfer of at least this many files returns the freed memory to the system.
constexpr std::size_t kTrimAfterFiles = 10'000;
using transfer_exports::is_final;
}  // namespace

// ---------------------------------------------------------------- the ordered list

namespace {
// Entry tokens are never reused, also across lists: the list replaced by a load keeps none in use.
std::atomic<std::uint64_t> next_list_entry{1};
}  // namespace

const TransferProperties* TransferList::find(std::string_view id) const {
    auto it = index_.find(std::string(id));
    return it == index_.end() ? nullptr : records_[it->second.at].get();
}

TransferList::Ptr TransferList::find_shared(std::string_view id) const {
    auto it = index_.find(std::string(id));
    return it == index_.end() ? nullptr : records_[it->second.at];
}

std::optional<std::uint64_t> TransferList::entry(std::string_view id) const {
    auto it = index_.find(std::string(id));
    if (it == index_.end()) return std::nullopt;
    return it->second.entry;
}

void TransferList::store(TransferProperties record) { store(std::make_shared<const TransferProperties>(std::move(record))); }

void TransferList::store(Ptr record) {
    auto it = index_.find(record->id);
    if (it != index_.end()) {
        records_[it->second.at] = std::move(record);
        return;
    }
    index_.emplace(record->id, Slot{records_.size(), next_list_entry.fetch_add(1)});
    records_.push_back(std::move(record));
}

std::optional<TransferProperties> TransferList::remove(std::string_view id) {
    auto it = index_.find(std::string(id));
    if (it == index_.end()) return std::nullopt;
    const std::size_t at = it->second.at;
    index_.erase(it);
    TransferProperties removed = *records_[at];
    if (at + 1 != records_.size()) {
        records_[at] = std::move(records_.back());
        index_[records_[at]->id].at = at;
    }
    records_.pop_back();
    return removed;
}

void TransferList::clear() {
    records_.clear();
    index_.clear();
}

void TransferList::reserve(std::size_t n) {
    records_.reserve(n);
    index_.reserve(n);
}

// ---------------------------------------------------------------- published changes

struct TransferChange::Held {
    std::mutex m;
    std::shared_ptr<const TransferProperties> record;
    std::size_t unread = 0;
};

TransferChange::TransferChange(Kind k, std::shared_ptr<const TransferProperties> transfer, std::size_t readers)
    : kind(k), held_(std::make_shared<Held>()) {
    if (readers == 0) return;  // nobody to read it: dropped
    held_->record = std::move(transfer);
    held_->unread = readers;
}

const std::shared_ptr<const TransferProperties>& TransferChange::transfer() const {
    if (!read_ && held_) {
        read_ = true;
        std::lock_guard lock(held_->m);
        record_ = held_->record;
        if (held_->unread > 0 && --held_->unread == 0) held_->record.reset();
    }
    return record_;
}

// ---------------------------------------------------------------- shared state

namespace manager {

struct TransferManager::Shared {
    mutable std::mutex m;
    TransferList list;
    // The status each row was last saved with (under m): a save follows every change of status.
    std::unordered_map<std::string, TransferStatus> saved_status;

    std::optional<persistence::Stores> stores;  // set by init when a database is registered
    std::mutex write_m;                         // one row write at a time, in order
    std::atomic<std::size_t> pending_writes{0};
    // Rows asked to be written wait here for the one writer job, which writes all that wait in one
    // transaction (a burst of new transfers shares one commit). A caller that must not answer before
    // its row is on disk waits until `rows_done` reaches the count of asks made before it.
    std::mutex rows_m;
    std::vector<std::pair<std::string, bool>> rows_due;  // under rows_m: identifier, with its secrets
    std::uint64_t rows_asked = 0;                          // under rows_m
    std::uint64_t rows_done = 0;                           // under rows_m
    bool writer_running = false;                           // under rows_m
    core::executor::detail::WaitList rows_waiters;
    // Set once the exit routine saved everything: what the dying daemon reports afterwards is not
    // the state of the transfers and is neither written nor turned into failures.
    std::atomic<bool> closed{false};

    // The open monitor streams, so that the exit routine can end them while the daemon still runs.
    std::mutex monitors_m;
    std::unordered_map<std::uint64_t, std::function<void()>> cancellers;
    std::uint64_t next_monitor = 0;
    std::atomic<std::size_t> monitors{0};

    // The manager's own tasks (queue passes, starts, monitors), which the exit routine ends: none of
    // them may outlive the runtime, still waiting for the daemon.
    std::mutex tasks_m;
    std::unordered_map<std::uint64_t, core::executor::JoinHandle<void>> tasks;
    std::uint64_t next_task = 0;

    // Under m: rows whose last write failed (with whether the secrets were to be written too); each
    // is written again at the transfer's next change, whatever changed, and at exit.
    std::unordered_map<std::string, bool> unsaved;

    // Under m: the list entries (Slot tokens, see TransferList::entry) a resumption is starting.
    // Kept beside the records, which keep their status (and publish nothing) until the daemon has
    // taken the transfer.
    std::unordered_set<std::uint64_t> resuming;

    // Under m: the removals under way, by list entry (a count: two removals of one transfer may
    // overlap). A start the daemon accepts for a transfer being removed, or already removed, is
    // stopped there and neither followed nor listed again: the removal's own stop may have reached
    // the daemon before the daemon knew the transfer. Entries, not identifiers: a newer transfer
    // listed under the same identifier once the removal took the record out is another entry, and
    // the removed one's start neither passes for it nor touches it.
    std::unordered_map<std::uint64_t, std::size_t> removing;

    // Under m: whether a start the daemon accepted for this entry is still wanted.
    bool keeps_started(const std::string& id, std::uint64_t entry) const {
        return !removing.contains(entry) && list.entry(id) == entry;
    }

    // Under m: the identifiers whose turn at transferd is taken (by the claim's token): a start sent
    // and not answered yet, or taken and its run not yet seen to end there. The daemon knows a
    // transfer only by its identifier: a newer start sent meanwhile would be refused, or its monitor
    // would be given the earlier run's messages. A start waits in daemon_waiters for its turn.
    // Each turn names the list entry whose run it is: a start of that same entry (its own run, still
    // reported by the daemon, say paused) is sent at once, and the daemon's answer decides.
    struct Turn {
        std::uint64_t token = 0;
        std::uint64_t entry = 0;
        std::weak_ptr<DaemonClaim> claim;
    };
    std::unordered_map<std::string, Turn> at_daemon;
    std::uint64_t next_claim = 1;
    core::executor::detail::WaitList daemon_waiters;
    // Under m: the list entries whose start waits for its turn (which start, and whether a stop
    // cancelled it meanwhile). Nothing of such a start has been sent: a stop cancels it here, as a
    // queued one. Taken out in the step that takes the turn, so a stop from then on goes to the daemon.
    struct WaitingStart {
        std::uint64_t start = 0;
        bool stopped = false;
    };
    std::unordered_map<std::uint64_t, WaitingStart> waiting_turn;
    std::uint64_t next_start = 1;
    // Under m: whether the start `start` of the entry is still waiting and was not stopped.
    bool stopped_waiting(std::uint64_t entry, std::uint64_t start) const {
        auto it = waiting_turn.find(entry);
        return it == waiting_turn.end() || it->second.start != start || it->second.stopped;
    }

    // Under m: the starts sent to transferd and not answered yet, by list entry. A stop that meets
    // one is kept here (the daemon may not know the transfer yet, or only an earlier run of its
    // identifier) and waits for the answer, which decides what it answers.
    struct Flight {
        std::size_t stops = 0;  // the stops waiting for the answer
        bool landed = false;    // answered: whether the run is stopped is decided
        // What the waiting stops answer, once the start's end decided it.
        std::optional<std::expected<void, StopTransferError>> settled;
    };
    std::unordered_map<std::uint64_t, std::shared_ptr<Flight>> in_flight;
    core::executor::detail::WaitList stops_waiting;
    std::atomic<std::int64_t> stop_wait_ms{TransferManager::kStopWaitsForStart.count()};

    // Under m: the monitor that follows each list entry (its token, and the key of its stream's
    // canceller once open). A later start the daemon takes for the entry gets a monitor of its own,
    // and the earlier one stops applying anything at once: every message is applied once.
    struct Following {
        std::uint64_t token = 0;
        std::optional<std::uint64_t> canceller;
    };
    std::unordered_map<std::uint64_t, Following> following;
    std::uint64_t next_following = 1;
    bool follows(std::uint64_t entry, std::uint64_t token) const {
        auto it = following.find(entry);
        return it != following.end() && it->second.token == token;
    }
    std::atomic<std::int64_t> replaced_run_wait_ms{TransferManager::kReplacedRunWait.count()};

    // One publication at a time, each of the transfer's record as it is then: two changes made on two
    // threads are announced in the order they were made, never an older state after a newer one
    // (which a page would keep, a cancelled transfer shown as still queued). Taken before m, never
    // inside it. Under it: the record each transfer was last announced with.
    std::mutex publish_m;
    std::unordered_map<std::string, std::weak_ptr<const TransferProperties>> announced;
    // Under publish_m: the change feeds, each given every announcement in the order made.
    std::vector<std::weak_ptr<ChangeFeed>> feeds;
    std::atomic<std::size_t> feed_capacity{TransferManager::kUpdatesCapacity};
    void feed(TransferChange::Kind kind, const std::shared_ptr<const TransferProperties>& record) {
        std::erase_if(feeds, [&](const std::weak_ptr<ChangeFeed>& weak) {
            auto f = weak.lock();
            if (!f) return true;
            f->push(kind, record);
            return false;
        });
    }
};

// A start request of one list entry from its send until its answer was dealt with: the stops that
// met it in flight wait until it settles them (or, ended without that by the exit routine, fails them).
struct TransferManager::StartInFlight {
    std::shared_ptr<Shared> shared;
    std::uint64_t entry = 0;
    std::shared_ptr<Shared::Flight> flight = std::make_shared<Shared::Flight>();

    StartInFlight(std::shared_ptr<Shared> s, std::uint64_t e) : shared(std::move(s)), entry(e) {}
    StartInFlight(const StartInFlight&) = delete;
    StartInFlight& operator=(const StartInFlight&) = delete;
    // Under shared->m: out of the in-flight list; whether a stop waits for it.
    bool land_locked() {
        flight->landed = true;
        if (auto it = shared->in_flight.find(entry); it != shared->in_flight.end() && it->second == flight)
            shared->in_flight.erase(it);
        return flight->stops > 0;
    }
    // Under shared->m; the caller resumes the woken stops once it let go of the lock.
    void settle_locked(std::expected<void, StopTransferError> answer, core::executor::detail::WaitList::Woken& woken) {
        land_locked();
        if (flight->settled) return;
        flight->settled = std::move(answer);
        woken = shared->stops_waiting.take_all();
    }
    ~StartInFlight() {
        core::executor::detail::WaitList::Woken woken;  // resumed once the lock is released
        std::lock_guard lock(shared->m);
        if (!land_locked() || flight->settled) return;
        auto ended = TransferServiceError::request(transferd::Status{
            static_cast<int>(transferd::Code::Cancelled), "the start ended before transferd answered it", std::nullopt});
        settle_locked(std::unexpected(transferd::service_failure<StopTransferError>(ended)), woken);
    }
};

// One identifier's turn at transferd, from a start request until the daemon refused it or its run
// was seen to end there; let go with its last holder at the latest.
struct TransferManager::DaemonClaim {
    std::shared_ptr<Shared> shared;
    std::string id;
    std::uint64_t token = 0;
    bool released = false;  // under shared->m

    DaemonClaim(std::shared_ptr<Shared> s, std::string i, std::uint64_t t) : shared(std::move(s)), id(std::move(i)), token(t) {}
    // Under shared->m: takes the identifier's turn for the run of `entry`.
    static std::shared_ptr<DaemonClaim> take_locked(const std::shared_ptr<Shared>& shared, const std::string& id,
                                                    std::uint64_t entry) {
        const std::uint64_t token = shared->next_claim++;
        auto claim = std::make_shared<DaemonClaim>(shared, id, token);
        shared->at_daemon.insert_or_assign(id, Shared::Turn{token, entry, claim});
        return claim;
    }
    DaemonClaim(const DaemonClaim&) = delete;
    DaemonClaim& operator=(const DaemonClaim&) = delete;
    ~DaemonClaim() {
        core::executor::detail::WaitList::Woken woken;  // resumed once the lock is released
        std::lock_guard lock(shared->m);
        release_locked(woken);
    }
    // Under shared->m; the caller resumes the woken starts once it let go of the lock.
    void release_locked(core::executor::detail::WaitList::Woken& woken) {
        if (released) return;
        released = true;
        if (auto it = shared->at_daemon.find(id); it != shared->at_daemon.end() && it->second.token == token)
            shared->at_daemon.erase(it);
        woken = shared->daemon_waiters.take_all();
    }
};

TransferManager::TransferManager(std::weak_ptr<core::AppState> app, std::uint16_t max_parallel_transfers)
    : app_(std::move(app)),
      shared_(std::make_shared<Shared>()),
      updates_(kUpdatesCapacity),
      max_parallel_(max_parallel_transfers) {}

TransferManager::~TransferManager() {
    // The feeds' readers learn that nothing more comes.
    std::lock_guard order(shared_->publish_m);
    for (auto& weak : shared_->feeds)
        if (auto f = weak.lock()) f->close();
    shared_->feeds.clear();
}

std::shared_ptr<ChangeFeed> TransferManager::follow_changes() {
    auto feed = std::make_shared<ChangeFeed>(shared_->feed_capacity.load());
    std::lock_guard order(shared_->publish_m);
    shared_->feeds.push_back(feed);
    return feed;
}

std::size_t TransferManager::change_followers() const {
    std::lock_guard order(shared_->publish_m);
    std::size_t n = 0;
    for (const auto& weak : shared_->feeds) n += !weak.expired();
    return n;
}

void TransferManager::set_change_feed_capacity(std::size_t capacity) {
    std::lock_guard order(shared_->publish_m);
    shared_->feed_capacity = capacity;
    for (const auto& weak : shared_->feeds)
        if (auto f = weak.lock()) f->set_capacity(capacity);
}

namespace {
// A task of the manager keeps the manager alive until it ends, and leaves the list of tasks then.
Task<void> owned_task(std::shared_ptr<TransferManager> self, std::shared_ptr<TransferManager::Shared> shared,
                      std::uint64_t key, Task<void> task) {
    struct Leave {
        std::shared_ptr<TransferManager::Shared> shared;
        std::uint64_t key;
        ~Leave() {
            core::executor::JoinHandle<void> handle;  // let go after the lock
            std::lock_guard lock(shared->tasks_m);
            if (auto it = shared->tasks.find(key); it != shared->tasks.end()) {
                handle = std::move(it->second);
                shared->tasks.erase(it);
            }
        }
    } leave{shared, key};
    co_await std::move(task);
    self.reset();
}

// Runs a task of the manager; none starts once the exit routine closed the manager.
void spawn_owned(const std::shared_ptr<TransferManager>& self, const std::shared_ptr<TransferManager::Shared>& shared,
                 Task<void> task) {
    std::uint64_t key = 0;
    {
        std::lock_guard lock(shared->tasks_m);
        if (shared->closed) return;
        key = shared->next_task++;
        shared->tasks.emplace(key, core::executor::JoinHandle<void>());
    }
    // Spawned without the lock: a task may run (and end, leaving the list) before spawn returns.
    auto handle = core::executor::spawn(owned_task(self, shared, key, std::move(task)));
    bool closed = false;
    {
        std::lock_guard lock(shared->tasks_m);
        if (auto it = shared->tasks.find(key); it != shared->tasks.end()) it->second = handle;
        closed = shared->closed;
    }
    if (closed) handle.abort();  // the exit routine may have missed it
}

// The request's own paths while a preparation works on the checked ones.
struct RequestPaths {
    std::vector<transfer_exports::Path> paths;
    std::optional<std::string> source_root;
};

// Puts the checked sources in place of the request's paths for one preparation. They are absolute,
// so no source root goes with them.
RequestPaths substitute_checked_paths(TransferSpec& spec, std::vector<transfer_exports::Path> checked) {
    RequestPaths original{std::move(spec.paths), std::move(spec.source_root)};
    spec.paths = std::move(checked);
    spec.source_root.reset();
    return original;
}

// The draft's request gets its own paths back (the record keeps the page's text); the prepared copy
// keeps the checked ones, without a source root the custom parameters may have brought.
void restore_request_paths(transfer_exports::DraftTransfer& draft, RequestPaths original) {
    draft.request.paths = std::move(original.paths);
    draft.request.source_root = std::move(original.source_root);
    draft.spec.source_root.reset();
}
}  // namespace

std::shared_ptr<core::AppState> TransferManager::app() const { return core::lock_app(app_); }

// ---------------------------------------------------------------- lifecycle

std::shared_ptr<TransferManager> TransferManager::start(const std::shared_ptr<core::AppState>& app) {
    const std::uint16_t max = user_settings::UserSettingsStore::global(*app)->max_concurrent_transfers();
    auto manager = std::make_shared<TransferManager>(app, max);
    app->insert_global<TransferManager>(manager);
    app->block_on([manager](std::shared_ptr<core::AppState>) { return manager->init(); });
    return manager;
}

void TransferManager::shutdown(const std::shared_ptr<core::AppState>& app, bool) {
    auto manager = global(*app);
    app->block_on([manager](std::shared_ptr<core::AppState>) { return manager->save_all(); });
}

std::shared_ptr<TransferManager> TransferManager::global(const core::AppState& app) {
    return app.require_global<TransferManager>();
}

Task<void> TransferManager::init() {
    auto app = this->app();
    persistence::Stores stores;
    stores.pool = db::Database::global(*app)->pool();
    stores.secrets = secrets::secret_store(*app);
    auto keychain = app->global<secrets::KeychainSettings>();
    stores.keychain_access = keychain && (*keychain)->keychain_access;
    if (!stores.keychain_access)
        OV_INFO(kManagerTarget, "No keychain access: transfers are kept without their secrets.");
    shared_->stores = stores;

    auto job = [stores] { return persistence::load_transfers(stores); };
    auto loaded = co_await core::executor::run_blocking(std::move(job));
    std::vector<TransferProperties> records;
    if (loaded) records = std::move(*loaded);
    {
        std::lock_guard lock(shared_->m);
        for (const auto& r : records) shared_->saved_status[r.id] = r.status;
    }
    // The repaired statuses are what a restart after a kill must find again.
    std::vector<std::string> repaired;
    for (const auto& r : records)
        if (r.status == TransferStatus::Queued || r.previous_status == TransferStatus::Running) repaired.push_back(r.id);
    set_transfers(std::move(records));
    for (auto& id : repaired) save_row(std::move(id), false);

    std::weak_ptr<TransferManager> weak = weak_from_this();
    auto subscription = app->subscribe<user_settings::UserSettingsStore>([weak](const std::shared_ptr<core::AppState>& a) {
        auto self = weak.lock();
        if (!self) return false;
        const std::uint16_t value = user_settings::UserSettingsStore::global(*a)->max_concurrent_transfers();
        spawn_owned(self, self->shared_, self->apply_max_parallel(value));
        return true;
    });
    subscription.activate();  // stays for the whole run
    co_return;
}

Task<void> TransferManager::save_all() {
    telemetry::Span span(telemetry::Level::Info, kManagerTarget, "Transfer manager shutdown");
    std::vector<core::executor::JoinHandle<void>> tasks;
    {
        std::lock_guard lock(shared_->tasks_m);
        shared_->closed = true;
        for (auto& [key, handle] : shared_->tasks) tasks.push_back(handle);
    }
    std::vector<std::function<void()>> cancel;
    {
        std::lock_guard lock(shared_->monitors_m);
        for (auto& [key, c] : shared_->cancellers) cancel.push_back(c);
    }
    for (auto& c : cancel) c();
    // Starts and monitors still waiting for the daemon end now, while the runtime runs; a start
    // ended this way leaves its transfer as it was (saved below, queued again at the next start).
    for (auto& t : tasks) t.abort();
    for (auto& t : tasks) {
        auto ended = co_await core::executor::with_timeout(std::chrono::seconds(2), t.try_join());
        if (!ended) break;  // past the limit: the remaining ones end with the runtime
    }
    tasks.clear();
    // The streams end while their channel and the daemon are still there (bounded wait).
    for (int i = 0; i < 1000 && shared_->monitors.load() != 0; ++i)
        co_await core::executor::sleep(std::chrono::milliseconds(5)).join();
    co_await flush_saves();
    if (!shared_->stores) co_return;
    persistence::Stores stores = *shared_->stores;
    // A store that stopped answering during the run is passed over like one never reached.
    if (stores.keychain_access && stores.secrets.provider && !stores.secrets.provider->usable())
        stores.keychain_access = false;
    if (!stores.keychain_access) {
        auto entered = span.enter();
        OV_INFO(kManagerTarget, "No keychain access, transfers are saved without their secrets.");
    }
    auto all = all_transfers();
    auto shared = shared_;
    auto job = [shared, stores, all = std::move(all)] {
        std::lock_guard write(shared->write_m);
        for (const auto& t : all) {
            auto saved = persistence::save_transfer(stores, t, true);
            if (!saved)
                OV_ERROR(kManagerTarget, fmt::format("Failed to insert transfer into the database: {}", saved.error().long_form()));
        }
    };
    co_await core::executor::run_blocking(std::move(job));
}

Task<void> TransferManager::flush_saves() {
    while (shared_->pending_writes.load() != 0) co_await core::executor::sleep(std::chrono::milliseconds(2)).join();
}

Task<void> TransferManager::rows_written() {
    std::uint64_t asked = 0;
    {
        std::lock_guard lock(shared_->rows_m);
        asked = shared_->rows_asked;
    }
    auto shared = shared_;
    const auto until = std::chrono::steady_clock::now() + kRowWriteWait;
    // Every finished write wakes every waiter: each looks again whether its own asks are done.
    for (;;) {
        {
            std::lock_guard lock(shared->rows_m);
            if (shared->rows_done >= asked) co_return;
        }
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        auto done = [shared, asked] { return shared->rows_done >= asked; };
        auto waiting = shared->rows_waiters.wait(shared, shared->rows_m, std::move(done));
        auto waited = co_await core::executor::with_timeout(left, std::move(waiting));
        (void)waited;  // looked at again above
    }
    OV_WARN(kManagerTarget, "The transfer's row is not written yet: answering without waiting any longer.");
}

namespace {
// Writes every row that waits, again and again until none does; one job at a time.
void write_due_rows(const std::shared_ptr<TransferManager::Shared>& shared);
}  // namespace

void TransferManager::save_row(std::string id, bool with_secrets) {
    if (!shared_->stores || shared_->closed) return;
    shared_->pending_writes.fetch_add(1);
    bool start_writer = false;
    {
        std::lock_guard lock(shared_->rows_m);
        ++shared_->rows_asked;
        auto due = std::find_if(shared_->rows_due.begin(), shared_->rows_due.end(), [&](const auto& r) { return r.first == id; });
        if (due != shared_->rows_due.end()) due->second = due->second || with_secrets;
        else shared_->rows_due.emplace_back(std::move(id), with_secrets);
        start_writer = !std::exchange(shared_->writer_running, true);
    }
    if (!start_writer) return;
    auto shared = shared_;
    core::executor::spawn_blocking([shared] { write_due_rows(shared); }).detach();
}

namespace {
void write_due_rows(const std::shared_ptr<TransferManager::Shared>& shared) {
    for (;;) {
        std::vector<std::pair<std::string, bool>> due;
        std::uint64_t asked = 0;
        {
            std::lock_guard lock(shared->rows_m);
            if (shared->rows_due.empty()) {
                shared->writer_running = false;
                return;
            }
            due.swap(shared->rows_due);
            asked = shared->rows_asked;
        }
        {
            std::lock_guard write(shared->write_m);
            // The records as they are now: a later change already in the list is what gets written.
            std::vector<std::shared_ptr<const TransferProperties>> records;
            std::vector<persistence::RowToSave> rows;
            {
                std::lock_guard lock(shared->m);
                for (const auto& [id, with_secrets] : due)
                    if (auto r = shared->list.find_shared(id)) {
                        rows.push_back({r.get(), with_secrets});
                        records.push_back(std::move(r));
                    }
            }
            auto saved = persistence::save_transfers(*shared->stores, rows);
            // A row that could not be written (a full disk) is written again at the next change.
            std::lock_guard lock(shared->m);
            for (std::size_t i = 0; i < rows.size(); ++i) {
                const std::string& id = rows[i].transfer->id;
                if (saved[i]) {
                    shared->unsaved.erase(id);
                    continue;
                }
                OV_ERROR(kManagerTarget,
                         fmt::format("Failed to insert transfer into the database: {}", saved[i].error().long_form()));
                if (shared->list.find(id)) shared->unsaved[id] = shared->unsaved[id] || rows[i].with_secrets;
            }
        }
        std::size_t covered = 0;
        {
            core::executor::detail::WaitList::Woken woken;  // resumed once the lock is released
            std::lock_guard lock(shared->rows_m);
            covered = static_cast<std::size_t>(asked - shared->rows_done);
            shared->rows_done = asked;
            woken = shared->rows_waiters.take_all();
        }
        shared->pending_writes.fetch_sub(covered);
    }
}
}  // namespace

// ---------------------------------------------------------------- the list

std::expected<TransferProperties, TransferNotFoundError> TransferManager::get_transfer(std::string_view id) const {
    std::lock_guard lock(shared_->m);
    if (const auto* r = shared_->list.find(id)) return *r;
    return std::unexpected(transferd::transfer_not_found(std::string(id)));
}

std::expected<FilesPage, TransferNotFoundError> TransferManager::files_page(std::string_view id, std::uint64_t limit,
                                                                            std::uint64_t offset) const {
    std::lock_guard lock(shared_->m);
    const auto* r = shared_->list.find(id);
    if (r == nullptr) return std::unexpected(transferd::transfer_not_found(std::string(id)));
    return transfer_manager::files_page(r->file_stats, limit, offset);
}

std::vector<TransferProperties> TransferManager::all_transfers() const {
    std::vector<TransferProperties> out;
    for (const auto& r : snapshot()) out.push_back(*r);
    return out;
}

std::vector<std::shared_ptr<const TransferProperties>> TransferManager::snapshot() const {
    std::lock_guard lock(shared_->m);
    return shared_->list.records();
}

std::vector<std::shared_ptr<const TransferProperties>> TransferManager::snapshot_of(std::string_view app_id) const {
    std::vector<std::shared_ptr<const TransferProperties>> out;
    std::lock_guard lock(shared_->m);
    for (const auto& r : shared_->list.records())
        if (r->app_id == app_id) out.push_back(r);
    return out;
}

TransferManager::Footprint TransferManager::footprint() const {
    std::lock_guard lock(shared_->m);
    Footprint f;
    f.records = shared_->list.size();
    for (const auto& r : shared_->list.records()) f.file_entries += r->file_stats.size();
    return f;
}

std::string TransferManager::serialize_all() const { return serialize_transfers(snapshot()); }

std::string TransferManager::serialize_of(std::string_view app_id) const { return serialize_transfers(snapshot_of(app_id)); }

void TransferManager::set_transfers(std::vector<TransferProperties> records) {
    TransferList list;
    list.reserve(records.size());
    for (auto& r : records) list.store(std::move(r));
    std::lock_guard lock(shared_->m);
    shared_->list = std::move(list);
}

void TransferManager::store_transfer(TransferProperties record) {
    std::lock_guard lock(shared_->m);
    shared_->list.store(std::move(record));
}

std::size_t TransferManager::count_active() const {
    std::lock_guard lock(shared_->m);
    std::size_t n = 0;
    for (const auto& r : shared_->list.records())
        if (is_active(r->status)) ++n;
    return n;
}

std::optional<TransferProperties> TransferManager::take_next_queued() { return take_next_queued_within(std::nullopt); }

std::optional<TransferProperties> TransferManager::take_next_queued_within(std::optional<std::size_t> limit) {
    auto taken = take_next_queued_entry(limit);
    if (!taken) return std::nullopt;
    return std::move(taken->first);
}

std::optional<std::pair<TransferProperties, std::uint64_t>> TransferManager::take_next_queued_entry(
    std::optional<std::size_t> limit) {
    std::optional<std::pair<TransferProperties, std::uint64_t>> taken;
    {
        std::lock_guard lock(shared_->m);
        // Counted in the same step as the take: overlapping passes together never exceed the limit.
        if (limit) {
            std::size_t active = 0;
            for (const auto& r : shared_->list.records())
                if (is_active(r->status)) ++active;
            if (active >= *limit) return std::nullopt;
        }
        for (const auto& r : shared_->list.records()) {
            if (r->status != TransferStatus::Queued) continue;
            const std::string id = r->id;
            taken.emplace(*shared_->list.modify(id, [](TransferProperties& t) { t.set_status(TransferStatus::Initiating); }),
                          *shared_->list.entry(id));
            break;
        }
    }
    if (taken) publish(taken->first);
    return taken;
}

std::optional<TransferProperties> TransferManager::update_transfer(std::string_view id,
                                                                   const std::function<bool(TransferProperties&)>& change,
                                                                   std::optional<std::uint64_t> entry) {
    // After the exit routine saved everything, late answers of in-flight requests change nothing
    // (and never reach for the application, which may be gone).
    if (shared_->closed) return std::nullopt;
    TransferList::Ptr current;
    bool changed = false;
    {
        std::lock_guard lock(shared_->m);
        if (entry && shared_->list.entry(id) != entry) return std::nullopt;
        current = shared_->list.find_shared(id);
        if (!current) return std::nullopt;
        // The change edits a new shared copy (built in place: moving a record costs allocations);
        // only a change replaces the record, a refusal leaves it as it is.
        auto copy = std::make_shared<TransferProperties>(*current);
        changed = change(*copy);
        if (changed) {
            shared_->list.store(copy);
            current = std::move(copy);
        }
    }
    if (changed) publish(current);
    return *current;
}

void TransferManager::fail_transfer(std::string_view id, const TransferServiceError& error,
                                    std::optional<std::uint64_t> entry) {
    std::optional<std::string> code;
    if (const auto* response = error.response_error()) code = std::to_string(response->code);
    std::string description = dedup_lines(transferd::start_failure_text(error));
    update_transfer(
        id,
        [&](TransferProperties& t) {
            t.set_status(TransferStatus::Failed);
            t.set_error(description, code);
            return true;
        },
        entry);
}

// ---------------------------------------------------------------- publishing

void TransferManager::emit_updated(const TransferProperties& record) const {
    // The payload emit_transfers_updated makes of the value form, written as text at once: this runs
    // for every monitor message, and a value built only to be printed cost more than the rest of it.
    std::string text;
    text.reserve(2048);
    text += "{\"transfers\":[";
    if (!serialize_transfer_value(text, record)) {
        OV_ERROR("ov_core::app", fmt::format("Failed to create event: {}", core::events::kTransfersUpdated));
        return;
    }
    text += "]}";
    if (auto app = app_.lock()) app->emit_text(core::events::kTransfersUpdated, std::move(text), record.id);
}

void TransferManager::publish(const TransferProperties& record) { publish_current(record.id); }

void TransferManager::publish(std::shared_ptr<const TransferProperties> shared_record) { publish_current(shared_record->id); }

// Announces the transfer's record as it is now (the change that called it, or a later one).
void TransferManager::publish_current(const std::string& id) {
    std::unique_lock order(shared_->publish_m);
    std::shared_ptr<const TransferProperties> shared_record;
    {
        std::lock_guard lock(shared_->m);
        shared_record = shared_->list.find_shared(id);
    }
    if (!shared_record) {  // removed meanwhile, and its removal announced
        shared_->announced.erase(id);
        return;
    }
    auto& announced = shared_->announced[id];
    if (!announced.owner_before(shared_record) && !shared_record.owner_before(announced)) return;  // out already
    announced = shared_record;
    const TransferProperties& record = *shared_record;
    // Counted under the channel's lock: a receiver joining meanwhile must not read the last copy away.
    updates_.send_made([&shared_record](std::size_t readers) {
        return TransferChange(TransferChange::Kind::Updated, shared_record, readers);
    });
    shared_->feed(TransferChange::Kind::Updated, shared_record);
    emit_updated(record);
    order.unlock();
    bool save = false;
    bool with_secrets = false;
    {
        std::lock_guard lock(shared_->m);
        auto [it, inserted] = shared_->saved_status.try_emplace(record.id, record.status);
        if (inserted || it->second != record.status) {
            it->second = record.status;
            save = true;
        }
        if (auto failed = shared_->unsaved.find(record.id); failed != shared_->unsaved.end()) {
            save = true;
            with_secrets = failed->second;
        }
    }
    if (save) save_row(record.id, with_secrets);
}

// ---------------------------------------------------------------- new transfers

void TransferManager::set_folder_picker(FolderPicker picker) {
    std::lock_guard lock(picker_mutex_);
    picker_ = std::move(picker);
}

Task<DraftSettings> TransferManager::apply_proxy_settings() const {
    auto app = this->app();
    co_return co_await preparation_settings(app);
}

Task<std::expected<void, TransferManagerError>> TransferManager::ask_download_folder(const TransferSpec& spec,
                                                                                     const DesktopSpec& desktop,
                                                                                     DraftSettings& settings) const {
    if (spec.direction != transfer_exports::Direction::Receive || desktop.use_absolute_destination_path.value_or(false) ||
        !settings.ask_download_dir)
        co_return std::expected<void, TransferManagerError>();
    FolderPicker picker;
    {
        std::lock_guard lock(picker_mutex_);
        picker = picker_;
    }
    if (!picker) {
        auto platform = app()->platform();
        picker = [platform] { return platform->pick_folder(); };
    }
    auto pending = picker();
    core::PathDialogResult answer = co_await std::move(pending);
    if (std::holds_alternative<core::DialogBusy>(answer))
        co_return std::unexpected(TransferManagerError(TransferManagerError::Kind::Dialog));
    if (std::holds_alternative<core::NoSelection>(answer))
        co_return std::unexpected(TransferManagerError(TransferManagerError::Kind::DialogCanceled));
    settings.download_dir = std::get<std::filesystem::path>(answer);
    co_return std::expected<void, TransferManagerError>();
}

std::expected<TransferProperties, TransferManagerError> TransferManager::insert_new_transfer(TransferProperties record) {
    // An identifier from outside must never take over another transfer's record or secrets.
    if (!foundation::Uuid::parse(record.id)) {
        OV_ERROR(kManagerTarget, invalid_transfer_id_text(record.id));
        return std::unexpected(build_error(invalid_transfer_id_text(record.id)));
    }
    {
        std::lock_guard lock(shared_->m);
        if (shared_->list.find(record.id)) {
            OV_ERROR(kManagerTarget, transfer_id_in_use_text(record.id));
            return std::unexpected(build_error(transfer_id_in_use_text(record.id)));
        }
        shared_->list.store(record);
        shared_->saved_status[record.id] = record.status;
    }
    save_row(record.id, true);
    publish(record);
    return record;
}

Task<std::expected<TransferProperties, TransferManagerError>> TransferManager::add_transfer(TransferSpec spec,
                                                                                            DesktopSpec desktop,
                                                                                            std::string app_id) {
    auto settings = co_await new_transfer_settings(spec, desktop);
    if (!settings) co_return std::unexpected(settings.error());
    auto adding = add_prepared_transfer(std::move(spec), std::move(desktop), std::move(app_id), std::move(*settings));
    co_return co_await std::move(adding);
}

Task<std::expected<DraftSettings, TransferManagerError>> TransferManager::new_transfer_settings(
    const TransferSpec& spec, const DesktopSpec& desktop) const {
    DraftSettings settings = co_await apply_proxy_settings();
    auto asked = co_await ask_download_folder(spec, desktop, settings);
    if (!asked) co_return std::unexpected(asked.error());
    co_return std::move(settings);
}

Task<std::expected<TransferProperties, TransferManagerError>> TransferManager::add_prepared_transfer(
    TransferSpec spec, DesktopSpec desktop, std::string app_id, DraftSettings settings, PathsJudgement judged) {
    const bool upload = spec.direction == transfer_exports::Direction::Send;
    std::optional<RequestPaths> original;
    if (upload && judged.sources) original = substitute_checked_paths(spec, *judged.sources);
    auto draft = transfer_exports::prepare_transfer_spec(std::move(spec), std::move(desktop), std::move(app_id),
                                                         std::move(settings));
    if (!draft) co_return std::unexpected(build_error(draft.error().display()));
    // The record keeps the page's text; only the prepared copy carries the checked paths.
    if (original) restore_request_paths(*draft, std::move(*original));
    TransferProperties record = TransferProperties::from_draft(std::move(*draft));
    if (upload) record.checked_paths = std::move(judged.sources);
    record.run_authorized = judged.run_authorized;
    auto inserted = insert_new_transfer(std::move(record));
    if (!inserted) co_return std::unexpected(inserted.error());
    schedule_queue(inserted->id);
    // Answered once its row is on disk: a start answered is never lost to a kill.
    co_await rows_written();
    co_return std::move(*inserted);
}

void TransferManager::schedule_queue(std::string id) {
    auto self = shared_from_this();
    (void)app();  // stops the program when the application is gone
    spawn_owned(self, shared_, self->queue_new_transfer(std::move(id)));
}

Task<void> TransferManager::queue_new_transfer(std::string id) {
    bool queued = false;
    update_transfer(id, [&](TransferProperties& t) {
        if (t.status != TransferStatus::New) return false;
        t.set_status(TransferStatus::Queued);
        queued = true;
        return true;
    });
    if (queued) co_await process_queue();
}

// ---------------------------------------------------------------- the queue

Task<void> TransferManager::process_queue() {
    if (shared_->closed) co_return;  // nothing starts once the exit routine saved the transfers
    const std::size_t active = count_active();
    const std::uint16_t max = max_parallel_transfers();
    const std::size_t available = max > active ? max - active : 0;
    OV_DEBUG(kQueueTarget, fmt::format("max[{}] available[{}] active[{}]", max, available, active));
    for (std::size_t slot = 0; slot < available; ++slot) {
        if (shared_->closed) break;
        auto taken = take_next_queued_entry(max_parallel_transfers());
        if (!taken) break;
        const TransferProperties& next = taken->first;
        const std::uint64_t entry = taken->second;
        OV_DEBUG(kQueueTarget, fmt::format("Starting queued transfer: {}", next.id));
        auto draft = co_await prepare_start(next, nullptr);
        if (!draft) {
            // A transfer that can't be prepared must not hold a slot as Initiating.
            OV_ERROR(kManagerTarget, fmt::format("Failed to start transfer: {}", draft.error().debug()));
            update_transfer(
                next.id,
                [&](TransferProperties& t) {
                    t.set_status(TransferStatus::Failed);
                    t.set_error(draft.error().display(), std::nullopt);
                    return true;
                },
                entry);
            continue;
        }
        // A start that must wait for the earlier run under its identifier to end at the daemon
        // waits in a task of its own: the pass goes on with the next transfers.
        auto sending = send_queued_start(next.id, entry, std::move(*draft));
        if (waits_for_daemon(next.id)) {
            auto self = shared_from_this();
            spawn_owned(self, shared_, std::move(sending));
            continue;
        }
        co_await std::move(sending);
    }
}

Task<void> TransferManager::send_queued_start(std::string id, std::uint64_t entry, transfer_exports::DraftTransfer draft) {
    auto sent = co_await send_start(id, entry, std::move(draft));
    if (sent.outcome == DaemonStart::Outcome::Gone || sent.outcome == DaemonStart::Outcome::Stopped) co_return;
    if (sent.outcome == DaemonStart::Outcome::TimedOut) {
        fail_waiting_start(id, entry);
        co_return;
    }
    const bool stop_came = land(sent);
    auto& started = *sent.answer;
    if (!started) {
        OV_ERROR(kManagerTarget, fmt::format("Failed to start transfer: {}", started.error().debug()));
        fail_transfer(id, started.error(), entry);
        settle_stops(sent, std::expected<void, StopTransferError>());
        co_return;
    }
    if (!keeps_started(id, entry)) {
        co_await stop_abandoned_start(id, entry, std::move(sent.claim));
        settle_stops(sent, std::expected<void, StopTransferError>());
        co_return;
    }
    if (stop_came && co_await stop_started_run(id, entry, sent)) co_return;
    start_monitor(started->id, entry, std::move(sent.claim));
}

bool TransferManager::waits_for_daemon(const std::string& id) const {
    std::lock_guard lock(shared_->m);
    return shared_->at_daemon.contains(id);
}

void TransferManager::set_replaced_run_wait(std::chrono::milliseconds wait) { shared_->replaced_run_wait_ms = wait.count(); }

Task<TransferManager::DaemonStart> TransferManager::send_start(std::string id, std::uint64_t entry,
                                                               transfer_exports::DraftTransfer draft) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(shared_->replaced_run_wait_ms.load());
    auto shared = shared_;
    DaemonStart out;
    bool told = false;
    // Left on every way out (a cancelled task too): a stop then finds no waiting start to cancel.
    struct Waiting {
        std::shared_ptr<Shared> shared;
        std::uint64_t entry;
        std::uint64_t start = 0;
        bool listed = false;  // under shared->m
        ~Waiting() {
            std::lock_guard lock(shared->m);
            leave_locked();
        }
        void leave_locked() {
            if (!listed) return;
            listed = false;
            if (auto it = shared->waiting_turn.find(entry); it != shared->waiting_turn.end() && it->second.start == start)
                shared->waiting_turn.erase(it);
        }
    } waiting{shared, entry};
    for (;;) {
        bool timed_out = false;
        {
            std::lock_guard lock(shared->m);
            // Removed meanwhile: nothing goes to the daemon.
            if (!shared->keeps_started(id, entry)) co_return out;
            // Stopped while it waited: cancelled by the stop, nothing goes to the daemon.
            if (waiting.listed && shared->stopped_waiting(entry, waiting.start)) {
                waiting.leave_locked();
                out.outcome = DaemonStart::Outcome::Stopped;
                co_return out;
            }
            // Taking the turn, the start is in flight in the same step: a stop from now on waits for
            // the daemon's answer.
            const auto fly = [&] {
                out.flight = std::make_shared<StartInFlight>(shared, entry);
                shared->in_flight.insert_or_assign(entry, out.flight->flight);
            };
            auto turn = shared->at_daemon.find(id);
            if (turn == shared->at_daemon.end()) {
                out.claim = DaemonClaim::take_locked(shared, id, entry);
                waiting.leave_locked();
                fly();
                break;
            }
            if (turn->second.entry == entry) {
                // The transfer's own run (paused, retrying, orphaned…), not a replaced one: the start
                // goes at once and the daemon's answer decides; the turn stays with the entry.
                out.claim = turn->second.claim.lock();
                if (!out.claim) out.claim = DaemonClaim::take_locked(shared, id, entry);
                out.own_run = true;
                waiting.leave_locked();
                fly();
                break;
            }
            // Past the wait: decided under the lock a stop takes, so a stop after it goes to the daemon.
            if (std::chrono::steady_clock::now() >= until) {
                waiting.leave_locked();
                timed_out = true;
            } else if (!waiting.listed) {
                waiting.start = shared->next_start++;
                waiting.listed = true;
                shared->waiting_turn.insert_or_assign(entry, Shared::WaitingStart{waiting.start, false});
            }
        }
        if (timed_out) {
            OV_ERROR(kManagerTarget, kReplacedRunNotEndedText, telemetry::field("transfer.id", id));
            out.outcome = DaemonStart::Outcome::TimedOut;
            co_return out;
        }
        if (!told) {
            told = true;
            OV_INFO(kManagerTarget, "Waiting for transferd to end the earlier transfer under this identifier.",
                    telemetry::field("transfer.id", id));
        }
        auto ready = [shared, id, entry, start = waiting.start] {
            return !shared->at_daemon.contains(id) || !shared->keeps_started(id, entry) || shared->stopped_waiting(entry, start);
        };
        auto waiting_for = shared->daemon_waiters.wait(shared, shared->m, std::move(ready));
        const auto left = until - std::chrono::steady_clock::now();
        auto waited = co_await core::executor::with_timeout(std::max(left, std::chrono::steady_clock::duration::zero()),
                                                            std::move(waiting_for));
        (void)waited;  // looked at again above
    }
    auto client = transferd::transferd_client(*app());
    auto started = co_await start_transfer_request(std::move(client), std::move(draft));
    out.outcome = DaemonStart::Outcome::Sent;
    // Refused or not answered: the daemon has no run of it, and the turn passes on (a run of its own
    // that the daemon still has keeps the turn with its monitor).
    if (!started) out.claim.reset();
    out.answer = std::move(started);
    co_return out;
}

void TransferManager::set_stop_wait_for_start(std::chrono::milliseconds wait) { shared_->stop_wait_ms = wait.count(); }

bool TransferManager::land(const DaemonStart& sent) const {
    if (!sent.flight) return false;
    std::lock_guard lock(shared_->m);
    return sent.flight->land_locked();
}

void TransferManager::settle_stops(const DaemonStart& sent, std::expected<void, StopTransferError> answer) const {
    if (!sent.flight) return;
    core::executor::detail::WaitList::Woken woken;  // resumed once the lock is released
    std::lock_guard lock(shared_->m);
    sent.flight->settle_locked(std::move(answer), woken);
}

Task<bool> TransferManager::stop_started_run(std::string id, std::uint64_t entry, DaemonStart& sent) {
    OV_INFO(kManagerTarget, "Transfer stopped while transferd was starting it: stopping it there.",
            telemetry::field("transfer.id", id));
    auto client = transferd::transferd_client(*app());
    auto stopped = co_await transferd::request_stop(std::move(client), id);
    if (!stopped) {
        // The run goes on: the stops learn that they failed, and the start is followed as any other.
        settle_stops(sent, std::unexpected(transferd::service_failure<StopTransferError>(stopped.error())));
        co_return false;
    }
    update_transfer(
        id,
        [](TransferProperties& t) {
            t.set_status(TransferStatus::Cancelled);
            return true;
        },
        entry);
    // Followed to its end there, which frees the identifier's turn; its messages change nothing here.
    start_monitor(id, entry, std::move(sent.claim), false);
    settle_stops(sent, std::expected<void, StopTransferError>());
    // A start taken from the queue held a slot.
    auto self = shared_from_this();
    spawn_owned(self, shared_, self->process_queue());
    co_return true;
}

void TransferManager::fail_waiting_start(const std::string& id, std::uint64_t entry) {
    update_transfer(
        id,
        [](TransferProperties& t) {
            t.set_status(TransferStatus::Failed);
            t.set_error(std::string(kReplacedRunNotEndedText), std::nullopt);
            return true;
        },
        entry);
}

std::uint16_t TransferManager::max_parallel_transfers() const {
    std::lock_guard lock(max_mutex_);
    return max_parallel_;
}

Task<void> TransferManager::apply_max_parallel(std::uint16_t value) {
    OV_DEBUG(kManagerTarget, fmt::format("Maximum number of parallel transfers allowed: {}", value));
    {
        std::lock_guard lock(max_mutex_);
        if (max_parallel_ == value) co_return;
        max_parallel_ = value;
    }
    co_await process_queue();
}

// ---------------------------------------------------------------- starting

Task<std::expected<transfer_exports::DraftTransfer, TransferManagerError>> TransferManager::prepare_start(
    const TransferProperties& record, const ResumeTransferOptions* options, ResumeFolder folder) const {
    DraftSettings settings = co_await apply_proxy_settings();
    if (folder == ResumeFolder::Record) settings.download_dir = record.destination_root;
    TransferSpec spec = record.spec_with_secrets();
    std::optional<RequestPaths> original;
    if (record.checked_paths && spec.direction == transfer_exports::Direction::Send)
        original = substitute_checked_paths(spec, *record.checked_paths);
    if (options) {
        if (options->remote_user) spec.remote_user = *options->remote_user;
        if (options->remote_password) spec.remote_password = options->remote_password->expose();
        if (options->token) spec.token = options->token->expose();
        if (options->content_protection_password)
            spec.content_protection_password = options->content_protection_password->expose();
    }
    auto draft = transfer_exports::prepare_transfer_spec(std::move(spec), record.desktop_settings, record.app_id,
                                                         std::move(settings));
    if (!draft)
        co_return std::unexpected(
            build_error(draft.error().display()));
    if (original) restore_request_paths(*draft, std::move(*original));
    co_return std::move(*draft);
}

Task<std::expected<TransferProperties, StartError>> TransferManager::start_transfer(std::string id) {
    // Check and mark in one step: two starts of one transfer never both reach the daemon.
    std::optional<TransferStatus> refused;
    std::optional<std::pair<TransferStatus, TransferStatus>> former;  // status, previous status
    std::uint64_t entry = 0;  // the list entry this start is for (the change runs under the list's lock)
    auto marked = update_transfer(id, [&](TransferProperties& t) {
        entry = *shared_->list.entry(t.id);
        if (t.status == TransferStatus::Completed || t.status == TransferStatus::Running ||
            t.status == TransferStatus::Initiating) {
            refused = t.status;
            return false;
        }
        // A resumption starting it keeps the record's old status until the daemon took it: it is
        // being started all the same (the change runs under the list's lock, as the claim is made).
        if (shared_->resuming.contains(entry)) {
            refused = TransferStatus::Initiating;
            return false;
        }
        former.emplace(t.status, t.previous_status);
        t.set_status(TransferStatus::Initiating);
        return true;
    });
    if (!marked) co_return std::unexpected(passed_on<StartError>(transferd::transfer_not_found(id)));
    if (refused) {
        OV_ERROR(kManagerTarget, "Transfer not startable.", telemetry::field("transfer.id", id),
                 telemetry::field("transfer.status", std::string(transfer_exports::status_text(*refused))));
        co_return std::unexpected(StartError(StartError::Kind::TransferNotStartable));
    }
    auto draft = co_await prepare_start(*marked, nullptr);
    if (!draft) {
        OV_ERROR(kManagerTarget, fmt::format("Failed to start transfer: {}", draft.error().debug()));
        // Never left Initiating: a dialog the user could not answer puts the former status back,
        // any other failure marks the transfer failed.
        const auto kind = draft.error().kind();
        const bool dialog = kind == TransferManagerError::Kind::Dialog || kind == TransferManagerError::Kind::DialogCanceled;
        update_transfer(
            id,
            [&](TransferProperties& t) {
                if (!dialog) {
                    t.set_status(TransferStatus::Failed);
                    t.set_error(draft.error().display(), std::nullopt);
                    return true;
                }
                if (t.status != TransferStatus::Initiating) return false;
                t.status = former->first;
                t.previous_status = former->second;
                return true;
            },
            entry);
        co_return std::unexpected(passed_on<StartError>(draft.error()));
    }
    auto sent = co_await send_start(id, entry, std::move(*draft));
    if (sent.outcome == DaemonStart::Outcome::Gone)
        co_return std::unexpected(passed_on<StartError>(transferd::transfer_not_found(id)));
    if (sent.outcome == DaemonStart::Outcome::TimedOut) {
        fail_waiting_start(id, entry);
        co_return std::unexpected(StartError(StartError::Kind::ReplacedRunNotEnded));
    }
    if (sent.outcome == DaemonStart::Outcome::Stopped)
        co_return std::unexpected(StartError(StartError::Kind::StoppedWhileWaiting));
    const bool stop_came = land(sent);
    auto& started = *sent.answer;
    if (!started) {
        OV_ERROR(kManagerTarget, fmt::format("Failed to start transfer: {}", started.error().debug()));
        fail_transfer(id, started.error(), entry);
        settle_stops(sent, std::expected<void, StopTransferError>());
        co_return std::unexpected(passed_on<StartError>(transferd::service_failure<TransferManagerError>(started.error())));
    }
    if (!keeps_started(id, entry)) {
        co_await stop_abandoned_start(id, entry, std::move(sent.claim));
        settle_stops(sent, std::expected<void, StopTransferError>());
        co_return std::unexpected(passed_on<StartError>(transferd::transfer_not_found(id)));
    }
    if (stop_came && co_await stop_started_run(id, entry, sent))
        co_return std::unexpected(StartError(StartError::Kind::StoppedWhileStarting));
    start_monitor(started->id, entry, std::move(sent.claim));
    co_return std::move(*started);
}

Task<std::expected<TransferProperties, ResumeTransferError>> TransferManager::resume_transfer(
    std::string id, ResumeTransferOptions options, ResumeFolder folder,
    std::optional<std::vector<transfer_exports::Path>> checked_sources) {
    // Claimed in the in-flight set, not on the record: two resumptions never send two start
    // requests, and a failed one leaves nothing to put back or announce.
    std::optional<TransferStatus> refused;
    std::optional<TransferProperties> before;
    std::uint64_t entry = 0;  // the list entry this resumption is for
    {
        std::lock_guard lock(shared_->m);
        auto current = shared_->closed ? nullptr : shared_->list.find_shared(id);
        if (!current) co_return std::unexpected(ResumeTransferError(ResumeTransferError::Kind::NotFound).with("id", id));
        entry = *shared_->list.entry(id);
        if (shared_->resuming.contains(entry)) refused = TransferStatus::Initiating;  // another resumption starts it
        else if (!transfer_exports::is_resumable(current->status)) refused = current->status;
        else {
            before = *current;
            shared_->resuming.insert(entry);
        }
    }
    if (refused) co_return std::unexpected(ResumeTransferError(ResumeTransferError::Kind::NotResumable).with("status", std::string(transfer_exports::status_text(*refused))));
    // Left on every way out, also when the task is cancelled.
    struct Claim {
        std::shared_ptr<Shared> shared;
        std::uint64_t entry;
        ~Claim() {
            std::lock_guard lock(shared->m);
            shared->resuming.erase(entry);
        }
    } claim{shared_, entry};

    if (checked_sources) before->checked_paths = std::move(checked_sources);
    auto draft = co_await prepare_start(*before, &options, folder);
    if (!draft) co_return std::unexpected(passed_on<ResumeTransferError>(draft.error()));
    auto sent = co_await send_start(id, entry, std::move(*draft));
    if (sent.outcome == DaemonStart::Outcome::Gone)
        co_return std::unexpected(ResumeTransferError(ResumeTransferError::Kind::NotFound).with("id", id));
    if (sent.outcome == DaemonStart::Outcome::TimedOut)
        co_return std::unexpected(ResumeTransferError(ResumeTransferError::Kind::ReplacedRunNotEnded));
    if (sent.outcome == DaemonStart::Outcome::Stopped)
        co_return std::unexpected(ResumeTransferError(ResumeTransferError::Kind::StoppedWhileWaiting));
    const bool stop_came = land(sent);
    auto& started = *sent.answer;
    if (!started) {
        settle_stops(sent, std::expected<void, StopTransferError>());
        co_return std::unexpected(passed_on<ResumeTransferError>(transferd::service_failure<TransferManagerError>(started.error())));
    }
    // Stopped meanwhile: the record stays the one resumed (its earlier run's figures), cancelled.
    if (stop_came && keeps_started(id, entry) && co_await stop_started_run(id, entry, sent))
        co_return std::unexpected(ResumeTransferError(ResumeTransferError::Kind::StoppedWhileStarting));
    TransferProperties fresh = *started;
    fresh.checked_paths = before->checked_paths;
    fresh.run_authorized = before->run_authorized;
    bool kept = false;
    {
        std::lock_guard lock(shared_->m);
        kept = shared_->keeps_started(fresh.id, entry);
        if (kept) {
            shared_->list.store(fresh);
            shared_->saved_status[fresh.id] = fresh.status;
        }
    }
    if (!kept) {
        co_await stop_abandoned_start(fresh.id, entry, std::move(sent.claim));
        settle_stops(sent, std::expected<void, StopTransferError>());
        co_return std::unexpected(ResumeTransferError(ResumeTransferError::Kind::NotFound).with("id", id));
    }
    save_row(fresh.id, true);  // the new credentials replace the stored ones
    // Not published here: the monitor's first message publishes the new record. Followed before the
    // row is waited for, so that a stop meanwhile (sent to the daemon) shows on the record at once.
    start_monitor(fresh.id, entry, std::move(sent.claim));
    co_await rows_written();
    co_return fresh;
}

// ---------------------------------------------------------------- stop, rate, removal

Task<std::expected<void, StopTransferError>> TransferManager::stop_transfer(std::string id) {
    return stop_entry(std::move(id), true);
}

Task<std::expected<void, StopTransferError>> TransferManager::stop_entry(std::string id, bool wait_for_start) {
    // Test and cancel in one step: a transfer the queue takes meanwhile goes to the daemon instead.
    // A start that waits for its turn at the daemon has sent nothing either: it is cancelled here
    // too, under the lock its wait ends under. One sent and not answered yet is kept on its flight,
    // whose answer decides; one answered is stopped by the daemon.
    bool found = false;
    bool cancelled = false;
    bool ended_wait = false;
    std::shared_ptr<Shared::Flight> flight;
    core::executor::detail::WaitList::Woken woken;  // the waiting start, resumed once the lock is released
    update_transfer(id, [&](TransferProperties& t) {
        found = true;
        const std::uint64_t entry = *shared_->list.entry(t.id);
        // A resumption's new record is New from the daemon's answer until its monitor speaks, and
        // the daemon runs it all that time: it is stopped there, as a started one.
        const auto turn = shared_->at_daemon.find(t.id);
        const bool taken = t.status == TransferStatus::New && turn != shared_->at_daemon.end() && turn->second.entry == entry;
        if ((t.status != TransferStatus::New && t.status != TransferStatus::Queued) || taken) {
            auto waiting = shared_->waiting_turn.find(entry);
            if (waiting == shared_->waiting_turn.end() || waiting->second.stopped) {
                if (auto sending = shared_->in_flight.find(entry); wait_for_start && sending != shared_->in_flight.end()) {
                    flight = sending->second;
                    ++flight->stops;
                }
                return false;
            }
            waiting->second.stopped = true;
            ended_wait = true;
            woken = shared_->daemon_waiters.take_all();
        }
        t.set_status(TransferStatus::Cancelled);
        cancelled = true;
        return true;
    });
    woken.resume();
    if (!found) co_return std::unexpected(transferd::not_found<StopTransferError>(id));
    if (flight) {
        // Withdrawn on every way out short of the answer (past the wait, or the caller gone): the
        // start then goes on as if this stop never came.
        struct Kept {
            std::shared_ptr<Shared> shared;
            std::shared_ptr<Shared::Flight> flight;
            std::optional<std::expected<void, StopTransferError>> answer;
            ~Kept() {
                std::lock_guard lock(shared->m);
                if (!flight->settled) --flight->stops;
            }
        } kept{shared_, flight, std::nullopt};
        OV_INFO(kManagerTarget, "Stop of a transfer whose start transferd has not answered yet: waiting for the answer.",
                telemetry::field("transfer.id", id));
        const auto bound = std::chrono::milliseconds(shared_->stop_wait_ms.load());
        auto until = std::chrono::steady_clock::now() + bound;
        bool extended = false;
        // Any start's end wakes every waiting stop: each looks again at its own start.
        for (;;) {
            bool landed = false;
            {
                std::lock_guard lock(shared_->m);
                kept.answer = flight->settled;
                landed = flight->landed;
            }
            auto left = until - std::chrono::steady_clock::now();
            // Answered at the bound, the start is stopping its run for this stop: its end is waited
            // for once more as long, so the stop does not answer a failure for a transfer then stopped.
            if (!kept.answer && left <= std::chrono::steady_clock::duration::zero() && landed && !extended) {
                extended = true;
                until += bound;
                left = until - std::chrono::steady_clock::now();
            }
            if (kept.answer || left <= std::chrono::steady_clock::duration::zero()) break;
            auto settled = [flight] { return flight->settled.has_value(); };
            auto waiting = shared_->stops_waiting.wait(shared_, shared_->m, std::move(settled));
            auto waited = co_await core::executor::with_timeout(left, std::move(waiting));
            (void)waited;  // looked at again above
        }
        if (kept.answer) co_return std::move(*kept.answer);
        OV_ERROR(kManagerTarget, "Transfer not stopped: transferd did not answer its start in time.",
                 telemetry::field("transfer.id", id));
        auto late = TransferServiceError::request(transferd::Status{
            static_cast<int>(transferd::Code::DeadlineExceeded), "transferd did not answer the start of the transfer in time",
            std::nullopt});
        co_return std::unexpected(transferd::service_failure<StopTransferError>(late));
    }
    if (ended_wait) {
        OV_INFO(kManagerTarget, "Transfer stopped while its start waited for transferd: cancelled, nothing sent.",
                telemetry::field("transfer.id", id));
        // A start taken from the queue held a slot.
        auto self = shared_from_this();
        spawn_owned(self, shared_, self->process_queue());
    }
    if (cancelled) co_return std::expected<void, StopTransferError>();
    auto client = transferd::transferd_client(*app());
    auto stopped = co_await transferd::request_stop(std::move(client), id);
    if (!stopped) co_return std::unexpected(transferd::service_failure<StopTransferError>(stopped.error()));
    co_return std::expected<void, StopTransferError>();
}

Task<std::expected<void, ModifyTransferError>> TransferManager::modify_transfer(std::string id, ModifyTransferSpec spec) {
    auto record = get_transfer(id);
    if (!record) co_return std::unexpected(transferd::not_found<ModifyTransferError>(id));
    const auto bandwidth = user_settings::UserSettingsStore::global(*app())->bandwidth();
    const std::uint64_t rate = spec.target_rate_kbps.value_or(0);
    if (record->input_spec.direction == transfer_exports::Direction::Receive) {
        if (bandwidth.download_target_kbps_enabled && bandwidth.download_target_kbps < rate)
            co_return std::unexpected(ModifyTransferError(ModifyTransferError::Kind::RateExceedsDownloadLimit)
                                          .with("target_rate", rate)
                                          .with("limit", bandwidth.download_target_kbps));
    } else if (bandwidth.upload_target_kbps_enabled && bandwidth.upload_target_kbps < rate) {
        co_return std::unexpected(ModifyTransferError(ModifyTransferError::Kind::RateExceedsUploadLimit)
                                      .with("target_rate", rate)
                                      .with("limit", bandwidth.upload_target_kbps));
    }
    auto client = transferd::transferd_client(*app());
    auto modified = co_await transferd::request_modify(std::move(client), id, spec);
    if (!modified) co_return std::unexpected(transferd::service_failure<ModifyTransferError>(modified.error()));
    co_return std::expected<void, ModifyTransferError>();
}

Task<std::expected<void, TransferNotFoundError>> TransferManager::remove_transfer(std::string id) {
    // Marked before the stop is sent: a start the daemon accepts from now on is given up by its
    // caller, who stops it once the daemon knows it. Left on every way out.
    struct Removing {
        std::shared_ptr<Shared> shared;
        std::optional<std::uint64_t> entry;
        ~Removing() {
            if (!entry) return;
            std::lock_guard lock(shared->m);
            if (auto it = shared->removing.find(*entry); it != shared->removing.end() && --it->second == 0)
                shared->removing.erase(it);
        }
    };
    // The entry listed now is the one removed: none other can be listed under the identifier before
    // this removal takes the record out.
    std::optional<std::uint64_t> entry;
    {
        core::executor::detail::WaitList::Woken woken;  // a start of it waiting for its turn gives up
        std::lock_guard lock(shared_->m);
        entry = shared_->list.entry(id);
        if (entry) {
            ++shared_->removing[*entry];
            woken = shared_->daemon_waiters.take_all();
        }
    }
    Removing removing{shared_, entry};
    // Without waiting for a start in flight: the removal wins over it (see keeps_started).
    auto stopped = co_await stop_entry(id, false);
    (void)stopped;  // whatever the daemon says, the transfer goes
    std::optional<TransferProperties> removed;
    // In the order of publications: no update read before the removal is announced after it.
    std::unique_lock order(shared_->publish_m);
    {
        std::lock_guard lock(shared_->m);
        removed = shared_->list.remove(id);
        shared_->saved_status.erase(id);
        shared_->unsaved.erase(id);
    }
    shared_->announced.erase(id);
    if (!removed) {
        order.unlock();
        co_return std::unexpected(transferd::transfer_not_found(id));
    }
    auto removed_record = std::make_shared<const TransferProperties>(*removed);
    shared_->feed(TransferChange::Kind::Removed, removed_record);
    updates_.send_made([&removed_record](std::size_t readers) {
        return TransferChange(TransferChange::Kind::Removed, std::move(removed_record), readers);
    });
    auto app = this->app();
    if (auto value = to_json_value(*removed)) app->emit_transfer_removed(*value);
    else OV_ERROR("ov_core::app", fmt::format("Failed to create event: {}", core::events::kTransferRemoved));
    order.unlock();

    if (shared_->stores) {
        auto shared = shared_;
        shared->pending_writes.fetch_add(1);
        auto job = [shared, id] {
            std::expected<void, db::Error> r;
            {
                std::lock_guard write(shared->write_m);
                r = persistence::remove_transfer(*shared->stores, id);
                // A newer transfer listed under the identifier since the record was taken out may
                // have had its row written before this deletion: it is written again.
                std::optional<TransferProperties> newer;
                {
                    std::lock_guard lock(shared->m);
                    if (const auto* listed = shared->list.find(id)) newer = *listed;
                }
                if (newer) {
                    auto saved = persistence::save_transfer(*shared->stores, *newer, true);
                    if (!saved)
                        OV_ERROR(kManagerTarget,
                                 fmt::format("Failed to insert transfer into the database: {}", saved.error().long_form()));
                }
            }
            shared->pending_writes.fetch_sub(1);
            return r;
        };
        auto deleted = co_await core::executor::run_blocking(std::move(job));
        if (!deleted)
            OV_ERROR(kManagerTarget, fmt::format("Failed to remove transfer from the database: {}", deleted.error().display()));
    }
    // A large table leaves its memory in the allocator's free lists: hand that back to the system.
    const bool large = removed->file_stats.size() >= kTrimAfterFiles;
    removed.reset();
    if (large) {
        auto trim = [] { ::malloc_trim(0); };
        co_await core::executor::run_blocking(std::move(trim));
    }
    auto self = shared_from_this();
    spawn_owned(self, shared_, self->process_queue());
    co_return std::expected<void, TransferNotFoundError>();
}

bool TransferManager::keeps_started(const std::string& id, std::uint64_t entry) const {
    std::lock_guard lock(shared_->m);
    return shared_->keeps_started(id, entry);
}

Task<void> TransferManager::stop_abandoned_start(std::string id, std::uint64_t entry, std::shared_ptr<DaemonClaim> claim) {
    OV_INFO(kManagerTarget, "Transfer removed while transferd was starting it: stopping it there.",
            telemetry::field("transfer.id", id));
    auto client = transferd::transferd_client(*app());
    auto stopped = co_await transferd::request_stop(std::move(client), id);
    (void)stopped;  // its failure is logged by the request; nothing is left here to change
    // Followed to its end there (its entry is no longer listed: nothing of it is applied).
    start_monitor(std::move(id), entry, std::move(claim));
}

// ---------------------------------------------------------------- monitor

void TransferManager::start_monitor(std::string id) {
    std::optional<std::uint64_t> entry;
    {
        std::lock_guard lock(shared_->m);
        entry = shared_->list.entry(id);
    }
    if (entry) start_monitor(std::move(id), *entry, nullptr);
}

void TransferManager::start_monitor(std::string id, std::uint64_t entry, std::shared_ptr<DaemonClaim> claim, bool apply) {
    telemetry::Span span(telemetry::Level::Info, kManagerTarget, "Start monitor task",
                         {telemetry::field("transfer_id", id)});
    // A start the daemon answers after the exit routine closed the manager, or after the application
    // is gone, follows nothing: the program is ending, and stopping it there would turn a clean exit
    // into a crash.
    if (shared_->closed || app_.expired()) return;
    // The entry's earlier monitor (its own earlier run, which a start the daemon took replaced) stops
    // applying anything now and its stream ends: the new run's messages come to this one alone.
    std::uint64_t token = 0;
    std::optional<std::uint64_t> earlier;
    {
        std::lock_guard lock(shared_->m);
        auto& follow = shared_->following[entry];
        earlier = std::exchange(follow.canceller, std::nullopt);
        token = follow.token = shared_->next_following++;
        // The earlier monitor may have seen its run end meanwhile and let the turn go: the new run
        // takes it again.
        if (claim && claim->released && !shared_->at_daemon.contains(id))
            claim = DaemonClaim::take_locked(shared_, id, entry);
    }
    if (earlier) {
        std::function<void()> cancel;
        {
            std::lock_guard lock(shared_->monitors_m);
            if (auto it = shared_->cancellers.find(*earlier); it != shared_->cancellers.end()) cancel = it->second;
        }
        if (cancel) cancel();
    }
    auto self = shared_from_this();
    spawn_owned(self, shared_, self->monitor_loop(std::move(id), entry, std::move(claim), token, apply));
}

Task<void> TransferManager::monitor_loop(std::string id, std::uint64_t entry, std::shared_ptr<DaemonClaim> claim,
                                         std::uint64_t token, bool apply) {
    telemetry::Span span(telemetry::Level::Info, kManagerTarget, "Monitor task", {telemetry::field("transfer_id", id)});
    shared_->monitors.fetch_add(1);
    struct Counted {
        std::shared_ptr<Shared> shared;
        std::uint64_t entry;
        std::uint64_t token;
        std::optional<std::uint64_t> key;
        ~Counted() {
            if (key) {
                std::lock_guard lock(shared->monitors_m);
                shared->cancellers.erase(*key);
            }
            {
                std::lock_guard lock(shared->m);
                if (shared->follows(entry, token)) shared->following.erase(entry);
            }
            shared->monitors.fetch_sub(1);
        }
    } counted{shared_, entry, token, std::nullopt};
    // Whether a later start's monitor took the entry over: this one then changes nothing more.
    auto replaced = [&] {
        std::lock_guard lock(shared_->m);
        return !shared_->follows(entry, token);
    };
    auto owner = app_.lock();
    if (!owner || shared_->closed) co_return;
    auto client = transferd::transferd_client(*owner);
    owner.reset();
    // The stream's call needs its channel alive: this copy outlives the stream (declared first).
    auto call_client = client;
    auto stream = co_await monitor_transfer_request(std::move(call_client), id);
    // Without a final status from the daemon the transfer would hold its slot for ever: it fails.
    auto fail_unavailable = [&] {
        if (shared_->closed || !apply || replaced()) return;
        update_transfer(
            id,
            [](TransferProperties& t) {
                if (is_final(t.status)) return false;
                t.set_status(TransferStatus::Failed);
                t.set_error(std::string(kServiceUnavailableText), std::nullopt);
                return true;
            },
            entry);
        auto self = shared_from_this();
        spawn_owned(self, shared_, self->process_queue());
    };
    if (!stream) {
        {
            auto entered = span.enter();
            OV_ERROR(kManagerTarget, "Failed to start transfer monitor stream.");
        }
        fail_unavailable();
        co_return;
    }
    {
        std::unique_lock lock(shared_->monitors_m);
        counted.key = shared_->next_monitor++;
        shared_->cancellers.emplace(*counted.key, stream->canceller());
        bool superseded = false;
        {
            std::lock_guard list_lock(shared_->m);
            if (auto it = shared_->following.find(entry); it != shared_->following.end() && it->second.token == token)
                it->second.canceller = counted.key;
            else
                superseded = true;
        }
        if (shared_->closed || superseded) {
            auto cancel = shared_->cancellers.at(*counted.key);
            lock.unlock();
            cancel();
        }
    }
    bool removed_told = false;
    bool superseded = false;
    for (;;) {
        // A message already read ahead is taken without a wait (no coroutine per message).
        auto polled = stream->poll();
        std::optional<transferd::StreamItem> item;
        if (polled.ready) item = std::move(polled.item);
        else item = co_await stream->next();
        if ((!item || !*item) && replaced()) {
            auto entered = span.enter();
            OV_INFO(kManagerTarget, "The transfer monitor stream was closed: a later start of the transfer is followed.");
            co_return;
        }
        if (!item) {
            {
                auto entered = span.enter();
                OV_INFO(kManagerTarget, "The transfer monitor stream was closed gracefully by transferd.");
            }
            fail_unavailable();
            co_return;
        }
        if (!*item) {
            {
                auto entered = span.enter();
                OV_ERROR(kManagerTarget, fmt::format("The transfer monitor stream was closed by transferd with an error: {}",
                                                     item->error().debug()));
            }
            fail_unavailable();
            co_return;
        }
        if (shared_->closed) co_return;
        const transferd::msg::TransferResponse& message = **item;
        if (message.transfer_id != id) {
            auto entered = span.enter();
            OV_ERROR(kManagerTarget,
                     fmt::format("Received transfer[{}] update on the wrong transfer monitor stream.", message.transfer_id));
            continue;
        }
        const bool run_ended = is_final(status_from_daemon(message.status));
        std::shared_ptr<const TransferProperties> updated;
        {
            core::executor::detail::WaitList::Woken woken;  // resumed once the lock is released
            std::lock_guard lock(shared_->m);
            // A later start of the entry has its own monitor: this stream's messages are not applied
            // (the new run's come there), and the turn is that run's now.
            if (!shared_->follows(entry, token)) {
                superseded = true;
            } else {
                // Only the entry this monitor was started for: a newer transfer under the identifier
                // is another run, which the daemon's messages of this one must not rewrite.
                if (apply && shared_->list.entry(id) == entry)
                    updated = shared_->list.modify(id, [&](TransferProperties& t) { apply_response(t, message); });
                // In the step that shows the end: whoever sees it may start the identifier again.
                if (run_ended && claim) claim->release_locked(woken);
            }
        }
        if (superseded) {
            auto entered = span.enter();
            OV_INFO(kManagerTarget, "The transfer monitor stream was closed: a later start of the transfer is followed.");
            co_return;
        }
        if (!updated) {
            // Removed: its run is followed to its end at the daemon without touching anything here,
            // so that no newer start of the identifier goes there before.
            if (!removed_told) {
                removed_told = true;
                auto entered = span.enter();
                if (apply) OV_INFO(kManagerTarget, "The transfer monitor's transfer was removed: following its run to its end.");
                else OV_INFO(kManagerTarget, "The transfer was stopped as transferd took it: following its run to its end.");
            }
            if (!run_ended) continue;
            auto entered = span.enter();
            OV_INFO(kManagerTarget, "The transfer monitor stream was closed. Transfer not found.");
            co_return;
        }
        if (auto app = app_.lock()) notify_final(*app, *updated);
        publish(updated);
        if (is_final(updated->status)) {
            auto self = shared_from_this();
            auto pass = [](std::shared_ptr<TransferManager> m, std::string tid) -> Task<void> {
                if (m->get_transfer(tid)) co_await m->process_queue();
            };
            spawn_owned(self, shared_, pass(self, id));
            auto entered = span.enter();
            OV_INFO(kManagerTarget, "The transfer monitor stream was closed.");
            co_return;
        }
    }
}

}  // namespace manager

}  // namespace transfer_manager
