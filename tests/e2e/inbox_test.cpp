// The packages inbox in the real window: a package-server account and its inbox set up through the
// account form, a check of an account without an inbox answered at once with its reason, a check that
// downloads a package into the chosen folder, the package listed by its title and downloaded again by
// hand (one row for the package, showing its newest download) beside the person's changed copy, or
// over it once the account overwrites packages, and a failed check's message; the signed-in user
// learnt from the service, so that "Skip packages I sent" drops the user's own package (and is not
// offered where the service does not say who that is); a relative packages folder refused; a
// cloud-service inbox saved with its workspace.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "e2e/frontend_support.hpp"
#include "support/http_stub.hpp"

namespace {

using namespace fe;

constexpr int kCloudService = 3;   // the kinds' places in the form's list
constexpr int kPackageServer = 4;
const std::string kList = "/api/v5/inbox_all/packages?upload_completion_time=gte%3A2024-05-01T10%3A00%3A00.000Z&limit=50&offset=0";

// The automation settings the program keeps for an account.
std::optional<json> stored_automation(App& app, const std::string& id) {
    auto v = app.eval("return (await window.orvane.invoke('get_accounts')).find((x) => x.id === " + json(id).dump() +
                      ").automation_settings;");
    if (!v || !v->is_object()) return std::nullopt;
    return v;
}

// Clicks the card's check and waits for the check's end (idle or errored; the inbox events recorded).
std::optional<json> check_from_card(App& app, const std::string& card, const std::string& id) {
    if (!app.wait_for(card + ".inbox-check") || !click_in_view(app, card + ".inbox-check")) return std::nullopt;
    return app.wait_event("zelmora-orvane://inbox", [&](const json& p) {
        return p.value("account_id", "") == id && (p.value("status", "") == "idle" || p.value("status", "") == "errored");
    }, std::chrono::seconds(60));
}

// Waits until a downloaded file has its full size.
bool arrives(const fs::path& file, std::uintmax_t size) {
    return eventually([&] {
        std::error_code ec;
        return fs::file_size(file, ec) == size;
    }, std::chrono::seconds(60));
}

TEST(InboxView, AnInboxSetUpInTheWindowIsCheckedAndItsPackageDownloadedAgainByHandBesideThePersonsCopy) {
    App app;
    const fs::path remote = app.root() / "remote";
    app.options.env.push_back("TRANSFERD_REMOTE_ROOT=" + remote.string());
    app.options.env.push_back("ORVANE_TEST_CA_FILE=" + app.ca().ca().string());
    testutil::HttpStub server(&app.ca());
    // A title long enough to fill the row at the window's default size.
    const std::string title = "Quarterly report of the northern region, with every appendix";
    serve_one_package(server, remote, title);

    ASSERT_TRUE(opened(app));
    ASSERT_TRUE(go(app, "/inbox"));
    EXPECT_TRUE(app.wait_text("Packages sent to you arrive here."));
    EXPECT_TRUE(app.eval("return document.querySelector('.view-inbox .toolbar button').disabled;") == json(true));

    // The account, made in the window without an inbox.
    ASSERT_TRUE(add_account(app, kPackageServer, {{"name", "Team server"}, {"url", server.origin()}, {"token", R"({"access_token":"tok"})"}}));
    const std::string id = account_id(app, "Team server");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(go(app, "/inbox"));
    const std::string card = ".card[data-id=\"" + id + "\"] ";
    ASSERT_TRUE(app.wait_for(card + ".inbox-status")) << app.page_text();
    EXPECT_TRUE(text_is(app, card + ".inbox-status", "This account has no inbox set up."));

    // Its check ends at once with the reason; the program is not asked (it would stay silent).
    app.record_events({"zelmora-orvane://inbox"});
    ASSERT_TRUE(click_in_view(app, card + ".inbox-check"));
    EXPECT_TRUE(text_is(app, card + ".button-row", "This account has no inbox set up.")) << text_of(app, card);
    EXPECT_EQ(text_of(app, card).find("Checking"), std::string::npos);
    EXPECT_TRUE(app.events("zelmora-orvane://inbox").empty());
    app.screenshot("inbox-not-set-up");

    // Set up from the card: the account form's automation page, saved with the account.
    const fs::path packages = app.root() / "home" / "Packages";
    fs::create_directories(packages);
    ASSERT_TRUE(click_in_view(app, card + ".inbox-setup"));
    ASSERT_TRUE(app.wait_for(dlg(".automation")));
    ASSERT_TRUE(set_up_inbox(app, packages));
    ASSERT_TRUE(submit_dialog(app)) << app.page_text();
    auto stored = stored_automation(app, id);
    ASSERT_TRUE(stored) << app.last_error();
    EXPECT_EQ((*stored)["package_operations"], json::parse(R"([{"inbox_id":"MY","inbox_name":"My inbox"}])"));
    EXPECT_EQ((*stored)["packages_local_directory"], packages.string());
    EXPECT_EQ((*stored)["file_operations"], json::array());

    // A check: the package is found and downloaded into the folder.
    auto idle = check_from_card(app, card, id);
    ASSERT_TRUE(idle) << app.log_text();
    ASSERT_EQ((*idle)["status"], "idle") << idle->dump();
    ASSERT_TRUE(arrives(packages / "My inbox" / "report.pdf", 4096u)) << app.invoke("get_transfers").value_or(json()).dump()
                                                                      << app.page_text();

    // The card lists it by the package's title and offers its download by hand.
    const std::string rows = "return [...document.querySelectorAll(" + json(card + ".package").dump() +
                             ")].map((r) => ({uuid: r.dataset.uuid, text: r.textContent}));";
    ASSERT_TRUE(app.wait_for(card + ".package .package-download")) << text_of(app, card);
    ASSERT_TRUE(text_is(app, card + ".package", "Completed")) << text_of(app, card);
    EXPECT_EQ(text_of(app, card + ".package .package-title"), title);
    const json first = app.eval(rows).value_or(json());
    ASSERT_EQ(first.size(), 1u) << first.dump();

    // The person changed the downloaded file. "Download" again keeps their copy: the package lands
    // beside it under a name not in use; the card still shows one row, now for the newest download.
    const fs::path inbox = packages / "My inbox";
    const fs::path mine = inbox / "report.pdf";
    std::ofstream(mine, std::ios::binary | std::ios::trunc) << "my notes";
    const auto copies = [&] {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(inbox))
            if (e.path().filename().string().starts_with("report.pdf_")) out.push_back(e.path());
        return out;
    };
    ASSERT_TRUE(click_in_view(app, card + ".package .package-download"));
    ASSERT_TRUE(eventually([&] {
        const auto c = copies();
        std::error_code ec;
        return c.size() == 1u && fs::file_size(c[0], ec) == 4096u;
    }, std::chrono::seconds(60))) << app.log_text();
    EXPECT_EQ(testutil::read_file(mine), "my notes");
    json shown;
    ASSERT_TRUE(eventually([&] {
        shown = app.eval(rows).value_or(json());
        return shown.size() == 1u && shown[0]["uuid"] != first[0]["uuid"] &&
               shown[0]["text"].get<std::string>().find("Completed") != std::string::npos;
    }, std::chrono::seconds(60))) << shown.dump();
    EXPECT_EQ(text_of(app, card + ".package .package-title"), title);
    // The row names the file the download made beside the person's copy.
    EXPECT_EQ(first[0]["text"].get<std::string>().find("saved as"), std::string::npos) << first.dump();
    const std::string copy = copies().at(0).filename().string();
    EXPECT_TRUE(text_is(app, card + ".package .package-name", "saved as “" + copy + "”")) << text_of(app, card + ".package");
    // At the window's default size (800×600) the name after "saved as" shows whole, the title giving
    // way first: the name's text is no wider than its box, to the fraction of a pixel (the engine lays
    // out in 64ths of one), while the title's is cut; in English and in French, whose words are longer.
    const std::string widths = "const row = document.querySelector(" + json(card + ".package").dump() + ");"
                               "const measure = (e) => { const r = document.createRange(); r.selectNodeContents(e);"
                               " return {text: r.getBoundingClientRect().width, box: e.getBoundingClientRect().width}; };"
                               "return {name: measure(row.querySelector('.package-name')), title: measure(row.querySelector('.package-title'))};";
    const auto name_whole = [&](const std::string& language) {
        SCOPED_TRACE(language);
        ASSERT_TRUE(app.settle());
        const json w = app.eval(widths).value_or(json());
        ASSERT_TRUE(w.is_object()) << app.last_error();
        EXPECT_GT(w["title"]["text"].get<double>(), w["title"]["box"].get<double>() + 1) << w.dump();
        EXPECT_LE(w["name"]["text"].get<double>(), w["name"]["box"].get<double>() + 1.0 / 64) << w.dump() << text_of(app, card + ".package");
    };
    name_whole("English");
    app.screenshot("inbox-package-saved-beside");
    const auto language = [&](const std::string& setting, const std::string& tag) {
        return seed_settings(app, [&](json& s) { s["language"] = setting; }) &&
               eventually([&] { return app.eval("return document.documentElement.lang;") == json(tag); }) && app.wait_for(card + ".package-name");
    };
    ASSERT_TRUE(language("fr-fr", "fr-FR"));
    ASSERT_TRUE(text_is(app, card + ".package-name", "enregistré")) << text_of(app, card + ".package");
    name_whole("French");
    app.screenshot("inbox-package-saved-beside-french");
    ASSERT_TRUE(language("en-us", "en-US"));

