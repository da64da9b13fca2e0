// Saved changes of an account's automation page reach its running sync sessions, as the stand-in
// daemon's journal and the folders show: deletions unticked on a running session stop it and start it
// again without them, so a file deleted at the source afterwards stays on the target; a direction
// change leaves one session per remote folder; a removed remote folder leaves none, and a folder
// removed or added moves no other folder's local folder; an account whose saved change alters no
// session keeps it running; three saves leave one banner that moves nothing; a removed account's
// sessions stop, and a stop the daemon refuses is shown among the issues. Everything through the
// page's controls.
#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <cmath>

#include "e2e/sync_support.hpp"

namespace {

using namespace fe;

// The sync runs round after round, one every 200 ms: custom sync parameters the automation page takes.
constexpr const char* kQuickRounds = R"({"remote_scan_interval_milliseconds": 200})";

// The automation page of the open form: the remote folders into `local`, by itself, continuous.
bool continuous_sync(App& app, const std::vector<std::string>& remotes, const fs::path& local) {
    return fill_lines(app, "file_operations", remotes) && fill_form(app, "files_local_directory", local.string()) &&
           tick(app, "files_auto_start") && tick(app, "continuous_mode") && fill_form(app, "files_custom_transfer_args", kQuickRounds);
}

std::string restarted_text(const std::string& account) {
    return "The sync of “" + account + "” was stopped and started again with the saved choices.";
}

// The computed look of a field of the open form: its background and border style.
std::string look_of(App& app, const std::string& name) {
    auto v = app.eval("const s = getComputedStyle(document.querySelector(" + json(dlg("[name=" + name + "]")).dump() +
                      ")); return s.backgroundColor + ' ' + s.borderTopStyle;");
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

struct Daemon {
    fs::path remote_root, journal;
};

Daemon journaled(App& app) {
    Daemon d{app.root() / "remote", app.root() / "daemon-journal.jsonl"};
    app.options.env.push_back("TRANSFERD_REMOTE_ROOT=" + d.remote_root.string());
    app.options.env.push_back("TRANSFERD_JOURNAL=" + d.journal.string());
    return d;
}

TEST(SyncSaved, DeletionsUntickedOnARunningSessionStopItSoAFileDeletedAtTheSourceAfterwardsStaysOnTheTarget) {
    App app;
    const auto daemon = journaled(app);
    ASSERT_TRUE(opened(app));
    const fs::path local = app.root() / "home" / "mine";
    make_file(local / "a.txt", 5);
    make_file(local / "b.txt", 6);

    ASSERT_TRUE(add_account(app, 0, {{"name", "Local"}, {"url", "localhost"}, {"username", "user"}, {"password", "pw"}}, [&] {
        if (!continuous_sync(app, {"/mirror"}, local)) return false;
        // The mount signature fields look disabled until deletions are ticked, and like the others then.
        const std::string enabled = look_of(app, "files_local_directory");
        EXPECT_NE(look_of(app, "local_mount_signature"), enabled);
        EXPECT_NE(look_of(app, "remote_mount_signature"), enabled);
        app.screenshot("sync-signatures-disabled");
        if (!tick(app, "remove_deleted_items_from_target")) return false;
        EXPECT_EQ(look_of(app, "local_mount_signature"), enabled);
        EXPECT_EQ(look_of(app, "remote_mount_signature"), enabled);
        app.screenshot("sync-signatures-enabled");
        return true;
    }));
    ASSERT_TRUE(wait_started(daemon.journal, 1)) << app.log_text();
    const std::string session = started(daemon.journal).front()["name"];
    EXPECT_EQ(started(daemon.journal).front()["ignore_delete"], false);
    const fs::path target = daemon.remote_root / "mirror";
    ASSERT_TRUE(eventually([&] { return fs::exists(target / "b.txt"); }, std::chrono::seconds(60))) << app.log_text();
    // Deletions are on: a file deleted at the source goes from the target.
    fs::remove(local / "a.txt");
    ASSERT_TRUE(eventually([&] { return !fs::exists(target / "a.txt"); }, std::chrono::seconds(60)));

    // Deletions unticked and saved: the session is stopped and started again without them, and the
    // page says so.
    ASSERT_TRUE(edit_account(app, "Local"));
    ASSERT_TRUE(set_box(app, "remove_deleted_items_from_target", false));
    ASSERT_TRUE(submit_dialog(app)) << text_of(app, dlg());
    EXPECT_TRUE(app.wait_text(restarted_text("Local"))) << app.page_text();
    app.screenshot("sync-restarted-after-save");
    ASSERT_TRUE(eventually([&] {
        const auto now = running(daemon.journal);
        return now.size() == 1 && now.count(session) && now.at(session)["ignore_delete"] == true;
    })) << app.log_text();
    const auto stops = stopped(daemon.journal);
    EXPECT_NE(std::find(stops.begin(), stops.end(), session), stops.end());

    // Deleted at the source now: the next rounds (a file added after it shows one has passed) keep the
    // target's copy.
    fs::remove(local / "b.txt");
    make_file(local / "c.txt", 7);
    ASSERT_TRUE(eventually([&] { return fs::exists(target / "c.txt"); }, std::chrono::seconds(60))) << app.log_text();
    EXPECT_TRUE(fs::exists(target / "b.txt"));
    EXPECT_TRUE(app.stop()) << app.log_text();
}

TEST(SyncSaved, ADirectionChangeLeavesOneRunningSessionPerRemoteFolder) {
    App app;
    const auto daemon = journaled(app);
    ASSERT_TRUE(opened(app));
    const fs::path local = app.root() / "home" / "S";
    make_file(daemon.remote_root / "one" / "1.txt", 1);
    make_file(daemon.remote_root / "two" / "2.txt", 2);
    ASSERT_TRUE(add_account(app, 0, {{"name", "Local"}, {"url", "localhost"}, {"username", "user"}, {"password", "pw"}},
                            [&] { return continuous_sync(app, {"/one", "/two"}, local); }));
    ASSERT_TRUE(wait_started(daemon.journal, 2)) << app.log_text();
    ASSERT_TRUE(eventually([&] { return fs::exists(local / "two" / "2.txt") && fs::exists(local / "one" / "1.txt"); },
                           std::chrono::seconds(60)));
    const auto before = names_of(running(daemon.journal));
    ASSERT_EQ(before.size(), 2u);

    // From this computer to the server, saved.
    ASSERT_TRUE(edit_account(app, "Local"));
    app.eval("document.querySelector('dialog[open] [name=direction]').scrollIntoView({block: 'center'}); return true;");
    app.settle();
    ASSERT_TRUE(app.choose(dlg("[name=direction]"), "Down Return"));  // Both ways, From this computer to the server
    ASSERT_TRUE(eventually([&] { return app.eval("return document.querySelector('dialog[open] [name=direction]').value;") == json("UP"); }));
    ASSERT_TRUE(submit_dialog(app)) << text_of(app, dlg());
    EXPECT_TRUE(app.wait_text(restarted_text("Local"))) << app.page_text();

    // One session per remote folder runs, both pushing; the old ones were stopped.
    ASSERT_TRUE(eventually([&] {
        const auto now = running(daemon.journal);
        if (now.size() != 2) return false;
        for (const auto& [name, spec] : now)
            if (spec["direction"] != "push" || before.count(name)) return false;
        return true;
    })) << app.log_text();
    std::set<std::string> remotes;
    for (const auto& [name, spec] : running(daemon.journal)) remotes.insert(spec["remote"]["path"].get<std::string>());
    EXPECT_EQ(remotes, (std::set<std::string>{"/one", "/two"}));
    const auto stops = stopped(daemon.journal);
    for (const auto& name : before) EXPECT_NE(std::find(stops.begin(), stops.end(), name), stops.end()) << name;
    // Pushing now: a new local file reaches the server.
    make_file(local / "one" / "new.txt", 3);
    EXPECT_TRUE(eventually([&] { return fs::exists(daemon.remote_root / "one" / "new.txt"); }, std::chrono::seconds(60)));
    EXPECT_TRUE(app.stop()) << app.log_text();
}

TEST(SyncSaved, ARemovedRemoteFolderLeavesNoSessionAFolderRemovedOrAddedMovesNoOtherAndAnUnalteredAccountKeepsItsSession) {
    App app;
    const auto daemon = journaled(app);
    ASSERT_TRUE(opened(app));
    const fs::path kept = app.root() / "home" / "kept";
    const fs::path pair = app.root() / "home" / "pair";
    make_file(kept / "k.txt", 1);
    make_file(daemon.remote_root / "one" / "1.txt", 1);
    make_file(daemon.remote_root / "two" / "2.txt", 2);
    ASSERT_TRUE(add_account(app, 0, {{"name", "Kept"}, {"url", "localhost"}, {"username", "user"}, {"password", "pw"}},
                            [&] { return continuous_sync(app, {"/kept"}, kept); }));
    ASSERT_TRUE(wait_started(daemon.journal, 1)) << app.log_text();
    const std::string kept_session = started(daemon.journal).front()["name"];
    ASSERT_TRUE(add_account(app, 0, {{"name", "Pair"}, {"url", "localhost"}, {"username", "user"}, {"password", "pw"}},
                            [&] { return continuous_sync(app, {"/one", "/two"}, pair); }));
    ASSERT_TRUE(wait_started(daemon.journal, 3)) << app.log_text();
    ASSERT_TRUE(eventually([&] { return fs::exists(pair / "two" / "2.txt"); }, std::chrono::seconds(60)));

    // "Kept" saved with another name only: its session does not change, and keeps running.
    ASSERT_TRUE(edit_account(app, "Kept"));
    ASSERT_TRUE(fill_form(app, "name", "Kept still"));
    ASSERT_TRUE(submit_dialog(app)) << text_of(app, dlg());
    ASSERT_TRUE(go(app, "/accounts"));
    ASSERT_FALSE(account_id(app, "Kept still").empty());

    // The sessions of "Pair" running at the daemon: each remote folder with its local folder.
    auto pair_folders = [&] {
        std::map<std::string, std::string> out;
        for (const auto& [name, spec] : running(daemon.journal))
            if (name != kept_session) out[spec["remote"]["path"].get<std::string>()] = spec["local"]["path"].get<std::string>();
        return out;
    };

    // "Pair" saved without "/two": its sessions stop, and the one left starts again in its own
    // subfolder, not in the chosen folder itself (where it would take "two" for its own).
    ASSERT_TRUE(edit_account(app, "Pair"));
    ASSERT_TRUE(fill_form(app, "file_operations", "/one"));
    ASSERT_TRUE(submit_dialog(app)) << text_of(app, dlg());
    EXPECT_TRUE(app.wait_text(restarted_text("Pair"))) << app.page_text();
    const std::map<std::string, std::string> one_left{{"/one", (pair / "one").string()}};
    ASSERT_TRUE(eventually([&] { return running(daemon.journal).count(kept_session) && pair_folders() == one_left; }))
        << app.log_text();
    make_file(daemon.remote_root / "one" / "after-removal.txt", 1);
    EXPECT_TRUE(eventually([&] { return fs::exists(pair / "one" / "after-removal.txt"); }, std::chrono::seconds(60)));

    // A folder added leaves "/one" where it is.
    make_file(daemon.remote_root / "three" / "3.txt", 3);
    ASSERT_TRUE(edit_account(app, "Pair"));
    ASSERT_TRUE(fill_lines(app, "file_operations", {"/one", "/three"}));
    ASSERT_TRUE(submit_dialog(app)) << text_of(app, dlg());
    const std::map<std::string, std::string> three_added{{"/one", (pair / "one").string()}, {"/three", (pair / "three").string()}};
    ASSERT_TRUE(eventually([&] { return pair_folders() == three_added; })) << app.log_text();
    EXPECT_TRUE(eventually([&] { return fs::exists(pair / "three" / "3.txt"); }, std::chrono::seconds(60)));
    EXPECT_FALSE(fs::exists(pair / "3.txt"));
    for (const auto& spec : started(daemon.journal))
        EXPECT_NE(spec["local"]["path"], pair.string()) << "a session of the chosen folder itself: " << spec.dump();
    // "Kept" was neither stopped nor started again; it still syncs.
    const auto stops = stopped(daemon.journal);
    EXPECT_EQ(std::find(stops.begin(), stops.end(), kept_session), stops.end());
    std::size_t kept_starts = 0;
    for (const auto& spec : started(daemon.journal)) kept_starts += spec["name"] == kept_session;
    EXPECT_EQ(kept_starts, 1u);
    EXPECT_FALSE(app.page_text().find(restarted_text("Kept still")) != std::string::npos);
    make_file(kept / "later.txt", 2);
    EXPECT_TRUE(eventually([&] { return fs::exists(daemon.remote_root / "kept" / "later.txt"); }, std::chrono::seconds(60)));
    EXPECT_TRUE(app.stop()) << app.log_text();
}

// Three saves of an account's automation page leave one banner, which says what the last one did:
// "started" when no session had run, "stopped and started again" after; none moves a control of the
// view (its account's Edit button stays where the pointer would find it).
TEST(SyncSaved, ThreeSavesLeaveOneBannerThatSaysWhatHappenedAndMovesNoControl) {
    App app;
    const auto daemon = journaled(app);
    ASSERT_TRUE(opened(app));
    const fs::path local = app.root() / "home" / "mine";
    make_file(daemon.remote_root / "one" / "1.txt", 1);
    ASSERT_TRUE(add_local_account(app));
    ASSERT_TRUE(go(app, "/accounts"));
    const std::string id = account_id(app, "Local");
    ASSERT_FALSE(id.empty());
    const std::string edit = ".account[data-id=\"" + id + "\"] .edit-account";
    const auto where = app.rect(edit);
    ASSERT_TRUE(where);
    const auto stays = [&] {
        auto now = app.rect(edit);
        return now && std::abs(now->x - where->x) < 1 && std::abs(now->y - where->y) < 1;
    };
    const auto banners = [&] {
        auto v = app.eval("return [...document.querySelectorAll('#banners .banner')].map((b) => b.textContent);");
        return v ? *v : json();
    };

    // The first save starts the account's first session: nothing was stopped.
    ASSERT_TRUE(edit_account(app, "Local"));
    ASSERT_TRUE(continuous_sync(app, {"/one"}, local));
    ASSERT_TRUE(submit_dialog(app)) << text_of(app, dlg());
    EXPECT_TRUE(app.wait_text("The sync of “Local” was started with the saved choices.")) << app.page_text();
    EXPECT_TRUE(stays()) << app.rect(edit)->y << " " << where->y;
    ASSERT_TRUE(eventually([&] { return fs::exists(local / "1.txt"); }, std::chrono::seconds(60))) << app.log_text();

    // Two more saves, each changing what the session does: it is stopped and started again each time,
    // and the one banner says so, the newest in the place of the one before.
    for (const bool deletions : {true, false}) {
        ASSERT_TRUE(eventually([&] {
            const auto now = running(daemon.journal);
            return now.size() == 1 && now.begin()->second["ignore_delete"] == deletions;
        })) << app.log_text();
        ASSERT_EQ(app.eval("for (const b of document.querySelectorAll('#banners .banner')) b.dataset.seen = '1'; return true;"), json(true));
        ASSERT_TRUE(edit_account(app, "Local"));
        ASSERT_TRUE(set_box(app, "remove_deleted_items_from_target", deletions));
        ASSERT_TRUE(submit_dialog(app)) << text_of(app, dlg());
        ASSERT_TRUE(app.wait_for("#banners .banner:not([data-seen])")) << banners().dump();
        EXPECT_EQ(banners(), json::array({"The sync of “Local” was stopped and started again with the saved choices."}));
        EXPECT_TRUE(stays()) << app.rect(edit)->y << " " << where->y;
    }
    app.screenshot("sync-one-banner-after-three-saves");
    EXPECT_TRUE(app.stop()) << app.log_text();
}

TEST(SyncSaved, ARemovedAccountsSessionsStopAndAStopTheDaemonRefusesIsShownAmongTheIssues) {
    App app;
    const auto daemon = journaled(app);
    // The daemon refuses the first stop it is asked for; it keeps that session running.
    const fs::path scenario = app.root() / "scenario.json";
    const json refused = {{"stop_results", json::array({{{"error", {{"code", 17}, {"description", "session busy"}}}}})}};
    std::ofstream(scenario) << json{{"replies", {{"StopTransfer", json::array({refused})}}}}.dump();
    app.options.env.push_back("TRANSFERD_SCENARIO=" + scenario.string());
    ASSERT_TRUE(opened(app));
    const fs::path refusing = app.root() / "home" / "refusing";
    const fs::path gone = app.root() / "home" / "gone";
    make_file(refusing / "r.txt", 1);
    make_file(gone / "g.txt", 1);
    for (const auto& [name, local] : {std::pair{"Refusing", refusing}, std::pair{"Gone", gone}})
        ASSERT_TRUE(add_account(app, 0, {{"name", name}, {"url", "localhost"}, {"username", "user"}, {"password", "pw"}},
                                [&] { return continuous_sync(app, {"/" + local.filename().string()}, local); }));
    ASSERT_TRUE(wait_started(daemon.journal, 2)) << app.log_text();
    ASSERT_TRUE(eventually([&] {
        return fs::exists(daemon.remote_root / "refusing" / "r.txt") && fs::exists(daemon.remote_root / "gone" / "g.txt");
    }, std::chrono::seconds(60))) << app.log_text();
    std::map<std::string, std::string> session;  // remote folder -> session name
    for (const auto& spec : started(daemon.journal)) session[spec["remote"]["path"]] = spec["name"];
    auto stop_asked = [&](const std::string& name) {
        return eventually([&] {
            const auto stops = stopped(daemon.journal);
            return std::find(stops.begin(), stops.end(), name) != stops.end();
        });
    };

    // The daemon refuses to stop the removed account's session: the sync view shows it as an issue.
    ASSERT_TRUE(remove_account(app, "Refusing"));
    EXPECT_TRUE(stop_asked(session.at("/refusing"))) << app.log_text();
    ASSERT_TRUE(go(app, "/sync"));
    EXPECT_TRUE(text_is(app, ".issues", "Failed to sync files")) << app.page_text();
    EXPECT_TRUE(text_is(app, ".issues", "could not be stopped: session busy (17)")) << text_of(app, ".issues");
    EXPECT_TRUE(text_is(app, ".issues", "/refusing with " + refusing.string())) << text_of(app, ".issues");
    app.screenshot("sync-stop-refused-issue");

    // A removed account's session stops: a file written afterwards stays here, while the session the
    // daemon kept copies files written after it, round after round.
    ASSERT_TRUE(remove_account(app, "Gone"));
    EXPECT_TRUE(stop_asked(session.at("/gone"))) << app.log_text();
    make_file(gone / "late.txt", 2);
    for (const char* witness : {"late.txt", "later.txt"}) {
        make_file(refusing / witness, 2);
        ASSERT_TRUE(eventually([&] { return fs::exists(daemon.remote_root / "refusing" / witness); }, std::chrono::seconds(60)))
            << app.log_text();
    }
    EXPECT_FALSE(fs::exists(daemon.remote_root / "gone" / "late.txt"));
    EXPECT_TRUE(app.stop()) << app.log_text();
}

}  // namespace
