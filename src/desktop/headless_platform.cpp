#include "desktop/headless_platform.hpp"

#include <nlohmann/json.hpp>

#include "foundation/utf8.hpp"
#include "foundation/xdg.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "core/build_info.hpp"
#include "desktop/open.hpp"
#include "desktop/reveal.hpp"
#include "language/language.hpp"
#include "telemetry/telemetry.hpp"

namespace desktop {

using PathAnswer = DialogScript::PathAnswer;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "orvane_desktop::orvane_desktop::platform";
// emitted_events() holds at least this many of the latest events (and at most twice as many).
constexpr std::size_t kKeptEvents = 4096;

using foundation::env_text;


// Event names follow the front-end's rules: letters, digits, '-', '/', ':' and '_'.
bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
    return true;
}

// Every text of the payload (keys included) is valid UTF-8, so the payload can be written as text.
bool writable_text(const nlohmann::ordered_json& v) {
    switch (v.type()) {
        case nlohmann::ordered_json::value_t::string: return foundation::valid_utf8(v.get_ref<const std::string&>());
        case nlohmann::ordered_json::value_t::object:
            for (auto it = v.begin(); it != v.end(); ++it)
                if (!foundation::valid_utf8(it.key()) || !writable_text(it.value())) return false;
            return true;
        case nlohmann::ordered_json::value_t::array:
            for (const auto& e : v)
                if (!writable_text(e)) return false;
            return true;
        default: return true;
    }
}

class PoolRunner final : public core::MainThreadRunner {
public:
    PoolRunner() : pool_(1) {}
    ~PoolRunner() override { pool_.join(); }
    void run_on_main_thread(std::function<void()> task) override {
        boost::asio::post(pool_, [t = std::move(task)] {
            try {
                t();
            } catch (...) {
            }
        });
    }

private:
    boost::asio::thread_pool pool_;
};

}  // namespace

// ---------------------------------------------------------------- dialog script

void DialogScript::answer_open(OpenAnswer a) {
    std::lock_guard l(m_);
    open_.push_back(std::move(a));
}
void DialogScript::answer_open(std::vector<fs::path> paths) {
    answer_open([paths](const core::OpenDialogRequest&) { return core::OpenDialogResult(paths); });
}
void DialogScript::answer_folder(PathAnswer a) {
    std::lock_guard l(m_);
    folder_.push_back(std::move(a));
}
void DialogScript::answer_folder(fs::path p) {
    answer_folder([p] { return core::PathDialogResult(p); });
}
void DialogScript::answer_save(PathAnswer a) {
    std::lock_guard l(m_);
    save_.push_back(std::move(a));
}
void DialogScript::answer_save(fs::path p) {
    answer_save([p] { return core::PathDialogResult(p); });
}
void DialogScript::answer_message(MessageAnswer a) {
    std::lock_guard l(m_);
    message_.push_back(std::move(a));
}
void DialogScript::answer_message_choice(bool yes) {
    answer_message([yes](const RecordedMessageDialog&) { return yes; });
}

namespace {
template <typename T>
std::optional<T> take(std::mutex& m, std::deque<T>& q) {
    std::lock_guard l(m);
    if (q.empty()) return std::nullopt;
    T v = std::move(q.front());
    q.pop_front();
    return v;
}
}  // namespace

std::optional<DialogScript::OpenAnswer> DialogScript::next_open() { return take(m_, open_); }
std::optional<DialogScript::PathAnswer> DialogScript::next_folder() { return take(m_, folder_); }
std::optional<DialogScript::PathAnswer> DialogScript::next_save() { return take(m_, save_); }
std::optional<DialogScript::MessageAnswer> DialogScript::next_message() { return take(m_, message_); }

// ---------------------------------------------------------------- platform

