// The settings view in the real window: a value changed and saved, a value the administrator enforces
// shown locked, the theme applied at once, the proxy password kept as a secret and a trusted host
// checked by the program before it is stored.
#include <gtest/gtest.h>

#include <thread>

#include "e2e/frontend_support.hpp"

namespace {

using namespace fe;

std::string field(const std::string& path) { return "[data-path=\"" + path + "\"]"; }

TEST(SettingsView, ChangesAreSavedEnforcedValuesLockedAndTheThemeAppliedAtOnce) {
    App app;
    app.before_start = [](App& a) {
        fs::create_directories(a.config_dir());
        std::ofstream(a.config_dir() / "defaults.json")
            << R"({"enforced": {"bandwidth": {"upload_limit": 5000, "upload_limit_enabled": true}}})";
    };
    ASSERT_TRUE(opened(app));
    ASSERT_TRUE(go(app, "/settings"));
    app.screenshot("settings-general");

    // A download folder that does not exist yet: a warning beside it, and Save still stores it.
    const fs::path later = app.root() / "home" / "not-yet";
    ASSERT_TRUE(fill(app, field("download_dir"), later.string()));
    ASSERT_TRUE(app.wait_for(".download-dir-missing")) << text_of(app, ".view-settings");
    app.screenshot("settings-download-folder-missing");
    ASSERT_TRUE(app.key("Return"));
    ASSERT_TRUE(text_is(app, ".save-status", "Settings saved.")) << text_of(app, ".view-settings");
    EXPECT_EQ((*app.invoke("config"))["download_dir"], later.string());
    EXPECT_TRUE(app.wait_for(".download-dir-missing"));
    // An existing one: no warning.
    ASSERT_TRUE(fill(app, field("download_dir"), (app.root() / "home").string()));
    EXPECT_TRUE(app.wait_gone(".download-dir-missing:not([hidden])"));

    // Transfers: the enforced upload limit is locked with its reason; the queue size is saved.
    ASSERT_TRUE(app.click(".tabs button[data-route='/settings/transfers']"));
    ASSERT_TRUE(app.wait_for(field("max_concurrent_transfers")));
    EXPECT_EQ(app.eval("return document.querySelector('" + field("bandwidth.upload_limit") + "').disabled;"), json(true));
    EXPECT_EQ(app.eval("return document.querySelector('" + field("bandwidth.upload_limit") + "').value;"), json("5000"));
    EXPECT_TRUE(text_is(app, ".field.locked", "Set by your administrator"));
    EXPECT_EQ(app.eval("return document.querySelector('" + field("bandwidth.download_limit") + "').disabled;"), json(false));
    ASSERT_TRUE(fill(app, field("max_concurrent_transfers"), "7"));
    ASSERT_TRUE(app.key("Return"));
    ASSERT_TRUE(text_is(app, ".save-status", "Settings saved.")) << text_of(app, ".view-settings");
    auto saved = app.invoke("config");
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["max_concurrent_transfers"], 7);
    EXPECT_EQ((*saved)["bandwidth"]["upload_limit"], 5000);
    app.screenshot("settings-transfers");

    // A section change keeps what was typed; Save stores it.
    ASSERT_TRUE(fill(app, field("retry.attempts"), "5"));
    ASSERT_TRUE(app.click(".tabs button[data-route='/settings/network']"));
    ASSERT_TRUE(app.click(".tabs button[data-route='/settings/transfers']"));
    EXPECT_EQ(app.eval("return document.querySelector('" + field("retry.attempts") + "').value;"), json("5"));
    ASSERT_TRUE(app.click(".view-settings .toolbar button[type=submit]"));
    ASSERT_TRUE(text_is(app, ".save-status", "Settings saved."));
    EXPECT_EQ((*app.invoke("config"))["retry"]["attempts"], 5);

    // The theme: chosen from its list, in effect at once and stored.
    ASSERT_TRUE(app.click(".tabs button[data-route='/settings']"));
    ASSERT_TRUE(app.choose(field("theme"), "Down Down Return"));
    ASSERT_TRUE(eventually([&] { return app.eval("return document.documentElement.dataset.theme || '';") == json("dark"); }))
        << app.eval("return document.querySelector('" + field("theme") + "').value;")->dump();
    ASSERT_TRUE(eventually([&] { return (*app.invoke("config"))["theme"] == "DARK"; }));
    app.screenshot("settings-dark");
    EXPECT_TRUE(app.stop()) << app.log_text();
}

