// The window backend's native parts under a private X server and session bus: dialogs driven with
// xdotool, the tray menu and notifications through stand-in desktop services, one real drag.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <nlohmann/json.hpp>

#include "core/executor.hpp"
#include "gtk_support.hpp"
#include "desktop/reveal.hpp"
#include "language/language.hpp"

namespace {

using namespace gtktest;
using nlohmann::json;

// Must run on the window's thread. The list belongs to the caller but the widgets in it do not, so
// only the list is freed, and a returned pointer is good only while its dialog exists. Hidden
// dialogs are left out, which lets the tests take the size as the number on screen.
std::vector<GtkWidget*> mapped_dialogs() {
    std::vector<GtkWidget*> out;
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it != nullptr; it = it->next)
        if (GTK_IS_DIALOG(it->data) && gtk_widget_get_mapped(GTK_WIDGET(it->data))) out.push_back(GTK_WIDGET(it->data));
    g_list_free(all);
    return out;
}

// Sends a key to a dialog through the X server: the dialog gets the input focus first.
void key_to(desktop::GtkPlatform& p, GtkWidget* dialog, const std::string& key) {
    // Only the window id is read on the window's thread. The xdotool calls run outside it, so the
    // loop stays free to handle the focus change and the key they cause.
    const auto xid = on_main(p, [dialog] { return xid_of(dialog); });
    ASSERT_TRUE(testutil::xdotool({"windowfocus", "--sync", std::to_string(xid)}));
    ASSERT_TRUE(testutil::xdotool({"key", "--clearmodifiers", key}));
}

// Searches depth first and returns the first visible widget of the type, or null. A hidden match
// isn't returned, but its children are still searched.
GtkWidget* find_widget(GtkWidget* root, GType type) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(root, type) && gtk_widget_get_visible(root)) return root;
    if (!GTK_IS_CONTAINER(root)) return nullptr;
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(root));
    for (GList* it = children; it != nullptr && found == nullptr; it = it->next) found = find_widget(GTK_WIDGET(it->data), type);
    // Frees the list alone; the children still belong to their container.
    g_list_free(children);
    return found;
}

// The tests share one plain page, since they are about what surrounds it: dialogs, tray,
// notifications and dragging. Each test makes its own platform, adding an exit hook where it needs
// one.
class GtkShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(session().ok) << "no X server";
        std::ofstream(pages_.path() / "plain.html") << "<!doctype html><p>plain</p>";
    }
    std::shared_ptr<desktop::GtkPlatform> make(desktop::PlatformOptions base = {}) {
        desktop::GtkOptions o;
        o.base = std::move(base);
        o.frontend_dir = pages_.path();
        o.start_page = "plain.html";
        return desktop::GtkPlatform::create(std::move(o));
    }
    testutil::TempDir pages_;
};