class HeadlessPlatform::GateGuard {
public:
    explicit GateGuard(std::atomic<bool>& gate) : gate_(&gate) {}
    GateGuard(GateGuard&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    ~GateGuard() {
        if (gate_ != nullptr) gate_->store(false);
    }

private:
    std::atomic<bool>* gate_;
};

HeadlessPlatform::HeadlessPlatform(HeadlessOptions options)
    : options_(std::move(options)), runner_(std::make_shared<PoolRunner>()) {}

HeadlessPlatform::~HeadlessPlatform() = default;

bool HeadlessPlatform::try_take_gate() {
    bool expected = false;
    return gate_taken_.compare_exchange_strong(expected, true);
}

void HeadlessPlatform::exit_app() {
    ++exit_requests_;
    if (options_.on_exit) options_.on_exit();
}

void HeadlessPlatform::restart_app() {
    ++restart_requests_;
    if (options_.on_restart) options_.on_restart();
}

void HeadlessPlatform::show_main_window() { visible_ = true; }
void HeadlessPlatform::hide_main_window() { visible_ = false; }
std::optional<core::MonitorInfo> HeadlessPlatform::current_monitor() { return std::nullopt; }
std::vector<core::MonitorInfo> HeadlessPlatform::available_monitors() { return {}; }

std::expected<void, foundation::Error> HeadlessPlatform::open_with_default_app(std::string target) {
    {
        std::lock_guard l(m_);
        opened_.push_back(target);
    }
    // The same launch as with a window: the desktop's handler, without a shell.
    return desktop::open_with_default_app(target);
}

std::expected<fs::path, foundation::Error> HeadlessPlatform::resolve_resource_executable(std::string_view name) {
    auto exe = current_exe_path();
    if (!exe)
        return std::unexpected(foundation::Error(fmt::format("Executable resource not found: \"{}\"", name), exe.error()));
    return exe->parent_path() / fs::path(std::string(name));
}

core::executor::Task<core::OpenDialogResult> HeadlessPlatform::show_open_dialog(core::OpenDialogRequest request) {
    auto self = shared_from_this();
    show_main_window();
    if (!try_take_gate()) co_return core::DialogBusy{};
    GateGuard guard(gate_taken_);
    {
        std::lock_guard l(m_);
        open_dialogs_.push_back(request);
    }
    auto answer = script_.next_open();
    if (!answer) co_return core::NoSelection{};
    std::function<core::OpenDialogResult()> job = [a = std::move(*answer), request] { return a(request); };
    core::OpenDialogResult result = co_await core::executor::run_blocking(std::move(job));
    // A single choice comes back as a list of one path.
    if (auto* paths = std::get_if<std::vector<fs::path>>(&result)) {
        if (paths->empty()) co_return core::NoSelection{};
        if (!request.multiple) paths->resize(1);
    }
    co_return result;
}

core::executor::Task<core::PathDialogResult> HeadlessPlatform::pick_folder() {
    auto self = shared_from_this();
    show_main_window();
    if (!try_take_gate()) co_return core::DialogBusy{};
    GateGuard guard(gate_taken_);
    auto answer = script_.next_folder();
    if (!answer) co_return core::NoSelection{};
    PathAnswer job = std::move(*answer);
    core::PathDialogResult result = co_await core::executor::run_blocking(std::move(job));
    co_return result;
}

core::executor::Task<core::PathDialogResult> HeadlessPlatform::show_save_dialog(std::vector<core::FileFilter> filters,
                                                                          std::optional<std::string> suggested_name) {
    auto self = shared_from_this();
    show_main_window();
    if (!try_take_gate()) co_return core::DialogBusy{};
    GateGuard guard(gate_taken_);
    {
        std::lock_guard l(m_);
        save_dialogs_.push_back(RecordedSaveDialog{std::move(filters), std::move(suggested_name)});
    }
    auto answer = script_.next_save();
    if (!answer) co_return core::NoSelection{};
    PathAnswer job = std::move(*answer);
    core::PathDialogResult result = co_await core::executor::run_blocking(std::move(job));
    co_return result;
}

core::executor::Task<core::MessageDialogResult> HeadlessPlatform::show_message_dialog(core::MessageKind kind, std::string title,
                                                                                std::string message,
                                                                                core::MessageButtons buttons) {
    auto self = shared_from_this();
    show_main_window();
    if (!try_take_gate()) co_return std::nullopt;
    GateGuard guard(gate_taken_);
    RecordedMessageDialog d{kind, std::string(language::translate(title)), std::string(language::translate(message)),
                            std::move(buttons)};
    {
        std::lock_guard l(m_);
        message_dialogs_.push_back(d);
    }
    auto answer = script_.next_message();
    if (!answer) co_return false;
    std::function<bool()> job = [a = std::move(*answer), d] { return a(d); };
    bool yes = co_await core::executor::run_blocking(std::move(job));
    co_return yes;
}

void HeadlessPlatform::reveal_in_file_manager(std::string path) {
    auto target = reveal_target(path);
    if (!target) return;
    {
        std::lock_guard l(m_);
        revealed_.push_back(target->string());
    }
    if (options_.file_manager) options_.file_manager(*target);
}

void HeadlessPlatform::setup_tray_and_menus() { ++tray_rebuilds_; }

std::string HeadlessPlatform::app_name() { return std::string(core::build_info::app_name()); }
std::string_view HeadlessPlatform::os_name() { return options_.os_name ? std::string_view(*options_.os_name) : "Linux"; }

std::expected<core::OsVersion, foundation::Error> HeadlessPlatform::os_version() {
    if (options_.os_version) return *options_.os_version;
    struct utsname u {};
    if (uname(&u) != 0)
        return std::unexpected(foundation::Error(
            fmt::format("Failed to get Linux version: {}", std::error_code(errno, std::system_category()).message())));
    // "6.1.0-13-amd64" -> 6, 1, 0
    unsigned parts[3] = {0, 0, 0};
    std::string_view r = u.release;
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

core::AppVersion HeadlessPlatform::app_version() {
    return options_.app_version ? *options_.app_version : core::build_info::app_version();
}
std::string_view HeadlessPlatform::build_commit() {
    return options_.commit ? std::string_view(*options_.commit) : core::build_info::commit();
}
std::string_view HeadlessPlatform::build_number() {
    return options_.build_number ? std::string_view(*options_.build_number) : core::build_info::build_number();
}

std::expected<fs::path, foundation::Error> HeadlessPlatform::current_exe_path() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(foundation::Error(ec.message()));
    return p;
}

void HeadlessPlatform::emit_event(core::AppEvent event) {
    if (!valid_event_name(event.name)) {
        OV_ERROR(kTarget, fmt::format("Failed to emit event: invalid event name {}", event.name));
        return;
    }
    // A payload that could not be written as text is refused like a window would refuse it; the text
    // itself is only made when a listener of the back end wants it.
    if (!writable_text(*event.payload)) {
        try {
            (void)event.payload->dump();
            OV_ERROR(kTarget, "Failed to emit event: invalid UTF-8");
        } catch (const std::exception& e) {
            OV_ERROR(kTarget, fmt::format("Failed to emit event: {}", e.what()));
        }
        return;
    }
    std::vector<std::function<void(const core::AppEvent&)>> frontend;
    std::vector<std::uint32_t> ids;
    core::EventDispatcher dispatcher;
    {
        std::lock_guard l(m_);
        events_.push_back(event);
        // Only the latest are kept, so a long run does not grow without end; dropped in halves so
        // that recording stays cheap.
        if (events_.size() >= 2 * kKeptEvents)
            events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(kKeptEvents));
        if (!frontend_listeners_.empty()) frontend = frontend_listeners_;
        auto [b, e] = listeners_.equal_range(event.name);
        for (auto it = b; it != e; ++it) ids.push_back(it->second);
        if (!ids.empty()) dispatcher = dispatcher_;
    }
    for (auto& f : frontend) f(event);
    if (dispatcher) {
        const std::string text = event.payload->dump();
        for (auto id : ids) dispatcher(id, text);
    }
}

