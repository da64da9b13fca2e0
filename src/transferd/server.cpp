/*
 * Starts a daemon as a child process and keeps it tied to a client channel. The static start()
 * probes a loopback port, builds the lazy channel and calls launch(), which writes transferd.json
 * into a fresh private folder, spawns the program with that file and hands its error output to a
 * blocking reader task. That task logs the lines, then watches for the exit, tells the client and
 * collects the status. The launcher's state and launch folder are shared under mutex_, while the
 * child handle and the reader have their own mutexes in TransferdProcess. shutdown() closes the
 * client first, then stops the child, then deletes the folder.
 */
#include "transferd/server.hpp"

#include "foundation/process.hpp"
#include "foundation/utf8.hpp"
#include "foundation/xdg.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/app_state.hpp"
#include "foundation/json.hpp"
#include "core/executor.hpp"
#include "user_settings/user_settings_store.hpp"
#include "telemetry/telemetry.hpp"

namespace transferd {
namespace {
// The document of "transferd.json"; members in the order the file lists them.
struct ConfigFile {
    // Nested structs become nested JSON objects, so the log folder ends up as {"log": {"dir":
    // ...}, "use_embedded": true} under the "dral_runtime" key.
    struct DralRuntime {
        struct Log {
            std::string dir;
        } log;
        bool use_embedded = true;
    };
    std::string log_directory;
    std::string log_level;
    std::string address;
    std::uint16_t port = 0;
    DralRuntime dral_runtime;
};
}  // namespace
}  // namespace transferd

// These specializations tie JSON keys to members. They sit outside namespace transferd because
// they specialize a template of foundation::json, and they must come before render_config(), whose
// write_pretty() call needs them.
template <>
struct foundation::json::Record<transferd::ConfigFile::DralRuntime::Log> {
    static constexpr std::string_view name = "Log";
    static constexpr auto members = std::tuple{json::member("dir", &transferd::ConfigFile::DralRuntime::Log::dir)};
};
template <>
struct foundation::json::Record<transferd::ConfigFile::DralRuntime> {
    static constexpr std::string_view name = "DralRuntime";
    static constexpr auto members = std::tuple{
        json::member("log", &transferd::ConfigFile::DralRuntime::log),
        json::member("use_embedded", &transferd::ConfigFile::DralRuntime::use_embedded),
    };
};
template <>
struct foundation::json::Record<transferd::ConfigFile> {
    static constexpr std::string_view name = "TransferdConfig";
    static constexpr auto members = std::tuple{
        json::member("log_directory", &transferd::ConfigFile::log_directory),
        json::member("log_level", &transferd::ConfigFile::log_level),
        json::member("address", &transferd::ConfigFile::address),
        json::member("port", &transferd::ConfigFile::port),
        json::member("dral_runtime", &transferd::ConfigFile::dral_runtime),
    };
};

