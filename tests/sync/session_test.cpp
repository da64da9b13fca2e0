// Sync sessions through the UI command dispatcher, with the stand-in daemon as a real process, real
// folders, SQLite snapshot files and the recorded front-end events.
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <latch>
#include <thread>

#include "accounts/account.hpp"
#include "accounts/account_provider.hpp"
#include "transferd/requests.hpp"
#include "transferd/server.hpp"
#include "sync/support.hpp"

namespace {

using namespace syncsupport;

class Sessions : public ::testing::Test, public SyncHarness {
protected:
    // The account provider, holding the test's account.
    void add_account() {
        auto provider = accounts::AccountProvider::start(app_);
        accounts::Account a;
        a.type = accounts::AccountType::Vsrv;
        a.id = foundation::Uuid::parse(kAccount).value();
        a.name = "node";
        a.username = "user";
        ASSERT_TRUE(core::executor::block_on(provider->insert_account(std::move(a))));
    }
    std::size_t sync_events() const {
        std::size_t n = 0;
        for (const auto& e : platform_->emitted_events()) n += e.name == "zelmora-orvane://sync-updated";
        return n;
    }
};

const Answer kNull{true, "null"};
const Answer kStartFailed{false, R"({"code":-32603,"message":"Failed to start sync session."})"};
long count_of(const std::vector<std::string>& v, const std::string& what) { return std::count(v.begin(), v.end(), what); }

TEST_F(Sessions, PushPullAndBidiCopyRealFilesAndReportTheirTotals) {
    start();
    write_file(local() / "a.txt", "alpha");
    write_file(local() / "docs" / "b.txt", "bravo!");
    write_file(local() / "desktop.ini", "excluded by default");
    ASSERT_EQ(start_sync(request("up", "push")), kNull);
    json done = wait_event("up", "completed");
    EXPECT_EQ(read_file(remote() / "up" / "a.txt"), "alpha");
    EXPECT_EQ(read_file(remote() / "up" / "docs" / "b.txt"), "bravo!");
    EXPECT_FALSE(fs::exists(remote() / "up" / "desktop.ini"));
    EXPECT_EQ(done["total_paths"], 2);
    EXPECT_EQ(done["total_bytes"], 11);
    EXPECT_EQ(done["account_id"], kAccount);
    // A fresh session is announced with only its identity and status; the file reports follow.
    auto all = events("up");
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(event_texts("up").front(), R"({"uuid":"up","account_id":")" + std::string(kAccount) +
                                              R"(","status":"initiating"})");
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const json& e) { return e.contains("current_file"); }));
    auto seen = statuses("up");
    EXPECT_EQ(std::set<std::string>({"initiating", "running", "completed"}), std::set<std::string>(seen.begin(), seen.end()));

    write_file(remote() / "down" / "r" / "c.bin", std::string(1000, 'c'));
    ASSERT_EQ(start_sync(request("down", "pull")), kNull);
    EXPECT_EQ(wait_event("down", "completed")["total_bytes"], 1000);
    EXPECT_EQ(read_file(local() / "r" / "c.bin"), std::string(1000, 'c'));

    // Bidi: what one side lacks goes over, and for a file changed on one side since the last run that side wins.
    write_file(remote() / "both" / "only-remote.txt", "R");
    ASSERT_EQ(start_sync(request("both", "bidi")), kNull);
    wait_event("both", "completed");
    EXPECT_EQ(read_file(local() / "only-remote.txt"), "R");
    EXPECT_EQ(read_file(remote() / "both" / "a.txt"), "alpha");
    // Changed remotely, and older than the local copy: the local copy still matches the last snapshot,
    // so the remote change wins.
    write_file(remote() / "both" / "a.txt", "changed remotely");
    fs::last_write_time(remote() / "both" / "a.txt", fs::last_write_time(local() / "a.txt") - std::chrono::hours(1));
    ASSERT_EQ(start_sync(request("both", "bidi")), kNull);
    ASSERT_TRUE(wait_until([&] {
        auto s = statuses("both");
        return std::count(s.begin(), s.end(), "completed") == 2;
    }));
    EXPECT_EQ(read_file(local() / "a.txt"), "changed remotely");

    // The totals come from the engine's snapshot database.
    EXPECT_TRUE(fs::exists(snap_db("up")));
    EXPECT_EQ(started_specs().size(), 4u);
}

// The daemon passes a deletion at the source on to the target only when the request does not say
// `ignore_delete`, and only while the mount signatures it names are there.
TEST_F(Sessions, DeletionsReachTheTargetOnlyWhenAskedAndWhileTheMountSignaturesAreThere) {
    start();
    const fs::path target = remote() / "del";
    write_file(local() / "kept.txt", "kept");
    write_file(local() / "a.txt", "alpha");
    write_file(local() / "b.txt", "bravo");
    int runs = 0;
    auto run = [&](json extra) {
        ASSERT_EQ(start_sync(request("del", "push", std::move(extra))), kNull);
        ++runs;
        ASSERT_TRUE(wait_until([&] {
            auto s = statuses("del");
            return std::count(s.begin(), s.end(), "completed") == runs;
        })) << json(statuses("del")).dump();
    };
    run({{"ignore_delete", true}});
    ASSERT_EQ(read_file(target / "a.txt"), "alpha");

    // Deletions ignored: the target keeps the file.
    fs::remove(local() / "a.txt");
    run({{"ignore_delete", true}});
    EXPECT_TRUE(fs::exists(target / "a.txt"));

    // Deletions on, but the local mount signature is missing: nothing goes, and nothing is forgotten.
    fs::remove(local() / "b.txt");
    run({{"ignore_delete", false}, {"local_mount_signature", ".mounted"}, {"remote_mount_signature", "/del/.mounted"}});
    EXPECT_TRUE(fs::exists(target / "b.txt"));
    write_file(local() / ".mounted", "");
    run({{"ignore_delete", false}, {"local_mount_signature", ".mounted"}, {"remote_mount_signature", "/del/.mounted"}});
    EXPECT_TRUE(fs::exists(target / "b.txt")) << "the remote signature is not there yet";
    // Both signatures there: the deletion goes to the target; what was ignored before stays.
    write_file(target / ".mounted", "");
    run({{"ignore_delete", false}, {"local_mount_signature", ".mounted"}, {"remote_mount_signature", "/del/.mounted"}});
    EXPECT_FALSE(fs::exists(target / "b.txt"));
    EXPECT_TRUE(fs::exists(target / "a.txt"));
    EXPECT_EQ(read_file(target / "kept.txt"), "kept");
    EXPECT_EQ(read_file(local() / "kept.txt"), "kept");

    // Without `ignore_delete` the request gets the default, which passes deletions on.
    fs::remove(local() / "kept.txt");
    run(json::object());
    EXPECT_FALSE(fs::exists(target / "kept.txt"));
    EXPECT_EQ(started_specs().back()["ignore_delete"], false);
}

