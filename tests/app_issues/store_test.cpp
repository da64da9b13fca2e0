#include <gtest/gtest.h>

#include <thread>

#include "app_issues/app_issues.hpp"
#include "core/app_state.hpp"
#include "desktop/headless_platform.hpp"
#include "support/env_var.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/capture.hpp"

namespace {

using namespace app_issues;
using nlohmann::json;
using std::chrono::nanoseconds;

Timestamp at(std::int64_t seconds, std::int64_t ns = 0) { return Timestamp(nanoseconds(seconds * 1'000'000'000 + ns)); }

TEST(IssueTime, FewestExactFractionDigitsAndNoneOnWholeSeconds) {
    const std::int64_t t = 1'700'000'000;  // 2023-11-14T22:13:20Z
    struct Case {
        std::int64_t ns;
        const char* text;
    } cases[] = {
        {0, "2023-11-14T22:13:20Z"},
        {500'000'000, "2023-11-14T22:13:20.500Z"},
        {123'000, "2023-11-14T22:13:20.000123Z"},
        {120'000'000, "2023-11-14T22:13:20.120Z"},
        {1, "2023-11-14T22:13:20.000000001Z"},
        {999'999'900, "2023-11-14T22:13:20.999999900Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(rfc3339(at(t, c.ns)), c.text);
    EXPECT_EQ(rfc3339(at(0)), "1970-01-01T00:00:00Z");
}

TEST(IssueRecord, JsonMembersInOrderMetadataOnlyWhenPresent) {
    AppIssue plain = AppIssue::create("Boom");
    plain.created_at = at(1'700'000'000);
    EXPECT_EQ(plain.to_json().dump(),
              R"({"created_at":"2023-11-14T22:13:20Z","primary_message":"Boom","secondary_message":null,"source":"APP"})");

    auto id = foundation::Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8").value();
    AppIssue account = AppIssue::create(std::string(kTokenRefreshMessage)).with_metadata("account_id", id);
    account.source = IssueSource::Account;
    account.secondary_message = "401 Unauthorized";
    account.created_at = at(1'700'000'000, 250'000'000);
    account = std::move(account).with_metadata("b", 2).with_metadata("b", 3);
    EXPECT_EQ(account.to_json().dump(),
              R"({"created_at":"2023-11-14T22:13:20.250Z","metadata":{"account_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","b":3},)"
              R"("primary_message":"Failed to refresh account credentials. Check the account URL or your network connection.",)"
              R"("secondary_message":"401 Unauthorized","source":"ACCOUNT"})");
    EXPECT_NE(account.debug().find("AppIssue { source: Account, primary_message: "), std::string::npos);
}

TEST(IssueRecord, UnwritableMetadataIsLoggedAndLeftOut) {
    telemetry::LogCapture logs(telemetry::Level::Error);
    AppIssue issue = AppIssue::create("x").with_metadata("ok", 1).with_metadata("bad", std::string("\xff\xfe"));
    EXPECT_EQ(issue.metadata.size(), 1u);
    EXPECT_TRUE(issue.metadata.contains("ok"));
    EXPECT_TRUE(logs.contains("Failed to serialize issue metadata"));
    EXPECT_TRUE(logs.contains("key=\"bad\"") || logs.contains("key: \"bad\"") || logs.contains("bad"));
}

class Store : public ::testing::Test {
protected:
    Store() : config_("XDG_CONFIG_HOME", home_.path().c_str()), rt_({.worker_threads = 2}), guard_(rt_.enter()) {
        platform_ = std::make_shared<desktop::HeadlessPlatform>();
        app_ = core::AppState::create(platform_, nullptr);
        AppIssues::start(app_);
    }
    std::vector<json> issue_events() const {
        std::vector<json> out;
        for (const auto& e : platform_->emitted_events())
            if (e.name == "zelmora-orvane://issues-updated") out.push_back(json::parse(e.payload->dump()));
        return out;
    }
    testutil::TempDir home_;
    testutil::EnvVar config_;
    core::executor::Runtime rt_;
    core::executor::Runtime::EnterGuard guard_;
    std::shared_ptr<desktop::HeadlessPlatform> platform_;
    std::shared_ptr<core::AppState> app_;
};

TEST_F(Store, SameKeyReplacesAndMovesToTheEndDifferentKeysAccumulateOrderedByTime) {
    auto key_a = IssueKey::of("account-a", kTokenRefreshIssue);
    auto key_b = IssueKey::of("account-b", kTokenRefreshIssue);
    AppIssue first = AppIssue::create("first");
    first.created_at = at(100);
    AppIssue second = AppIssue::create("second");
    second.created_at = at(50);  // older, added later
    AppIssue third = AppIssue::create("third");
    third.created_at = at(200);
    AppIssues::add(*app_, key_a, first);
    AppIssues::add(*app_, key_b, second);
    AppIssues::add(*app_, key_a, third);  // replaces "first"

    auto events = issue_events();
    ASSERT_EQ(events.size(), 3u);
    ASSERT_EQ(events[1]["issues"].size(), 2u);
    EXPECT_EQ(events[1]["issues"][0]["primary_message"], "second");  // ordered by time, not by addition
    ASSERT_EQ(events[2]["issues"].size(), 2u);
    EXPECT_EQ(events[2]["issues"][0]["primary_message"], "second");
    EXPECT_EQ(events[2]["issues"][1]["primary_message"], "third");
    // The store itself keeps the order of addition.
    auto stored = AppIssues::global(*app_)->issues();
    EXPECT_EQ(stored[0].primary_message, "second");
    EXPECT_EQ(stored[1].primary_message, "third");
}

TEST_F(Store, KeysOfOtherFormOrKindDoNotMatchAndEqualTimesKeepStoreOrder) {
    auto store = AppIssues::global(*app_);
    for (auto [key, name] : {std::pair{IssueKey::app(kDatabaseIssue), "db"}, std::pair{IssueKey::of("s", kSyncIssue), "sync"},
                             std::pair{IssueKey::of("s", kInboxCheckIssue), "inbox"}}) {
        AppIssue i = AppIssue::create(name);
        i.created_at = at(7);
        AppIssues::add(*app_, key, i);
    }
    store->remove_matching(IssueKey::of("S", kSyncIssue));  // subjects compare byte for byte
    store->remove_matching(IssueKey::of(std::string(), kDatabaseIssue));
    EXPECT_EQ(store->issues().size(), 3u);
    const auto before = issue_events().size();
    store->remove_matching(IssueKey::of("s", kSyncIssue));
    EXPECT_EQ(issue_events().size(), before);  // removal announces nothing
    store->publish();
    auto last = issue_events().back();
    ASSERT_EQ(last["issues"].size(), 2u);
    EXPECT_EQ(last["issues"][0]["primary_message"], "db");
    EXPECT_EQ(last["issues"][1]["primary_message"], "inbox");
}

TEST_F(Store, ClearThenPublishAnnouncesTheEmptyListAndAddLogsTheIssue) {
    telemetry::LogCapture logs(telemetry::Level::Debug);
    AppIssues::add(*app_, IssueKey::app(kDatabaseIssue), AppIssue::create(std::string(kDatabaseMessage)));
    EXPECT_TRUE(logs.contains("Showing app issue: AppIssue { source: App"));
    auto store = AppIssues::global(*app_);
    store->clear();
    store->publish();
    EXPECT_EQ(issue_events().back().dump(), R"({"issues":[]})");
}

TEST_F(Store, ConcurrentRaisersKeepOneIssuePerKey) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < 50; ++i)
                AppIssues::add(*app_, IssueKey::of("acct-" + std::to_string(i % 5), kInboxCheckIssue),
                               AppIssue::create("t" + std::to_string(t)));
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(AppIssues::global(*app_)->issues().size(), 5u);
}

}  // namespace
