// The help centre and its commands against a local documentation service over HTTPS (test CA).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "commands/dispatcher.hpp"
#include "core/app_state.hpp"
#include "desktop/headless_platform.hpp"
#include "help_center/help_center.hpp"
#include "http_client/http_client.hpp"
#include "support/env_var.hpp"
#include "support/eventually.hpp"
#include "support/http_stub.hpp"
#include "telemetry/capture.hpp"

namespace {

using namespace help_center;
using nlohmann::json;

// The id "dummy-landing-page-id" stands both at the top level and inside "started", and "dup"
// stands first nested and then at the top level. That lets a test tell dropping by level from
// dropping by id, and shows which of two equal ids the index keeps.
const char* kToc = R"({"toc":{"topics":[
  {"topicId":"dummy-landing-page-id","label":"Home","href":"home.htm","topics":[{"topicId":"hidden","label":"H","href":"h.htm"}]},
  {"topicId":"started","label":"Getting started","href":"s.htm","topics":[
     {"topicId":"preferences-limit-bandwidth-usage","label":"Limit bandwidth","href":"p/bw.htm"},
     {"topicId":"dummy-landing-page-id","label":"Inner landing","href":"i.htm"},
     {"topicId":"dup","label":"First dup","href":"d1.htm"}]},
  {"topicId":"started-what-is-new-in-orvane-desktop","label":"New","href":"new.htm"},
  {"topicId":"dup","label":"Second dup","href":"d2.htm"}]}})";

// The directory, the certificate authority and the HTTPS stub are made once for the suite, while
// each test gets its own configuration home, runtime, client and application state. A test sets
// its routes on the stub, hands `cfg_` to `HelpCenter::init`, then runs commands through `call`
// and looks at the answer, the stub's journal or the captured log.
class HelpCenterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The authority is given the directory's path and the stub the authority, so they are made
        // in this order and deleted in the reverse one.
        dir_ = new testutil::TempDir;
        ca_ = new testutil::TestCa(dir_->path());
        stub_ = new testutil::HttpStub(ca_);
    }
    static void TearDownTestSuite() {
        delete stub_;
        delete ca_;
        delete dir_;
    }
    HelpCenterTest() : config_("XDG_CONFIG_HOME", home_.path().c_str()), rt_({.worker_threads = 2}), guard_(rt_.enter()) {
        // The stub outlives each test: routes left from an earlier one would still answer, and old
        // requests would upset the checks on the journal's last entry and size.
        stub_->clear_routes();
        stub_->clear_journal();
        platform_ = std::make_shared<desktop::HeadlessPlatform>();
        client_ = std::make_shared<http_client::LoggingHttpClient>("ua", http_client::TestTransport{.ca_file = ca_->ca()});
        app_ = core::AppState::create(platform_, client_);
        cfg_.api_root = stub_->origin() + "/docs/api/v1";
        cfg_.product = "ORVDSK_1.0";
    }
    // The shared client with a stall window scaled down for a test.
    void use_stall_window(std::chrono::seconds window) {
        // To be called before `HelpCenter::init`: it replaces `app_`, so a help centre set up
        // earlier would belong to the state dropped here.
        client_ = std::make_shared<http_client::LoggingHttpClient>(
            "ua", http_client::TestTransport{.ca_file = ca_->ca(), .low_speed_time = window});
        // The state was created with the old client, so it has to be made anew to use this one.
        app_ = core::AppState::create(platform_, client_);
    }
    // Blocks the test's thread until the command ends. A failed command comes back as an answer
    // with `ok` false and its message as JSON text.
    commands::Answer call(std::string name, json args = json::object()) {
        return core::executor::block_on(commands::call(app_, std::move(name), std::move(args)));
    }

    // The order of these fields matters, as members are initialised in the order of declaration:
    // `config_` uses the path of `home_`, and `guard_` enters `rt_`. Destruction runs backwards,
    // so the application state and the client go while the runtime is still entered.
    testutil::TempDir home_;
    testutil::EnvVar config_;
    core::executor::Runtime rt_;
    core::executor::Runtime::EnterGuard guard_;
    std::shared_ptr<desktop::HeadlessPlatform> platform_;
    std::shared_ptr<http_client::HttpClient> client_;
    std::shared_ptr<core::AppState> app_;
    HelpCenterConfig cfg_;
    static testutil::TempDir* dir_;
    static testutil::TestCa* ca_;
    static testutil::HttpStub* stub_;
};
testutil::TempDir* HelpCenterTest::dir_ = nullptr;
testutil::TestCa* HelpCenterTest::ca_ = nullptr;
testutil::HttpStub* HelpCenterTest::stub_ = nullptr;

