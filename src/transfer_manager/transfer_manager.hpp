#pragma once
// The transfer manager: the ordered list of transfer records, their queue under the user's parallel
// limit, the start, monitor, stop, rate change and removal of transfers through the daemon, their
// rows in the database, and the publication of every change (update broadcast + window event).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/channel.hpp"
#include "core/executor.hpp"
#include "core/platform.hpp"
#include "transfer_exports/draft_transfer.hpp"
#include "transfer_exports/transfer_properties.hpp"
#include "transfer_manager/errors.hpp"
#include "transfer_manager/view.hpp"
#include "transferd/requests.hpp"

namespace core {
class AppState;
}

namespace transfer_manager {

using transfer_exports::DesktopSpec;
using transfer_exports::DraftSettings;
using foundation::SecretText;
using transfer_exports::TransferProperties;
using transfer_exports::TransferSpec;
using transfer_exports::TransferStatus;
using transferd::ModifyTransferSpec;

inline constexpr std::string_view kManagerTarget = "transfer_manager::manager";
inline constexpr std::string_view kQueueTarget = "transfer_manager::queue";
inline constexpr std::string_view kTransferTarget = "transfer_manager::transfer";
inline constexpr std::string_view kPersistenceTarget = "transfer_manager::persistence";
inline constexpr std::string_view kServiceUnavailableText =
    "The transfer service is not available. Please restart the application.";

// One published change: a copy of the record after it changed, or of the record that was removed.
// The copy is shared by the receivers that listened when it was sent, and the channel lets go of it
// once each of them has read it: the channel's ring of recent changes then keeps no records (and so
// no file tables) that nobody will read any more. Sent while nobody listens, it carries no record.
class TransferChange {
public:
    enum class Kind { Updated, Removed };

    TransferChange() = default;
    TransferChange(Kind kind, std::shared_ptr<const TransferProperties> transfer, std::size_t readers);

    Kind kind = Kind::Updated;
    // The record, for this receiver; null when it was sent with nobody listening. The first call on a
    // received change counts as this receiver's reading.
    const std::shared_ptr<const TransferProperties>& transfer() const;

private:
    struct Held;
    std::shared_ptr<Held> held_;
    mutable bool read_ = false;
    mutable std::shared_ptr<const TransferProperties> record_;
};

// A reader of the manager's changes that never lets one go unnoticed: it keeps each transfer's
// newest state in place of dropping the oldest changes. A change of a transfer takes the place of
// that transfer's newest waiting change while both are updates in the same status, so every change
// of status, every removal and the latest figures wait for the reader however far behind it is, in
// the order they were made. Only more than `capacity` waiting changes after that (status changes
// and removals alone) lose the oldest, and the reader is told how many of each application's.
class ChangeFeed {
public:
    struct Item {
        TransferChange::Kind kind = TransferChange::Kind::Updated;
        std::shared_ptr<const TransferProperties> transfer;
    };
    struct Taken {
        std::vector<Item> items;  // in the order the changes were made
        // Changes lost to a full feed, per application identifier (oldest first lost).
        std::vector<std::pair<std::string, std::uint64_t>> lost;
        bool closed = false;  // the manager is gone; nothing more comes
    };

    explicit ChangeFeed(std::size_t capacity);
    ChangeFeed(const ChangeFeed&) = delete;
    ChangeFeed& operator=(const ChangeFeed&) = delete;