std::uint32_t HeadlessPlatform::listen_event(std::string name) {
    if (!valid_event_name(name)) core::executor::fatal(fmt::format("invalid event name: {}", name));
    std::lock_guard l(m_);
    std::uint32_t id = next_listener_++;
    listeners_.emplace(std::move(name), id);
    return id;
}

void HeadlessPlatform::show_notification(std::string title_key, std::string body, std::optional<std::string> icon,
                                         std::optional<std::string>) {
    RecordedNotification n{std::string(language::translate(title_key)), std::move(body), std::move(icon)};
    OV_INFO(kTarget, "Notification", telemetry::field("title", n.title), telemetry::field("body", n.body));
    std::lock_guard l(m_);
    notifications_.push_back(std::move(n));
}

std::shared_ptr<core::MainThreadRunner> HeadlessPlatform::main_thread_runner() { return runner_; }

void HeadlessPlatform::set_event_dispatcher(core::EventDispatcher dispatcher) {
    std::lock_guard l(m_);
    dispatcher_ = std::move(dispatcher);
}

fs::path HeadlessPlatform::app_config_dir() {
    auto base = xdg::config_home();
    if (!base) core::executor::fatal("Failed to get app config directory");
    return *base / options_.identifier;
}

fs::path HeadlessPlatform::logs_dir() {
    auto base = xdg::config_home();
    if (!base) core::executor::fatal("Failed to get app config directory.");
    return *base / options_.identifier / "logs";
}

