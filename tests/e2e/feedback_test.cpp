// What the window says is true, where the person looks, in one run of the program: the page's check of an
// address answers as the program's for every address of their shared table; a package server's
// address refused for its password stands refused beside the Address field (focused, in view, tied to
// it for a screen reader) and asks the service nothing, also when the field is left with a click on
// the form's button at its foot; corrected and left with a click on a box, the click ticks that box and
// the service is asked who is signed in, so "Skip packages I sent" is saved with the user and the inbox
// check drops the user's own package. A direction change leaves two lines on the sync card that each say their direction; a
// removed account's banners go with it, another account's banner stays. Everything through the
// page's controls.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "e2e/sync_support.hpp"
#include "support/address_cases.hpp"
#include "support/address_gen.hpp"
#include "support/http_stub.hpp"

namespace {

using namespace fe;

const std::string kList = "/api/v5/inbox_all/packages?upload_completion_time=gte%3A2024-05-01T10%3A00%3A00.000Z&limit=50&offset=0";
// The sync runs round after round, one every 200 ms: custom sync parameters the automation page takes.
constexpr const char* kQuickRounds = R"({"remote_scan_interval_milliseconds": 200})";
// An account the person had before, whose page cannot start its sync (its local folder is no full
// path): the page says so in a banner when it starts.
constexpr const char* kKeptId = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

json automation_of(App& app, const std::string& id) {
    auto v = app.eval("return (await window.orvane.invoke('get_accounts')).find((x) => x.id === " + json(id).dump() +
                      ").automation_settings;");
    return v ? *v : json();
}

bool arrives(const fs::path& file, std::uintmax_t size) {
    return eventually([&] {
        std::error_code ec;
        return fs::file_size(file, ec) == size;
    }, std::chrono::seconds(60));
}

// Where the open form shows a field's refusal: the field, whether it has the focus, the message tied to
// it (aria-describedby) and whether both are in the form's visible part, the message just below the field.
json refusal_at(App& app, const std::string& name) {
    auto v = app.eval(R"JS(
        const form = document.querySelector('dialog[open] form');
        const input = form.elements[)JS" + json(name).dump() + R"JS(];
        const ids = (input.getAttribute('aria-describedby') || '').split(/\s+/).filter(Boolean);
        const msg = ids.map((id) => document.getElementById(id)).find((e) => e && e.classList.contains('field-error'));
        const box = form.getBoundingClientRect();
        const inView = (e) => { const r = e.getBoundingClientRect(); return r.top >= box.top && r.bottom <= box.bottom && r.height > 0; };
        const bottomError = form.querySelector(':scope > .inline-error');
        return {
          focused: document.activeElement === input,
          invalid: input.getAttribute('aria-invalid') === 'true',
          text: msg ? msg.textContent : null,
          in_view: Boolean(msg) && inView(input) && inView(msg),
          below: Boolean(msg) && msg.getBoundingClientRect().top >= input.getBoundingClientRect().bottom - 1 &&
                 msg.getBoundingClientRect().top - input.getBoundingClientRect().bottom < 40,
          bottom_error: bottomError && !bottomError.hidden ? bottomError.textContent : null,
        };)JS");
    return v ? *v : json(app.last_error());
}

json banner_texts(App& app) {
    auto v = app.eval("return [...document.querySelectorAll('#banners .banner')].map((b) => b.textContent);");
    return v ? *v : json();
}

TEST(WindowFeedback, ACorrectedAddressNamesTheUserARefusalStandsAtItsFieldAndSyncLinesAndBannersSayWhatIsTrue) {
    App app;
    const fs::path remote = app.root() / "remote";
    const fs::path journal = app.root() / "daemon-journal.jsonl";
    app.options.env.push_back("TRANSFERD_REMOTE_ROOT=" + remote.string());
    app.options.env.push_back("TRANSFERD_JOURNAL=" + journal.string());
    app.options.env.push_back("ORVANE_TEST_CA_FILE=" + app.ca().ca().string());
    app.before_start = [](App& a) {
        const fs::path settings = a.config_dir() / "settings.json";
        if (fs::exists(settings)) return;
        fs::create_directories(a.config_dir());
        const json auto_sync = {{"file_operations", json::array({{{"id", "k1"}, {"path", "/kept"}}})},
                                {"package_operations", json::array()}, {"files_local_directory", "kept"},
                                {"files_auto_start", true}};
        const json kept = {{"id", kKeptId}, {"name", "Kept"}, {"url", "localhost"}, {"username", "user"},
                           {"type", "vsrv_ssh"}, {"automation_settings", auto_sync}};
        std::ofstream(settings) << json{{"accounts", json::array({kept})}}.dump();
    };
    // A package server that says who is signed in, and lists one package of another sender and one of
    // the user's own.
    testutil::HttpStub server(&app.ca());
    server.route("/api/v5/users/me", {.body = R"({"id": "me-7", "name": "Robin", "email": "robin@example.com"})"});
    auto package = [](const std::string& id, const std::string& sender) {
        json p = {{"id", id}, {"title", "Package " + id}, {"total_bytes", 1}, {"total_files", 1}};
        p["sender"] = {{"id", sender}, {"name", sender}, {"type", "local_user"}};
        p["storage_locations"] = json::array({{{"id", "u7"}, {"name", "n"}, {"share_id", "s"}, {"recipient_type", "user"}}});
        return p;
    };
    json page = {{"total_count", 2}, {"offset", 0}, {"limit", 50}};
    page["packages"] = json::array({package("p1", "someone"), package("own", "me-7")});
    server.route(kList, {.body = page.dump()});
    make_file(remote / "p1" / "theirs.pdf", 2048);
    make_file(remote / "own" / "mine.pdf", 1024);
    for (const auto& [id, file] : {std::pair{"p1", "theirs.pdf"}, std::pair{"own", "mine.pdf"}})
        server.route(std::string("/api/v5/packages/") + id + "/transfer_spec/download",
                     {.body = json{{"direction", "receive"}, {"remote_host", "127.0.0.1"}, {"remote_user", "u"},
                                   {"paths", json::array({{{"source", std::string("/") + id + "/" + file}}})}}.dump()});
    const auto asked_user = [&] {
        std::size_t n = 0;
        for (const auto& r : server.journal()) n += r["path"] == "/api/v5/users/me";
        return n;
    };
    ASSERT_TRUE(opened(app));
    const std::string kept_said = "The sync of “Kept” did not start";
    const auto banner_with = [&](const std::string& needle) {
        const json texts = banner_texts(app);
        return std::any_of(texts.begin(), texts.end(), [&](const json& t) { return t.get<std::string>().find(needle) != std::string::npos; });
    };
    ASSERT_TRUE(eventually([&] { return banner_with(kept_said); })) << banner_texts(app).dump();

    // ---- The page's check of an address gives the program's answer for every address of the table
    // the program's tests read too.
    {
        const json cases = testutil::address_cases_json();
        ASSERT_GE(cases.size(), 40u) << testutil::address_cases_file();
        json addresses = json::array();
        for (const auto& c : cases) addresses.push_back(c["address"]);
        const auto answers = app.eval("const { holdsPassword } = await import('./js/views/accounts.js'); return " +
                                      addresses.dump() + ".map((a) => holdsPassword(a));");
        ASSERT_TRUE(answers && answers->is_array() && answers->size() == cases.size()) << app.last_error();
        for (std::size_t i = 0; i < cases.size(); ++i)
            EXPECT_EQ((*answers)[i], json(cases[i].contains("password"))) << cases[i]["address"];
        // An address of 200,000 blanks between two letters is answered as the program answers it, in
        // one pass over it (the trim no longer tries again from every blank).
        EXPECT_EQ(app.eval("const { holdsPassword } = await import('./js/views/accounts.js'); "
                           "return holdsPassword('a' + ' '.repeat(200000) + 'b:pw@h');"),
                  json(true))
            << app.last_error();
        // The ambiguous ones of the table, and a character that only looks like "@" or ":", are refused in
        // the program's words.
        json doubted = json::array();
        for (const auto& c : cases)
            if (c.value("ambiguous", false)) doubted.push_back(c["address"]);
        ASSERT_GE(doubted.size(), 2u);
        doubted.push_back("alice@127.0.0.2\xEF\xBC\xA0" "127.0.0.1");
        const auto doubts = app.eval("const { addressRefusal } = await import('./js/views/accounts.js'); return " +
                                     doubted.dump() + ".map((a) => addressRefusal('vsrv_ssh', a));");
        ASSERT_TRUE(doubts && doubts->is_array() && doubts->size() == doubted.size()) << app.last_error();
        for (std::size_t i = 0; i + 1 < doubted.size(); ++i)
            EXPECT_EQ((*doubts)[i], json(std::string(testutil::kAmbiguousRefusal))) << doubted[i];
        EXPECT_EQ(doubts->back(), json("The address must not contain \"\xEF\xBC\xA0\", which only looks like \"@\" or \":\": type \"@\" or \":\" itself."));
        // Addresses built from their parts: the page refuses each built with a password, and one
        // without only where it also reads as one with (in words of its own), as the program does.
        const std::uint64_t seed = testutil::address_seed();
        testutil::AddressGenerator gen(seed);
        std::vector<testutil::BuiltAddress> built;
        json texts = json::array();
        for (int n = 0; n < 3000; ++n) {
            built.push_back(gen.next());
            texts.push_back(built.back().text);
        }
        const auto refusals = app.eval("const { addressRefusal } = await import('./js/views/accounts.js'); return " +
                                       texts.dump() + ".map((a) => addressRefusal('vsrv', a));");
        ASSERT_TRUE(refusals && refusals->is_array() && refusals->size() == built.size()) << app.last_error();
        int wrong = 0;
        for (std::size_t i = 0; i < built.size() && wrong < 10; ++i) {
            const auto& b = built[i];
            const json& r = (*refusals)[i];
            const bool ok = b.password ? r.is_string()
                            : b.ambiguous ? (r.is_string() && r.get<std::string>().find("can be read as holding a password") != std::string::npos)
                                          : r.is_null();
            if (!ok) {
                ++wrong;
                ADD_FAILURE() << "seed " << seed << " (OV_ADDRESS_SEED), address " << b.text << ": " << r.dump();
            }
        }
    }

    // ---- A package server account whose address holds a password, one with a "#" in it as its owner
    // typed it (no port of digits after the ':'): the page reads it as the program does.
    ASSERT_TRUE(go(app, "/accounts"));
    ASSERT_TRUE(app.click(".view-accounts .toolbar button.primary") && app.wait_for(dlg("[name=type]")));
    ASSERT_TRUE(eventually([&] { return app.eval("return document.activeElement === document.querySelector('dialog[open] [name=type]');") == json(true); }));
    for (int i = 0; i < kPackageServerKind; ++i) ASSERT_TRUE(app.key("Down"));
    ASSERT_TRUE(eventually([&] { return app.eval("return document.querySelector('dialog[open] [name=type]').value;") == json("enterprise"); }));
    const std::string origin = server.origin();
    const std::string with_password = "https://robin:se#cret@" + origin.substr(origin.find("://") + 3);
    ASSERT_TRUE(fill(app, dlg("[name=name]"), "Team server"));
    ASSERT_TRUE(fill(app, dlg("[name=token]"), R"({"access_token":"tok"})"));
    ASSERT_TRUE(fill(app, dlg("[name=url]"), with_password));  // the token is left: committed
    const std::string refused_text = "The address must not contain a password: this account signs in with its token.";
    const auto refused_in_view = [&](json& at) {
        return eventually([&] {
            at = refusal_at(app, "url");
            return at.value("focused", false) && at.value("in_view", false);
        });
    };

    // Still in the Address field, the form scrolled to its foot, a click on "Add account": the check on
    // leaving the field moves nothing under the press, so the click submits, and the form's refusal
    // stands beside the Address field, in view, with the focus there.
    json at;
    ASSERT_TRUE(click_in_view(app, dlg("button[type=submit]")));
    EXPECT_TRUE(refused_in_view(at)) << at.dump();
    EXPECT_EQ(at["text"], refused_text) << at.dump();
    EXPECT_EQ(at["below"], true) << at.dump();
    app.settle();
    app.screenshot("feedback-click-on-add-account-refusal-in-view");

    const fs::path packages = app.root() / "home" / "Packages";
    fs::create_directories(packages);
    ASSERT_TRUE(tick(app, "skip_my_packages"));
    const std::string note = dlg(".user-note");
    EXPECT_TRUE(text_is(app, note, "not known until the address is corrected")) << text_of(app, note);
    ASSERT_TRUE(fill_form(app, "packages_local_directory", packages.string()));
    ASSERT_TRUE(fill_form(app, "last_package_download_date", "2024-05-01T10:00:00.000Z"));

    // Enter, far below the address: the refusal stands beside the Address field, which has the focus
    // and is in view; nothing was asked with that address.
    ASSERT_TRUE(app.key("Return"));
    EXPECT_TRUE(eventually([&] {
        at = refusal_at(app, "url");
        return at.value("focused", false) && at.value("in_view", false);
    })) << at.dump();
    EXPECT_EQ(at["text"], refused_text) << at.dump();
    EXPECT_EQ(at["invalid"], true) << at.dump();
    EXPECT_EQ(at["below"], true) << at.dump();
    EXPECT_TRUE(at["bottom_error"].is_null()) << at.dump();
    app.settle();
    app.screenshot("feedback-address-refused-at-its-field");
    EXPECT_EQ(asked_user(), 0u);
    // The page refused it itself: no command carried the address to the program (which would log its
    // own refusal), and its password is nowhere in the log.
    const std::string log = app.log_text();
    EXPECT_EQ(log.find("The address must not contain a password"), std::string::npos) << log;
    EXPECT_EQ(log.find("se#cret"), std::string::npos) << log;

    // An address that reads both with and without a password: refused at the field, in the program's
    // words, and nothing asked with it (a look-alike "@" is answered by the page's check above).
    const std::size_t asked_before = asked_user();
    ASSERT_TRUE(fill_form(app, "url", "https://robin@corp.example:8443/a@" + origin.substr(origin.find("://") + 3)));
    ASSERT_TRUE(app.key("Return"));
    EXPECT_TRUE(eventually([&] {
        at = refusal_at(app, "url");
        return at.value("text", "") == testutil::kAmbiguousRefusal && at.value("in_view", false);
    })) << at.dump();
    app.settle();
    app.screenshot("feedback-ambiguous-address-refused");
    EXPECT_EQ(asked_user(), asked_before);

    // Corrected, then left with a click on "My inbox": the refusal goes as the field is left, and the
    // click ticks the box it was aimed at and presses nothing else (no shared inbox is added). The
    // service is asked, and names the user before the form is saved.
    ASSERT_TRUE(fill_form(app, "url", origin));
    const std::string mine = dlg(".inbox-row[data-inbox=MY] input[type=checkbox]");
    const std::string rows = "return document.querySelectorAll('dialog[open] .inbox-row').length;";
    ASSERT_EQ(app.eval(rows), json(1));
    ASSERT_TRUE(click_in_view(app, mine));
    EXPECT_TRUE(eventually([&] { return app.eval("return document.querySelector(" + json(mine).dump() + ").checked;") == json(true); }));
    EXPECT_TRUE(text_is(app, note, "Signed in as Robin.")) << text_of(app, note);
    EXPECT_EQ(app.eval(rows), json(1));
    app.settle();
    app.screenshot("feedback-corrected-address-signed-in");
    EXPECT_GE(asked_user(), 1u);
    EXPECT_FALSE(app.rect(dlg(".field-error")).has_value()) << text_of(app, dlg());
    ASSERT_TRUE(submit_dialog(app)) << text_of(app, dlg());
    const std::string team = account_id(app, "Team server");
    ASSERT_FALSE(team.empty());
    const json stored = automation_of(app, team);
    EXPECT_EQ(stored["skip_my_packages"], true) << stored.dump();
    EXPECT_EQ(stored["user_id"], "me-7") << stored.dump();

    // The skip works: the check downloads the other sender's package, never the user's own.
    ASSERT_TRUE(go(app, "/inbox"));
    const std::string card = ".card[data-id=\"" + team + "\"] ";
    app.record_events({"zelmora-orvane://inbox"});
    ASSERT_TRUE(click_in_view(app, card + ".inbox-check"));
    auto idle = app.wait_event("zelmora-orvane://inbox", [&](const json& p) {
        return p.value("account_id", "") == team && (p.value("status", "") == "idle" || p.value("status", "") == "errored");
    }, std::chrono::seconds(60));
    ASSERT_TRUE(idle) << app.log_text();
    EXPECT_EQ((*idle)["status"], "idle") << idle->dump();
    EXPECT_TRUE(arrives(packages / "My inbox" / "theirs.pdf", 2048u)) << app.log_text();
    EXPECT_FALSE(fs::exists(packages / "My inbox" / "mine.pdf"));
    for (const auto& r : server.journal()) EXPECT_EQ(r["path"].get<std::string>().find("/packages/own/"), std::string::npos) << r.dump();

    // ---- An SSH account syncing one folder both ways, continuously; then from this computer only.
    const fs::path local = app.root() / "home" / "S";
    make_file(remote / "one" / "1.txt", 1);
    ASSERT_TRUE(add_account(app, 0, {{"name", "Local"}, {"url", "localhost"}, {"username", "user"}, {"password", "pw"}}, [&] {
        return fill_lines(app, "file_operations", {"/one"}) && fill_form(app, "files_local_directory", local.string()) &&
               tick(app, "files_auto_start") && tick(app, "continuous_mode") && fill_form(app, "files_custom_transfer_args", kQuickRounds);
    }));
    ASSERT_TRUE(wait_started(journal, 1)) << app.log_text();
    const std::string both = started(journal).front()["name"];
    ASSERT_TRUE(edit_account(app, "Local"));
    app.eval("document.querySelector('dialog[open] [name=direction]').scrollIntoView({block: 'center'}); return true;");
    app.settle();
    ASSERT_TRUE(app.choose(dlg("[name=direction]"), "Down Return"));  // Both ways, From this computer to the server
    ASSERT_TRUE(eventually([&] { return app.eval("return document.querySelector('dialog[open] [name=direction]').value;") == json("UP"); }));
    ASSERT_TRUE(submit_dialog(app)) << text_of(app, dlg());
    const std::string local_id = account_id(app, "Local");
    ASSERT_FALSE(local_id.empty());
    EXPECT_TRUE(app.wait_text("The sync of “Local” was stopped and started again with the saved choices.")) << banner_texts(app).dump();
    ASSERT_TRUE(eventually([&] {
        const auto now = running(journal);
        return now.size() == 1 && !now.count(both) && now.begin()->second["direction"] == "push";
    })) << app.log_text();

    // The card lists both sessions of the folder pair, each with its direction.
    ASSERT_TRUE(go(app, "/sync"));
    const std::string lines = "return [...document.querySelectorAll('.card[data-id=\"" + local_id +
                              "\"] .sync-session')].map((l) => l.textContent);";
    json shown;
    const bool told = eventually([&] {
        shown = app.eval(lines).value_or(json());
        if (!shown.is_array() || shown.size() != 2) return false;
        bool stopped_both = false, running_up = false;
        for (const auto& l : shown) {
            const std::string t = l.get<std::string>();
            stopped_both |= t.find("Both ways") != std::string::npos && t.find("Stopped") != std::string::npos;
            running_up |= t.find("Upload changes") != std::string::npos && t.find("Running") != std::string::npos;
        }
        return stopped_both && running_up;
    });
    EXPECT_TRUE(told) << shown.dump();
    app.screenshot("feedback-sync-lines-with-direction");

    // Removed: its banner goes with it; the other account's stays.
    ASSERT_TRUE(banner_with("“Local”")) << banner_texts(app).dump();
    ASSERT_TRUE(remove_account(app, "Local"));
    EXPECT_TRUE(eventually([&] { return !banner_with("“Local”"); })) << banner_texts(app).dump();
    EXPECT_TRUE(banner_with(kept_said)) << banner_texts(app).dump();
    app.screenshot("feedback-account-removed-banners");
    EXPECT_TRUE(app.stop()) << app.log_text();
}

}  // namespace
