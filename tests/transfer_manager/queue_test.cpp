#include "support.hpp"
#include "support/journal.hpp"

#include <algorithm>
#include <map>
#include <thread>

using namespace tmsupport;
using transfer_manager::TransferChange;

namespace {

class Queue : public ::testing::Test {
protected:
    fs::path file(const std::string& name, std::size_t size) {
        auto p = home_.local() / name;
        make_file(p, size, 5);
        return p;
    }
    // Index of the first window event telling this status for the transfer, or -1.
    static long first_event(App& app, const std::string& id, const std::string& status, long after = -1) {
        auto events = app.platform().emitted_events();
        for (long i = after + 1; i < static_cast<long>(events.size()); ++i) {
            const auto& e = events[i];
            if (e.name != "zelmora-orvane://transfers-updated") continue;
            const auto& t = (*e.payload)["transfers"][0];
            if (t["uuid"] == id && t["status"] == status) return i;
        }
        return -1;
    }
    Home home_;
};

}  // namespace

TEST_F(Queue, ThreeUploadsWithALimitOfTwo) {
    App app({.max_parallel = 2});
    std::vector<std::string> ids;
    for (const char* n : {"a.bin", "b.bin", "c.bin"}) ids.push_back(add(app, upload(file(n, 3u << 20), 12000)).id);
    // The window's history, not the present status: on a slow machine the first two may be done by now.
    ASSERT_TRUE(wait_until([&] { return first_event(app, ids[0], "running") >= 0 && first_event(app, ids[1], "running") >= 0; }));

    auto c = app.wait_status(ids[2], TransferStatus::Completed);
    for (int i = 0; i < 2; ++i) app.wait_status(ids[i], TransferStatus::Completed);
    EXPECT_EQ(c.bytes_written, 3 << 20);
    // Never more than two running at once, and two at some point.
    std::map<std::string, std::string> latest;
    std::size_t most_running = 0;
    for (const auto& e : app.platform().emitted_events()) {
        if (e.name != "zelmora-orvane://transfers-updated") continue;
        const auto& t = (*e.payload)["transfers"][0];
        latest[t["uuid"].get<std::string>()] = t["status"].get<std::string>();
        const auto active = std::count_if(latest.begin(), latest.end(),
                                          [](const auto& kv) { return kv.second == "running"; });
        most_running = std::max(most_running, static_cast<std::size_t>(active));
    }
    EXPECT_EQ(most_running, 2u);
    // The third was taken from the queue only after one of the first two had completed.
    const long queued = first_event(app, ids[2], "queued");
    const long taken = first_event(app, ids[2], "initiating", queued);
    const long first_done = std::min(first_event(app, ids[0], "completed"), first_event(app, ids[1], "completed"));
    ASSERT_GE(queued, 0);
    EXPECT_GT(taken, first_done);
    // Progress reached the record and the events on the way.
    bool saw_progress = false;
    for (const auto& e : app.platform().emitted_events()) {
        if (e.name != "zelmora-orvane://transfers-updated") continue;
        const auto& t = (*e.payload)["transfers"][0];
        if (t["status"] == "running" && t["bytes_written"].get<std::int64_t>() > 0 &&
            t["percentage"].get<double>() < 1.0)
            saw_progress = true;
    }
    EXPECT_TRUE(saw_progress);
}

TEST_F(Queue, RaisingTheLimitStartsWaitingTransfersAndAnUnchangedOneNothing) {
    App app({.max_parallel = 1});
    auto a = add(app, upload(file("a.bin", 8u << 20), 8000)).id;
    auto b = add(app, upload(file("b.bin", 1000))).id;
    app.wait_status(a, TransferStatus::Running);
    app.wait_status(b, TransferStatus::Queued);
    // The manager has taken the unchanged limit when it says so; a pass over the queue would follow.
    telemetry::LogCapture log(telemetry::Level::Debug);
    app.set_max(1);
    ASSERT_TRUE(wait_until([&] { return log.contains("Maximum number of parallel transfers allowed: 1"); }));
    EXPECT_EQ(app.manager().get_transfer(b)->status, TransferStatus::Queued);
    app.set_max(2);
    app.wait_status(b, TransferStatus::Completed);
    EXPECT_EQ(app.manager().get_transfer(a)->status, TransferStatus::Running);
}

