// The about, help and support parts of the window: an update found at start is shown when the page
// loads and followed through "installing" to its end; the logs are saved; the help centre is searched
// and an article read.
#include <gtest/gtest.h>

#include "e2e/frontend_support.hpp"

namespace {

using namespace fe;

TEST(AboutView, AFoundUpdateIsShownAtLoadAndFollowedThroughInstallingAndTheLogsAreSaved) {
    App app;
    app.options.update_server = true;
    const std::string image = std::string("\x7f" "ELF new image ") + std::string(300000, 'x');
    app.publish_release("9.9.9", image, "Faster uploads");
    // The logs are saved into the download folder.
    app.before_start = [](App& a) { fs::create_directories(a.root() / "home" / "Downloads"); };
    ASSERT_TRUE(opened(app));
    ASSERT_TRUE(app.record_events({"zelmora-orvane://updater"}));
    ASSERT_TRUE(go(app, "/about"));
    // The start-up check found it before the page listened; the page's check at load told it again.
    ASSERT_TRUE(text_is(app, ".update-status", "Version 9.9.9 is available.")) << app.page_text() << app.log_text();
    EXPECT_TRUE(text_is(app, ".view-about", "Faster uploads"));
    EXPECT_TRUE(text_is(app, ".rail-item[data-route='/about'] .badge", "1"));
    app.screenshot("about-update-found");

    ASSERT_TRUE(app.click(".view-about .install-update"));
    EXPECT_TRUE(app.wait_event("zelmora-orvane://updater", [](const json& p) { return p["status"] == "installing"; }))
        << app.page_text();
    ASSERT_TRUE(text_is(app, ".update-status", "The update is installed.")) << app.page_text();
    EXPECT_EQ(testutil::read_file(app.appimage()), image);
    app.screenshot("about-updated");

    // The logs, into the download folder.
    ASSERT_TRUE(click_in_view(app, ".view-about .save-logs"));
    ASSERT_TRUE(text_is(app, ".view-about", "Logs saved to ")) << app.page_text();
    auto saved = app.eval("return document.querySelector('.view-about [data-saved]').dataset.saved;");
    ASSERT_TRUE(saved && saved->is_string());
    const std::string path = saved->get<std::string>();
    const std::string shown = text_of(app, ".view-about [data-saved]");
    EXPECT_NE(shown.find(path), std::string::npos);
    EXPECT_TRUE(fs::exists(path)) << shown;
    app.screenshot("about-logs");
    EXPECT_TRUE(app.stop()) << app.log_text();
}

TEST(HelpView, TheHelpCentreIsSearchedAndAnArticleRead) {
    App app;
    app.options.help_server = true;
    auto& docs = app.help_server();
    docs.route("/docs/api/v1/toc/ORVDSK_1.0", {.body = R"({"toc":{"topics":[
        {"topicId":"started","label":"Getting started","href":"s.htm","topics":[
          {"topicId":"preferences-limit-bandwidth-usage","label":"Limit bandwidth","href":"p/bw.htm"}]}]}})"});
    docs.route("/docs/api/v1/search",
               {.body = R"({"topics":[{"url":"https://docs.orvane.test/x?topic=preferences-limit-bandwidth-usage","title":"Limit bandwidth"}]})"});
    docs.route("/docs/api/v1/content/p/bw.htm", {.headers = {{"Content-Type", "text/html; charset=utf-8"}},
                                                 .body = "<h2>Limit bandwidth</h2><p>Open Settings, then Transfers.</p><script>window.bad = 1</script>"});
    ASSERT_TRUE(opened(app));
    ASSERT_TRUE(go(app, "/help"));
    ASSERT_TRUE(text_is(app, ".help-home", "Getting started")) << app.page_text();
    ASSERT_TRUE(app.click(".help-search input"));
    ASSERT_TRUE(app.type("bandwidth"));
    ASSERT_TRUE(app.key("Return"));
    ASSERT_TRUE(app.wait_for(".help-results .topic-list button"));
    bool searched = false;
    for (const auto& r : docs.journal()) searched = searched || r.value("path", "").find("/search?query=bandwidth") != std::string::npos;
    EXPECT_TRUE(searched);
    app.screenshot("help-search");
    ASSERT_TRUE(app.click(".help-results .topic-list button"));
    ASSERT_TRUE(text_is(app, ".help-article", "Open Settings, then Transfers.")) << app.page_text();
    // The article's script is dropped, not run.
    EXPECT_EQ(app.eval("return window.bad === undefined && !document.querySelector('.help-article script');"), json(true));
    // The article's own heading is its title: shown once.
    EXPECT_EQ(app.eval("return [...document.querySelectorAll('.help-article h1, .help-article h2, .help-article h3')]"
                       ".filter((e) => e.textContent.trim() === 'Limit bandwidth').length;"),
              json(1));
    app.screenshot("help-article");
    EXPECT_TRUE(app.stop()) << app.log_text();
}

TEST(AboutView, LogsAreSavedInAHomeWithoutDownloadsAndFeedbackIsThanked) {
    App app;
    app.options.help_server = true;
    auto& docs = app.help_server();
    docs.route("/docs/api/v1/toc/ORVDSK_1.0", {.body = R"({"toc":{"topics":[{"topicId":"started","label":"Getting started","href":"s.htm"}]}})"});
    docs.route("/docs/api/v1/content/s.htm", {.headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = "<p>Add an account first.</p>"});
    docs.route("/docs/api/v1/feedback", {.body = "{}"});
    ASSERT_TRUE(opened(app));
    const fs::path downloads = app.root() / "home" / "Downloads";
    ASSERT_FALSE(fs::exists(downloads));

    // A build is not updated by the program: About says where its updates come from.
    ASSERT_TRUE(go(app, "/about"));
    EXPECT_TRUE(text_is(app, ".update-status", "Updates for this installation come with its package manager or with a new build."))
        << text_of(app, ".view-about");

    // The logs: the download folder is made first, private to the user.
    ASSERT_TRUE(click_in_view(app, ".view-about .save-logs"));
    ASSERT_TRUE(text_is(app, ".view-about", "Logs saved to ")) << app.page_text();
    auto saved = app.eval("return document.querySelector('.view-about [data-saved]').dataset.saved;");
    ASSERT_TRUE(saved && saved->is_string());
    EXPECT_EQ(fs::path(saved->get<std::string>()).parent_path(), downloads);
    EXPECT_TRUE(fs::exists(saved->get<std::string>()));
    EXPECT_EQ(fs::status(downloads).permissions() & fs::perms::all, fs::perms::owner_all);
    app.screenshot("about-logs-new-downloads");

    // A failure is a sentence, with the program's words below it: the download folder taken by a file.
    fs::remove_all(downloads);
    std::ofstream(downloads) << "not a folder";
    ASSERT_TRUE(click_in_view(app, ".view-about .save-logs"));
    ASSERT_TRUE(text_is(app, ".view-about .failure-sentence", "The logs could not be saved.")) << app.page_text();
    EXPECT_FALSE(text_of(app, ".view-about .failure-detail").empty());
    app.screenshot("about-logs-failed");

    // Feedback on an article is thanked once the program has sent it.
    ASSERT_TRUE(go(app, "/help"));
    ASSERT_TRUE(app.wait_for(".help-home .topic-list button")) << app.page_text();
    ASSERT_TRUE(app.click(".help-home .topic-list button"));
    ASSERT_TRUE(text_is(app, ".help-article", "Add an account first.")) << app.page_text();
    ASSERT_TRUE(click_in_view(app, ".help-article .feedback button"));
    ASSERT_TRUE(app.wait_for(dlg("[name=message]")));
    ASSERT_TRUE(app.click(dlg("[name=message]")));
    ASSERT_TRUE(app.type("Clear enough"));
    ASSERT_TRUE(app.click(dlg("button[type=submit]")));
    ASSERT_TRUE(app.wait_gone("dialog[open]")) << app.page_text();
    EXPECT_TRUE(text_is(app, ".help-article .feedback", "Thank you for your feedback.")) << text_of(app, ".help-article");
    bool posted = false;
    for (const auto& r : docs.journal()) posted = posted || r.value("path", "") == "/docs/api/v1/feedback";
    EXPECT_TRUE(posted);
    app.screenshot("help-feedback-thanked");
    EXPECT_TRUE(app.stop()) << app.log_text();
}

}  // namespace