namespace transferd {

namespace {

constexpr const char* kServer = "transferd::server";
constexpr const char* kClient = "transferd::client";

// For ENOENT this gives "No such file or directory (os error 2)".
foundation::Error os_error(int err) {
    return foundation::Error(fmt::format("{} (os error {})", std::strerror(err), err));
}

// Describes a wait status the way the log lines show it.
std::string exit_status_text(int status) {
    // An exit code sits in the second byte of a wait status: status 256 is printed as
    // "ExitStatus(unix_wait_status(256)) exit status: 1".
    if (WIFEXITED(status)) return fmt::format("ExitStatus(unix_wait_status({})) exit status: {}", status, WEXITSTATUS(status));
    // Status 9 is printed as "ExitStatus(unix_wait_status(9)) signal: 9 (KILL)"; a signal without
    // an abbreviation shows "?", since sigabbrev_np() answers null for it.
    if (WIFSIGNALED(status))
        return fmt::format("ExitStatus(unix_wait_status({})) signal: {} ({})", status, WTERMSIG(status),
                           sigabbrev_np(WTERMSIG(status)) ? sigabbrev_np(WTERMSIG(status)) : "?");
    return fmt::format("ExitStatus(unix_wait_status({}))", status);
}

// For error 2 this gives: Os { code: 2, kind: ENOENT, message: "No such file or directory" }. The
// doubled braces in the format string are literal single ones.
std::string os_error_debug(int err) {
    return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", err, strerrorname_np(err) ? strerrorname_np(err) : "?",
                       std::strerror(err));
}

// waitid's selector of a pidfd (P_PIDFD; the C library headers here do not name it).
constexpr idtype_t kIdPidfd = static_cast<idtype_t>(3);

// Blocks until the process of `exit_fd` (a pidfd) exits or `stop` is raised; what ended it when it
// exited (without reaping it: its owner does), nothing after the stop or without a pidfd.
std::optional<std::string> wait_for_exit(const foundation::UniqueFd& exit_fd, const foundation::process::StopSignal& stop) {
    // Without a pidfd there is nothing to wait on, and the caller then reports no exit and reaps
    // nothing.
    if (!exit_fd) return std::nullopt;
    for (;;) {
        // Both descriptors are polled without a timeout, so the thread sleeps until the exit or
        // the stop; a pidfd becomes readable when its process exits.
        pollfd fds[2] = {{exit_fd.get(), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
        const int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        // The stop is looked at first, so when both are ready at once the exit is treated as part
        // of the stop and not reported.
        if (fds[1].revents) return std::nullopt;
        if (fds[0].revents) break;
    }
    // Zeroed first, because with WNOHANG waitid() can succeed without a result; si_pid then stays
    // 0 and the general text below is used. WNOWAIT leaves the status in place for Child::poll()
    // to collect.
    siginfo_t info{};
    if (::waitid(kIdPidfd, static_cast<id_t>(exit_fd.get()), &info, WEXITED | WNOWAIT | WNOHANG) == 0 &&
        info.si_pid != 0) {
        if (info.si_code == CLD_EXITED) return fmt::format("its process has exited with code {}", info.si_status);
        return fmt::format("its process was ended by signal {}", info.si_status);
    }
    return std::string("its process has exited");
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Child process and its error-output reader.

struct TransferdProcess {
    // Guards child, which the launcher's threads and the reader task (through reap()) both touch.
    std::mutex child_mutex;
    // Null once stop() has taken it; reap() and pid() check for that.
    std::unique_ptr<foundation::process::Child> child;
    // Guards stderr_reader. stop() takes it only after releasing child_mutex, so the two are not
    // held together.
    std::mutex reader_mutex;
    struct Reader {
        core::executor::JoinHandle<void> task;
        foundation::process::StopSignal stop;  // makes the blocking read give up
    };
    std::optional<Reader> stderr_reader;
    // Set when the stop begins: the exit it causes is no news.
    std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);

    void stop();
    // Collects an exited daemon's status at once (no zombie for the rest of the run); the stop then
    // reports that status.
    void reap();
    // Dropping the last reference also ends the daemon, which covers a launcher that is destroyed
    // or relaunched without shutdown(). After an explicit stop() this second call finds no child
    // and no reader and does nothing.
    ~TransferdProcess() { stop(); }
};

void TransferdProcess::reap() {
    std::lock_guard lock(child_mutex);
    if (child) child->poll();
}

void TransferdProcess::stop() {
    // Raised before the child is terminated, so that the reader, which loads the flag after seeing
    // the exit, does not report this exit to the client.
    stopping->store(true);
    std::unique_ptr<foundation::process::Child> handle;
    {
        // Held until the handle is gone: a concurrent reap() either collects the status before
        // this block or finds child null after it.
        std::lock_guard lock(child_mutex);
        handle = std::move(child);
        if (handle) {
            OV_INFO(kServer, "transferd shutdown started");
            // terminate() answers 0 or an error number; the status is polled only when it worked.
            if (int err = handle->terminate(); err != 0) {
                OV_ERROR(kServer, fmt::format("transferd shutdown failed: {}", os_error_debug(err)));
            } else {
                // A single poll, not a wait: if the daemon has not finished dying yet, neither
                // line below is logged and the shutdown goes on.
                auto p = handle->poll();
                if (p.exited) OV_INFO(kServer, fmt::format("transferd has exited: {}", exit_status_text(p.wait_status)));
                else if (p.error) OV_ERROR(kServer, fmt::format("Failed to get transferd status: {}", os_error_debug(p.error)));
            }
            OV_INFO(kServer, "transferd shutdown finished");
            handle.reset();
        }
    }
    std::lock_guard lock(reader_mutex);
    if (stderr_reader) {
        // Must come before the reader is let go: the task holds its own copy of the signal and
        // would otherwise stay blocked in its read or its poll.
        stderr_reader->stop.raise();
        // The stop signal is what ends the blocking read; the handle is only let go.
        stderr_reader->task.detach();
        stderr_reader.reset();
    }
}

// ---------------------------------------------------------------------------------------------------
// Configuration file.

std::expected<std::string, foundation::Error> render_config(const TransferdConfig& config) {
    const std::string& logs = config.log_directory.native();
    const std::string& runtime = config.runtime_log_dir.native();
    // Paths on Linux are arbitrary bytes while JSON text has to be Unicode, so a folder name such
    // as "\xFF" is refused here instead of giving a broken document.
    if (!foundation::valid_utf8(logs) || !foundation::valid_utf8(runtime))
        return std::unexpected(foundation::Error("path contains invalid UTF-8 characters"));
    // The values are matched by position. The first three members are all strings, so a changed
    // order in ConfigFile would still compile and put values under the wrong keys.
    ConfigFile file{logs, config.log_level, config.address_ip, config.port,
                    ConfigFile::DralRuntime{ConfigFile::DralRuntime::Log{runtime}, config.use_embedded}};
    return foundation::json::write_pretty(file);
}

namespace {

// Creates the folder 0700 or checks an existing one: it must be our own real folder, never a link or a
// folder another user could swap files in, and is narrowed to 0700. 0 or an error number.
int own_private_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    // Only the parents are made here, with default permissions. A failure is not looked at,
    // because the mkdir() below then fails and supplies the error number.
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
    // An existing entry is no error yet; the checks below decide whether it can be used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    struct stat st{};
    // lstat() looks at the entry itself, so a symbolic link to a folder is seen as a link and
    // refused with ENOTDIR.
    if (::lstat(folder.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (st.st_uid != ::geteuid()) return EPERM;
    // Also needed after a fresh mkdir(), since the umask can take bits away: with umask 0277 the
    // folder would start as 0500.
    if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return errno;
    return 0;
}

}  // namespace

std::expected<void, foundation::Error> write_config_file(const std::filesystem::path& folder,
                                                         const TransferdConfig& config) {
    // Rendered before anything on disk is touched, so a path that cannot be encoded leaves an
    // earlier file as it was.
    auto document = render_config(config);
    if (!document) return std::unexpected(document.error());
    const auto path = folder / "transferd.json";
    auto fail = [&](int err) {
        return std::unexpected(foundation::Error(fmt::format("Failed to write config file: {}", path.native()), os_error(err)));
    };
    if (int err = own_private_folder(folder); err != 0) return fail(err);

    // The mode applies only when the file is created, and O_NOFOLLOW makes open() fail if the last
    // path component is a symbolic link.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(errno);
    // Narrows a file that already existed with wider permissions, before any content is written to
    // it.
    if (::fchmod(fd, 0600) != 0) {
        // Kept aside because close() may overwrite errno; the error paths below do the same.
        int e = errno;
        ::close(fd);
        return fail(e);
    }
    std::string_view rest = *document;
    // write() may take only part of the data, so the written prefix is dropped and the rest is
    // tried again; an interrupted call is repeated unchanged.
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return fail(e);
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Some file systems report a failed write only at close, so this result counts as well.
    if (::close(fd) != 0) return fail(errno);
    return {};
}

// ---------------------------------------------------------------------------------------------------
// Port and paths.

std::expected<std::uint16_t, foundation::Error> probe_free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(os_error(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname() then overwrites addr with the chosen port, in
    // network byte order.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        int e = errno;
        ::close(fd);
        return std::unexpected(os_error(e));
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A null, malformed or too large value falls back to the probed port: "+8080" gives 8080, while
// "", "+", "-1" and "80a" give the probed one. A plain "0" is accepted and gives 0.
std::uint16_t client_port(const char* env_value, std::uint16_t probed) {
    if (!env_value) return probed;
    std::string_view v = env_value;
    if (!foundation::valid_utf8(v)) return probed;
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return probed;
    std::uint32_t value = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return probed;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so value is at most 65535 before the next step and 65535 * 10
        // + 9 still fits 32 bits. "70000" is rejected at its fifth digit.
        if (value > 65535) return probed;
    }
    return static_cast<std::uint16_t>(value);
}

std::filesystem::path default_executable() {
    std::error_code ec;
    // The kernel's link names the running program whatever the working directory is. For
    // /opt/app/bin/app the result is /opt/app/bin/transferd/sbin/transferd.
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) core::executor::fatal(fmt::format("Failed to find transferd file path: {}", ec.message()));
    return self.parent_path() / "transferd" / "sbin" / "transferd";
}

std::filesystem::path default_config_folder() {
    if (auto run = foundation::xdg::runtime_dir()) return *run / "orvane-desktop";
    if (auto cfg = foundation::xdg::config_home()) return *cfg / "orvane-desktop" / "run";
    // Reached only when neither the runtime folder nor the configuration home is known.
    return std::filesystem::path("/.config/orvane-desktop/run");
}

// ---------------------------------------------------------------------------------------------------
// Launcher.

namespace server {

TransferD::TransferD(TransferServiceClient client, std::filesystem::path executable, TransferdConfig config,
                     std::filesystem::path config_folder)
    : client_(std::move(client)), executable_(std::move(executable)), config_(std::move(config)),
      config_folder_(std::move(config_folder)) {}

// Removes the folder even when shutdown() was not called. cell_ is destroyed after this body, and
// if it holds the last reference to the process, that stops the daemon.
TransferD::~TransferD() {
    std::lock_guard lock(mutex_);
    remove_launch_folder();
}

std::shared_ptr<TransferD> TransferD::start(Options options) {
    auto port = probe_free_port();
    // The lines below dereference the port without another check, so they rely on fatal() not
    // returning.
    if (!port) core::executor::fatal(port.error().display());

    TransferdConfig config;
    config.log_level = options.log_level;
    config.log_directory = options.logs_dir;
    config.runtime_log_dir = options.runtime_log_dir.value_or(options.logs_dir);
    config.port = *port;
    config.use_embedded = true;

    auto executable = options.executable.empty() ? default_executable() : options.executable;
    auto folder = options.config_folder.empty() ? default_config_folder() : options.config_folder;

    // The variable moves only the client: the daemon's file keeps the probed port. With
    // ORVANE_TRANSFERD_PORT=50051 the client dials 50051, whatever port the daemon was told.
    const std::uint16_t cport = client_port(std::getenv("ORVANE_TRANSFERD_PORT"), *port);
    const std::string endpoint = fmt::format("grpc://127.0.0.1:{}", cport);
    auto client = TransferServiceClient::connect_lazy(endpoint);
    if (!client) {
        OV_ERROR(kClient, fmt::format("Failed to create transport channel: {}", client.error().display()));
        core::executor::fatal("Failed to initialize transferd client");
    }

    // The constructor is private, which rules out std::make_shared.
    std::shared_ptr<TransferD> self(new TransferD(std::move(*client), std::move(executable), std::move(config), std::move(folder)));
    // launch() locks mutex_ itself, and the mutex is not recursive, so it must be called without
    // the lock.
    self->launch();
    {
        std::lock_guard lock(self->mutex_);
        if (self->cell_.state == State::Failed)
            OV_ERROR(kServer, fmt::format("Failed to start transferd: {}", self->cell_.error->alternate()));
    }
    return self;
}

// Runs under mutex_ from start to end, so other threads see the launcher before or after a launch,
// not in the middle. Each failing step stores Failed with its error and returns. A folder already
// recorded in launch_folder_ stays until the next launch, shutdown() or the destructor removes it.
void TransferD::launch() {
    telemetry::Span span(telemetry::Level::Info, kServer, "Start transferd");
    auto entered = span.enter();
    std::lock_guard lock(mutex_);
    // Also drops a process from an earlier launch; if this was its last reference, its destructor
    // stops it.
    cell_ = Cell{State::Starting, nullptr, std::nullopt};

    // Each launch gets its own new folder: two launchers never read each other's file (and port).
    remove_launch_folder();
    if (int err = own_private_folder(config_folder_); err != 0) {
        cell_ = Cell{State::Failed, nullptr,
                     foundation::Error(fmt::format("Failed to create config folder: {}", config_folder_.native()), os_error(err))};
        return;
    }
    // mkdtemp() replaces the six X in place, so it needs a writable string, and it creates the
    // folder with mode 0700.
    std::string pattern = (config_folder_ / "launch-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) {
        cell_ = Cell{State::Failed, nullptr,
                     foundation::Error(fmt::format("Failed to create config folder: {}", pattern), os_error(errno))};
        return;
    }
    // Recorded before the file is written, so that a failed write or spawn still leaves the folder
    // known for removal.
    launch_folder_ = pattern;
    if (auto written = write_config_file(launch_folder_, config_); !written) {
        cell_ = Cell{State::Failed, nullptr, written.error()};
        return;
    }
    auto spawned = foundation::process::spawn({.program = executable_, .arguments = {"--config", (launch_folder_ / "transferd.json").native()}});
    if (!spawned) {
        cell_ = Cell{State::Failed, nullptr,
                     foundation::Error(fmt::format("Failed to start server: {}", executable_.native()), os_error(spawned.error()))};
        return;
    }
    auto process = std::make_shared<TransferdProcess>();
    // Taken out before the child is moved into process, because the reader task becomes the owner
    // of this pipe end.
    foundation::UniqueFd err = spawned->take_stderr();
    // Opened before anything can reap the child: it names this process and no later one.
    foundation::UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, spawned->pid(), 0)));
    process->child = std::make_unique<foundation::process::Child>(std::move(*spawned));
    // A new daemon: calls wait for the channel again.
    client_.daemon_started();
    // The daemon's error output: line by line into ERROR events, read until the pipe ends or the stop
    // signal is raised, so that the daemon never stalls on a full pipe. Then, until the stop, the
    // reader watches for the daemon's exit: from then on calls fail at once instead of waiting, and the
    // exited process is reaped.
    if (auto stop = foundation::process::StopSignal::create()) {
        // The closure holds the process only weakly: a strong reference would keep it alive as
        // long as the task runs, and its destructor could not end the task. The stopping flag is
        // shared, so it can still be read after the process object is gone.
        auto reader = [fd = std::make_shared<foundation::UniqueFd>(std::move(err)), stop = *stop,
                       exit_fd = std::make_shared<foundation::UniqueFd>(std::move(exit_fd)), client = client_,
                       stopping = process->stopping, owner = std::weak_ptr<TransferdProcess>(process)]() mutable {
            foundation::process::read_lines(std::move(*fd), stop, [](std::string line) {
                OV_ERROR(kServer, line, telemetry::field("target", "transferd"));
            });
            // The pipe may end while the daemon is still running, for example when it closes its
            // error output, so the exit is awaited separately.
            auto why = wait_for_exit(*exit_fd, stop);
            if (!why) return;
            if (!stopping->load()) client.daemon_exited(*why);
            if (auto p = owner.lock()) p->reap();
        };
        auto task = core::executor::spawn_blocking(std::move(reader));
        // No reader_mutex is needed here: the process is not yet in cell_, and the running task
        // reaches only child, through reap().
        process->stderr_reader = TransferdProcess::Reader{std::move(task), *stop};
    }
    // Running means that the spawn worked. The daemon may not be listening yet, and its later exit
    // is told to the client without changing this state.
    cell_ = Cell{State::Running, std::move(process), std::nullopt};
}

void TransferD::shutdown() {
    // Calls still waiting for the daemon (or for its answer) end now, while the runtime runs, instead
    // of outliving it; nothing more is asked of the daemon during this run.
    client_.close();
    std::lock_guard lock(mutex_);
    // Moving a Cell empties its process but leaves its state value behind, hence the reset to
    // Stopped in the next line. A second shutdown() then finds nothing to stop.
    Cell taken = std::move(cell_);
    cell_ = Cell{};
    if (taken.state == State::Running && taken.process) taken.process->stop();
    remove_launch_folder();
}

// Clearing the path makes a repeated call harmless and lets config_path() answer empty. Removal
// errors are ignored, and the path is forgotten even then.
void TransferD::remove_launch_folder() {
    if (launch_folder_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(launch_folder_, ignored);
    launch_folder_.clear();
}

std::filesystem::path TransferD::config_path() const {
    std::lock_guard lock(mutex_);
    return launch_folder_.empty() ? std::filesystem::path() : launch_folder_ / "transferd.json";
}

TransferD::State TransferD::state() const {
    std::lock_guard lock(mutex_);
    return cell_.state;
}

std::optional<std::string> TransferD::failure() const {
    std::lock_guard lock(mutex_);
    if (cell_.state == State::Failed && cell_.error) return cell_.error->display();
    return std::nullopt;
}

void TransferD::start(const std::shared_ptr<core::AppState>& app) {
    auto settings = user_settings::UserSettingsStore::current(*app);
    auto& platform = app->platform();
    Options options;
    options.log_level = std::string(user_settings::to_text(settings.logging.level));
    options.logs_dir = platform->logs_dir();
    options.runtime_log_dir = platform->logs_dir();
    auto exe = platform->resolve_resource_executable("transferd/sbin/transferd");
    if (!exe) core::executor::fatal(fmt::format("Failed to find transferd file path: {}", exe.error().display()));
    options.executable = *exe;
    options.config_folder = config_folder_for(platform->app_config_dir());
    // Registered even when the launch failed, so global() and transferd_client() still find a
    // launcher, whose failure() gives the reason.
    app->insert_global<TransferD>(start(std::move(options)));
}

void TransferD::shutdown(const std::shared_ptr<core::AppState>& app, bool) { global(*app)->shutdown(); }

std::shared_ptr<TransferD> TransferD::global(const core::AppState& app) { return app.require_global<TransferD>(); }

std::optional<int> TransferD::pid() const {
    std::lock_guard lock(mutex_);
    if (cell_.state != State::Running || !cell_.process) return std::nullopt;
    // Taken while mutex_ is held, the same order as in shutdown(); code that holds child_mutex
    // must not go on to lock mutex_, or the two could deadlock.
    std::lock_guard child_lock(cell_.process->child_mutex);
    if (!cell_.process->child) return std::nullopt;
    return cell_.process->child->pid();
}

}  // namespace server

TransferServiceClient transferd_client(const core::AppState& app) {
    return app.require_global<server::TransferD>()->client();
}

std::filesystem::path config_folder_for(const std::filesystem::path& app_config_dir) {
    // With a runtime folder of /run/user/1000, an application folder /home/u/.config/app gives
    // /run/user/1000/app; without one it gives /home/u/.config/app/run.
    if (auto run = foundation::xdg::runtime_dir()) return *run / app_config_dir.filename();
    return app_config_dir / "run";
}

}  // namespace transferd

namespace transferd {

// A folder in use by a running launcher matches as well, so this has to run before the first
// launch.
std::size_t remove_stale_launch_folders(const std::filesystem::path& folder) {
    std::size_t removed = 0;
    std::error_code ec;
    // A missing or unreadable folder sets ec and yields an empty range, so the answer is 0.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (!entry.path().filename().native().starts_with("launch-")) continue;
        // Only a real folder of ours: never a link, never another user's.
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        std::error_code ignored;
        // remove_all() signals failure with the largest uintmax_t value; a folder that could not
        // be removed completely is not counted.
        if (std::filesystem::remove_all(entry.path(), ignored) != static_cast<std::uintmax_t>(-1) && !ignored) ++removed;
    }
    return removed;
}

}  // namespace transferd
