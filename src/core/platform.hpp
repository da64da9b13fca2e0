#pragma once
// Everything the shared components need of the desktop: windows, dialogs, notifications, folders,
// build and system information, front-end events and process exit. No toolkit type appears here.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/executor.hpp"
#include "foundation/error.hpp"

namespace core {

// A snapshot of one display.
struct MonitorInfo {
    std::optional<std::string> name;
    std::uint32_t width = 0;   // physical pixels
    std::uint32_t height = 0;
    std::string debug_text() const;  // "Monitor { name: …, size: …x… }"
};

// An event for the front-end: a name such as "zelmora-orvane://update-route" and its payload.
// The payload keeps member order so records that fix an order are delivered that way.
// An emitter that sends an event many times a second (a transfer's updates) may write the payload's
// text itself and leave `payload` empty: building the value only to print it cost more than the rest
// of a monitor message. A platform that needs the value reads it from `text`.
struct AppEvent {
    std::string name;
    std::shared_ptr<const nlohmann::ordered_json> payload;  // include <nlohmann/json.hpp> to read
    std::shared_ptr<const std::string> text;                // the payload's JSON text, when written so
    std::string subject;  // the record the event tells of (a transfer's uuid), when the emitter names it
};

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without dots
};

struct OpenDialogRequest {
    std::vector<FileFilter> filters;
    bool pick_files = true;         // false: folders
    bool pick_directories = false;  // callers set the opposite of pick_files; not read
    bool multiple = false;
};

enum class MessageKind : std::uint8_t { Info, Warning, Error };

struct MessageButtons {
    enum class Kind { Ok, OkCancel, YesNo, OkCustom, OkCancelCustom };
    Kind kind = Kind::Ok;
    std::string ok_label;      // OkCustom, OkCancelCustom
    std::string cancel_label;  // OkCancelCustom
};

// Dialog results: another dialog is open, the user cancelled, or the choice.
struct DialogBusy {
    bool operator==(const DialogBusy&) const = default;
};
struct NoSelection {
    bool operator==(const NoSelection&) const = default;
};
using OpenDialogResult = std::variant<DialogBusy, NoSelection, std::vector<std::filesystem::path>>;
using PathDialogResult = std::variant<DialogBusy, NoSelection, std::filesystem::path>;
using MessageDialogResult = std::optional<bool>;  // nullopt: busy

struct OsVersion {
    std::uint32_t major = 0, minor = 0, build = 0;
    bool operator==(const OsVersion&) const = default;
};
struct AppVersion {
    std::uint64_t major = 0, minor = 0, patch = 0;
    bool operator==(const AppVersion&) const = default;
    std::string text() const;  // "1.4.2"
};

// Runs one-shot tasks on the user-interface thread; only posts, never waits.
class MainThreadRunner {
public:
    virtual ~MainThreadRunner() = default;
    virtual void run_on_main_thread(std::function<void()> task) = 0;
};

// Called with the listener identifier and the event's payload text for each front-end event.
using EventDispatcher = std::function<void(std::uint32_t listener, std::string_view data)>;

class Platform {
public:
    virtual ~Platform() = default;

    // Process
    virtual void exit_app() = 0;     // ends the application with exit code 0
    virtual void restart_app() = 0;  // restarts the application
    // Main window
    virtual void show_main_window() = 0;
    virtual void hide_main_window() = 0;
    // Opens the web inspector of the main window; nothing when there is no main window.
    virtual void open_devtools() = 0;
    virtual std::optional<MonitorInfo> current_monitor() = 0;
    virtual std::vector<MonitorInfo> available_monitors() = 0;
    // Operating system
    virtual std::expected<void, foundation::Error> open_with_default_app(std::string target) = 0;
    // Fails with "Executable resource not found: \"<name>\"".
    virtual std::expected<std::filesystem::path, foundation::Error> resolve_resource_executable(std::string_view name) = 0;
    // Dialogs
    virtual core::executor::Task<OpenDialogResult> show_open_dialog(OpenDialogRequest request) = 0;
    virtual core::executor::Task<PathDialogResult> pick_folder() = 0;
    virtual core::executor::Task<PathDialogResult> show_save_dialog(std::vector<FileFilter> filters,
                                                              std::optional<std::string> suggested_name) = 0;
    virtual void reveal_in_file_manager(std::string path) = 0;
    // Builds (or rebuilds) the tray icon with its menu and the application menu. Fails only when the
    // indicator or a menu cannot be created; a desktop without a status-notifier host is no failure.
    virtual std::expected<void, foundation::Error> setup_tray_and_menus() = 0;
    // Build and system information
    virtual std::string app_name() = 0;
    virtual std::string_view os_name() = 0;
    virtual std::expected<OsVersion, foundation::Error> os_version() = 0;
    virtual AppVersion app_version() = 0;
    virtual std::string_view build_commit() = 0;  // twelve lower-case hexadecimal digits
    virtual std::string_view build_number() = 0;  // four decimal digits
    virtual std::expected<std::filesystem::path, foundation::Error> current_exe_path() = 0;
    virtual core::executor::Task<MessageDialogResult> show_message_dialog(MessageKind kind, std::string title,
                                                                    std::string message, MessageButtons buttons) = 0;
    // Events and notifications
    virtual void emit_event(AppEvent event) = 0;  // failures are logged, never returned
    virtual std::uint32_t listen_event(std::string name) = 0;
    virtual void show_notification(std::string title_key, std::string body, std::optional<std::string> icon,
                                   std::optional<std::string> second_extra) = 0;
    // Plumbing
    virtual void init_hook() = 0;
    virtual std::shared_ptr<MainThreadRunner> main_thread_runner() = 0;
    // Where front-end events for listen_event identifiers are delivered (set once by AppState).
    virtual void set_event_dispatcher(EventDispatcher dispatcher) = 0;
    // Folders (computed, not created) and settings files; a missing base folder stops the program.
    virtual std::filesystem::path app_config_dir() = 0;
    virtual std::filesystem::path logs_dir() = 0;
    virtual std::filesystem::path download_dir() = 0;
    virtual std::filesystem::path sync_dir() = 0;
    virtual std::filesystem::path storage_dir() = 0;
    virtual std::filesystem::path settings_file_path() = 0;
    virtual std::filesystem::path settings_overrides_path() = 0;
};

}  // namespace core
