/*
 * Decrypts a list of envelope files in the background, one after another, and reports the progress
 * to the front-end as events. A request is checked on the caller's thread, then start_task sets a
 * shared running flag and hands a job to the blocking pool, so the caller gets the task identifier
 * without waiting for the files. The flag is read and written under its mutex, and a RunningGuard
 * that travels with the job clears it. Within the job each envelope is decrypted into a temporary
 * file that is renamed over the target at the end. A file that fails is reported and counted, and
 * the loop goes on with the next one.
 */
#include "csear/decrypt.hpp"

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/app_state.hpp"
#include "core/lock_app.hpp"
#include "core/events.hpp"
#include "core/executor.hpp"
#include "csear/envelope.hpp"
#include "foundation/atomic_file.hpp"
#include "foundation/unique_fd.hpp"
#include "foundation/uuid.hpp"
#include "telemetry/telemetry.hpp"
#include "transfer_manager/transfer_manager.hpp"

namespace csear {

namespace {

using Info = core::events::DecryptTaskInfo;
using EventType = Info::EventType;

// The name of the last component, trailing slashes aside.
std::string_view last_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // "a/b/" was trimmed to "a/b" above and answers "b". A lone "/" is kept by the loop and
    // answers an empty name.
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The temporary output beside the target: removed when released unless it was renamed into place.
class TempOutput {
public:
    // O_EXCL makes the open fail when the name is taken, even by a dangling link, so an existing
    // file is not written to. That one failure is retried with a new suffix; another errno, such
    // as a missing folder, is answered at once.
    static std::expected<TempOutput, int> create(const std::string& target) {
        // The temporary file shares the target's folder because rename cannot cross filesystems.
        // For "d/x" the folder is "d/"; for a bare "x" it is empty, which means the current
        // directory.
        const auto slash = target.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string path = folder + ".orvane-decrypt-" + foundation::random_temp_suffix();
            // 0666 less the umask: the mode a new file gets.
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) return TempOutput(std::move(path), foundation::UniqueFd(fd));
            if (errno != EEXIST) return std::unexpected(errno);
        }
        return std::unexpected(EEXIST);
    }
    // The moved-from object gets keep_ = true; otherwise its destructor would unlink the file that
    // the new object now owns.
    TempOutput(TempOutput&& other) noexcept
        : path_(std::move(other.path_)), fd_(std::move(other.fd_)), keep_(std::exchange(other.keep_, true)) {}
    TempOutput& operator=(TempOutput&&) = delete;
    ~TempOutput() {
        fd_.reset();
        if (!keep_) ::unlink(path_.c_str());
    }
    int fd() const { return fd_.get(); }
    // 0 or the errno of the failing step.
    int write_all(const std::uint8_t* data, std::size_t n) {
        // A write may take fewer bytes than asked, so the loop goes on from where it stopped. A
        // signal that interrupts it before a byte is written just repeats the call.
        while (n > 0) {
            const ssize_t w = ::write(fd_.get(), data, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            data += w;
            n -= static_cast<std::size_t>(w);
        }
        return 0;
    }
    // Closes the file (synced first when it replaces one, so a crash cannot leave neither) and
    // renames it over the target.
    int commit(const std::string& target) {
        // lstat rather than stat: rename replaces a link itself, so a link at the target, even a
        // dangling one, counts as something being replaced.
        struct stat st{};
        const bool replacing = ::lstat(target.c_str(), &st) == 0;
        if (replacing && ::fdatasync(fd_.get()) != 0) return errno;
        // Closing comes before the rename so that an error reported only at close still leaves the
        // old target in place.
        if (int e = fd_.close()) return e;
        if (::rename(path_.c_str(), target.c_str()) != 0) return errno;
        // Set only after the rename succeeded. On the earlier returns it stays false, and the
        // destructor removes the temporary file.
        keep_ = true;
        return 0;
    }

private:
    TempOutput(std::string path, foundation::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    std::string path_;
    foundation::UniqueFd fd_;
    bool keep_ = false;
};

Info event(const std::string& task_id, EventType type) {
    Info info;
    info.task_id = task_id;
    info.event_type = type;
    return info;
}

// A failure costs only the total in the first progress event; the decryption itself does not
// depend on this size.
std::optional<std::uint64_t> file_size(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        OV_WARN(kDecryptTarget, fmt::format("Failed to get file size for progress tracking: {}", os_text(errno)));
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

// The transfer's envelopes were (partly) removed: its mark goes and the change is published.
void clear_transfer_mark(core::AppState& app, const std::string& transfer_id) {
    auto manager = transfer_manager::TransferManager::global(app);
    manager->update_transfer(transfer_id, [](transfer_exports::TransferProperties& t) {
        t.has_encrypted_files = false;
        return true;
    });
}

// The first path that fails ends the check, and its text becomes the answer for the whole request.
// The empty string of success carries nothing; the caller looks only at whether there is an error.
// stat follows links, so a link to a regular file passes. The contents are not looked at here: a
// damaged envelope shows up later, as the failure of that one file.
std::expected<std::string, std::string> validate(const DecryptOptions& options) {
    if (options.files.empty()) return std::unexpected("No files provided for decryption");
    if (options.passphrase.empty()) return std::unexpected("Passphrase cannot be empty");
    for (const auto& path : options.files) {
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) return std::unexpected(fmt::format("File does not exist: {}", path));
        if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("Path is not a file: {}", path));
        if (!is_envelope_path(path)) return std::unexpected(fmt::format("File is not encrypted: {}", path));
    }
    return std::string();
}

}  // namespace

