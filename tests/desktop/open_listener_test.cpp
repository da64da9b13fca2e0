// The open listener: session links recorded for the JSON-RPC server, other links sent to the front-end.
#include <gtest/gtest.h>

#include "core/app_state.hpp"
#include "desktop/headless_platform.hpp"
#include "desktop/open_listener.hpp"
#include "rpc_api/rpc_api.hpp"
#include "support/env_var.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/capture.hpp"

namespace {

using nlohmann::json;

// Builds the app around a headless platform, with the RPC server stored as an app global before
// the listener is registered. Tests then feed in links and look at two outcomes: a session known
// to the server, or an event for the front-end.
class OpenListener : public ::testing::Test {
protected:
    OpenListener() : config_("XDG_CONFIG_HOME", home_.path().c_str()), rt_({.worker_threads = 2}), guard_(rt_.enter()) {
        platform_ = std::make_shared<desktop::HeadlessPlatform>();
        app_ = core::AppState::create(platform_, nullptr);
        server_ = std::make_shared<rpc_api::JsonRpcServer>(app_, rpc_api::RpcServerConfig{});
        app_->insert_global(server_);
        desktop::register_open_listener(app_);
    }
    // A second start delivers its link as this framework event.
    void open(const std::string& payload) { platform_->emit_event({"deep-link://new-url", std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json::parse(payload))}); }
    // Skips the event and its JSON parse, which would throw on malformed text, so broken payloads
    // can reach the handler.
    void open_raw(std::string_view payload) { desktop::handle_open_url(app_, payload); }
    // Reads the platform's record of emitted events, so the result covers the whole test so far,
    // in order.
    std::vector<std::string> handed_to_frontend() const {
        std::vector<std::string> out;
        for (const auto& e : platform_->emitted_events())
            if (e.name == "zelmora-orvane://protocol-handler") out.push_back(e.payload->get<std::string>());
        return out;
    }

    // Order matters: config_ needs the path of home_, and guard_ needs rt_. Destruction runs
    // backwards, so the server, app and platform members are released while the runtime is still
    // entered.
    testutil::TempDir home_;
    testutil::EnvVar config_;
    core::executor::Runtime rt_;
    core::executor::Runtime::EnterGuard guard_;
    std::shared_ptr<desktop::HeadlessPlatform> platform_;
    std::shared_ptr<core::AppState> app_;
    std::shared_ptr<rpc_api::JsonRpcServer> server_;
};

TEST_F(OpenListener, SessionLinksAreRecordedInOrderAndNeverSentToTheFrontEnd) {
    telemetry::LogCapture logs(telemetry::Level::Info);
    open(R"(["orvane://connect?session_id=s1&app_id=a1"])");
    EXPECT_TRUE(logs.contains("Found session info parameters."));
    EXPECT_TRUE(server_->has_session("a1", "s1"));
    EXPECT_FALSE(server_->has_session("a1", "s2"));
    EXPECT_FALSE(server_->has_session("a2", "s1"));
    open(R"(["orvane://connect?session_id=s1&app_id=a1"])");
    open(R"(["orvane://connect?session_id=s2&app_id=a1"])");
    EXPECT_TRUE(server_->has_session("a1", "s2"));
    // With a repeated parameter the last value wins, so b is recorded and a is not.
    open(R"(["orvane://x?session_id=a&session_id=b&app_id=c"])");
    EXPECT_TRUE(server_->has_session("c", "b"));
    EXPECT_FALSE(server_->has_session("c", "a"));
    // Both %20 and + decode to a space, giving the app id "a b c".
    open(R"(["orvane://x?app_id=a%20b+c&session_id=s"])");
    EXPECT_TRUE(server_->has_session("a b c", "s"));
    // Escapes that are no UTF-8 read as U+FFFD, as a page's own form decoding has them: the session
    // can be matched.
    open(R"(["orvane://x?app_id=u&session_id=%FF%FEz"])");
    // Each of the bytes FF and FE turns into its own U+FFFD, written EF BF BD in UTF-8, and the z
    // stays.
    EXPECT_TRUE(server_->has_session("u", "\xEF\xBF\xBD\xEF\xBF\xBDz"));
    EXPECT_TRUE(handed_to_frontend().empty());
}

// A link needs both session_id and app_id to count as a session; with one alone it goes to the
// front-end like any other.
TEST_F(OpenListener, OtherLinksGoToTheFrontEndAndBadPayloadsAreDropped) {
    for (const char* link : {"orvane://x?session_id=s", "orvane://x?app_id=a", "orvane://x", "orvane://oauth?code=c&state=st"})
        open(json::array({link}).dump());
    EXPECT_EQ(handed_to_frontend(),
              (std::vector<std::string>{"orvane://x?session_id=s", "orvane://x?app_id=a", "orvane://x", "orvane://oauth?code=c&state=st"}));
    // Only the first of two links counts.
    open(R"(["orvane://first", "orvane://second?session_id=s&app_id=a"])");
    EXPECT_EQ(handed_to_frontend().back(), "orvane://first");
    EXPECT_FALSE(server_->has_session("a", "s"));
    const auto count = handed_to_frontend().size();
    // One bad element spoils the whole list, even after a good first link. A bare string, a number
    // in the list and text after the array are refused too.
    for (std::string_view bad : {"[]", "not json", R"(["not a url"])", R"(["orvane://ok", "::bad"])", R"("orvane://x")",
                                 R"(["orvane://x"] trailing)", R"([1])"})
        open_raw(bad);
    EXPECT_EQ(handed_to_frontend().size(), count);
    open_raw("  [\"orvane://spaced\"]  ");
    EXPECT_EQ(handed_to_frontend().back(), "orvane://spaced");
    // The front-end gets the link as the parser writes it: the scheme in lower case.
    open(json::array({"ORVANE://CB?x=1"}).dump());
    // Only the scheme changes; CB keeps its capitals.
    EXPECT_EQ(handed_to_frontend().back(), "orvane://CB?x=1");
}

}  // namespace
