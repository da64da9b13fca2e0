// The tray indicator with its menu, the window decorations, and drag events of the main window.
#include <libayatana-appindicator/app-indicator.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/events.hpp"
#include "desktop/gtk_impl.hpp"
#include "desktop/single_instance.hpp"
#include "foundation/private_files.hpp"
#include "language/language.hpp"
#include "telemetry/telemetry.hpp"

namespace desktop::gtk {

namespace fs = std::filesystem;

namespace {

// Serves both as the name given to the indicator and, with ".png", as the file's name: the two
// must agree for the image to be found.
constexpr const char* kIconName = "orvane-desktop-tray";

// The indicator names its image by icon name and folder: the compiled-in image is written to the
// program's private run folder once.
std::optional<fs::path> icon_folder(GtkPlatform& owner) {
    const fs::path folder = SingleInstance::default_folder(owner.app_config_dir()) / "icons";
    if (!foundation::private_files::ensure_dir(folder)) return std::nullopt;
    // The bytes are a reference of our own, and `data` points into them: they are released only
    // after the last write.
    GBytes* bytes = g_resources_lookup_data("/com/zelmora/orvane/icons/tray.png", G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (bytes == nullptr) return std::nullopt;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // The user's alone like the rest of the folder (an older copy is narrowed too).
    const fs::path file = folder / (std::string(kIconName) + ".png");
    // A copy from an earlier run is overwritten, and a symbolic link in its place is refused, so
    // the image cannot land in a file elsewhere.
    const int fd = foundation::private_files::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
    bool written = fd >= 0 && ::fchmod(fd, foundation::private_files::kFileMode) == 0;
    // A write may be partial: of 1000 bytes, 600 and then 400 may go. An interrupted one is tried
    // again from the same place; any other failure, or no progress, ends the loop with `written`
    // false.
    for (gsize done = 0; written && done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) done += static_cast<gsize>(n);
    }
    // Closing can report a write error that came late, so it counts too; the descriptor is closed
    // even when writing had already failed.
    if (fd >= 0 && ::close(fd) != 0) written = false;
    g_bytes_unref(bytes);
    if (!written) return std::nullopt;
    return folder;
}

// A signal handler gets a single data pointer, which carries `impl`; the action therefore travels
// on the item itself, under the key that the handler reads back.
GtkWidget* menu_item(GtkPlatform::Impl& impl, std::string_view key, void (*action)(GtkPlatform::Impl&)) {
    GtkWidget* item = gtk_menu_item_new_with_label(std::string(language::translate(key)).c_str());
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* self, gpointer data) {
                         auto run = reinterpret_cast<void (*)(GtkPlatform::Impl&)>(
                             g_object_get_data(G_OBJECT(self), "orvane-action"));
                         run(*static_cast<GtkPlatform::Impl*>(data));
                     }),
                     &impl);
    g_object_set_data(G_OBJECT(item), "orvane-action", reinterpret_cast<gpointer>(action));
    return item;
}

void emit_drag(GtkPlatform::Impl& impl, nlohmann::ordered_json payload) {
    impl.owner->emit_event(
        core::AppEvent{std::string(core::events::kDragDrop), std::make_shared<const nlohmann::ordered_json>(std::move(payload))});
}

nlohmann::ordered_json position_json(const DragState& d) { return {{"x", d.x}, {"y", d.y}}; }

// Turns the dragged URIs into local paths. One that names no local file, such as a web address, is
// skipped, so the list may be empty. A selection without URIs gives a null array, which the loop
// and g_strfreev() both accept.
std::vector<std::string> dropped_paths(GtkSelectionData* selection) {
    std::vector<std::string> out;
    gchar** uris = gtk_selection_data_get_uris(selection);
    for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) {
        if (gchar* name = g_filename_from_uri(*u, nullptr, nullptr)) {
            out.emplace_back(name);
            g_free(name);
        }
    }
    g_strfreev(uris);
    return out;
}

// Only asks: the answer arrives later in on_data(), where `dropping` tells whether it belongs to a
// motion or to the drop.
void ask_for_paths(GtkWidget* widget, GdkDragContext* context, guint time) {
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto& impl = *static_cast<GtkPlatform::Impl*>(data);
    auto& d = impl.drag;
    const int scale = gtk_widget_get_scale_factor(widget);
    // GTK counts in logical pixels and the events carry device pixels: x = 120 at scale 2 is sent
    // as 240.
    d.x = static_cast<double>(x) * scale;
    d.y = static_cast<double>(y) * scale;
    // The pointer is back over the view: a leave still waiting in the idle callback is called off.
    d.leave_pending = false;
    if (!d.asked) {
        // The paths come with the first motion; "enter" is sent when they arrive.
        d.asked = true;
        d.dropping = false;
        ask_for_paths(widget, context, time);
    } else if (d.entered) {
        // Sent only after "enter": motions that come before the paths just update the position,
        // and "enter" then carries the latest one.
        emit_drag(impl, {{"type", "over"}, {"position", position_json(d)}});
    }
    // With no default handling registered, GTK does not answer the drag's source by itself: each
    // motion has to accept the copy here.
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto& impl = *static_cast<GtkPlatform::Impl*>(data);
    auto& d = impl.drag;
    const int scale = gtk_widget_get_scale_factor(widget);
    d.x = static_cast<double>(x) * scale;
    d.y = static_cast<double>(y) * scale;
    d.leave_pending = false;
    // Set before the paths are asked for, so that on_data() ends the drag with "drop", and the
    // idle callback of on_leave() does not report a leave.
    d.dropping = true;
    ask_for_paths(widget, context, time);
    return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint, guint time,
             gpointer data) {
    // The web view never sees the drag: it would open the dropped file.
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    auto& impl = *static_cast<GtkPlatform::Impl*>(data);
    auto& d = impl.drag;
    auto paths = dropped_paths(selection);
    if (d.dropping) {
        // Success without deletion: the files are copied, so the source keeps its own.
        gtk_drag_finish(context, TRUE, FALSE, time);
        emit_drag(impl, {{"type", "drop"}, {"paths", paths}, {"position", position_json(d)}});
        // Reset only after the event has taken its position from the state; the next drag then
        // asks for its paths afresh.
        d = DragState{};
        OV_INFO(kWindowTarget, "App received drop file event");
        impl.owner->show_main_window();
        return;
    }
    if (!d.entered) {
        d.entered = true;
        emit_drag(impl, {{"type", "enter"}, {"paths", paths}, {"position", position_json(d)}});
    }
}

