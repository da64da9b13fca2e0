#pragma once
// Helpers for the tests of the window's own pages: the rail, dialogs, form fields and the native file
// chooser, all driven through the pointer and the keyboard.
#include <gtest/gtest.h>

#include <sstream>

#include "e2e/e2e_harness.hpp"

namespace fe {

using namespace e2e;

// The desktop, the program started, and its page loaded and listening.
inline ::testing::AssertionResult opened(App& app) {
    auto& desk = Desktop::get();
    if (!desk.ok()) return ::testing::AssertionFailure() << desk.problem();
    if (!app.start()) return ::testing::AssertionFailure() << app.log_text();
    if (!app.wait_for("body[data-ready=true]")) return ::testing::AssertionFailure() << app.page_text();
    return ::testing::AssertionSuccess();
}

inline std::string rail(const std::string& route) { return ".rail-item[data-route=\"" + route + "\"]"; }

// Clicks the rail item of a view and waits until it is the current one.
inline bool go(App& app, const std::string& route) {
    return app.click(rail(route)) && app.wait_for(rail(route) + ".active");
}

// The open dialog's element for `inner` ("" for the dialog itself).
inline std::string dlg(const std::string& inner = "") { return "dialog[open] " + inner; }

// Scrolls the element into view inside its scrolling parent, then clicks it.
inline bool click_in_view(App& app, const std::string& selector) {
    if (!app.wait_for(selector)) return false;
    app.eval("document.querySelector(" + json(selector).dump() + ").scrollIntoView({block: 'center'}); return true;");
    app.settle();
    return app.click(selector);
}

// Submits the open dialog's form with a click on its button, as a person does, until the page takes
// it (the button disabled while it submits, or an inline error). On a loaded machine a click can be
// lost while the page lays out the scrolled form; the person then clicks again. That is safe: the
// button is disabled while the form is handled, so a click counts once.
inline bool press_submit(App& app) {
    const std::string handled = R"JS(
        const d = document.querySelector('dialog[open]');
        if (!d) return true;
        const b = d.querySelector('button[type=submit]');
        const e = d.querySelector('.inline-error:not([hidden])');
        return Boolean((b && b.disabled) || e);)JS";
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (app.eval("return !!document.querySelector('dialog[open]');") != json(true)) return true;
        if (!click_in_view(app, dlg("button[type=submit]"))) return false;
        if (eventually([&] { return app.eval(handled) == json(true); }, std::chrono::seconds(5))) return true;
    }
    return false;
}

// The same, then waits for the dialog to close. A form that shows an error, or is refused by its own
// checks, stays open: false.
inline bool submit_dialog(App& app, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return press_submit(app) && app.wait_gone("dialog[open]", timeout);
}

// Clicks a field, replaces its text by typing. On a loaded machine a key press can be lost or land
// before the field has the focus; the person sees the field and types again. A field whose page
// changes what was typed keeps the last attempt.
inline bool fill(App& app, const std::string& selector, const std::string& text) {
    const std::string read = "const e = document.querySelector(" + json(selector).dump() +
                             "); return e && typeof e.value === 'string' ? e.value : null;";
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!(app.click(selector) && app.key("ctrl+a BackSpace") && (text.empty() || app.type(text)))) return false;
        if (eventually([&] {
                const auto v = app.eval(read);
                return !v || v->is_null() || *v == json(text);
            }, std::chrono::seconds(5)))
            return true;
    }
    return true;
}

