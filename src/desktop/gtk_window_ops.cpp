// The window operations the page's own title bar asks for: minimise, maximise, close to the tray,
// and a move drag from the button press that is still held on the web view.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/gtk_impl.hpp"

namespace desktop::gtk {

std::string failed(std::string_view message) { return nlohmann::json{{"ok", false}, {"error", message}}.dump(); }

namespace {

std::string ok(nlohmann::json value) { return nlohmann::json{{"ok", true}, {"value", std::move(value)}}.dump(); }

gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto& press = static_cast<GtkPlatform::Impl*>(data)->press;
    if (event->type == GDK_BUTTON_PRESS) press = {true, event->button, event->x_root, event->y_root, event->time};
    return FALSE;  // the page gets the press as well
}

gboolean on_release(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto& press = static_cast<GtkPlatform::Impl*>(data)->press;
    if (event->button == press.button) press.held = false;
    return FALSE;
}

}  // namespace

void setup_window_operations(GtkPlatform::Impl& impl) {
    // Before the view's own handlers, which consume the event.
    g_signal_connect(impl.view, "button-press-event", G_CALLBACK(on_press), &impl);
    g_signal_connect(impl.view, "button-release-event", G_CALLBACK(on_release), &impl);
}

void hide_to_tray(GtkPlatform::Impl& impl) {
    impl.visible = false;
    gtk_widget_hide(impl.window);
}

std::string window_operation(GtkPlatform::Impl& impl, std::string_view op) {
    GtkWindow* window = GTK_WINDOW(impl.window);
    if (op == "minimize") {
        gtk_window_iconify(window);
        return ok(nullptr);
    }
    if (op == "toggleMaximize") {
        if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
        else gtk_window_maximize(window);
        return ok(nullptr);
    }
    if (op == "close") {
        hide_to_tray(impl);
        return ok(nullptr);
    }
    if (op == "isMaximized") return ok(gtk_window_is_maximized(window) != FALSE);
    if (op == "startDragging") {
        // Only while the press that asked for it is held: the window manager follows that button.
        if (!impl.press.held) return failed("No mouse button is held on the window");
        impl.press.held = false;
        gtk_window_begin_move_drag(window, static_cast<gint>(impl.press.button), static_cast<gint>(impl.press.x_root),
                                   static_cast<gint>(impl.press.y_root), impl.press.time);
        return ok(nullptr);
    }
    return failed(fmt::format("Unknown window operation {}", op));
}

}  // namespace desktop::gtk