void on_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
    g_signal_stop_emission_by_name(widget, "drag-leave");
    auto& impl = *static_cast<GtkPlatform::Impl*>(data);
    // GTK reports a leave just before a drop: decide once the drop had its chance.
    impl.drag.leave_pending = true;
    // The idle callback runs when the main loop is next free. By then a drop has set `dropping`,
    // or a new motion has cleared `leave_pending`, and in both cases nothing is sent.
    g_idle_add(
        +[](gpointer data) -> gboolean {
            auto& impl = *static_cast<GtkPlatform::Impl*>(data);
            auto& d = impl.drag;
            if (d.leave_pending && !d.dropping) {
                // Read before the reset clears it. A drag that left before its paths came sent no
                // "enter", so it gets no "leave" either.
                const bool entered = d.entered;
                d = DragState{};
                if (entered) emit_drag(impl, {{"type", "leave"}});
            }
            return G_SOURCE_REMOVE;
        },
        &impl);
}

}  // namespace

// Can run again to rebuild the menu: the labels are translated anew and the new menu replaces the
// old one, while the indicator is created once and kept. Main thread only.
std::expected<void, foundation::Error> setup_tray(GtkPlatform::Impl& impl) {
    // The front-end draws its own title bar and menu.
    gtk_window_set_decorated(GTK_WINDOW(impl.window), FALSE);

    GtkWidget* menu = gtk_menu_new();
    if (menu == nullptr) return std::unexpected(foundation::Error("Failed to create the tray menu"));
    GtkWidget* open = menu_item(impl, "Open Zelmora Orvane", [](GtkPlatform::Impl& i) { i.owner->show_main_window(); });
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), menu_item(impl, "Settings...", [](GtkPlatform::Impl& i) {
                              i.owner->show_main_window();
                              i.owner->emit_event(core::AppEvent{
                                  std::string(core::events::kUpdateRoute),
                                  std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json{{"route", "/settings"}})});
                          }));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), menu_item(impl, "Quit", [](GtkPlatform::Impl& i) { i.owner->exit_app(); }));
    gtk_widget_show_all(menu);

    if (impl.indicator == nullptr) {
        auto folder = icon_folder(*impl.owner);
        // Not fatal: the indicator is still created, without a folder for its image, so the menu
        // stays reachable.
        if (!folder) OV_ERROR(kTarget, "Failed to set tray menu: the tray image could not be written");
        impl.indicator = app_indicator_new_with_path("zelmora-orvane", kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                     folder ? folder->c_str() : nullptr);
        if (impl.indicator == nullptr) {
            // The menu has not been handed to an indicator yet, so it is destroyed here.
            gtk_widget_destroy(menu);
            return std::unexpected(foundation::Error("Failed to create the tray icon"));
        }
        app_indicator_set_title(impl.indicator, "Zelmora Orvane");
        app_indicator_set_status(impl.indicator, APP_INDICATOR_STATUS_ACTIVE);
    }
    // Indicators report no left click: a click opens the menu, a middle click shows the window.
    app_indicator_set_menu(impl.indicator, GTK_MENU(menu));
    // The target must be an item of the current menu, so it is set again with each rebuild, after
    // the menu itself.
    app_indicator_set_secondary_activate_target(impl.indicator, open);
    impl.open_item = open;
    return {};
}

// Needs the web view to exist already. `impl` is handed to each handler as a plain pointer, so it
// must outlive the view's signals.
void setup_drag_drop(GtkPlatform::Impl& impl) {
    GtkWidget* view = GTK_WIDGET(impl.view);
    static GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
    // No default behaviour is asked of GTK: the handlers below accept the motion, fetch the data
    // and finish the drag themselves. Only URI lists are taken.
    gtk_drag_dest_set(view, GtkDestDefaults(0), targets, 1, GDK_ACTION_COPY);
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), &impl);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), &impl);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), &impl);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), &impl);
}

}  // namespace desktop::gtk

namespace desktop {

std::expected<void, foundation::Error> GtkPlatform::setup_tray_and_menus() {
    if (impl_->on_main()) return gtk::setup_tray(*impl_);
    // A rebuild asked from another thread runs on the main thread; its failure is logged there.
    impl_->main([impl = impl_.get()] {
        if (auto built = gtk::setup_tray(*impl); !built) OV_ERROR(gtk::kTarget, "Failed to set tray menu: " + built.error().display());
    });
    // Says only that the rebuild was handed over: the menu may not be built yet, and the caller
    // does not learn of a failure.
    return {};
}

}  // namespace desktop