    // "Overwrite packages with the same name", set on the account's automation page: the next
    // download replaces the person's copy and makes no other.
    ASSERT_TRUE(go(app, "/accounts"));
    const std::string edit = ".account[data-id=\"" + id + "\"] .button-row button:nth-of-type(2)";
    ASSERT_TRUE(app.wait_for(edit));
    EXPECT_EQ(text_of(app, edit), "Edit");
    ASSERT_TRUE(app.click(edit));
    ASSERT_TRUE(click_in_view(app, dlg("[name=overwrite]")));
    ASSERT_TRUE(eventually([&] { return app.eval("return document.querySelector('dialog[open] [name=overwrite]').checked;") == json(true); }));
    ASSERT_TRUE(submit_dialog(app)) << app.page_text();
    ASSERT_TRUE(go(app, "/inbox"));
    ASSERT_TRUE(app.wait_for(card + ".package .package-download")) << text_of(app, card);
    const json before_overwrite = app.eval(rows).value_or(json());
    ASSERT_TRUE(click_in_view(app, card + ".package .package-download"));
    ASSERT_TRUE(arrives(mine, 4096u)) << app.log_text();
    EXPECT_EQ(copies().size(), 1u);
    ASSERT_TRUE(eventually([&] {
        shown = app.eval(rows).value_or(json());
        return shown.size() == 1u && shown[0]["uuid"] != before_overwrite[0]["uuid"] &&
               shown[0]["text"].get<std::string>().find("Completed") != std::string::npos;
    }, std::chrono::seconds(60))) << shown.dump();
    // Over the person's copy, under the package's own name: no other name to show.
    EXPECT_FALSE(app.rect(card + ".package .package-name").has_value()) << text_of(app, card + ".package");
    // The three downloads are transfers of their own; the card shows the package once.
    auto listed = app.eval("return (await window.orvane.invoke('get_transfers')).map((t) => t.uuid);");
    ASSERT_TRUE(listed && listed->is_array()) << app.last_error();
    EXPECT_EQ(listed->size(), 3u) << listed->dump();
    EXPECT_NE(std::find(listed->begin(), listed->end(), shown[0]["uuid"]), listed->end()) << listed->dump();
    EXPECT_EQ(unlabelled(app), json::array());
    app.screenshot("inbox-package-downloaded");