TEST(SettingsView, TheProxyPasswordIsKeptAsASecretAndTrustedHostsAreCheckedBeforeTheyAreStored) {
    App app;
    ASSERT_TRUE(opened(app));
    ASSERT_TRUE(go(app, "/settings"));

    ASSERT_TRUE(app.click(".tabs button[data-route='/settings/network']"));
    ASSERT_TRUE(text_is(app, ".view-settings", "No password saved."));
    ASSERT_TRUE(fill(app, "[name=proxy_password]", "proxy-secret"));
    ASSERT_TRUE(app.key("Return"));
    ASSERT_TRUE(text_is(app, ".view-settings", "A password is saved."));
    EXPECT_EQ(app.invoke("check_saved_secret", {{"fieldType", "dral.proxy.password"}}), json(true));
    // The password never comes back into the page.
    EXPECT_EQ(app.page_text().find("proxy-secret"), std::string::npos);
    app.screenshot("settings-network");

    ASSERT_TRUE(app.click(".tabs button[data-route='/settings/security']"));
    ASSERT_TRUE(fill(app, "[name=new_host]", "bad host!"));
    ASSERT_TRUE(app.key("Return"));
    EXPECT_TRUE(text_is(app, ".view-settings .inline-error", "Invalid characters in hostname")) << app.page_text();
    ASSERT_TRUE(fill(app, "[name=new_host]", "*.example.com"));
    ASSERT_TRUE(app.key("Return"));
    ASSERT_TRUE(text_is(app, ".host-list", "*.example.com"));
    ASSERT_TRUE(app.click(".view-settings .toolbar button[type=submit]"));
    ASSERT_TRUE(text_is(app, ".save-status", "Settings saved."));
    auto s = app.invoke("config");
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["allowlist"], json::array({"*.example.com"}));
    app.screenshot("settings-security");
    EXPECT_TRUE(app.stop()) << app.log_text();
}

// The settings form as the person sees it: the download folder typed, whether Save can be pressed, and
// whether "The settings were changed elsewhere." shows.
json form_state(App& app) {
    auto v = app.eval("const f = document.querySelector('" + field("download_dir") + "');"
                      "return {folder: f ? f.value : null,"
                      " save: !document.querySelector('.view-settings .toolbar button[type=submit]').disabled,"
                      " elsewhere: !document.querySelector('.view-settings > .note').hidden};");
    return v ? *v : json();
}

