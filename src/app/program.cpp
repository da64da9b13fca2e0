#include "app/program.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
}  // namespace

std::size_t reap_inherited_children() {
    const pid_t self = ::getpid();
    std::vector<pid_t> children;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (parent_in_stat(stat) == self) children.push_back(static_cast<pid_t>(std::atol(name.c_str())));
    }
    if (children.empty()) return 0;
    // A child's pid stays ours until it is reaped, so each wait takes exactly that child.
    std::thread([children] {
        for (const pid_t pid : children)
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
    }).detach();
    return children.size();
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
