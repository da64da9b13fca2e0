// Native dialogs: built and run on the main thread, awaited by a thread of the blocking pool, one at
// a time through the dialog gate.
#include <fmt/format.h>

#include "desktop/gtk_impl.hpp"
#include "language/language.hpp"
#include "telemetry/telemetry.hpp"

namespace desktop {

namespace fs = std::filesystem;
using gtk::PendingAnswer;

namespace {

// Lives as long as the dialog's response handler; a dialog destroyed without an answer cancels.
template <typename R>
struct Holder {
    explicit Holder(std::shared_ptr<PendingAnswer<R>> p) : pending(std::move(p)) {}
    Holder(Holder&& o) noexcept : pending(std::move(o.pending)) {}
    Holder(const Holder&) = delete;
    ~Holder() {
        if (!pending) return;
        // Also runs after an ordinary answer, when the handler's data is freed; the cancel then
        // relies on the earlier set() being the one that counts.
        pending->dialog = nullptr;
        pending->cancel();
    }
    std::shared_ptr<PendingAnswer<R>> pending;
};

// Turns the dialog's response signal into the answer: convert reads the result from the widget on
// the main thread and set() passes it to the waiting job. The handler's data is freed with the
// signal connection, so destroying the dialog without a response ends in Holder's cancel.
template <typename R, typename Convert>
void connect_response(GtkWidget* dialog, std::shared_ptr<PendingAnswer<R>> pending, Convert convert) {
    struct Data {
        Holder<R> holder;
        Convert convert;
    };
    // The widget is recorded for as long as it exists; the handler and Holder both clear it so
    // that no pointer to a destroyed dialog stays behind.
    pending->dialog = dialog;
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer raw) {
            auto* data = static_cast<Data*>(raw);
            data->holder.pending->dialog = nullptr;
            // Converted before the destroy below, because a file chooser's selection has to be
            // read from a live widget.
            data->holder.pending->set(data->convert(GTK_WIDGET(d), response));
            gtk_widget_destroy(GTK_WIDGET(d));
        }),
        new Data{Holder<R>(std::move(pending)), std::move(convert)},
        [](gpointer raw, GClosure*) { delete static_cast<Data*>(raw); }, GConnectFlags(0));
}

std::vector<fs::path> chosen_paths(GtkWidget* dialog) {
    std::vector<fs::path> out;
    // The list and its strings belong to the caller: the path copies a string before it is freed,
    // and the list cells go separately at the end. No selection gives a null list and an empty
    // result.
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* it = names; it != nullptr; it = it->next) {
        out.emplace_back(static_cast<char*>(it->data));
        g_free(it->data);
    }
    g_slist_free(names);
    return out;
}

void add_filters(GtkWidget* dialog, const std::vector<core::FileFilter>& filters) {
    for (const auto& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        // Extensions come without the dot: "png" becomes the pattern "*.png".
        for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
}

// Where a chooser opens: the folder of the last pick while it is still there, else the home folder.
// Left to itself the toolkit's chooser opens on its list of recent files, which is no folder: a
// name typed there has nowhere to be.
std::string chooser_start_folder(const GtkPlatform::Impl& impl) {
    // The folder may have been removed since the last pick, so it is tested again at each opening.
    if (impl.last_chooser_folder && g_file_test(impl.last_chooser_folder->c_str(), G_FILE_TEST_IS_DIR))
        return *impl.last_chooser_folder;
    return g_get_home_dir();
}

// Records the folder of an accepted pick: a chosen folder itself, the folder of a chosen file.
void remember_chooser_folder(GtkDialog* dialog, gint response, gpointer data) {
    if (response != GTK_RESPONSE_ACCEPT) return;
    auto& impl = *static_cast<GtkPlatform::Impl*>(data);
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (name == nullptr) return;
    const bool folder = gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    if (folder) {
        impl.last_chooser_folder = name;
    } else {
        // Saving to "/home/a/report.txt" remembers "/home/a"; both strings from the toolkit are
        // freed after being copied.
        gchar* parent = g_path_get_dirname(name);
        impl.last_chooser_folder = parent;
        g_free(parent);
    }
    g_free(name);
}

// Builds the modal chooser shared by the open, folder and save dialogs and leaves it hidden, so
// callers can add options first. impl goes to the signal handler as a plain pointer and has to
// outlive the dialog.
GtkWidget* file_chooser(GtkPlatform::Impl& impl, const char* title, GtkFileChooserAction action, const char* accept) {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title, GTK_WINDOW(impl.window), action, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), chooser_start_folder(impl).c_str());
    // Connected before the answer's handler, which destroys the dialog.
    g_signal_connect(dialog, "response", G_CALLBACK(remember_chooser_folder), &impl);
    return dialog;
}

// The part that differs between dialogs. It runs on the main thread, builds and shows the widget
// and connects the pending answer, then returns without waiting for the user.
template <typename R>
using Show = std::function<void(GtkPlatform::Impl&, std::shared_ptr<PendingAnswer<R>>)>;

}  // namespace