TEST_F(Sessions, ContinuousSessionsStopWithOneStopTransferEach) {
    start();
    auto settings = user_settings::UserSettingsStore::current(*app_);
    settings.sync_restart_interval = 1;
    core::executor::block_on(user_settings::UserSettingsStore::global(*app_)->update(settings));
    write_file(local() / "x.txt", "x");
    ASSERT_EQ(start_sync(request("c1", "pull", {{"mode", "continuous"}})), kNull);
    ASSERT_EQ(start_sync(request("c2", "bidi", {{"mode", "continuous"}})), kNull);
    wait_event("c1", "running");
    wait_event("c2", "running");
    EXPECT_EQ(started_specs()[0]["remote_scan_interval_milliseconds"], 1000);
    // A later file is picked up by the next scan.
    write_file(remote() / "c2" / "later.txt", "later");
    ASSERT_TRUE(wait_until([&] { return fs::exists(local() / "later.txt"); }));

    EXPECT_EQ(stop_sync(kOtherAccount), kNull);  // no session: nothing sent, nothing announced
    EXPECT_TRUE(journal("StopTransfer").empty());
    EXPECT_EQ(stop_sync(kAccount), kNull);
    EXPECT_EQ(statuses("c1").back(), "cancelled");
    EXPECT_EQ(statuses("c2").back(), "cancelled");
    ASSERT_EQ(journal("StopTransfer").size(), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(statuses("c1").back(), "cancelled");  // the daemon's later report reaches nobody
    EXPECT_EQ(manager_->session("c1")->status, ov::sync::TransferStatus::Cancelled);
    // Stopped, the name starts again at once: the start waits until the daemon has ended its run.
    ASSERT_EQ(start_sync(request("c1", "pull")), kNull);
    wait_event("c1", "completed");
    EXPECT_EQ(count_of(statuses("c1"), "failed"), 0);
}

json monitor_reply(json messages, bool hold = false) {
    json r = {{"messages", std::move(messages)}};
    if (hold) r["then_hold"] = true;
    return r;
}

TEST_F(Sessions, RemovingTheAccountStopsItsSessionsAndAStopThatFailsIsRaisedAsTheSessionsIssue) {
    // Two sessions the daemon accepts and follows without running them; it refuses the first stop and
    // fails the call of the second.
    json refused = {{"stop_results", json::array({{{"transfer_id", "s1"}, {"error", {{"code", 17}, {"description", "session busy"}}}}})}};
    json call_failed = {{"status", {{"code", 14}, {"message", "going away"}}}};
    start({{"replies",
            {{"StartTransfer", json::array({json::object(), json::object()})},
             {"MonitorTransfers", json::array({monitor_reply({{{"transfer_id", "s1"}, {"status", 2}}}, true),
                                               monitor_reply({{{"transfer_id", "s2"}, {"status", 2}}}, true)})},
             {"StopTransfer", json::array({refused, call_failed})}}}});
    // Each monitor gets the scripted stream of its turn: the second session starts once the first is followed.
    ASSERT_EQ(start_sync(request("s1", "push")), kNull);
    wait_event("s1", "running");
    ASSERT_EQ(start_sync(request("s2", "push")), kNull);
    wait_event("s2", "running");

    // The removal answers null whatever the stops gave; the next session is stopped after a failure.
    add_account();
    EXPECT_EQ(call("remove_account", {{"id", kAccount}}), kNull);
    EXPECT_EQ(statuses("s1").back(), "cancelled");
    EXPECT_EQ(statuses("s2").back(), "cancelled");
    EXPECT_EQ(journal("StopTransfer").size(), 2u);
    EXPECT_TRUE(log_.contains("Sync session failed to stop"));
    auto list = issues_->list();
    ASSERT_EQ(list.size(), 2u) << json(list).dump();
    std::sort(list.begin(), list.end());
    EXPECT_EQ(list[0], "raise s1: The sync session (/s1 with " + local().string() + ") could not be stopped: session busy (17) [" +
                           std::string(kAccount) + "]");
    EXPECT_TRUE(list[1].starts_with("raise s2: The sync session (/s2 with " + local().string() + ") could not be stopped: ")) << list[1];
    EXPECT_NE(list[1].find("going away"), std::string::npos) << list[1];
}

// A removal stops the removed account's active sessions only, once: an ended session keeps the state it
// ended in, and a removal that finds no account (a second one, or an identifier no account has, under
// which sessions run all the same) announces nothing and asks the daemon for nothing.
TEST_F(Sessions, OnlyARemovalThatRemovedAnAccountStopsItsSessionsAndOnlyTheActiveOnes) {
    json refused_start = {{"error", {{"code", 5}, {"description", "busy"}}}};
    start({{"replies",
            {{"StartTransfer", json::array({json::object(), refused_start, json::object()})},
             {"MonitorTransfers", json::array({monitor_reply({{{"transfer_id", "mine"}, {"status", 2}}}, true),
                                               monitor_reply({{{"transfer_id", "unowned"}, {"status", 2}}}, true)})}}}});
    add_account();
    ASSERT_EQ(start_sync(request("mine", "push")), kNull);
    wait_event("mine", "running");
    ASSERT_EQ(start_sync(request("ended", "push")), kStartFailed);
    // Sessions may run under an identifier no account has (started with a warning).
    ASSERT_EQ(start_sync(request("unowned", "push", {{"account_id", kOtherAccount}})), kNull);
    wait_event("unowned", "running");

    const auto nothing_changes = [&](const std::string& id, std::size_t stops) {
        SCOPED_TRACE("remove_account " + id);
        const auto before = sync_events();
        EXPECT_EQ(call("remove_account", {{"id", id}}), kNull);
        EXPECT_EQ(sync_events(), before);
        EXPECT_EQ(journal("StopTransfer").size(), stops);
    };
    nothing_changes(kOtherAccount, 0);
    EXPECT_EQ(statuses("unowned").back(), "running");
    EXPECT_EQ(manager_->session("unowned")->status, ov::sync::TransferStatus::Running);

    EXPECT_EQ(call("remove_account", {{"id", kAccount}}), kNull);
    EXPECT_EQ(statuses("mine").back(), "cancelled");
    EXPECT_EQ(statuses("ended"), (std::vector<std::string>{"initiating", "failed"}));
    ASSERT_EQ(journal("StopTransfer").size(), 1u);
    EXPECT_EQ(journal("StopTransfer")[0]["ids"], json::array({"mine"}));

    nothing_changes(kAccount, 1);
    EXPECT_EQ(statuses("unowned").back(), "running");
    EXPECT_EQ(manager_->session("ended")->status, ov::sync::TransferStatus::Failed);
}

TEST_F(Sessions, MonitorReportsAsScripted) {
    // Each start is accepted without running; its monitor stream plays the scripted reports.
    json failed_error = {{"transfer_id", "f1"}, {"status", 4}, {"error", {{"code", 7}, {"description", "disk full"}}}};
    json scenario = {{"replies",
                      {{"StartTransfer", json::array({json::object(), json::object(), json::object(), json::object(),
                                                      json::object()})},
                       {"MonitorTransfers",
                        json::array({
                            monitor_reply({{{"transfer_id", "q1"}, {"status", 1}},
                                           {{"transfer_id", "q1"}, {"status", 5}},
                                           {{"transfer_id", "other"}, {"status", 2}},
                                           {{"transfer_id", "q1"}, {"status", 2}, {"file_info", {{"path", "a"}, {"bytes_written", 1}, {"size", 2}}}},
                                           {{"transfer_id", "q1"}, {"status", 2}, {"file_info", {{"path", ""}}}}}),
                            monitor_reply({{{"transfer_id", "f1"}, {"status", 2}}, failed_error}),
                            monitor_reply({{{"transfer_id", "f2"}, {"status", 4}}}),
                            monitor_reply({{{"transfer_id", "ok1"}, {"status", 3}}}),
                            monitor_reply({{{"transfer_id", "ok2"}, {"status", 4}, {"error", {{"code", 9}, {"description", ""}}}}}),
                        })}}}};
    start(scenario);

    ASSERT_EQ(start_sync(request("q1", "push")), kNull);
    ASSERT_TRUE(wait_until([&] { return log_.contains("The sync monitor stream was closed gracefully by transferd."); }));
    // Queued shows as initiating, the cancel report and the other session's report change nothing,
    // an empty file path keeps the last file.
    EXPECT_EQ(statuses("q1"), (std::vector<std::string>{"initiating", "initiating", "running", "running"}));
    EXPECT_EQ(events("q1").back()["current_file"], json::parse(R"({"path":"a","bytes_written":1,"bytes_expected":2})"));
    EXPECT_TRUE(log_.contains("Ignoring canceled notification."));
    EXPECT_TRUE(log_.contains("old[initiating] new[Queued]"));

    ASSERT_EQ(start_sync(request("f1", "push")), kNull);
    json f1 = wait_event("f1", "failed");
    EXPECT_EQ(f1["error_code"], "7");
    EXPECT_EQ(f1["error_description"], "disk full");
    EXPECT_FALSE(f1.contains("total_paths"));  // the statistics could not be read
    EXPECT_TRUE(log_.contains("Failed to connect to snap.db[" + snap_db("f1").string() + "]"));
    EXPECT_TRUE(log_.contains("Failed to sync files: disk full (7)"));

    ASSERT_EQ(start_sync(request("f2", "push")), kNull);
    wait_event("f2", "failed");
    EXPECT_TRUE(log_.contains("Failed to sync files: Unknown error"));

    // A completed session whose statistics read gets its totals; its earlier issue is cleared.
    make_snap_db(snap_db("ok1"), 12, 3456);
    ASSERT_EQ(start_sync(request("ok1", "push")), kNull);
    json ok1 = wait_event("ok1", "completed");
    EXPECT_EQ(ok1["total_paths"], 12);
    EXPECT_EQ(ok1["total_bytes"], 3456);

    // An error with an empty message leaves the error members as they were.
    ASSERT_EQ(start_sync(request("ok2", "push")), kNull);
    json ok2 = wait_event("ok2", "failed");
    EXPECT_FALSE(ok2.contains("error_code"));
    wait_until([&] { return issues_->list().size() >= 4; });
    EXPECT_EQ(issues_->list(), (std::vector<std::string>{"raise f1: disk full (7) [" + std::string(kAccount) + "]",
                                                         "raise f2: Unknown error [" + std::string(kAccount) + "]",
                                                         "clear ok1",
                                                         "raise ok2: Unknown error [" + std::string(kAccount) + "]"}));
}

TEST_F(Sessions, SameNameWhileRunningIsSkippedAndAfterAFailureStartsAgain) {
    json scenario = {{"replies",
                      {{"StartTransfer", json::array({json::object(), {{"error", {{"code", 5}, {"description", "busy"}}}}})},
                       {"MonitorTransfers", json::array({monitor_reply({{{"transfer_id", "r1"}, {"status", 2}}}, true)})}}}};
    start(scenario);
    ASSERT_EQ(start_sync(request("r1", "push")), kNull);
    wait_event("r1", "running");
    EXPECT_EQ(start_sync(request("r1", "push")), kNull);
    EXPECT_TRUE(log_.contains("Sync session name[r1] status[running] already running. Skipping..."));
    EXPECT_EQ(started_specs().size(), 1u);

    // A refused start fails the command and leaves the session failed, so the next start goes ahead.
    EXPECT_EQ(start_sync(request("b1", "push")), kStartFailed);
    EXPECT_TRUE(log_.contains("Sync session failed to start"));
    EXPECT_TRUE(log_.contains("sync.error.desc=\"busy\""));
    json failed = events("b1").back();
    EXPECT_EQ(failed["status"], "failed");
    EXPECT_EQ(failed["error_code"], "5");
    EXPECT_EQ(failed["error_description"], "busy");
    write_file(local() / "f.txt", "f");
    ASSERT_EQ(start_sync(request("b1", "push")), kNull);
    wait_event("b1", "completed");
    EXPECT_EQ(started_specs().size(), 3u);
}

TEST_F(Sessions, CustomParametersAreMergedRefusedOrRename) {
    start();
    json params;
    json unreadable;  // a member that keeps the settings from reading as the automation record
    std::mutex m;
    manager_->set_account_lookup([&](const foundation::Uuid& id) -> std::optional<ov::sync::SyncAccount> {
        if (id.to_string() != kAccount) return std::nullopt;
        std::lock_guard lock(m);
        json automation = {{"file_operations", json::array()}, {"package_operations", json::array()},
                           {"files_custom_transfer_args", params}, {"packages_custom_transfer_args", 1}};
        if (!unreadable.is_null()) automation.update(unreadable);
        return ov::sync::SyncAccount{automation};
    });
    auto set = [&](json p) {
        std::lock_guard lock(m);
        params = std::move(p);
    };

    set({{"mirror", true}, {"checksum", "md5"}, {"filters", {{{"rule", "exclude"}, {"value", "*.tmp2"}}}},
         {"remote", {{"pass", "custom-secret-pass"}}}});
    ASSERT_EQ(start_sync(request("m1", "push", {{"exclude", {"*.bak"}}})), kNull);
    wait_event("m1", "completed");
    json sent = started_specs().back();
    EXPECT_EQ(sent["mirror"], true);
    EXPECT_EQ(sent["checksum"], "md5");
    EXPECT_EQ(sent["filters"][0], json::parse(R"({"rule":"exclude","value":"*.bak"})"));
    EXPECT_EQ(sent["filters"][1], json::parse(R"({"rule":"exclude","value":"*.tmp2"})"));
    EXPECT_EQ(sent["remote"]["pass"], "custom-secret-pass");
    EXPECT_TRUE(log_.contains(R"(Setting custom sync parameters[{"checksum":"md5","filters":[{"rule":"exclude","value":"*.tmp2"}],"mirror":true,"remote":{"pass":"<redacted>"}}])"));

    set({{"direction", "sideways"}, {"mirror", true}});
    ASSERT_EQ(start_sync(request("m2", "push")), kNull);
    wait_event("m2", "completed");
    EXPECT_FALSE(started_specs().back().contains("mirror"));
    // The cause's line feeds and tab are written escaped: the event stays one line.
    EXPECT_TRUE(log_.contains("Failed to merge custom sync parameters: Failed to deserialize output\\n\\nCaused by:\\n\\t"
                              "unknown variant `sideways`, expected one of `bidi`, `pull`, `push`"));

    set({{"name", "renamed"}});
    ASSERT_EQ(start_sync(request("m3", "push")), kNull);
    EXPECT_EQ(started_specs().back()["name"], "renamed");
    EXPECT_EQ(manager_->session("m3")->uuid, "renamed");
    EXPECT_EQ(events("renamed").front()["status"], "initiating");

    set({{"name", "../escape"}});
    const auto before = started_specs().size();
    EXPECT_EQ(start_sync(request("m4", "push")), kStartFailed);
    EXPECT_EQ(started_specs().size(), before);
    EXPECT_FALSE(manager_->session("m4"));

    set(nullptr);
    ASSERT_EQ(start_sync(request("m5", "push", {{"account_id", kOtherAccount}})), kNull);
    EXPECT_TRUE(log_.contains(std::string("Failed to find account[") + kOtherAccount + "] for sync"));

    // Automation settings that do not read as the automation record give no custom parameters.
    set({{"mirror", true}});
    {
        std::lock_guard lock(m);
        unreadable = {{"overwrite", "yes"}};
    }
    ASSERT_EQ(start_sync(request("m6", "push")), kNull);
    wait_event("m6", "completed");
    EXPECT_FALSE(started_specs().back().contains("mirror"));
    EXPECT_TRUE(log_.contains(std::string("Failed to find account[") + kAccount + "] for sync"));
    for (const auto& line : log_.lines()) EXPECT_EQ(line.find("custom-secret-pass"), std::string::npos) << line;
}

// Custom sync parameters that rename the session: the table keeps the received name, the daemon runs
// the new one, and the session is followed to its end under the name the daemon knows; a second start
// of the received name then runs again instead of being skipped as still running.
TEST_F(Sessions, ASessionRenamedByCustomParametersRunsToItsEndAndStartsAgain) {
    start();
    manager_->set_account_lookup([](const foundation::Uuid&) -> std::optional<ov::sync::SyncAccount> {
        return ov::sync::SyncAccount{json{{"file_operations", json::array()},
                                          {"package_operations", json::array()},
                                          {"files_custom_transfer_args", {{"name", "renamed-run"}}}}};
    });
    write_file(local() / "one.txt", "first");
    ASSERT_EQ(start_sync(request("plain", "push", {{"remote_dir", "/target"}})), kNull);
    json done = wait_event("renamed-run", "completed");
    EXPECT_EQ(read_file(remote() / "target" / "one.txt"), "first");
    // The totals of the daemon's own snapshot of the run.
    EXPECT_EQ(done["total_paths"], 1);
    EXPECT_EQ(done["total_bytes"], 5);
    ASSERT_TRUE(manager_->session("plain"));
    EXPECT_EQ(manager_->session("plain")->status, ov::sync::TransferStatus::Completed);
    EXPECT_FALSE(log_.contains("Failed to start sync monitor stream."));
    // The issue of the session stays keyed by the name it was started with.
    EXPECT_EQ(issues_->list(), std::vector<std::string>{"clear plain"});

    write_file(local() / "two.txt", "second");
    ASSERT_EQ(start_sync(request("plain", "push", {{"remote_dir", "/target"}})), kNull);
    EXPECT_FALSE(log_.contains("already running. Skipping..."));
    ASSERT_EQ(started_specs().size(), 2u);
    EXPECT_EQ(started_specs().back()["name"], "renamed-run");
    ASSERT_TRUE(wait_until([&] {
        auto s = statuses("renamed-run");
        return std::count(s.begin(), s.end(), "completed") == 2;
    })) << json(statuses("renamed-run")).dump();
    EXPECT_EQ(read_file(remote() / "target" / "two.txt"), "second");
    EXPECT_EQ(events("renamed-run").back()["total_paths"], 2);
}

// Stopping a renamed session: the entry is found by the name it was started with and shows cancelled,
// the daemon is asked to stop the run it knows, and the name starts again afterwards.
TEST_F(Sessions, ARenamedSessionStopsAndStartsAgain) {
    start();
    auto settings = user_settings::UserSettingsStore::current(*app_);
    settings.sync_restart_interval = 1;
    core::executor::block_on(user_settings::UserSettingsStore::global(*app_)->update(settings));
    manager_->set_account_lookup([](const foundation::Uuid&) -> std::optional<ov::sync::SyncAccount> {
        return ov::sync::SyncAccount{json{{"file_operations", json::array()},
                                          {"package_operations", json::array()},
                                          {"files_custom_transfer_args", {{"name", "renamed-loop"}}}}};
    });
    write_file(local() / "a.txt", "a");
    ASSERT_EQ(start_sync(request("loop", "push", {{"mode", "continuous"}})), kNull);
    wait_event("renamed-loop", "running");
    EXPECT_EQ(stop_sync(kAccount), kNull);
    EXPECT_EQ(statuses("renamed-loop").back(), "cancelled");
    EXPECT_EQ(manager_->session("loop")->status, ov::sync::TransferStatus::Cancelled);
    ASSERT_EQ(journal("StopTransfer").size(), 1u);
    // The request names the run the daemon knows (its bytes hold the name).
    std::string hex;
    for (unsigned char c : std::string("renamed-loop")) hex += fmt::format("{:02x}", c);
    EXPECT_NE(journal("StopTransfer").front()["hex"].get<std::string>().find(hex), std::string::npos);
    ASSERT_TRUE(wait_until([&] {
        if (start_sync(request("loop", "push")) == kNull) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return false;
    }));
    EXPECT_FALSE(log_.contains("already running. Skipping..."));
    ASSERT_TRUE(wait_until([&] {
        auto s = statuses("renamed-loop");
        return !s.empty() && s.back() == "completed";
    })) << json(statuses("renamed-loop")).dump();
}

// Custom sync parameters that give two sessions one daemon name: the second start is refused before
// the daemon is asked, with nothing recorded or announced, and the running session keeps its state; a
// stop then stops the one run. Once that run has ended, the second starts.
void rename_every_session(SyncHarness& h, const std::string& to) {
    auto settings = user_settings::UserSettingsStore::current(*h.app_);
    settings.sync_restart_interval = 1;
    core::executor::block_on(user_settings::UserSettingsStore::global(*h.app_)->update(settings));
    h.manager_->set_account_lookup([to](const foundation::Uuid&) -> std::optional<ov::sync::SyncAccount> {
        return ov::sync::SyncAccount{json{{"file_operations", json::array()},
                                          {"package_operations", json::array()},
                                          {"files_custom_transfer_args", {{"name", to}}}}};
    });
}

TEST_F(Sessions, ASecondSessionRenamedToARunningNameIsRefusedAndTheFirstRunsOn) {
    start();
    rename_every_session(*this, "fine-custom");
    write_file(local() / "a.txt", "a");
    ASSERT_EQ(start_sync(request("cplain", "push", {{"mode", "continuous"}})), kNull);
    wait_event("fine-custom", "running");
    const auto shown = statuses("fine-custom");

    EXPECT_EQ(start_sync(request("other", "push", {{"mode", "continuous"}})), kStartFailed);
    EXPECT_TRUE(log_.contains("Sync session already running: fine-custom"));
    EXPECT_EQ(started_specs().size(), 1u);  // the daemon was not asked
    EXPECT_FALSE(manager_->session("other"));
    EXPECT_EQ(manager_->session("cplain")->status, ov::sync::TransferStatus::Running);
    // The window's view of the running session did not change (no "failed" under its id).
    auto now = statuses("fine-custom");
    EXPECT_EQ(std::vector<std::string>(now.begin(), now.begin() + static_cast<long>(shown.size())), shown);
    EXPECT_EQ(count_of(now, "failed"), 0);
    EXPECT_EQ(count_of(now, "initiating"), count_of(shown, "initiating"));
    EXPECT_TRUE(issues_->list().empty());

    EXPECT_EQ(stop_sync(kAccount), kNull);
    EXPECT_EQ(journal("StopTransfer").size(), 1u);
    EXPECT_EQ(count_of(statuses("fine-custom"), "cancelled"), 1);
    EXPECT_EQ(manager_->session("cplain")->status, ov::sync::TransferStatus::Cancelled);

    // The name is free again once the daemon has ended the stopped run.
    ASSERT_TRUE(wait_until([&] {
        if (start_sync(request("other", "push")) == kNull) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return false;
    }));
    ASSERT_TRUE(wait_until([&] {
        auto s = manager_->session("other");
        return s && s->status == ov::sync::TransferStatus::Completed;
    }));
}

// Two starts at once that would give the daemon one name: exactly one is recorded and reaches the
// daemon, whichever comes first; a stop then sends one StopTransfer and one "cancelled". Two starts of
// one name at once are one session too (the second finds it active and does nothing).
TEST(SyncConcurrentStarts, TwoStartsOfOneDaemonNameAtOnceRunOneSession) {
    struct Case {
        std::string first, second;
        int refused;  // answers that are refusals
    };
    for (const Case& c : {Case{"cplain", "other", 1}, Case{"twin", "twin", 0}}) {
        SCOPED_TRACE(c.first + " and " + c.second);
        SyncHarness h;
        h.start();
        rename_every_session(h, "fine-custom");
        write_file(h.local() / "a.txt", "a");
        std::latch go(2);
        std::vector<Answer> answers(2);
        std::vector<std::thread> starts;
        for (int i = 0; i < 2; ++i)
            starts.emplace_back([&, i] {
                auto entered = h.rt_.enter();
                go.arrive_and_wait();
                answers[i] = h.start_sync(h.request(i == 0 ? c.first : c.second, "push", {{"mode", "continuous"}}));
            });
        for (auto& t : starts) t.join();
        EXPECT_EQ((answers[0] == kStartFailed) + (answers[1] == kStartFailed), c.refused);
        EXPECT_EQ((answers[0] == kNull) + (answers[1] == kNull), 2 - c.refused);
        h.wait_event("fine-custom", "running");
        EXPECT_EQ(h.started_specs().size(), 1u);
        int recorded = 0;
        for (const auto& key : std::set<std::string>{c.first, c.second})
            if (auto s = h.manager_->session(key)) {
                ++recorded;
                EXPECT_EQ(s->status, ov::sync::TransferStatus::Running) << key;
            }
        EXPECT_EQ(recorded, 1);
        EXPECT_EQ(count_of(h.statuses("fine-custom"), "failed"), 0);

        EXPECT_EQ(h.stop_sync(kAccount), kNull);
        EXPECT_EQ(h.journal("StopTransfer").size(), 1u);
        EXPECT_EQ(count_of(h.statuses("fine-custom"), "cancelled"), 1);
    }
}

// A session whose monitor cannot be opened ends failed, with the daemon's reason and the issue; the
// next start of its name goes ahead.
TEST_F(Sessions, ASessionWhoseMonitorCannotStartEndsFailedAndStartsAgain) {
    json scenario = {{"replies",
                      {{"MonitorTransfers",
                        json::array({{{"status", {{"code", 5}, {"message", "Transfer not found: nm1"}}}}})}}}};
    start(scenario);
    write_file(local() / "n.txt", "n");
    ASSERT_EQ(start_sync(request("nm1", "push")), kNull);
    json failed = wait_event("nm1", "failed");
    EXPECT_EQ(failed["error_code"], "5");
    EXPECT_EQ(failed["error_description"], "Transfer not found: nm1");
    EXPECT_TRUE(log_.contains("Failed to start sync monitor stream."));
    ASSERT_TRUE(wait_until([&] { return !issues_->list().empty(); }));
    EXPECT_EQ(issues_->list().front(), "raise nm1: Transfer not found: nm1 (5) [" + std::string(kAccount) + "]");

    // The daemon went on with the run nobody followed; once it has ended the name starts again.
    ASSERT_TRUE(wait_until([&] {
        if (start_sync(request("nm1", "push")) == kNull) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return false;
    }));
    EXPECT_FALSE(log_.contains("already running. Skipping..."));
    wait_event("nm1", "completed");
    EXPECT_GE(started_specs().size(), 2u);
}

// The daemon's state of a session (which names the session's files) is the user's alone, also where
// an earlier run left it readable to others.
TEST_F(Sessions, TheSnapshotStateIsTheUsersAlone) {
    start();
    ::umask(022);  // what most users have: new folders 0755, new files 0644
    auto expect_private = [&](const std::string& name) {
        auto mode = [](const fs::path& p) {
            struct stat st{};
            EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
            return st.st_mode & 0777;
        };
        EXPECT_EQ(mode(snap_db(name).parent_path().parent_path()), 0700u) << name;
        EXPECT_EQ(mode(snap_db(name).parent_path()), 0700u) << name;
        EXPECT_EQ(mode(snap_db(name)), 0600u) << name;
        for (const char* suffix : {"-wal", "-shm"}) {
            if (fs::exists(snap_db(name).string() + suffix)) {
                EXPECT_EQ(mode(snap_db(name).string() + suffix), 0600u) << name;
            }
        }
    };
    write_file(local() / "p.txt", "p");
    ASSERT_EQ(start_sync(request("fresh", "push")), kNull);
    wait_event("fresh", "completed");
    expect_private("fresh");

    make_snap_db(snap_db("wide"), 0, 0);
    fs::permissions(snap_db("wide").parent_path().parent_path(), fs::perms(0755));
    fs::permissions(snap_db("wide").parent_path(), fs::perms(0755));
    fs::permissions(snap_db("wide"), fs::perms(0644));
    ASSERT_EQ(start_sync(request("wide", "push")), kNull);
    EXPECT_EQ(wait_event("wide", "completed")["total_paths"], 1);
    expect_private("wide");
}

TEST_F(Sessions, SafeFormsAndDefaultsTheDaemonReceives) {
    start();
    // Names that are not one plain path component are refused before anything is recorded or sent.
    // So are names with a control character of any class (C0, DEL, C1), which would make folder names
    // that break lines.
    for (const std::string& bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                                  std::string("line\nfeed"), std::string("tab\there"), std::string("nul\0x", 5),
                                  std::string("del\x7f"), std::string("next\xc2\x85line"), std::string("csi\xc2\x9b")}) {
        EXPECT_EQ(start_sync(request(bad, "push", {{"remote_dir", "/r"}})), kStartFailed) << bad;
        EXPECT_TRUE(events(bad).empty());
    }
    EXPECT_TRUE(started_specs().empty());

    auto settings = user_settings::UserSettingsStore::current(*app_);
    settings.bandwidth.bg_upload_target_kbps = 2000;
    settings.bandwidth.bg_upload_target_kbps_enabled = true;
    settings.multi_session.enabled = true;
    settings.multi_session.number_of_sessions = 4;
    settings.bandwidth.upload_limit_enabled = true;  // "orvane.conf" gets its path in the configuration folder
    EXPECT_TRUE(manager_->defaults().raw_options.empty());
    core::executor::block_on(user_settings::UserSettingsStore::global(*app_)->update(settings));

    ASSERT_EQ(start_sync(request("d1", "push",
                                 {{"include", {"docs/", "/photos//", "../../outside", "/etc/x/.."}},
                                  {"exclude", {"*.bak"}},
                                  {"remote_password", "remote-secret-pw"},
                                  {"token", "token-secret-value"},
                                  {"local_db_dir", (home_.path() / "db").string()},
                                  {"dral_port", 33010}})),
              kNull);
    wait_event("d1", "completed");
    EXPECT_TRUE(fs::is_directory(local() / "docs"));
    EXPECT_TRUE(fs::is_directory(local() / "photos"));
    EXPECT_FALSE(fs::exists(home_.path() / "outside"));
    EXPECT_TRUE(log_.contains("Sync dir outside local path"));
    EXPECT_TRUE(log_.contains("Sync session name[d1] missing database. Setting reset flag..."));
    json sent = started_specs().back();
    EXPECT_EQ(sent["reset"], true);
    EXPECT_EQ(sent["remote"]["port"], 33001);
    EXPECT_EQ(sent["transport"]["udp_port"], 33010);
    EXPECT_EQ(sent["transport"]["target_rate"], 2000000);
    EXPECT_EQ(sent["transport"]["cipher"], "aes128");
    EXPECT_EQ(sent["transfer_threads"], json::parse(R"([{"size":null,"threads":4}])"));
    auto conf = app_->require_global<vlinks::OrvaneConfSetting>()->read();
    ASSERT_TRUE(conf);
    EXPECT_EQ(sent["transport"]["raw_options"], json({"-f", conf->string()}));
    EXPECT_EQ(sent["filters"].back(), json::parse(R"({"rule":"exclude","value":"/**"})"));
    EXPECT_EQ(sent["filters"][8], json::parse(R"({"rule":"include","value":"docs/**"})"));
    EXPECT_EQ(sent["filters"][9], json::parse(R"({"rule":"include","value":"/photos/**"})"));
    EXPECT_EQ(sent["filters"][10], json::parse(R"({"rule":"include","value":"../../outside/**"})"));
    EXPECT_EQ(sent["log"]["local_dir"], platform_->logs_dir().string());
    EXPECT_EQ(sent["remote"]["pass"], "remote-secret-pw");
    // Secrets reach the daemon but never a log line.
    for (const auto& line : log_.lines()) {
        EXPECT_EQ(line.find("remote-secret-pw"), std::string::npos) << line;
        EXPECT_EQ(line.find("token-secret-value"), std::string::npos) << line;
    }

    // With the database present and reset absent, the daemon receives reset false. An account's SSH port
    // and key file reach the daemon as they were asked for, not the default port.
    write_file(home_.path() / "db" / "d2" / "snap.db", "");
    const std::string key = (home_.path() / "keys" / "id_other").string();
    ASSERT_EQ(start_sync(request("d2", "push", {{"local_db_dir", (home_.path() / "db").string()}, {"tcp_port", 2222},
                                                {"remote_private_key", key}})),
              kNull);
    EXPECT_EQ(started_specs().back()["reset"], false);
    EXPECT_EQ(started_specs().back()["remote"]["port"], 2222);
    EXPECT_EQ(started_specs().back()["remote"]["private_key_paths"], json::array({key}));
    EXPECT_FALSE(sent["remote"].contains("private_key_paths"));
    wait_event("d2", "completed");
}

TEST_F(Sessions, ArgumentsAreDecodedByTheirKeys) {
    start();
    json no_host = request("n", "push");
    no_host.erase("remote_host");
    EXPECT_EQ(start_sync(no_host),
              (Answer{false, json("invalid args `startSyncSpec` for command `start_sync_session`: missing field `remote_host`").dump()}));
    EXPECT_EQ(start_sync(request("n", "Push")),
              (Answer{false, json("invalid args `startSyncSpec` for command `start_sync_session`: unknown variant `Push`, "
                                  "expected one of `bidi`, `pull`, `push`")
                                 .dump()}));
    auto bad_uuid = stop_sync("not-a-uuid");
    EXPECT_FALSE(bad_uuid.ok);
    EXPECT_NE(bad_uuid.json.find("invalid args `accountId` for command `stop_sync_session`: UUID parsing failed"),
              std::string::npos);
    // Without a name the session gets a fresh UUID.
    json unnamed = request("x", "push");
    unnamed.erase("name");
    ASSERT_EQ(start_sync(unnamed), kNull);
    auto sent = started_specs();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(foundation::Uuid::parse(sent[0]["name"].get<std::string>()).has_value());
    wait_event(sent[0]["name"], "completed");
}

// Sessions whose start the daemon holds (until_file), continuous pushes whose later files a scan a
// second picks up; the account is known, so its removal is a real one.
class HeldStarts : public Sessions {
protected:
    // `more`: members of the daemon's scenario beside its replies (its gates).
    void start_held(const std::vector<std::string>& releases, json more = json::object()) {
        json held = json::array();
        for (const auto& r : releases) {
            json reply{{"default", true}};  // an empty name: answered at once
            if (!r.empty()) reply["until_file"] = (home_.path() / r).string();
            held.push_back(reply);
        }
        more["replies"] = {{"StartTransfer", held}};
        start(more);
        auto settings = user_settings::UserSettingsStore::current(*app_);
        settings.sync_restart_interval = 1;
        core::executor::block_on(user_settings::UserSettingsStore::global(*app_)->update(settings));
        provider_ = accounts::AccountProvider::start(app_);
    }
    void add_account() {
        accounts::Account a;
        a.type = accounts::AccountType::Nmx;
        a.id = *foundation::Uuid::parse(kAccount);
        a.name = "cloud";
        a.url = "https://acme.example";
        ASSERT_TRUE(core::executor::block_on(provider_->insert_account(std::move(a))));
    }
    // The start's answer to come, from a thread of its own.
    std::future<Answer> start_async(const std::string& name, json extra = json::object()) {
        extra["mode"] = "continuous";
        return std::async(std::launch::async, [this, name, extra] {
            auto entered = rt_.enter();
            return start_sync(request(name, "push", extra));
        });
    }
    // The daemon's requests of one method naming the session.
    std::size_t requests_naming(const std::string& method, const std::string& name) const {
        std::size_t n = 0;
        for (const auto& j : journal(method)) n += from_hex(j["hex"].get<std::string>()).find(name) != std::string::npos;
        return n;
    }
    static std::string from_hex(const std::string& hex) {
        std::string out;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return out;
    }
    // The daemon's last status of its run of the session, once that run has ended (its monitor
    // stream closes then); nothing if it has not ended within the limit.
    std::optional<std::int32_t> daemon_end(const std::string& name) {
        auto follow = [](transferd::TransferServiceClient client, std::string id) -> core::executor::Task<std::optional<std::int32_t>> {
            auto stream = co_await client.monitor_transfers(transferd::monitor_request(id));
            if (!stream) co_return std::nullopt;
            std::optional<std::int32_t> last;
            while (auto item = co_await stream->next()) {
                if (!*item) co_return std::nullopt;
                last = (*item)->status;
            }
            co_return last;
        };
        auto task = follow(transferd::transferd_client(*app_), name);
        auto ended = core::executor::block_on(core::executor::with_timeout(std::chrono::seconds(30), std::move(task)));
        return ended ? *ended : std::nullopt;
    }
    // The stop of the case: the person's, or the removal of the session's account.
    Answer stop_by(const std::string& how) {
        if (how == "stop_sync_session") return stop_sync(kAccount);
        return call("remove_account", {{"id", kAccount}});
    }

    std::shared_ptr<accounts::AccountProvider> provider_;
};

// A stop (the person's, or the account's removal) reaches the daemon while it still holds the
// session's start, so the daemon does not know the session yet. Once the daemon has taken the start,
// the start stops it there: its run ends, nothing copies a file written afterwards, nothing follows
// it, the window was last told "cancelled", and the refused first stop is no issue.
TEST_F(HeldStarts, AStartAStopOvertookIsStoppedOnceTheDaemonHasIt) {
    const std::vector<std::string> ways{"stop_sync_session", "remove_account"};
    start_held({"release-0", "release-1"});
    for (std::size_t i = 0; i < ways.size(); ++i) {
        SCOPED_TRACE(ways[i]);
        const std::string name = "held" + std::to_string(i);
        add_account();
        auto answer = start_async(name);
        ASSERT_TRUE(wait_until([&] { return journal("StartTransfer").size() == i + 1; }));
        wait_event(name, "initiating");
        EXPECT_EQ(stop_by(ways[i]), kNull);
        EXPECT_EQ(statuses(name).back(), "cancelled");
        ASSERT_EQ(requests_naming("StopTransfer", name), 1u);  // reached the daemon before the session did

        write_file(home_.path() / ("release-" + std::to_string(i)), "\n");
        EXPECT_EQ(answer.get(), kNull);
        ASSERT_TRUE(wait_until([&] { return requests_naming("StopTransfer", name) == 2; }));
        EXPECT_EQ(daemon_end(name), std::optional<std::int32_t>(5));  // Canceled
        write_file(local() / ("after-" + name + ".txt"), "after");
        EXPECT_FALSE(fs::exists(remote() / name / ("after-" + name + ".txt")));
        EXPECT_EQ(statuses(name), (std::vector<std::string>{"initiating", "cancelled"}));
        EXPECT_EQ(manager_->session(name)->status, ov::sync::TransferStatus::Cancelled);
        EXPECT_TRUE(log_.contains("Sync session name[" + name + "] stopped while transferd was starting it: stopping it there."));
    }
    EXPECT_TRUE(issues_->list().empty()) << json(issues_->list()).dump();
}

// After such a stop a newer start of the name, sent to another remote folder, waits until the daemon
// has answered the stopped start and ended its run: only then is it sent, whichever start the daemon
// is let to answer first. The stopped run copies nothing written afterwards, the newer one copies it
// where its own request says and runs on, and the window was last told "running". Without its
// account (removed) the newer start goes ahead all the same.
TEST_F(HeldStarts, ANewerStartOfTheNameWaitsUntilTheStoppedRunHasEnded) {
    struct Case {
        std::string stop;
        bool stopped_start_released_first;
    };
    const std::vector<Case> cases{{"stop_sync_session", true}, {"remove_account", false}};
    start_held({"release-0a", "release-0b", "release-1a", "release-1b"});
    std::size_t starts = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].stop);
        const std::string name = "again" + std::to_string(i);
        const auto release = [&](const char* which) { write_file(home_.path() / fmt::format("release-{}{}", i, which), "\n"); };
        add_account();
        auto stopped = start_async(name, {{"remote_dir", "/" + name + "-a"}});
        ASSERT_TRUE(wait_until([&] { return journal("StartTransfer").size() == starts + 1; }));
        wait_event(name, "initiating");
        EXPECT_EQ(stop_by(cases[i].stop), kNull);
        EXPECT_EQ(statuses(name).back(), "cancelled");

        auto newer = start_async(name, {{"remote_dir", "/" + name + "-b"}});
        ASSERT_TRUE(wait_until([&] {
            return log_.contains("Sync session name[" + name + "] waits until transferd has ended the stopped session of its name.") ||
                   journal("StartTransfer").size() == starts + 2;
        }));
        EXPECT_EQ(journal("StartTransfer").size(), starts + 1) << "the newer start reached the daemon before the stopped one";
        // The stopped start answered before the newer one is let go, or the newer one let go first.
        if (cases[i].stopped_start_released_first) {
            release("a");
            EXPECT_EQ(stopped.get(), kNull);
            release("b");
        } else {
            release("b");
            release("a");
            EXPECT_EQ(stopped.get(), kNull);
        }
        EXPECT_EQ(newer.get(), kNull);
        starts += 2;
        EXPECT_EQ(requests_naming("StopTransfer", name), 2u);  // the person's, then the stopped start's own

        write_file(local() / ("later-" + name + ".txt"), "later");
        ASSERT_TRUE(wait_until([&] { return fs::exists(remote() / (name + "-b") / ("later-" + name + ".txt")); }));
        EXPECT_FALSE(fs::exists(remote() / (name + "-a") / ("later-" + name + ".txt")));
        EXPECT_EQ(count_of(statuses(name), "failed"), 0) << json(statuses(name)).dump();
        EXPECT_EQ(statuses(name).back(), "running");
        EXPECT_EQ(manager_->session(name)->status, ov::sync::TransferStatus::Running);
        EXPECT_EQ(manager_->session_spec(name)->remote.path, "/" + name + "-b");

        EXPECT_EQ(stop_sync(kAccount), kNull);
        EXPECT_EQ(daemon_end(name), std::optional<std::int32_t>(5));
    }
}

// A newer start whose stopped start the daemon holds past the replaced-run wait fails saying why,
// without reaching the daemon or the window. One that waits when the person stops the account again is
// not started. The stopped start, answered later, is stopped there, and a start after it runs.
TEST_F(HeldStarts, ANewerStartGivesUpPastTheWaitAndAStopEndsAWaitingOne) {
    start_held({"release-a", "release-b", ""});
    manager_->set_replaced_run_wait(std::chrono::milliseconds(300));
    add_account();
    auto stopped = start_async("late");
    ASSERT_TRUE(wait_until([&] { return journal("StartTransfer").size() == 1; }));
    wait_event("late", "initiating");
    EXPECT_EQ(stop_sync(kAccount), kNull);
    auto newer = start_async("late");
    const bool answered = newer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    write_file(home_.path() / "release-b", "\n");
    EXPECT_TRUE(answered);
    EXPECT_EQ(newer.get(), kStartFailed);
    EXPECT_TRUE(log_.contains("Sync session name[late] not started: transferd has not answered the start of the stopped "
                              "session of that name within 0.3 s"));

    manager_->set_replaced_run_wait(SyncManager::kReplacedRunWait);
    auto waiting = start_async("late");
    ASSERT_TRUE(wait_until([&] {
        const auto lines = log_.lines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
                   return l.find("Sync session name[late] waits until transferd") != std::string::npos;
               }) == 2 ||
               journal("StartTransfer").size() > 1;
    }));
    EXPECT_EQ(stop_sync(kAccount), kNull);
    // Ended by the stop itself, while the daemon still holds the stopped start.
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    write_file(home_.path() / "release-a", "\n");
    EXPECT_EQ(stopped.get(), kNull);
    EXPECT_EQ(waiting.get(), kNull);
    EXPECT_TRUE(log_.contains("Sync session name[late] stopped while it waited: not started."));
    EXPECT_EQ(journal("StartTransfer").size(), 1u);
    EXPECT_EQ(statuses("late"), (std::vector<std::string>{"initiating", "cancelled", "cancelled"}));
    EXPECT_EQ(daemon_end("late"), std::optional<std::int32_t>(5));

    EXPECT_EQ(start_async("late").get(), kNull);
    wait_event("late", "running");
    EXPECT_EQ(statuses("late").back(), "running");
    EXPECT_EQ(stop_sync(kAccount), kNull);
}

// A start of a name whose stopped run the daemon has not been seen to end (a busy daemon that answers
// no monitor meanwhile) waits for that end; a stop of the account ends the wait at once: the start
// answers null and nothing of it reaches the daemon or the window.
TEST_F(HeldStarts, AStopEndsAStartWaitingForTheStoppedRunsEnd) {
    const auto gate = home_.path() / "monitors";
    write_file(gate, "\n");
    start_held({""}, {{"monitor_gate", gate.string()}});
    add_account();
    EXPECT_EQ(start_async("m").get(), kNull);
    wait_event("m", "running");
    fs::remove(gate);
    EXPECT_EQ(stop_sync(kAccount), kNull);
    auto waiting = start_async("m");
    ASSERT_TRUE(wait_until([&] {
        return log_.contains("Sync session name[m] waits until transferd has ended the stopped session of its name.") ||
               journal("StartTransfer").size() > 1;
    }));
    EXPECT_EQ(stop_sync(kAccount), kNull);
    const bool answered = waiting.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    write_file(gate, "\n");
    ASSERT_TRUE(answered);
    EXPECT_EQ(waiting.get(), kNull);
    EXPECT_TRUE(log_.contains("Sync session name[m] stopped while it waited: not started."));
    EXPECT_EQ(journal("StartTransfer").size(), 1u);
    EXPECT_EQ(statuses("m").back(), "cancelled");
}

TEST(SyncRegistry, TheManagerIsNamedAsTheRegistryNamesIt) {
    auto platform = std::make_shared<desktop::HeadlessPlatform>();
    auto app = core::AppState::create(platform, nullptr);
    auto missing = app->global<SyncManager>();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "Global does not exist: sync::manager::SyncManager");
}

}  // namespace