// A language chosen in the settings relabels the rail, the title bar and the view at once, and keeps
// the form's unsaved edits in their fields, still unsaved (its own save says nothing of a change
// elsewhere); one changed behind the page's back ("settings-updated") relabels it too, with that note,
// shows in the Language field, and the page's lang and direction follow. Two quick theme picks whose
// events come late say nothing of a change elsewhere; a change made elsewhere between them does.
TEST(SettingsView, ALanguageTakesEffectAtOnce) {
    App app;
    ASSERT_TRUE(opened(app));
    ASSERT_TRUE(go(app, "/settings"));
    EXPECT_EQ(text_of(app, rail("/") + " .rail-label"), "Transfers");
    const auto file = [&] { return json::parse(testutil::read_file(app.config_dir() / "settings.json"), nullptr, false)["settings"]; };
    const std::string stored_folder = (*app.invoke("config"))["download_dir"].get<std::string>();
    const std::string typed = (app.root() / "home" / "typed-folder").string();
    ASSERT_TRUE(fill(app, field("download_dir"), typed));
    ASSERT_TRUE(text_is(app, ".save-status", "Unsaved changes"));
    ASSERT_TRUE(app.choose(field("language"), "Down Down Down Return"));  // System default, English, Español, Français
    EXPECT_TRUE(text_is(app, rail("/") + " .rail-label", "Transferts")) << app.page_text();
    EXPECT_TRUE(text_is(app, rail("/settings") + " .rail-label", "Paramètres"));
    EXPECT_TRUE(text_is(app, ".view-settings h1", "Paramètres"));
    EXPECT_TRUE(text_is(app, ".tabs button[data-route='/settings/network']", "Réseau"));
    EXPECT_EQ(app.eval("return document.getElementById('win-close').getAttribute('aria-label');"), json("Fermer"));
    EXPECT_EQ(app.eval("return document.documentElement.lang;"), json("fr-FR"));
    ASSERT_TRUE(eventually([&] { return (*app.invoke("config"))["language"] == "fr-fr"; }));
    app.screenshot("settings-french");
    EXPECT_EQ(app.eval("return document.documentElement.lang;"), json("fr-FR"));
    EXPECT_EQ((*app.invoke("config"))["language"], "fr-fr");
    // The typed folder is still in its field, unsaved, with Save to press; nothing says the settings
    // changed elsewhere.
    EXPECT_EQ(form_state(app), json({{"folder", typed}, {"save", true}, {"elsewhere", false}})) << text_of(app, ".view-settings");
    EXPECT_TRUE(text_is(app, ".save-status", "Modifications non enregistrées")) << text_of(app, ".save-status");
    EXPECT_EQ(file()["download_dir"], stored_folder);
    // Save stores both.
    ASSERT_TRUE(app.click(".view-settings .toolbar button[type=submit]"));
    ASSERT_TRUE(text_is(app, ".save-status", "Paramètres enregistrés.")) << text_of(app, ".view-settings");
    EXPECT_EQ(file()["download_dir"], typed) << file().dump();
    EXPECT_EQ(file()["language"], "fr-fr") << file().dump();

    // A language changed elsewhere while the form has an unsaved edit: relabelled, the edit kept, and
    // the note says the settings changed.
    const std::string again = (app.root() / "home" / "typed-again").string();
    ASSERT_TRUE(fill(app, field("download_dir"), again));
    ASSERT_TRUE(text_is(app, ".save-status", "Modifications non enregistrées"));
    // German picked with the keyboard: the Language field keeps the focus, unchanged since that save.
    ASSERT_TRUE(app.choose(field("language"), "Down Return"));  // Français, Deutsch
    ASSERT_TRUE(eventually([&] { return (*app.invoke("config"))["language"] == "de-de"; }));
    ASSERT_TRUE(eventually([&] { return app.eval("return document.documentElement.lang;") == json("de-DE"); }));
    const std::string language_value = "return document.querySelector('" + field("language") + "').value;";
    const std::string language_focused = "return document.activeElement === document.querySelector('" + field("language") + "');";
    ASSERT_EQ(app.eval(language_focused), json(true));
    ASSERT_TRUE(seed_settings(app, [](json& s) { s["language"] = "ar-ar"; }));
    EXPECT_TRUE(text_is(app, rail("/") + " .rail-label", "عمليات النقل")) << app.page_text();
    EXPECT_EQ(app.eval("return document.documentElement.dir;"), json("rtl"));
    EXPECT_EQ(form_state(app), json({{"folder", again}, {"save", true}, {"elsewhere", true}})) << text_of(app, ".view-settings");
    // The Language field, which the person did not change since, shows the language the program holds
    // now, focused or not.
    EXPECT_EQ(app.eval(language_focused), json(true));
    EXPECT_EQ(app.eval(language_value), json("ar-ar"));
    ASSERT_TRUE(app.key("Tab"));
    EXPECT_EQ(app.eval(language_value), json("ar-ar"));
    ASSERT_TRUE(go(app, "/"));
    EXPECT_TRUE(app.wait_text("لا توجد عمليات نقل بعد.")) << app.page_text();
    app.screenshot("transfers-arabic");

    ASSERT_TRUE(seed_settings(app, [](json& s) { s["language"] = "en-us"; }));
    EXPECT_TRUE(text_is(app, rail("/") + " .rail-label", "Transfers"));
    EXPECT_TRUE(app.wait_text("No transfers yet."));

    // Two quick picks of the theme while an edit waits and the program's events come late (held, as a
    // busy machine sends them): each event brings back a value the form sent itself, so no note says
    // the settings changed elsewhere. A change made elsewhere between the two picks still brings it.
    ASSERT_TRUE(go(app, "/settings"));
    ASSERT_TRUE(seed_settings(app, [](json& s) { s["theme"] = "DARK"; }));
    const auto shown_theme = [&] { return app.eval("return document.querySelector('" + field("theme") + "').value;"); };
    ASSERT_TRUE(eventually([&] { return shown_theme() == json("DARK"); }));
    const std::string third = (app.root() / "home" / "typed-third").string();
    ASSERT_TRUE(fill(app, field("download_dir"), third));
    ASSERT_TRUE(text_is(app, ".save-status", "Unsaved changes"));
    const auto delivered = [&] {
        return eventually([&] {
            auto w = app.page_deliveries();
            return w && (*w)["waiting"] == 0 && (*w)["answer_waiting"] == false;
        }) && app.settle() && app.settle();
    };
    const auto quick_picks = [&](const std::string& keys, const std::string& first, const std::string& second,
                                 const std::function<void()>& between) {
        ASSERT_TRUE(app.hold_page_deliveries(true));
        ASSERT_TRUE(app.choose(field("theme"), keys));
        ASSERT_TRUE(eventually([&] { return file()["theme"] == first; })) << file().dump();
        between();
        ASSERT_TRUE(app.choose(field("theme"), keys));
        ASSERT_TRUE(eventually([&] { return file()["theme"] == second; })) << file().dump();
        ASSERT_TRUE(app.hold_page_deliveries(false));
        ASSERT_TRUE(delivered());
    };
    quick_picks("Up Return", "LIGHT", "NONE", [] {});  // Dark, Light, System
    EXPECT_EQ(form_state(app), json({{"folder", third}, {"save", true}, {"elsewhere", false}})) << text_of(app, ".view-settings");
    EXPECT_EQ(shown_theme(), json("NONE"));
    app.screenshot("settings-quick-theme-picks");
    const json stored = *app.invoke("config");
    quick_picks("Down Return", "LIGHT", "DARK", [&] {  // System, Light, Dark; a site allowed meanwhile
        json changed = stored;
        changed["allowlist"].push_back("elsewhere.example");
        app.eval("window.orvane.invoke('save', " + json{{"preferences", changed}, {"base", stored}}.dump() +
                 ").catch(() => {}); return true;");
        ASSERT_TRUE(eventually([&] { return file()["allowlist"].dump().find("elsewhere.example") != std::string::npos; }))
            << file().dump();
    });
    EXPECT_EQ(form_state(app), json({{"folder", third}, {"save", true}, {"elsewhere", true}})) << text_of(app, ".view-settings");
    EXPECT_EQ(shown_theme(), json("DARK"));
    app.screenshot("settings-changed-elsewhere-between-picks");
    EXPECT_TRUE(app.stop()) << app.log_text();
}

