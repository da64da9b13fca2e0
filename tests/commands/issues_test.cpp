// window_ready and dismiss_app_issues against the real issue store.
#include <gtest/gtest.h>

#include "app_issues/app_issues.hpp"
#include "commands/dispatcher.hpp"
#include "core/app_state.hpp"
#include "db/database.hpp"
#include "desktop/headless_platform.hpp"
#include "support/env_var.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;

// Runs commands through the dispatcher on a headless platform and checks them by the events that
// platform recorded. Members are built in declaration order: the folder before the variable that
// points at it, the runtime before the guard that enters it.
class IssueCommands : public ::testing::Test {
protected:
    IssueCommands() : config_("XDG_CONFIG_HOME", home_.path().c_str()), rt_({.worker_threads = 2}), guard_(rt_.enter()) {
        platform_ = std::make_shared<desktop::HeadlessPlatform>();
        app_ = core::AppState::create(platform_, nullptr);
        app_issues::AppIssues::start(app_);
    }
    // The flag is global rather than part of the app state, so a test that raised it would
    // otherwise pass it on to the next.
    ~IssueCommands() override { db::DATABASE_FALLBACK.store(false); }
    commands::Answer call(std::string name) {
        return core::executor::block_on(commands::call(app_, std::move(name), json::object()));
    }
    // The payloads of the issue events in the order they were emitted, so a test can index them by
    // step.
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

TEST_F(IssueCommands, WindowReadyWithoutFallbackAnnouncesTheCurrentList) {
    EXPECT_EQ(call("window_ready"), (commands::Answer{true, "null"}));
    auto events = issue_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].dump(), R"({"issues":[]})");
}

TEST_F(IssueCommands, WindowReadyTwiceWithFallbackKeepsOneDatabaseIssueAndDismissEmptiesIt) {
    db::DATABASE_FALLBACK.store(true);
    call("window_ready");
    call("window_ready");
    auto events = issue_events();
    // Index 0 and 2 are the adds, 1 and 3 the publishes that follow them.
    ASSERT_EQ(events.size(), 4u);  // add and publish, twice
    ASSERT_EQ(events[3]["issues"].size(), 1u);
    EXPECT_EQ(events[3]["issues"][0]["primary_message"], std::string(app_issues::kDatabaseMessage));
    EXPECT_EQ(events[3]["issues"][0]["source"], "APP");
    EXPECT_TRUE(events[3]["issues"][0]["secondary_message"].is_null());
    EXPECT_FALSE(events[3]["issues"][0].contains("metadata"));
    // The texts are compared as strings; the issue kept after the second call is no older than the
    // first one.
    EXPECT_GE(events[3]["issues"][0]["created_at"].get<std::string>(), events[1]["issues"][0]["created_at"].get<std::string>());

    EXPECT_EQ(call("dismiss_app_issues"), (commands::Answer{true, "null"}));
    EXPECT_EQ(issue_events().back().dump(), R"({"issues":[]})");
    // Dismissing an empty store still announces it.
    call("dismiss_app_issues");
    // Four events from the two window_ready calls plus one for each dismissal.
    EXPECT_EQ(issue_events().size(), 6u);
}

}  // namespace