    // Without waiting: everything waiting, and what was lost since the last take.
    Taken take();
    // Completes once there is something to take (a cancelled wait ends at once).
    core::executor::Task<void> ready();
    // The manager's side; never waits.
    void push(TransferChange::Kind kind, std::shared_ptr<const TransferProperties> transfer);
    void close();
    // Tests: the room from the next change on (waiting changes beyond it go with the next push).
    void set_capacity(std::size_t capacity);

private:
    struct State;
    std::shared_ptr<State> s_;
};

// New credentials for a resumption; the secrets are wiped when released.
struct ResumeTransferOptions {
    std::optional<std::string> remote_user;
    std::optional<SecretText> remote_password;
    std::optional<SecretText> token;
    std::optional<SecretText> content_protection_password;
};

// How a page's start had its local paths judged; kept on the record for this run only.
struct PathsJudgement {
    // The checked upload sources, resolved, with their destinations: sent in place of the request's paths.
    std::optional<std::vector<transfer_exports::Path>> sources;
    // The start came with this run's identifier: nothing was judged.
    bool run_authorized = false;
};

// The insertion-ordered list keyed by transfer identifier. Removal moves the last record into the gap.
// Records are shared and never changed in place: a change replaces the record with a changed copy,
// so a copy of the whole list is a copy of its pointers.
class TransferList {
public:
    using Ptr = std::shared_ptr<const TransferProperties>;
    const TransferProperties* find(std::string_view id) const;
    Ptr find_shared(std::string_view id) const;
    // Appends a new identifier; replaces a present one in place.
    void store(TransferProperties record);
    void store(Ptr record);
    // Copies the record, lets `change` edit the copy and puts the copy in its place; returns it.
    template <class F>
    Ptr modify(std::string_view id, F&& change) {
        auto it = index_.find(std::string(id));
        if (it == index_.end()) return nullptr;
        auto copy = std::make_shared<TransferProperties>(*records_[it->second.at]);
        change(*copy);
        records_[it->second.at] = copy;
        return copy;
    }
    std::optional<TransferProperties> remove(std::string_view id);
    // The token of the entry listed under the identifier: given when the identifier enters the list,
    // kept while its record is replaced, gone with its removal. A later transfer under the same
    // identifier is another entry, with a token of its own (unique within the process).
    std::optional<std::uint64_t> entry(std::string_view id) const;
    const std::vector<Ptr>& records() const noexcept { return records_; }
    std::size_t size() const noexcept { return records_.size(); }
    void clear();
    void reserve(std::size_t n);

private:
    struct Slot {
        std::size_t at = 0;
        std::uint64_t entry = 0;
    };
    std::vector<Ptr> records_;
    std::unordered_map<std::string, Slot> index_;
};

// In its own namespace so that its registry name reads "transfer_manager::manager::TransferManager".
namespace manager {

class TransferManager : public std::enable_shared_from_this<TransferManager> {
public:
    static constexpr std::size_t kUpdatesCapacity = 1024;
    // Shows the folder picker for a download; the platform's picker unless replaced.
    using FolderPicker = std::function<core::executor::Task<core::PathDialogResult>()>;

    TransferManager(std::weak_ptr<core::AppState> app, std::uint16_t max_parallel_transfers);
    ~TransferManager();
    TransferManager(const TransferManager&) = delete;
    TransferManager& operator=(const TransferManager&) = delete;

    // ------------------------------------------------------------ lifecycle
    // Start-up: builds the manager with the user's limit, registers it, loads the stored transfers
    // (blocking until done) and follows the limit in the user settings.
    static std::shared_ptr<TransferManager> start(const std::shared_ptr<core::AppState>& app);
    // Exit: saves every transfer (blocking until done); a reset changes nothing here (the database
    // file goes with the database).
    static void shutdown(const std::shared_ptr<core::AppState>& app, bool reset);
    // The registered manager; a missing one stops the program.
    static std::shared_ptr<TransferManager> global(const core::AppState& app);
    static std::shared_ptr<TransferManager> state(const core::AppState& app) { return global(app); }

    core::executor::Task<void> init();
    core::executor::Task<void> save_all();