inline std::string text_of(App& app, const std::string& selector) {
    auto v = app.eval("const e = document.querySelector(" + json(selector).dump() + "); return e ? e.textContent : null;");
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

inline bool text_is(App& app, const std::string& selector, const std::string& needle) {
    return eventually([&] { return text_of(app, selector).find(needle) != std::string::npos; });
}

// The page's record of a transfer, as the view's store holds it: what the row was drawn from.
inline json row_state(App& app, const std::string& uuid) {
    auto v = app.eval("const r = document.querySelector('.trow[data-uuid=\"" + uuid +
                      "\"]'); return r ? {status: r.dataset.status, text: r.textContent} : null;");
    return v ? *v : json();
}

// The pattern xdotool matches a window's whole title `title` with (a title may hold "?" or ".").
inline std::string title_pattern(const std::string& title) {
    std::string out = "^";
    for (char c : title) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out + "$";
}

// The X id of the visible window titled exactly `title` (a native dialog), once it shows.
inline std::optional<std::string> wait_window(const std::string& title) {
    std::optional<std::string> win;
    if (!eventually([&] {
            win = testutil::xdotool({"search", "--onlyvisible", "--name", title_pattern(title)});
            return win && !win->empty();
        }))
        return std::nullopt;
    return win->substr(0, win->find('\n'));
}

inline bool window_gone(const std::string& title, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return eventually([&] {
        auto out = testutil::xdotool({"search", "--onlyvisible", "--name", title_pattern(title)});
        return !out || out->empty();
    }, timeout);
}

// Answers the native question titled `title` with its last button ("Yes", in its lower right corner),
// with the pointer, and waits for it to close.
inline bool answer_yes(const std::string& title) {
    const auto id = wait_window(title);
    if (!id) return false;
    testutil::xdotool({"windowactivate", "--sync", *id});
    auto geo = testutil::xdotool({"getwindowgeometry", "--shell", *id});
    if (!geo) return false;
    int x = 0, y = 0, w = 0, h = 0;
    std::istringstream in(*geo);
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string k = line.substr(0, eq);
        const int v = std::atoi(line.c_str() + eq + 1);
        if (k == "X") x = v;
        if (k == "Y") y = v;
        if (k == "WIDTH") w = v;
        if (k == "HEIGHT") h = v;
    }
    testutil::xdotool({"mousemove", "--sync", std::to_string(x + w - 40), std::to_string(y + h - 24), "click", "1"});
    return window_gone(title);
}

// A native chooser ("Select a file", "Select a folder"): `typed` goes into its location field, then
// `accept` is pressed until the chooser closes. On a loaded machine the field may still be completing
// what was typed, or a key press goes astray: the person presses the key again, and after a while
// types the path anew.
inline bool type_into_chooser(const std::string& title, const std::string& typed, const std::string& accept) {
    const auto id = wait_window(title);
    if (!id) return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        testutil::xdotool({"windowactivate", "--sync", *id});
        if (!testutil::xdotool({"key", "--delay", "30", "ctrl+l", "ctrl+a"})) return false;
        if (!testutil::xdotool({"type", "--delay", "5", "--", typed})) return false;
        if (eventually([&] {
                testutil::xdotool({"windowactivate", "--sync", *id});
                testutil::xdotool({"key", accept});
                return window_gone(title, std::chrono::seconds(2));
            }, std::chrono::seconds(15)))
            return true;
    }
    return false;
}

inline bool pick_in_chooser(const std::string& title, const std::string& typed) {
    return type_into_chooser(title, typed, "Return");
}

inline bool pick_file(const fs::path& path) { return pick_in_chooser("Select a file", path.string()); }
// The folder typed into the location field, then the "Select" button (Alt+S) picks it.
inline bool pick_folder(const fs::path& path) { return type_into_chooser("Select a folder", path.string(), "alt+s"); }

// A file of `size` bytes.
inline fs::path make_file(const fs::path& p, std::size_t size) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(size, 'o');
    return p;
}

// Adds an account as the tests' set-up (the accounts test adds one through the form).
inline std::string seed_account(App& app, const json& account) {
    auto id = app.invoke("create_account", {{"account", account}});
    return id && id->is_string() ? id->get<std::string>() : std::string();
}

