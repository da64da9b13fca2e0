// The sync view in the real window: a session started from an account's card with a typed local and
// remote folder, its live state from "sync-updated" until it completes, then stopped from the card.
#include <gtest/gtest.h>

#include "e2e/frontend_support.hpp"

namespace {

using namespace fe;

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

}  // namespace