    // ------------------------------------------------------------ the list
    std::expected<TransferProperties, TransferNotFoundError> get_transfer(std::string_view id) const;
    std::vector<TransferProperties> all_transfers() const;
    // One page of a transfer's per-file records: only the page is copied, under the list's lock.
    std::expected<FilesPage, TransferNotFoundError> files_page(std::string_view id, std::uint64_t limit,
                                                               std::uint64_t offset) const;
    // The records as they are now, shared (no record is copied).
    std::vector<std::shared_ptr<const TransferProperties>> snapshot() const;
    // The same, only the records of one application (chosen before anything is copied).
    std::vector<std::shared_ptr<const TransferProperties>> snapshot_of(std::string_view app_id) const;
    // What the list holds: its records and the per-file entries of all of them.
    struct Footprint {
        std::size_t records = 0;
        std::size_t file_entries = 0;
    };
    Footprint footprint() const;
    // The full list view: a JSON array of every transfer's view, in list order.
    std::string serialize_all() const;
    // The list view of one application's transfers, in list order.
    std::string serialize_of(std::string_view app_id) const;
    // Replaces the whole list (a repeated identifier keeps the first position and the last record).
    void set_transfers(std::vector<TransferProperties> records);
    void replace_transfers(std::vector<TransferProperties> records) { set_transfers(std::move(records)); }
    // Inserts or replaces in place; publishes nothing.
    void store_transfer(TransferProperties record);
    std::size_t count_active() const;
    // The first Queued record, now Initiating and published.
    std::optional<TransferProperties> take_next_queued();
    // The same, only while fewer than `limit` transfers are active (counted in the same step).
    std::optional<TransferProperties> take_next_queued_within(std::optional<std::size_t> limit);
    // Marks a failed start: Failed with the error's code and description, published. With `entry`,
    // only while that list entry (TransferList::entry) is the one listed under the identifier.
    void fail_transfer(std::string_view id, const TransferServiceError& error,
                       std::optional<std::uint64_t> entry = std::nullopt);
    // Runs `change` on the record under the list's lock; when it returns true the record is published.
    // Returns the changed copy, or nothing when the identifier is not listed (or, with `entry`, when
    // another entry is listed under it: a newer transfer under the same identifier).
    std::optional<TransferProperties> update_transfer(std::string_view id,
                                                      const std::function<bool(TransferProperties&)>& change,
                                                      std::optional<std::uint64_t> entry = std::nullopt);

    // ------------------------------------------------------------ publishing
    // Sends Updated on the broadcast, then emits "zelmora-orvane://transfers-updated"; saves the row
    // when the status differs from the one last saved.
    void publish(const TransferProperties& record);
    void publish(std::shared_ptr<const TransferProperties> record);
    void publish_current(const std::string& id);
    void publish_activity(const TransferProperties& record) { publish(record); }
    // A receiver of every later change (a slow one is told how many it missed).
    core::channel::broadcast::Receiver<TransferChange> subscribe() const { return updates_.subscribe(); }
    const core::channel::broadcast::Sender<TransferChange>& updates() const { return updates_; }
    // A feed of every later change that keeps each transfer's newest state (the activity forwarder's):
    // it follows while the caller holds it.
    std::shared_ptr<ChangeFeed> follow_changes();
    // The feeds held now.
    std::size_t change_followers() const;
    // The room of the feeds, those held now and those made from now on (kUpdatesCapacity unless a
    // test changes it).
    void set_change_feed_capacity(std::size_t capacity);

    // ------------------------------------------------------------ new transfers
    // The settings snapshot for a preparation: proxy (with its stored password), logs folder.
    core::executor::Task<DraftSettings> apply_proxy_settings() const;
    // Asks for the folder when needed, prepares, lists (saved and published) and queues the transfer.
    core::executor::Task<std::expected<TransferProperties, TransferManagerError>> add_transfer(TransferSpec spec,
                                                                                               DesktopSpec desktop,
                                                                                               std::string app_id);
    // The two halves of `add_transfer`, for a caller that judges the transfer once its download folder
    // is known: the settings snapshot of a new transfer (the folder asked for when the rule says so)…
    core::executor::Task<std::expected<DraftSettings, TransferManagerError>> new_transfer_settings(
        const TransferSpec& spec, const DesktopSpec& desktop) const;
    // …then the preparation, listing and queueing with that snapshot; the record keeps the judgement.
    // Completes once the new row is written.
    core::executor::Task<std::expected<TransferProperties, TransferManagerError>> add_prepared_transfer(
        TransferSpec spec, DesktopSpec desktop, std::string app_id, DraftSettings settings, PathsJudgement judged = {});
    // The folder-picker rule of a new transfer: the chosen folder goes into the settings.
    core::executor::Task<std::expected<void, TransferManagerError>> ask_download_folder(const TransferSpec& spec,
                                                                                        const DesktopSpec& desktop,
                                                                                        DraftSettings& settings) const;
    // Lists a record made from a new draft: refuses an identifier that is not a UUID or is in use,
    // saves its row and secrets, publishes it. The caller then schedules its queue task.
    std::expected<TransferProperties, TransferManagerError> insert_new_transfer(TransferProperties record);
    // Queues a New transfer and runs a pass, in a task of its own.
    void schedule_queue(std::string id);
    // One queue pass.
    core::executor::Task<void> process_queue();
    void set_folder_picker(FolderPicker picker);

