// A start's life: its turn at transferd (one start of an identifier there at a time), its send, the
// daemon's answer, the stops that meet it in flight, and the row a start or resumption waits for
// before it answers. What a start answers when another operation meets it is decided here; the
// list, the queue, stops of started transfers, removal and the monitors are manager.cpp's.
#include <fmt/format.h>

#include "core/app_state.hpp"
#include "telemetry/telemetry.hpp"
#include "transfer_manager/manager_shared.hpp"
#include "transfer_manager/preparation.hpp"
#include "transferd/server.hpp"

namespace transfer_manager::manager {

namespace {
using core::executor::Task;
}  // namespace

// ---------------------------------------------------------------- the row before the answer

void TransferManager::set_row_write_wait(std::chrono::milliseconds wait) { shared_->row_write_wait_ms = wait.count(); }

Task<void> TransferManager::rows_written(std::string id) {
    auto shared = shared_;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(shared->row_write_wait_ms.load());
    std::uint64_t asked = 0;
    {
        std::lock_guard lock(shared->rows_m);
        asked = shared->rows_asked;
        // The writer tries a failed row again as long as a start waits for it.
        shared->retry_rows_until = std::max(shared->retry_rows_until, until);
    }
    // Every round of writes wakes every waiter: each looks again whether its asks are done and its
    // row is on disk (a failed write leaves the row among the unsaved ones, a retry takes it out).
    for (;;) {
        std::uint64_t round = 0;
        bool done = false;
        {
            std::lock_guard lock(shared->rows_m);
            done = shared->rows_done >= asked;
            round = shared->row_rounds;
        }
        if (done) {
            std::lock_guard lock(shared->m);
            if (!shared->unsaved.contains(id)) co_return;
        }
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        auto next_round = [shared, round] { return shared->row_rounds != round; };
        auto waiting = shared->rows_waiters.wait(shared, shared->rows_m, std::move(next_round));
        auto waited = co_await core::executor::with_timeout(left, std::move(waiting));
        (void)waited;  // looked at again above
    }
    OV_ERROR(kManagerTarget,
             "The transfer's row could not be written in time: answering without it (a kill now loses the transfer; "
             "the row is tried again at its next change and at exit).",
             telemetry::field("transfer.id", id));
}

// ---------------------------------------------------------------- the turn, the send, the answer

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
        co_await settle_refused_start(id, sent, stop_came);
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

Task<void> TransferManager::settle_refused_start(std::string id, const DaemonStart& sent, bool stop_came) {
    // A fresh start the daemon refused has no run there: the stops that met it answer success. A
    // refused start of the transfer's own run (the daemon refuses it while that run goes on, "Transfer
    // already exists") left that run going: the stops are for it, and the daemon's answer is theirs.
    if (!stop_came || !sent.own_run) {
        settle_stops(sent, std::expected<void, StopTransferError>());
        co_return;
    }
    OV_INFO(kManagerTarget, "Transfer stopped while transferd refused a start of its run that goes on: stopping that run there.",
            telemetry::field("transfer.id", id));
    auto client = transferd::transferd_client(*app());
    auto stopped = co_await transferd::request_stop(std::move(client), id);
    if (!stopped) settle_stops(sent, std::unexpected(transferd::service_failure<StopTransferError>(stopped.error())));
    else settle_stops(sent, std::expected<void, StopTransferError>());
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
        co_await settle_refused_start(id, sent, stop_came);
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
        co_await settle_refused_start(id, sent, stop_came);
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
    co_await rows_written(fresh.id);
    // A removal that came while the row was written took the transfer away: the resumption does
    // not answer with the record of a transfer that is gone (the removal's stop reached the daemon).
    if (!keeps_started(fresh.id, entry))
        co_return std::unexpected(ResumeTransferError(ResumeTransferError::Kind::NotFound).with("id", id));
    co_return fresh;
}

// ---------------------------------------------------------------- met in flight

Task<std::expected<void, StopTransferError>> wait_for_start_answer(std::shared_ptr<TransferManager::Shared> shared,
                                                               std::shared_ptr<TransferManager::Shared::Flight> flight,
                                                               std::string id) {
    // Withdrawn on every way out short of the answer (past the wait, or the caller gone): the
    // start then goes on as if this stop never came.
    struct Kept {
        std::shared_ptr<TransferManager::Shared> shared;
        std::shared_ptr<TransferManager::Shared::Flight> flight;
        std::optional<std::expected<void, StopTransferError>> answer;
        ~Kept() {
            std::lock_guard lock(shared->m);
            if (!flight->settled) --flight->stops;
        }
    } kept{shared, flight, std::nullopt};
    OV_INFO(kManagerTarget, "Stop of a transfer whose start transferd has not answered yet: waiting for the answer.",
            telemetry::field("transfer.id", id));
    const auto bound = std::chrono::milliseconds(shared->stop_wait_ms.load());
    auto until = std::chrono::steady_clock::now() + bound;
    bool extended = false;
    // Any start's end wakes every waiting stop: each looks again at its own start.
    for (;;) {
        bool landed = false;
        {
            std::lock_guard lock(shared->m);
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
        auto waiting = shared->stops_waiting.wait(shared, shared->m, std::move(settled));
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

}  // namespace transfer_manager::manager