TEST_F(Queue, StopRateChangeResumeAndRemoval) {
    // The daemon holds the resumed transfer's first report (its second monitor) until the test has
    // looked at the record, which it would otherwise make "running" at once.
    const fs::path release_monitor = home_.path() / "monitor-now";
    write_file(home_.path() / "scenario.json",
               json{{"replies", {{"MonitorTransfers", json::array({{{"default", true}}, {{"default", true}, {"until_file", release_monitor.string()}}})}}}}
                   .dump());
    EnvGuard scenario("TRANSFERD_SCENARIO", (home_.path() / "scenario.json").string());
    App app({.max_parallel = 1});
    auto rx = app.manager().subscribe();
    auto id = add(app, upload(file("slow.bin", 16u << 20), 4000)).id;
    auto waiting = add(app, upload(file("w.bin", 1000))).id;
    app.wait_status(id, TransferStatus::Running);

    // A rate within the user's target setting reaches the daemon; the record follows its report.
    ASSERT_TRUE(run(app.manager().modify_transfer(id, {.target_rate_kbps = 6000})));
    EXPECT_TRUE(wait_until([&] { return app.manager().get_transfer(id)->bandwidth_rate.target_rate_kbps == 6000; }));
    {
        auto store = user_settings::UserSettingsStore::global(app.app());
        auto s = store->get();
        s.bandwidth.upload_target_kbps_enabled = true;
        s.bandwidth.upload_target_kbps = 5000;
        run(store->update(s));
        auto refused = run(app.manager().modify_transfer(id, {.target_rate_kbps = 6000}));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(), "Target Rate 6000 > User upload limit 5000");
    }
    EXPECT_EQ(run(app.manager().modify_transfer("nope", {})).error().display(), "Transfer not found: nope.");

    // A queued transfer is cancelled here, a running one by the daemon.
    ASSERT_TRUE(run(app.manager().stop_transfer(waiting)));
    auto cancelled_local = app.manager().get_transfer(waiting);
    EXPECT_EQ(cancelled_local->status, TransferStatus::Cancelled);
    EXPECT_EQ(cancelled_local->previous_status, TransferStatus::Queued);
    EXPECT_GT(cancelled_local->end_time_usec, 0);
    ASSERT_TRUE(run(app.manager().stop_transfer(id)));
    app.wait_status(id, TransferStatus::Cancelled);
    EXPECT_EQ(run(app.manager().stop_transfer("nope")).error().display(), "Transfer not found: nope.");

    // Only Cancelled and Failed resume; the new credentials replace the stored ones.
    transfer_manager::ResumeTransferOptions options;
    options.token = foundation::SecretText("new-token");
    auto resumed = run(app.manager().resume_transfer(id, std::move(options)));
    ASSERT_TRUE(resumed) << resumed.error().display();
    EXPECT_EQ(resumed->secrets.token, foundation::SecretText("new-token"));
    ASSERT_TRUE(resumed->secrets.remote_password);
    auto running = run(app.manager().resume_transfer(id, {}));
    ASSERT_FALSE(running);
    EXPECT_EQ(running.error().display(), "Invalid transfer. Transfer is currently: initiating.");
    write_file(release_monitor, "\n");
    app.wait_status(id, TransferStatus::Running);
    auto again = run(app.manager().resume_transfer(id, {}));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "Invalid transfer. Transfer is currently: running.");

    // Direct starts: refused while running, allowed for the cancelled one.
    auto not_startable = run(app.manager().start_transfer(id));
    ASSERT_FALSE(not_startable);
    EXPECT_EQ(not_startable.error().display(), "The transfer is not startable.");
    EXPECT_EQ(run(app.manager().start_transfer("nope")).error().kind(), transfer_manager::StartError::Kind::TransferNotFound);
    ASSERT_TRUE(run(app.manager().start_transfer(waiting)));
    app.wait_status(waiting, TransferStatus::Completed);

    // Removal: stopped, gone from the list, announced, its row and secrets deleted.
    while (rx.try_recv()) {
    }
    ASSERT_TRUE(run(app.manager().remove_transfer(id)));
    EXPECT_FALSE(app.manager().get_transfer(id));
    bool removed = false;
    while (auto v = rx.try_recv())
        if (auto* c = std::get_if<TransferChange>(&*v); c && c->kind == TransferChange::Kind::Removed) {
            EXPECT_EQ(c->transfer()->id, id);
            removed = true;
        }
    EXPECT_TRUE(removed);
    const auto events = app.platform().emitted_events();
    auto it = std::find_if(events.begin(), events.end(),
                           [](const core::AppEvent& e) { return e.name == "zelmora-orvane://transfer-removed"; });
    ASSERT_NE(it, events.end());
    EXPECT_EQ((*it->payload)["status"], "removed");
    EXPECT_EQ((*it->payload)["uuid"], id);
    auto rows = app.rows();
    EXPECT_FALSE(rows.count(id));
    EXPECT_TRUE(rows.count(waiting));
    for (const auto& s : app.secret_ids()) EXPECT_EQ(s.find(id), std::string::npos) << s;
    EXPECT_TRUE(run(app.manager().remove_transfer(id)).error().display() == "Transfer not found: " + id + ".");
}

