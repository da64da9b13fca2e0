/*
 * Answers platform queries from the supplied options first and from the build or the running
 * system otherwise. Front-end events reach listeners in two steps: identifiers are registered
 * under a name, and delivery looks them up and passes each to the one installed dispatcher, so the
 * dispatcher has to be set before events can arrive. One mutex guards the listeners, the
 * dispatcher and the recorded targets, and it is released before outside code runs; the gate and
 * the request counters are atomics instead.
 */
#include "desktop/platform_base.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/build_info.hpp"
#include "desktop/open.hpp"
#include "desktop/reveal.hpp"
#include "foundation/xdg.hpp"
#include "telemetry/telemetry.hpp"

namespace desktop {

namespace fs = std::filesystem;
namespace xdg = foundation::xdg;

namespace {
constexpr std::string_view kPlatformBaseTarget = "orvane_desktop::orvane_desktop::platform";
}  // namespace

bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
    return true;
}

PlatformBase::PlatformBase(PlatformOptions options) : options_(std::move(options)) {}
PlatformBase::~PlatformBase() = default;

std::optional<PlatformBase::GateGuard> PlatformBase::try_take_gate() {
    bool expected = false;
    // Test and set are one atomic step, so of two threads asking at once just one gets the permit.
    // The guard refers to gate_taken_ and therefore must not outlive this object.
    if (!gate_taken_.compare_exchange_strong(expected, true)) return std::nullopt;
    return GateGuard(gate_taken_);
}

void PlatformBase::exit_app() {
    // Counted before the callback, so the request shows up even when no callback is set.
    ++exit_requests_;
    if (options_.on_exit) options_.on_exit();
}

void PlatformBase::restart_app() {
    ++restart_requests_;
    if (options_.on_restart) options_.on_restart();
}

std::expected<void, foundation::Error> PlatformBase::open_with_default_app(std::string target) {
    {
        // The block ends the lock before the blocking open below; otherwise event delivery would
        // stall until the opener exits. The target stays recorded even if opening fails.
        std::lock_guard l(m_);
        opened_.push_back(target);
    }
    return desktop::open_with_default_app(target);
}

std::expected<fs::path, foundation::Error> PlatformBase::resolve_resource_executable(std::string_view name) {
    auto exe = current_exe_path();
    if (!exe)
        return std::unexpected(foundation::Error(fmt::format("Executable resource not found: \"{}\"", name), exe.error()));
    // The file is not looked up, so the result may not exist. An executable /opt/app/main with
    // name "tool" gives /opt/app/tool; an absolute name would replace the folder altogether.
    return exe->parent_path() / fs::path(std::string(name));
}

void PlatformBase::reveal_in_file_manager(std::string path) {
    auto target = reveal_target(path);
    // Without a target nothing is recorded and the callback is not called.
    if (!target) return;
    {
        std::lock_guard l(m_);
        revealed_.push_back(target->string());
    }
    if (options_.file_manager) options_.file_manager(*target);
}

std::string PlatformBase::app_name() { return std::string(core::build_info::app_name()); }
// The view points into options_, so it is valid only while this object lives.
std::string_view PlatformBase::os_name() { return options_.os_name ? std::string_view(*options_.os_name) : "Linux"; }

std::expected<core::OsVersion, foundation::Error> PlatformBase::os_version() {
    // The override may hold an error as well as a version, which lets a test take the failure
    // path.
    if (options_.os_version) return *options_.os_version;
    struct utsname u {};
    if (uname(&u) != 0)
        return std::unexpected(foundation::Error(
            fmt::format("Failed to get Linux version: {}", std::error_code(errno, std::system_category()).message())));
    // "6.1.0-13-amd64" -> 6, 1, 0
    unsigned parts[3] = {0, 0, 0};
    std::string_view r = u.release;
    // Each round reads one run of digits and goes on only past a dot, so "6.8-rc1" stops at the
    // dash and gives 6, 8, 0. Parts that are absent keep their zero.
    for (int i = 0; i < 3 && !r.empty(); ++i) {
        std::size_t n = 0;
        while (n < r.size() && r[n] >= '0' && r[n] <= '9') {
            parts[i] = parts[i] * 10 + static_cast<unsigned>(r[n] - '0');
            ++n;
        }
        if (n < r.size() && r[n] == '.') r.remove_prefix(n + 1);
        else break;
    }
    return core::OsVersion{parts[0], parts[1], parts[2]};
}