TEST_F(GtkShellTest, DialogsOneAtATimeCancelledChosenAndDropped) {
    core::executor::Runtime rt({.worker_threads = 2});
    auto entered = rt.enter();
    auto platform = make();
    testutil::TempDir root;
    fs::create_directories(root.path() / "alpha");
    fs::create_directories(root.path() / "beta");
    // French shows which texts are translated. The setting outlives this test, so it is put back
    // at the end; a failed assertion inside the body leaves only that lambda, and the reset still
    // runs.
    language::set_language(language::Language::FrFr);
    drive(*platform, [&] {
        auto in_runtime = rt.enter();
        auto dialogs = [&] { return on_main(*platform, [] { return mapped_dialogs(); }); };

        // One dialog at a time: a second request is busy at once; Escape cancels the first.
        auto first = core::executor::spawn(platform->pick_folder());
        ASSERT_TRUE(eventually([&] { return dialogs().size() == 1; }));
        // The download-folder picker is titled like the other folder picker, not with the program's name.
        EXPECT_EQ(on_main(*platform, [&] {
                      const char* title = gtk_window_get_title(GTK_WINDOW(mapped_dialogs().front()));
                      return std::string(title != nullptr ? title : "(none)");
                  }),
                  "Select a folder");
        // The second request must be answered with no value while the first dialog is still open.
        // Were it queued instead, this wait would not end, since the first dialog is closed only
        // afterwards.
        auto busy = core::executor::block_on(platform->show_message_dialog(core::MessageKind::Info, "t", "m", {}));
        EXPECT_EQ(busy, std::nullopt);
        EXPECT_TRUE(platform->main_window_visible());
        key_to(*platform, dialogs().front(), "Escape");
        auto cancelled = core::executor::block_on(first.join());
        // Two layers are checked: the join has a value because the task ran to its end, and that
        // value says nothing was selected.
        ASSERT_TRUE(cancelled);
        EXPECT_EQ(*cancelled, core::PathDialogResult(core::NoSelection{}));
        // The old dialog must be off the screen before the next request, or the following wait for
        // exactly one dialog could be met by it. On failure the message names the types still
        // shown.
        ASSERT_TRUE(eventually([&] { return dialogs().empty(); })) << on_main(*platform, [] {
            std::string names;
            for (GtkWidget* d : mapped_dialogs()) names += std::string(G_OBJECT_TYPE_NAME(d)) + " ";
            return names;
        });

        // Several folders at once, chosen with the keyboard and the Select button.
        core::OpenDialogRequest folders;
        folders.pick_files = false;
        folders.pick_directories = true;
        folders.multiple = true;
        auto picked = core::executor::spawn(platform->show_open_dialog(folders));
        ASSERT_TRUE(eventually([&] { return dialogs().size() == 1; }));
        GtkWidget* chooser = dialogs().front();
        EXPECT_EQ(on_main(*platform, [&] { return std::string(gtk_window_get_title(GTK_WINDOW(chooser))); }),
                  "Select a folder");
        on_main(*platform, [&] { gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), root.path().c_str()); });
        GtkWidget* list = nullptr;
        // The chooser loads a folder in the background, so the list may have no model or other
        // rows at first. Two rows mean that alpha and beta are both in, and only then does
        // selecting all choose both.
        ASSERT_TRUE(eventually([&] {
            list = on_main(*platform, [&]() -> GtkWidget* {
                GtkWidget* tree = find_widget(chooser, GTK_TYPE_TREE_VIEW);
                if (tree == nullptr) return nullptr;
                GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(tree));
                return model != nullptr && gtk_tree_model_iter_n_children(model, nullptr) == 2 ? tree : nullptr;
            });
            return list != nullptr;
        }));
        // Without the focus on the list, ctrl+a could go to another widget of the dialog.
        on_main(*platform, [&] { gtk_widget_grab_focus(list); });
        key_to(*platform, chooser, "ctrl+a");
        // The button is looked up by its response, so the test depends on neither its label nor
        // its place.
        ASSERT_TRUE(click(*platform, on_main(*platform, [&] {
            return gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
        })));
        auto chosen = core::executor::block_on(picked.join());
        ASSERT_TRUE(chosen);
        EXPECT_EQ(*chosen, core::OpenDialogResult(std::vector<fs::path>{root.path() / "alpha", root.path() / "beta"}));

        // A message dialog: title and message translated, "Yes"/"No" never.
        auto answer = core::executor::spawn(platform->show_message_dialog(
            core::MessageKind::Warning, "Settings...", "Transfer completed", {core::MessageButtons::Kind::YesNo}));
        ASSERT_TRUE(eventually([&] { return dialogs().size() == 1; }));
        GtkWidget* box = dialogs().front();
        // Title and labels are read in one task on the window's thread and copied into strings, so
        // no toolkit memory is used outside it.
        auto labels = on_main(*platform, [&] {
            auto label = [&](int response) {
                return std::string(gtk_button_get_label(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(box), response))));
            };
            return std::tuple{std::string(gtk_window_get_title(GTK_WINDOW(box))), label(GTK_RESPONSE_YES), label(GTK_RESPONSE_NO)};
        });
        EXPECT_EQ(labels, (std::tuple{std::string("Paramètres..."), std::string("Yes"), std::string("No")}));
        ASSERT_TRUE(click(*platform, on_main(*platform, [&] {
            return gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_YES);
        })));
        auto yes = core::executor::block_on(answer.join());
        ASSERT_TRUE(yes);
        EXPECT_EQ(*yes, std::optional<bool>(true));

        // A caller that gives up closes its dialog and frees the gate at once, a file dialog and a
        // question alike; the next dialog is the only one on screen.
        auto dropped = core::executor::spawn(platform->show_save_dialog({{"Text", {"txt"}}}, std::string("notes.txt")));
        ASSERT_TRUE(eventually([&] { return dialogs().size() == 1; }));
        // Aborting the task is how a caller gives up. The join then has no value, unlike a
        // cancelled dialog, whose task finishes with NoSelection.
        dropped.abort();
        auto gone = core::executor::block_on(dropped.join());
        EXPECT_FALSE(gone);
        ASSERT_TRUE(eventually([&] { return dialogs().empty(); }));
        auto question = core::executor::spawn(
            platform->show_message_dialog(core::MessageKind::Info, "t", "m", {core::MessageButtons::Kind::YesNo}));
        ASSERT_TRUE(eventually([&] { return dialogs().size() == 1; }));
        question.abort();
        EXPECT_FALSE(core::executor::block_on(question.join()));
        ASSERT_TRUE(eventually([&] { return dialogs().empty(); }));
        // This opens only if both dropped dialogs released the gate. Otherwise it would be turned
        // away as busy and no dialog would appear.
        auto next = core::executor::spawn(platform->pick_folder());
        ASSERT_TRUE(eventually([&] { return dialogs().size() == 1; }));
        key_to(*platform, dialogs().front(), "Escape");
        auto after = core::executor::block_on(next.join());
        ASSERT_TRUE(after);
        EXPECT_EQ(*after, core::PathDialogResult(core::NoSelection{}));
        ASSERT_TRUE(eventually([&] { return dialogs().empty(); }));
    });
    language::set_language(language::Language::EnUs);
}

