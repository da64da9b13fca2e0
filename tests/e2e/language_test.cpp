// One language throughout: French chosen on the settings page, then the inbox and the sync views with
// the live states the program announces (an inbox check that downloads a package, a sync session that
// copies a folder) show French words, a French date and French sizes; no English text is left. The
// parts built once, above every view (the issues panel with an issue raised before the switch and one
// raised after it, a banner), follow the switch too.
#include <gtest/gtest.h>

#include <ctime>

#include "e2e/frontend_support.hpp"
#include "support/http_stub.hpp"

namespace {

using namespace fe;

// Today's date as French writes it in a medium date ("16 déc. 2026"), in this machine's time zone
// (the program's too: it inherits this process's environment).
std::string french_date_today() {
    static const char* const months[] = {"janv.", "févr.", "mars", "avr.", "mai", "juin",
                                         "juil.", "août", "sept.", "oct.", "nov.", "déc."};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return std::to_string(local.tm_mday) + " " + months[local.tm_mon] + " " + std::to_string(local.tm_year + 1900);
}

// Every text the status lines of the inbox and sync cards show from now on, each state kept (a state
// replaced within one batch of events too): the page writes each state as a new text.
bool record_status_texts(App& app) {
    return app.eval(R"JS(
        window.__statusTexts = [];
        const wanted = '.inbox-status, .sync-status';
        new MutationObserver((records) => {
          for (const r of records) {
            const line = r.target.nodeType === 1 && r.target.matches(wanted) ? r.target : null;
            for (const n of r.addedNodes) {
              if (line) window.__statusTexts.push(n.textContent);
              else if (n.nodeType === 1) for (const e of n.querySelectorAll(wanted)) window.__statusTexts.push(e.textContent);
            }
          }
        }).observe(document.getElementById('view'), { subtree: true, childList: true });
        return true;)JS") == json(true);
}

// The status texts recorded so far, and the English pieces found in them: the words of each text the
// French table translates (what stands between its {places}).
json recorded_status_texts(App& app) {
    auto v = app.eval(R"JS(
        const fr = (await import('./js/lang/fr-FR.js')).default;
        const pieces = new Set();
        for (const k of Object.keys(fr)) {
          if (!fr[k] || fr[k] === k) continue;
          for (const p of k.split(/\{\w+\}/)) {
            const words = p.replace(/^[\s·—().,:…]+|[\s·—().,:…]+$/g, '');
            if ((words.match(/[A-Za-z]/g) || []).length >= 2) pieces.add(words);
          }
        }
        const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
        const english = [];
        for (const text of window.__statusTexts)
          for (const p of pieces)
            if (new RegExp(`(^|[^A-Za-z])${escape(p)}([^A-Za-z]|$)`).test(text)) english.push(`${p} in "${text}"`);
        return { texts: window.__statusTexts, english };)JS");
    return v ? *v : json{{"texts", json::array()}, {"english", json::array({"the page did not answer: " + app.last_error()})}};
}

bool seen(const json& recorded, const std::string& needle) {
    for (const auto& t : recorded["texts"])
        if (t.is_string() && t.get<std::string>().find(needle) != std::string::npos) return true;
    return false;
}

TEST(Language, FrenchThroughoutTheInboxAndSyncViewsWithAFrenchDate) {
    App app;
    const fs::path remote = app.root() / "remote";
    fs::create_directories(remote);
    app.options.env.push_back("TRANSFERD_REMOTE_ROOT=" + remote.string());
    app.options.env.push_back("ORVANE_TEST_CA_FILE=" + app.ca().ca().string());
    // A package server with one package in the inbox.
    testutil::HttpStub server(&app.ca());
    serve_one_package(server, remote);
    ASSERT_TRUE(opened(app));

    // French, chosen on the settings page.
    ASSERT_TRUE(go(app, "/settings"));
    ASSERT_TRUE(app.choose("[data-path=\"language\"]", "Down Down Down Return"));  // System default, English, Español, Français
    ASSERT_TRUE(text_is(app, rail("/inbox") + " .rail-label", "Boîte de réception")) << app.page_text();

    // A package server's account with its inbox, and an account of this computer to sync with, both
    // made in the (French) account form.
    const fs::path packages = app.root() / "home" / "Packages";
    fs::create_directories(packages);
    ASSERT_TRUE(add_account(app, kPackageServerKind, {{"name", "Team server"}, {"url", server.origin()}, {"token", R"({"access_token":"tok"})"}},
                            [&] { return set_up_inbox(app, packages); }));
    const std::string inbox_id = account_id(app, "Team server");
    ASSERT_FALSE(inbox_id.empty());
    ASSERT_TRUE(add_local_account(app));
    const std::string local_id = account_id(app, "Local");
    ASSERT_FALSE(local_id.empty());
    ASSERT_TRUE(record_status_texts(app));

    // The inbox: checked from its card; the package is downloaded and the card says when it was checked.
    ASSERT_TRUE(go(app, "/inbox"));
    const std::string inbox_card = ".card[data-id=\"" + inbox_id + "\"] ";
    ASSERT_TRUE(app.wait_for(inbox_card + ".inbox-check")) << app.page_text();
    app.record_events({"zelmora-orvane://inbox"});
    const std::string day_before = french_date_today();
    ASSERT_TRUE(click_in_view(app, inbox_card + ".inbox-check"));
    auto idle = app.wait_event("zelmora-orvane://inbox", [&](const json& p) {
        return p.value("account_id", "") == inbox_id && (p.value("status", "") == "idle" || p.value("status", "") == "errored");
    }, std::chrono::seconds(60));
    ASSERT_TRUE(idle) << app.log_text();
    ASSERT_EQ((*idle)["status"], "idle") << idle->dump();
    const std::string day_after = french_date_today();
    ASSERT_TRUE(text_is(app, inbox_card + ".inbox-status", "dernière vérification")) << text_of(app, inbox_card);
    const std::string status = text_of(app, inbox_card + ".inbox-status");
    EXPECT_TRUE(status.find("Inactif") != std::string::npos) << status;
    EXPECT_TRUE(status.find(day_before) != std::string::npos || status.find(day_after) != std::string::npos)
        << status << " has no French date like " << day_before;
    // The package's row, once its download ends: its status word and button in French.
    EXPECT_TRUE(text_is(app, inbox_card + ".package", "Terminé")) << text_of(app, inbox_card);
    EXPECT_TRUE(text_is(app, inbox_card + ".package", "Télécharger")) << text_of(app, inbox_card);
    app.settle();
    EXPECT_EQ(english_left(app, "#view"), json::array()) << app.page_text();
    app.screenshot("language-inbox-french");

    // Sync: a folder of two files copied from the card; the card counts its items and bytes in French.
    const fs::path mine = app.root() / "home" / "mine";
    make_file(mine / "a.txt", 5);
    make_file(mine / "docs" / "b.txt", 6);
    ASSERT_TRUE(go(app, "/sync"));
    const std::string sync_card = ".card[data-id=\"" + local_id + "\"] ";
    ASSERT_TRUE(app.wait_for(sync_card + ".sync-status")) << app.page_text();
    EXPECT_TRUE(text_is(app, sync_card + ".sync-status", "À l’arrêt")) << text_of(app, sync_card);
    app.record_events({"zelmora-orvane://sync-updated"});
    ASSERT_TRUE(fill(app, sync_card + "[name=local_dir]", mine.string()));
    ASSERT_TRUE(fill(app, sync_card + "[name=remote_dir]", "/mirror"));
    ASSERT_TRUE(click_in_view(app, sync_card + ".sync-start"));
    ASSERT_TRUE(app.wait_event("zelmora-orvane://sync-updated", [](const json& p) { return p["status"] == "completed"; },
                               std::chrono::seconds(60)))
        << app.log_text();
    EXPECT_TRUE(text_is(app, sync_card + ".sync-status", "Terminé")) << text_of(app, sync_card);
    EXPECT_TRUE(text_is(app, sync_card + ".sync-status", "2 éléments")) << text_of(app, sync_card);
    EXPECT_TRUE(text_is(app, sync_card + ".sync-status", "11 o")) << text_of(app, sync_card);
    app.settle();
    EXPECT_EQ(english_left(app, "#view"), json::array()) << app.page_text();
    app.screenshot("language-sync-french");

    // Every state the two views showed on the way, in French: the inbox while it downloaded its package
    // too.
    const json recorded = recorded_status_texts(app);
    EXPECT_EQ(recorded["english"], json::array()) << recorded.dump(1);
    EXPECT_TRUE(seen(recorded, "1 paquet(s)")) << recorded.dump(1);
    EXPECT_TRUE(app.stop()) << app.log_text();
}

// The texts under `root`, shown and spoken, that are still a French translation (one that differs from
// its English text).
json french_left(App& app, const std::string& root) {
    auto v = app.eval(R"JS(
        const fr = (await import('./js/lang/fr-FR.js')).default;
        const french = new Set(Object.entries(fr).filter(([k, v]) => v && v !== k && !(v in fr)).map(([, v]) => v));
        const out = new Set();
        const part = document.querySelector()JS" + json(root).dump() + R"JS();
        const walker = document.createTreeWalker(part, NodeFilter.SHOW_TEXT);
        for (let n = walker.nextNode(); n; n = walker.nextNode())
          if (french.has(n.textContent.trim())) out.add(n.textContent.trim());
        for (const e of part.querySelectorAll('[aria-label], [placeholder], [title], [data-tip]'))
          for (const a of ['aria-label', 'placeholder', 'title', 'data-tip'])
            if (french.has((e.getAttribute(a) || '').trim())) out.add(e.getAttribute(a));
        return [...out];)JS");
    return v ? *v : json("the page did not answer: " + app.last_error());
}

// The parts of the page above and beside the view, each checked for English left.
json english_left_outside_the_view(App& app) {
    json out = json::object();
    for (const char* part : {"#banners", "#issues-area", "#rail", "#titlebar"}) {
        const json left = english_left(app, part);
        if (left != json::array()) out[part] = left;
    }
    return out;
}

TEST(Language, TheIssuesPanelAndABannerBuiltBeforeTheSwitchAndAnIssueRaisedAfterItAreFrench) {
    App app;
    ASSERT_TRUE(opened(app));
    // A banner: an upload asked for before there is an account.
    ASSERT_TRUE(app.click("button[aria-label='New upload']"));
    ASSERT_TRUE(text_is(app, "#banners", "Add an account first")) << app.page_text();

    // An issue raised before the switch: the sign-in of a package server that does not answer cannot be
    // refreshed.
    const json token = {{"access_token", "a"}, {"refresh_token", "r"}, {"expiration_date", "2000-01-01T00:00:00Z"}};
    ASSERT_FALSE(seed_account(app, {{"name", "Team server"}, {"url", "http://127.0.0.1:" + std::to_string(testutil::free_port())},
                                    {"type", "enterprise"}, {"token", token.dump()}})
                     .empty());
    ASSERT_TRUE(go(app, "/accounts"));
    ASSERT_TRUE(app.wait_for(".account .refresh-token"));
    ASSERT_TRUE(app.click(".account .refresh-token"));
    ASSERT_TRUE(text_is(app, ".issues", "Failed to refresh account credentials.")) << app.page_text();
    ASSERT_TRUE(text_is(app, ".issues", "Issues"));

    // French, chosen on the settings page: the panel and the banner built before are French at once.
    ASSERT_TRUE(go(app, "/settings"));
    ASSERT_TRUE(app.choose("[data-path=\"language\"]", "Down Down Down Return"));  // System default, English, Español, Français
    ASSERT_TRUE(text_is(app, rail("/inbox") + " .rail-label", "Boîte de réception")) << app.page_text();
    EXPECT_TRUE(text_is(app, ".issues h2", "Problèmes")) << text_of(app, ".issues");
    EXPECT_TRUE(text_is(app, ".issues .issues-head button", "Ignorer")) << text_of(app, ".issues");
    EXPECT_TRUE(text_is(app, ".issues .issue-primary", "Impossible d’actualiser les identifiants du compte.")) << text_of(app, ".issues");
    EXPECT_TRUE(text_is(app, ".issues .issue-account", "Compte : Team server")) << text_of(app, ".issues");
    EXPECT_TRUE(text_is(app, ".issues .issue-time", french_date_today())) << text_of(app, ".issues");
    EXPECT_TRUE(text_is(app, "#banners", "Ajoutez d’abord un compte")) << text_of(app, "#banners");
    app.settle();
    EXPECT_EQ(english_left_outside_the_view(app), json::object()) << app.page_text();

    // An issue raised after the switch: a sync with a server that cannot be reached fails.
    const std::string id = seed_account(app, {{"name", "Backup"}, {"url", "backup.invalid"}, {"username", "user"},
                                              {"password", "pw"}, {"type", "vsrv_ssh"}});
    ASSERT_FALSE(id.empty());
    const fs::path mine = app.root() / "home" / "mine";
    make_file(mine / "a.txt", 5);
    ASSERT_TRUE(go(app, "/sync"));
    const std::string card = ".card[data-id=\"" + id + "\"] ";
    ASSERT_TRUE(app.wait_for(card + "[name=local_dir]")) << app.page_text();
    ASSERT_TRUE(fill(app, card + "[name=local_dir]", mine.string()));
    ASSERT_TRUE(fill(app, card + "[name=remote_dir]", "/backup"));
    ASSERT_TRUE(click_in_view(app, card + ".sync-start"));
    ASSERT_TRUE(text_is(app, ".issues", "Échec de la synchronisation des fichiers")) << text_of(app, ".issues") << app.log_text();
    EXPECT_TRUE(text_is(app, ".issues", "Compte : Backup")) << text_of(app, ".issues");
    EXPECT_TRUE(text_is(app, ".issues", "Impossible d’actualiser les identifiants du compte.")) << text_of(app, ".issues");
    app.settle();
    EXPECT_EQ(english_left_outside_the_view(app), json::object()) << app.page_text();
    EXPECT_EQ(english_left(app, "#view"), json::array()) << app.page_text();
    app.screenshot("language-issues-french");

    // A dialog open while the language changes elsewhere (the settings saved by another part of the
    // program) follows it too.
    ASSERT_FALSE(seed_account(app, {{"name", "nz"}, {"url", "https://nz.invalid"}, {"type", "enterprise"}}).empty());
    ASSERT_FALSE(seed_account(app, {{"name", "ñu"}, {"url", "https://nu.invalid"}, {"type", "enterprise"}}).empty());
    ASSERT_TRUE(go(app, "/accounts"));
    ASSERT_TRUE(app.click(".view-accounts .toolbar button.primary"));
    ASSERT_TRUE(text_is(app, dlg("label"), "Type")) << text_of(app, "dialog[open]");
    ASSERT_TRUE(seed_settings(app, [](json& s) { s["language"] = "en-us"; }));
    EXPECT_TRUE(text_is(app, dlg("label"), "Kind")) << text_of(app, "dialog[open]");
    EXPECT_EQ(french_left(app, "dialog[open]"), json::array()) << text_of(app, "dialog[open]");
    EXPECT_TRUE(text_is(app, dlg(".dialog-actions button[type=button]"), "Cancel")) << text_of(app, "dialog[open]");
    EXPECT_TRUE(text_is(app, dlg("[name=type] option"), "Transfer server (SSH)")) << text_of(app, "dialog[open]");
    EXPECT_TRUE(text_is(app, ".issues h2", "Issues")) << text_of(app, ".issues");
    EXPECT_TRUE(text_is(app, ".issues .issue-primary", "Failed to refresh account credentials.")) << text_of(app, ".issues");
    ASSERT_TRUE(app.key("Escape"));

    // The rail's labels in every language the page has break between words or at a hyphen, never
    // inside a word without one (Chinese, Japanese and Korean may break between any two characters),
    // and none is wider than the rail.
    const std::string breaks = R"JS(
        const bad = [];
        for (const label of document.querySelectorAll('#rail .rail-label')) {
          const text = label.textContent;
          const node = label.firstChild;
          const range = document.createRange();
          let top = null;
          for (let i = 0; node && i < text.length; i++) {
            range.setStart(node, i);
            range.setEnd(node, i + 1);
            // A character just after a break may give a box at the end of the line before too: its last counts.
            const rects = range.getClientRects();
            const box = rects[rects.length - 1];
            if (!box || box.width === 0) continue;
            const cjk = /[\u1100-\u11ff\u2e80-\u9fff\uac00-\ud7af\uf900-\ufaff\uff00-\uffef]/;
            if (top !== null && box.top > top + 2 && !/[\s\-\u00ad\u2010]/.test(text[i - 1]) && !(cjk.test(text[i - 1]) && cjk.test(text[i])))
              bad.push(`${text} @${i}`);
            top = box.top;
          }
          if (label.scrollWidth > label.clientWidth + 1) bad.push(`${text} is wider than the rail`);
        }
        return bad;)JS";
    // The account cards (two added before the accounts view was opened last) are in the order of the
    // page's language: Spanish has "ñ" as a letter of its own after "n", English as an "n".
    const auto cards = [&] {
        auto v = app.eval("return [...document.querySelectorAll('li.account h2')].map((h) => h.textContent).filter((n) => n.length <= 3);");
        return v ? *v : json();
    };
    EXPECT_TRUE(eventually([&] { return cards() == json({"ñu", "nz"}); })) << cards().dump();
    for (const auto& [language, tag] : {std::pair{"es-es", "es-ES"}, {"fr-fr", "fr-FR"}, {"de-de", "de-DE"}, {"nl-nl", "nl-NL"},
                                        {"ja-jp", "ja-JP"}, {"ko-kr", "ko-KR"}, {"zh-cn", "zh-CN"}, {"zh-tw", "zh-TW"},
                                        {"ar-ar", "ar"}, {"ru-ru", "ru-RU"}}) {
        SCOPED_TRACE(language);
        ASSERT_TRUE(seed_settings(app, [&](json& s) { s["language"] = language; }));
        ASSERT_TRUE(eventually([&] { return app.eval("return document.documentElement.lang;") == json(tag); }));
        ASSERT_TRUE(app.settle());
        EXPECT_EQ(app.eval(breaks), json::array()) << text_of(app, "#rail");
        if (std::string(language) == "es-es") {
            EXPECT_TRUE(eventually([&] { return cards() == json({"nz", "ñu"}); })) << cards().dump();
            app.screenshot("rail-spanish");
        }
    }
    app.screenshot("rail-russian");
    EXPECT_TRUE(app.stop()) << app.log_text();
}

}  // namespace