    // Two more packages come with the next check: three rows, the card still without a scroll bar.
    json more = {{"total_count", 2}, {"offset", 0}, {"limit", 50}, {"packages", json::array()}};
    for (const std::string n : {"p2", "p3"}) {
        make_file(remote / n / ("notes-" + n + ".pdf"), 1024);
        json package = {{"id", n}, {"title", "Notes " + n}, {"total_bytes", 1024}, {"total_files", 1}};
        package["sender"] = {{"id", "someone"}, {"name", "S"}, {"type", "local_user"}};
        package["storage_locations"] = json::array({{{"id", "u7"}, {"name", "n"}, {"share_id", "s"}, {"recipient_type", "user"}}});
        more["packages"].push_back(package);
        server.route("/api/v5/packages/" + n + "/transfer_spec/download",
                     {.body = json{{"direction", "receive"}, {"remote_host", "127.0.0.1"}, {"remote_user", "u"},
                                   {"paths", json::array({{{"source", "/" + n + "/notes-" + n + ".pdf"}}})}}.dump()});
    }
    for (const std::string& path : {kList, std::string("/api/v5/inbox_all/packages")}) server.route(path, {.body = more.dump()});
    ASSERT_TRUE(app.eval("window.__e2e.events = []; return true;"));
    ASSERT_TRUE(check_from_card(app, card, id)) << app.log_text();
    const std::string downloads = "return [...document.querySelectorAll(" + json(card + ".package-download").dump() +
                                  ")].map((b) => { const r = b.getBoundingClientRect(); return [r.x, r.y]; });";
    ASSERT_TRUE(eventually([&] {
        shown = app.eval(rows).value_or(json());
        return shown.size() == 3u && std::all_of(shown.begin(), shown.end(), [](const json& r) {
                   return r["text"].get<std::string>().find("Completed") != std::string::npos;
               });
    }, std::chrono::seconds(60))) << shown.dump();