// The stand-in tray host and notification server, for one test.
class DesktopHost {
public:
    // Starts the helper and waits until it reports ready through a pipe. On any failure ready_
    // stays false, so a test must check ready() before it relies on the host.
    explicit DesktopHost(const fs::path& record) : record_(record) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = testutil::spawn_process({"/usr/bin/python3", std::string(OV_SOURCE_DIR) + "/tests/desktop/data/desktop_host.py",
                                        record.string()},
                                       fds[1]);
        // The parent's copy of the write end has to go, so that a helper that dies early ends the
        // pipe and the wait needn't last the full twenty seconds.
        close(fds[1]);
        ready_ = testutil::first_line(fds[0], std::chrono::seconds(20)) == "ready";
        close(fds[0]);
    }
    ~DesktopHost() { testutil::stop_process(pid_); }
    bool ready() const { return ready_; }
    // Reads the whole file again on each call, one JSON value per line, so polling sees new
    // entries. A file not yet created gives an empty list.
    std::vector<json> records() const {
        std::vector<json> out;
        std::ifstream in(record_);
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }
    // Runs a separate client process for each question or click and parses its output as JSON. No
    // value means that the client gave no output to parse, which the tests treat as a failure or
    // as a reason to try again.
    static std::optional<json> tray(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"/usr/bin/python3", std::string(OV_SOURCE_DIR) + "/tests/desktop/data/tray_client.py"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto out = testutil::run_output(argv);
        if (!out) return std::nullopt;
        return json::parse(*out);
    }

private:
    fs::path record_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

