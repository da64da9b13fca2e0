#include "app/program.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/lifecycle.hpp"
#include "core/app_state.hpp"
#include "core/build_info.hpp"
#include "telemetry/telemetry.hpp"

namespace app {

std::string user_agent(const core::AppVersion& version) {
    return fmt::format("Zelmora Orvane for desktop/{}", version.text());
}

std::optional<std::string> command_line_answer(const std::vector<std::string>& args) {
    if (args.size() < 2) return std::nullopt;
    const std::string& first = args[1];
    if (first == "--version" || first == "-V") {
        return fmt::format("orvane-desktop {} (build {}, commit {})\n", core::build_info::app_version().text(),
                           core::build_info::build_number(), core::build_info::commit());
    }
    if (first == "--help" || first == "-h") {
        return std::string(
            "Usage: orvane-desktop [LINK]\n"
            "       orvane-desktop --help | --version\n"
            "\n"
            "Zelmora Orvane, a desktop client for high-speed file transfer. With a display it opens its\n"
            "window and tray icon; without one, or with ORVANE_HEADLESS set, it runs headless. One instance\n"
            "runs per user: a second start hands its arguments to the running one and ends, and a single\n"
            "orvane: LINK reaches it as a link to open. SIGINT or SIGTERM stop it.\n"
            "\n"
            "  -h, --help     show this help and exit\n"
            "  -V, --version  show the version and exit\n"
            "\n"
            "Environment, files and exit codes: orvane-desktop(1).\n");
    }
    return std::nullopt;
}

bool deliver_deep_link(const std::shared_ptr<core::AppState>& app, const std::vector<std::string>& args) {
    auto link = desktop::deep_link_of(args);
    if (!link) return false;
    app->platform()->emit_event(core::AppEvent{std::string(kDeepLinkEvent), std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json::array({*link}))});
    return true;
}

void on_second_start(const std::shared_ptr<core::AppState>& app, const desktop::SecondStart& start) {
    // Neither the arguments nor the link are logged: a link can carry session identifiers.
    OV_INFO(kTarget, "Second instance started", telemetry::field("args", start.args.size()),
            telemetry::field("deep_link", desktop::deep_link_of(start.args).has_value()));
    deliver_deep_link(app, start.args);
    app->platform()->show_main_window();
}

namespace {

// The parent process id in a /proc/<pid>/stat text (the field after the state).
pid_t parent_in_stat(const std::string& stat) {
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) return 0;
    return static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
}

// This process's children, from /proc.
std::vector<pid_t> own_children() {
    const pid_t self = ::getpid();
    std::vector<pid_t> children;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and the read, which then fails with ESRCH: through
        // getline (a stream's guarded read) that is an empty text, never an exception.
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        if (parent_in_stat(stat) == self) children.push_back(static_cast<pid_t>(std::atol(name.c_str())));
    }
    return children;
}

// A child that has exited (a zombie included) no longer has an executable.
std::filesystem::path executable_of(pid_t pid) {
    std::error_code ec;
    return std::filesystem::read_symlink(std::filesystem::path("/proc") / std::to_string(pid) / "exe", ec);
}

// A process of the web view (the engine names its executables WebKit...).
bool is_web_view_process(pid_t pid) { return executable_of(pid).filename().string().starts_with("WebKit"); }

void reap(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Handles through which each child's exit can be awaited without reaping it; a child whose handle
// cannot be had is left out (it is reaped, or its wait is done otherwise).
struct ExitHandles {
    std::vector<pid_t> pids;
    std::vector<pollfd> fds;
    explicit ExitHandles(const std::vector<pid_t>& children) {
        for (const pid_t pid : children) {
            // Through syscall(): this C library's header declares pidfd_open without C linkage.
            const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
            if (fd < 0) continue;
            pids.push_back(pid);
            fds.push_back({fd, POLLIN, 0});
        }
    }
    ~ExitHandles() {
        for (const auto& p : fds) ::close(p.fd);
    }
    ExitHandles(const ExitHandles&) = delete;
    ExitHandles& operator=(const ExitHandles&) = delete;
    std::size_t size() const { return fds.size(); }
    // Waits for the next exits (at most `timeout_ms`, -1: without limit); hands each exited child
    // to `exited` and drops it. False when the limit came first.
    bool next(int timeout_ms, const std::function<void(pid_t)>& exited) {
        const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
        if (ready < 0 && errno == EINTR) return true;
        if (ready <= 0) return false;
        for (std::size_t i = fds.size(); i-- > 0;) {
            if (fds[i].revents == 0) continue;
            exited(pids[i]);
            ::close(fds[i].fd);
            fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
            pids.erase(pids.begin() + static_cast<std::ptrdiff_t>(i));
        }
        return true;
    }
};

}  // namespace

