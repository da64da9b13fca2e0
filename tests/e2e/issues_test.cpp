// The issues panel in the real window: an issue the program raises before the page listens and one it
// raises while the page is open both show, and Dismiss clears them.
#include <gtest/gtest.h>

#include "e2e/frontend_support.hpp"

namespace {

using namespace fe;

constexpr const char* kRefreshFailed = "Failed to refresh account credentials.";

TEST(IssuesPanel, IssuesRaisedWhileThePageIsOpenAndBeforeItListensShowAndAreDismissed) {
    App app;
    // A server account the user had before: the refresher's passes name it (it has no sign-in to
    // refresh), which shows when a pass has looked at the accounts.
    app.before_start = [](App& a) {
        const fs::path settings = a.config_dir() / "settings.json";
        if (fs::exists(settings)) return;
        fs::create_directories(a.config_dir());
        const json server = {{"id", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"}, {"name", "Files"},
                             {"url", "https://files.example.com"}, {"username", "me"}, {"type", "vsrv"}};
        std::ofstream(settings) << json{{"accounts", json::array({server})}}.dump();
    };
    ASSERT_TRUE(opened(app));
    // The refresher's first pass, a second after the start, has taken its list of accounts: it cannot
    // see the account added below, nor raise its issue again after the Dismiss below.
    ASSERT_TRUE(app.wait_log("Skipping refresh, not bearer auth name[Files]")) << app.log_text();
    // A package server account whose sign-in has expired and whose server does not answer.
    const json token = {{"access_token", "a"}, {"refresh_token", "r"}, {"expiration_date", "2000-01-01T00:00:00Z"}};
    ASSERT_FALSE(seed_account(app, {{"name", "Packages"}, {"url", "http://127.0.0.1:" + std::to_string(testutil::free_port())},
                                    {"type", "enterprise"}, {"token", token.dump()}})
                     .empty());
    EXPECT_EQ(text_of(app, ".issues").find(kRefreshFailed), std::string::npos) << text_of(app, ".issues");

    // Raised while the page is open: the refresh fails. The panel that comes moves no control of the
    // view: the button stays under the pointer, and the person's next click there lands on it.
    ASSERT_TRUE(go(app, "/accounts"));
    const std::string refresh = ".account[data-id] .refresh-token";
    ASSERT_TRUE(app.wait_for(refresh));
    const auto aimed = app.rect(refresh);
    ASSERT_TRUE(aimed);
    ASSERT_TRUE(app.click(refresh));
    ASSERT_TRUE(app.wait_for(".issues .issue"));
    EXPECT_TRUE(text_is(app, ".issues", kRefreshFailed)) << text_of(app, ".issues");
    ASSERT_TRUE(app.settle());
    const auto now = app.rect(refresh);
    ASSERT_TRUE(now);
    EXPECT_NEAR(now->x, aimed->x, 1);
    EXPECT_NEAR(now->y, aimed->y, 1);
    // Where the presses land (watched only).
    ASSERT_EQ(app.eval("window.__landed = []; window.addEventListener('mousedown', (e) => window.__landed.push("
                       "Boolean(document.querySelector(" + json(refresh).dump() + ").contains(e.target))), true); return true;"),
              json(true));
    ASSERT_TRUE(testutil::xdotool({"click", "1"}).has_value());
    EXPECT_TRUE(eventually([&] { return app.eval("return window.__landed.length > 0 && window.__landed.every(Boolean);") == json(true); }))
        << app.eval("return window.__landed;")->dump();
    // The issue is in view, below the view's controls.
    const auto panel = app.rect(".issues");
    ASSERT_TRUE(panel);
    EXPECT_GT(panel->y, now->y);
    // The issue's time stands on a line of its own, below its sentence.
    auto sentence = app.rect(".issues .issue-primary");
    auto time = app.rect(".issues .issue-time");
    ASSERT_TRUE(sentence && time);
    EXPECT_GE(time->y, sentence->y + sentence->height - 1) << text_of(app, ".issues .issue");
    app.screenshot("issues");
    ASSERT_TRUE(app.click(".issues button[aria-label='Dismiss all issues']"));
    ASSERT_TRUE(eventually([&] { return app.eval("return document.querySelector('.issues').hidden;") == json(true); }));
    ASSERT_TRUE(app.stop()) << app.log_text();

    // Raised by the refresher a second after the next start, before the page has loaded or listens.
    ASSERT_TRUE(app.start()) << app.log_text();
    ASSERT_TRUE(app.wait_log("Refreshing token for account[Packages]")) << app.log_text();
    ASSERT_TRUE(app.wait_for(".issues .issue")) << app.page_text();
    EXPECT_TRUE(text_is(app, ".issues", kRefreshFailed));
    EXPECT_TRUE(app.stop()) << app.log_text();
}

}  // namespace