// The "Choose…" button beside a folder or file field under `within`: its box and the width its text
// needs (with its padding and border), in CSS pixels.
json choose_button_widths(App& app, const std::string& within) {
    auto v = app.eval("const b = [...document.querySelectorAll(" + json(within + " .field > button").dump() +
                      ")].find((e) => e.textContent === 'Choose…'); if (!b) return null;"
                      "const text = document.createRange(); text.selectNodeContents(b);"
                      "const cs = getComputedStyle(b); const edges = ['paddingLeft', 'paddingRight', 'borderLeftWidth',"
                      " 'borderRightWidth'].reduce((n, k) => n + parseFloat(cs[k]), 0);"
                      "return {width: b.getBoundingClientRect().width, needed: text.getBoundingClientRect().width + edges};");
    return v ? *v : json();
}

bool as_wide_as_its_text(const json& w) {
    return w.is_object() && w["width"].get<double>() <= w["needed"].get<double>() + 2;
}

// The "Choose…" buttons of the settings, a sync card and the account form are as wide as their text,
// not the rest of their row.
TEST(SettingsView, TheChooseButtonsAreAsWideAsTheirText) {
    App app;
    ASSERT_TRUE(opened(app));
    const std::string id = seed_account(app, ssh_account());
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(go(app, "/settings"));
    ASSERT_TRUE(app.wait_for(field("download_dir")));
    json w = choose_button_widths(app, ".view-settings");
    EXPECT_TRUE(as_wide_as_its_text(w)) << w.dump();
    app.screenshot("settings-choose-button");

    ASSERT_TRUE(go(app, "/sync"));
    const std::string card = ".card[data-id=\"" + id + "\"]";
    ASSERT_TRUE(app.wait_for(card + " [name=local_dir]")) << app.page_text();
    w = choose_button_widths(app, card);
    EXPECT_TRUE(as_wide_as_its_text(w)) << w.dump();
    app.screenshot("sync-choose-button");

    ASSERT_TRUE(go(app, "/accounts"));
    ASSERT_TRUE(app.click(".view-accounts .toolbar button.primary"));
    ASSERT_TRUE(app.wait_for(dlg("[name=private_key_file]")));
    w = choose_button_widths(app, "dialog[open]");
    EXPECT_TRUE(as_wide_as_its_text(w)) << w.dump();
    ASSERT_TRUE(app.key("Escape"));
    EXPECT_TRUE(app.stop()) << app.log_text();
}

