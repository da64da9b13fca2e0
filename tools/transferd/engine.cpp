/*
 * Runs file transfers by copying files on this machine and reports them as a stream of protobuf
 * messages. Engine::start checks the request, registers a Transfer under its identifier and gives
 * it a worker thread, which plans the files, copies them and publishes each step.
 * Transfer::publish serialises every message into the transfer's history and wakes whoever waits
 * on its condition variable. Stop and modify requests reach the worker only through fields of the
 * shared Transfer, which the copy loop checks between chunks. The engine's mutex is taken before a
 * transfer's mutex, and workers are joined before the engine goes away.
 */
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "standin.hpp"

namespace standin {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The last three are terminal: publish marks the transfer finished on them, and start then accepts
// the same identifier again.
constexpr int kQueued = 1, kRunning = 2, kCompleted = 3, kFailed = 4, kCanceled = 5;

// Wall-clock time for the start and end stamps in messages. Durations are measured with the steady
// Clock instead, so that a clock adjustment cannot distort them.
std::uint64_t now_usec() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// One regular file to copy, fixed while the transfer is planned. The size is the one seen then,
// and the copy loop stops at it even if the source has grown since.
struct FileJob {
    fs::path source;
    fs::path destination;
    std::string shown;  // the path reported in file_info: the file on this machine (read or written)
    std::uint64_t size = 0;
};

// The code is decimal text because one message field carries it as a string; run also parses it
// with std::stoi and std::stoull, so it must stay numeric.
struct Failure {
    std::string code;
    std::string description;
};

// FNV-1a over the file's bytes: enough for the stand-in to tell two copies apart.
std::optional<std::uint64_t> file_digest(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::uint64_t h = 1469598103934665603ull;
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        // A read error gives no digest at all, so a hash over part of a file is never compared.
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i) h = (h ^ buffer[static_cast<std::size_t>(i)]) * 1099511628211ull;
    }
    ::close(fd);
    return h;
}

// A resumption keeps a target that already holds the source's bytes: same size, same digest.
bool already_complete(const FileJob& job) {
    // The checks run from cheap to expensive: type and size first, and both files are read only
    // when the sizes agree. The last test of ec catches a file_size call that failed.
    std::error_code ec;
    auto st = fs::status(job.destination, ec);
    if (ec || !fs::is_regular_file(st) || fs::file_size(job.destination, ec) != job.size || ec) return false;
    auto a = file_digest(job.source);
    // The destination is not read when the source could not be. A missing digest on either side
    // counts as not complete, so the file is copied again.
    auto b = a ? file_digest(job.destination) : std::nullopt;
    return a && b && *a == *b;
}

}  // namespace

namespace {

// What a later message of the same key makes redundant for a monitor that joins late: a file's
// progress (its outcome comes as its own message) and the file counts.
std::string replaced_by_key(const api::TransferResponse& message) {
    // An empty key means the message is kept for good. Progress is keyed by path, for example
    // "5:/data/a.bin", so files do not replace each other's progress, while the file counts share
    // one key.
    switch (message.transfer_event()) {
        case 5: return message.has_file_info() ? "5:" + message.file_info().path() : std::string();
        case 7: return "7";
        default: return {};
    }
}

}  // namespace

// Fills in the fields common to all messages and appends the result to the history. It locks m
// itself, so a caller must not hold that mutex; serialising happens before the lock to keep it
// short.
void Transfer::publish(api::TransferResponse message) {
    message.set_api_version("1");
    message.set_transfer_id(id);
    message.set_title(title);
    message.set_transfer_type(transfer_type);
    std::string key = replaced_by_key(message);
    std::string bytes = message.SerializeAsString();
    const int s = message.status();
    std::lock_guard lock(m);
    last_status = s;
    // Set under the same lock as the append below, so a reader holding m sees the finished flag
    // and the terminal message together.
    if (s == kCompleted || s == kFailed || s == kCanceled) finished = true;
    if (!key.empty()) {
        // Remembers the position this message is about to take. If progress for a path sits at
        // index 4 and the next one arrives at index 9, slot 4 is emptied and the key then points
        // to 9.
        auto [it, inserted] = latest.try_emplace(std::move(key), history.size());
        if (!inserted) {
            // The slot stays as an empty string so that later positions do not shift. Swapping
            // with a temporary releases the memory, which clear() need not do.
            std::string().swap(history[it->second]);
            it->second = history.size();
        }
    }
    history.push_back(std::move(bytes));
    cv.notify_all();
}

