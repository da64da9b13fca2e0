#pragma once
// Private to the GTK backend: the toolkit objects of GtkPlatform, touched only on the main thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "desktop/gtk_platform.hpp"
#include "telemetry/throttle.hpp"

typedef struct _AppIndicator AppIndicator;

namespace desktop::gtk {

inline constexpr std::string_view kTarget = "orvane_desktop::orvane_desktop::platform";
inline constexpr std::string_view kWindowTarget = "orvane_desktop::orvane_desktop::window";
// Where the compiled-in front-end lives in the program's resources.
inline constexpr std::string_view kResourcePrefix = "/com/zelmora/orvane/frontend/";

// Posts one-shot tasks to the GTK main loop, in order; after the loop ended they are dropped.
class Runner final : public core::MainThreadRunner {
public:
    void run_on_main_thread(std::function<void()> task) override;
    void close() noexcept { *open_ = false; }
    bool open() const noexcept { return *open_; }

private:
    // Shared with every posted task, which may outlive the runner.
    std::shared_ptr<std::atomic<bool>> open_ = std::make_shared<std::atomic<bool>>(true);
};

// The answer of a dialog shown on the main thread, awaited by a thread of the blocking pool. Whoever
// drops the last reference without answering (a task dropped after the loop ended, a dialog
// destroyed) answers "cancelled", so the waiting thread never stays blocked.
template <typename R>
class PendingAnswer {
public:
    explicit PendingAnswer(R cancelled) : cancelled_(std::move(cancelled)) {}
    void set(R value) {
        {
            std::lock_guard l(m_);
            if (value_) return;
            value_ = std::move(value);
        }
        cv_.notify_all();
    }
    void cancel() { set(cancelled_); }
    bool answered() {
        std::lock_guard l(m_);
        return value_.has_value();
    }
    // The dialog on screen while it waits for the user (main thread only): set when it is shown,
    // cleared when it answers or goes.
    GtkWidget* dialog = nullptr;
    // Main thread: closes the dialog still on screen as if the user had closed its window.
    void close_dialog() {
        if (dialog != nullptr) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
        cancel();
    }
    R wait() {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return value_.has_value(); });
        return *value_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::optional<R> value_;
    R cancelled_;
};

struct DragState {
    bool entered = false;     // "enter" was sent for the current drag
    bool asked = false;       // the paths of the current drag were asked for
    bool dropping = false;    // the data asked for belongs to a drop
    bool leave_pending = false;
    double x = 0, y = 0;      // last position, physical pixels
};

// The last button press on the web view, for a move drag the page asks for while it is held.
struct PressState {
    bool held = false;
    guint button = 0;
    double x_root = 0, y_root = 0;
    guint32 time = 0;
};

class TestHook;

// The test hook's answer to a request it could not carry out.
std::string failed(std::string_view message);

}  // namespace desktop::gtk

namespace desktop {

struct GtkPlatform::Impl {
    GtkPlatform* owner = nullptr;
    std::thread::id main_thread;
    std::shared_ptr<gtk::Runner> runner = std::make_shared<gtk::Runner>();
    std::string scheme;
    std::optional<std::filesystem::path> frontend_dir;

    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    AppIndicator* indicator = nullptr;
    GtkWidget* open_item = nullptr;  // the indicator's middle-click target
    bool loop_running = false;
    std::atomic<bool> visible{false};
    gtk::DragState drag;
    gtk::PressState press;
    std::shared_ptr<gtk::TestHook> test_hook;  // tests only: GtkOptions::test_hook_socket

    // Snapshots for callers off the main thread, refreshed on the main thread.
    std::mutex m;
    std::optional<core::MonitorInfo> current_monitor;
    std::vector<core::MonitorInfo> monitors;
    IpcHandler invoke;
    // Events and answers waiting for the page, each entry beginning with ','; sent on the main thread,
    // one batch at a time: the next leaves when the page has run the last one, or after a short wait.
    std::mutex outbox_m;
    std::vector<std::string> outbox;
    // The waiting entries that a newer one of the same key replaces: key -> index in `outbox`.
    std::unordered_map<std::string, std::size_t> outbox_keys;
    bool flush_posted = false;
    // An answer waits in `outbox`: it leaves without waiting for the batch on its way.
    bool answer_waiting = false;
    // The number of the batch the page has not reported yet (0: none), the last number given, and
    // the timer (main thread) after which it is taken as run anyway.
    std::uint64_t batch_in_flight = 0;
    std::uint64_t last_batch = 0;
    guint batch_timer = 0;
    // Tests only (the test hook): the outbox keeps everything until released, as a main thread too
    // busy to send would.
    bool outbox_held = false;
    // Tests only: the page's reports of the batches it ran are ignored, as if every one were lost.
    bool lose_batch_reports = false;
    // A page can post unreadable messages as fast as it likes: their log lines are bounded.
    telemetry::Throttle unreadable_lines{10, std::chrono::minutes(1)};
    // Dialog answers still awaited: cancelled when the loop ends.
    std::vector<std::function<void()>> cancel_on_end;
    // The folder of the last pick in a file chooser, where the next one opens (main thread).
    std::optional<std::string> last_chooser_folder;

    bool on_main() const { return std::this_thread::get_id() == main_thread; }
    // Runs `fn` now on the main thread, else posts it there.
    void main(std::function<void()> fn) {
        if (on_main()) fn();
        else runner->run_on_main_thread(std::move(fn));
    }
    void refresh_monitors();
};

}  // namespace desktop

namespace desktop::gtk {

// The page side of the IPC, injected into every page of the app's own scheme.
std::string_view shim_script();
// Installs the app's scheme, the IPC handler and the navigation rules on the web view.
void setup_web_view(GtkPlatform::Impl& impl);
// The web view's own folders: $XDG_DATA_HOME/<program name> and $XDG_CACHE_HOME/<program name>.
std::vector<std::filesystem::path> web_data_folders();
// Narrows those folders and everything in them to the user alone (0700 folders, 0600 files).
void narrow_web_data_folders();
// Delivers one event to the page's listeners. From any thread, in order with answers. An event with a
// `supersede_key` replaces a waiting one of the same key (the page has not seen it yet) in its place;
// any event or answer without one keeps the order: nothing queued before it is replaced after it.
void deliver_to_page(GtkPlatform::Impl& impl, const std::string& name, const std::string& payload_json,
                     std::string_view supersede_key = {});
// Settles the page's invoke call `id` with an answer {"ok":..,"value"|"error":..}. From any thread.
void answer_page(GtkPlatform::Impl& impl, const std::string& id, const std::string& answer_json);
// Tests only: holds what is queued for the page, or sends it (main thread).
void hold_page_deliveries(GtkPlatform::Impl& impl, bool held);
// Records the button presses on the web view that a move drag starts from.
void setup_window_operations(GtkPlatform::Impl& impl);
// Runs one window operation the page asked for (main thread); the answer {"ok":..,"value"|"error":..}.
std::string window_operation(GtkPlatform::Impl& impl, std::string_view op);
// Hides the main window as its close does: the program goes on with its tray icon (main thread).
void hide_to_tray(GtkPlatform::Impl& impl);
// Tests only: serves the test driver's requests on `socket` until the returned hook is dropped.
std::shared_ptr<TestHook> start_test_hook(GtkPlatform::Impl& impl, const std::filesystem::path& socket);
// The drag-destination handlers of the web view.
void setup_drag_drop(GtkPlatform::Impl& impl);
// Tray indicator and its menu (built again on each call); notifications.
std::expected<void, foundation::Error> setup_tray(GtkPlatform::Impl& impl);

}  // namespace desktop::gtk
