#pragma once
// The transfer manager's shared state and what its source files share of it: manager.cpp (the list,
// the queue, publishing, stops, removal, monitors) and start.cpp (a start's life). Included by
// those two only.
#include <atomic>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "core/executor.hpp"
#include "transfer_manager/persistence.hpp"
#include "transfer_manager/transfer_manager.hpp"
#include "transferd/errors.hpp"
#include "transferd/status.hpp"

namespace transfer_manager::manager {

struct TransferManager::Shared {
    // The list's lock. The manager's locks are taken in this order, never the other way round:
    // publish_m, then write_m, then monitors_m, then m; rows_m and tasks_m are never held with another.
    // Nothing whose destructor takes m may be destroyed while m is held (a DaemonClaim, a
    // StartInFlight, a start's waiting marks): such an object is moved out into a variable declared
    // before the lock and dies after the lock is let go. std::mutex is not recursive: destroyed
    // under m, it would wait on itself for ever, and every list, stop, publication and the exit with it.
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
    std::uint64_t row_rounds = 0;                          // under rows_m: write rounds ended (each wakes the waiters)
    // Under rows_m: a row whose write failed is tried again until then, while a start waits for it.
    std::chrono::steady_clock::time_point retry_rows_until{};
    std::atomic<std::int64_t> row_write_wait_ms{TransferManager::kRowWriteWait.count()};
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
    // Under m: removed transfers whose row deletion failed; the deletion is tried again after every
    // round of row writes that succeeded and at exit, so a removal answered success stays removed.
    std::unordered_set<std::string> undeleted;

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

// Runs a task of the manager; none starts once the exit routine closed the manager.
void spawn_owned(const std::shared_ptr<TransferManager>& self, const std::shared_ptr<TransferManager::Shared>& shared,
                 core::executor::Task<void> task);

// The request's own paths while a preparation works on the checked ones.
struct RequestPaths {
    std::vector<transfer_exports::Path> paths;
    std::optional<std::string> source_root;
};
// Puts the checked sources in place of the request's paths for one preparation. They are absolute,
// so no source root goes with them.
RequestPaths substitute_checked_paths(TransferSpec& spec, std::vector<transfer_exports::Path> checked);
// The draft's request gets its own paths back (the record keeps the page's text); the prepared copy
// keeps the checked ones, without a source root the custom parameters may have brought.
void restore_request_paths(transfer_exports::DraftTransfer& draft, RequestPaths original);

// A stop kept on a start in flight: waits for the start to settle it, at most the stop's bound (once
// more as long when the start was answered and is stopping its run for it), and answers what it was
// settled with, or a failure past the wait.
core::executor::Task<std::expected<void, StopTransferError>> wait_for_start_answer(
    std::shared_ptr<TransferManager::Shared> shared, std::shared_ptr<TransferManager::Shared::Flight> flight, std::string id);

}  // namespace transfer_manager::manager
