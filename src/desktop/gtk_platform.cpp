#include "desktop/gtk_platform.hpp"

#include <libnotify/notify.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/build_info.hpp"
#include "core/events.hpp"
#include "desktop/gtk_impl.hpp"
#include "language/language.hpp"
#include "telemetry/telemetry.hpp"

extern "C" void ov_frontend_register_resource(void);

namespace desktop {

using gtk::kTarget;

namespace {

constexpr int kWidth = 800, kHeight = 600, kMinWidth = 690, kMinHeight = 420;

core::MonitorInfo monitor_info(GdkMonitor* monitor) {
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(monitor, &geometry);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    core::MonitorInfo info;
    if (const char* model = gdk_monitor_get_model(monitor)) info.name = model;
    info.width = static_cast<std::uint32_t>(geometry.width * scale);
    info.height = static_cast<std::uint32_t>(geometry.height * scale);
    return info;
}

// The program's icon at the sizes task bars and window switchers pick from, for each of its windows
// (its dialogs too): shown also where the desktop entry is not matched to the window.
void set_window_icons() {
    GList* icons = nullptr;
    for (int size : {16, 32, 48, 64, 128}) {
        const std::string path = fmt::format("/com/zelmora/orvane/icons/window-{}.png", size);
        if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource(path.c_str(), nullptr)) icons = g_list_append(icons, icon);
    }
    if (icons == nullptr) OV_WARN(kTarget, "The window icons are missing from the program");
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
}

}  // namespace

namespace gtk {

void Runner::run_on_main_thread(std::function<void()> task) {
    if (!*open_) return;
    // One idle source per task at one priority: GLib dispatches them in the order they were added.
    struct Box {
        std::function<void()> fn;
        std::shared_ptr<std::atomic<bool>> open;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* b = static_cast<Box*>(data);
            if (b->open->load()) {
                try {
                    b->fn();
                } catch (const std::exception& e) {
                    OV_ERROR(kTarget, fmt::format("A main-thread task failed: {}", e.what()));
                }
            }
            return G_SOURCE_REMOVE;
        },
        new Box{std::move(task), open_}, [](gpointer data) { delete static_cast<Box*>(data); });
}

}  // namespace gtk

void GtkPlatform::Impl::refresh_monitors() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return;
    std::vector<core::MonitorInfo> all;
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i)
        if (GdkMonitor* m = gdk_display_get_monitor(display, i)) all.push_back(monitor_info(m));
    std::optional<core::MonitorInfo> current;
    if (window != nullptr) {
        if (GdkWindow* w = gtk_widget_get_window(window)) {
            if (GdkMonitor* m = gdk_display_get_monitor_at_window(display, w)) current = monitor_info(m);
        }
    }
    std::lock_guard l(this->m);
    monitors = std::move(all);
    current_monitor = std::move(current);
}

bool gtk_display_available(int& argc, char**& argv) { return ::gtk_init_check(&argc, &argv) != FALSE; }

GtkPlatform::GtkPlatform(GtkOptions options) : PlatformBase(std::move(options.base)), impl_(std::make_unique<Impl>()) {
    impl_->owner = this;
    impl_->main_thread = std::this_thread::get_id();
    impl_->scheme = std::string(kScheme);
    impl_->frontend_dir = std::move(options.frontend_dir);
    impl_->lose_batch_reports = options.lose_batch_reports;
}

std::shared_ptr<GtkPlatform> GtkPlatform::create(GtkOptions options) {
    const std::string start = options.start_page;
    const auto options_test_hook = options.test_hook_socket;
    std::shared_ptr<GtkPlatform> self(new GtkPlatform(std::move(options)));
    Impl& impl = *self->impl_;

    static std::once_flag resources;
    std::call_once(resources, [] {
        ov_frontend_register_resource();
        notify_init("Zelmora Orvane");
        set_window_icons();
    });

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    impl.window = window;
    gtk_window_set_title(GTK_WINDOW(window), "Zelmora Orvane");
    gtk_window_set_role(GTK_WINDOW(window), "main");
    gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
    GdkGeometry hints{};
    hints.min_width = kMinWidth;
    hints.min_height = kMinHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    // Closing hides the window and cancels the close: the program goes on with its tray indicator.
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         gtk::hide_to_tray(*static_cast<Impl*>(data));
                         return TRUE;
                     }),
                     &impl);
    g_signal_connect(window, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         static_cast<Impl*>(data)->refresh_monitors();
                         return FALSE;
                     }),
                     &impl);
    if (GdkDisplay* display = gdk_display_get_default()) {
        auto changed = +[](GdkDisplay*, GdkMonitor*, gpointer data) { static_cast<Impl*>(data)->refresh_monitors(); };
        g_signal_connect(display, "monitor-added", G_CALLBACK(changed), &impl);
        g_signal_connect(display, "monitor-removed", G_CALLBACK(changed), &impl);
    }

    gtk::setup_web_view(impl);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(impl.view));
    gtk::setup_drag_drop(impl);
    gtk::setup_window_operations(impl);
    if (options_test_hook) impl.test_hook = gtk::start_test_hook(impl, *options_test_hook);
    webkit_web_view_load_uri(impl.view, fmt::format("{}://localhost/{}", kScheme, start).c_str());

    // The widgets are ready but the window is mapped by run(): until the loop runs nothing can draw
    // it, and the start (a keyring that asks for a new password, up to a minute) would show it black.
    gtk_widget_show_all(GTK_WIDGET(impl.view));
    impl.visible = true;
    return self;
}