std::size_t reap_inherited_children() {
    const std::vector<pid_t> children = own_children();
    if (children.empty()) return 0;
    // A web view process of the old image serves no window of this one; the old image ends those it
    // finds before the exec, and one it could not (started meanwhile, or still ending) ends here.
    // They keep the stop signals blocked as they found them at their start, so only SIGKILL ends them.
    for (const pid_t pid : children)
        if (is_web_view_process(pid)) ::kill(pid, SIGKILL);
    // A child's pid stays ours until it is reaped, so each wait takes exactly that child; one that
    // lives on holds up none of the others.
    auto handles = std::make_shared<ExitHandles>(children);
    for (const pid_t pid : children)
        if (std::find(handles->pids.begin(), handles->pids.end(), pid) == handles->pids.end()) std::thread(reap, pid).detach();
    if (handles->size() > 0)
        std::thread([handles] {
            while (handles->size() > 0) handles->next(-1, reap);
        }).detach();
    return children.size();
}

std::filesystem::path program_file() {
    std::error_code ec;
    std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    // The link of a program file that was removed or replaced since the start.
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    return path;
}

void name_process_after_program() {
    std::ifstream in("/proc/self/comm");
    std::string comm;
    std::getline(in, comm);
    if (comm != "exe") return;
    const std::string name = program_file().filename().string();
    if (!name.empty()) ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
}

RestartChildren end_children_for_restart(std::optional<pid_t> daemon, std::chrono::milliseconds limit) {
    RestartChildren out;
    std::vector<pid_t> waited;
    for (const pid_t pid : own_children()) {
        if (daemon && pid == *daemon) {
            waited.push_back(pid);
            continue;
        }
        // The web view's processes would outlive the window that the new image replaces. They keep
        // the stop signals blocked as they found them at their start, so only SIGKILL ends them.
        if (is_web_view_process(pid) && ::kill(pid, SIGKILL) == 0) {
            waited.push_back(pid);
            ++out.ended;
        }
    }
    ExitHandles handles(waited);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (handles.size() > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !handles.next(static_cast<int>(left.count()), [](pid_t) {})) break;
    }
    out.left = handles.pids;
    return out;
}

std::vector<int> open_descriptors() {
    std::vector<int> out;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return out;
    // The listing's own descriptor is not one of them.
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd > 2 && fd != own) out.push_back(fd);
    }
    ::closedir(dir);
    return out;
}

int reexec(char** argv, const std::vector<int>& keep) {
    // Libraries of the web view keep descriptors open without close-on-exec (/dev/urandom among
    // them); each new image would inherit them and open its own, one more set per restart.
    for (const int fd : open_descriptors())
        if (std::find(keep.begin(), keep.end(), fd) == keep.end()) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // The program's own file, so that the process keeps the program's name; a program removed since
    // (a package taken away) runs on from the kernel's handle of its image.
    const std::filesystem::path file = program_file();
    if (!file.empty() && ::access(file.c_str(), X_OK) == 0) ::execv(file.c_str(), argv);
    ::execv("/proc/self/exe", argv);
    return errno;
}

void StopRequests::post(Request r) {
    {
        std::lock_guard l(m_);
        if (first_) return;
        first_ = r;
    }
    cv_.notify_all();
    stop_.request_stop();
}

StopRequests::Request StopRequests::wait() {
    std::unique_lock l(m_);
    cv_.wait(l, [this] { return first_.has_value(); });
    return *first_;
}

}  // namespace app
