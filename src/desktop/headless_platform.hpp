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
#include "desktop/platform_base.hpp"
#include "foundation/xdg.hpp"

namespace desktop {

// The options of the headless platform are the shared ones.
using HeadlessOptions = PlatformOptions;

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

class HeadlessPlatform final : public PlatformBase, public std::enable_shared_from_this<HeadlessPlatform> {
public:
    explicit HeadlessPlatform(HeadlessOptions options = {});
    ~HeadlessPlatform() override;

    // core::Platform
    void show_main_window() override;
    void hide_main_window() override;
    void open_devtools() override {}  // no window, no inspector
    std::optional<core::MonitorInfo> current_monitor() override;
    std::vector<core::MonitorInfo> available_monitors() override;
    core::executor::Task<core::OpenDialogResult> show_open_dialog(core::OpenDialogRequest request) override;
    core::executor::Task<core::PathDialogResult> pick_folder() override;
    core::executor::Task<core::PathDialogResult> show_save_dialog(std::vector<core::FileFilter> filters,
                                                            std::optional<std::string> suggested_name) override;
    std::expected<void, foundation::Error> setup_tray_and_menus() override;
    // Makes the next builds of the tray fail with this text (none: they succeed again).
    void fail_tray(std::optional<std::string> reason);
    core::executor::Task<core::MessageDialogResult> show_message_dialog(core::MessageKind kind, std::string title,
                                                                  std::string message,
                                                                  core::MessageButtons buttons) override;
    void emit_event(core::AppEvent event) override;
    void show_notification(std::string title_key, std::string body, std::optional<std::string> icon,
                           std::optional<std::string> second_extra) override;
    std::shared_ptr<core::MainThreadRunner> main_thread_runner() override;

    // What a test or the headless program can observe and drive.
    DialogScript& dialogs() { return script_; }
    std::vector<core::AppEvent> emitted_events() const;
    // How many of the latest events emitted_events() keeps: at least `count`, at most twice as many
    // (4096 unless changed); 0 keeps none, for a run that never reads them back.
    void keep_events(std::size_t count);
    // Front-end stand-in: called for every emitted event (after it was recorded).
    void on_frontend_event(std::function<void(const core::AppEvent&)> listener);
    // Front-end stand-in that reads an event as the window's page receives it: its name and its text,
    // with no value built.
    void on_frontend_text(std::function<void(std::string_view name, std::string_view text)> listener);
    std::vector<RecordedNotification> notifications() const;
    std::vector<RecordedMessageDialog> message_dialogs() const;
    std::vector<core::OpenDialogRequest> open_dialogs() const;
    std::vector<RecordedSaveDialog> save_dialogs() const;
    // The dialogs closed because their waiting call was dropped before the answer ("open", "folder",
    // "save", "message"), in the order they were closed; what their script answers later is dropped.
    std::vector<std::string> closed_dialogs() const;
    int tray_rebuilds() const noexcept { return tray_rebuilds_.load(); }
    bool main_window_visible() const noexcept { return visible_.load(); }

private:
    // Closes the dialog of `kind` when the waiting call goes before its answer has come: the permit
    // is returned first, then the close is recorded.
    class CloseWhenDropped {
    public:
        CloseWhenDropped(HeadlessPlatform& platform, std::string_view kind, std::optional<GateGuard>& gate)
            : platform_(platform), kind_(kind), gate_(gate) {}
        CloseWhenDropped(const CloseWhenDropped&) = delete;
        CloseWhenDropped& operator=(const CloseWhenDropped&) = delete;
        ~CloseWhenDropped();
        void answered() noexcept { answered_ = true; }

    private:
        HeadlessPlatform& platform_;
        std::string_view kind_;
        std::optional<GateGuard>& gate_;
        bool answered_ = false;
    };

    DialogScript script_;
    mutable std::mutex m_;
    std::vector<core::AppEvent> events_;
    std::size_t kept_events_;
    std::vector<std::function<void(const core::AppEvent&)>> frontend_listeners_;
    std::vector<std::function<void(std::string_view, std::string_view)>> text_listeners_;
    std::vector<RecordedNotification> notifications_;
    std::vector<RecordedMessageDialog> message_dialogs_;
    std::vector<core::OpenDialogRequest> open_dialogs_;
    std::vector<RecordedSaveDialog> save_dialogs_;
    std::vector<std::string> closed_dialogs_;
    std::atomic<int> tray_rebuilds_{0};
    std::optional<std::string> tray_failure_;  // guarded by m_
    std::atomic<bool> visible_{false};
    std::shared_ptr<core::MainThreadRunner> runner_;
};

// Folder rules, shared with the rest of the system.
namespace xdg = foundation::xdg;

}  // namespace desktop