// "a.txt.orvane-env" passes. "a.orvane-env.txt" fails because only the text after the last dot
// counts, and ".orvane-env" fails because its dot is at position 0.
bool is_envelope_path(std::string_view path) {
    const std::string_view name = last_component(path);
    if (name == "." || name == "..") return false;
    const auto dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == kEnvelopeSuffix.substr(1);
}

std::string output_path_for(std::string_view envelope_path) {
    // Something is appended here so that the output cannot be the input's own path.
    if (!envelope_path.ends_with(kEnvelopeSuffix)) return std::string(envelope_path) + ".decrypted";
    while (envelope_path.ends_with(kEnvelopeSuffix)) envelope_path.remove_suffix(kEnvelopeSuffix.size());
    return std::string(envelope_path);
}

// The open checks the passphrase before the temporary file is created, so a wrong one leaves the
// folder untouched. Once `out` exists, each early return destroys it and thereby removes the
// partial plain text; only the commit at the end makes the output visible under its name.
std::expected<std::uint64_t, std::string> decrypt_file_with_progress(const std::string& input, const std::string& output,
                                                                     std::string_view passphrase,
                                                                     const ProgressReporter& report) {
    FileDecryptContext ctx;
    switch (const CryptoStatus s = ovcrypto_file_decrypt_open(ctx, passphrase, input)) {
        case CryptoStatus::Ok: break;
        case CryptoStatus::BadPassphrase: return std::unexpected("Passphrase doesn't match");
        case CryptoStatus::Corrupt: return std::unexpected("File is corrupt or not encrypted");
        case CryptoStatus::FileRead: return std::unexpected("Cannot read input file");
        default: return std::unexpected(fmt::format("Failed to open encrypted file: {}", status_name(s)));
    }

    auto out = TempOutput::create(output);
    if (!out) return std::unexpected(fmt::format("Failed to create output file: {}", os_text(out.error())));

    const std::uint64_t total = ctx.payload_length;
    // As large as the context's own piece buffer, so that a read can decrypt straight into it and
    // skip the scratch copy.
    std::vector<std::uint8_t> buffer(kPieceSize);
    auto last_report = std::chrono::steady_clock::now();
    std::uint64_t processed = 0;
    for (;;) {
        const ReadResult r = ovcrypto_file_decrypt_read(ctx, buffer);
        if (r.status == CryptoStatus::FileRead) return std::unexpected("File read error");
        if (r.status != CryptoStatus::Ok) return std::unexpected(fmt::format("Decryption error: {}", status_name(r.status)));
        // An Ok status with a count of 0 marks the end of the payload.
        if (r.count == 0) break;
        if (int e = out->write_all(buffer.data(), r.count)) return std::unexpected(fmt::format("Failed to write output: {}", os_text(e)));
        processed += r.count;
        const auto now = std::chrono::steady_clock::now();
        // The clock starts just before the loop, so a file done within a second makes no report
        // here. The steady clock is unaffected by changes of the system time.
        if (now - last_report >= std::chrono::seconds(1)) {
            last_report = now;
            // The last piece is left out: the caller announces the finished file itself, after the
            // commit.
            if (processed != total && report) report(processed, total);
        }
    }
    // Checked before the commit, so that an incomplete output does not replace an existing target.
    if (processed != total)
        return std::unexpected(fmt::format("Failed to write output: {} of {} bytes decrypted", processed, total));
    if (int e = out->commit(output)) return std::unexpected(fmt::format("Failed to write output: {}", os_text(e)));
    return processed;
}