// Adds an account through the form of the accounts view as it is shown: the kind picked from its list
// (`kind_index` steps down from the first kind), each field typed, then `more` (the automation page),
// then the submit.
inline ::testing::AssertionResult add_account_here(App& app, int kind_index, const std::vector<std::pair<std::string, std::string>>& fields,
                                                   const std::function<bool()>& more = {}) {
    if (!app.click(".view-accounts .toolbar button.primary") || !app.wait_for(dlg("[name=type]")))
        return ::testing::AssertionFailure() << "no account form";
    if (kind_index > 0) {
        // The kind's list has the focus when the form opens; arrow keys step through it.
        if (app.eval("return document.activeElement === document.querySelector('dialog[open] [name=type]');") != json(true))
            return ::testing::AssertionFailure() << "the kind's list has no focus";
        for (int i = 0; i < kind_index; ++i)
            if (!app.key("Down")) return ::testing::AssertionFailure() << "no kind list";
        if (!eventually([&] {
                return app.eval("return document.querySelector('dialog[open] [name=type]').selectedIndex;") == json(kind_index);
            }))
            return ::testing::AssertionFailure() << "kind not chosen";
    }
    for (const auto& [name, text] : fields) {
        const std::string sel = dlg("[name=" + name + "]");
        if (!app.wait_for(sel)) return ::testing::AssertionFailure() << "no field " << name;
        app.eval("document.querySelector(" + json(sel).dump() + ").scrollIntoView({block: 'center'}); return true;");
        if (!fill(app, sel, text)) return ::testing::AssertionFailure() << "could not type into " << name;
    }
    if (more && !more()) return ::testing::AssertionFailure() << "the automation page failed";
    if (!submit_dialog(app)) return ::testing::AssertionFailure() << text_of(app, "dialog[open]");
    return ::testing::AssertionSuccess();
}

// The same from the accounts view, opened first.
inline ::testing::AssertionResult add_account(App& app, int kind_index, const std::vector<std::pair<std::string, std::string>>& fields,
                                              const std::function<bool()>& more = {}) {
    if (!go(app, "/accounts")) return ::testing::AssertionFailure() << "no accounts view";
    return add_account_here(app, kind_index, fields, more);
}

// An SSH account of the stand-in daemon's host, added in the window.
inline ::testing::AssertionResult add_local_account(App& app) {
    return add_account(app, 0, {{"name", "Local"}, {"url", "localhost"}, {"username", "user"}, {"password", "pw"}});
}

// Changes stored settings as the tests' set-up: config, the change, save.
inline bool seed_settings(App& app, const std::function<void(json&)>& change) {
    auto s = app.invoke("config");
    if (!s || !s->is_object()) return false;
    change(*s);
    return app.invoke("save", {{"preferences", *s}}).has_value();
}

// Turns on the target rate for "upload" or "download" transfers in the settings page, at `kbps`, and
// saves it there.
inline ::testing::AssertionResult set_target_rate(App& app, const std::string& direction, int kbps) {
    const auto setting = [](const std::string& path) { return "[data-path=\"" + path + "\"]"; };
    const std::string rate = "bandwidth." + direction + "_target_kbps";
    if (!go(app, "/settings")) return ::testing::AssertionFailure() << "no settings view";
    if (!app.click(".tabs button[data-route='/settings/transfers']") || !app.wait_for(setting(rate)))
        return ::testing::AssertionFailure() << "no transfers section";
    if (!click_in_view(app, setting(rate + "_enabled")) || !fill(app, setting(rate), std::to_string(kbps)) || !app.key("Return"))
        return ::testing::AssertionFailure() << "could not set " << rate;
    if (!text_is(app, ".save-status", "Settings saved.")) return ::testing::AssertionFailure() << text_of(app, ".view-settings");
    return ::testing::AssertionSuccess();
}