    // A check that fails says so on the card's own line below "Check now" and moves no "Download".
    for (const std::string& path : {kList, std::string("/api/v5/inbox_all/packages")})
        server.route(path, {.status = 500, .body = "the list is down"});
    ASSERT_TRUE(app.settle());
    const std::string scrolls = "const s = document.querySelector('.view-inbox .scroll'); return s.scrollHeight > s.clientHeight;";
    ASSERT_EQ(app.eval(scrolls), json(false));
    const json before_failure = app.eval(downloads).value_or(json());
    ASSERT_EQ(before_failure.size(), 3u) << before_failure.dump();
    ASSERT_TRUE(app.eval("window.__e2e.events = []; return true;"));
    auto failed = check_from_card(app, card, id);
    ASSERT_TRUE(failed) << app.log_text();
    EXPECT_EQ((*failed)["status"], "errored") << failed->dump();
    ASSERT_TRUE(eventually([&] { return !text_of(app, card + ".inbox-error").empty(); })) << text_of(app, card);
    // Its issue opens the issues panel below the view, whose list then scrolls: the scroll bar that
    // comes moves no "Download" sideways either.
    ASSERT_TRUE(app.wait_for(".issues .issue")) << app.page_text();
    ASSERT_TRUE(app.settle());
    ASSERT_EQ(app.eval(scrolls), json(true));
    EXPECT_EQ(app.eval(downloads).value_or(json()), before_failure) << text_of(app, card);
    app.screenshot("inbox-check-failed-beside-a-package");
    EXPECT_TRUE(app.stop()) << app.log_text();
}