bool is_local_host(const std::string& host) { return host == "localhost" || host == "127.0.0.1"; }

// Maps a remote path to one below root by its text alone, so the path need not exist yet.
// "/docs/../a" becomes root/a, "a/../../x" normalises to "../x" and is refused, and an empty path
// gives the root directory.
std::optional<fs::path> under_root(const fs::path& root, const std::string& rel) {
    fs::path p = fs::path(rel).relative_path().lexically_normal();
    if (!p.empty() && *p.begin() == "..") return std::nullopt;
    return (root / p).lexically_normal();
}

// Asks every registered transfer to stop, then waits for the workers, which use this object's
// settings and scenario until they return. A worker waiting at the stop gate in run can hold this
// up until the gate opens or its time limit passes.
Engine::~Engine() {
    {
        std::lock_guard lock(m_);
        for (auto& [id, t] : transfers_) t->stop_requested = true;
    }
    // Joined after m_ is released, so other calls that need the mutex are not blocked for as long
    // as the workers take.
    for (auto& w : workers_)
        if (w.joinable()) w.join();
}

// Returns shared ownership, so the caller's Transfer stays valid after the lock is gone, even if
// start puts a new one under the same identifier.
std::shared_ptr<Transfer> Engine::find(const std::string& id) {
    std::lock_guard lock(m_);
    auto it = transfers_.find(id);
    return it == transfers_.end() ? nullptr : it->second;
}

// Validates the specification, then registers and launches the transfer; type 7 takes the separate
// path through start_sync. The reply only says that the transfer is queued, as its outcome arrives
// later through published messages.
api::StartTransferResponse Engine::start(const api::StartTransferRequest& request) {
    if (request.transfer_type() == 7) return start_sync(request);
    api::StartTransferResponse response;
    response.set_api_version("1");
    // With the last argument false a syntax error yields a discarded value instead of an
    // exception, which the next test turns into an error reply.
    json spec = json::parse(request.transfer_spec(), nullptr, false);
    if (spec.is_discarded() || !spec.is_object() || !spec.contains("paths") || !spec["paths"].is_array()) {
        response.mutable_error()->set_code(22);
        response.mutable_error()->set_description("Invalid transfer specification");
        return response;
    }
    auto t = std::make_shared<Transfer>();
    // The caller may choose the identifier through tags.orvane.xfer_id, which is what makes a
    // resumption under the same name possible. Otherwise one is built from the process id and a
    // counter, such as "standin-4120-7". Each level is checked before it is indexed.
    if (spec.contains("tags") && spec["tags"].is_object() && spec["tags"].contains("orvane") &&
        spec["tags"]["orvane"].is_object() && spec["tags"]["orvane"].contains("xfer_id") &&
        spec["tags"]["orvane"]["xfer_id"].is_string())
        t->id = spec["tags"]["orvane"]["xfer_id"].get<std::string>();
    else
        t->id = fmt::format("standin-{}-{}", ::getpid(), ++counter_);
    t->title = spec.value("title", std::string());
    t->direction = spec.value("direction", std::string("send"));
    // A negative or fractional rate is ignored and the field keeps its initial value.
    if (spec.contains("target_rate_kbps") && spec["target_rate_kbps"].is_number_unsigned())
        t->target_rate_kbps = spec["target_rate_kbps"].get<std::uint64_t>();
    t->session_id = fmt::format("session-{}", t->id);
    int retries = 0;
    if (auto s = scenario_.document().find("session_retries"); s != scenario_.document().end() && s->is_number())
        retries = s->get<int>();
    {
        // Held from the duplicate check to the creation of the worker, so two simultaneous starts
        // with one identifier cannot both succeed.
        std::lock_guard lock(m_);
        // A transfer whose run has ended may be started again under its identifier (a resumption).
        bool running = false;
        if (auto it = transfers_.find(t->id); it != transfers_.end()) {
            // Takes the transfer's mutex while holding m_. Keep this order everywhere, since the
            // reverse elsewhere could deadlock.
            std::lock_guard ended(it->second->m);
            running = !it->second->finished;
        }
        if (running) {
            response.mutable_error()->set_code(17);
            response.mutable_error()->set_description("Transfer already exists");
            return response;
        }
        // Replaces an ended run of the same identifier with a fresh Transfer and an empty history.
        // Whoever still holds the old one keeps its messages.
        transfers_[t->id] = t;
        api::TransferResponse queued;
        queued.set_status(kQueued);
        queued.set_transfer_event(9);
        // Published before the worker exists, so the queued message comes first in the history.
        t->publish(std::move(queued));
        // The lambda holds its own shared_ptr, so the Transfer lives as long as its run. The
        // specification is moved, so it must not be read after this line.
        workers_.emplace_back([this, t, spec = std::move(spec), retries] { run(t, spec, retries); });
    }
    response.set_transfer_id(t->id);
    response.set_title(t->title);
    response.set_transfer_type(request.transfer_type());
    response.set_status(kQueued);
    return response;
}

