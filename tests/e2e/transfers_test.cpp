// The transfers view in the real window: an upload of picked files followed to completion, an answer
// that comes with later updates, a dropped folder's files paged in the monitor, a paced upload stopped, resumed, slowed and removed from its
// row, and transfers started behind the page's back appearing as rows of their own, a folder of small files among
// them drawn at most 10 times a second; a failed download's share of bytes moved, and no menu of the web
// engine in the window.
#include <gtest/gtest.h>

#include <regex>

#include "e2e/frontend_support.hpp"

namespace {

using namespace fe;

// The rows' second lines (sizes, rate, time left) that the list shows cut, as their texts.
json cut_subtitles(App& app) {
    auto v = app.eval("return [...document.querySelectorAll('.trow .row-meta')].filter((m) => m.scrollWidth > m.clientWidth)"
                      ".map((m) => m.textContent);");
    return v ? *v : json("the page did not answer");
}

// The rows wider than the list, and whether the list scrolls sideways.
json overflowing_rows(App& app) {
    auto v = app.eval("const l = document.querySelector('.tlist');"
                      "return {rows: [...l.querySelectorAll('.trow')].filter((r) => r.scrollWidth > r.clientWidth).map((r) => r.textContent),"
                      " sideways: l.scrollWidth > l.clientWidth};");
    return v ? *v : json("the page did not answer");
}

// Uploads a.bin, b.bin and c.bin of a folder to /up, each picked in the upload dialog as a person does.
std::string upload_three(App& app, const fs::path& folder) {
    return upload(app, "/up", [&] {
        for (const char* f : {"a.bin", "b.bin", "c.bin"}) {
            ASSERT_TRUE(app.click(dlg(".pick-files")));
            ASSERT_TRUE(pick_file(folder / f));
            ASSERT_TRUE(app.wait_text((folder / f).string()));
        }
    });
}

TEST(TransfersView, AnUploadOfPickedFilesRunsToCompletionAndADroppedFoldersFilesArePaged) {
    App app;
    ASSERT_TRUE(opened(app));
    ASSERT_FALSE(seed_account(app, ssh_account()).empty());
    EXPECT_TRUE(app.wait_text("No transfers yet."));
    app.screenshot("transfers-empty");

    const fs::path file = make_file(app.root() / "home" / "report.bin", 3 << 20);
    const fs::path dest = app.root() / "dest";
    const std::string uuid = upload(app, dest, [&] {
        ASSERT_TRUE(app.click(dlg(".pick-files")));
        ASSERT_TRUE(pick_file(file));
        ASSERT_TRUE(app.wait_text(file.string()));
    });
    ASSERT_FALSE(uuid.empty()) << app.page_text();
    ASSERT_TRUE(wait_status(app, uuid, "completed")) << row_state(app, uuid).dump();
    EXPECT_NE(text_of(app, row(uuid)).find("report.bin"), std::string::npos);
    EXPECT_NE(text_of(app, row(uuid)).find("100%"), std::string::npos);
    // The monitor shows the selected transfer with its one file.
    ASSERT_TRUE(app.wait_for(".monitor .file-table"));
    EXPECT_TRUE(text_is(app, ".monitor .page-label", "1–1 of 1")) << text_of(app, ".monitor");

    // A folder dropped on the window opens the upload with it; its 60 files come 50 to a page.
    const fs::path folder = app.root() / "home" / "many";
    for (int i = 0; i < 60; ++i) make_file(folder / ("f" + std::to_string(100 + i) + ".txt"), 100);
    const std::string many = upload(app, dest, [&] {
        ASSERT_TRUE(app.key("Escape"));
        ASSERT_TRUE(app.wait_gone("dialog[open]"));
        ASSERT_TRUE(app.eval("window.orvane.emit('zelmora-orvane://drag-drop', {type: 'drop', paths: [" +
                             json(folder.string()).dump() + "], position: {x: 20, y: 20}}); return true;"));
        ASSERT_TRUE(app.wait_for(dlg(".pick-files")));
        ASSERT_TRUE(app.wait_text(folder.string()));
    });
    ASSERT_FALSE(many.empty());
    ASSERT_TRUE(wait_status(app, many, "completed")) << row_state(app, many).dump();
    ASSERT_TRUE(app.click(row(many) + " .row-title"));
    ASSERT_TRUE(text_is(app, ".monitor .page-label", "1–50 of 60")) << text_of(app, ".monitor");
    // The details count the transfer's files in all, and the ended upload has no current file.
    EXPECT_TRUE(text_is(app, ".monitor .details", "60 of 60 done")) << text_of(app, ".monitor .details");
    EXPECT_EQ(text_of(app, ".monitor .details").find("Current file"), std::string::npos) << text_of(app, ".monitor .details");
    // On a maximised window the details panel takes its share of the width, not a narrow strip.
    const json normal_width = app.eval("return window.innerWidth;").value_or(json());
    ASSERT_TRUE(app.click("#win-max"));
    EXPECT_TRUE(eventually([&] {
        auto w = app.eval("const m = document.querySelector('.monitor').getBoundingClientRect().width; return m / window.innerWidth;");
        return w && w->is_number() && w->get<double>() >= 0.3;
    })) << app.eval("return [document.querySelector('.monitor').getBoundingClientRect().width, window.innerWidth];")->dump();
    app.screenshot("transfers-monitor-maximised");
    ASSERT_TRUE(app.click("#win-max"));
    // Clicks aim at where the page shows a control: wait until the window has its old size again.
    ASSERT_TRUE(eventually([&] { return app.eval("return window.innerWidth;").value_or(json()) == normal_width; }));
    app.settle();
    ASSERT_TRUE(click_in_view(app, ".monitor .page-next"));
    EXPECT_TRUE(text_is(app, ".monitor .page-label", "51–60 of 60")) << text_of(app, ".monitor");
    app.screenshot("transfers-monitor");
    // At the default size, with the details open, each row's second line shows whole.
    EXPECT_TRUE(text_is(app, row(many) + " .row-meta", "60/60 files")) << text_of(app, row(many));
    EXPECT_EQ(cut_subtitles(app), json::array());
    ASSERT_TRUE(click_in_view(app, ".monitor .page-prev"));
    EXPECT_TRUE(text_is(app, ".monitor .page-label", "1–50 of 60"));

    // The smallest window (the program's minimum size) still fits the rows in the list.
    const auto xid = app.xid();
    ASSERT_TRUE(xid);
    ASSERT_TRUE(testutil::xdotool({"windowsize", std::to_string(*xid), "400", "300"}));
    ASSERT_TRUE(eventually([&] {
        auto w = app.eval("return window.innerWidth;");
        return w && w->is_number() && normal_width.is_number() && w->get<int>() < normal_width.get<int>();
    })) << app.eval("return window.innerWidth;").value_or(json()).dump();
    app.settle();
    EXPECT_EQ(overflowing_rows(app), json::parse(R"({"rows": [], "sideways": false})"));
    // The rail shows all its items at the smallest height too.
    EXPECT_EQ(app.eval("const r = document.querySelector('#rail'); return r.scrollHeight <= r.clientHeight;"), json(true))
        << app.eval("return [document.querySelector('#rail').scrollHeight, window.innerHeight];").value_or(json()).dump();
    app.screenshot("transfers-narrow");

    // The details panel scrolled down to the files of one transfer: a click on another row shows
    // that one from its top, its title and buttons in view.
    ASSERT_TRUE(app.click(row(many) + " .row-title"));
    ASSERT_TRUE(text_is(app, "#monitor-title", "many"));
    ASSERT_TRUE(app.wait_for(".monitor .file-table"));
    const std::string scrolled = "return document.querySelector('.monitor').scrollTop;";
    auto panel = app.rect(".monitor");
    ASSERT_TRUE(panel);
    ASSERT_TRUE(app.move_to(panel->cx(), panel->cy()));
    ASSERT_TRUE(eventually([&] {
        testutil::xdotool({"click", "--repeat", "5", "--delay", "30", "5"});
        auto top = app.eval(scrolled);
        return top && top->is_number() && top->get<double>() > 200;
    })) << app.eval(scrolled).value_or(json()).dump();
    app.screenshot("transfers-monitor-scrolled");
    ASSERT_TRUE(app.click(row(uuid) + " .row-title"));
    ASSERT_TRUE(text_is(app, "#monitor-title", "report.bin"));
    ASSERT_TRUE(app.wait_for(".monitor .file-table"));
    EXPECT_EQ(app.eval(scrolled), json(0));
    const auto in_panel = [&](const std::string& selector) {
        auto p = app.rect(".monitor");
        auto r = app.rect(selector);
        return p && r && r->y >= p->y && r->y + r->height <= p->y + p->height;
    };
    EXPECT_TRUE(in_panel("#monitor-title"));
    EXPECT_TRUE(in_panel(".monitor-actions button"));
    app.screenshot("transfers-monitor-other-selected");
    EXPECT_TRUE(app.stop()) << app.log_text();
}

// A busy window sends the page the answer to "start" and the transfer's later updates in one batch;
// the answer, older than the updates, must not turn the row back to its start.
TEST(TransfersView, AnAnswerThatComesWithLaterUpdatesDoesNotTurnTheRowBack) {
    App app;
    ASSERT_TRUE(opened(app));
    ASSERT_FALSE(seed_account(app, ssh_account()).empty());
    const fs::path file = make_file(app.root() / "home" / "quick.bin", 64 << 10);
    ASSERT_TRUE(app.click("button[aria-label='New upload']"));
    ASSERT_TRUE(app.wait_for(dlg(".pick-files")));
    ASSERT_TRUE(app.click(dlg(".pick-files")));
    ASSERT_TRUE(pick_file(file));
    ASSERT_TRUE(app.wait_text(file.string()));
    ASSERT_TRUE(fill(app, dlg("[name=destination]"), (app.root() / "dest").string()));

    const auto ended = [&] {
        const std::string log = app.log_text();
        std::size_t n = 0;
        for (auto at = log.find("The transfer monitor stream was closed."); at != std::string::npos;
             at = log.find("The transfer monitor stream was closed.", at + 1))
            ++n;
        return n;
    };
    const std::size_t ended_before = ended();
    ASSERT_TRUE(app.hold_page_deliveries(true));
    ASSERT_TRUE(press_submit(app));
    // The transfer ran to its end and the answer waits behind it, all held for the page.
    std::optional<json> waiting;
    EXPECT_TRUE(eventually([&] {
        waiting = app.page_deliveries();
        return ended() > ended_before && waiting && (*waiting)["answer_waiting"] == true;
    })) << (waiting ? waiting->dump() : "no answer") << "\n" << app.log_text();
    ASSERT_TRUE(app.hold_page_deliveries(false));

    ASSERT_TRUE(app.wait_gone("dialog[open]"));
    std::string uuid;
    ASSERT_TRUE(eventually([&] { return !(uuid = newest_uuid(app)).empty(); })) << app.page_text();
    EXPECT_TRUE(wait_status(app, uuid, "completed")) << row_state(app, uuid).dump();
    // Settled: nothing later turns it back.
    ASSERT_TRUE(app.settle());
    EXPECT_EQ(row_state(app, uuid)["status"], "completed") << row_state(app, uuid).dump();
    EXPECT_NE(text_of(app, row(uuid)).find("100%"), std::string::npos) << text_of(app, row(uuid));
}

// With several accounts the upload dialog chooses none for the person: a form sent without one is
// refused, and the account chosen is named in the form before the files go to it.
TEST(TransfersView, WithSeveralAccountsTheUploadDialogChoosesNoneAndNamesTheOneChosen) {
    App app;
    const fs::path remote = app.root() / "remote";
    app.options.env.push_back("TRANSFERD_REMOTE_ROOT=" + remote.string());
    ASSERT_TRUE(opened(app));
    ASSERT_FALSE(seed_account(app, ssh_account()).empty());
    ASSERT_FALSE(seed_account(app, {{"name", "Team"}, {"url", "https://127.0.0.1:9"}, {"type", "enterprise"},
                                    {"token", R"({"access_token":"tok"})"}})
                     .empty());
    const fs::path file = make_file(app.root() / "home" / "chosen.bin", 4096);
    const std::string account = dlg("[name=account]");
    ASSERT_TRUE(app.click("button[aria-label='New upload']"));
    ASSERT_TRUE(app.wait_for(account));
    EXPECT_EQ(app.eval("return document.querySelector(" + json(account).dump() + ").value;"), json(""));
    EXPECT_TRUE(text_is(app, dlg(".account-note"), "Choose the account the files go to.")) << text_of(app, "dialog[open]");
    app.screenshot("transfers-upload-no-account-chosen");
    ASSERT_TRUE(app.click(dlg(".pick-files")));
    ASSERT_TRUE(pick_file(file));
    ASSERT_TRUE(app.wait_text(file.string()));
    ASSERT_TRUE(fill(app, dlg("[name=destination]"), "/up"));

    // Sent without an account: the form keeps it and takes the person to the list.
    ASSERT_TRUE(click_in_view(app, dlg("button[type=submit]")));
    ASSERT_TRUE(eventually([&] { return app.eval("return document.activeElement === document.querySelector(" + json(account).dump() + ");") == json(true); }))
        << text_of(app, "dialog[open]");
    EXPECT_EQ(newest_uuid(app), "");

    // The SSH account, chosen with the keys in the focused list, is named in the form.
    const auto index = app.eval("return [...document.querySelector(" + json(account).dump() +
                                ").options].findIndex((o) => o.textContent.startsWith('Local'));");
    ASSERT_TRUE(index && index->is_number() && index->get<int>() > 0) << (index ? index->dump() : app.last_error());
    for (int i = 0; i < index->get<int>(); ++i) ASSERT_TRUE(app.key("Down"));
    EXPECT_TRUE(text_is(app, dlg(".account-note"), "The files go to “Local” (Transfer server (SSH), localhost).")) << text_of(app, "dialog[open]");
    app.screenshot("transfers-upload-account-named");
    ASSERT_TRUE(submit_dialog(app)) << text_of(app, "dialog[open]");
    std::string uuid;
    ASSERT_TRUE(eventually([&] { return !(uuid = newest_uuid(app)).empty(); })) << app.page_text();
    EXPECT_TRUE(wait_status(app, uuid, "completed")) << row_state(app, uuid).dump();
    std::error_code ec;
    EXPECT_EQ(fs::file_size(remote / "up" / "chosen.bin", ec), 4096u) << ec.message();
    EXPECT_TRUE(app.stop()) << app.log_text();
}

TEST(TransfersView, APacedUploadIsSlowedStoppedResumedAndRemovedFromItsRow) {
    App app;
    ASSERT_TRUE(opened(app));
    // New uploads run at 800 kbps: about a minute for this file.
    const std::string uuid = paced_upload(app, make_file(app.root() / "home" / "slow.bin", 6 << 20), 800);
    ASSERT_FALSE(uuid.empty()) << app.page_text();
    ASSERT_TRUE(wait_status(app, uuid, "running")) << row_state(app, uuid).dump();
    // Once it knows the time left, the running row's second line is at its longest: whole at the
    // default size, beside the details.
    ASSERT_TRUE(eventually([&] { return text_of(app, row(uuid) + " .row-meta").find(" left") != std::string::npos; },
                           std::chrono::seconds(60))) << row_state(app, uuid).dump();
    EXPECT_EQ(cut_subtitles(app), json::array());
    app.screenshot("transfers-time-left");

    // A rate change through the row's menu.
    ASSERT_TRUE(app.click(row(uuid) + " button[aria-label^='More actions']"));
    ASSERT_TRUE(app.click(".menu .menu-item[data-action=gauge]"));
    ASSERT_TRUE(fill(app, dlg("[name=target_rate_kbps]"), "400"));
    ASSERT_TRUE(app.key("Return"));
    ASSERT_TRUE(app.wait_gone("dialog[open]")) << app.page_text();
    EXPECT_TRUE(text_is(app, ".monitor .details", "400 kbps")) << text_of(app, ".monitor .details");
    app.screenshot("transfers-running");

    // Stop, then resume with the password asked again.
    ASSERT_TRUE(app.click(row(uuid) + " button[aria-label^='Stop']"));
    ASSERT_TRUE(wait_status(app, uuid, "cancelled")) << row_state(app, uuid).dump();
    ASSERT_TRUE(app.click(row(uuid) + " button[aria-label^='Resume']")) << row_state(app, uuid).dump();
    ASSERT_TRUE(app.wait_for(dlg("[name=remote_password]")));
    ASSERT_TRUE(app.click(dlg("[name=remote_password]")));
    ASSERT_TRUE(app.type("pw"));
    ASSERT_TRUE(app.key("Return"));
    ASSERT_TRUE(app.wait_gone("dialog[open]")) << app.page_text();
    ASSERT_TRUE(eventually([&] {
        const auto s = row_state(app, uuid);
        return s.is_object() && (s["status"] == "running" || s["status"] == "completed");
    })) << row_state(app, uuid).dump();

    // Remove asks once, starting on Cancel: Return pressed out of habit keeps the transfer.
    ASSERT_TRUE(app.click(row(uuid) + " button[aria-label^='More actions']"));
    ASSERT_TRUE(app.click(".menu .menu-item[data-action=trash]"));
    ASSERT_TRUE(app.wait_for(dlg("button[type=submit]")));
    EXPECT_EQ(app.eval("return document.activeElement.textContent;"), json("Cancel"));
    ASSERT_TRUE(app.key("Return"));
    ASSERT_TRUE(app.wait_gone("dialog[open]"));
    EXPECT_TRUE(app.wait_for(row(uuid))) << "a Return removed the transfer";
    // Confirmed with the button, the row goes.
    ASSERT_TRUE(app.click(row(uuid) + " button[aria-label^='More actions']"));
    ASSERT_TRUE(app.click(".menu .menu-item[data-action=trash]"));
    ASSERT_TRUE(app.wait_for(dlg("button[type=submit]")));
    app.screenshot("transfers-remove");
    ASSERT_TRUE(app.click(dlg("button[type=submit]")));
    EXPECT_TRUE(app.wait_gone(row(uuid)));
    EXPECT_TRUE(app.wait_text("No transfers yet."));
    EXPECT_TRUE(app.stop()) << app.log_text();
}

TEST(TransfersView, TransfersStartedWhileTheWindowIsOpenAppearAsTheirOwnRowsAndUpdate) {
    App app;
    ASSERT_TRUE(opened(app));
    // Queued through the bridge itself, not the page's code: only the program's events tell the page.
    auto queue = [&](const fs::path& source, const std::string& name, int rate) {
        json spec = {{"direction", "send"},
                     {"paths", json::array({{{"source", source.string()}, {"destination", name}}})},
                     {"remote_host", "localhost"}, {"remote_user", "user"}, {"remote_password", "pw"},
                     {"destination_root", (app.root() / "dest").string()}, {"target_rate_kbps", rate}};
        auto r = app.eval("const t = await window.orvane.invoke('queue_transfer', {transferSpec: " + spec.dump() +
                          ", desktopSpec: {}, appId: 'elsewhere'}); return t.uuid;");
        return r && r->is_string() ? r->get<std::string>() : std::string();
    };
    // A folder of small files at a modest rate (about six seconds): the daemon tells the start and the
    // end of every file, hundreds of times a second.
    const fs::path many = app.root() / "home" / "many";
    for (int i = 0; i < 1500; ++i) make_file(many / ("f" + std::to_string(i) + ".txt"), 1024);
    const std::string a = queue(make_file(app.root() / "home" / "first.bin", 2 << 20), "first.bin", 4000);
    const std::string b = queue(make_file(app.root() / "home" / "second.bin", 1 << 20), "second.bin", 4000);
    const std::string c = queue(many, "many", 2000);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    ASSERT_FALSE(c.empty());
    ASSERT_TRUE(app.wait_for(row(a)));
    ASSERT_TRUE(app.wait_for(row(b)));
    ASSERT_TRUE(app.wait_for(row(c)));
    EXPECT_EQ(app.eval("return document.querySelectorAll('.trow').length;"), json(3));
    // The folder's row shows its progress about once a second, whatever the pace of the events: the
    // times its sizes line changed while it ran.
    ASSERT_EQ(app.eval("const r = document.querySelector(" + json(row(c)).dump() + ");"
                       "const seen = window.__progressShown = { times: [], last: null };"
                       "new MutationObserver(() => {"
                       "  const text = r.querySelector('.row-meta').textContent;"
                       "  if (r.dataset.status !== 'running' || text === seen.last) return;"
                       "  seen.last = text;"
                       "  seen.times.push(Date.now());"
                       "}).observe(r, { subtree: true, childList: true, characterData: true, attributes: true });"
                       "return true;"),
              json(true));
    ASSERT_TRUE(wait_status(app, a, "completed")) << row_state(app, a).dump();
    ASSERT_TRUE(wait_status(app, b, "completed")) << row_state(app, b).dump();
    ASSERT_TRUE(wait_status(app, c, "completed")) << row_state(app, c).dump();
    {
        auto times = app.eval("return window.__progressShown.times;");
        ASSERT_TRUE(times && times->is_array() && times->size() >= 3) << (times ? times->dump() : app.last_error());
        // At most one change per second over the time they spanned, one more for the first and one
        // for a frame's own work, which moves a change's time by a few ms either way (drawn with
        // every frame, there would be one per 16 ms).
        const auto count = static_cast<std::int64_t>(times->size());
        const std::int64_t span = times->back().get<std::int64_t>() - times->front().get<std::int64_t>();
        EXPECT_LE(count, span / 1000 + 2) << times->dump();
    }
    EXPECT_NE(text_of(app, row(a)).find("first.bin"), std::string::npos);
    EXPECT_NE(text_of(app, row(b)).find("second.bin"), std::string::npos);
    EXPECT_NE(text_of(app, row(a)).find("100%"), std::string::npos);
    EXPECT_NE(text_of(app, row(c)).find("1500/1500 files"), std::string::npos) << text_of(app, row(c));
    EXPECT_TRUE(text_is(app, ".toolbar .count", "3 transfers"));
    app.screenshot("transfers-list");
    EXPECT_TRUE(app.stop()) << app.log_text();
}

// Opens the download dialog, types the remote paths, lets the test choose the folder, and submits;
// answers the new row's uuid and the folder the dialog named.
std::pair<std::string, std::string> download(App& app, const std::string& sources, const std::function<void()>& choose = {}) {
    const std::string before = newest_uuid(app);
    if (!app.click("button[aria-label='New download']") || !app.wait_for(dlg("[name=sources]"))) return {};
    if (!fill(app, dlg("[name=sources]"), sources)) return {};
    if (choose) choose();
    const std::string named = text_of(app, dlg(".target-folder"));
    if (!submit_dialog(app)) return {};
    std::string uuid;
    eventually([&] {
        uuid = newest_uuid(app);
        return !uuid.empty() && uuid != before;
    });
    return {uuid, named};
}

TEST(TransfersView, DownloadsLandExactlyInTheFolderTheDialogNames) {
    App app;
    const fs::path remote = app.root() / "remote";
    app.options.env.push_back("TRANSFERD_REMOTE_ROOT=" + remote.string());
    make_file(remote / "srv" / "report.pdf", 5000);
    make_file(remote / "srv" / "plan.pdf", 7000);
    ASSERT_TRUE(opened(app));
    ASSERT_TRUE(add_local_account(app));
    ASSERT_TRUE(go(app, "/"));

    // The default: the dialog names the download folder, and the file lands right there.
    const fs::path downloads = app.root() / "home" / "Downloads";
    const auto [first, named] = download(app, "/srv/report.pdf", [&] {
        EXPECT_TRUE(text_is(app, dlg(".target-folder"), downloads.string())) << text_of(app, "dialog[open]");
        app.screenshot("download-default-folder");
    });
    ASSERT_FALSE(first.empty()) << app.page_text();
    EXPECT_EQ(named, downloads.string());
    ASSERT_TRUE(wait_status(app, first, "completed")) << row_state(app, first).dump();
    EXPECT_EQ(fs::file_size(fs::path(named) / "report.pdf"), 5000u);
    EXPECT_FALSE(fs::exists(downloads / downloads.relative_path())) << "a doubled path";

    // A chosen folder (the home folder, where the chooser opens): named in the dialog, used as it is.
    const fs::path chosen = app.root() / "home";
    const auto [second, named2] = download(app, "/srv/plan.pdf", [&] {
        ASSERT_TRUE(app.click(dlg(".pick-files")));
        ASSERT_TRUE(pick_folder(chosen));
        ASSERT_TRUE(text_is(app, dlg(".target-folder"), chosen.string())) << text_of(app, "dialog[open]");
        app.screenshot("download-chosen-folder");
    });
    ASSERT_FALSE(second.empty()) << app.page_text();
    EXPECT_EQ(named2, chosen.string());
    ASSERT_TRUE(wait_status(app, second, "completed")) << row_state(app, second).dump();
    EXPECT_EQ(fs::file_size(chosen / "plan.pdf"), 7000u);
    EXPECT_FALSE(fs::exists(downloads / "plan.pdf"));
    EXPECT_FALSE(fs::exists(downloads / chosen.relative_path())) << "a doubled path";
    app.screenshot("downloads-done");
    EXPECT_TRUE(app.stop()) << app.log_text();
}

// A download of a source that is not there fails having moved nothing: its row and its details say
// 0%, never the whole, and its details show the empty files list without a stray "null". The window
// offers no menu of the web engine (back, forward, reload), neither on a right-click nor from the
// keyboard, while a row keeps its own menu.
TEST(TransfersView, AFailedDownloadShowsWhatItMovedAndTheWindowOffersNoEngineMenu) {
    App app;
    app.options.env.push_back("TRANSFERD_REMOTE_ROOT=" + (app.root() / "remote").string());
    fs::create_directories(app.root() / "remote" / "srv");
    ASSERT_TRUE(opened(app));
    ASSERT_TRUE(add_local_account(app));
    ASSERT_TRUE(go(app, "/"));
    const auto [uuid, named] = download(app, "/srv/missing.pdf");
    ASSERT_FALSE(uuid.empty()) << app.page_text();
    ASSERT_TRUE(wait_status(app, uuid, "failed")) << row_state(app, uuid).dump();
    EXPECT_EQ(text_of(app, row(uuid) + " .row-pct"), "0%") << text_of(app, row(uuid));
    EXPECT_EQ(app.eval("return document.querySelector(" + json(row(uuid) + " .bar").dump() + ").getAttribute('aria-valuenow');"),
              json("0"));
    ASSERT_TRUE(app.click(row(uuid) + " .row-title"));
    ASSERT_TRUE(app.wait_for(".monitor .files .page-label")) << text_of(app, ".monitor");
    EXPECT_TRUE(text_is(app, ".monitor .monitor-status", "Failed · 0%")) << text_of(app, ".monitor .monitor-status");
    EXPECT_TRUE(text_is(app, ".monitor .files", "No file records yet.")) << text_of(app, ".monitor .files");
    EXPECT_EQ(text_of(app, ".monitor").find("null"), std::string::npos) << text_of(app, ".monitor");
    EXPECT_EQ(text_of(app, ".monitor").find("100%"), std::string::npos) << text_of(app, ".monitor");
    app.screenshot("transfers-failed-download");

    // The page's own handling of each menu request is counted, so the test knows the request arrived;
    // a page loaded anew would lose the mark.
    ASSERT_EQ(app.eval("window.__menuRequests = 0; window.addEventListener('contextmenu', () => { window.__menuRequests += 1; });"
                       "return true;"),
              json(true));
    const auto requests = [&] { return app.eval("return window.__menuRequests;"); };
    const std::size_t windows = app.shown_windows();
    // A menu of the engine is a window of its own: none comes (waited for a while once the page had the
    // request, as long as one takes to open on a loaded machine).
    const auto no_engine_menu = [&](int count) -> ::testing::AssertionResult {
        if (!eventually([&] { return requests() == json(count); })) return ::testing::AssertionFailure() << "no request";
        if (eventually([&] { return app.shown_windows() > windows; }, std::chrono::seconds(3))) {
            app.screenshot("transfers-engine-menu");
            app.key("Escape");
            return ::testing::AssertionFailure() << "the engine's menu opened";
        }
        return ::testing::AssertionSuccess();
    };
    ASSERT_TRUE(app.click(".view-transfers .toolbar h1", 3));
    EXPECT_TRUE(no_engine_menu(1));
    ASSERT_TRUE(app.click("#monitor-title"));
    ASSERT_TRUE(app.key("shift+F10"));
    EXPECT_TRUE(no_engine_menu(2));
    // A row's own menu opens on a right-click, and is the only one.
    ASSERT_TRUE(app.click(row(uuid) + " .row-title", 3));
    EXPECT_TRUE(app.wait_for(".menu .menu-item[data-action=resume]"));
    EXPECT_TRUE(no_engine_menu(3));
    ASSERT_TRUE(app.key("Escape"));
    EXPECT_TRUE(app.wait_gone(".menu"));
    EXPECT_EQ(requests(), json(3)) << "the page was loaded anew";
    EXPECT_TRUE(app.stop()) << app.log_text();
}

// With "Ask where to save each download" on, a download without a chosen folder asks for one in a
// folder picker titled like the other one, and the file lands where the person picked.
TEST(TransfersView, ADownloadAsksForItsFolderWhenTheSettingsSaySo) {
    App app;
    const fs::path remote = app.root() / "remote";
    app.options.env.push_back("TRANSFERD_REMOTE_ROOT=" + remote.string());
    make_file(remote / "srv" / "asked.pdf", 3000);
    // The home folder, where the picker opens; the download folder is the Downloads folder below it.
    const fs::path chosen = app.root() / "home";
    ASSERT_TRUE(opened(app));
    ASSERT_TRUE(add_local_account(app));
    ASSERT_TRUE(go(app, "/settings"));
    ASSERT_TRUE(app.click("[data-path=\"ask_download_dir\"]"));
    ASSERT_TRUE(app.click(".view-settings button.primary[type=submit]"));
    ASSERT_TRUE(text_is(app, ".save-status", "Settings saved.")) << text_of(app, ".view-settings");
    ASSERT_TRUE(go(app, "/"));

    const std::string before = newest_uuid(app);
    ASSERT_TRUE(app.click("button[aria-label='New download']"));
    ASSERT_TRUE(app.wait_for(dlg("[name=sources]")));
    ASSERT_TRUE(fill(app, dlg("[name=sources]"), "/srv/asked.pdf"));
    ASSERT_TRUE(press_submit(app));
    ASSERT_TRUE(wait_window("Select a folder")) << app.log_text();
    app.screenshot("download-folder-asked");
    ASSERT_TRUE(pick_folder(chosen));
    std::string uuid;
    ASSERT_TRUE(eventually([&] { return (uuid = newest_uuid(app)) != before && !uuid.empty(); })) << app.page_text();
    ASSERT_TRUE(wait_status(app, uuid, "completed")) << row_state(app, uuid).dump();
    EXPECT_EQ(fs::file_size(chosen / "asked.pdf"), 3000u);
    EXPECT_FALSE(fs::exists(chosen / "Downloads" / "asked.pdf"));
    EXPECT_TRUE(app.stop()) << app.log_text();
}

// The native choosers open in a folder, never on a list of recent files: the home folder at first,
// then the folder of the last pick; a name typed alone is found there.
TEST(TransfersView, TheChoosersOpenInTheFolderLastUsedOrHome) {
    App app;
    const fs::path home = app.root() / "home";
    const fs::path batch = home / "batch";
    make_file(home / "first.bin", 10);
    make_file(batch / "second.bin", 10);
    make_file(batch / "third.bin", 10);
    fs::create_directories(batch / "inner");
    ASSERT_TRUE(opened(app));
    ASSERT_FALSE(seed_account(app, ssh_account()).empty());

    ASSERT_TRUE(app.click("button[aria-label='New upload']"));
    ASSERT_TRUE(app.wait_for(dlg(".pick-files")));
    ASSERT_TRUE(app.click(dlg(".pick-files")));
    ASSERT_TRUE(pick_in_chooser("Select a file", "first.bin"));
    EXPECT_TRUE(app.wait_text((home / "first.bin").string())) << app.page_text();
    // A file picked elsewhere by its whole path: the next chooser opens in its folder.
    ASSERT_TRUE(app.click(dlg(".pick-files")));
    ASSERT_TRUE(pick_file(batch / "second.bin"));
    ASSERT_TRUE(app.wait_text((batch / "second.bin").string()));
    ASSERT_TRUE(app.click(dlg(".pick-files")));
    ASSERT_TRUE(pick_in_chooser("Select a file", "third.bin"));
    EXPECT_TRUE(app.wait_text((batch / "third.bin").string())) << app.page_text();
    ASSERT_TRUE(app.key("Escape"));
    ASSERT_TRUE(app.wait_gone("dialog[open]"));

    // The folder chooser as well.
    ASSERT_TRUE(app.click("button[aria-label='New download']"));
    ASSERT_TRUE(app.wait_for(dlg(".pick-files")));
    ASSERT_TRUE(app.click(dlg(".pick-files")));
    ASSERT_TRUE(type_into_chooser("Select a folder", "inner", "alt+s"));
    EXPECT_TRUE(text_is(app, dlg(".target-folder"), (batch / "inner").string())) << text_of(app, "dialog[open]");
    EXPECT_TRUE(app.stop()) << app.log_text();
}

TEST(TransfersView, AStoppedUploadResumedSkipsItsCompleteFilesAndKeepsThePersonsRate) {
    App app;
    const fs::path remote = app.root() / "remote";
    app.options.env.push_back("TRANSFERD_REMOTE_ROOT=" + remote.string());
    const fs::path batch = app.root() / "home" / "batch";
    make_file(batch / "a.bin", 300 << 10);
    make_file(batch / "b.bin", 300 << 10);
    // Large enough to be still running when the test, slowed by a loaded machine, comes to stop it
    // (about 30 s at the rates below).
    constexpr std::size_t kLarge = 24u << 20;
    make_file(batch / "c.bin", kLarge);
    ASSERT_TRUE(opened(app));
    ASSERT_TRUE(add_local_account(app));

    // Uploads run at 8000 kbps, set in the settings page.
    ASSERT_TRUE(set_target_rate(app, "upload", 8000));
    ASSERT_TRUE(go(app, "/"));

    // Every file count the list and the details panel show from now on.
    ASSERT_EQ(app.eval(R"JS(
        const seen = window.__fileCounts = [];
        const note = (text) => { if (text && seen[seen.length - 1] !== text) seen.push(text); };
        new MutationObserver(() => {
          for (const m of document.querySelectorAll('.trow .row-meta')) {
            const x = m.textContent.match(/\d+\/\d+ files/);
            if (x) note('row ' + x[0]);
          }
          const dt = [...document.querySelectorAll('.monitor .details dt')].find((e) => e.textContent === 'Files');
          if (dt) note('details ' + dt.nextElementSibling.textContent);
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
        return true;)JS"),
              json(true));
    const std::string uuid = upload_three(app, batch);
    ASSERT_FALSE(uuid.empty()) << app.page_text();
    ASSERT_TRUE(wait_status(app, uuid, "running")) << row_state(app, uuid).dump();
    // The running upload shows its three files as the total from the start, in the row and the
    // details, never a count that grows as files are attempted.
    EXPECT_TRUE(text_is(app, row(uuid) + " .row-meta", "/3 files")) << text_of(app, row(uuid));
    EXPECT_TRUE(text_is(app, ".monitor .details", "of 3 done")) << text_of(app, ".monitor .details");

    // The person's rate, 6000 kbps.
    ASSERT_TRUE(app.click(row(uuid) + " button[aria-label^='More actions']"));
    ASSERT_TRUE(app.click(".menu .menu-item[data-action=gauge]"));
    ASSERT_TRUE(fill(app, dlg("[name=target_rate_kbps]"), "6000"));
    ASSERT_TRUE(app.key("Return"));
    ASSERT_TRUE(app.wait_gone("dialog[open]")) << app.page_text();

    // Stopped once the two small files are complete on the server.
    const fs::path up = remote / "up";
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        return fs::file_size(up / "a.bin", ec) == (300u << 10) && fs::file_size(up / "b.bin", ec) == (300u << 10) &&
               fs::exists(up / "c.bin");
    }, std::chrono::seconds(60)));
    ASSERT_TRUE(app.click(row(uuid) + " button[aria-label^='Stop']"));
    ASSERT_TRUE(wait_status(app, uuid, "cancelled")) << row_state(app, uuid).dump();
    ASSERT_LT(fs::file_size(up / "c.bin"), kLarge) << "stopped too late to show a resumption";
    {
        // Whatever was shown while it ran counted three files in all.
        auto seen = app.eval("return window.__fileCounts;");
        ASSERT_TRUE(seen && seen->is_array() && !seen->empty()) << (seen ? seen->dump() : app.last_error());
        const std::regex total(R"((?:/(\d+) files|of (\d+) done))");
        for (const auto& text : *seen) {
            const std::string t = text.get<std::string>();
            std::smatch m;
            if (std::regex_search(t, m, total)) {
                EXPECT_EQ(m[1].matched ? m[1].str() : m[2].str(), "3") << seen->dump();
            }
            EXPECT_EQ(t.find("of 1"), std::string::npos) << seen->dump();
            EXPECT_EQ(t.find("of 2"), std::string::npos) << seen->dump();
        }
    }
    const auto a_time = fs::last_write_time(up / "a.bin");
    const auto b_time = fs::last_write_time(up / "b.bin");

