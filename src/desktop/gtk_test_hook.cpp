// Tests only: a test driver asks, over a Unix socket, for script to run in the page (to find an
// element, read a text, wait for a mark), for the web view's place on the screen, and to hold what
// the program sends the page (as a busy main thread would). Started only
// when GtkOptions::test_hook_socket is set, which the shipped program never does.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/gtk_impl.hpp"
#include "telemetry/telemetry.hpp"

namespace desktop::gtk {

namespace {

using nlohmann::json;


// The web view's and the window's rectangles on the screen, and the window's state (main thread).
std::string geometry(GtkPlatform::Impl& impl) {
    GtkWidget* view = GTK_WIDGET(impl.view);
    GdkWindow* top = gtk_widget_get_window(impl.window);
    // A window not yet realized has no GdkWindow and a hidden one is not mapped: the answer then
    // holds only "visible": false, with no rectangles to read.
    if (top == nullptr || !gtk_widget_get_mapped(impl.window)) return json{{"ok", true}, {"value", {{"visible", false}}}}.dump();
    int ox = 0, oy = 0, vx = 0, vy = 0;
    gdk_window_get_origin(top, &ox, &oy);
    // The view's offset inside the window is added to the window's origin: an origin of (100, 50)
    // and an offset of (0, 30) put the view at (100, 80) on the screen.
    gtk_widget_translate_coordinates(view, impl.window, 0, 0, &vx, &vy);
    GdkRectangle frame{};
    gdk_window_get_frame_extents(top, &frame);
    const auto state = gdk_window_get_state(top);
    json value = {{"visible", true},
                  {"view", {{"x", ox + vx}, {"y", oy + vy}, {"width", gtk_widget_get_allocated_width(view)},
                            {"height", gtk_widget_get_allocated_height(view)}}},
                  {"window", {{"x", frame.x}, {"y", frame.y}, {"width", frame.width}, {"height", frame.height}}},
                  {"maximized", (state & GDK_WINDOW_STATE_MAXIMIZED) != 0},
                  {"iconified", (state & GDK_WINDOW_STATE_ICONIFIED) != 0},
                  {"scale", gtk_widget_get_scale_factor(view)}};
    return json{{"ok", true}, {"value", std::move(value)}}.dump();
}

// Takes back the promise that handle() allocated for this call and frees it on both paths; setting
// it wakes the hook's thread, which waits on the future.
void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::promise<std::string>> answer(static_cast<std::promise<std::string>*>(data));
    GError* error = nullptr;
    JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (v == nullptr) {
        answer->set_value(failed(error != nullptr ? error->message : "script failed"));
        g_clear_error(&error);
        return;
    }
    // `undefined` has no JSON form: a script that returns nothing is answered with a null value,
    // not with a failure.
    char* text = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
    json value = text != nullptr ? json::parse(text, nullptr, false) : json();
    g_free(text);
    g_object_unref(v);
    answer->set_value(json{{"ok", true}, {"value", value.is_discarded() ? json() : std::move(value)}}.dump());
}

}  // namespace