// A resumption announces nothing itself: a failed one leaves the record as it was, and a successful
// one leaves the first announcement to the monitor. A second resumption while one is under way is
// refused, though the record still shows its old status.
TEST_F(Queue, AResumptionPublishesNothingOfItsOwn) {
    const fs::path release_start = home_.path() / "start-now";
    const fs::path release_monitor = home_.path() / "monitor-now";
    const json denied{{"error", {{"code", 7}, {"description", "denied"}}}};
    write_file(home_.path() / "scenario.json",
               json{{"replies",
                     {{"StartTransfer", json::array({denied, {{"default", true}, {"until_file", release_start.string()}}})},
                      {"MonitorTransfers", json::array({{{"default", true}, {"until_file", release_monitor.string()}}})}}}}
                   .dump());
    EnvGuard scenario("TRANSFERD_SCENARIO", (home_.path() / "scenario.json").string());
    EnvGuard journal("TRANSFERD_JOURNAL", (home_.path() / "journal.jsonl").string());
    App app({.max_parallel = 0});
    const auto id = add(app, upload(file("r.bin", 20000))).id;
    app.wait_status(id, TransferStatus::Queued);
    ASSERT_TRUE(run(app.manager().stop_transfer(id)));
    const auto cancelled = app.wait_status(id, TransferStatus::Cancelled);
    // The record changes before the stop is announced: what follows counts from the announcement on.
    ASSERT_TRUE(wait_until([&] {
        const auto told = app.told_statuses(id);
        return !told.empty() && told.back() == "cancelled";
    }));

    auto rx = app.manager().subscribe();
    const std::size_t told = app.told_statuses(id).size();
    const auto published = [&] {
        std::size_t n = 0;
        while (auto v = rx.try_recv())
            if (auto* c = std::get_if<TransferChange>(&*v); c && c->transfer()->id == id) ++n;
        return n;
    };
    const auto starts = [&] {
        std::size_t n = 0;
        for (const auto& j : testutil::journal_entries(home_.path() / "journal.jsonl")) n += j["method"] == "StartTransfer";
        return n;
    };

    // Refused by the daemon: nothing announced, the record unchanged.
    auto failed = run(app.manager().resume_transfer(id, {}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "The transferd operation failed with error code 7. denied.");
    EXPECT_EQ(published(), 0u);
    EXPECT_EQ(app.told_statuses(id).size(), told) << nlohmann::json(app.told_statuses(id)).dump();
    auto unchanged = app.manager().get_transfer(id).value();
    EXPECT_EQ(unchanged.status, TransferStatus::Cancelled);
    EXPECT_EQ(unchanged.add_time_usec, cancelled.add_time_usec);

    // Accepted, once the daemon answers: meanwhile the record keeps its status and a second
    // resumption is refused.
    auto guard = runtime().enter();
    auto first = core::executor::spawn(app.manager().resume_transfer(id, {}));
    ASSERT_TRUE(wait_until([&] { return starts() == 2; }));
    auto second = run(app.manager().resume_transfer(id, {}));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "Invalid transfer. Transfer is currently: initiating.");
    EXPECT_EQ(app.manager().get_transfer(id)->status, TransferStatus::Cancelled);
    write_file(release_start, "\n");
    auto resumed = run(first.join());
    ASSERT_TRUE(resumed);
    ASSERT_TRUE(*resumed) << resumed->error().display();
    EXPECT_EQ((*resumed)->status, TransferStatus::New);
    EXPECT_EQ(starts(), 2u);
    // The monitor has not answered yet, so nobody has been told of the new record.
    EXPECT_EQ(published(), 0u);
    EXPECT_EQ(app.told_statuses(id).size(), told);
    EXPECT_EQ(app.manager().get_transfer(id)->status, TransferStatus::New);

    write_file(release_monitor, "\n");
    app.wait_status(id, TransferStatus::Completed);
    EXPECT_GT(published(), 0u);
}

