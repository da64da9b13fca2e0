// The activity subscription over WebSocket: filtered by application, unsubscription, lag.
#include <algorithm>

#include "fixture.hpp"
#include "telemetry/capture.hpp"

namespace {

using namespace rpctest;

rpc_api::TransferActivity activity(std::string app_id, std::string payload,
                                   rpc_api::TransferActivity::Kind kind = rpc_api::TransferActivity::Kind::TransferUpdated) {
    rpc_api::TransferActivity a;
    a.kind = kind;
    a.app_id = std::move(app_id);
    a.payload = std::make_shared<const std::expected<std::string, std::string>>(std::move(payload));
    return a;
}

class Activity : public ServerFixture {
protected:
    // Subscribes and answers the subscription identifier.
    std::uint64_t subscribe(WsClient& ws, const std::string& params, int id = 1) {
        ws.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"subscribe_transfer_activity","params":)" +
                params + "}");
        auto answer = ws.recv();
        EXPECT_TRUE(answer.has_value());
        if (!answer) return 0;
        auto v = parse(*answer);
        EXPECT_TRUE(v.contains("result")) << *answer;
        EXPECT_EQ(v["id"], id);
        return v.value("result", std::uint64_t{0});
    }
    // Waits until the server has as many subscriptions reading as expected.
    void wait_for_receivers(std::size_t n) {
        ASSERT_TRUE(eventually([&] { return server()->activity().receiver_count() == n; }));
    }
};

TEST_F(Activity, NotificationsReachOnlyTheSameApplication) {
    trust("site.example");
    const auto port = start();
    WsClient mine(port, "https://site.example"), other(port, "https://site.example");
    const auto id = subscribe(mine, R"({"appId":"app-1"})");
    EXPECT_LT(id, std::uint64_t{1} << 53);
    subscribe(other, R"(["APP-1"])");
    wait_for_receivers(2);

    server()->notify(activity("app-2", R"({"type":"transferUpdated","data":{"transfers":[{"uuid":"x"}]}})"));
    server()->notify(activity("app-1", R"({"type":"transferUpdated","data":{"transfers":[{"uuid":"a"}]}})"));
    auto n = mine.recv();
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, R"({"jsonrpc":"2.0","method":"transfer_activity","params":{"subscription":)" + std::to_string(id) +
                      R"(,"result":{"type":"transferUpdated","data":{"transfers":[{"uuid":"a"}]}}}})");
    EXPECT_FALSE(other.recv(300ms).has_value());
}

// The program exits while a page is subscribed, before the server has acted on its own stop: what the
// subscription held is let go and the page's connection ends, in the process that goes on (tests, and
// the leak checks of the sanitized build).
TEST_F(Activity, AnExitWhileAPageIsSubscribedLetsGoOfTheSubscriptionAndEndsItsConnection) {
    trust("site.example");
    const auto port = start();
    WsClient page(port, "https://site.example");
    subscribe(page, R"(["app"])");
    wait_for_receivers(1);
    // A reader of the server's activity of our own: once the server and every task that sends on its
    // channel have gone, it reads the channel's end.
    auto watcher = server()->activity().subscribe("app");
    telemetry::LogCapture cap(telemetry::Level::Info);
    hold_workers_until_the_runtime_ends();
    end_runtime();
    // The subscription's task has ended: its span closes with it.
    EXPECT_TRUE(std::ranges::any_of(cap.lines(), [](const std::string& line) {
        return line.find("New subscription") != std::string::npos && line.find(": close") != std::string::npos;
    }));
    EXPECT_TRUE(std::holds_alternative<rpc_api::ActivityChannel::Closed>(watcher.take()));
    EXPECT_TRUE(eventually([&] { return page.ended(); }));
}

TEST_F(Activity, UnsubscribeAnswersByShapeAndEndsTheSubscription) {
    trust("site.example");
    const auto port = start();
    WsClient ws(port, "https://site.example");
    const auto id = subscribe(ws, R"(["app"])");
    wait_for_receivers(1);
    telemetry::LogCapture cap(telemetry::Level::Info);
    const std::string sid = std::to_string(id);
    struct Case {
        std::string params;
        bool answer;
    };
    const Case cases[] = {
        {R"({"subscriptionId":)" + sid + "}", false},
        {"[" + sid + ",1]", false},
        {"[]", false},
        {"[" + sid + "]", true},
        {"[" + sid + "]", false},
    };
    int request = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        ws.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(request) +
                R"(,"method":"unsubscribe_transfer_activity","params":)" + c.params + "}");
        auto answer = ws.recv();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(parse(*answer)["result"], c.answer);
        ++request;
    }
    wait_for_receivers(0);
    EXPECT_TRUE(cap.contains("Subscription closed"));
    server()->notify(activity("app", R"({"type":"transferUpdated"})"));
    EXPECT_FALSE(ws.recv(300ms).has_value());
}