// Serves one connection at a time on its own thread: requests are JSON texts ended by a newline,
// each answered by one line before the next is taken up. `impl` is held by reference and must
// outlive the hook.
class TestHook {
public:
    TestHook(GtkPlatform::Impl& impl, int fd) : impl_(impl), listen_fd_(fd) {
        // Started in the constructor's body, when the descriptors and the stop flag that serve()
        // reads are already initialized.
        thread_ = std::thread([this] { serve(); });
    }
    ~TestHook() {
        // Set before the sockets are shut down, so that the thread sees it when its blocked call
        // returns. The listening socket is closed only after the join, while nobody uses its
        // number any more.
        stop_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        // Shutting the listener does not wake a thread that is blocked reading a connection; this
        // ends that read.
        if (int c = conn_fd_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
        thread_.join();
        ::close(listen_fd_);
    }

private:
    void serve() {
        while (!stop_) {
            const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                // A signal only interrupted the wait. Any other failure, the destructor's shutdown
                // included, ends the thread.
                if (errno == EINTR) continue;
                return;
            }
            conn_fd_ = c;
            std::string pending;
            char buf[4096];
            ssize_t n;
            while (!stop_ && (n = ::read(c, buf, sizeof buf)) > 0) {
                // A read may bring half a request or several: whole lines are handled below and
                // the unfinished rest stays here for the next read.
                pending.append(buf, static_cast<std::size_t>(n));
                for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                    std::string answer = handle(pending.substr(0, nl)) + "\n";
                    pending.erase(0, nl + 1);
                    // A write may take only part of a long answer; the loop goes on from the first
                    // byte not yet sent.
                    for (std::size_t sent = 0; sent < answer.size();) {
                        const ssize_t w = ::write(c, answer.data() + sent, answer.size() - sent);
                        if (w <= 0) break;
                        sent += static_cast<std::size_t>(w);
                    }
                }
            }
            conn_fd_ = -1;
            ::close(c);
        }
    }

    // One request, run on the main thread; waits for its answer (the script may await).
    std::string handle(const std::string& line) {
        // Parsing without exceptions gives a discarded value for bad text, which is no object
        // either: one check refuses both that and valid JSON of another type.
        const json request = json::parse(line, nullptr, false);
        if (!request.is_object()) return failed("Malformed request");
        // Shared between this call and the task on the main thread, which may still run after the
        // wait below has given up.
        auto answer = std::make_shared<std::promise<std::string>>();
        auto future = answer->get_future();
        if (request.contains("js") && request["js"].is_string()) {
            impl_.runner->run_on_main_thread([impl = &impl_, body = request["js"].get<std::string>(), answer] {
                // The text runs as the body of an async function, so it needs a `return` to give a
                // value. The promise moves to the heap because the callback carries a single
                // pointer; on_script_done owns it from here.
                webkit_web_view_call_async_javascript_function(impl->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                               on_script_done, new std::promise<std::string>(std::move(*answer)));
            });
        } else if (request.value("op", "") == "geometry") {
            impl_.runner->run_on_main_thread([impl = &impl_, answer] { answer->set_value(geometry(*impl)); });
        } else if (request.value("op", "") == "page_deliveries") {
            // Answered on the hook's own thread, so it works even while the main thread is busy;
            // the lock makes the three values belong to the same moment.
            std::lock_guard l(impl_.outbox_m);
            return json{{"ok", true},
                        {"value", {{"held", impl_.outbox_held}, {"waiting", impl_.outbox.size()}, {"answer_waiting", impl_.answer_waiting}}}}
                .dump();
        } else if (request.value("op", "") == "hold_page_deliveries" && request.contains("held") && request["held"].is_boolean()) {
            // Ending the hold sends what waits to the web view, which is main thread work. The
            // answer follows the change, so a driver that has read it can rely on the new state.
            impl_.runner->run_on_main_thread([impl = &impl_, held = request["held"].get<bool>(), answer] {
                hold_page_deliveries(*impl, held);
                answer->set_value(json{{"ok", true}, {"value", nullptr}}.dump());
            });
        } else {
            return failed("Unknown request");
        }
        // A task dropped at the loop's end breaks the promise; a script that never settles times out.
        for (int i = 0; i < 1200 && !stop_; ++i) {
            try {
                // Waits in steps of 100 ms, 1200 at most, so about 120 seconds; the short steps
                // let a stop be noticed without waiting for the page.
                if (future.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) return future.get();
            } catch (const std::future_error&) {
                return failed("The window is gone");
            }
        }
        return failed("No answer from the page");
    }

    GtkPlatform::Impl& impl_;
    int listen_fd_;
    // -1 while no connection is open. Written by the serving thread and read by the destructor on
    // another, hence atomic.
    std::atomic<int> conn_fd_{-1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::shared_ptr<TestHook> start_test_hook(GtkPlatform::Impl& impl, const std::filesystem::path& socket) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket.string();
    // The path must leave room for its closing NUL, so one exactly as long as the field is refused
    // too.
    if (path.size() >= sizeof addr.sun_path) {
        OV_ERROR(kTarget, "The test hook's socket path is too long");
        return nullptr;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(path.c_str());
    // Binding fails when the path already exists, which is why a socket file left there is
    // unlinked first. The checks stop at the first failure.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        OV_ERROR(kTarget, fmt::format("The test hook cannot listen: {}", std::strerror(errno)));
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    OV_INFO(kTarget, "Test hook listening");
    // The hook owns the descriptor from here and closes it in its destructor.
    return std::make_shared<TestHook>(impl, fd);
}

}  // namespace desktop::gtk