    // ------------------------------------------------------------ daemon operations
    core::executor::Task<std::expected<TransferProperties, StartError>> start_transfer(std::string id);
    // Where a resumed download goes: the record's folder, or the one a new transfer gets now.
    enum class ResumeFolder { Record, NewTransfer };
    // `checked_sources`, when given, are the upload's sources judged again for this resumption: they
    // are sent, and kept on the record, in place of those of the earlier start.
    core::executor::Task<std::expected<TransferProperties, ResumeTransferError>> resume_transfer(
        std::string id, ResumeTransferOptions options, ResumeFolder folder = ResumeFolder::Record,
        std::optional<std::vector<transfer_exports::Path>> checked_sources = std::nullopt);
    // A stop of a start that transferd has not answered yet waits for that answer (at most
    // kStopWaitsForStart): the run the daemon then took is stopped there and the record cancelled.
    core::executor::Task<std::expected<void, StopTransferError>> stop_transfer(std::string id);
    core::executor::Task<std::expected<void, ModifyTransferError>> modify_transfer(std::string id,
                                                                                   ModifyTransferSpec spec);
    core::executor::Task<std::expected<void, TransferNotFoundError>> remove_transfer(std::string id);
    // Follows the daemon's messages for the transfer in a task of its own.
    void start_monitor(std::string id);

    // ------------------------------------------------------------ the limit
    std::uint16_t max_parallel_transfers() const;
    // Stores a changed limit and runs a pass; an unchanged one does nothing.
    core::executor::Task<void> apply_max_parallel(std::uint16_t value);