// The uuid of the newest row in the list.
inline std::string newest_uuid(App& app) {
    auto v = app.eval("const r = [...document.querySelectorAll('.trow')].find((e) => e.dataset.index === '0');"
                      "return r ? r.dataset.uuid : null;");
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The shown controls without a name a screen reader can say (label, aria-label, aria-labelledby, title
// or a button's text), as the start of their markup; an empty array when every control has one.
inline json unlabelled(App& app) {
    auto v = app.eval(R"(const out = [];
        for (const e of document.querySelectorAll('button, input, select, textarea, [role=button], [tabindex="0"]')) {
            if (e.type === 'hidden' || e.closest('[hidden]')) continue;
            const named = (e.labels && e.labels.length) || e.getAttribute('aria-label') || e.getAttribute('aria-labelledby') ||
                e.title || (e.tagName === 'BUTTON' && e.textContent.trim());
            if (!named) out.push(e.outerHTML.slice(0, 160));
        }
        return out;)");
    return v ? *v : json("the page did not answer");
}

// An SSH account on this machine, through which the stand-in daemon runs uploads to local folders.
inline json ssh_account() {
    return {{"name", "Local"}, {"url", "localhost"}, {"username", "user"}, {"password", "pw"}, {"type", "vsrv_ssh"}};
}

// The transfer list's row of a transfer.
inline std::string row(const std::string& uuid) { return ".trow[data-uuid=\"" + uuid + "\"]"; }

inline bool wait_status(App& app, const std::string& uuid, const std::string& status) {
    return app.wait_for(row(uuid) + "[data-status=\"" + status + "\"]", std::chrono::seconds(60));
}

// Opens the upload dialog, lets the test add the paths, sets the destination and submits.
inline std::string upload(App& app, const fs::path& dest, const std::function<void()>& add_paths) {
    const std::string before = newest_uuid(app);
    if (!app.click("button[aria-label='New upload']") || !app.wait_for(dlg(".pick-files"))) return {};
    add_paths();
    if (!fill(app, dlg("[name=destination]"), dest.string())) return {};
    // The button, again if the click was lost on a loaded machine (a key press goes astray when the
    // focus has not come back from the file chooser yet).
    if (!submit_dialog(app)) return {};
    std::string uuid;
    const bool added = eventually([&] {
        uuid = newest_uuid(app);
        return !uuid.empty() && uuid != before;
    });
    return added ? uuid : std::string();
}

// The automation page of the open account form: "My inbox" watched, packages into `folder`, packages
// sent since the first of May 2024.
inline bool set_up_inbox(App& app, const fs::path& folder) {
    const std::string mine = dlg(".inbox-row[data-inbox=MY] input[type=checkbox]");
    if (!click_in_view(app, mine)) return false;
    // The click reaches the page through the X server, the question through the test hook: wait for it.
    if (!eventually([&] { return app.eval("return document.querySelector(" + json(mine).dump() + ").checked;") == json(true); }))
        return false;
    for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
             {"packages_local_directory", folder.string()}, {"last_package_download_date", "2024-05-01T10:00:00.000Z"}}) {
        const std::string sel = dlg("[name=" + name + "]");
        app.eval("document.querySelector(" + json(sel).dump() + ").scrollIntoView({block: 'center'}); return true;");
        if (!fill(app, sel, text)) return false;
    }
    app.screenshot("inbox-automation-page");
    return true;
}

// The id of the account the accounts view shows under `name`, once it shows it: an account just
// saved appears when the list is drawn anew, which may come after another account's card is there.
inline std::string account_id(App& app, const std::string& name) {
    std::string id;
    eventually([&] {
        auto v = app.eval("const a = [...document.querySelectorAll('.account')].find((x) => x.querySelector('h2').textContent === " +
                          json(name).dump() + "); return a ? a.dataset.id : null;");
        if (v && v->is_string()) id = v->get<std::string>();
        return !id.empty();
    });
    return id;
}