// Only raises a flag. The worker notices it between chunks or files and publishes the canceled
// status later, so a positive result means that the request was delivered, not that the run is
// over. Each identifier gets its own result, and an unknown one does not affect the others.
api::StopTransferResponse Engine::stop(const api::StopTransferRequest& request) {
    api::StopTransferResponse response;
    response.set_api_version("1");
    for (const auto& id : request.transfer_ids()) {
        auto* info = response.add_stop_result();
        info->set_transfer_id(id);
        if (auto t = find(id)) {
            t->stop_requested = true;
            info->set_stopped(true);
        } else {
            info->mutable_error()->set_code(2);
            info->mutable_error()->set_description("Transfer not found");
        }
    }
    return response;
}

// Changes the target rate of a transfer, also while it is copying. The rate is the only property
// handled here.
api::TransferModificationResponse Engine::modify(const api::TransferModificationRequest& request) {
    api::TransferModificationResponse response;
    response.set_api_version("1");
    response.set_transfer_id(request.transfer_id());
    auto t = find(request.transfer_id());
    if (!t) {
        response.mutable_error()->set_code(2);
        response.mutable_error()->set_description("Transfer not found");
        return response;
    }
    json spec = json::parse(request.transfer_spec(), nullptr, false);
    if (spec.is_discarded() || !spec.is_object() || !spec.contains("target_rate_kbps")) {
        response.mutable_error()->set_code(22);
        response.mutable_error()->set_description("Invalid modification");
        return response;
    }
    {
        // The reply carries the status from before the change.
        std::lock_guard lock(t->m);
        response.set_status(t->last_status);
    }
    if (spec["target_rate_kbps"].is_number_unsigned()) {
        std::uint64_t rate = spec["target_rate_kbps"].get<std::uint64_t>();
        t->target_rate_kbps = rate;
        // Raised after the new rate is stored, so a copy loop that sees the new generation gets
        // the new rate at its next read. The change also cuts short a pacing sleep computed from
        // the old rate.
        ++t->rate_generation;
        api::TransferResponse changed;
        changed.set_status(kRunning);
        changed.set_transfer_event(10);
        // Doubled braces are literal ones in fmt, so a rate of 5000 gives {"Rate":"5000"}, with
        // the number as a string.
        changed.set_message(fmt::format("{{\"Rate\":\"{}\"}}", rate));
        auto* s = changed.mutable_session_info();
        s->set_session_id(t->session_id);
        s->set_pre_transfer_bytes(t->pre_transfer_bytes);
        s->set_target_rate_kbps(rate);
        // A transfer seen as finished gets no message, because this one would set last_status back
        // to running. The lock is dropped first since publish takes it again.
        bool done;
        {
            std::lock_guard lock(t->m);
            done = t->finished;
        }
        if (!done) t->publish(std::move(changed));
    }
    return response;
}