// "Show notifications" off (the default): the kinds of notification it would show cannot be chosen;
// turned on, they can, and saved they stay so; off again, they cannot.
TEST(SettingsView, TheNotificationKindsFollowShowNotifications) {
    App app;
    ASSERT_TRUE(opened(app));
    ASSERT_TRUE(go(app, "/settings"));
    const std::string kinds = "return ['notifications.notify_transfer_failure', 'notifications.notify_transfer_success']"
                              ".map((p) => document.querySelector(`[data-path=\"${p}\"]`).disabled);";
    const std::string shown = "return document.querySelector('[data-path=\"notifications.enabled\"]').checked;";
    ASSERT_TRUE(app.wait_for(field("notifications.enabled")));
    ASSERT_EQ(app.eval(shown), json(false));
    EXPECT_EQ(app.eval(kinds), json::parse("[true, true]"));
    app.screenshot("settings-notifications-off");
    ASSERT_TRUE(click_in_view(app, field("notifications.enabled")));
    ASSERT_TRUE(eventually([&] { return app.eval(shown) == json(true); }));
    EXPECT_TRUE(eventually([&] { return app.eval(kinds) == json::parse("[false, false]"); })) << app.eval(kinds).value_or(json()).dump();
    // Saved on, the page drawn again keeps them enabled.
    ASSERT_TRUE(app.click(".view-settings .toolbar button[type=submit]"));
    ASSERT_TRUE(text_is(app, ".save-status", "Settings saved."));
    EXPECT_EQ((*app.invoke("config"))["notifications"]["enabled"], true);
    ASSERT_TRUE(go(app, "/"));
    ASSERT_TRUE(go(app, "/settings"));
    ASSERT_TRUE(app.wait_for(field("notifications.enabled")));
    EXPECT_EQ(app.eval(kinds), json::parse("[false, false]"));
    ASSERT_TRUE(click_in_view(app, field("notifications.enabled")));
    EXPECT_TRUE(eventually([&] { return app.eval(kinds) == json::parse("[true, true]"); }));

    // Reverted: the saved value is back and nothing is unsaved, nor said to be.
    const std::string unsaved = "return {status: document.querySelector('.save-status').textContent,"
                                " save: !document.querySelector('.view-settings .toolbar button[type=submit]').disabled};";
    ASSERT_TRUE(text_is(app, ".save-status", "Unsaved changes"));
    ASSERT_TRUE(app.click(".view-settings .toolbar .revert"));
    EXPECT_TRUE(eventually([&] { return app.eval(shown) == json(true); }));
    EXPECT_EQ(app.eval(kinds), json::parse("[false, false]"));
    ASSERT_TRUE(app.settle());
    EXPECT_EQ(app.eval(unsaved), json({{"status", ""}, {"save", false}}));
    app.screenshot("settings-reverted");

    // Turned on elsewhere while another field has an unsaved edit: the box shows it and the kinds can
    // be chosen again. "Load them" then leaves nothing unsaved, nor said to be.
    ASSERT_TRUE(seed_settings(app, [](json& s) { s["notifications"]["enabled"] = false; }));
    ASSERT_TRUE(eventually([&] { return app.eval(shown) == json(false) && app.eval(kinds) == json::parse("[true, true]"); }));
    const std::string stored_folder = (*app.invoke("config"))["download_dir"].get<std::string>();
    ASSERT_TRUE(fill(app, field("download_dir"), (app.root() / "home" / "edited").string()));
    ASSERT_TRUE(text_is(app, ".save-status", "Unsaved changes"));
    ASSERT_TRUE(seed_settings(app, [](json& s) { s["notifications"]["enabled"] = true; }));
    ASSERT_TRUE(app.wait_text("The settings were changed elsewhere."));
    EXPECT_TRUE(eventually([&] { return app.eval(shown) == json(true); }));
    EXPECT_TRUE(eventually([&] { return app.eval(kinds) == json::parse("[false, false]"); })) << app.eval(kinds).value_or(json()).dump();
    app.screenshot("settings-notifications-on-elsewhere");
    ASSERT_TRUE(app.click(".view-settings > .note .load-settings"));
    EXPECT_TRUE(eventually([&] {
        return app.eval("return document.querySelector('" + field("download_dir") + "').value;") == json(stored_folder);
    }));
    ASSERT_TRUE(app.settle());
    EXPECT_EQ(app.eval(unsaved), json({{"status", ""}, {"save", false}}));
    EXPECT_EQ(app.eval(kinds), json::parse("[false, false]"));
    app.screenshot("settings-loaded");
    EXPECT_TRUE(app.stop()) << app.log_text();
}