    // Waits until every row write asked for so far has been done (tests and shutdown).
    core::executor::Task<void> flush_saves();
    // Waits until the row writes asked for so far are done (those asked later need not be) and the
    // transfer's own row is on disk, at most kRowWriteWait: a start is answered once its row is
    // written, so a kill right after loses none. A write that failed (a database another program
    // holds, a full disk) is tried again within that bound; past it the start answers without it,
    // and its row is tried again at each change of the transfer and at exit.
    core::executor::Task<void> rows_written(std::string id);
    static constexpr std::chrono::milliseconds kRowWriteWait{10'000};
    // Tests shorten it.
    void set_row_write_wait(std::chrono::milliseconds wait);

    // How long a start waits for transferd to end the earlier transfer under its identifier (a
    // removed one whose start was still unanswered, or whose run had not ended yet) before it fails
    // with kReplacedRunNotEndedText. The daemon knows a transfer only by its identifier: one start of
    // an identifier is at the daemon at a time. A start of the transfer whose own run the daemon still
    // reports does not wait; a stop of a waiting start cancels it (kStoppedWhileWaitingText).
    static constexpr std::chrono::milliseconds kReplacedRunWait{30'000};
    // Tests shorten it.
    void set_replaced_run_wait(std::chrono::milliseconds wait);
    // How long a stop waits for transferd to answer a start it met in flight; past it the stop fails
    // and is withdrawn (the start goes on as if it never came). The start request itself has no
    // limit of its own.
    static constexpr std::chrono::milliseconds kStopWaitsForStart{30'000};
    // Tests shorten it.
    void set_stop_wait_for_start(std::chrono::milliseconds wait);

    struct Shared;
    struct DaemonClaim;
    struct StartInFlight;

private:
    std::shared_ptr<core::AppState> app() const;
    core::executor::Task<void> queue_new_transfer(std::string id);
    // The monitor of one list entry: a newer transfer listed under the identifier is not its own. It
    // holds the identifier's turn at transferd (when given) until the run is seen to end there. One
    // monitor follows an entry: a later one (a run the daemon took in place of the entry's own
    // earlier run) ends the earlier one, which applies nothing more.
    // A monitor that does not `apply` follows a run that was stopped as the daemon took it to its
    // end there, changing nothing of the record (which the stop cancelled).
    void start_monitor(std::string id, std::uint64_t entry, std::shared_ptr<DaemonClaim> claim, bool apply = true);
    core::executor::Task<void> monitor_loop(std::string id, std::uint64_t entry, std::shared_ptr<DaemonClaim> claim,
                                            std::uint64_t token, bool apply);
    // A start request of one list entry, sent once the identifier's turn at transferd has come.
    struct DaemonStart {
        // Gone: removed; Stopped: a stop cancelled it while it waited for its turn (nothing sent).
        enum class Outcome { Sent, Gone, TimedOut, Stopped };
        Outcome outcome = Outcome::Gone;
        std::optional<std::expected<TransferProperties, TransferServiceError>> answer;  // when sent
        std::shared_ptr<DaemonClaim> claim;  // the turn, while the daemon took the start
        bool own_run = false;  // sent while the daemon still reported the entry's own earlier run
        // When sent: the stops that met the start in flight wait on it until the caller settles them.
        std::shared_ptr<StartInFlight> flight;
    };
    // Ends the start's flight once the daemon answered: stops from now on go to the daemon as for
    // any started transfer. Whether a stop met it in flight (and waits for its answer).
    bool land(const DaemonStart& sent) const;
    // Answers the stops that met the start in flight.
    void settle_stops(const DaemonStart& sent, std::expected<void, StopTransferError> answer) const;
    // A run the daemon took for a start that a stop met in flight: stopped there, the record
    // cancelled, the run followed to its end without applying anything; the waiting stops answer.
    // False when the daemon refused the stop: the run goes on as any started one.
    core::executor::Task<bool> stop_started_run(std::string id, std::uint64_t entry, DaemonStart& sent);
    // Answers the stops that met a start the daemon refused. A refused start of the transfer's own
    // run (which goes on there) leaves that run to the stops: one StopTransfer, whose answer they take.
    core::executor::Task<void> settle_refused_start(std::string id, const DaemonStart& sent, bool stop_came);
    core::executor::Task<std::expected<void, StopTransferError>> stop_entry(std::string id, bool wait_for_start);
    core::executor::Task<DaemonStart> send_start(std::string id, std::uint64_t entry,
                                                 transfer_exports::DraftTransfer draft);
    // The queue pass's start of a taken transfer, from the request on.
    core::executor::Task<void> send_queued_start(std::string id, std::uint64_t entry,
                                                 transfer_exports::DraftTransfer draft);
    // Whether a start of the identifier would wait for its turn at transferd now.
    bool waits_for_daemon(const std::string& id) const;
    // Marks a start that waited in vain for its turn: Failed, with kReplacedRunNotEndedText.
    void fail_waiting_start(const std::string& id, std::uint64_t entry);
    // The first Queued record, now Initiating and published, with its list entry.
    std::optional<std::pair<TransferProperties, std::uint64_t>> take_next_queued_entry(std::optional<std::size_t> limit);
    core::executor::Task<std::expected<transfer_exports::DraftTransfer, TransferManagerError>> prepare_start(
        const TransferProperties& record, const ResumeTransferOptions* options,
        ResumeFolder folder = ResumeFolder::Record) const;
    bool mark_cancelled_if_waiting(std::string_view id, std::optional<TransferProperties>& changed);
    // Whether a start the daemon accepted still has its transfer: the same list entry still listed
    // and no removal of it under way.
    bool keeps_started(const std::string& id, std::uint64_t entry) const;
    // Stops at the daemon a start that a removal overtook; nothing of it is announced. Its run is
    // followed by its entry's monitor to its end there, which frees the identifier's turn.
    core::executor::Task<void> stop_abandoned_start(std::string id, std::uint64_t entry, std::shared_ptr<DaemonClaim> claim);
    void emit_updated(const TransferProperties& record) const;
    void save_row(std::string id, bool with_secrets);

    std::weak_ptr<core::AppState> app_;
    std::shared_ptr<Shared> shared_;
    core::channel::broadcast::Sender<TransferChange> updates_;
    mutable std::mutex max_mutex_;
    std::uint16_t max_parallel_ = 0;
    mutable std::mutex picker_mutex_;
    FolderPicker picker_;
};

}  // namespace manager

using manager::TransferManager;

}  // namespace transfer_manager