// Reachable means that the host is a name for this machine, the same test run applies. A
// specification that is not an object gives an empty host and so counts as unreachable, with the
// code 15 that run also uses.
api::PeerCheckResponse Engine::peer_check(const api::PeerCheckRequest& request) {
    api::PeerCheckResponse response;
    response.set_api_version("1");
    json spec = json::parse(request.transfer_spec(), nullptr, false);
    std::string host = spec.is_object() ? spec.value("remote_host", std::string()) : std::string();
    response.set_reachable(is_local_host(host));
    if (!response.reachable()) {
        response.mutable_error()->set_code(15);
        response.mutable_error()->set_description(fmt::format("Unable to connect to {}", host));
    }
    return response;
}

namespace {

// Copies one file; paces to the transfer's target rate; reports progress through `progress`.
template <typename Progress>
std::optional<Failure> copy_file(Transfer& t, const FileJob& job, Progress&& progress) {
    int in = ::open(job.source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return Failure{"36", fmt::format("Cannot open {}: {}", job.source.native(), std::strerror(errno))};
    std::error_code ec;
    // The error is not examined here: if the folder could not be made, opening the destination
    // fails next and reports the reason.
    fs::create_directories(job.destination.parent_path(), ec);
    int out = ::open(job.destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        // Saved at once because close may overwrite errno before the message is built.
        int e = errno;
        ::close(in);
        return Failure{"37", fmt::format("Cannot create {}: {}", job.destination.native(), std::strerror(e))};
    }
    // Starts with copy_file_range and switches to read and write for the rest of the file once the
    // kernel refuses it.
    bool kernel_copy = true;
    std::vector<char> buffer;
    std::uint64_t generation = t.rate_generation.load();
    auto pace_start = Clock::now();
    std::uint64_t paced = 0;
    std::uint64_t done = 0;
    std::optional<Failure> failure;
    while (done < job.size) {
        // Leaves without a failure although the file is incomplete, so the caller has to check
        // stop_requested before it counts the file as done.
        if (t.stop_requested) break;
        std::uint64_t rate = t.target_rate_kbps.load();
        // A new rate starts a new pacing period. Otherwise the bytes moved under the old rate
        // would be charged at the new one and cause a long pause or a burst.
        if (t.rate_generation.load() != generation) {
            generation = t.rate_generation.load();
            pace_start = Clock::now();
            paced = 0;
        }
        // Unlimited: large chunks; paced: about 20 chunks per second.
        std::uint64_t chunk = rate ? std::max<std::uint64_t>(16 * 1024, rate * 1000 / 8 / 20) : 64ull << 20;
        // At 8000 kbps a chunk is 8000 * 1000 / 8 / 20 = 50000 bytes; at 1000 kbps the computed
        // 6250 gives way to the floor of 16384. The last chunk is cut so that no more than the
        // planned size is copied.
        chunk = std::min<std::uint64_t>(chunk, job.size - done);
        std::uint64_t moved = 0;
        if (kernel_copy) {
            // Null offsets make the call use and advance the descriptors' own positions, so the
            // read and write fallback continues exactly where this stopped.
            ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, chunk, 0);
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                kernel_copy = false;
                continue;
            }
            if (n < 0) {
                if (errno == EINTR) continue;
                failure = Failure{"38", fmt::format("Copy of {} failed: {}", job.source.native(), std::strerror(errno))};
                break;
            }
            if (n == 0) break;  // the source shrank
            moved = static_cast<std::uint64_t>(n);
        } else {
            // Allocated only when the fallback is used. Its 4 MiB also limit the chunk, which may
            // be 64 MiB for an unlimited rate.
            if (buffer.empty()) buffer.resize(4 << 20);
            ssize_t n = ::read(in, buffer.data(), std::min<std::uint64_t>(chunk, buffer.size()));
            if (n < 0) {
                if (errno == EINTR) continue;
                failure = Failure{"38", fmt::format("Read of {} failed: {}", job.source.native(), std::strerror(errno))};
                break;
            }
            if (n == 0) break;
            ssize_t off = 0;
            // A write may accept fewer bytes than offered, so it repeats until the whole block is
            // out.
            while (off < n) {
                ssize_t w = ::write(out, buffer.data() + off, static_cast<std::size_t>(n - off));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    failure = Failure{"38", fmt::format("Write of {} failed: {}", job.destination.native(), std::strerror(errno))};
                    break;
                }
                off += w;
            }
            // The break above left only the write loop; this one ends the copy.
            if (failure) break;
            moved = static_cast<std::uint64_t>(n);
        }
        done += moved;
        paced += moved;
        progress(moved);
        if (rate) {
            // The due time follows from all bytes since the pacing period began, so an overlong
            // sleep is made up by later chunks. At 8000 kbps the first 50000 bytes are 400000 bits
            // and are due 50 ms after the start.
            auto due = pace_start + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                        static_cast<long double>(paced) * 8.0L / (static_cast<long double>(rate) * 1000.0L) * 1e9L));
            // Sleep in short steps so that a stop or a new rate takes effect quickly.
            while (Clock::now() < due && !t.stop_requested && t.rate_generation.load() == generation)
                std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), std::chrono::milliseconds(20)));
        }
    }
    ::close(in);
    // Closing can report a write error that was delayed until now. An earlier failure is kept
    // because it is closer to the cause.
    if (::close(out) != 0 && !failure) failure = Failure{"38", fmt::format("Write of {} failed", job.destination.native())};
    return failure;
}

}  // namespace

