#include "transferd/server.hpp"

#include "foundation/utf8.hpp"
#include "foundation/xdg.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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

extern char** environ;

namespace transferd {
namespace {
// The document of "transferd.json"; members in the order the file lists them.
struct ConfigFile {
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

foundation::Error os_error(int err) {
    return foundation::Error(fmt::format("{} (os error {})", std::strerror(err), err));
}

using foundation::valid_utf8;

std::string lossy(std::string_view s) {
    if (valid_utf8(s)) return std::string(s);
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t j = i + 1;
        // Longest valid sequence (at most 4 bytes) starting here, else one replacement character.
        bool done = false;
        for (std::size_t len = 4; len >= 1 && !done; --len) {
            if (i + len <= s.size() && valid_utf8(s.substr(i, len))) {
                out.append(s.substr(i, len));
                j = i + len;
                done = true;
            }
        }
        if (!done) out += "\xEF\xBF\xBD";
        i = j;
    }
    return out;
}

// Describes a wait status the way the log lines show it.
std::string exit_status_text(int status) {
    if (WIFEXITED(status)) return fmt::format("ExitStatus(unix_wait_status({})) exit status: {}", status, WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return fmt::format("ExitStatus(unix_wait_status({})) signal: {} ({})", status, WTERMSIG(status),
                           sigabbrev_np(WTERMSIG(status)) ? sigabbrev_np(WTERMSIG(status)) : "?");
    return fmt::format("ExitStatus(unix_wait_status({}))", status);
}

std::string os_error_debug(int err) {
    return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", err, strerrorname_np(err) ? strerrorname_np(err) : "?",
                       std::strerror(err));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Child process and its error-output reader.

class ChildHandle {
public:
    explicit ChildHandle(pid_t pid) : pid_(pid) {}
    ChildHandle(const ChildHandle&) = delete;
    ChildHandle& operator=(const ChildHandle&) = delete;
    // A child not seen to exit is killed again and reaped off this thread.
    ~ChildHandle() {
        if (reaped_) return;
        ::kill(pid_, SIGKILL);
        std::thread([pid = pid_] {
            int st;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
        }).detach();
    }
    pid_t pid() const { return pid_; }

    // Kill; a child already seen to exit needs none.
    int terminate() {
        if (reaped_) return 0;
        if (::kill(pid_, SIGKILL) == 0) return 0;
        return errno;
    }
    // One status poll without waiting: exited (with status), running, or an error number.
    struct Poll { bool exited = false; int status = 0; int error = 0; };
    Poll poll() {
        if (reaped_) return {true, status_, 0};
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = st;
            return {true, st, 0};
        }
        if (r == 0) return {};
        return {false, 0, errno};
    }

private:
    pid_t pid_;
    bool reaped_ = false;
    int status_ = 0;
};

struct TransferdProcess {
    std::mutex child_mutex;
    std::unique_ptr<ChildHandle> child;
    std::mutex reader_mutex;
    struct Reader {
        core::executor::JoinHandle<void> task;
        int cancel_fd = -1;  // eventfd that makes the blocking read give up
    };
    std::optional<Reader> stderr_reader;