TEST(InboxView, ACheckFromTheCardShowsTheInboxStateAndTheFailure) {
    App app;
    app.options.env.push_back("ORVANE_TEST_CA_FILE=" + app.ca().ca().string());
    // A package server that holds its list until the test lets it go, and then answers with what is no
    // list: the check ends errored.
    testutil::HttpStub server(&app.ca());
    const fs::path release = app.root() / "release-list";
    server.route("/api/v5/inbox_all/packages", {.body = "not a list", .trickle_until = release});
    ASSERT_TRUE(opened(app));

    const fs::path packages = app.root() / "home" / "Packages";
    fs::create_directories(packages);
    ASSERT_TRUE(add_account(app, kPackageServer, {{"name", "Team server"}, {"url", server.origin()}, {"token", R"({"access_token":"tok"})"}},
                            [&] { return set_up_inbox(app, packages); }));
    const std::string id = account_id(app, "Team server");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(go(app, "/inbox"));
    const std::string card = ".card[data-id=\"" + id + "\"] ";
    ASSERT_TRUE(app.wait_for(card + ".inbox-status")) << app.page_text();
    app.record_events({"zelmora-orvane://inbox"});
    // The check says it is under way, also in the card drawn anew when the person comes back.
    ASSERT_TRUE(click_in_view(app, card + ".inbox-check"));
    EXPECT_TRUE(text_is(app, card + ".button-row", "Checking…")) << text_of(app, card);
    ASSERT_TRUE(go(app, "/accounts"));
    ASSERT_TRUE(go(app, "/inbox"));
    ASSERT_TRUE(app.wait_for(card + ".inbox-check"));
    EXPECT_TRUE(text_is(app, card + ".button-row", "Checking…")) << text_of(app, card);
    // Its failure raises an issue: the button under the pointer stays where it is.
    const auto aimed = app.rect(card + ".inbox-check");
    ASSERT_TRUE(aimed);
    ASSERT_TRUE(app.move_to(aimed->cx(), aimed->cy()));
    std::ofstream(release) << "go";
    auto errored = app.wait_event("zelmora-orvane://inbox", [&](const json& p) {
        return p.value("account_id", "") == id && p.value("status", "") == "errored";
    }, std::chrono::seconds(60));
    ASSERT_TRUE(errored) << app.log_text();
    ASSERT_TRUE(app.wait_for(".issues .issue")) << app.page_text();
    ASSERT_TRUE(app.settle());
    const auto now = app.rect(card + ".inbox-check");
    ASSERT_TRUE(now);
    EXPECT_NEAR(now->y, aimed->y, 1);
    EXPECT_EQ(text_of(app, card + ".button-row").find("Checking"), std::string::npos) << text_of(app, card);
    EXPECT_TRUE(text_is(app, card + ".inbox-status", "Errored")) << text_of(app, card);
    EXPECT_TRUE(app.wait_for(card + ".inbox-error:not([hidden])")) << text_of(app, card);
    EXPECT_FALSE(text_of(app, card + ".inbox-error").empty());
    EXPECT_EQ(unlabelled(app), json::array());
    app.screenshot("inbox");

    // The passphrase for encrypted packages saved from the card.
    ASSERT_TRUE(fill(app, card + "[name=decrypt_password]", "pass-phrase"));
    ASSERT_TRUE(click_in_view(app, card + ".inbox-save-pass"));
    EXPECT_TRUE(text_is(app, card, "Passphrase saved.")) << text_of(app, card);
    EXPECT_EQ(app.eval("return document.querySelector(" + json(card + "[name=decrypt_password]").dump() + ").value;"), json(""));
    EXPECT_TRUE(app.stop()) << app.log_text();
}

bool checked(App& app, const std::string& selector, const char* property) {
    return app.eval("return document.querySelector(" + json(selector).dump() + ")." + property + ";") == json(true);
}

