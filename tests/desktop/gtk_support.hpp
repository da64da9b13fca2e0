#pragma once
// The window backend in-process: one private X server and session bus for the test program, the
// platform's loop on the test's main thread while a script drives it from another thread.
#include <gtk/gtk.h>
#include <gdk/gdkx.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/gtk_platform.hpp"
#include "support/eventually.hpp"
#include "support/desktop_session.hpp"
#include "support/temp_dir.hpp"

namespace gtktest {

namespace fs = std::filesystem;

// Started on first use and kept for the test program's life; DISPLAY and the session bus are set.
struct Session {
    testutil::TempDir dir;
    testutil::Xvfb x;
    testutil::SessionBus bus{dir.path() / "bus"};
    bool ok = false;
    Session() {
        if (!x.ok()) return;
        setenv("DISPLAY", x.display().c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (dir.path() / "run").c_str(), 1);
        fs::create_directories(dir.path() / "run");
        fs::permissions(dir.path() / "run", fs::perms::owner_all);
        // No accessibility bus in a private session: keep GTK from looking for one.
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GSETTINGS_BACKEND", "memory", 1);
        int argc = 0;
        char** argv = nullptr;
        ok = desktop::gtk_display_available(argc, argv);
    }
};

// Ended (with its X server and bus) when the test program exits.
inline Session& session() {
    static Session s;
    return s;
}

// Runs the loop on this thread while `script` runs on another; the script's end ends the loop.
inline void drive(desktop::GtkPlatform& p, const std::function<void()>& script) {
    std::thread t([&] {
        script();
        p.quit();
    });
    p.run();
    t.join();
}

// Runs `fn` on the main thread and waits for its result (from the script thread only).
template <typename F>
auto on_main(desktop::GtkPlatform& p, F fn) -> decltype(fn()) {
    using R = decltype(fn());
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    p.main_thread_runner()->run_on_main_thread([promise, fn]() mutable {
        if constexpr (std::is_void_v<R>) {
            fn();
            promise->set_value();
        } else {
            promise->set_value(fn());
        }
    });
    return future.get();
}

inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = testutil::kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

// Front-end events the program's side receives, by name, in arrival order.
class Inbox {
public:
    void listen(desktop::GtkPlatform& p, const std::string& name) {
        std::lock_guard l(m_);
        names_[p.listen_event(name)] = name;
    }
    void attach(desktop::GtkPlatform& p) {
        p.set_event_dispatcher([this](std::uint32_t id, std::string_view data) {
            std::lock_guard l(m_);
            received_[names_[id]].emplace_back(data);
        });
    }
    std::vector<std::string> of(const std::string& name) {
        std::lock_guard l(m_);
        return received_[name];
    }
    std::optional<std::string> wait(const std::string& name, std::size_t index = 0,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        if (!eventually([&] { return of(name).size() > index; }, timeout)) return std::nullopt;
        return of(name)[index];
    }

private:
    std::mutex m_;
    std::map<std::uint32_t, std::string> names_;
    std::map<std::string, std::vector<std::string>> received_;
};

// The X window id of a GTK window (main thread).
inline unsigned long xid_of(GtkWidget* w) { return gdk_x11_window_get_xid(gtk_widget_get_window(w)); }

// The toplevel GTK window with this title, if shown (main thread).
inline GtkWidget* toplevel_titled(const std::string& title) {
    GList* all = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* it = all; it != nullptr; it = it->next) {
        auto* w = GTK_WIDGET(it->data);
        const char* t = gtk_window_get_title(GTK_WINDOW(w));
        if (t != nullptr && title == t && gtk_widget_get_mapped(w)) found = w;
    }
    g_list_free(all);
    return found;
}

// Clicks a widget with the pointer through the X server (xdotool), as a user would.
inline bool click(desktop::GtkPlatform& p, GtkWidget* widget) {
    auto where = on_main(p, [widget] {
        GtkAllocation a{};
        gtk_widget_get_allocation(widget, &a);
        int x = 0, y = 0;
        gdk_window_get_origin(gtk_widget_get_window(gtk_widget_get_toplevel(widget)), &x, &y);
        int wx = 0, wy = 0;
        gtk_widget_translate_coordinates(widget, gtk_widget_get_toplevel(widget), a.width / 2, a.height / 2, &wx, &wy);
        return std::pair{x + wx, y + wy};
    });
    return testutil::xdotool({"mousemove", "--sync", std::to_string(where.first), std::to_string(where.second), "click", "1"})
        .has_value();
}

}  // namespace gtktest
