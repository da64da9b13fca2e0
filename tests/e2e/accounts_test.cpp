// The accounts view in the real window: an SSH account added through its form, its unknown host key
// accepted in the native dialog, its server browsed and a folder made there; a failing command shows
// the program's message; a card's message moves no other card's buttons. A package server's account is saved at once while its service has not said
// who is signed in, and the service's late answer changes nothing stored; a name saved in a form open
// across a token refresh keeps the refreshed token, and an address the service does not answer at
// leaves no user of the old one on the saved account. Tests of servers reached over HTTP say what the
// program's request saw: not reached and why, the token refused or taken, or only that it answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <sstream>

#include "e2e/frontend_support.hpp"
#include "support/http_stub.hpp"

namespace {

using namespace fe;

// The native question about an unknown host key, answered Yes (the dialog's last button).
bool accept_host_key() { return answer_yes("Unknown SSH host"); }

// The boxes of the card's buttons.
json buttons_of(App& app, const std::string& card) {
    auto v = app.eval("return [...document.querySelectorAll(" + json(card + " .button-row button").dump() +
                      ")].map((b) => { const r = b.getBoundingClientRect(); return [r.x, r.y]; });");
    return v ? *v : json();
}

// The ids of the cards, from the top.
std::vector<std::string> cards_from_top(App& app) {
    auto v = app.eval("return [...document.querySelectorAll('li.account')].map((c) => c.dataset.id);");
    return v && v->is_array() ? v->get<std::vector<std::string>>() : std::vector<std::string>();
}

std::string card_of(const std::string& id) { return ".account[data-id=\"" + id + "\"]"; }

TEST(AccountsView, AnSshAccountIsAddedItsHostKeyAcceptedItsServerBrowsedAndAFolderMade) {
    std::optional<testutil::DirqSshd> sshd(std::in_place, DIRQ_STANDIN);
    auto& server = *sshd;
    App app;
    ASSERT_TRUE(opened(app));
    ASSERT_TRUE(go(app, "/accounts"));
    EXPECT_TRUE(app.wait_text("No accounts yet."));
    app.screenshot("accounts-empty");

    // The form: kind stays "Transfer server (SSH)".
    ASSERT_TRUE(app.click(".view-accounts .toolbar button.primary"));
    ASSERT_TRUE(fill(app, dlg("[name=name]"), "Test server"));
    ASSERT_TRUE(fill(app, dlg("[name=url]"), "127.0.0.1"));
    ASSERT_TRUE(fill(app, dlg("[name=username]"), testutil::Sshd::user()));
    ASSERT_TRUE(fill(app, dlg("[name=ssh_port]"), std::to_string(server.port())));
    ASSERT_TRUE(fill(app, dlg("[name=private_key_file]"), server.keys().client_key.string()));
    app.screenshot("accounts-form");
    ASSERT_TRUE(app.key("Return"));
    ASSERT_TRUE(app.wait_gone("dialog[open]")) << app.page_text();
    ASSERT_TRUE(app.wait_for(".account"));
    EXPECT_TRUE(text_is(app, ".account", "Test server"));
    EXPECT_TRUE(text_is(app, ".account", ":" + std::to_string(server.port())));

    // Browsing asks about the host key once; the listing of a folder follows.
    const fs::path root = server.folder() / "remote";
    fs::create_directories(root / "existing");
    make_file(root / "note.txt", 1234);
    ASSERT_TRUE(app.click(".account button.primary"));
    ASSERT_TRUE(accept_host_key());
    ASSERT_TRUE(app.wait_for(".browser .file-table"));
    ASSERT_TRUE(fill(app, ".browser .go-path", root.string()));
    ASSERT_TRUE(app.key("Return"));
    ASSERT_TRUE(text_is(app, ".browser .file-table", "note.txt")) << app.page_text();
    EXPECT_TRUE(text_is(app, ".browser .file-table", "existing"));

    // A new folder through its dialog.
    ASSERT_TRUE(app.click(".browser .new-folder"));
    ASSERT_TRUE(fill(app, dlg("[name=folder]"), "made-here"));
    ASSERT_TRUE(app.key("Return"));
    ASSERT_TRUE(app.wait_gone("dialog[open]")) << app.page_text();
    EXPECT_TRUE(text_is(app, ".browser .file-table", "made-here"));
    EXPECT_TRUE(fs::is_directory(root / "made-here"));
    app.screenshot("accounts-browse");

    // A failing action shows the program's text: a folder that exists already.
    ASSERT_TRUE(app.click(".browser .new-folder"));
    ASSERT_TRUE(fill(app, dlg("[name=folder]"), "existing"));
    ASSERT_TRUE(app.key("Return"));
    EXPECT_TRUE(text_is(app, dlg(".inline-error"), "Requested action failed")) << text_of(app, "dialog[open]");
    ASSERT_TRUE(app.key("Escape"));
    EXPECT_TRUE(app.wait_gone("dialog[open]"));

    // With a second account, and no server answering either: the Test of the card on top fails, its
    // card says so, and the card below keeps its buttons where they were.
    sshd.reset();
    json closed = ssh_account();
    closed["name"] = "Closed server";
    closed["url"] = "127.0.0.1";
    closed["ssh_port"] = testutil::free_port();
    ASSERT_FALSE(seed_account(app, closed).empty());
    ASSERT_TRUE(go(app, "/"));
    ASSERT_TRUE(go(app, "/accounts"));
    ASSERT_TRUE(eventually([&] { return cards_from_top(app).size() == 2u; }));
    const auto cards = cards_from_top(app);
    const json below = buttons_of(app, card_of(cards[1]));
    ASSERT_EQ(below.size(), 4u) << below.dump();
    ASSERT_TRUE(app.click(card_of(cards[0]) + " .button-row button:nth-of-type(2)"));  // Browse, Test, Edit, Remove
    EXPECT_TRUE(text_is(app, card_of(cards[0]) + " .account-result.failed", "The connection failed")) << text_of(app, card_of(cards[0]));
    ASSERT_TRUE(app.settle());
    EXPECT_EQ(buttons_of(app, card_of(cards[1])), below);
    EXPECT_TRUE(text_of(app, card_of(cards[1]) + " .account-result").empty());
    app.screenshot("accounts-test-failed");
    EXPECT_TRUE(app.stop()) << app.log_text();
}

// The account's automation settings as the program keeps them.
json stored_automation(App& app, const std::string& id) {
    auto v = app.eval("return (await window.orvane.invoke('get_accounts')).find((x) => x.id === " + json(id).dump() +
                      ").automation_settings;");
    return v ? *v : json();
}

bool is_checked(App& app, const std::string& selector) {
    return app.eval("return document.querySelector(" + json(selector).dump() + ").checked;") == json(true);
}

TEST(AccountsView, SaveClosesTheFormWhileTheServiceHasNotSaidWhoIsSignedInAndItsLateAnswerChangesNothingStored) {
    App app;
    app.options.env.push_back("ORVANE_TEST_CA_FILE=" + app.ca().ca().string());
    // The question's own limit (30 s) is lifted beyond the test's: a busy machine may take longer than
    // that over the steps below.
    app.options.env.push_back("ORVANE_TEST_SIGNED_IN_USER_LIMIT_MS=600000");
    // So does a server's test, for the server below that holds its answer until the test lets it go.
    app.options.env.push_back("ORVANE_TEST_SERVER_TEST_LIMIT_MS=600000");
    testutil::HttpStub server(&app.ca());
    // The service says who is signed in only once the test releases it; until then it trickles, so the
    // question stays open however long the test takes.
    const fs::path release = app.root() / "release-user-answer";
    server.route("/api/v5/users/me", {.body = R"({"id": "me-7", "name": "Robin", "email": "robin@example.com"})", .trickle_until = release});
    const auto asked = [&] {
        std::size_t n = 0;
        for (const auto& r : server.journal()) n += r["path"] == "/api/v5/users/me";
        return n;
    };
    ASSERT_TRUE(opened(app));
    // A file that is not the browser client's preferences: the import's refusal stands until the
    // person adds an account.
    const fs::path not_preferences = app.root() / "home" / "notes.json";
    std::ofstream(not_preferences) << "not the preferences";
    ASSERT_TRUE(go(app, "/accounts"));
    ASSERT_TRUE(app.click(".view-accounts .import-linkor"));
    ASSERT_TRUE(pick_file(not_preferences));
    ASSERT_TRUE(app.wait_text("The import failed")) << app.page_text();
    const fs::path packages = app.root() / "home" / "Packages";
    fs::create_directories(packages);
    const std::string skip = dlg("[name=skip_my_packages]");
    ASSERT_TRUE(add_account_here(app, kPackageServerKind, {{"name", "Team server"}, {"url", server.origin()},
                                                      {"token", R"({"access_token":"tok","refresh_token":"rot-0"})"}}, [&] {
        // Leaving the token's field asks the service, which holds its answer.
        if (!set_up_inbox(app, packages)) return false;
        if (!eventually([&] { return asked() >= 1; })) return false;
        EXPECT_TRUE(text_is(app, dlg(".user-note"), "not known yet")) << text_of(app, dlg(".user-note"));
        // "Skip packages I sent" is the person's to set meanwhile.
        EXPECT_TRUE(click_in_view(app, skip) && eventually([&] { return is_checked(app, skip); }));
        app.screenshot("accounts-user-not-known-yet");
        return true;
    })) << "the form did not close while the service held its answer";
    // Closed while the service still holds its answer (released only below).
    const std::string id = account_id(app, "Team server");
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(eventually([&] { return app.page_text().find("The import failed") == std::string::npos; })) << app.page_text();
    json stored = stored_automation(app, id);
    EXPECT_EQ(stored["skip_my_packages"], true) << stored.dump();
    EXPECT_FALSE(stored.contains("user_id")) << stored.dump();
    EXPECT_EQ(stored["packages_local_directory"], packages.string()) << stored.dump();
    // The inbox says that the user is not known, so skipping does nothing yet.
    ASSERT_TRUE(go(app, "/inbox"));
    const std::string card = ".card[data-id=\"" + id + "\"] ";
    EXPECT_TRUE(text_is(app, card + ".inbox-user-unknown", "not known yet")) << text_of(app, card);

    // The answer after the form closed is dropped: what is stored stays as saved.
    std::ofstream(release) << "go";
    ASSERT_TRUE(app.wait_log("after the account form had closed: not saved")) << app.log_text();
    const json after = stored_automation(app, id);
    EXPECT_EQ(after, stored) << after.dump();

    // The next edit, with the service answering, saves the user it names.
    ASSERT_TRUE(go(app, "/accounts"));
    const std::string edit = ".account[data-id=\"" + id + "\"] .button-row button:nth-of-type(2)";
    ASSERT_TRUE(app.click(edit));
    ASSERT_TRUE(text_is(app, dlg(".user-note"), "Signed in as Robin.")) << text_of(app, dlg(".user-note"));
    EXPECT_TRUE(is_checked(app, skip));
    ASSERT_TRUE(submit_dialog(app)) << text_of(app, "dialog[open]");
    const json named = stored_automation(app, id);
    EXPECT_EQ(named["user_id"], "me-7") << named.dump();
    EXPECT_EQ(named["user_name"], "Robin") << named.dump();
    EXPECT_EQ(named["skip_my_packages"], true) << named.dump();
    ASSERT_TRUE(go(app, "/inbox"));
    ASSERT_TRUE(app.wait_for(card + ".inbox-status"));
    EXPECT_FALSE(app.rect(card + ".inbox-user-unknown").has_value()) << text_of(app, card);

    // A card's actions say that they are under way and how they ended, in the card as drawn again: a
    // refreshed sign-in changes its account, and the list is drawn anew. The test of a second account
    // still says how it went after that.
    const std::string other = seed_account(app, {{"name", "Second server"}, {"url", server.origin()}, {"type", "enterprise"},
                                                 {"token", R"({"access_token":"tok-2","refresh_token":"rot-b"})"}});
    ASSERT_FALSE(other.empty());
    ASSERT_TRUE(go(app, "/"));
    ASSERT_TRUE(go(app, "/accounts"));
    const auto said = [](const std::string& account) { return ".account[data-id=\"" + account + "\"] > [role=status]"; };
    // "Refresh sign-in" on the card on top: its message moves none of the buttons of the card below.
    server.route("/auth/token", {.body = R"({"access_token":"fresh-a","refresh_token":"rot-a"})"});
    ASSERT_TRUE(eventually([&] { return cards_from_top(app).size() == 2u; }));
    const auto cards = cards_from_top(app);
    const json below = buttons_of(app, card_of(cards[1]));
    ASSERT_EQ(below.size(), 4u) << below.dump();
    ASSERT_TRUE(app.click(card_of(cards[0]) + " .refresh-token"));
    ASSERT_TRUE(text_is(app, said(cards[0]), "Sign-in refreshed.")) << text_of(app, said(cards[0]));
    ASSERT_TRUE(app.settle());
    EXPECT_EQ(buttons_of(app, card_of(cards[1])), below);
    server.clear_journal();
    ASSERT_TRUE(app.click(".account[data-id=\"" + other + "\"] .button-row button:nth-of-type(1)"));
    ASSERT_TRUE(text_is(app, said(other), "The server answered and accepted the credentials.")) << text_of(app, said(other));
    // The test asked the service for the signed-in user's record with the account's token (refreshed
    // above when its card was on top).
    std::string tested_with;
    for (const auto& r : server.journal())
        if (r["path"] == "/api/v5/users/me") tested_with = r["headers"].value("authorization", "?");
    const auto held = app.eval("return JSON.parse((await window.orvane.invoke('get_accounts')).find((x) => x.id === " +
                               json(other).dump() + ").token).access_token;");
    ASSERT_TRUE(held && held->is_string()) << app.last_error();
    EXPECT_EQ(tested_with, held->get<std::string>());
    const fs::path release_token = app.root() / "release-token";
    server.route("/auth/token", {.body = R"({"access_token":"fresh-0","refresh_token":"rot-0b"})", .trickle_until = release_token});
    app.record_events({"zelmora-orvane://account-updated"});
    ASSERT_TRUE(app.click(".account[data-id=\"" + id + "\"] .refresh-token"));
    EXPECT_TRUE(text_is(app, said(id), "Refreshing…")) << text_of(app, said(id));
    app.screenshot("accounts-refreshing");
    std::ofstream(release_token) << "go";
    ASSERT_TRUE(app.wait_event("zelmora-orvane://account-updated")) << app.log_text();
    EXPECT_TRUE(text_is(app, said(id), "Sign-in refreshed.")) << text_of(app, said(id));
    ASSERT_TRUE(app.settle());
    EXPECT_TRUE(text_is(app, said(other), "The server answered and accepted the credentials.")) << text_of(app, said(other));
    app.screenshot("accounts-sign-in-refreshed");

    // The token refreshed while the form is open (as the refresher's pass does): the name saved there
    // keeps the refreshed token and the rotated refresh token.
    server.route("/auth/token", {.body = R"({"access_token":"fresh-1","refresh_token":"rot-1"})"});
    ASSERT_TRUE(go(app, "/accounts"));
    ASSERT_TRUE(app.click(edit));
    ASSERT_TRUE(text_is(app, dlg(".user-note"), "Signed in as Robin.")) << text_of(app, dlg(".user-note"));
    const auto refreshed = app.invoke("refresh_token", {{"id", id}});
    ASSERT_TRUE(refreshed && refreshed->is_string()) << app.last_error() << app.log_text();
    ASSERT_TRUE(fill(app, dlg("[name=name]"), "Team server 2"));
    app.screenshot("accounts-name-changed-across-a-refresh");
    ASSERT_TRUE(submit_dialog(app)) << text_of(app, "dialog[open]");
    const auto token_now = [&] {
        auto v = app.eval("return (await window.orvane.invoke('get_accounts')).find((x) => x.id === " + json(id).dump() + ");");
        return v && v->is_object() && v->contains("token") ? json::parse((*v)["token"].get<std::string>(), nullptr, false) : json();
    };
    json token = token_now();
    EXPECT_EQ(token.value("access_token", ""), "fresh-1") << token.dump();
    EXPECT_EQ(token.value("refresh_token", ""), "rot-1") << token.dump();
    EXPECT_TRUE(text_is(app, ".account[data-id=\"" + id + "\"]", "Team server 2"));

    // The form opened with the token field empty asks who is signed in with the account's token as the
    // program holds it now. The address changed to one where no service answers: the question fails,
    // the older answer is void, and the account is saved without a user, the skip kept as set.
    server.clear_journal();
    ASSERT_TRUE(app.click(edit));
    ASSERT_TRUE(text_is(app, dlg(".user-note"), "Signed in as Robin.")) << text_of(app, dlg(".user-note"));
    std::string asked_with;
    EXPECT_TRUE(eventually([&] {
        for (const auto& r : server.journal())
            if (r["path"] == "/api/v5/users/me") asked_with = r["headers"].value("authorization", "?");
        return !asked_with.empty();
    }));
    EXPECT_NE(asked_with.find("fresh-1"), std::string::npos) << asked_with;
    const std::string nobody = "https://127.0.0.1:" + std::to_string(testutil::free_port());
    ASSERT_TRUE(fill(app, dlg("[name=url]"), nobody));
    ASSERT_TRUE(app.key("Tab"));
    EXPECT_TRUE(text_is(app, dlg(".user-note"), "The signed-in user is not known (the service did not give it")) << text_of(app, dlg(".user-note"));
    app.eval("document.querySelector('dialog[open] .user-note').scrollIntoView({block: 'center'}); return true;");
    app.screenshot("accounts-unanswered-address-user-not-known");
    ASSERT_TRUE(submit_dialog(app)) << text_of(app, "dialog[open]");
    const json moved = stored_automation(app, id);
    for (const char* k : {"user_id", "user_name", "user_email"}) EXPECT_FALSE(moved.contains(k)) << k << " " << moved.dump();
    EXPECT_EQ(moved["skip_my_packages"], true) << moved.dump();
    token = token_now();
    EXPECT_EQ(token.value("access_token", ""), "fresh-1") << token.dump();

    // Tests of servers the program reaches over HTTP say what its request saw: a package server that
    // refuses the token, and one and a node API server where nothing listens; a node API server that
    // answers (with a redirect elsewhere) answered, which says nothing of the credentials, and no
    // request goes where it leads, nor the password anywhere.
    testutil::HttpStub refusing(&app.ca());
    refusing.route("/api/v5/users/me", {.status = 401, .body = R"({"error": "invalid_token"})"});
    testutil::HttpStub elsewhere;
    testutil::HttpStub node;
    node.route("/", {.status = 302, .headers = {{"Location", elsewhere.origin() + "/login"}}});
    const std::string password = "pw-node-secret-7";
    const auto closed = [] { return "127.0.0.1:" + std::to_string(testutil::free_port()); };
    const std::string refused_id = seed_account(app, {{"name", "Refusing server"}, {"url", refusing.origin()}, {"type", "enterprise"},
                                                      {"token", R"({"access_token":"tok-r"})"}});
    const std::string closed_id = seed_account(app, {{"name", "Closed package server"}, {"url", "https://" + closed()}, {"type", "enterprise"},
                                                     {"token", R"({"access_token":"tok-c"})"}});
    const std::string closed_node = seed_account(app, {{"name", "Closed node"}, {"url", "http://" + closed()}, {"type", "vsrv"},
                                                       {"username", "me"}, {"password", password}});
    const std::string answering = seed_account(app, {{"name", "Node"}, {"url", node.origin()}, {"type", "vsrv"},
                                                     {"username", "me"}, {"password", password}});
    // And a server that holds its answer (a refusal) to each test of an account until the test lets it
    // go (below).
    testutil::HttpStub holding(&app.ca());
    const fs::path release_card = app.root() / "release-card-test";
    const fs::path release_form = app.root() / "release-form-test";
    holding.route("/card/api/v5/users/me", {.status = 401, .body = "{}", .until_file = release_card});
    holding.route("/form/api/v5/users/me", {.status = 401, .body = "{}", .until_file = release_form});
    const std::string held_id = seed_account(app, {{"name", "held server"}, {"url", holding.origin() + "/card"}, {"type", "enterprise"},
                                                {"token", R"({"access_token":"tok-h"})"}});
    ASSERT_FALSE(held_id.empty());
    for (const auto& made : {refused_id, closed_id, closed_node, answering}) ASSERT_FALSE(made.empty());
    ASSERT_TRUE(go(app, "/"));
    ASSERT_TRUE(go(app, "/accounts"));
    const struct {
        std::string id;
        std::string said;
    } tests[] = {
        {refused_id, "The server answered but refused the credentials."},
        {closed_id, "The server could not be reached: it refused the connection."},
        {closed_node, "The server could not be reached: it refused the connection."},
        {answering, "The server answered."},
    };
    for (const auto& t : tests) {
        SCOPED_TRACE(t.said);
        ASSERT_TRUE(click_in_view(app, card_of(t.id) + " .button-row button:nth-of-type(1)"));
        EXPECT_TRUE(eventually([&] { return text_of(app, said(t.id)) == t.said; })) << text_of(app, said(t.id));
    }
    app.screenshot("accounts-server-tests");
    // The form's "Test connection" says the same.
    ASSERT_TRUE(click_in_view(app, card_of(closed_id) + " .edit-account"));
    ASSERT_TRUE(app.click(dlg(".test-connection")));
    EXPECT_TRUE(text_is(app, dlg(".test-result"), "The server could not be reached: it refused the connection.")) << text_of(app, "dialog[open]");
    // A failed test has one colour in the form and on the card.
    const auto colour = [&](const std::string& selector) {
        return app.eval("return getComputedStyle(document.querySelector(" + json(selector).dump() + ")).color;").value_or(json());
    };
    EXPECT_EQ(colour(dlg(".test-result")), colour(said(closed_id) + ".failed"));
    ASSERT_TRUE(app.key("Escape"));
    ASSERT_TRUE(app.wait_gone("dialog[open]"));
    // A node API card shows its user and address as an SSH card does, the user before the host.
    EXPECT_TRUE(text_is(app, card_of(answering) + " .account-where", "http://me@127.0.0.1:" + std::to_string(node.port())))
        << text_of(app, card_of(answering));
    std::size_t asked_node = 0;
    for (const auto& r : node.journal()) {
        ++asked_node;
        EXPECT_EQ(r["path"], "/") << r.dump();
        EXPECT_FALSE(r["headers"].contains("authorization")) << r.dump();
        EXPECT_EQ(r.dump().find(password), std::string::npos) << r.dump();
    }
    EXPECT_EQ(asked_node, 1u);
    EXPECT_TRUE(elsewhere.journal().empty()) << elsewhere.journal().size();
    for (const auto& r : refusing.journal()) EXPECT_NE(r["headers"].value("authorization", "").find("tok-r"), std::string::npos) << r.dump();
    EXPECT_EQ(app.log_text().find(password), std::string::npos);

    // The cards in the order of the page's language, whatever the case ("held server" among them).
    std::vector<std::string> names;
    ASSERT_TRUE(eventually([&] {
        auto v = app.eval("return [...document.querySelectorAll('li.account h2')].map((h) => h.textContent);");
        names = v && v->is_array() ? v->get<std::vector<std::string>>() : std::vector<std::string>();
        return names.size() == 7u;
    })) << app.page_text();
    const auto folded = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return s;
    };
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), [&](const std::string& a, const std::string& b) { return folded(a) < folded(b); }))
        << ::testing::PrintToString(names);
    // A test answers only while it is the newest of what the form or the card shows: the test of the
    // corrected address, which answers at once, is not overwritten when the held answer comes last.
    // The answers the program gave the page so far that refused the credentials; waiting for a new one,
    // then for the page to have taken the answers before it and drawn what they did.
    const auto refusals = [&] {
        std::istringstream log(app.log_text());
        std::size_t n = 0;
        for (std::string line; std::getline(log, line);)
            n += line.find("Tested the server") != std::string::npos && line.find("refused") != std::string::npos;
        return n;
    };
    const auto taken = [&](std::size_t count) {
        return eventually([&] { return refusals() >= count; }) && app.invoke("get_accounts").has_value() && app.settle();
    };
    const std::size_t refused_before = refusals();
    const std::string accepted = "The server answered and accepted the credentials.";
    ASSERT_TRUE(click_in_view(app, card_of(held_id) + " .button-row button:nth-of-type(1)"));
    ASSERT_TRUE(text_is(app, said(held_id), "Testing…")) << text_of(app, said(held_id));
    ASSERT_TRUE(click_in_view(app, card_of(held_id) + " .edit-account"));
    ASSERT_TRUE(fill(app, dlg("[name=url]"), holding.origin() + "/form"));
    ASSERT_TRUE(app.click(dlg(".test-connection")));
    ASSERT_TRUE(text_is(app, dlg(".test-result"), "Testing…")) << text_of(app, "dialog[open]");
    ASSERT_TRUE(fill(app, dlg("[name=url]"), server.origin()));
    ASSERT_TRUE(app.click(dlg(".test-connection")));
    ASSERT_TRUE(text_is(app, dlg(".test-result"), accepted)) << text_of(app, "dialog[open]");
    std::ofstream(release_form) << "go";
    ASSERT_TRUE(taken(refused_before + 1)) << app.log_text();
    EXPECT_EQ(text_of(app, dlg(".test-result")), accepted);
    app.screenshot("accounts-form-newest-test");
    // Saved with that address, the card drawn anew: its test answers at once, the held one last.
    ASSERT_TRUE(submit_dialog(app)) << text_of(app, "dialog[open]");
    ASSERT_TRUE(text_is(app, card_of(held_id), server.origin())) << text_of(app, card_of(held_id));
    ASSERT_TRUE(click_in_view(app, card_of(held_id) + " .button-row button:nth-of-type(1)"));
    ASSERT_TRUE(text_is(app, said(held_id), accepted)) << text_of(app, said(held_id));
    std::ofstream(release_card) << "go";
    ASSERT_TRUE(taken(refused_before + 2)) << app.log_text();
    EXPECT_EQ(text_of(app, said(held_id)), accepted);
    EXPECT_FALSE(app.rect(said(held_id) + ".failed").has_value());
    app.screenshot("accounts-card-newest-test");
    EXPECT_TRUE(app.stop()) << app.log_text();
    EXPECT_EQ(app.log_text().find(password), std::string::npos);
}

}  // namespace