// Removes an account in the accounts view, as a person does: Remove, then the question's Remove.
inline bool remove_account(App& app, const std::string& name) {
    if (!go(app, "/accounts")) return false;
    const std::string id = account_id(app, name);
    if (id.empty()) return false;
    return click_in_view(app, ".account[data-id=\"" + id + "\"] button.danger") && app.wait_for(dlg("button[type=submit]")) &&
           submit_dialog(app) && app.wait_gone(".account[data-id=\"" + id + "\"]");
}

// The texts under `root`, shown and spoken (labels, hints, options, placeholders, names of controls, tooltips),
// that are still the English text of a key the French table translates otherwise.
inline json english_left(App& app, const std::string& root) {
    auto v = app.eval(R"JS(
        const fr = (await import('./js/lang/fr-FR.js')).default;
        const english = new Set(Object.keys(fr).filter((k) => fr[k] && fr[k] !== k));
        const out = new Set();
        const view = document.querySelector()JS" + json(root).dump() + R"JS();
        const walker = document.createTreeWalker(view, NodeFilter.SHOW_TEXT);
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          const text = n.textContent.trim();
          if (text && english.has(text)) out.add(text);
        }
        for (const e of view.querySelectorAll('[aria-label], [placeholder], [title], [data-tip]'))
          for (const a of ['aria-label', 'placeholder', 'title', 'data-tip'])
            if (english.has((e.getAttribute(a) || '').trim())) out.add(e.getAttribute(a));
        return [...out];)JS");
    return v ? *v : json("the page did not answer: " + app.last_error());
}

// The account form's place of the package server kind in its list.
inline constexpr int kPackageServerKind = 4;

// A package server (`server`) with one package, "report.pdf" of 4096 bytes, in the inbox of an account
// set up with set_up_inbox(); the stand-in daemon downloads it from `remote` (TRANSFERD_REMOTE_ROOT).
inline void serve_one_package(testutil::HttpStub& server, const fs::path& remote, const std::string& title = "Quarterly report") {
    make_file(remote / "p1" / "report.pdf", 4096);
    json package = {{"id", "p1"}, {"title", title}, {"total_bytes", 4096}, {"total_files", 1}};
    package["sender"] = {{"id", "someone"}, {"name", "S"}, {"type", "local_user"}};
    package["storage_locations"] = json::array({{{"id", "u7"}, {"name", "n"}, {"share_id", "s"}, {"recipient_type", "user"}}});
    json page = {{"total_count", 1}, {"offset", 0}, {"limit", 50}};
    page["packages"] = json::array({package});
    server.route("/api/v5/inbox_all/packages?upload_completion_time=gte%3A2024-05-01T10%3A00%3A00.000Z&limit=50&offset=0",
                 {.body = page.dump()});
    server.route("/api/v5/packages/p1/transfer_spec/download",
                 {.body = json{{"direction", "receive"}, {"remote_host", "127.0.0.1"}, {"remote_user", "u"},
                               {"paths", json::array({{{"source", "/p1/report.pdf"}}})}}.dump()});
}

// Uploads one file picked in the chooser, as the upload dialog takes it, to `dest`.
inline std::string upload_file(App& app, const fs::path& dest, const fs::path& file) {
    return upload(app, dest, [&] {
        ASSERT_TRUE(app.click(dlg(".pick-files")));
        ASSERT_TRUE(pick_file(file));
        ASSERT_TRUE(app.wait_text(file.string()));
    });
}

// An upload of `file` to an SSH account of this computer, at `kbps` (the settings' target rate for
// uploads), through the upload dialog and the file chooser; answers its uuid ("" when it failed).
inline std::string paced_upload(App& app, const fs::path& file, int kbps) {
    if (seed_account(app, ssh_account()).empty()) return {};
    if (!seed_settings(app, [&](json& s) {
            s["bandwidth"]["upload_target_kbps_enabled"] = true;
            s["bandwidth"]["upload_target_kbps"] = kbps;
        }))
        return {};
    return upload_file(app, app.root() / "dest", file);
}

}  // namespace fe