    // Resumed: an SSH account uses no token, so the dialog asks for none.
    app.record_events({"zelmora-orvane://transfers-updated"});
    ASSERT_TRUE(app.click(row(uuid) + " button[aria-label^='Resume']")) << row_state(app, uuid).dump();
    ASSERT_TRUE(app.wait_for(dlg("[name=remote_password]")));
    EXPECT_EQ(app.eval("return document.querySelector('dialog[open] [name=token]') === null;"), json(true));
    app.screenshot("transfers-resume-dialog");
    ASSERT_TRUE(app.click(dlg("[name=remote_password]")));
    ASSERT_TRUE(app.type("pw"));
    ASSERT_TRUE(app.key("Return"));
    ASSERT_TRUE(app.wait_gone("dialog[open]")) << app.page_text();
    // The person's rate is sent again once the resumed session runs.
    EXPECT_TRUE(app.wait_event("zelmora-orvane://transfers-updated", [&](const json& p) {
        for (const auto& t : p.value("transfers", json::array()))
            if (t.value("uuid", "") == uuid && t.value("target_rate_kbps", 0) == 6000 && t.value("status", "") == "running") return true;
        return false;
    }, std::chrono::seconds(60))) << app.log_text();
    ASSERT_TRUE(wait_status(app, uuid, "completed")) << row_state(app, uuid).dump();
    EXPECT_EQ(fs::file_size(up / "c.bin"), kLarge);
    // The complete files were skipped, not written again.
    EXPECT_EQ(fs::last_write_time(up / "a.bin"), a_time);
    EXPECT_EQ(fs::last_write_time(up / "b.bin"), b_time);
    // The two files already there count as done, and the details say so; an ended transfer has no
    // current file.
    EXPECT_TRUE(text_is(app, row(uuid) + " .row-meta", "3/3 files")) << text_of(app, row(uuid));
    ASSERT_TRUE(app.click(row(uuid) + " .row-title"));
    EXPECT_EQ(cut_subtitles(app), json::array());
    EXPECT_TRUE(text_is(app, ".monitor .details", "3 of 3 done, 2 already there")) << text_of(app, ".monitor .details");
    EXPECT_EQ(text_of(app, ".monitor .details").find("Current file"), std::string::npos) << text_of(app, ".monitor .details");
    app.screenshot("transfers-resumed");
    EXPECT_TRUE(app.stop()) << app.log_text();
}