TEST_F(GtkShellTest, TrayMenuFollowsTheLanguageItsItemsActAndNotificationsAreTranslated) {
    core::executor::Runtime rt({.worker_threads = 2});
    auto entered = rt.enter();
    testutil::TempDir dir;
    // Started before the platform, so the host is already there when the tray item is made.
    DesktopHost host(dir.path() / "record.jsonl");
    ASSERT_TRUE(host.ready());
    std::atomic<int> exits{0};
    desktop::PlatformOptions options;
    // Counts the request in place of ending the program, so the test can click "Quit" and carry
    // on.
    options.on_exit = [&] { ++exits; };
    auto platform = make(options);
    Inbox inbox;
    inbox.listen(*platform, "zelmora-orvane://update-route");
    inbox.attach(*platform);
    language::set_language(language::Language::EnUs);
    ASSERT_TRUE(platform->setup_tray_and_menus().has_value());
    drive(*platform, [&] {
        auto in_runtime = rt.enter();
        const json english = {"Open Zelmora Orvane", "Settings...", "Quit"};
        // The first query gets a longer limit than the others, as it also waits for the item to
        // appear at all.
        ASSERT_TRUE(eventually([&] { return DesktopHost::tray({"labels"}) == english; }, std::chrono::seconds(60)));
        EXPECT_EQ(DesktopHost::tray({"title"}), json("Zelmora Orvane"));
        EXPECT_FALSE(on_main(*platform, [&] {
            return gtk_window_get_decorated(GTK_WINDOW(platform->native_window())) != 0;
        }));

        language::set_language(language::Language::FrFr);
        // Calling the setup a second time is what brings the menu into the new language.
        platform->setup_tray_and_menus();
        const json french = {"Ouvrir Zelmora Orvane", "Paramètres...", "Quitter"};
        EXPECT_TRUE(eventually([&] { return DesktopHost::tray({"labels"}) == french; }));  // still one item

        // Hidden first, so the window being visible after the click shows that the click brought
        // it up.
        platform->hide_main_window();
        // Items count from zero in the order of the labels: 1 is "Settings..." and 2, clicked
        // below, is "Quit".
        ASSERT_TRUE(DesktopHost::tray({"click", "1"}));
        auto route = inbox.wait("zelmora-orvane://update-route");
        ASSERT_TRUE(route);
        EXPECT_EQ(json::parse(*route), (json{{"route", "/settings"}}));
        EXPECT_TRUE(eventually([&] { return platform->main_window_visible(); }));
        ASSERT_TRUE(DesktopHost::tray({"click", "2"}));
        EXPECT_TRUE(eventually([&] { return exits.load() == 1; }));

        platform->show_notification("Transfer completed", "report.pdf", std::nullopt, std::nullopt);
        platform->show_notification("Transfer failed", "big.iso", std::string("dialog-error"), std::nullopt);
        // The record holds other kinds of entries too, so only those with "notify" are counted,
        // each adding one to n.
        ASSERT_TRUE(eventually([&] {
            int n = 0;
            for (const auto& r : host.records()) n += r.contains("notify");
            return n == 2;
        }));
        // Shown from the blocking pool: in any order.
        std::vector<json> shown;
        for (const auto& r : host.records())
            if (r.contains("notify")) shown.push_back(r["notify"]);
        // Sorting by body in descending order makes the indexes below fixed: "report.pdf" comes
        // before "big.iso" whichever was shown first.
        std::sort(shown.begin(), shown.end(), [](const json& a, const json& b) { return a["body"] > b["body"]; });
        // The summary is translated, while the body is a file name and must stay as it was given.
        EXPECT_EQ(shown[0]["summary"], "Transfert terminé");
        EXPECT_EQ(shown[0]["body"], "report.pdf");
        EXPECT_EQ(shown[1]["body"], "big.iso");
        EXPECT_EQ(shown[1]["icon"], "dialog-error");
    });
    language::set_language(language::Language::EnUs);
}

TEST_F(GtkShellTest, ATrayWithoutAStatusNotifierHostIsNoFailure) {
    // The private session bus has no host here: the indicator is made all the same.
    auto platform = make();
    auto built = platform->setup_tray_and_menus();
    // The error is read only when there is one, since asking a successful result for its error
    // isn't allowed.
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().display());
}