// One JSON-RPC call to the program's local server, sent as a script of the page at `origin` does;
// answers the reply.
json rpc(App& app, const std::string& origin, const std::string& method, const json& params) {
    const fs::path out = app.root() / "rpc-reply.json";
    const json body = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    testutil::run_program({"curl", "-s", "-m", "30", "-X", "POST", "-H", "Content-Type: application/json", "-H", "Origin: " + origin,
                           "--data-binary", body.dump(),
                           "http://127.0.0.1:" + std::to_string(app.rpc_port()) + "/"},
                          out);
    return json::parse(testutil::read_file(out), nullptr, false);
}

// The page's look as computed: the accent, the surface, the active rail item's colour, the title bar's name and logo.
json look(App& app) {
    auto v = app.eval(R"(const css = getComputedStyle(document.documentElement);
        return {accent: css.getPropertyValue('--accent').trim(), surface: css.getPropertyValue('--surface').trim(),
                rail: getComputedStyle(document.querySelector('.rail-item.active')).color,
                name: document.querySelector('#titlebar .app-name').textContent,
                logo: document.querySelector('#titlebar img').getAttribute('src').slice(0, 22)};)");
    return v ? *v : json();
}

// A theme a page sends changes the page at once, a bad one falls back to the default look, and a Save of
// other settings keeps the theme and the sites pages were allowed meanwhile.
TEST(SettingsView, ABrandingThemeChangesThePageAtOnceABadOneFallsBackAndASaveKeepsItAndThePagesSites) {
    App app;
    ASSERT_TRUE(opened(app));
    const json plain = look(app);
    ASSERT_EQ(plain["accent"], "#2462c9") << plain.dump();
    ASSERT_EQ(plain["name"], "Zelmora Orvane");
    app.screenshot("branding-default");

    // The brand's site is one the person trusts, added in the settings.
    ASSERT_TRUE(go(app, "/settings"));
    ASSERT_TRUE(app.click(".tabs button[data-route='/settings/security']"));
    ASSERT_TRUE(fill(app, "[name=new_host]", "brand.example.com"));
    ASSERT_TRUE(app.key("Return"));
    ASSERT_TRUE(text_is(app, ".host-list", "brand.example.com"));
    ASSERT_TRUE(fill(app, "[name=new_host]", "withdrawn.example"));
    ASSERT_TRUE(app.key("Return"));
    ASSERT_TRUE(text_is(app, ".host-list", "withdrawn.example"));
    ASSERT_TRUE(app.click(".view-settings .toolbar button[type=submit]"));
    ASSERT_TRUE(text_is(app, ".save-status", "Settings saved."));
    ASSERT_TRUE(go(app, "/"));
    const std::string site = "https://brand.example.com";

    const std::string logo = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";
    json theme = {{"accent", "#c0392b"}, {"surface", "rgb(255, 248, 240)"}, {"product_name", "Acme Transfer"}, {"logo", logo}};
    auto reply = rpc(app, site, "update_branding", {{"branding", {{"id", "acme"}, {"name", "Acme"}, {"theme", theme}}}});
    ASSERT_TRUE(reply.is_object() && reply.contains("result")) << reply.dump();
    ASSERT_TRUE(eventually([&] { return look(app)["accent"] == "#c0392b"; })) << look(app).dump();
    const json branded = look(app);
    EXPECT_EQ(branded["rail"], "rgb(192, 57, 43)");
    EXPECT_EQ(branded["surface"], "rgb(255, 248, 240)");
    EXPECT_EQ(branded["name"], "Acme Transfer");
    EXPECT_EQ(branded["logo"], "data:image/png;base64,");
    app.screenshot("branding-applied");

    // Names a theme object inherits are no colours of the table: a theme with them is applied, and
    // they change nothing.
    json inherited = theme;
    inherited["accent"] = "#2e8b57";
    inherited["constructor"] = "not a colour";
    inherited["valueOf"] = 1;
    inherited["toString"] = "#000";
    reply = rpc(app, site, "update_branding", {{"branding", {{"id", "acme"}, {"name", "Acme"}, {"theme", inherited}}}});
    ASSERT_TRUE(reply.is_object() && reply.contains("result")) << reply.dump();
    ASSERT_TRUE(eventually([&] { return look(app)["accent"] == "#2e8b57"; })) << look(app).dump();
    EXPECT_EQ(look(app)["name"], "Acme Transfer");
    EXPECT_EQ(app.eval("return document.documentElement.style.length;"), json(2)) << "only the accent and the surface";

    // A product name with a C1 control, a bidirectional control or a lone surrogate would show
    // hidden or reordered in the title bar and the window's title: the theme is dropped whole.
    const auto dropped = [&](const std::string& what) {
        EXPECT_TRUE(eventually([&] { return look(app)["accent"] == "#2462c9"; })) << what << " " << look(app).dump();
        EXPECT_EQ(look(app)["name"], "Zelmora Orvane") << what;
        EXPECT_EQ(app.eval("return document.title;"), json("Zelmora Orvane")) << what;
        // Back to a good theme before the next one.
        auto r = rpc(app, site, "update_branding", {{"branding", {{"id", "acme"}, {"name", "Acme"}, {"theme", theme}}}});
        ASSERT_TRUE(r.is_object() && r.contains("result")) << r.dump();
        ASSERT_TRUE(eventually([&] { return look(app)["accent"] == "#c0392b"; })) << look(app).dump();
    };
    for (const std::string name : {"Acme\xC2\x85Transfer", "Acme \xE2\x80\xAE" "efsnarT", "Acme \xE2\x81\xA6Transfer", "Acme\xE2\x80\x8FTransfer"}) {
        json bad = theme;
        bad["product_name"] = name;
        reply = rpc(app, site, "update_branding", {{"branding", {{"id", "acme"}, {"name", "Acme"}, {"theme", bad}}}});
        ASSERT_TRUE(reply.is_object() && reply.contains("result")) << reply.dump();
        dropped(name);
    }

    // A theme with a value that is no colour is dropped whole: the default look comes back.
    theme["accent"] = "red; background: url(https://example.com/x)";
    reply = rpc(app, site, "update_branding", {{"branding", {{"id", "acme"}, {"name", "Acme"}, {"theme", theme}}}});
    ASSERT_TRUE(reply.is_object() && reply.contains("result")) << reply.dump();
    ASSERT_TRUE(eventually([&] { return look(app)["accent"] == "#2462c9"; })) << look(app).dump();
    EXPECT_EQ(look(app)["name"], "Zelmora Orvane");
    EXPECT_EQ(look(app)["logo"], "icon.png");
    app.screenshot("branding-malformed-default");

    // After a Save the page shows the settings as the program holds them, not the form's draft: a
    // theme the page set while the person had unsaved edits stays on (name and colour).
    const auto file = [&] { return json::parse(testutil::read_file(app.config_dir() / "settings.json"), nullptr, false)["settings"]; };
    ASSERT_TRUE(go(app, "/settings"));
    ASSERT_TRUE(fill(app, field("download_dir"), "/tmp"));
    ASSERT_TRUE(text_is(app, ".save-status", "Unsaved changes"));
    const json walk = {{"accent", "#b3261e"}, {"product_name", "Walk Orvane"}};
    reply = rpc(app, site, "update_branding", {{"branding", {{"id", "acme"}, {"name", "Walk"}, {"theme", walk}}}});
    ASSERT_TRUE(reply.is_object() && reply.contains("result")) << reply.dump();
    ASSERT_TRUE(eventually([&] { return look(app)["name"] == "Walk Orvane"; })) << look(app).dump();
    ASSERT_TRUE(app.click(".view-settings .toolbar button[type=submit]"));
    ASSERT_TRUE(text_is(app, ".save-status", "Settings saved.")) << text_of(app, ".view-settings");
    ASSERT_TRUE(app.settle());
    EXPECT_EQ(look(app)["name"], "Walk Orvane");
    EXPECT_EQ(look(app)["accent"], "#b3261e");
    EXPECT_EQ(app.eval("return document.title;"), json("Walk Orvane"));
    EXPECT_EQ(file()["branding"]["active"], "acme") << file().dump();
    EXPECT_EQ(file()["download_dir"], "/tmp");
    app.screenshot("settings-saved-with-page-theme");

    // Security: the person withdraws a site; before Save, a page of another site asks and is allowed.
    // After the Save the site allowed meanwhile stays, the withdrawn one is gone, the untouched one kept.
    ASSERT_TRUE(app.click(".tabs button[data-route='/settings/security']"));
    ASSERT_TRUE(text_is(app, ".host-list", "withdrawn.example"));
    ASSERT_TRUE(app.click(".host-list button[aria-label='Remove withdrawn.example']"));
    ASSERT_TRUE(eventually([&] { return text_of(app, ".host-list").find("withdrawn.example") == std::string::npos; }));
    json asked;
    std::thread page([&] { asked = rpc(app, "https://allowed.example", "read_directory", {{"path", "/tmp"}}); });
    const bool answered = answer_yes("Allow access to your computer?");
    page.join();
    ASSERT_TRUE(answered);
    // Allowed: whatever the method then answers, it is no refusal of the site.
    ASSERT_TRUE(asked.is_object() && asked.value("error", json::object()).value("code", 0) != -32001) << asked.dump();
    ASSERT_TRUE(app.wait_text("The settings were changed elsewhere."));
    app.screenshot("settings-changed-elsewhere");
    ASSERT_TRUE(app.click(".view-settings .toolbar button[type=submit]"));
    ASSERT_TRUE(text_is(app, ".save-status", "Settings saved.")) << text_of(app, ".view-settings");
    EXPECT_TRUE(text_is(app, ".host-list", "allowed.example")) << text_of(app, ".host-list");
    EXPECT_EQ(text_of(app, ".host-list").find("withdrawn.example"), std::string::npos) << text_of(app, ".host-list");
    EXPECT_EQ(file()["allowlist"], json::array({"brand.example.com", "allowed.example"})) << file().dump();
    EXPECT_EQ(file()["download_dir"], "/tmp");
    EXPECT_EQ(look(app)["name"], "Walk Orvane");
    app.screenshot("settings-security-saved");
    EXPECT_TRUE(app.stop()) << app.log_text();
}

