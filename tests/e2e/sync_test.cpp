// The sync view in the real window: a session started from an account's card with a typed local and
// remote folder, its live state from "sync-updated" until it completes, then stopped from the card;
// sessions that the account's automation page starts by itself, with its mode, deletions and mount
// signatures as the stand-in daemon's journal records them; deletions left off; typed folders kept
// while another view is shown; a failed session's issue naming its account; an account's SSH port and
// key file reaching its sessions; a remote folder with ".." refused, and a relative local folder that
// starts nothing said so; a folder keeping its subfolder when another is removed, and a second folder
// refused while the one folder is kept in the local folder itself.
#include <gtest/gtest.h>

#include "e2e/sync_support.hpp"

namespace {

using namespace fe;

std::string value_of(App& app, const std::string& selector) {
    auto v = app.eval("const e = document.querySelector(" + json(selector).dump() + "); return e ? e.value : null;");
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool stop_disabled(App& app, const std::string& card) {
    return app.eval("return document.querySelector(" + json(card + ".sync-stop").dump() + ").disabled;") == json(true);
}

// The id of the one account the accounts view lists.
std::string only_account(App& app) {
    if (!go(app, "/accounts") || !app.wait_for(".account")) return {};
    auto v = app.eval("return document.querySelector('.account').dataset.id;");
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A start that the daemon accepts without running it, and a monitor stream that reports one status
// for the session and ends.
json scripted(const std::string& session, int status) {
    json monitor = {{"messages", json::array({{{"transfer_id", session}, {"status", status}}})}};
    return {{"replies", {{"StartTransfer", json::array({json::object()})}, {"MonitorTransfers", json::array({monitor})}}}};
}

TEST(SyncView, ASessionStartedFromTheCardCopiesTheFolderAndShowsItsStateLive) {
    App app;
    const fs::path remote_root = app.root() / "remote";
    fs::create_directories(remote_root);
    app.options.env.push_back("TRANSFERD_REMOTE_ROOT=" + remote_root.string());
    ASSERT_TRUE(opened(app));
    ASSERT_TRUE(go(app, "/sync"));
    EXPECT_TRUE(app.wait_text("Add an account to keep a folder in sync with it."));
    const std::string id = seed_account(
        app, {{"name", "Local"}, {"url", "localhost"}, {"username", "user"}, {"password", "pw"}, {"type", "vsrv_ssh"}});
    ASSERT_FALSE(id.empty());
    // The view asks for the accounts again when it is shown.
    ASSERT_TRUE(go(app, "/"));
    ASSERT_TRUE(go(app, "/sync"));
    const std::string card = ".card[data-id=\"" + id + "\"] ";
    ASSERT_TRUE(app.wait_for(card + ".sync-status")) << app.page_text();
    EXPECT_TRUE(text_is(app, card + ".sync-status", "Not running"));
    // Nothing runs: nothing to stop.
    EXPECT_EQ(app.eval("return document.querySelector(" + json(card + ".sync-stop").dump() + ").disabled;"), json(true));
    app.screenshot("sync-idle");

    const fs::path local = app.root() / "home" / "mine";
    make_file(local / "a.txt", 5);
    make_file(local / "docs" / "b.txt", 6);
    app.record_events({"zelmora-orvane://sync-updated"});
    ASSERT_TRUE(fill(app, card + "[name=local_dir]", local.string()));
    ASSERT_TRUE(fill(app, card + "[name=remote_dir]", "/mirror"));
    // The direction chosen with the keyboard: from the remote folder to the list, its second entry.
    ASSERT_TRUE(app.key("Tab Down"));
    EXPECT_TRUE(eventually([&] {
        auto v = app.eval("return document.querySelector(" + json(card + "[name=direction]").dump() + ").value;");
        return v && *v == "push";
    }));
    ASSERT_TRUE(click_in_view(app, card + ".sync-start"));
    auto done = app.wait_event("zelmora-orvane://sync-updated", [](const json& p) { return p["status"] == "completed"; },
                               std::chrono::seconds(60));
    ASSERT_TRUE(done) << app.log_text();
    EXPECT_TRUE(text_is(app, card + ".sync-status", "Completed")) << text_of(app, card);
    EXPECT_TRUE(text_is(app, card + ".sync-status", "2 items")) << text_of(app, card);
    EXPECT_TRUE(fs::exists(remote_root / "mirror" / "docs" / "b.txt"));
    EXPECT_EQ(unlabelled(app), json::array());
    app.screenshot("sync");

    ASSERT_TRUE(click_in_view(app, card + ".sync-stop"));
    EXPECT_FALSE(app.wait_for(card + ".inline-error:not([hidden])", std::chrono::seconds(3))) << text_of(app, card);

    // A session that cannot start shows the answer's message on the card.
    ASSERT_TRUE(fill(app, card + "[name=local_dir]", "relative/folder"));
    ASSERT_TRUE(click_in_view(app, card + ".sync-start"));
    EXPECT_TRUE(app.wait_for(card + ".inline-error:not([hidden])")) << text_of(app, card);
    EXPECT_TRUE(text_is(app, card, "Failed")) << text_of(app, card);
    EXPECT_TRUE(app.stop()) << app.log_text();
}

TEST(SyncView, AnAccountSetUpToSyncByItselfStartsItsSessionWithThePagesChoicesAndStopOnlyStopsOneAtWork) {
    App app;
    const fs::path remote_root = app.root() / "remote";
    const fs::path journal = app.root() / "daemon-journal.jsonl";
    const fs::path scenario = app.root() / "scenario.json";
    std::ofstream(scenario) << "{}";
    app.options.env.push_back("TRANSFERD_REMOTE_ROOT=" + remote_root.string());
    app.options.env.push_back("TRANSFERD_JOURNAL=" + journal.string());
    app.options.env.push_back("TRANSFERD_SCENARIO=" + scenario.string());
    ASSERT_TRUE(opened(app));
    const fs::path local = app.root() / "home" / "mine";
    make_file(local / "a.txt", 5);
    make_file(local / "docs" / "b.txt", 6);
    make_file(local / ".mounted", 1);
    make_file(remote_root / "mirror" / ".mounted", 1);

    // The account and its automation page, as a person fills them in: one remote folder, the local
    // folder, started by itself, continuous, deletions on with both mount signatures.
    ASSERT_TRUE(add_account(app, 0, {{"name", "Local"}, {"url", "localhost"}, {"username", "user"}, {"password", "pw"}}, [&] {
        const bool filled = fill_form(app, "file_operations", "/mirror") && fill_form(app, "files_local_directory", local.string()) &&
                            tick(app, "files_auto_start") && tick(app, "continuous_mode") &&
                            tick(app, "remove_deleted_items_from_target") && fill_form(app, "local_mount_signature", ".mounted") &&
                            fill_form(app, "remote_mount_signature", "/mirror/.mounted");
        app.screenshot("sync-automation-page");
        return filled;
    }));

    // Saved: the session starts by itself, as the daemon's journal shows.
    ASSERT_TRUE(wait_started(journal, 1)) << app.log_text();
    const json spec = started(journal).front();
    EXPECT_EQ(spec["mode"], "continuous") << spec.dump();
    EXPECT_EQ(spec["ignore_delete"], false);
    EXPECT_EQ(spec["local_mount_signature"], ".mounted");
    EXPECT_EQ(spec["remote_mount_signature"], "/mirror/.mounted");
    EXPECT_EQ(spec["direction"], "bidi");
    EXPECT_EQ(spec["local"]["path"], local.string());
    EXPECT_EQ(spec["remote"]["path"], "/mirror");
    const std::string session = spec["name"];
    ASSERT_TRUE(eventually([&] { return fs::exists(remote_root / "mirror" / "docs" / "b.txt"); }, std::chrono::seconds(60)));
    EXPECT_EQ(started(journal).size(), 1u);

    // The sync view shows it at work and offers to stop it; once stopped (cancelled) it offers nothing.
    const std::string id = only_account(app);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(go(app, "/sync"));
    const std::string card = ".card[data-id=\"" + id + "\"] ";
    ASSERT_TRUE(text_is(app, card + ".sync-status", "Running")) << text_of(app, card);
    EXPECT_FALSE(stop_disabled(app, card));
    app.screenshot("sync-running-by-itself");
    ASSERT_TRUE(click_in_view(app, card + ".sync-stop"));
    ASSERT_TRUE(text_is(app, card + ".sync-status", "Stopped")) << text_of(app, card);
    EXPECT_TRUE(eventually([&] { return stop_disabled(app, card); }));
    ASSERT_TRUE(app.stop()) << app.log_text();

    // The page starts it again when it starts, under the same name. A paused session, and then an
    // orphaned one, cannot be stopped.
    for (const auto& [status, shown] : {std::pair{6, "Paused"}, std::pair{7, "Interrupted"}}) {
        const std::size_t before = started(journal).size();
        std::ofstream(scenario, std::ios::trunc) << scripted(session, status).dump();
        ASSERT_TRUE(opened(app));
        ASSERT_TRUE(wait_started(journal, before + 1)) << app.log_text();
        EXPECT_EQ(started(journal).back()["name"], session);
        EXPECT_EQ(started(journal).back()["mode"], "continuous");
        ASSERT_TRUE(go(app, "/sync"));
        ASSERT_TRUE(text_is(app, card + ".sync-status", shown)) << text_of(app, card);
        EXPECT_TRUE(stop_disabled(app, card)) << shown;
        ASSERT_TRUE(app.stop()) << app.log_text();
    }
}

TEST(SyncView, DeletionsLeftOffKeepTheTargetsFileTypedFoldersStayAndAFailedSessionsIssueNamesItsAccount) {
    App app;
    const fs::path remote_root = app.root() / "remote";
    const fs::path journal = app.root() / "daemon-journal.jsonl";
    app.options.env.push_back("TRANSFERD_REMOTE_ROOT=" + remote_root.string());
    app.options.env.push_back("TRANSFERD_JOURNAL=" + journal.string());
    ASSERT_TRUE(opened(app));
    const fs::path local = app.root() / "home" / "kept";
    make_file(local / "a.txt", 5);
    make_file(local / "b.txt", 6);
    // Deletions stay unticked; the session is started by hand.
    ASSERT_TRUE(add_account(app, 0, {{"name", "Backup server"}, {"url", "localhost"}, {"username", "user"}, {"password", "pw"}}, [&] {
        return fill_form(app, "file_operations", "/kept") && fill_form(app, "files_local_directory", local.string());
    }));
    const std::string id = only_account(app);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(go(app, "/sync"));
    const std::string card = ".card[data-id=\"" + id + "\"] ";
    ASSERT_TRUE(app.wait_for(card + "[name=local_dir]"));
    // The card offers the page's folders.
    EXPECT_EQ(value_of(app, card + "[name=local_dir]"), local.string());
    EXPECT_EQ(value_of(app, card + "[name=remote_dir]"), "/kept");

    // Typed folders stay while another view is shown.
    ASSERT_TRUE(fill(app, card + "[name=remote_dir]", "/typed/elsewhere"));
    ASSERT_TRUE(go(app, "/"));
    ASSERT_TRUE(go(app, "/sync"));
    ASSERT_TRUE(app.wait_for(card + "[name=remote_dir]"));
    EXPECT_EQ(value_of(app, card + "[name=remote_dir]"), "/typed/elsewhere");
    ASSERT_TRUE(fill(app, card + "[name=remote_dir]", "/kept"));

    app.record_events({"zelmora-orvane://sync-updated"});
    auto completed = [&](std::size_t n) {
        return eventually([&] {
            std::size_t done = 0;
            for (const auto& e : app.events("zelmora-orvane://sync-updated")) done += e["status"] == "completed";
            return done >= n;
        }, std::chrono::seconds(60));
    };
    ASSERT_TRUE(click_in_view(app, card + ".sync-start"));
    ASSERT_TRUE(completed(1)) << app.log_text();
    ASSERT_TRUE(fs::exists(remote_root / "kept" / "a.txt"));

    // Deleted at the source: the next run leaves the target's copy alone.
    fs::remove(local / "a.txt");
    ASSERT_TRUE(click_in_view(app, card + ".sync-start"));
    ASSERT_TRUE(completed(2)) << app.log_text();
    EXPECT_TRUE(fs::exists(remote_root / "kept" / "a.txt"));
    const auto specs = started(journal);
    ASSERT_EQ(specs.size(), 2u);
    EXPECT_EQ(specs[1]["ignore_delete"], true);
    EXPECT_FALSE(specs[1].contains("local_mount_signature"));
    EXPECT_EQ(specs[1]["mode"], "one_time");
    EXPECT_EQ(specs[0]["name"], specs[1]["name"]);

    // A session that fails raises an issue that names the account.
    ASSERT_TRUE(fill(app, card + "[name=local_dir]", "relative/folder"));
    ASSERT_TRUE(click_in_view(app, card + ".sync-start"));
    ASSERT_TRUE(text_is(app, ".issues", "Failed to sync files")) << app.page_text();
    EXPECT_TRUE(text_is(app, ".issues", "Account: Backup server")) << text_of(app, ".issues");
    app.screenshot("sync-issue-names-account");
    EXPECT_TRUE(app.stop()) << app.log_text();
}

TEST(SyncView, AnAccountOnAnotherSshPortWithAKeyFileSyncs) {
    App app;
    const fs::path remote_root = app.root() / "remote";
    const fs::path journal = app.root() / "daemon-journal.jsonl";
    app.options.env.push_back("TRANSFERD_REMOTE_ROOT=" + remote_root.string());
    app.options.env.push_back("TRANSFERD_JOURNAL=" + journal.string());
    ASSERT_TRUE(opened(app));
    const fs::path local = app.root() / "home" / "work";
    make_file(local / "notes.txt", 7);
    const fs::path key = make_file(app.root() / "home" / ".ssh" / "id_work", 64);
    // The account's SSH port and key file, typed into its form, and a folder it syncs by itself.
    ASSERT_TRUE(add_account(app, 0,
                            {{"name", "Port 2222"}, {"url", "localhost"}, {"username", "user"}, {"password", "pw"}, {"ssh_port", "2222"},
                             {"private_key_file", key.string()}},
                            [&] {
                                return fill_form(app, "file_operations", "/work") &&
                                       fill_form(app, "files_local_directory", local.string()) && tick(app, "files_auto_start");
                            }));
    ASSERT_TRUE(wait_started(journal, 1)) << app.log_text();
    const json spec = started(journal).front();
    EXPECT_EQ(spec["remote"]["port"], 2222) << spec.dump();
    EXPECT_EQ(spec["remote"]["private_key_paths"], json::array({key.string()})) << spec.dump();
    EXPECT_EQ(spec["remote"]["host"], "localhost");
    EXPECT_EQ(spec["remote"]["user"], "user");
    EXPECT_TRUE(eventually([&] { return fs::exists(remote_root / "work" / "notes.txt"); }, std::chrono::seconds(60)));

    // The sync view's Start takes them too.
    const std::string id = only_account(app);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(go(app, "/sync"));
    const std::string card = ".card[data-id=\"" + id + "\"] ";
    ASSERT_TRUE(text_is(app, card + ".sync-status", "Completed")) << text_of(app, card);
    ASSERT_TRUE(click_in_view(app, card + ".sync-start"));
    ASSERT_TRUE(wait_started(journal, 2)) << app.log_text();
    EXPECT_EQ(started(journal).back()["remote"]["port"], 2222);
    EXPECT_EQ(started(journal).back()["remote"]["private_key_paths"], json::array({key.string()}));
    EXPECT_TRUE(app.stop()) << app.log_text();
}

TEST(SyncView, ARemoteFolderThatWouldLeadOutIsRefusedTheFolderLeftKeepsItsSubfolderAndARelativeLocalFolderSaysWhyNothingStarts) {
    App app;
    const fs::path remote_root = app.root() / "remote";
    const fs::path journal = app.root() / "daemon-journal.jsonl";
    app.options.env.push_back("TRANSFERD_REMOTE_ROOT=" + remote_root.string());
    app.options.env.push_back("TRANSFERD_JOURNAL=" + journal.string());
    ASSERT_TRUE(opened(app));
    const fs::path local = app.root() / "home" / "S";
    make_file(remote_root / "fine" / "kept.txt", 3);
    // Automation pages as an older version or an import stored them, which the form would refuse: a
    // relative local folder, and a remote folder with ".." beside another.
    json relative = ssh_account();
    relative["name"] = "Relative";
    relative["automation_settings"] = {{"files_auto_start", true},
                                       {"files_local_directory", "relative/folder"},
                                       {"file_operations", json::array({{{"id", "r1"}, {"path", "/docs"}}})},
                                       {"package_operations", json::array()}};
    json climbing = ssh_account();
    climbing["name"] = "Climbing";
    climbing["automation_settings"] = {
        {"files_auto_start", true},
        {"files_local_directory", local.string()},
        {"file_operations", json::array({{{"id", "c1"}, {"path", "/fine"}}, {{"id", "c2"}, {"path", "/../../../tmp/x"}}})},
        {"package_operations", json::array()}};
    ASSERT_FALSE(seed_account(app, relative).empty());
    ASSERT_FALSE(seed_account(app, climbing).empty());
    ASSERT_TRUE(app.stop()) << app.log_text();

    // The page starts the sessions of both when it starts, and says what it left out and why.
    ASSERT_TRUE(opened(app));
    EXPECT_TRUE(app.wait_text(
        "The sync of “Relative” did not start: its local folder “relative/folder” is not a full path that starts with /."))
        << app.page_text();
    EXPECT_TRUE(app.wait_text("The sync of “Climbing” leaves out the remote folder “/../../../tmp/x”")) << app.page_text();
    app.screenshot("sync-refused-folders");
    // Only the folder that stays inside starts, in its subfolder of the chosen folder.
    ASSERT_TRUE(wait_started(journal, 1)) << app.log_text();
    ASSERT_TRUE(eventually([&] { return fs::exists(local / "fine" / "kept.txt"); }, std::chrono::seconds(60)));
    for (const auto& spec : started(journal)) {
        EXPECT_EQ(spec["local"]["path"], (local / "fine").string()) << spec.dump();
        EXPECT_EQ(spec["remote"]["path"], "/fine") << spec.dump();
    }

    // The form refuses such a remote folder when the page is saved, and saves once it is gone.
    ASSERT_TRUE(edit_account(app, "Climbing"));
    ASSERT_TRUE(press_submit(app));
    EXPECT_TRUE(text_is(app, dlg(".inline-error:not([hidden])"), "A remote folder cannot have “..” in its path: /../../../tmp/x"))
        << text_of(app, dlg());
    app.screenshot("sync-climbing-folder-refused");
    ASSERT_TRUE(fill_form(app, "file_operations", "/fine"));
    ASSERT_TRUE(submit_dialog(app)) << text_of(app, dlg());
    // With one remote folder left, it keeps its subfolder: the sync view offers that folder, and the
    // session was not started again anywhere else.
    ASSERT_TRUE(go(app, "/accounts"));
    const std::string climbing_id = account_id(app, "Climbing");
    ASSERT_FALSE(climbing_id.empty());
    ASSERT_TRUE(go(app, "/sync"));
    const std::string local_dir = ".card[data-id=\"" + climbing_id + "\"] [name=local_dir]";
    ASSERT_TRUE(app.wait_for(local_dir));
    EXPECT_TRUE(eventually([&] { return value_of(app, local_dir) == (local / "fine").string(); })) << value_of(app, local_dir);
    for (const auto& spec : started(journal)) EXPECT_EQ(spec["local"]["path"], (local / "fine").string()) << spec.dump();
    EXPECT_FALSE(fs::exists(local / "kept.txt"));

    // A page that keeps its one remote folder in the local folder itself takes no second one until
    // the person chooses a subfolder for each (which moves that one).
    ASSERT_TRUE(edit_account(app, "Relative"));
    ASSERT_TRUE(fill_lines(app, "file_operations", {"/docs", "/more"}));
    ASSERT_TRUE(press_submit(app));
    EXPECT_TRUE(text_is(app, dlg(".inline-error:not([hidden])"), "Several remote folders need a subfolder each")) << text_of(app, dlg());
    app.screenshot("sync-second-folder-refused");
    EXPECT_TRUE(app.stop()) << app.log_text();
}

}  // namespace