TEST_F(HelpCenterTest, TableOfContentsSkipsTheLandingPageAndTheIndexKeepsTheLastDuplicate) {
    // The route has to stand before `init`, which has already fetched the table of contents when
    // it returns.
    stub_->route("/docs/api/v1/toc/ORVDSK_1.0", {.body = kToc});
    HelpCenter::init(app_, cfg_);
    auto c = HelpCenter::global(*app_);
    ASSERT_TRUE(c->table_of_contents().has_value());
    const auto& toc = *c->table_of_contents();
    // Four topics are served at the top level and the landing page is dropped with its child,
    // which leaves three.
    ASSERT_EQ(toc.size(), 3u);
    EXPECT_EQ(toc[0].topic_id, "started");
    EXPECT_EQ((*toc[0].topics)[1].topic_id, "dummy-landing-page-id");  // kept below the top level
    ASSERT_TRUE(c->topics().has_value());
    // The index leaves the landing page's id out at every level, although the nested one stays in
    // the table above.
    EXPECT_FALSE(c->topics()->contains("dummy-landing-page-id"));
    EXPECT_FALSE(c->topics()->contains("hidden"));
    EXPECT_EQ(c->topics()->at("dup").label, "Second dup");
    EXPECT_TRUE(c->topics()->contains("preferences-limit-bandwidth-usage"));

    auto answer = call("load_help_center");
    ASSERT_TRUE(answer.ok) << answer.json;
    auto j = json::parse(answer.json);
    // The popular list keeps its five places whatever the table holds: an id the index lacks is
    // answered as "not_found_article" with a null icon. Here the first place has no topic in
    // `kToc`, while the second finds its own and takes the href "p/bw.htm" from it.
    ASSERT_EQ(j["popularTopics"].size(), 5u);
    EXPECT_EQ(j["popularTopics"][0]["topicId"], "not_found_article");
    EXPECT_TRUE(j["popularTopics"][0]["icon"].is_null());
    EXPECT_EQ(j["popularTopics"][1]["topicId"], "preferences-limit-bandwidth-usage");
    EXPECT_EQ(j["popularTopics"][1]["icon"], "Network_3");
    EXPECT_EQ(j["popularTopics"][1]["href"], "p/bw.htm");
    EXPECT_EQ(j["whatsNewTopics"][0]["topicId"], "started-what-is-new-in-orvane-desktop");
    EXPECT_TRUE(j["whatsNewTopics"][0]["image"].get<std::string>().starts_with("data:image/jpeg;base64,"));
    EXPECT_EQ(j["tableOfContents"].size(), 3u);
    EXPECT_EQ(j["baseUrl"], cfg_.api_root);
    // Checked on the raw text, since a parsed `json` object sorts its keys and no longer shows the
    // order they were written in.
    EXPECT_EQ(answer.json.rfind("{\"popularTopics\":", 0), 0u);
}

TEST_F(HelpCenterTest, UnreachableOrFailingServiceStillRegistersAnEmptyHelpCentre) {
    stub_->route("/docs/api/v1/toc/ORVDSK_1.0", {.status = 503, .body = "busy"});
    // The capture starts before `init`, because the failure is logged during that call.
    telemetry::LogCapture logs(telemetry::Level::Error);
    HelpCenter::init(app_, cfg_);
    EXPECT_TRUE(logs.contains("Failed to load help center table of contents: Table of contents request failed: " + cfg_.api_root +
                              "/toc/ORVDSK_1.0"));
    auto answer = call("load_help_center");
    auto j = json::parse(answer.json);
    // With no index to look in, each popular topic falls back to the placeholder, and the table is
    // answered as an empty array, not null.
    for (const auto& t : j["popularTopics"]) {
        EXPECT_EQ(t["topicId"], "not_found_article");
        EXPECT_TRUE(t["icon"].is_null());
    }
    EXPECT_TRUE(j["whatsNewTopics"][0]["image"].is_null());
    EXPECT_EQ(j["tableOfContents"], json::array());
}

TEST_F(HelpCenterTest, SearchEncodesTheQueryAndReadsTheTopicOfEachHit) {
    HelpCenter::init(app_, cfg_);
    // In the first hit the first `topic` parameter wins and is decoded, so "topic=a%20b&topic=c"
    // gives "/help/a b". The others give a bare "/help/": no address, a relative address even
    // though it names a topic, and a hit without `url`. A missing title becomes an empty string.
    stub_->route("/docs/api/v1/search",
                 {.body = R"({"topics":[{"url":"https://d.example/x?topic=a%20b&topic=c","title":"First"},
                                        {"title":"No url"},{"url":"/relative?topic=x"},{"fullurl":"https://d.example/y?q=1","title":"Y"}]})"});
    auto answer = call("search_help_center", {{"query", "bandwidth & more#x"}});
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, R"({"topics":[{"path":"/help/a b","title":"First"},{"path":"/help/","title":"No url"},)"
                           R"({"path":"/help/","title":""},{"path":"/help/","title":"Y"}]})");
    auto j = stub_->journal();
    ASSERT_FALSE(j.empty());
    // The query is form-encoded: a space becomes "+", "&" becomes "%26" and "#" becomes "%23", so
    // typed text can neither add a parameter nor cut the address short.
    EXPECT_EQ(j.back()["path"], "/docs/api/v1/search?query=bandwidth+%26+more%23x&products=ORVDSK_1.0");
    call("search_help_center", {{"query", ""}});
    EXPECT_EQ(stub_->journal().back()["path"], "/docs/api/v1/search?query=&products=ORVDSK_1.0");

    // The hits above show that `url` and `title` may be absent, so it is the number in `readTime`
    // that makes the whole answer unreadable.
    stub_->route("/docs/api/v1/search", {.body = R"({"topics":[{"readTime":300}]})"});
    EXPECT_EQ(call("search_help_center", {{"query", "x"}}), (commands::Answer{false, R"("Failed to deserialize search response.")"}));
}