// The body of a worker thread: announce the session, play the scripted retries, plan all files,
// then copy them one by one. Every return follows a call of finish, which publishes the terminal
// status; without it the transfer would stay unfinished and its identifier could not be started
// again.
void Engine::run(std::shared_ptr<Transfer> t, json spec, int retries) {
    const std::string host = spec.value("remote_host", std::string());
    const std::uint64_t start_usec = now_usec();
    const auto started = Clock::now();
    auto elapsed_usec = [&] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count());
    };
    std::uint64_t total_written = 0;
    std::uint64_t files_done = 0, files_failed = 0, files_skipped = 0, skipped_bytes = 0;
    const std::string policy = spec.value("resume_policy", std::string());
    // Only these two policies let a file be skipped as already present; with any other value each
    // file is copied from its beginning.
    const bool resumable = policy == "sparse_checksum" || policy == "full_checksum";
    std::uint64_t attempted = 0;

    auto transfer_info = [&](api::TransferInfo* info) {
        // A skipped file is on the target already: written, not transferred.
        info->set_bytes_written(total_written + skipped_bytes);
        info->set_bytes_transferred(total_written);
        info->set_start_time_usec(start_usec);
        std::uint64_t el = elapsed_usec();
        info->set_elapsed_usec(el);
        // Bytes times 8 * 1000 over microseconds gives kilobits per second: 1000000 bytes in
        // 2000000 microseconds are 4000 kbps. Zero elapsed time gives 0 instead of a division by
        // zero.
        info->set_average_rate_kbps(el ? total_written * 8 * 1000 / el : 0);
        info->set_files_completed(files_done);
        info->set_target_rate_kbps(t->target_rate_kbps.load());
        info->set_direction(t->direction);
        info->set_arg_transfers_attempted(attempted);
        info->set_arg_transfers_passed(files_done);
        info->set_arg_transfers_failed(files_failed);
        info->set_arg_transfers_skipped(files_skipped);
    };
    // The file counts go out at most every 100 ms while files complete, and always before the end:
    // a transfer of many small files would otherwise send one more message per file.
    std::uint64_t counted = 0;  // the files the last counts message covered
    auto last_counts = Clock::now();
    auto send_counts = [&] {
        // Records how many files have an outcome so far. Comparing the sum with this value later
        // shows whether counts are still owed.
        counted = files_done + files_failed + files_skipped;
        last_counts = Clock::now();
        api::TransferResponse m;
        m.set_status(kRunning);
        m.set_transfer_event(7);
        auto* s = m.mutable_session_info();
        s->set_session_id(t->session_id);
        s->set_arg_transfers_attempted(attempted);
        s->set_arg_transfers_passed(files_done);
        s->set_arg_transfers_failed(files_failed);
        s->set_arg_transfers_skipped(files_skipped);
        t->publish(std::move(m));
    };
    auto finish = [&](int status, std::optional<Failure> failure) {
        // Counts that were held back go out first, so that nothing follows the terminal message.
        if (files_done + files_failed + files_skipped != counted) send_counts();
        api::TransferResponse last;
        last.set_status(status);
        // A cancellation passes no failure, so it uses the same event as a success and differs
        // only in its status.
        last.set_transfer_event(failure ? 3 : 4);
        transfer_info(last.mutable_transfer_info());
        last.mutable_transfer_info()->set_end_time_usec(now_usec());
        if (failure) {
            last.mutable_transfer_info()->set_error_code(failure->code);
            last.mutable_transfer_info()->set_error_description(failure->description);
            auto* s = last.mutable_session_info();
            s->set_session_id(t->session_id);
            s->set_status("Failed");
            last.mutable_error()->set_code(std::stoi(failure->code));
            last.mutable_error()->set_description(failure->description);
        }
        t->publish(std::move(last));
    };

    // Session start: rate cap and target as the peer agreed them.
    {
        api::TransferResponse m;
        m.set_status(kRunning);
        m.set_transfer_event(1);
        auto* s = m.mutable_session_info();
        s->set_session_id(t->session_id);
        s->set_status("Running");
        s->set_rate_cap(spec.value("target_rate_cap_kbps", std::uint64_t{0}));
        s->set_target_rate_kbps(t->target_rate_kbps.load());
        s->set_direction(t->direction);
        s->set_remote(host);
        t->publish(std::move(m));
    }
    if (!is_local_host(host)) {
        // Checked after the session message, so a monitor sees the session begin before it fails.
        finish(kFailed, Failure{"15", fmt::format("Failed to establish a connection to the peer {}: host is unreachable", host)});
        return;
    }
    // Scripted interruptions: nothing is really retried. The status stays running, so the transfer
    // is not marked finished; three retries mean three messages and about 150 ms.
    for (int i = 0; i < retries && !t->stop_requested; ++i) {
        api::TransferResponse m;
        m.set_status(kRunning);
        m.set_transfer_event(3);
        m.mutable_session_info()->set_session_id(t->session_id);
        m.mutable_session_info()->set_status("WillRetry");
        m.mutable_transfer_info()->set_error_code("44");
        m.mutable_transfer_info()->set_error_description("Session interrupted; retrying");
        t->publish(std::move(m));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // Gather the files.
    std::vector<FileJob> jobs;
    // Folders are kept apart from the files so that empty ones are created too.
    std::vector<fs::path> folders;
    // Anything other than "receive" is an upload, including the default "send".
    const bool upload = t->direction != "receive";
    const std::string dest_root = spec.value("destination_root", std::string());
    std::optional<Failure> plan_failure;
    for (const auto& p : spec["paths"]) {
        if (!p.is_object() || !p.contains("source") || !p["source"].is_string()) continue;
        std::string source = p["source"].get<std::string>();
        std::optional<std::string> destination;
        if (p.contains("destination") && p["destination"].is_string()) destination = p["destination"].get<std::string>();
        fs::path src, dst;
        if (upload) {
            src = source;
            // Resolved in two steps, so a destination cannot climb out of destination_root either.
            // With a remote root of /srv, a destination_root of "/in" and the source /home/a.bin
            // without a destination, the target is /srv/in/a.bin.
            auto base = under_root(settings_.remote_root, dest_root);
            auto d = base ? under_root(*base, destination.value_or(fs::path(source).filename().string())) : std::nullopt;
            if (!d || !src.is_absolute()) {
                plan_failure = Failure{"22", fmt::format("Invalid path {}", source)};
                break;
            }
            dst = *d;
        } else {
            // For a download only the source is confined to the remote root. The target is a local
            // path and must be absolute; joining with an absolute destination drops
            // destination_root.
            auto s = under_root(settings_.remote_root, source);
            fs::path local = destination ? fs::path(*destination) : fs::path(source).filename();
            dst = fs::path(dest_root) / local;
            if (!s || !dst.is_absolute()) {
                plan_failure = Failure{"22", fmt::format("Invalid path {}", source)};
                break;
            }
            src = *s;
        }
        std::error_code ec;
        auto st = fs::status(src, ec);
        if (ec || !fs::exists(st)) {
            plan_failure = Failure{"2", fmt::format("No such file or directory: {}", source)};
            break;
        }
        // A file is reported by its path on this machine: the local source of an upload, the copy a
        // download wrote (what the program then finds on disk, e.g. the envelopes it decrypts).
        const fs::path& local_side = upload ? src : dst;
        if (fs::is_directory(st)) {
            folders.push_back(dst);
            for (auto it = fs::recursive_directory_iterator(src, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                // Below the walked folder by construction: no need to resolve anything.
                auto rel = it->path().lexically_relative(src);
                // The folder's contents go directly below dst: for the source /data/set, the file
                // /data/set/a/b.txt lands at dst/a/b.txt. Entries that are neither folders nor
                // regular files, such as a FIFO, are left out.
                if (it->is_directory()) folders.push_back(dst / rel);
                else if (it->is_regular_file())
                    jobs.push_back({it->path(), dst / rel, (local_side / rel).string(), it->file_size()});
            }
        } else {
            jobs.push_back({src, dst, local_side.string(), fs::file_size(src, ec)});
        }
    }
    // One bad path fails the whole transfer, and this comes before any folder or file has been
    // created.
    if (plan_failure) {
        finish(kFailed, plan_failure);
        return;
    }
    for (auto& f : folders) {
        std::error_code ec;
        fs::create_directories(f, ec);
    }
    std::uint64_t total = 0;
    for (auto& j : jobs) total += j.size;
    // Kept on the transfer so that a rate change reported by modify can repeat the total.
    t->pre_transfer_bytes = total;
    {
        api::TransferResponse m;
        m.set_status(kRunning);
        m.set_transfer_event(10);
        m.set_message(fmt::format("{{\"Rate\":\"{}\"}}", t->target_rate_kbps.load()));
        auto* s = m.mutable_session_info();
        s->set_session_id(t->session_id);
        s->set_pre_transfer_bytes(total);
        s->set_pre_transfer_files(jobs.size());
        s->set_pre_transfer_dirs(folders.size());
        t->publish(std::move(m));
    }

    std::uint64_t file_index = 0;
    for (const auto& job : jobs) {
        if (t->stop_requested) break;
        ++attempted;
        // Numbered by position in the plan, starting at "-0" after the transfer's identifier; a
        // skipped file uses up a number too.
        const std::string file_id = fmt::format("{}-{}", t->id, file_index++);
        const std::uint64_t file_start = now_usec();
        const auto file_started = Clock::now();
        std::uint64_t file_written = 0;
        // Reads file_written by reference, so each call reports the bytes copied up to that
        // moment.
        auto file_info = [&](api::FileTransferInformation* f, const char* status) {
            f->set_file_id(file_id);
            f->set_path(job.shown);
            f->set_size(job.size);
            f->set_start_time_usec(file_start);
            f->set_elapsed_usec(static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - file_started).count()));
            f->set_bytes_written(file_written);
            f->set_bytes_contiguous(file_written);
            f->set_status(status);
            f->set_session_id(t->session_id);
            f->set_file_type("file");
        };
        // A skipped file gets this single message, with neither a start nor a progress message
        // before it. Its bytes count as written but not as transferred, which is why total_written
        // stays as it is.
        if (resumable && already_complete(job)) {
            ++files_skipped;
            skipped_bytes += job.size;
            file_written = job.size;
            api::TransferResponse m;
            m.set_status(kRunning);
            m.set_transfer_event(8);
            transfer_info(m.mutable_transfer_info());
            file_info(m.mutable_file_info(), "skipped");
            t->publish(std::move(m));
            continue;
        }
        {
            api::TransferResponse m;
            m.set_status(kRunning);
            m.set_transfer_event(6);
            file_info(m.mutable_file_info(), "running");
            t->publish(std::move(m));
        }
        // Every file gets at least one progress message before its outcome, however fast it was
        // copied (the program marks a download's encrypted files on that message); then one every
        // 100 ms while a large file is copied.
        auto last_report = Clock::now();
        bool reported = false;
        auto report_progress = [&] {
            last_report = Clock::now();
            reported = true;
            api::TransferResponse m;
            m.set_status(kRunning);
            m.set_transfer_event(5);
            transfer_info(m.mutable_transfer_info());
            file_info(m.mutable_file_info(), "running");
            t->publish(std::move(m));
        };
        // Called after each chunk. The first chunk is reported at once, later ones only when 100
        // ms have passed since the last report.
        auto failure = copy_file(*t, job, [&](std::uint64_t moved) {
            file_written += moved;
            total_written += moved;
            if (!reported || Clock::now() - last_report >= std::chrono::milliseconds(100)) report_progress();
        });
        // Tested before the failure and the success, so a stop wins over both. The file then
        // remains attempted without being counted as passed, failed or skipped, and what was
        // copied of it stays on disk.
        if (t->stop_requested) break;
        if (!reported) report_progress();  // nothing moved: an empty file, or a failure before the first byte
        if (failure) {
            ++files_failed;
            api::TransferResponse m;
            m.set_status(kRunning);
            m.set_transfer_event(8);
            transfer_info(m.mutable_transfer_info());
            file_info(m.mutable_file_info(), "failed");
            m.mutable_file_info()->set_error_code(static_cast<std::uint64_t>(std::stoull(failure->code)));
            m.mutable_file_info()->set_error_description(failure->description);
            t->publish(std::move(m));
            // The first failed file ends the transfer; the files after it are not attempted. The
            // same failure appears in the file's own message and in the terminal one.
            finish(kFailed, failure);
            return;
        }
        ++files_done;
        {
            api::TransferResponse m;
            m.set_status(kRunning);
            m.set_transfer_event(8);
            transfer_info(m.mutable_transfer_info());
            file_info(m.mutable_file_info(), "finished");
            t->publish(std::move(m));
        }
        if (Clock::now() - last_counts >= std::chrono::milliseconds(100)) send_counts();
    }
    if (t->stop_requested) {
        // "stop_gate": a busy daemon whose stopped run ends only once that file exists (until then
        // the identifier is still taken).
        if (auto gate = scenario_.document().find("stop_gate"); gate != scenario_.document().end() && gate->is_string()) {
            // The limit lets the worker end even if the file never appears. Until finish runs, a
            // start with this identifier is answered with code 17.
            const auto give_up = Clock::now() + std::chrono::minutes(2);
            std::error_code ec;
            while (!fs::exists(gate->get<std::string>(), ec) && Clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        finish(kCanceled, std::nullopt);
        return;
    }
    // Sent here so that the final counts precede the message below; finish then finds nothing
    // outstanding and sends no second copy.
    if (files_done + files_failed + files_skipped != counted) send_counts();
    {
        api::TransferResponse m;
        m.set_status(kRunning);
        m.set_transfer_event(2);
        transfer_info(m.mutable_transfer_info());
        t->publish(std::move(m));
    }
    // Also reached with no files at all: an empty plan completes with zero counts.
    finish(kCompleted, std::nullopt);
}

}  // namespace standin
