#include "transfer_manager/transfer_manager.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <thread>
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
#include "transfer_manager/manager_shared.hpp"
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

// ---------------------------------------------------------------- the manager (its shared state: manager_shared.hpp)

namespace manager {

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
}  // namespace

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

RequestPaths substitute_checked_paths(TransferSpec& spec, std::vector<transfer_exports::Path> checked) {
    RequestPaths original{std::move(spec.paths), std::move(spec.source_root)};
    spec.paths = std::move(checked);
    spec.source_root.reset();
    return original;
}

void restore_request_paths(transfer_exports::DraftTransfer& draft, RequestPaths original) {
    draft.request.paths = std::move(original.paths);
    draft.request.source_root = std::move(original.source_root);
    draft.spec.source_root.reset();
}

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

namespace {
// Writes every row that waits, again and again until none does; one job at a time.
void write_due_rows(const std::shared_ptr<TransferManager::Shared>& shared);
void retry_deletions(const std::shared_ptr<TransferManager::Shared>& shared);
}  // namespace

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
        // Removals whose deletion failed during the run: the last try.
        retry_deletions(shared);
        std::lock_guard lock(shared->m);
        for (const auto& id : shared->undeleted)
            OV_ERROR(kManagerTarget, fmt::format("Failed to remove transfer from the database at exit: {}", id));
    };
    co_await core::executor::run_blocking(std::move(job));
}

Task<void> TransferManager::flush_saves() {
    while (shared_->pending_writes.load() != 0) co_await core::executor::sleep(std::chrono::milliseconds(2)).join();
}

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
// Deletions of removed transfers that failed earlier, tried again (under write_m). A transfer listed
// again under the identifier meanwhile has its own row to write: its deletion is dropped.
void retry_deletions(const std::shared_ptr<TransferManager::Shared>& shared) {
    std::vector<std::string> ids;
    {
        std::lock_guard lock(shared->m);
        std::erase_if(shared->undeleted, [&](const std::string& id) { return shared->list.find(id) != nullptr; });
        ids.assign(shared->undeleted.begin(), shared->undeleted.end());
    }
    for (const auto& id : ids) {
        if (!persistence::remove_transfer(*shared->stores, id)) continue;  // tried again later
        std::lock_guard lock(shared->m);
        shared->undeleted.erase(id);
    }
}

void write_due_rows(const std::shared_ptr<TransferManager::Shared>& shared) {
    // A row that failed is tried again after this pause while a start waits for it.
    constexpr auto kRetryPause = std::chrono::milliseconds(200);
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
        std::vector<std::pair<std::string, bool>> failed;
        bool wrote = false;  // some row was written: the database takes writes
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
            auto saved = rows.empty() ? std::vector<std::expected<void, foundation::Error>>{}
                                      : persistence::save_transfers(*shared->stores, rows);
            // A row that could not be written (a database held, a full disk) is tried again while a
            // start waits for it, then at the transfer's next change and at exit. Logged once per failing spell.
            std::lock_guard lock(shared->m);
            for (std::size_t i = 0; i < rows.size(); ++i) {
                const std::string& id = rows[i].transfer->id;
                if (saved[i]) {
                    shared->unsaved.erase(id);
                    wrote = true;
                    continue;
                }
                if (!shared->list.find(id)) continue;
                auto [it, first] = shared->unsaved.try_emplace(id, false);
                it->second = it->second || rows[i].with_secrets;
                if (first)
                    OV_ERROR(kManagerTarget,
                             fmt::format("Failed to insert transfer into the database: {}", saved[i].error().long_form()));
                failed.emplace_back(id, it->second);
            }
        }
        // Failed deletions of removed transfers after the rows, which starts wait for, and only once
        // the database took a write again: a deletion that fails holds the writer its busy time-out.
        if (failed.empty() && wrote) {
            std::lock_guard write(shared->write_m);
            retry_deletions(shared);
        }
        std::size_t covered = 0;
        bool retry = false;
        {
            core::executor::detail::WaitList::Woken woken;  // resumed once the lock is released
            std::lock_guard lock(shared->rows_m);
            covered = static_cast<std::size_t>(asked - shared->rows_done);
            shared->rows_done = asked;
            ++shared->row_rounds;
            woken = shared->rows_waiters.take_all();
            retry = !failed.empty() && !shared->closed && std::chrono::steady_clock::now() < shared->retry_rows_until;
            if (retry)
                for (auto& [id, with_secrets] : failed) {
                    auto d = std::find_if(shared->rows_due.begin(), shared->rows_due.end(),
                                          [&](const auto& r) { return r.first == id; });
                    if (d != shared->rows_due.end()) d->second = d->second || with_secrets;
                    else shared->rows_due.emplace_back(std::move(id), with_secrets);
                }
        }
        shared->pending_writes.fetch_sub(covered);
        if (retry) std::this_thread::sleep_for(kRetryPause);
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
        shared_->undeleted.erase(record.id);  // its own row replaces the removed one's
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
    co_await rows_written(inserted->id);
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
        auto waiting = wait_for_start_answer(shared_, std::move(flight), id);
        co_return co_await std::move(waiting);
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
        if (!deleted) {
            OV_ERROR(kManagerTarget, fmt::format("Failed to remove transfer from the database: {}", deleted.error().display()));
            // The removal answered success: the deletion is tried again until it holds, so that the
            // transfer does not come back at the next start.
            std::lock_guard lock(shared_->m);
            if (!shared_->list.find(id)) shared_->undeleted.insert(id);
        }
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
    // The released claim the new one replaces: its destructor takes the list's lock, so it dies
    // after that lock is let go (declared before it).
    std::shared_ptr<DaemonClaim> let_go;
    {
        std::lock_guard lock(shared_->m);
        auto& follow = shared_->following[entry];
        earlier = std::exchange(follow.canceller, std::nullopt);
        token = follow.token = shared_->next_following++;
        // The earlier monitor may have seen its run end meanwhile and let the turn go: the new run
        // takes it again.
        if (claim && claim->released && !shared_->at_daemon.contains(id))
            let_go = std::exchange(claim, DaemonClaim::take_locked(shared_, id, entry));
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