// Closes the dialog when the awaiting task is dropped before the answer came (its caller went away):
// the dialog goes from the screen, and what it answers is taken by nobody.
template <typename R>
class CloseWhenDropped {
public:
    CloseWhenDropped(std::shared_ptr<gtk::Runner> runner, std::shared_ptr<PendingAnswer<R>> pending)
        : runner_(std::move(runner)), pending_(std::move(pending)) {}
    CloseWhenDropped(const CloseWhenDropped&) = delete;
    CloseWhenDropped& operator=(const CloseWhenDropped&) = delete;
    ~CloseWhenDropped() {
        // answered_ covers the normal end of run_dialog(); the second test covers an answer that
        // arrived before the dropped task could resume.
        if (answered_ || pending_->answered()) return;
        // GTK calls belong on the main thread, while the task may be dropped elsewhere. The posted
        // function shares pending because this object may be gone by the time it runs.
        runner_->run_on_main_thread([pending = pending_] { pending->close_dialog(); });
    }
    void answered() noexcept { answered_ = true; }

private:
    std::shared_ptr<gtk::Runner> runner_;
    std::shared_ptr<PendingAnswer<R>> pending_;
    bool answered_ = false;
};

// The steps every dialog shares: window forward, the gate, the dialog on the main thread, the answer
// awaited on the blocking pool. Dropping the awaiting task closes the dialog and returns the permit at
// once; the dialog's late answer then goes to the pending answer only, which the waiting job owns.
template <typename R>
static core::executor::Task<R> run_dialog(std::shared_ptr<GtkPlatform> self, GtkPlatform::Impl& impl, R cancelled,
                                          Show<R> show) {
    // Shared by the dialog's handler, the waiting job and the closing guard, so whichever ends
    // last frees it.
    auto pending = std::make_shared<PendingAnswer<R>>(cancelled);
    CloseWhenDropped<R> close(impl.runner, pending);
    {
        std::lock_guard l(impl.m);
        // The list gets a weak reference, so it does not keep the answers of finished dialogs
        // alive.
        impl.cancel_on_end.push_back([weak = std::weak_ptr(pending)] {
            if (auto p = weak.lock()) p->cancel();
        });
    }
    impl.runner->run_on_main_thread([&impl, pending, show = std::move(show)] { show(impl, pending); });
    // Tested after posting: with a closed runner the posted function may not run, and without this
    // cancel the job could block in wait() forever.
    if (!impl.runner->open()) pending->cancel();
    // The job holds its own reference to pending, since dropping the task does not stop a wait
    // already running on a blocking thread.
    std::function<R()> wait = [pending] { return pending->wait(); };
    R result = co_await core::executor::run_blocking(std::move(wait));
    close.answered();
    (void)self;
    co_return result;
}

core::executor::Task<core::OpenDialogResult> GtkPlatform::show_open_dialog(core::OpenDialogRequest request) {
    // Keeps the platform, and with it impl_, alive while the coroutine is suspended.
    auto self = shared_from_this();
    show_main_window();
    // The permit lives in the coroutine frame, so it is returned when the task finishes or is
    // dropped. A second dialog is turned away at once rather than queued, though the main window
    // has already been brought up.
    auto guard = try_take_gate();
    if (!guard) co_return core::DialogBusy{};
    Show<core::OpenDialogResult> show = [request](Impl& impl, auto pending) {
        const bool files = request.pick_files;
        GtkWidget* dialog = file_chooser(impl, files ? "Select a file" : "Select a folder",
                                         files ? GTK_FILE_CHOOSER_ACTION_OPEN : GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                         files ? "_Open" : "_Select");
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), request.multiple);
        add_filters(dialog, request.filters);
        const bool multiple = request.multiple;
        connect_response<core::OpenDialogResult>(dialog, pending, [multiple](GtkWidget* d, gint response) {
            // Cancel and closing the window arrive here with other response codes and count as no
            // selection.
            if (response != GTK_RESPONSE_ACCEPT) return core::OpenDialogResult(core::NoSelection{});
            auto paths = chosen_paths(d);
            if (paths.empty()) return core::OpenDialogResult(core::NoSelection{});
            // The list is not empty at this point, so resize(1) can cut it but cannot add a blank
            // path.
            if (!multiple) paths.resize(1);
            return core::OpenDialogResult(std::move(paths));
        });
        gtk_widget_show(dialog);
    };
    core::OpenDialogResult cancelled = core::NoSelection{};
    core::OpenDialogResult result =
        co_await run_dialog<core::OpenDialogResult>(self, *impl_, std::move(cancelled), std::move(show));
    co_return result;
}

