// The transfers view in the real window: an upload of picked files followed to completion, a dropped
// folder's files paged in the monitor, a paced upload stopped, resumed, slowed and removed from its
// row, and transfers started behind the page's back appearing as rows of their own.
#include <gtest/gtest.h>

#include "e2e/frontend_support.hpp"

namespace {

using namespace fe;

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
    ASSERT_TRUE(click_in_view(app, ".monitor .page-next"));
    EXPECT_TRUE(text_is(app, ".monitor .page-label", "51–60 of 60")) << text_of(app, ".monitor");
    app.screenshot("transfers-monitor");
    ASSERT_TRUE(click_in_view(app, ".monitor .page-prev"));
    EXPECT_TRUE(text_is(app, ".monitor .page-label", "1–50 of 60"));
    EXPECT_TRUE(app.stop()) << app.log_text();
}

TEST(TransfersView, APacedUploadIsSlowedStoppedResumedAndRemovedFromItsRow) {
    App app;
    ASSERT_TRUE(opened(app));
    ASSERT_FALSE(seed_account(app, ssh_account()).empty());
    // New uploads run at 800 kbps: about a minute for this file.
    ASSERT_TRUE(seed_settings(app, [](json& s) {
        s["bandwidth"]["upload_target_kbps_enabled"] = true;
        s["bandwidth"]["upload_target_kbps"] = 800;
    }));
    const fs::path file = make_file(app.root() / "home" / "slow.bin", 6 << 20);
    const std::string uuid = upload(app, app.root() / "dest", [&] {
        ASSERT_TRUE(app.click(dlg(".pick-files")));
        ASSERT_TRUE(pick_file(file));
    });
    ASSERT_FALSE(uuid.empty());
    ASSERT_TRUE(wait_status(app, uuid, "running")) << row_state(app, uuid).dump();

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

    // Remove asks once; the row goes.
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
    auto queue = [&](const std::string& name, std::size_t size, int rate) {
        const fs::path f = make_file(app.root() / "home" / name, size);
        json spec = {{"direction", "send"},
                     {"paths", json::array({{{"source", f.string()}, {"destination", name}}})},
                     {"remote_host", "localhost"}, {"remote_user", "user"}, {"remote_password", "pw"},
                     {"destination_root", (app.root() / "dest").string()}, {"target_rate_kbps", rate}};
        auto r = app.eval("const t = await window.orvane.invoke('queue_transfer', {transferSpec: " + spec.dump() +
                          ", desktopSpec: {}, appId: 'elsewhere'}); return t.uuid;");
        return r && r->is_string() ? r->get<std::string>() : std::string();
    };
    const std::string a = queue("first.bin", 2 << 20, 4000);
    const std::string b = queue("second.bin", 1 << 20, 4000);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    ASSERT_TRUE(app.wait_for(row(a)));
    ASSERT_TRUE(app.wait_for(row(b)));
    EXPECT_EQ(app.eval("return document.querySelectorAll('.trow').length;"), json(2));
    ASSERT_TRUE(wait_status(app, a, "completed")) << row_state(app, a).dump();
    ASSERT_TRUE(wait_status(app, b, "completed")) << row_state(app, b).dump();
    EXPECT_NE(text_of(app, row(a)).find("first.bin"), std::string::npos);
    EXPECT_NE(text_of(app, row(b)).find("second.bin"), std::string::npos);
    EXPECT_NE(text_of(app, row(a)).find("100%"), std::string::npos);
    EXPECT_TRUE(text_is(app, ".toolbar .count", "2 transfers"));
    app.screenshot("transfers-list");
    EXPECT_TRUE(app.stop()) << app.log_text();
}

}  // namespace
