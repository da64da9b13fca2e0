#pragma once
// The platform without a window system: XDG folders, recorded front-end events forwarded to
// listeners, dialogs answered by a script, notifications written to the log.
#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/platform.hpp"
#include "foundation/xdg.hpp"

namespace desktop {

struct HeadlessOptions {
    // The application's identifier: the configuration folder is $XDG_CONFIG_HOME/<identifier>.
    std::string identifier = "com.zelmora.orvane-desktop";
    std::function<void()> on_exit;     // exit_app: ask the owner of the process to end with code 0
    std::function<void()> on_restart;  // restart_app
    // Shows a prepared reveal target (desktop::show_in_file_manager in the program); none: recorded only.
    std::function<void(const std::filesystem::path&)> file_manager;
    // Build and system values to report instead of the real ones (tests).
    std::optional<std::string> os_name;
    std::optional<std::expected<core::OsVersion, foundation::Error>> os_version;
    std::optional<core::AppVersion> app_version;
    std::optional<std::string> commit;
    std::optional<std::string> build_number;
};

struct RecordedNotification {
    std::string title;  // translated title key
    std::string body;
    std::optional<std::string> icon;
};

struct RecordedMessageDialog {
    core::MessageKind kind;
    std::string title;    // translated
    std::string message;  // translated
    core::MessageButtons buttons;
};

struct RecordedSaveDialog {
    std::vector<core::FileFilter> filters;
    std::optional<std::string> suggested_name;
};

// Answers for the dialogs, taken in order; with nothing scripted the user "cancels".
// An answer runs on the blocking pool, so a script may block to keep a dialog open.
class DialogScript {
public:
    using OpenAnswer = std::function<core::OpenDialogResult(const core::OpenDialogRequest&)>;
    using PathAnswer = std::function<core::PathDialogResult()>;
    using MessageAnswer = std::function<bool(const RecordedMessageDialog&)>;

    void answer_open(OpenAnswer a);
    void answer_open(std::vector<std::filesystem::path> paths);
    void answer_folder(PathAnswer a);
    void answer_folder(std::filesystem::path p);
    void answer_save(PathAnswer a);
    void answer_save(std::filesystem::path p);
    void answer_message(MessageAnswer a);
    void answer_message_choice(bool yes);

    std::optional<OpenAnswer> next_open();
    std::optional<PathAnswer> next_folder();
    std::optional<PathAnswer> next_save();
    std::optional<MessageAnswer> next_message();

private:
    std::mutex m_;
    std::deque<OpenAnswer> open_;
    std::deque<PathAnswer> folder_;
    std::deque<PathAnswer> save_;
    std::deque<MessageAnswer> message_;
};

class HeadlessPlatform final : public core::Platform, public std::enable_shared_from_this<HeadlessPlatform> {
public:
    explicit HeadlessPlatform(HeadlessOptions options = {});
    ~HeadlessPlatform() override;

    // core::Platform
    void exit_app() override;
    void restart_app() override;
    void show_main_window() override;
    void hide_main_window() override;
    void open_devtools() override {}  // no window, no inspector
    std::optional<core::MonitorInfo> current_monitor() override;
    std::vector<core::MonitorInfo> available_monitors() override;
    std::expected<void, foundation::Error> open_with_default_app(std::string target) override;
    std::expected<std::filesystem::path, foundation::Error> resolve_resource_executable(std::string_view name) override;
    core::executor::Task<core::OpenDialogResult> show_open_dialog(core::OpenDialogRequest request) override;
    core::executor::Task<core::PathDialogResult> pick_folder() override;
    core::executor::Task<core::PathDialogResult> show_save_dialog(std::vector<core::FileFilter> filters,
                                                            std::optional<std::string> suggested_name) override;
    void reveal_in_file_manager(std::string path) override;
    void setup_tray_and_menus() override;
    std::string app_name() override;
    std::string_view os_name() override;
    std::expected<core::OsVersion, foundation::Error> os_version() override;
    core::AppVersion app_version() override;
    std::string_view build_commit() override;
    std::string_view build_number() override;
    std::expected<std::filesystem::path, foundation::Error> current_exe_path() override;
    core::executor::Task<core::MessageDialogResult> show_message_dialog(core::MessageKind kind, std::string title,
                                                                  std::string message,
                                                                  core::MessageButtons buttons) override;
    void emit_event(core::AppEvent event) override;
    std::uint32_t listen_event(std::string name) override;
    void show_notification(std::string title_key, std::string body, std::optional<std::string> icon,
                           std::optional<std::string> second_extra) override;
    void init_hook() override {}
    std::shared_ptr<core::MainThreadRunner> main_thread_runner() override;
    void set_event_dispatcher(core::EventDispatcher dispatcher) override;
    std::filesystem::path app_config_dir() override;
    std::filesystem::path logs_dir() override;
    std::filesystem::path download_dir() override;
    std::filesystem::path sync_dir() override;
    std::filesystem::path storage_dir() override;
    std::filesystem::path settings_file_path() override;
    std::filesystem::path settings_overrides_path() override;

    // What a test or the headless program can observe and drive.
    DialogScript& dialogs() { return script_; }
    std::vector<core::AppEvent> emitted_events() const;
    // Front-end stand-in: called for every emitted event (after it was recorded).
    void on_frontend_event(std::function<void(const core::AppEvent&)> listener);
    // An event sent by the front-end: delivered to every listen_event identifier of that name.
    void send_from_frontend(const std::string& name, std::string_view payload);
    std::vector<RecordedNotification> notifications() const;
    std::vector<RecordedMessageDialog> message_dialogs() const;
    std::vector<core::OpenDialogRequest> open_dialogs() const;
    std::vector<RecordedSaveDialog> save_dialogs() const;
    std::vector<std::string> opened_targets() const;
    // The targets reveal_in_file_manager chose (after the envelope and nearest-ancestor rules).
    std::vector<std::string> revealed_paths() const;
    int exit_requests() const noexcept { return exit_requests_.load(); }
    int restart_requests() const noexcept { return restart_requests_.load(); }
    int tray_rebuilds() const noexcept { return tray_rebuilds_.load(); }
    bool main_window_visible() const noexcept { return visible_.load(); }

private:
    // The one-permit gate: a second dialog while one waits for the user is answered "busy".
    class GateGuard;
    bool try_take_gate();

    HeadlessOptions options_;
    DialogScript script_;
    std::atomic<bool> gate_taken_{false};
    mutable std::mutex m_;
    std::vector<core::AppEvent> events_;
    std::vector<std::function<void(const core::AppEvent&)>> frontend_listeners_;
    std::multimap<std::string, std::uint32_t> listeners_;
    std::uint32_t next_listener_ = 1;
    core::EventDispatcher dispatcher_;
    std::vector<RecordedNotification> notifications_;
    std::vector<RecordedMessageDialog> message_dialogs_;
    std::vector<core::OpenDialogRequest> open_dialogs_;
    std::vector<RecordedSaveDialog> save_dialogs_;
    std::vector<std::string> opened_;
    std::vector<std::string> revealed_;
    std::atomic<int> exit_requests_{0};
    std::atomic<int> restart_requests_{0};
    std::atomic<int> tray_rebuilds_{0};
    std::atomic<bool> visible_{false};
    std::shared_ptr<core::MainThreadRunner> runner_;
};

// Folder rules, shared with the rest of the system.
namespace xdg = foundation::xdg;

}  // namespace desktop