// A direct start of a transfer that a resumption is starting is refused, though the record still
// shows its old status: the daemon is asked once, and the resumption's record is not overwritten.
TEST_F(Queue, ADirectStartIsRefusedWhileAResumptionStartsTheTransfer) {
    const fs::path release_start = home_.path() / "start-now";
    write_file(home_.path() / "scenario.json",
               json{{"replies", {{"StartTransfer", json::array({{{"default", true}, {"until_file", release_start.string()}}})}}}}.dump());
    EnvGuard scenario("TRANSFERD_SCENARIO", (home_.path() / "scenario.json").string());
    EnvGuard journal("TRANSFERD_JOURNAL", (home_.path() / "journal.jsonl").string());
    App app({.max_parallel = 0});
    const auto id = add(app, upload(file("d.bin", 20000))).id;
    app.wait_status(id, TransferStatus::Queued);
    ASSERT_TRUE(run(app.manager().stop_transfer(id)));
    app.wait_status(id, TransferStatus::Cancelled);
    const auto starts = [&] {
        std::size_t n = 0;
        for (const auto& j : testutil::journal_entries(home_.path() / "journal.jsonl")) n += j["method"] == "StartTransfer";
        return n;
    };

    // The daemon holds the resumption's request until the file appears.
    auto guard = runtime().enter();
    auto resumption = core::executor::spawn(app.manager().resume_transfer(id, {}));
    ASSERT_TRUE(wait_until([&] { return starts() == 1; }));
    EXPECT_EQ(app.manager().get_transfer(id)->status, TransferStatus::Cancelled);
    LogCapture log;
    auto direct = run(app.manager().start_transfer(id));
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().display(), "The transfer is not startable.");
    EXPECT_NE(log.text().find("Transfer not startable. transfer.id=\"" + id + "\" transfer.status=\"initiating\""), std::string::npos)
        << log.text();
    EXPECT_EQ(app.manager().get_transfer(id)->status, TransferStatus::Cancelled);

    write_file(release_start, "\n");
    auto resumed = run(resumption.join());
    ASSERT_TRUE(resumed);
    ASSERT_TRUE(*resumed) << resumed->error().display();
    app.wait_status(id, TransferStatus::Completed);
    EXPECT_EQ(starts(), 1u);
}

