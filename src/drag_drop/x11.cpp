// Windows of the X11 desktop as the bridge sees them: the active window and the client list of the
// window manager, each window's WM_CLASS class and owning process. Without a display there are none.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <mutex>

#include "drag_drop/drag_drop.hpp"

namespace drag_drop {

namespace {

int ignore_errors(Display*, XErrorEvent*) { return 0; }

class Connection {
public:
    Connection() {
        static std::once_flag once;
        std::call_once(once, [] {
            XInitThreads();
            XSetErrorHandler(ignore_errors);
        });
        const char* name = std::getenv("DISPLAY");
        if (name && *name) display_ = XOpenDisplay(name);
    }
    ~Connection() {
        if (display_) XCloseDisplay(display_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Display* get() const { return display_; }

    // The CARDINAL/WINDOW items of a 32-bit property.
    std::vector<unsigned long> property(Window w, const char* name, Atom type) const {
        std::vector<unsigned long> out;
        Atom prop = XInternAtom(display_, name, True);
        if (prop == None) return out;
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, w, prop, 0, 1 << 16, False, type, &actual, &format, &count, &after, &data) == Success &&
            data && format == 32) {
            auto* items = reinterpret_cast<unsigned long*>(data);
            out.assign(items, items + count);
        }
        if (data) XFree(data);
        return out;
    }

private:
    Display* display_ = nullptr;
};

class X11Windows final : public WindowSystem {
public:
    std::optional<std::uint64_t> foreground() override {
        Connection c;
        if (!c.get()) return std::nullopt;
        auto v = c.property(DefaultRootWindow(c.get()), "_NET_ACTIVE_WINDOW", XA_WINDOW);
        if (v.empty() || v[0] == 0) return std::nullopt;
        return v[0];
    }
    std::expected<std::vector<std::uint64_t>, foundation::Error> top_level_windows() override {
        Connection c;
        if (!c.get()) return std::vector<std::uint64_t>{};
        auto v = c.property(DefaultRootWindow(c.get()), "_NET_CLIENT_LIST", XA_WINDOW);
        return std::vector<std::uint64_t>(v.begin(), v.end());
    }
    std::optional<std::string> class_name(std::uint64_t window) override {
        Connection c;
        if (!c.get()) return std::nullopt;
        XClassHint hint{};
        if (!XGetClassHint(c.get(), static_cast<Window>(window), &hint)) return std::nullopt;
        std::optional<std::string> out;
        if (hint.res_class) out = std::string(hint.res_class);
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        return out;
    }
    std::optional<std::uint32_t> process_of(std::uint64_t window) override {
        Connection c;
        if (!c.get()) return std::nullopt;
        auto v = c.property(static_cast<Window>(window), "_NET_WM_PID", XA_CARDINAL);
        if (v.empty() || v[0] == 0) return std::nullopt;
        return static_cast<std::uint32_t>(v[0]);
    }
};

}  // namespace

std::shared_ptr<WindowSystem> x11_window_system() { return std::make_shared<X11Windows>(); }

}  // namespace drag_drop