    void stop();
    ~TransferdProcess() { stop(); }
};

void TransferdProcess::stop() {
    std::unique_ptr<ChildHandle> handle;
    {
        std::lock_guard lock(child_mutex);
        handle = std::move(child);
        if (handle) {
            OV_INFO(kServer, "transferd shutdown started");
            if (int err = handle->terminate(); err != 0) {
                OV_ERROR(kServer, fmt::format("transferd shutdown failed: {}", os_error_debug(err)));
            } else {
                auto p = handle->poll();
                if (p.exited) OV_INFO(kServer, fmt::format("transferd has exited: {}", exit_status_text(p.status)));
                else if (p.error) OV_ERROR(kServer, fmt::format("Failed to get transferd status: {}", os_error_debug(p.error)));
            }
            OV_INFO(kServer, "transferd shutdown finished");
            handle.reset();
        }
    }
    std::lock_guard lock(reader_mutex);
    if (stderr_reader) {
        std::uint64_t one = 1;
        if (stderr_reader->cancel_fd >= 0) {
            (void)!::write(stderr_reader->cancel_fd, &one, sizeof one);
            ::close(stderr_reader->cancel_fd);
        }
        // The eventfd is what stops the blocking read; the handle is only let go.
        stderr_reader->task.detach();
        stderr_reader.reset();
    }
}

namespace {

// Reads the daemon's error output line by line into ERROR events until the pipe ends or the reader
// is cancelled. Bytes that are not UTF-8 are replaced so that later lines still reach the log and the
// daemon never stalls on a full pipe.
void read_stderr(int fd, int cancel_fd) {
    std::string pending;
    char buf[8192];
    auto emit_line = [](std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        OV_ERROR(kServer, lossy(line), telemetry::field("target", "transferd"));
    };
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) {
            if (!pending.empty()) emit_line(std::move(pending));
            break;
        }
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            emit_line(pending.substr(start, nl - start));
        pending.erase(0, start);
    }
    ::close(fd);
    ::close(cancel_fd);
}

struct Spawned {
    pid_t pid;
    int stderr_fd;
};

// The parent-death signal follows the thread that forked, not the process: a daemon forked from a
// short-lived thread would be killed when that thread ends. Forks therefore happen on one thread that
// lives as long as the process (a new one after a fork of this process).
class SpawnThread {
public:
    static void run(std::function<void()> job) {
        static std::mutex m;
        static pid_t owner = 0;
        static std::shared_ptr<SpawnThread> current;
        std::shared_ptr<SpawnThread> t;
        {
            std::lock_guard lock(m);
            if (owner != ::getpid()) {
                owner = ::getpid();
                current = std::make_shared<SpawnThread>();
                std::thread([t = current] { t->loop(); }).detach();
            }
            t = current;
        }
        std::packaged_task<void()> task(std::move(job));
        auto done = task.get_future();
        {
            std::lock_guard lock(t->m_);
            t->jobs_.push_back(std::move(task));
        }
        t->cv_.notify_one();
        done.wait();
    }

private:
    void loop() {
        for (;;) {
            std::packaged_task<void()> job;
            {
                std::unique_lock lock(m_);
                cv_.wait(lock, [&] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::packaged_task<void()>> jobs_;
};

int highest_fd_bound() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > 1 << 20) return 1 << 20;
    return static_cast<int>(rl.rlim_cur);
}

// Async-signal-safe: runs in the forked child.
void mark_close_on_exec_from(int first, int max_fd) {
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    for (int fd = first; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

std::expected<Spawned, int> spawn_here(const std::filesystem::path& exe, const std::filesystem::path& config) {
    std::string prog = exe.native();
    std::string cfg = config.native();
    std::vector<char*> argv = {prog.data(), const_cast<char*>("--config"), cfg.data(), nullptr};

    int err_pipe[2];
    int exec_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
    if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(err_pipe[0]);
        ::close(err_pipe[1]);
        return std::unexpected(e);
    }
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const int max_fd = highest_fd_bound();
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        // Child: only async-signal-safe calls until exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
        }
        ::dup2(err_pipe[1], 2);
        // Only the three standard streams cross the exec, whatever else is open without
        // close-on-exec (a library's descriptor, one opened by another thread meanwhile).
        mark_close_on_exec_from(3, max_fd);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(prog.c_str(), argv.data(), environ);
        int e = errno;
        (void)!::write(exec_pipe[1], &e, sizeof e);
        ::_exit(127);
    }
    int fork_errno = errno;
    if (devnull >= 0) ::close(devnull);
    ::close(err_pipe[1]);
    ::close(exec_pipe[1]);
    if (pid < 0) {
        ::close(err_pipe[0]);
        ::close(exec_pipe[0]);
        return std::unexpected(fork_errno);
    }
    int child_errno = 0;
    ssize_t n;
    while ((n = ::read(exec_pipe[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {}
    ::close(exec_pipe[0]);
    if (n > 0) {
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
        ::close(err_pipe[0]);
        return std::unexpected(child_errno);
    }
    return Spawned{pid, err_pipe[0]};
}

std::expected<Spawned, int> spawn_daemon(const std::filesystem::path& exe, const std::filesystem::path& config) {
    std::expected<Spawned, int> result = std::unexpected(0);
    SpawnThread::run([&] { result = spawn_here(exe, config); });
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Configuration file.

std::expected<std::string, foundation::Error> render_config(const TransferdConfig& config) {
    const std::string& logs = config.log_directory.native();
    const std::string& runtime = config.runtime_log_dir.native();
    if (!valid_utf8(logs) || !valid_utf8(runtime))
        return std::unexpected(foundation::Error("path contains invalid UTF-8 characters"));
    ConfigFile file{logs, config.log_level, config.address_ip, config.port,
                    ConfigFile::DralRuntime{ConfigFile::DralRuntime::Log{runtime}, config.use_embedded}};
    return foundation::json::write_pretty(file);
}

namespace {

// Creates the folder 0700 or checks an existing one: it must be our own real folder, never a link or a
// folder another user could swap files in, and is narrowed to 0700. 0 or an error number.
int own_private_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (st.st_uid != ::geteuid()) return EPERM;
    if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return errno;
    return 0;
}

}  // namespace

std::expected<void, foundation::Error> write_config_file(const std::filesystem::path& folder,
                                                         const TransferdConfig& config) {
    auto document = render_config(config);
    if (!document) return std::unexpected(document.error());
    const auto path = folder / "transferd.json";
    auto fail = [&](int err) {
        return std::unexpected(foundation::Error(fmt::format("Failed to write config file: {}", path.native()), os_error(err)));
    };
    if (int err = own_private_folder(folder); err != 0) return fail(err);

    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(errno);
    if (::fchmod(fd, 0600) != 0) {
        int e = errno;
        ::close(fd);
        return fail(e);
    }
    std::string_view rest = *document;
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

std::uint16_t client_port(const char* env_value, std::uint16_t probed) {
    if (!env_value) return probed;
    std::string_view v = env_value;
    if (!valid_utf8(v)) return probed;
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return probed;
    std::uint32_t value = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return probed;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return probed;
    }
    return static_cast<std::uint16_t>(value);
}

std::filesystem::path default_executable() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) core::executor::fatal(fmt::format("Failed to find transferd file path: {}", ec.message()));
    return self.parent_path() / "transferd" / "sbin" / "transferd";
}

std::filesystem::path default_config_folder() {
    if (auto run = foundation::xdg::runtime_dir()) return *run / "orvane-desktop";
    if (auto cfg = foundation::xdg::config_home()) return *cfg / "orvane-desktop" / "run";
    return std::filesystem::path("/.config/orvane-desktop/run");
}

// ---------------------------------------------------------------------------------------------------
// Launcher.

namespace server {

TransferD::TransferD(TransferServiceClient client, std::filesystem::path executable, TransferdConfig config,
                     std::filesystem::path config_folder)
    : client_(std::move(client)), executable_(std::move(executable)), config_(std::move(config)),
      config_folder_(std::move(config_folder)) {}

TransferD::~TransferD() {
    std::lock_guard lock(mutex_);
    remove_launch_folder();
}

std::shared_ptr<TransferD> TransferD::start(Options options) {
    auto port = probe_free_port();
    if (!port) core::executor::fatal(port.error().display());

    TransferdConfig config;
    config.log_level = options.log_level;
    config.log_directory = options.logs_dir;
    config.runtime_log_dir = options.runtime_log_dir.value_or(options.logs_dir);
    config.port = *port;
    config.use_embedded = true;

    auto executable = options.executable.empty() ? default_executable() : options.executable;
    auto folder = options.config_folder.empty() ? default_config_folder() : options.config_folder;

    const std::uint16_t cport = client_port(std::getenv("ORVANE_TRANSFERD_PORT"), *port);
    const std::string endpoint = fmt::format("grpc://127.0.0.1:{}", cport);
    auto client = TransferServiceClient::connect_lazy(endpoint);
    if (!client) {
        OV_ERROR(kClient, fmt::format("Failed to create transport channel: {}", client.error().display()));
        core::executor::fatal("Failed to initialize transferd client");
    }

    std::shared_ptr<TransferD> self(new TransferD(std::move(*client), std::move(executable), std::move(config), std::move(folder)));
    self->launch();
    {
        std::lock_guard lock(self->mutex_);
        if (self->cell_.state == State::Failed)
            OV_ERROR(kServer, fmt::format("Failed to start transferd: {}", self->cell_.error->alternate()));
    }
    return self;
}

void TransferD::launch() {
    telemetry::Span span(telemetry::Level::Info, kServer, "Start transferd");
    auto entered = span.enter();
    std::lock_guard lock(mutex_);
    cell_ = Cell{State::Starting, nullptr, std::nullopt};

    // Each launch gets its own new folder: two launchers never read each other's file (and port).
    remove_launch_folder();
    if (int err = own_private_folder(config_folder_); err != 0) {
        cell_ = Cell{State::Failed, nullptr,
                     foundation::Error(fmt::format("Failed to create config folder: {}", config_folder_.native()), os_error(err))};
        return;
    }
    std::string pattern = (config_folder_ / "launch-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) {
        cell_ = Cell{State::Failed, nullptr,
                     foundation::Error(fmt::format("Failed to create config folder: {}", pattern), os_error(errno))};
        return;
    }
    launch_folder_ = pattern;
    if (auto written = write_config_file(launch_folder_, config_); !written) {
        cell_ = Cell{State::Failed, nullptr, written.error()};
        return;
    }
    auto spawned = spawn_daemon(executable_, launch_folder_ / "transferd.json");
    if (!spawned) {
        cell_ = Cell{State::Failed, nullptr,
                     foundation::Error(fmt::format("Failed to start server: {}", executable_.native()), os_error(spawned.error()))};
        return;
    }
    auto process = std::make_shared<TransferdProcess>();
    process->child = std::make_unique<ChildHandle>(spawned->pid);
    int cancel_fd = ::eventfd(0, EFD_CLOEXEC);
    if (cancel_fd >= 0) {
        int fd = spawned->stderr_fd;
        int cfd = ::dup(cancel_fd);
        auto task = core::executor::spawn_blocking([fd, cfd] { read_stderr(fd, cfd); });
        process->stderr_reader = TransferdProcess::Reader{std::move(task), cancel_fd};
    } else {
        ::close(spawned->stderr_fd);
    }
    cell_ = Cell{State::Running, std::move(process), std::nullopt};
}

void TransferD::shutdown() {
    std::lock_guard lock(mutex_);
    Cell taken = std::move(cell_);
    cell_ = Cell{};
    if (taken.state == State::Running && taken.process) taken.process->stop();
    remove_launch_folder();
}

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
    app->insert_global<TransferD>(start(std::move(options)));
}

void TransferD::shutdown(const std::shared_ptr<core::AppState>& app, bool) { global(*app)->shutdown(); }

std::shared_ptr<TransferD> TransferD::global(const core::AppState& app) { return app.require_global<TransferD>(); }

std::optional<int> TransferD::pid() const {
    std::lock_guard lock(mutex_);
    if (cell_.state != State::Running || !cell_.process) return std::nullopt;
    std::lock_guard child_lock(cell_.process->child_mutex);
    if (!cell_.process->child) return std::nullopt;
    return cell_.process->child->pid();
}

}  // namespace server

TransferServiceClient transferd_client(const core::AppState& app) {
    return app.require_global<server::TransferD>()->client();
}

std::filesystem::path config_folder_for(const std::filesystem::path& app_config_dir) {
    if (auto run = foundation::xdg::runtime_dir()) return *run / app_config_dir.filename();
    return app_config_dir / "run";
}

}  // namespace transferd