TEST(InboxView, SkipPackagesISentDropsTheSignedInUsersOwnPackageAndARelativeFolderIsRefused) {
    App app;
    const fs::path remote = app.root() / "remote";
    app.options.env.push_back("TRANSFERD_REMOTE_ROOT=" + remote.string());
    app.options.env.push_back("ORVANE_TEST_CA_FILE=" + app.ca().ca().string());
    testutil::HttpStub server(&app.ca());
    make_file(remote / "p1" / "theirs.pdf", 2048);
    make_file(remote / "own" / "mine.pdf", 1024);
    make_file(remote / "p2" / "later.pdf", 512);
    server.route("/api/v5/users/me", {.body = R"({"id": "me-7", "name": "Robin", "email": "robin@example.com", "role": "user"})"});
    auto package = [](const std::string& id, const std::string& sender) {
        json p = {{"id", id}, {"title", "Package " + id}, {"total_bytes", 1}, {"total_files", 1}};
        p["sender"] = {{"id", sender}, {"name", sender}, {"type", "local_user"}};
        p["storage_locations"] = json::array({{{"id", "u7"}, {"name", "n"}, {"share_id", "s"}, {"recipient_type", "user"}}});
        return p;
    };
    json page = {{"total_count", 2}, {"offset", 0}, {"limit", 50}};
    page["packages"] = json::array({package("p1", "someone"), package("own", "me-7")});
    server.route(kList, {.body = page.dump()});
    for (const auto& [id, file] : {std::pair{"p1", "theirs.pdf"}, std::pair{"own", "mine.pdf"}, std::pair{"p2", "later.pdf"}})
        server.route(std::string("/api/v5/packages/") + id + "/transfer_spec/download",
                     {.body = json{{"direction", "receive"}, {"remote_host", "127.0.0.1"}, {"remote_user", "u"},
                                   {"paths", json::array({{{"source", std::string("/") + id + "/" + file}}})}}.dump()});
    ASSERT_TRUE(opened(app));

    const fs::path packages = app.root() / "home" / "Packages";
    fs::create_directories(packages);
    const std::string skip = dlg("[name=skip_my_packages]");
    ASSERT_TRUE(add_account(app, kPackageServer, {{"name", "Team server"}, {"url", server.origin()}, {"token", R"({"access_token":"tok"})"}}, [&] {
        if (!set_up_inbox(app, packages)) return false;
        // The service says who is signed in, and the form saves it below.
        if (!text_is(app, dlg(".user-note"), "Signed in as Robin.")) return false;
        if (!click_in_view(app, skip) || !eventually([&] { return checked(app, skip, "checked"); })) return false;
        // A relative packages folder is refused, and the form stays open.
        const std::string folder = dlg("[name=packages_local_directory]");
        app.eval("document.querySelector(" + json(folder).dump() + ").scrollIntoView({block: 'center'}); return true;");
        if (!fill(app, folder, "Packages") || !press_submit(app)) return false;
        EXPECT_TRUE(text_is(app, dlg(".inline-error:not([hidden])"), "The folder for packages must be a full path that starts with /."))
            << text_of(app, "dialog[open]");
        app.screenshot("inbox-relative-folder-refused");
        EXPECT_TRUE(app.wait_for("dialog[open]"));
        app.eval("document.querySelector(" + json(folder).dump() + ").scrollIntoView({block: 'center'}); return true;");
        if (!fill(app, folder, packages.string())) return false;
        // The refusal stays shown until the next submit takes the form: submitted here, again if a
        // click is lost, until the form closes.
        const bool closed = eventually([&] {
            if (app.eval("return !!document.querySelector('dialog[open]');") != json(true)) return true;
            click_in_view(app, dlg("button[type=submit]"));
            return app.wait_gone("dialog[open]", std::chrono::seconds(5));
        }, std::chrono::seconds(60));
        return closed;
    }));
    const std::string id = account_id(app, "Team server");
    ASSERT_FALSE(id.empty());
    auto stored = stored_automation(app, id);
    ASSERT_TRUE(stored) << app.last_error();
    EXPECT_EQ((*stored)["skip_my_packages"], true);
    EXPECT_EQ((*stored)["user_id"], "me-7");
    EXPECT_EQ((*stored)["user_name"], "Robin");
    EXPECT_EQ((*stored)["user_email"], "robin@example.com");
    EXPECT_FALSE(stored->contains("org_id")) << stored->dump();
    EXPECT_EQ((*stored)["packages_local_directory"], packages.string());

    // The check downloads the other sender's package and never asks for the user's own.
    ASSERT_TRUE(go(app, "/inbox"));
    const std::string card = ".card[data-id=\"" + id + "\"] ";
    app.record_events({"zelmora-orvane://inbox"});
    auto idle = check_from_card(app, card, id);
    ASSERT_TRUE(idle) << app.log_text();
    ASSERT_EQ((*idle)["status"], "idle") << idle->dump();
    ASSERT_TRUE(arrives(packages / "My inbox" / "theirs.pdf", 2048u)) << app.log_text();
    EXPECT_FALSE(fs::exists(packages / "My inbox" / "mine.pdf"));
    for (const auto& r : server.journal()) EXPECT_EQ(r["path"].get<std::string>().find("/packages/own/"), std::string::npos) << r.dump();

    // The next check brings a newer package: the card lists it on top. "Download" on the older one,
    // below it, moves neither button, and a second click where the pointer stayed downloads that
    // package again.
    json later = {{"total_count", 1}, {"offset", 0}, {"limit", 50}};
    later["packages"] = json::array({package("p2", "someone")});
    server.route(kList, {.body = later.dump()});
    server.route("/api/v5/inbox_all/packages", {.body = later.dump()});
    app.eval("window.__e2e.events = []; return true;");
    idle = check_from_card(app, card, id);
    ASSERT_TRUE(idle) << app.log_text();
    ASSERT_EQ((*idle)["status"], "idle") << idle->dump();
    ASSERT_TRUE(arrives(packages / "My inbox" / "later.pdf", 512u)) << app.log_text();
    const auto titles = [&] {
        auto v = app.eval("return [...document.querySelectorAll(" + json(card + ".package-title").dump() + ")].map((e) => e.textContent);");
        return v ? *v : json();
    };
    ASSERT_TRUE(eventually([&] { return titles() == json::array({"Package p2", "Package p1"}); })) << titles().dump();
    const auto download = [&](const std::string& title) { return card + ".package-download[aria-label=\"Download " + title + "\"]"; };
    const auto downloads_of = [&](const std::string& source) {
        auto v = app.eval("return (await window.orvane.invoke('get_transfers')).filter((t) => t.transfer_spec.paths[0].source === " +
                          json(source).dump() + ").length;");
        return v && v->is_number() ? v->get<int>() : -1;
    };
    ASSERT_EQ(downloads_of("/p1/theirs.pdf"), 1);
    const auto newer = app.rect(download("Package p2"));
    const auto older = app.rect(download("Package p1"));
    ASSERT_TRUE(newer && older);
    ASSERT_TRUE(app.click(download("Package p1")));
    ASSERT_TRUE(eventually([&] { return downloads_of("/p1/theirs.pdf") == 2; })) << app.log_text();
    ASSERT_TRUE(app.settle());
    for (const auto& [title, was] : {std::pair{"Package p2", newer}, std::pair{"Package p1", older}}) {
        const auto now = app.rect(download(title));
        ASSERT_TRUE(now) << title;
        EXPECT_NEAR(now->x, was->x, 1) << title;
        EXPECT_NEAR(now->y, was->y, 1) << title;
    }
    ASSERT_TRUE(testutil::xdotool({"click", "1"}));
    EXPECT_TRUE(eventually([&] { return downloads_of("/p1/theirs.pdf") == 3; })) << titles().dump();
    EXPECT_EQ(downloads_of("/p2/later.pdf"), 1);
    EXPECT_EQ(titles(), json::array({"Package p2", "Package p1"}));
    app.screenshot("inbox-rows-stay");

    // Where the service does not say who is signed in, the page says so; the option stays the person's.
    testutil::HttpStub silent(&app.ca());
    ASSERT_TRUE(go(app, "/accounts"));
    ASSERT_TRUE(app.click(".view-accounts .toolbar button.primary") && app.wait_for(dlg("[name=type]")));
    for (int i = 0; i < kPackageServer; ++i) ASSERT_TRUE(app.key("Down"));
    ASSERT_TRUE(fill(app, dlg("[name=url]"), silent.origin()));
    ASSERT_TRUE(fill(app, dlg("[name=token]"), R"({"access_token":"other"})"));
    ASSERT_TRUE(fill(app, dlg("[name=name]"), "Other server"));
    EXPECT_TRUE(text_is(app, dlg(".user-note"), "did not give")) << text_of(app, dlg(".user-note"));
    EXPECT_TRUE(text_is(app, dlg(".user-note"), "The signed-in user is not known")) << text_of(app, dlg(".user-note"));
    EXPECT_FALSE(checked(app, skip, "disabled"));
    EXPECT_FALSE(checked(app, skip, "checked"));
    app.screenshot("inbox-signed-in-user-not-given");
    ASSERT_TRUE(app.key("Escape"));
    EXPECT_TRUE(app.wait_gone("dialog[open]"));
    EXPECT_TRUE(app.stop()) << app.log_text();
}