GtkPlatform::~GtkPlatform() {
    // The window, its page and the tray icon go with the platform (toolkit objects only on their thread).
    impl_->runner->close();
    if (!impl_->on_main()) return;
    if (GdkDisplay* display = gdk_display_get_default()) g_signal_handlers_disconnect_by_data(display, impl_.get());
    // Nothing more is sent to a page going away: its view's signals and the batch timer end here.
    if (impl_->view != nullptr) g_signal_handlers_disconnect_by_data(impl_->view, impl_.get());
    if (impl_->batch_timer != 0) g_source_remove(impl_->batch_timer);
    if (impl_->indicator != nullptr) g_object_unref(impl_->indicator);
    if (impl_->window != nullptr) gtk_widget_destroy(impl_->window);
    if (impl_->content != nullptr) g_object_unref(impl_->content);
    // What the web view made during the run under the umask.
    gtk::narrow_web_data_folders();
}

void GtkPlatform::run() {
    // Shown now unless the start hid it meanwhile (to the tray).
    if (impl_->visible.load()) {
        gtk_widget_show_all(impl_->window);
        impl_->refresh_monitors();
    }
    impl_->loop_running = true;
    gtk_main();
    impl_->loop_running = false;
    impl_->runner->close();
    std::vector<std::function<void()>> cancels;
    {
        std::lock_guard l(impl_->m);
        cancels.swap(impl_->cancel_on_end);
    }
    for (auto& c : cancels) c();
}

void GtkPlatform::quit() {
    impl_->runner->run_on_main_thread([] {
        if (gtk_main_level() > 0) gtk_main_quit();
    });
}

void GtkPlatform::set_ipc_handler(IpcHandler handler) {
    std::lock_guard l(impl_->m);
    impl_->invoke = std::move(handler);
}

void GtkPlatform::show_main_window() {
    impl_->main([impl = impl_.get()] {
        // Show, take out of the minimised state, give the focus: each step runs whatever came before.
        gtk_widget_show(impl->window);
        gtk_window_deiconify(GTK_WINDOW(impl->window));
        gtk_window_present(GTK_WINDOW(impl->window));
        impl->visible = true;
    });
}

void GtkPlatform::hide_main_window() {
    impl_->main([impl = impl_.get()] {
        gtk_widget_hide(impl->window);
        impl->visible = false;
    });
}

bool GtkPlatform::main_window_visible() const { return impl_->visible.load(); }

std::optional<core::MonitorInfo> GtkPlatform::current_monitor() {
    if (impl_->on_main()) impl_->refresh_monitors();
    std::lock_guard l(impl_->m);
    return impl_->current_monitor;
}

std::vector<core::MonitorInfo> GtkPlatform::available_monitors() {
    if (impl_->on_main()) impl_->refresh_monitors();
    std::lock_guard l(impl_->m);
    return impl_->monitors;
}

namespace {

// An update of one transfer supersedes the page's earlier ones not yet delivered: the page keeps only
// the newest record of a transfer, so a transfer of many files does not flood it with stale copies.
std::string supersede_key(const core::AppEvent& event) {
    if (event.name != core::events::kTransfersUpdated) return {};
    if (!event.subject.empty()) return event.name + '\n' + event.subject;
    if (!event.payload) return {};
    const auto& payload = *event.payload;
    const auto list = payload.find("transfers");
    if (list == payload.end() || !list->is_array() || list->size() != 1 || !list->front().is_object()) return {};
    const auto uuid = list->front().find("uuid");
    if (uuid == list->front().end() || !uuid->is_string() || uuid->get_ref<const std::string&>().empty()) return {};
    return event.name + '\n' + uuid->get<std::string>();
}

}  // namespace

void GtkPlatform::emit_event(core::AppEvent event) {
    auto text = event_text(event);
    if (!text) return;
    deliver_to_listeners(event.name, *text);
    gtk::deliver_to_page(*impl_, event.name, *text, supersede_key(event));
}

void GtkPlatform::show_notification(std::string title_key, std::string body, std::optional<std::string> icon,
                                    std::optional<std::string>) {
    std::string title(language::translate(title_key));
    // libnotify talks to the session bus synchronously: never on the main thread or a worker.
    auto show = [title = std::move(title), body = std::move(body), icon = std::move(icon)] {
        NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), icon ? icon->c_str() : nullptr);
        GError* error = nullptr;
        if (!notify_notification_show(n, &error)) {
            OV_ERROR(kTarget, fmt::format("Failed to show notification: {}", error != nullptr ? error->message : "unknown"));
            g_clear_error(&error);
        }
        g_object_unref(n);
    };
    if (core::executor::detail::current_runtime() != nullptr) core::executor::spawn_blocking(std::move(show));
    else std::thread(std::move(show)).detach();
}

std::shared_ptr<core::MainThreadRunner> GtkPlatform::main_thread_runner() { return impl_->runner; }

void GtkPlatform::open_devtools() {
    impl_->main([impl = impl_.get()] {
        WebKitSettings* settings = webkit_web_view_get_settings(impl->view);
        webkit_settings_set_enable_developer_extras(settings, TRUE);
        webkit_web_inspector_show(webkit_web_view_get_inspector(impl->view));
    });
}

void* GtkPlatform::native_window() const { return impl_->window; }
void* GtkPlatform::native_web_view() const { return impl_->view; }

}  // namespace desktop