TEST_F(HelpCenterTest, ArticlesAreFetchedByCheckedPathAndErrorStatusesFail) {
    HelpCenter::init(app_, cfg_);
    // The route is written in encoded form, as the command sends "p/bw x.htm" with its space as
    // "%20".
    stub_->route("/docs/api/v1/content/p/bw%20x.htm", {.headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = "<p>ok</p>"});
    EXPECT_EQ(call("get_help_center_content", {{"href", "p/bw x.htm"}}), (commands::Answer{true, R"("<p>ok</p>")"}));
    // The body of an error page is not passed on as an article; the answer names the address
    // instead.
    stub_->route("/docs/api/v1/content/gone.htm", {.status = 404, .body = "<p>not found page</p>"});
    auto missing = call("get_help_center_content", {{"href", "gone.htm"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.json, json("Failed to get help article content: " + cfg_.api_root + "/content/gone.htm").dump());
    const auto before = stub_->journal().size();
    // One case for each kind of refusal: an absolute URL, a parent segment, a "." segment, a
    // query, a fragment, a backslash and a control character.
    for (const char* bad : {"https://evil.example/x", "../secret", "a/./b", "a?b", "a#b", "a\\b", "a\nb"}) {
        auto r = call("get_help_center_content", {{"href", bad}});
        EXPECT_FALSE(r.ok) << bad;
    }
    EXPECT_EQ(stub_->journal().size(), before);  // nothing was sent
}

TEST_F(HelpCenterTest, FeedbackIsPostedAsJsonAndAlwaysAnswersNull) {
    HelpCenter::init(app_, cfg_);
    telemetry::LogCapture log(telemetry::Level::Error);
    // An answer outside 200-299 is logged as a failed submission; a success logs nothing.
    for (int status : {500, 404, 204}) {
        stub_->route("/docs/api/v1/feedback", {.status = status});
        // 204 comes last, so without this the lines logged for 500 and 404 would still be there
        // when the test checks that a success logs nothing.
        log.clear();
        auto answer = call("submit_help_center_feedback", {{"data", {{"message", "m"}, {"helpful", false}, {"topicId", "t"}}}});
        EXPECT_EQ(answer, (commands::Answer{true, "null"}));
        auto j = stub_->journal().back();
        EXPECT_EQ(j["method"], "POST");
        EXPECT_EQ(j["headers"]["content-type"], "application/json");
        // Compared as text, which fixes the order of the members too. Optional fields the caller
        // left out are sent as null, not omitted.
        EXPECT_EQ(j["body"], R"({"message":"m","helpful":false,"topicId":"t","key":null,"href":null,"lang":null,"email":null,"title":null})");
        const std::string expected = "help_center: Failed to submit help center feedback: HTTP status client error (" +
                                     std::to_string(status) + ") for url (" + cfg_.api_root + "/feedback)";
        if (status == 204) {
            EXPECT_FALSE(log.contains("Failed to submit help center feedback")) << status;
        } else {
            EXPECT_TRUE(log.contains(expected)) << status;
        }
    }
    // Data lacking both `helpful` and `topicId` is refused as an argument, unlike a failed post,
    // which still answers null.
    auto bad = call("submit_help_center_feedback", {{"data", {{"message", "m"}}}});
    EXPECT_FALSE(bad.ok);
}

// A documentation service that sends its head and then two bytes a second: the search, the article
// and the feedback, asked at once, each end when the stall window (scaled down to 1 s) passes without
// 1 KiB, with a text that says the service stalled, and their connections are closed.
TEST_F(HelpCenterTest, SearchArticleAndFeedbackEndWhenTheServiceStalls) {
    use_stall_window(std::chrono::seconds(1));
    HelpCenter::init(app_, cfg_);
    // Drops what `init` requested, so that the last check compares hangups with the three requests
    // below alone.
    stub_->clear_journal();
    for (const char* path : {"/docs/api/v1/search", "/docs/api/v1/content/a.htm", "/docs/api/v1/feedback"})
        stub_->route(path, {.trickle = 0.5, .trickle_for = 60});
    telemetry::LogCapture log(telemetry::Level::Error);
    // The order here is the order of `calls` and `answers`, which the checks below index by
    // number.
    const std::vector<std::pair<std::string, json>> asked = {
        {"search_help_center", {{"query", "x"}}},
        {"get_help_center_content", {{"href", "a.htm"}}},
        {"submit_help_center_feedback", {{"data", {{"message", "m"}, {"helpful", true}, {"topicId", "t"}}}}}};
    std::vector<core::executor::JoinHandle<commands::Answer>> calls;
    // All three are spawned before any is waited for, so their stall windows run side by side.
    for (const auto& [name, args] : asked) calls.push_back(core::executor::spawn(commands::call(app_, name, args)));
    // Polled rather than joined, so that a request that never ends fails the test instead of
    // blocking it.
    const bool ended = testutil::eventually([&] {
        for (const auto& c : calls)
            if (!c.is_finished()) return false;
        return true;
    });
    if (!ended)
        for (auto& c : calls) c.abort();  // still waiting: the old behaviour, reported below
    std::vector<commands::Answer> answers;
    // An aborted call has no answer to give, so a placeholder keeps the positions in `answers`
    // aligned.
    for (auto& c : calls) answers.push_back(core::executor::block_on(c.join()).value_or(commands::Answer{false, "still pending"}));
    ASSERT_TRUE(ended) << "a help request was still waiting for the trickling service";
    // The caller is told only which address failed; the reason, a stall, goes to the log.
    EXPECT_EQ(answers[0], (commands::Answer{false, json("Failed to get search results: " + cfg_.api_root +
                                                        "/search?query=x&products=ORVDSK_1.0")
                                                       .dump()}));
    EXPECT_EQ(answers[1], (commands::Answer{false, json("Failed to get help article content: " + cfg_.api_root + "/content/a.htm").dump()}));
    EXPECT_EQ(answers[2], (commands::Answer{true, "null"}));
    for (const char* what : {"Failed to search help center: Failed to get search results: ", "Failed to get article content: ",
                             "Failed to submit help center feedback: "}) {
        // Both texts must be on one line, so a stall logged for one request cannot pass for
        // another.
        bool found = false;
        for (const auto& line : log.lines())
            found = found || (line.find(what) != std::string::npos &&
                              line.find("the service stalled: it sent less than 1 KiB in 1 s") != std::string::npos);
        EXPECT_TRUE(found) << what;
    }
    // Every request that reached the service (on a busy machine one may not have within the limit)
    // has its connection closed.
    EXPECT_TRUE(testutil::eventually([&] { return stub_->hangups().size() == stub_->journal().size(); }));
}

// An article that comes slowly but steadily arrives whole, however long it takes: 60 KB at 20 KB/s
// with the stall window scaled down to 1 s (as 900 KB at 20 KB/s would against the 30 s window), where
// a limit in all of that window would have cut it.
TEST_F(HelpCenterTest, ASlowSteadyArticleArrivesWhole) {
    use_stall_window(std::chrono::seconds(1));
    HelpCenter::init(app_, cfg_);
    std::string article = "<html><body>";
    for (int i = 0; article.size() < 60000; ++i) article += fmt::format("<p>Paragraph {} of a long article.</p>\n", i);
    article += "</body></html>";
    // 60,000 bytes in pieces of 4,000 make about 15 pieces, 0.2 s apart: some 3 s in all, three
    // times the stall window, while each second still brings about 20,000 bytes, far above the 1
    // KiB floor.
    stub_->route("/docs/api/v1/content/long.htm",
                 {.headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = article, .chunk = 4000, .pace = 0.2});
    const auto started = std::chrono::steady_clock::now();
    auto answer = call("get_help_center_content", {{"href", "long.htm"}});
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(json::parse(answer.json), article);
    // Shows that the stub really paced the article: had it come at once, the test would prove
    // nothing about slow transfers. The 2 s bound leaves room below the expected 3 s.
    EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST(ContentPath, RefusesWhatCouldLeaveTheContentTreeAndEncodesTheRest) {
    // Slashes stay as separators, while "%" itself is encoded, so a path that arrives already
    // encoded is encoded a second time.
    EXPECT_EQ(content_path("a/b c/d%e.htm").value(), "a/b%20c/d%25e.htm");
    // A colon in the first segment could be read as the end of a URL scheme, so it is refused
    // there; after a slash it cannot be, and passes.
    EXPECT_EQ(content_path("guide:intro").error().display().find("Refused"), 0u);
    EXPECT_TRUE(content_path("dir/guide:intro").has_value());
}

}  // namespace