TEST(InboxView, ACloudServiceInboxIsSavedWithItsWorkspaceAndTheSignedInUser) {
    App app;
    app.options.env.push_back("ORVANE_TEST_CA_FILE=" + app.ca().ca().string());
    testutil::HttpStub service(&app.ca());
    service.route("/api/v1/users/me", {.body = R"({"id": "u-1", "name": "Ana", "email": "ana@example.com", "organization_id": "org-9"})"});
    service.route("/api/v1/bulk/core_all/packages", {.body = "[]"});
    ASSERT_TRUE(opened(app));
    const fs::path packages = app.root() / "home" / "Packages";
    fs::create_directories(packages);
    ASSERT_TRUE(add_account(app, kCloudService, {{"name", "Cloud"}, {"url", service.origin()}, {"token", R"({"access_token":"tok"})"}}, [&] {
        if (!set_up_inbox(app, packages)) return false;
        const std::string workspace = dlg(".inbox-row[data-inbox=MY] [name=workspace_id]");
        app.eval("document.querySelector(" + json(workspace).dump() + ").scrollIntoView({block: 'center'}); return true;");
        if (!fill(app, workspace, "ws-1")) return false;
        return text_is(app, dlg(".user-note"), "Signed in as Ana.");
    }));
    const std::string id = account_id(app, "Cloud");
    ASSERT_FALSE(id.empty());
    auto stored = stored_automation(app, id);
    ASSERT_TRUE(stored) << app.last_error();
    EXPECT_EQ((*stored)["package_operations"], json::parse(R"([{"inbox_id":"MY","inbox_name":"My inbox","workspace_id":"ws-1"}])"));
    EXPECT_EQ((*stored)["user_id"], "u-1");
    EXPECT_EQ((*stored)["org_id"], "org-9");
    EXPECT_EQ((*stored)["user_email"], "ana@example.com");

    // Its check asks the service for the workspace's packages.
    ASSERT_TRUE(go(app, "/inbox"));
    const std::string card = ".card[data-id=\"" + id + "\"] ";
    app.record_events({"zelmora-orvane://inbox"});
    auto idle = check_from_card(app, card, id);
    ASSERT_TRUE(idle) << app.log_text();
    ASSERT_EQ((*idle)["status"], "idle") << idle->dump();
    bool asked = false;
    for (const auto& r : service.journal()) {
        const std::string path = r["path"];
        if (path.starts_with("/api/v1/bulk/core_all/packages?")) {
            asked = true;
            EXPECT_NE(path.find("workspace_id=ws-1"), std::string::npos) << path;
            EXPECT_EQ(r["headers"]["orvane-public-token"], "tok");
        }
    }
    EXPECT_TRUE(asked);
    EXPECT_TRUE(app.stop()) << app.log_text();
}

}  // namespace