fs::path HeadlessPlatform::download_dir() {
    auto d = xdg::download_dir();
    if (!d) core::executor::fatal("Failed to get download directory.");
    return *d;
}

fs::path HeadlessPlatform::sync_dir() { return app_config_dir() / "sync"; }
fs::path HeadlessPlatform::storage_dir() { return app_config_dir() / "storage"; }

fs::path HeadlessPlatform::settings_file_path() {
    if (auto v = env_text("ORVANE_SETTINGS_PATH")) return fs::path(*v);
    return app_config_dir() / "settings.json";
}

fs::path HeadlessPlatform::settings_overrides_path() {
    if (auto v = env_text("ORVANE_SETTINGS_OVERRIDES_PATH")) return fs::path(*v);
    return app_config_dir() / "defaults.json";
}

std::vector<core::AppEvent> HeadlessPlatform::emitted_events() const {
    std::lock_guard l(m_);
    return events_;
}

void HeadlessPlatform::on_frontend_event(std::function<void(const core::AppEvent&)> listener) {
    std::lock_guard l(m_);
    frontend_listeners_.push_back(std::move(listener));
}

void HeadlessPlatform::send_from_frontend(const std::string& name, std::string_view payload) {
    std::vector<std::uint32_t> ids;
    core::EventDispatcher dispatcher;
    {
        std::lock_guard l(m_);
        auto [b, e] = listeners_.equal_range(name);
        for (auto it = b; it != e; ++it) ids.push_back(it->second);
        dispatcher = dispatcher_;
    }
    if (dispatcher)
        for (auto id : ids) dispatcher(id, payload);
}

std::vector<RecordedNotification> HeadlessPlatform::notifications() const {
    std::lock_guard l(m_);
    return notifications_;
}
std::vector<RecordedMessageDialog> HeadlessPlatform::message_dialogs() const {
    std::lock_guard l(m_);
    return message_dialogs_;
}
std::vector<RecordedSaveDialog> HeadlessPlatform::save_dialogs() const {
    std::lock_guard l(m_);
    return save_dialogs_;
}
std::vector<core::OpenDialogRequest> HeadlessPlatform::open_dialogs() const {
    std::lock_guard l(m_);
    return open_dialogs_;
}
std::vector<std::string> HeadlessPlatform::opened_targets() const {
    std::lock_guard l(m_);
    return opened_;
}
std::vector<std::string> HeadlessPlatform::revealed_paths() const {
    std::lock_guard l(m_);
    return revealed_;
}

}  // namespace desktop