core::AppVersion PlatformBase::app_version() {
    return options_.app_version ? *options_.app_version : core::build_info::app_version();
}
std::string_view PlatformBase::build_commit() {
    return options_.commit ? std::string_view(*options_.commit) : core::build_info::commit();
}
std::string_view PlatformBase::build_number() {
    return options_.build_number ? std::string_view(*options_.build_number) : core::build_info::build_number();
}

std::expected<fs::path, foundation::Error> PlatformBase::current_exe_path() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(foundation::Error(ec.message()));
    return p;
}

std::optional<std::string> PlatformBase::event_text(const core::AppEvent& event) {
    if (!valid_event_name(event.name)) {
        OV_ERROR(kPlatformBaseTarget, fmt::format("Failed to emit event: invalid event name {}", event.name));
        return std::nullopt;
    }
    // Ready-made text wins over the payload and is passed on as it is, without a check that it is
    // JSON.
    if (event.text) return *event.text;
    if (!event.payload) {
        OV_ERROR(kPlatformBaseTarget, fmt::format("Failed to emit event: {} has no payload", event.name));
        return std::nullopt;
    }
    // dump throws when a string in the payload is not valid UTF-8; caught here, that costs one
    // event and does not reach the emitter.
    try {
        return event.payload->dump();
    } catch (const std::exception& e) {
        OV_ERROR(kPlatformBaseTarget, fmt::format("Failed to emit event: {}", e.what()));
        return std::nullopt;
    }
}

std::uint32_t PlatformBase::listen_event(std::string name) {
    // A bad name ends the program here, while event_text only logs it and drops the event.
    if (!valid_event_name(name)) core::executor::fatal(fmt::format("invalid event name: {}", name));
    std::lock_guard l(m_);
    std::uint32_t id = next_listener_++;
    // Several identifiers may share a name; the multimap keeps them in the order they were
    // registered.
    listeners_.emplace(std::move(name), id);
    return id;
}

void PlatformBase::set_event_dispatcher(core::EventDispatcher dispatcher) {
    std::lock_guard l(m_);
    dispatcher_ = std::move(dispatcher);
}

void PlatformBase::deliver_to_listeners(const std::string& name, std::string_view payload) {
    std::vector<std::uint32_t> ids;
    core::EventDispatcher dispatcher;
    {
        // Identifiers and dispatcher are copied under the lock and called after it. The mutex is
        // not recursive, so a handler that calls listen_event would deadlock if it were still
        // held. A listener added during delivery first sees the next event.
        std::lock_guard l(m_);
        auto [b, e] = listeners_.equal_range(name);
        for (auto it = b; it != e; ++it) ids.push_back(it->second);
        dispatcher = dispatcher_;
    }
    // With no dispatcher installed the event is dropped, not queued.
    if (dispatcher)
        for (auto id : ids) dispatcher(id, payload);
}

void PlatformBase::send_from_frontend(const std::string& name, std::string_view payload) {
    deliver_to_listeners(name, payload);
}

fs::path app_config_dir_for(const PlatformOptions& options) {
    auto base = xdg::config_home();
    if (!base) core::executor::fatal("Failed to get app config directory");
    return *base / options.identifier;
}

fs::path PlatformBase::app_config_dir() { return app_config_dir_for(options_); }

fs::path PlatformBase::logs_dir() {
    auto base = xdg::config_home();
    if (!base) core::executor::fatal("Failed to get app config directory.");
    return *base / options_.identifier / "logs";
}

fs::path PlatformBase::download_dir() {
    auto d = xdg::download_dir();
    if (!d) core::executor::fatal("Failed to get download directory.");
    return *d;
}

fs::path PlatformBase::sync_dir() { return app_config_dir() / "sync"; }
fs::path PlatformBase::storage_dir() { return app_config_dir() / "storage"; }

fs::path PlatformBase::settings_file_path() {
    // The variable replaces the whole file path, not just the folder, and the configuration folder
    // is then not consulted.
    if (auto v = foundation::env_text("ORVANE_SETTINGS_PATH")) return fs::path(*v);
    return app_config_dir() / "settings.json";
}

fs::path PlatformBase::settings_overrides_path() {
    if (auto v = foundation::env_text("ORVANE_SETTINGS_OVERRIDES_PATH")) return fs::path(*v);
    return app_config_dir() / "defaults.json";
}

std::vector<std::string> PlatformBase::opened_targets() const {
    // A copy is returned, so the caller can walk it while other threads add targets.
    std::lock_guard l(m_);
    return opened_;
}
std::vector<std::string> PlatformBase::revealed_paths() const {
    std::lock_guard l(m_);
    return revealed_;
}

}  // namespace desktop
