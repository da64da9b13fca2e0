// The packages inbox in the real window: an account of a package server shown with its inbox, a check
// asked for from its card, the state that "inbox" announces shown live, and the failed check's message.
#include <gtest/gtest.h>

#include "e2e/frontend_support.hpp"

namespace {

using namespace fe;

TEST(InboxView, ACheckFromTheCardShowsTheInboxStateAndTheFailure) {
    App app;
    ASSERT_TRUE(opened(app));
    ASSERT_TRUE(go(app, "/inbox"));
    EXPECT_TRUE(app.wait_text("Packages sent to you arrive here."));
    EXPECT_TRUE(app.eval("return document.querySelector('.view-inbox .toolbar button').disabled;") == json(true));

    // A package server that refuses every connection: each check ends errored.
    const std::string origin = "https://127.0.0.1:" + std::to_string(testutil::free_port());
    const fs::path packages = app.root() / "home" / "Packages";
    const std::string id = seed_account(
        app, {{"name", "Team server"}, {"url", origin}, {"username", "u"}, {"type", "enterprise"},
              {"automation_settings", {{"file_operations", json::array()},
                                       {"package_operations", {{{"inbox_id", "MY"}, {"inbox_name", "Inbox"}}}},
                                       {"packages_local_directory", packages.string()}}}});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(go(app, "/"));
    ASSERT_TRUE(go(app, "/inbox"));
    const std::string card = ".card[data-id=\"" + id + "\"] ";
    ASSERT_TRUE(app.wait_for(card + ".inbox-status")) << app.page_text();
    app.record_events({"zelmora-orvane://inbox"});
    ASSERT_TRUE(click_in_view(app, card + ".inbox-check"));
    auto errored = app.wait_event("zelmora-orvane://inbox", [&](const json& p) {
        return p.value("account_id", "") == id && p.value("status", "") == "errored";
    }, std::chrono::seconds(60));
    ASSERT_TRUE(errored) << app.log_text();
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

}  // namespace
