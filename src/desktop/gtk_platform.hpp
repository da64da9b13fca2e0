#pragma once
// The platform on a display: a GTK main window showing the front-end in a web view, the front-end's
// IPC, native dialogs, the tray indicator and its menu, drag events and desktop notifications.
// No toolkit type appears here; every toolkit call runs on the main thread, which runs the GTK loop.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "commands/dispatcher.hpp"
#include "desktop/platform_base.hpp"

namespace desktop {

// Opens the display named by the environment; true when a GTK window can be shown. Main thread,
// before anything else of the toolkit.
bool gtk_display_available(int& argc, char**& argv);

// Chooses how the web engine draws the page, before its first process starts (main thread, before any
// other thread reads the environment). Without a GPU that the engine can open (no DRM render node, or
// LIBGL_ALWAYS_SOFTWARE), OpenGL is emulated on the processor: the page's painting then uses the
// processor's own drawing code rather than that emulated GPU, and its canvases are plain images. A GPU
// is left to the engine. The user's own WEBKIT_SKIA_ENABLE_CPU_RENDERING wins. True when the processor
// paints.
bool choose_web_rendering();

struct GtkOptions {
    PlatformOptions base;
    // Serves the front-end from this folder instead of the compiled-in pages (ORVANE_FRONTEND_DIR).
    std::optional<std::filesystem::path> frontend_dir;
    // The page to show first, a path under the app's scheme.
    std::string start_page = "index.html";
    // Tests only: a Unix socket where a test driver has script run in the page and reads the window's
    // geometry (one JSON request per line, one answer per line). Unset in the shipped program.
    std::optional<std::filesystem::path> test_hook_socket;
    // Tests only: the page's reports that it ran a batch of events are ignored, as if lost, so each
    // batch leaves only after the longest wait. Unset in the shipped program.
    bool lose_batch_reports = false;
};

// A UI command call from the page; the handler answers through `call.reply`, on any thread.
using IpcHandler = std::function<void(commands::Call call)>;

class GtkPlatform final : public PlatformBase, public std::enable_shared_from_this<GtkPlatform> {
public:
    // The scheme of the app's own pages: "orvane-app://localhost/index.html".
    static constexpr std::string_view kScheme = "orvane-app";

    // Builds the main window (shown) on the calling thread, which becomes the main thread.
    static std::shared_ptr<GtkPlatform> create(GtkOptions options);
    ~GtkPlatform() override;

    // Runs the main loop on the main thread until quit(); then tasks posted to it are dropped and
    // dialogs still awaited answer "cancelled".
    void run();
    // Ends run(); from any thread.
    void quit();
    // Where the page's command calls go (commands::invoke in the program). Unset: every name is
    // answered "Command {} not found".
    void set_ipc_handler(IpcHandler handler);

    // core::Platform
    void show_main_window() override;
    void hide_main_window() override;
    void open_devtools() override;
    std::optional<core::MonitorInfo> current_monitor() override;
    std::vector<core::MonitorInfo> available_monitors() override;
    core::executor::Task<core::OpenDialogResult> show_open_dialog(core::OpenDialogRequest request) override;
    core::executor::Task<core::PathDialogResult> pick_folder() override;
    core::executor::Task<core::PathDialogResult> show_save_dialog(std::vector<core::FileFilter> filters,
                                                            std::optional<std::string> suggested_name) override;
    std::expected<void, foundation::Error> setup_tray_and_menus() override;
    core::executor::Task<core::MessageDialogResult> show_message_dialog(core::MessageKind kind, std::string title,
                                                                  std::string message,
                                                                  core::MessageButtons buttons) override;
    void emit_event(core::AppEvent event) override;
    void show_notification(std::string title_key, std::string body, std::optional<std::string> icon,
                           std::optional<std::string> second_extra) override;
    std::shared_ptr<core::MainThreadRunner> main_thread_runner() override;

    // For tests and benchmarks: the toolkit objects (GtkWindow*, WebKitWebView*), main thread only.
    void* native_window() const;
    void* native_web_view() const;
    bool main_window_visible() const;

    struct Impl;

private:
    explicit GtkPlatform(GtkOptions options);
    std::unique_ptr<Impl> impl_;
};

}  // namespace desktop