// Changes of one transfer made on several threads at once are announced in the order they were made,
// to the window and to subscribers alike: neither is ever left with an older state than the record's
// (a cancelled transfer shown as still queued).
TEST_F(Queue, ChangesOnManyThreadsAreAnnouncedInTheirOrder) {
    App app({.max_parallel = 0});
    const auto id = add(app, upload(file("o.bin", 10))).id;
    app.wait_status(id, TransferStatus::Queued);
    ASSERT_TRUE(wait_until([&] {
        const auto told = app.told_statuses(id);
        return !told.empty() && told.back() == "queued";
    }));
    auto rx = app.manager().subscribe();
    const std::size_t before = app.platform().emitted_events().size();

    constexpr int kThreads = 8;
    constexpr int kEach = 200;  // within the window's kept events and the broadcast's capacity
    std::int64_t next = 0;      // changed under the list's lock, inside the change
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i)
                app.manager().update_transfer(id, [&](te::TransferProperties& r) {
                    r.bytes_written = ++next;
                    return true;
                });
        });
    for (auto& t : threads) t.join();

    std::vector<std::int64_t> told;
    const auto events = app.platform().emitted_events();
    for (std::size_t i = before; i < events.size(); ++i) {
        if (events[i].name != "zelmora-orvane://transfers-updated") continue;
        const auto& t = (*events[i].payload)["transfers"][0];
        if (t["uuid"] == id) told.push_back(t["bytes_written"].get<std::int64_t>());
    }
    std::vector<std::int64_t> sent;
    while (auto v = rx.try_recv())
        if (auto* c = std::get_if<TransferChange>(&*v); c && c->transfer()->id == id) sent.push_back(c->transfer()->bytes_written);
    for (const auto* seen : {&told, &sent}) {
        ASSERT_FALSE(seen->empty());
        EXPECT_EQ(std::adjacent_find(seen->begin(), seen->end(), std::greater_equal<>()), seen->end())
            << "an older state announced after a newer one";
        EXPECT_EQ(seen->back(), kThreads * kEach);
    }
}

TEST_F(Queue, ADaemonThatDiesFailsItsTransfersWithTheServiceText) {
    App app({.max_parallel = 1});
    auto running = add(app, upload(file("a.bin", 16u << 20), 4000)).id;
    auto queued = add(app, upload(file("b.bin", 1000))).id;
    app.wait_status(running, TransferStatus::Running);
    app.kill_daemon();
    auto failed = app.wait_status(running, TransferStatus::Failed);
    EXPECT_EQ(failed.error_desc, std::string(transfer_manager::kServiceUnavailableText));
    EXPECT_FALSE(failed.error_code);
    // The freed slot goes to the waiting transfer, whose start finds no daemon.
    auto next = app.wait_status(queued, TransferStatus::Failed);
    EXPECT_EQ(next.error_desc, std::string(transfer_manager::kServiceUnavailableText));
    EXPECT_EQ(app.manager().count_active(), 0u);
}

TEST_F(Queue, FolderPickerRuleForNewDownloads) {
    App app;
    {
        auto store = user_settings::UserSettingsStore::global(app.app());
        auto s = store->get();
        s.ask_download_dir = true;
        run(store->update(s));
    }
    std::atomic<int> asked{0};
    core::PathDialogResult answer = core::NoSelection{};
    app.manager().set_folder_picker([&]() -> core::executor::Task<core::PathDialogResult> {
        ++asked;
        co_return answer;
    });
    auto download = [&](bool absolute) {
        json v{{"direction", "receive"}, {"paths", json::array({{{"source", "x.bin"}}})}, {"remote_host", "localhost"},
               {"remote_user", "u"}};
        te::DesktopSpec desktop;
        if (absolute) {
            desktop.use_absolute_destination_path = true;
            v["destination_root"] = (home_.path() / "abs").string();
        }
        return run(app.manager().add_transfer(spec_from(v), desktop, "app"));
    };
    make_file(home_.remote() / "x.bin", 1000, 1);
    auto cancelled = download(false);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().display(), "The user canceled the dialog.");
    answer = core::DialogBusy{};
    EXPECT_EQ(download(false).error().display(), "There is currently another dialog open.");
    EXPECT_TRUE(app.manager().all_transfers().empty());
    answer = (home_.path() / "picked").string();
    fs::create_directories(home_.path() / "picked");
    auto picked = download(false);
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->destination_root, (home_.path() / "picked").string());
    app.wait_status(picked->id, TransferStatus::Completed);
    EXPECT_TRUE(fs::exists(home_.path() / "picked" / "x.bin"));
    EXPECT_EQ(asked.load(), 3);
    ASSERT_TRUE(download(true));
    EXPECT_EQ(asked.load(), 3);
}