// ─────────────────────────────────────────── the manager

void RunningGuard::release() noexcept {
    // Makes a second release harmless, and covers a guard whose flag was moved into another guard.
    if (!flag_) return;
    {
        std::lock_guard lock(flag_->m);
        flag_->running = false;
    }
    // Done after the lock's scope has ended: this may be the last owner of the flag, and
    // destroying a mutex that is still locked is undefined.
    flag_.reset();
}

// The pointer is weak because the application state holds this manager as a global; a shared one
// would tie the two in a cycle.
GlobalDecryptManager::GlobalDecryptManager(std::weak_ptr<core::AppState> app) : app_(std::move(app)) {}

std::shared_ptr<GlobalDecryptManager> GlobalDecryptManager::start(const std::shared_ptr<core::AppState>& app) {
    auto manager = std::make_shared<GlobalDecryptManager>(app);
    app->insert_global<GlobalDecryptManager>(manager);
    return manager;
}

std::shared_ptr<GlobalDecryptManager> GlobalDecryptManager::global(const core::AppState& app) {
    return app.require_global<GlobalDecryptManager>();
}

// The answer may be out of date as soon as the lock is released. It serves for an early refusal;
// the test in start_task is the one that decides.
bool GlobalDecryptManager::is_running() const {
    std::lock_guard lock(running_->m);
    return running_->running;
}

std::expected<std::string, std::string> GlobalDecryptManager::start_task(DecryptOptions options) {
    {
        std::lock_guard lock(running_->m);
        if (running_->running) return std::unexpected(std::string(kAlreadyRunning));
        running_->running = true;
    }
    // Taken right after the flag is set, so that an exception in the steps below clears it again.
    RunningGuard guard(running_);
    OV_INFO(kDecryptTarget, fmt::format("Starting decryption task for {} files", options.files.size()));
    std::string task_id = foundation::Uuid::new_v4().to_string();
    auto app = core::lock_app(app_);
    // The guard travels with the job: a job the pool drops unrun clears the flag too.
    auto job = [task_id, options = std::move(options), app = std::move(app), guard = std::move(guard)]() mutable {
        run_decrypt_task(std::move(task_id), std::move(options), std::move(app), std::move(guard));
    };
    core::executor::spawn_blocking(std::move(job));
    // The job captured a copy of the identifier, which is why it is still intact here.
    return task_id;
}