TEST_F(GtkShellTest, ARealDragFromAnotherWindowGivesEnterOverDrop) {
    testutil::TempDir dir;
    // The space in the name matters: it has to be encoded in the URI and decoded again for the
    // path to match at the end.
    const fs::path file = dir.path() / "dragged file.txt";
    std::ofstream(file) << "x";
    auto platform = make();
    Inbox inbox;
    inbox.listen(*platform, "zelmora-orvane://drag-drop");
    inbox.attach(*platform);
    drive(*platform, [&] {
        // A small source window beside the main window offers the file as "text/uri-list".
        auto source = on_main(*platform, [&] {
            // The main window sits at the origin and is 800 wide, and the source starts at x =
            // 1000, so they don't overlap. It also makes screen positions and positions in the
            // window the same numbers.
            gtk_window_move(GTK_WINDOW(platform->native_window()), 0, 0);
            GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            gtk_window_set_title(GTK_WINDOW(w), "drag source");
            GtkWidget* button = gtk_button_new_with_label("drag me");
            gtk_container_add(GTK_CONTAINER(w), button);
            gtk_window_set_default_size(GTK_WINDOW(w), 160, 80);
            gtk_window_move(GTK_WINDOW(w), 1000, 100);
            static GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
            gtk_drag_source_set(button, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
            // The string lives on the heap because GTK asks for the data later, during the drag.
            // The signal connection owns it and deletes it when the button goes away.
            auto* uri = new std::string(desktop::file_uri(file));
            // The plus sign turns the lambda into a plain function pointer, which the callback
            // cast needs. It can't capture anything, so the string comes in through the user
            // pointer.
            auto give = +[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer u) {
                gchar* uris[] = {const_cast<gchar*>(static_cast<std::string*>(u)->c_str()), nullptr};
                gtk_selection_data_set_uris(data, uris);
            };
            g_signal_connect_data(button, "drag-data-get", G_CALLBACK(give), uri,
                                  [](gpointer u, GClosure*) { delete static_cast<std::string*>(u); }, GConnectFlags(0));
            gtk_widget_show_all(w);
            return w;
        });
        ASSERT_TRUE(eventually([&] { return on_main(*platform, [&] { return gtk_widget_get_mapped(source) != 0; }); }));
        platform->hide_main_window();
        platform->show_main_window();
        ASSERT_TRUE(eventually([&] { return platform->main_window_visible(); }));
        // Both windows are on the screen (the X server says so, not only the toolkit).
        for (const char* title : {"^drag source$", "^Zelmora Orvane$"})
            ASSERT_TRUE(eventually([&] { return !testutil::xdotool({"search", "--onlyvisible", "--name", title}).value_or("").empty(); }))
                << title;
        // Press on the source, move in steps onto the web view, release.
        ASSERT_TRUE(testutil::xdotool({"mousemove", "--sync", "1080", "140", "mousedown", "1"}));
        // GTK starts a drag only after the pointer has moved some way with the button down, so one
        // jump to the target wouldn't do. Twelve moves lead from 1060 to 400, short of the drop
        // point at 380.
        for (int x = 1060; x >= 400; x -= 60) ASSERT_TRUE(testutil::xdotool({"mousemove", "--sync", std::to_string(x), "300"}));
        // Onto the drop point until the view has seen the drag there (it reports a motion once the
        // dragged paths have arrived), then the release.
        const auto over_at_drop = [&] {
            for (const auto& e : inbox.of("zelmora-orvane://drag-drop")) {
                const json j = json::parse(e);
                if (j["type"] == "over" && j["position"] == json{{"x", 380.0}, {"y", 320.0}}) return true;
            }
            return false;
        };
        // Moving to 381 and back to 380 makes a fresh motion on each attempt; a pointer already
        // resting at 380 would cause none. Releasing before the view has reported this position
        // could drop without paths.
        ASSERT_TRUE(eventually([&] {
            return testutil::xdotool({"mousemove", "--sync", "381", "320"}) && testutil::xdotool({"mousemove", "--sync", "380", "320"}) &&
                   eventually(over_at_drop, std::chrono::seconds(1));
        }));
        ASSERT_TRUE(testutil::xdotool({"mouseup", "1"}));
        ASSERT_TRUE(eventually([&] {
            auto all = inbox.of("zelmora-orvane://drag-drop");
            return !all.empty() && json::parse(all.back())["type"] == "drop";
        })) << [&] {
            std::string text;
            for (const auto& e : inbox.of("zelmora-orvane://drag-drop")) text += e + "\n";
            return text;
        }();
        // Taken once after the drop, so the checks below all look at the same sequence: one enter,
        // some overs, one drop.
        auto all = inbox.of("zelmora-orvane://drag-drop");
        const json enter = json::parse(all.front());
        EXPECT_EQ(enter["type"], "enter");
        EXPECT_EQ(enter["paths"], json::array({file.string()}));
        EXPECT_TRUE(enter["position"].contains("x"));
        const json drop = json::parse(all.back());
        EXPECT_EQ(drop["paths"], json::array({file.string()}));
        EXPECT_EQ(drop["position"], (json{{"x", 380.0}, {"y", 320.0}}));
        std::size_t overs = 0;
        // Skips the first and last events, which are the enter and the drop, so a second enter or
        // an early drop in between would fail.
        for (std::size_t i = 1; i + 1 < all.size(); ++i) {
            const json over = json::parse(all[i]);
            EXPECT_EQ(over["type"], "over");
            EXPECT_FALSE(over.contains("paths"));
            ++overs;
        }
        EXPECT_GT(overs, 0u);
        EXPECT_TRUE(platform->main_window_visible());
        // Destroyed on the window's thread while its loop still runs, which also releases the URI
        // string held by the signal connection.
        on_main(*platform, [&] { gtk_widget_destroy(source); });
    });
}

}  // namespace