TEST_F(Activity, SubscriptionNeedsItsParameterAndATrustedSite) {
    const auto port = start();
    WsClient ws(port, "https://unknown.example");
    ws.send(R"({"jsonrpc":"2.0","id":1,"method":"subscribe_transfer_activity","params":["app"]})");
    EXPECT_EQ(parse(*ws.recv())["error"]["code"], -32001);
    trust("unknown.example");
    ws.send(R"({"jsonrpc":"2.0","id":2,"method":"subscribe_transfer_activity"})");
    auto answer = parse(*ws.recv());
    EXPECT_EQ(answer["error"]["code"], -32602);
    EXPECT_EQ(answer["error"]["data"], "No more params");
}

// The window saves the trusted hosts without a site: that site's page hears of no transfer any more,
// and learns that its subscription ended; a site still trusted, and one the person let through in this
// run though no trusted-host entry can name it, read on.
TEST_F(Activity, ASiteTakenOffTheTrustedHostsLosesItsSubscription) {
    trust("gone.example");
    trust("kept.example");
    platform_->dialogs().answer_message_choice(true);  // "Yes" for the one site no entry can name
    const auto port = start();
    struct Page {
        const char* origin;
        bool ended;
        std::unique_ptr<WsClient> ws;
        std::uint64_t id = 0;
    };
    Page pages[] = {
        {"https://gone.example", true},
        {"https://kept.example", false},
        {"https://under_score.example", false},
    };
    for (auto& p : pages) {
        p.ws = std::make_unique<WsClient>(port, p.origin);
        p.id = subscribe(*p.ws, R"(["app"])");
    }
    wait_for_receivers(3);
    ASSERT_EQ(platform_->message_dialogs().size(), 1u);

    // The window's save: the whole record, its trusted hosts without gone.example.
    auto store = user_settings::UserSettingsStore::global(*app_);
    auto record = store->get();
    record.allowlist = user_settings::TrustedHostSettings::from_texts({"kept.example"});
    ASSERT_TRUE(core::executor::block_on(store->update(std::move(record))));

    auto last = pages[0].ws->recv();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(*last, R"({"jsonrpc":"2.0","method":"transfer_activity","params":{"subscription":)" +
                         std::to_string(pages[0].id) + R"(,"error":"site no longer trusted"}})");
    wait_for_receivers(2);
    server()->notify(activity("app", R"({"type":"transferUpdated","data":{"transfers":[{"uuid":"later"}]}})"));
    for (auto& p : pages) {
        SCOPED_TRACE(p.origin);
        auto n = p.ws->recv(p.ended ? 300ms : testutil::kPatience);
        EXPECT_EQ(n.has_value(), !p.ended);
        if (n) { EXPECT_NE(n->find("later"), std::string::npos); }
    }
    // Its next guarded call is asked about again.
    platform_->dialogs().answer_message_choice(false);
    pages[0].ws->send(R"({"jsonrpc":"2.0","id":7,"method":"subscribe_transfer_activity","params":["app"]})");
    auto again = pages[0].ws->recv();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(parse(*again)["error"]["code"], -32001);
}

TEST_F(Activity, ASlowReaderLosesItsSubscriptionWithALastError) {
    trust("site.example");
    const auto port = start();
    WsClient slow(port, "https://site.example");
    const auto id = subscribe(slow, R"(["app"])");
    wait_for_receivers(1);
    telemetry::LogCapture cap(telemetry::Level::Warn);
    slow.pause_reading();
    // Big payloads fill the socket buffers and the connection's queue; then the channel overflows.
    const std::string big(16 * 1024, 'x');
    for (int i = 0; i < 3000; ++i) server()->notify(activity("app", "\"" + big + "\""));
    slow.resume_reading();
    std::optional<std::string> last;
    for (;;) {
        auto m = slow.recv(5s);
        if (!m) break;
        if (m->find("\"error\"") != std::string::npos) {
            last = m;
            break;
        }
    }
    ASSERT_TRUE(last.has_value());
    auto v = parse(*last);
    EXPECT_EQ(v["method"], "transfer_activity");
    EXPECT_EQ(v["params"]["subscription"], id);
    EXPECT_TRUE(v["params"]["error"].get<std::string>().starts_with("channel lagged by "));
    EXPECT_TRUE(cap.contains("Error on activity channel: Lagged("));
    wait_for_receivers(0);
}

}  // namespace