namespace {
// Conversion for the dialogs that yield a single path: the first one chosen, or NoSelection for a
// response other than accept and for an empty result.
core::PathDialogResult one_path(GtkWidget* d, gint response) {
    if (response != GTK_RESPONSE_ACCEPT) return core::NoSelection{};
    auto paths = chosen_paths(d);
    if (paths.empty()) return core::NoSelection{};
    return paths.front();
}
}  // namespace

core::executor::Task<core::PathDialogResult> GtkPlatform::pick_folder() {
    auto self = shared_from_this();
    show_main_window();
    auto guard = try_take_gate();
    if (!guard) co_return core::DialogBusy{};
    Show<core::PathDialogResult> show = [](Impl& impl, auto pending) {
        GtkWidget* dialog = file_chooser(impl, "Select a folder", GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select");
        connect_response<core::PathDialogResult>(dialog, pending, one_path);
        gtk_widget_show(dialog);
    };
    core::PathDialogResult cancelled = core::NoSelection{};
    core::PathDialogResult result =
        co_await run_dialog<core::PathDialogResult>(self, *impl_, std::move(cancelled), std::move(show));
    co_return result;
}

core::executor::Task<core::PathDialogResult> GtkPlatform::show_save_dialog(std::vector<core::FileFilter> filters,
                                                                     std::optional<std::string> suggested_name) {
    auto self = shared_from_this();
    show_main_window();
    auto guard = try_take_gate();
    if (!guard) co_return core::DialogBusy{};
    Show<core::PathDialogResult> show = [filters, suggested_name](Impl& impl, auto pending) {
        GtkWidget* dialog = file_chooser(impl, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save");
        // For an existing file the toolkit asks first, so the accept response arrives after the
        // user has agreed to replace it.
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
        add_filters(dialog, filters);
        // Fills in the name field alone; the folder was set by file_chooser().
        if (suggested_name) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), suggested_name->c_str());
        connect_response<core::PathDialogResult>(dialog, pending, one_path);
        gtk_widget_show(dialog);
    };
    core::PathDialogResult cancelled = core::NoSelection{};
    core::PathDialogResult result =
        co_await run_dialog<core::PathDialogResult>(self, *impl_, std::move(cancelled), std::move(show));
    co_return result;
}

// The result has three states: true for OK or Yes, false for any other ending, and no value when
// the gate is taken and the dialog was not shown.
core::executor::Task<core::MessageDialogResult> GtkPlatform::show_message_dialog(core::MessageKind kind, std::string title,
                                                                           std::string message,
                                                                           core::MessageButtons buttons) {
    auto self = shared_from_this();
    show_main_window();
    auto guard = try_take_gate();
    if (!guard) co_return std::nullopt;
    std::string shown_title(language::translate(title));
    std::string shown_message(language::translate(message));
    Show<core::MessageDialogResult> show = [kind, shown_title, shown_message, buttons](Impl& impl, auto pending) {
        const GtkMessageType type = kind == core::MessageKind::Error     ? GTK_MESSAGE_ERROR
                                    : kind == core::MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                                         : GTK_MESSAGE_INFO;
        // The message goes through "%s" so that a percent sign in it, as in "50% done", is not
        // read as a format.
        GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(impl.window),
                                                   GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                                   GTK_BUTTONS_NONE, "%s", shown_message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), shown_title.c_str());
        // Labels as given, never translated and never read as mnemonics.
        auto add = [dialog](const std::string& label, gint response) {
            GtkWidget* button = gtk_button_new_with_label(label.c_str());
            // Shown separately, since showing the dialog does not show a child added to it.
            gtk_widget_show(button);
            gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button, response);
        };
        using K = core::MessageButtons::Kind;
        // In the two-button dialogs the declining button is added first. The response code, not
        // the label, decides the result, so custom labels work like the fixed ones.
        switch (buttons.kind) {
            case K::Ok: add("OK", GTK_RESPONSE_OK); break;
            case K::OkCancel:
                add("Cancel", GTK_RESPONSE_CANCEL);
                add("OK", GTK_RESPONSE_OK);
                break;
            case K::YesNo:
                add("No", GTK_RESPONSE_NO);
                add("Yes", GTK_RESPONSE_YES);
                break;
            case K::OkCustom: add(buttons.ok_label, GTK_RESPONSE_OK); break;
            case K::OkCancelCustom:
                add(buttons.cancel_label, GTK_RESPONSE_CANCEL);
                add(buttons.ok_label, GTK_RESPONSE_OK);
                break;
        }
        connect_response<core::MessageDialogResult>(dialog, pending, [](GtkWidget*, gint response) {
            // Closing the window gives neither code, so even a dialog with a lone OK button then
            // answers false.
            return core::MessageDialogResult(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
        });
        gtk_widget_show(dialog);
    };
    core::MessageDialogResult cancelled = false;
    core::MessageDialogResult result =
        co_await run_dialog<core::MessageDialogResult>(self, *impl_, std::move(cancelled), std::move(show));
    co_return result;
}

}  // namespace desktop