// A lone surrogate can come only from a theme's stored text, never from a page's call (its JSON is
// refused): the administrator's defaults make such a theme the active one, and the page keeps the
// default look and title.
TEST(SettingsView, AStoredThemeWithALoneSurrogateInItsNameIsDropped) {
    App app;
    app.before_start = [](App& a) {
        fs::create_directories(a.config_dir());
        std::ofstream(a.config_dir() / "defaults.json") << R"({"defaults": {"branding": {"active": "lone", "themes": [)"
                                                           R"({"id": "lone", "name": "Lone", "theme": "{\"accent\":\"#c0392b\",\"product_name\":\"Acme \\ud800\"}"}]}}})";
    };
    ASSERT_TRUE(opened(app));
    const auto config = app.invoke("config");
    ASSERT_TRUE(config && config->is_object()) << app.log_text();
    ASSERT_EQ((*config)["branding"]["active"], "lone") << "the stored theme is the active one";
    const json plain = look(app);
    EXPECT_EQ(plain["accent"], "#2462c9") << plain.dump();
    EXPECT_EQ(plain["name"], "Zelmora Orvane");
    EXPECT_EQ(app.eval("return document.title;"), json("Zelmora Orvane"));
    EXPECT_TRUE(app.stop()) << app.log_text();
}