// The events go out in a fixed order: TaskStarted, then for each file a FileProgress at 0,
// possibly more of them, and one FileComplete, and at the end TaskComplete with the summary.
// FileComplete is sent for a failed file too, with its error set. By the end, successful plus
// failed equals total_files.
void run_decrypt_task(std::string task_id, DecryptOptions options, std::shared_ptr<core::AppState> app,
                      RunningGuard running) {
    OV_INFO(kDecryptTarget, fmt::format("Starting background decryption task: {}", task_id));
    // Lets the command's answer (the identifier) reach the front-end before the first event.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    Info started = event(task_id, EventType::TaskStarted);
    started.total_files = options.files.size();
    app->emit_decrypt_task_info(started);

    Info::Summary summary;
    summary.total_files = options.files.size();
    for (const auto& path : options.files) {
        OV_INFO(kDecryptTarget, fmt::format("Decrypting file: {}", path));
        Info first = event(task_id, EventType::FileProgress);
        // The total here is the envelope's size on disk; the later reports carry the payload
        // length instead, so the front-end may see the total change.
        first.file = Info::File{.path = path, .progress = 0.0, .bytes_processed = 0, .total_bytes = file_size(path), .error = {}};
        app->emit_decrypt_task_info(first);

        const std::string output = output_path_for(path);
        auto report = [&](std::uint64_t processed, std::uint64_t total) {
            Info progress = event(task_id, EventType::FileProgress);
            // An empty payload would divide 0 by 0. Otherwise 512 of 2048 bytes gives 0.25.
            const double fraction = total == 0 ? 0.0 : static_cast<double>(processed) / static_cast<double>(total);
            progress.file = Info::File{.path = path, .progress = fraction, .bytes_processed = processed, .total_bytes = total, .error = {}};
            app->emit_decrypt_task_info(progress);
        };
        std::expected<std::uint64_t, std::string> result;
        {
            telemetry::Span span(telemetry::Level::Debug, kDecryptTarget, "decrypt_file_with_progress",
                                 {telemetry::field("input_path", path)});
            auto entered = span.enter();
            result = decrypt_file_with_progress(path, output, options.passphrase.expose(), report);
        }
        Info done = event(task_id, EventType::FileComplete);
        if (result) {
            const std::uint64_t n = *result;
            OV_INFO(kDecryptTarget, fmt::format("Successfully decrypted {} bytes to {}", n, output));
            // The envelope goes only after its plain file was renamed into place. If the deletion
            // fails, the file still counts as successful and just a warning is logged.
            if (options.delete_after_decryption && ::unlink(path.c_str()) != 0)
                OV_WARN(kDecryptTarget, fmt::format("Failed to delete source file {}: {}", path, os_text(errno)));
            done.file = Info::File{.path = path, .progress = 1.0, .bytes_processed = n, .total_bytes = n, .error = {}};
            ++summary.successful;
            summary.total_bytes_processed += n;
        } else {
            OV_ERROR(kDecryptTarget, fmt::format("Failed to decrypt {}: {}", path, result.error()));
            done.file = Info::File{.path = path, .progress = {}, .bytes_processed = {}, .total_bytes = {}, .error = result.error()};
            ++summary.failed;
        }
        app->emit_decrypt_task_info(done);
    }

    // One success is enough: with three files of which two failed, the mark is still cleared.
    if (summary.successful > 0 && options.delete_after_decryption && options.transfer_id)
        clear_transfer_mark(*app, *options.transfer_id);

    Info complete = event(task_id, EventType::TaskComplete);
    complete.summary = summary;
    app->emit_decrypt_task_info(complete);
    // Released here rather than at the function's end, so the closing log line comes after it.
    // Should something above throw, the guard's destructor does the same work.
    running.release();
    OV_INFO(kDecryptTarget, fmt::format("Completed background decryption task: {}", task_id));
}

// ─────────────────────────────────────────── command bodies

std::expected<std::string, std::string> handle_decrypt_files(const core::AppState& app, DecryptOptions options) {
    telemetry::Span span(telemetry::Level::Info, kTarget, "handle_decrypt_files");
    auto entered = span.enter();
    auto manager = GlobalDecryptManager::global(app);
    // The lambda brings the three ways to refuse to one place, so that the text is logged once
    // below. The busy test comes first and spares the file checks, and the options are moved away
    // only after they were validated.
    auto answer = [&]() -> std::expected<std::string, std::string> {
        if (manager->is_running()) return std::unexpected(std::string(kAlreadyRunning));
        if (auto checked = validate(options); !checked) return std::unexpected(checked.error());
        return manager->start_task(std::move(options));
    }();
    if (!answer) OV_ERROR(kTarget, "", telemetry::field("error", answer.error()));
    return answer;
}

std::expected<EncryptedFileList, std::string> handle_load_encrypted_files(const core::AppState& app,
                                                                          const std::string& transfer_id) {
    telemetry::Span span(telemetry::Level::Info, kTarget, "handle_load_encrypted_files");
    auto entered = span.enter();
    auto transfer = transfer_manager::TransferManager::state(app)->get_transfer(transfer_id);
    if (!transfer) {
        OV_ERROR(kTarget, "", telemetry::field("error", transfer_id));
        // The failure text is just the identifier that was not found.
        return std::unexpected(transfer_id);
    }
    EncryptedFileList list{.transfer_id = transfer_id, .files = {}};
    for (const auto& [key, stat] : transfer->file_stats) {
        struct stat st{};
        // The name is tested first, so stat runs only for envelope names. Files that no longer
        // exist are left out without an error.
        if (is_envelope_path(stat.file) && ::stat(stat.file.c_str(), &st) == 0) list.files.push_back(stat.file);
    }
    return list;
}

}  // namespace csear