// The files list and the counts of a paced three-file upload stopped once its two small files are on
// the server, then resumed. Stopped, its cut-short file reads as the transfer does ("Stopped"), never
// "Running"; after a switch to another view and back the files list says it is loading until its page
// comes. Resumed, the two files already there count as done in the row and the details from the first
// reports of the run, before any files list shows them skipped and while the third still runs (the
// daemon's own counts message comes only once a file completes).
TEST(TransfersView, AStoppedTransfersFileIsNotRunningAndResumedItsSkippedFilesCountAtOnce) {
    App app;
    const fs::path remote = app.root() / "remote";
    app.options.env.push_back("TRANSFERD_REMOTE_ROOT=" + remote.string());
    const fs::path batch = app.root() / "home" / "batch";
    make_file(batch / "a.bin", 100 << 10);
    make_file(batch / "b.bin", 100 << 10);
    // At 800 kbps, about three minutes: still running whenever the test looks.
    make_file(batch / "c.bin", 16u << 20);
    ASSERT_TRUE(opened(app));
    ASSERT_FALSE(seed_account(app, ssh_account()).empty());
    ASSERT_TRUE(seed_settings(app, [](json& s) {
        s["bandwidth"]["upload_target_kbps_enabled"] = true;
        s["bandwidth"]["upload_target_kbps"] = 800;
    }));
    const std::string uuid = upload_three(app, batch);
    ASSERT_FALSE(uuid.empty()) << app.page_text();
    const fs::path up = remote / "up";
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        return fs::file_size(up / "a.bin", ec) == (100u << 10) && fs::file_size(up / "b.bin", ec) == (100u << 10) &&
               fs::exists(up / "c.bin");
    }, std::chrono::seconds(60))) << row_state(app, uuid).dump();
    ASSERT_TRUE(app.click(row(uuid) + " button[aria-label^='Stop']"));
    ASSERT_TRUE(wait_status(app, uuid, "cancelled")) << row_state(app, uuid).dump();

    // The files list, below the details, scrolled into view with the wheel as a person does.
    ASSERT_TRUE(app.click(row(uuid) + " .row-title"));
    ASSERT_TRUE(app.wait_for(".monitor .file-table"));
    const auto files_in_view = [&] {
        auto panel = app.rect(".monitor");
        auto table = app.rect(".monitor .file-table");
        return panel && table && table->y + table->height <= panel->y + panel->height;
    };
    const auto scroll_to_files = [&] {
        auto panel = app.rect(".monitor");
        return panel && app.move_to(panel->cx(), panel->cy()) && eventually([&] {
            testutil::xdotool({"click", "--repeat", "5", "--delay", "30", "5"});
            return files_in_view();
        });
    };
    ASSERT_TRUE(scroll_to_files()) << text_of(app, ".monitor");
    ASSERT_TRUE(text_is(app, ".monitor .file-table", "c.bin")) << text_of(app, ".monitor .files");
    EXPECT_TRUE(text_is(app, ".monitor .file-table", "Stopped")) << text_of(app, ".monitor .files");
    EXPECT_EQ(text_of(app, ".monitor .file-table").find("Running"), std::string::npos) << text_of(app, ".monitor .files");
    app.screenshot("transfers-stopped-files");

    // Back from another view, the files list says it is loading while its page is on its way (held
    // here, as a busy program would hold it).
    ASSERT_TRUE(go(app, "/settings"));
    ASSERT_TRUE(app.hold_page_deliveries(true));
    ASSERT_TRUE(go(app, "/"));
    ASSERT_TRUE(app.wait_for(".monitor .files[aria-busy=true]"));
    EXPECT_TRUE(text_is(app, ".monitor .files", "Loading the files…")) << text_of(app, ".monitor");
    app.screenshot("transfers-files-loading");
    ASSERT_TRUE(app.hold_page_deliveries(false));
    ASSERT_TRUE(app.wait_for(".monitor .file-table"));
    EXPECT_EQ(text_of(app, ".monitor .files").find("Loading the files…"), std::string::npos) << text_of(app, ".monitor .files");

    // Resumed with the details closed: the row counts the two complete files, skipped, from the first
    // reports on, while the third file is still on its way (no files list tells it).
    ASSERT_TRUE(app.click(".monitor button[aria-label='Close the monitor']"));
    ASSERT_TRUE(app.wait_gone(".monitor .files"));
    ASSERT_TRUE(app.click(row(uuid) + " button[aria-label^='Resume']")) << row_state(app, uuid).dump();
    ASSERT_TRUE(app.wait_for(dlg("[name=remote_password]")));
    ASSERT_TRUE(app.click(dlg("[name=remote_password]")));
    ASSERT_TRUE(app.type("pw"));
    ASSERT_TRUE(app.key("Return"));
    ASSERT_TRUE(app.wait_gone("dialog[open]")) << app.page_text();
    ASSERT_TRUE(wait_status(app, uuid, "running")) << row_state(app, uuid).dump();
    EXPECT_TRUE(text_is(app, row(uuid) + " .row-meta", "2/3 files")) << text_of(app, row(uuid));
    EXPECT_EQ(row_state(app, uuid)["status"], "running");
    // Opened, the details say so before the files list has come (held here, as a busy program would).
    ASSERT_TRUE(app.hold_page_deliveries(true));
    ASSERT_TRUE(app.click(row(uuid) + " .row-title"));
    ASSERT_TRUE(app.wait_for(".monitor .files[aria-busy=true]"));
    EXPECT_NE(text_of(app, ".monitor .details").find("2 of 3 done, 2 already there"), std::string::npos) << text_of(app, ".monitor");
    ASSERT_TRUE(app.hold_page_deliveries(false));
    // The files list agrees once it shows the two files skipped.
    ASSERT_TRUE(scroll_to_files()) << text_of(app, ".monitor");
    const std::string look = "const ROW = " + json(row(uuid)).dump() + ";" + R"JS(
        const cells = [...document.querySelectorAll('.monitor .file-table tbody tr')].map((r) => r.lastElementChild.textContent);
        const dt = [...document.querySelectorAll('.monitor .details dt')].find((e) => e.textContent === 'Files');
        const r = document.querySelector(ROW);
        return { skipped: cells.filter((c) => c === 'Skipped').length, status: r.dataset.status,
                 row: r.querySelector('.row-meta').textContent, details: dt ? dt.nextElementSibling.textContent : '' };)JS";
    json seen;
    ASSERT_TRUE(eventually([&] {
        seen = app.eval(look).value_or(json());
        return seen.is_object() && seen["skipped"] == 2;
    }, std::chrono::seconds(60))) << seen.dump() << text_of(app, ".monitor .files");
    EXPECT_EQ(seen["status"], "running") << seen.dump();
    EXPECT_NE(seen["details"].get<std::string>().find("2 of 3 done, 2 already there"), std::string::npos) << seen.dump();
    EXPECT_NE(seen["row"].get<std::string>().find("2/3 files"), std::string::npos) << seen.dump();
    app.screenshot("transfers-resumed-skipped");
    EXPECT_TRUE(app.stop()) << app.log_text();
}

}  // namespace