// French chosen in the settings: every section of the settings view, its headings, field labels,
// hints, options and status words, is French; no text of the English table is left.
TEST(SettingsView, FrenchThroughoutEverySettingsSection) {
    App app;
    ASSERT_TRUE(opened(app));
    ASSERT_TRUE(go(app, "/settings"));
    ASSERT_TRUE(app.choose(field("language"), "Down Down Down Return"));  // System default, English, Español, Français
    ASSERT_TRUE(text_is(app, ".view-settings h1", "Paramètres")) << app.page_text();
    // A value changed: the status word beside Save is French too.
    ASSERT_TRUE(app.click(field("ask_download_dir")));
    EXPECT_TRUE(text_is(app, ".save-status", "Modifications non enregistrées")) << text_of(app, ".save-status");
    for (const std::string section : {"/settings", "/settings/transfers", "/settings/network", "/settings/security"}) {
        ASSERT_TRUE(app.click(".tabs button[data-route='" + section + "']")) << section;
        ASSERT_TRUE(app.wait_for(".tabs button[data-route='" + section + "'][aria-selected=true]"));
        app.settle();
        EXPECT_EQ(english_left(app, ".view-settings"), json::array()) << section << "\n" << app.page_text();
        app.screenshot("settings-french" + (section == "/settings" ? std::string("-general") : "-" + section.substr(10)));
    }
    EXPECT_TRUE(app.stop()) << app.log_text();
}

}  // namespace
