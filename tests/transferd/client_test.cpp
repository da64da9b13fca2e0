#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>

#include "support.hpp"
#include "support/eventually.hpp"
#include "transferd/requests.hpp"
#include "transferd.pb.h"
#include "transferd/wire.hpp"

using namespace tsupport;
using transferd::StreamItem;

namespace {

// Collects every item of a monitor stream, and whether it ended normally.
struct Collected {
    std::vector<StreamItem> items;
    bool clean_end = false;
};

core::executor::Task<std::expected<Collected, transferd::Status>> collect(transferd::TransferServiceClient client, std::string id) {
    auto stream = co_await client.monitor_transfers(transferd::monitor_request(id));
    if (!stream) co_return std::unexpected(stream.error());
    Collected c;
    for (;;) {
        auto item = co_await stream->next();
        if (!item) {
            c.clean_end = c.items.empty() || c.items.back().has_value();
            break;
        }
        c.items.push_back(std::move(*item));
    }
    co_return c;
}

json reply_raw(const std::string& hex_bytes) { return json{{"raw_hex", hex_bytes}}; }

// A daemon whose side of each connection starts speaking only `delay` after the connection was made, as a
// daemon on a loaded machine does: a relay on 127.0.0.1 in front of the real one. It relays one connection.
class SlowStart {
public:
    SlowStart(std::uint16_t upstream, std::chrono::milliseconds delay) : upstream_(upstream), delay_(delay) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        relay_ = std::thread([this] { relay(); });
    }
    ~SlowStart() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        if (relay_.joinable()) relay_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    static bool forward(int from, int to) {
        char buf[16384];
        const ssize_t n = ::recv(from, buf, sizeof buf, 0);
        return n > 0 && ::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
    }
    void relay() {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        const auto start = std::chrono::steady_clock::now();
        const int daemon = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(upstream_);
        if (::connect(daemon, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            while (!stop_) {
                // The daemon's bytes wait until the delay has passed; the client's go through at once.
                const bool speaking = std::chrono::steady_clock::now() - start >= delay_;
                pollfd fds[2] = {{client, POLLIN, 0}, {daemon, static_cast<short>(speaking ? POLLIN : 0), 0}};
                if (::poll(fds, 2, 20) < 0) break;
                if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !forward(client, daemon)) break;
                if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && !forward(daemon, client)) break;
            }
        }
        ::close(daemon);
        ::close(client);
    }

    std::uint16_t upstream_;
    std::chrono::milliseconds delay_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread relay_;
};

}  // namespace

TEST(Client, DaemonGoneRefusesEveryCall) {
    auto port = *transferd::probe_free_port();  // nobody listens there
    // Each call waits for the channel first; a short wait keeps the test short.
    auto client = *transferd::TransferServiceClient::connect_lazy("grpc://127.0.0.1:" + std::to_string(port),
                                                                  std::chrono::milliseconds(200));
    run([&]() -> core::executor::Task<void> {
        auto a = co_await client.start_transfer(transferd::start_request("{}", {}));
        auto b = co_await client.stop_transfer(transferd::stop_request("x"));
        auto c = co_await client.modify_transfer(transferd::modify_request("x", {}));
        auto d = co_await client.is_peer_reachable(transferd::peer_check_request("{}"));
        auto e = co_await client.monitor_transfers(transferd::monitor_request("x"));
        // Refused by the channel, which found no daemon; the peer check does not wait for the channel,
        // and the library finds none.
        for (auto code : {a ? 0 : a.error().code, b ? 0 : b.error().code, c ? 0 : c.error().code, e ? 0 : e.error().code})
            EXPECT_EQ(code, 2);
        EXPECT_EQ(d ? 0 : d.error().code, 14);
        auto started = co_await transferd::request_start(client, "{}", {});
        EXPECT_FALSE(started.has_value());
        if (!started) {
            EXPECT_EQ(transferd::start_failure_text(started.error()),
                      "The transfer service is not available. Please restart the application.");
        }
    }());
}

// Each round's channel is the only one, and its last reference often goes with a call finishing on
// the library's own thread; the next round starts a channel straight away. The process must survive.
TEST(Client, ChannelsComeAndGoWhileCallsFinish) {
    auto port = *transferd::probe_free_port();  // nobody listens there
    for (int round = 0; round < 40; ++round) {
        run([&]() -> core::executor::Task<void> {
            auto client = *transferd::TransferServiceClient::connect_lazy("grpc://127.0.0.1:" + std::to_string(port),
                                                                          std::chrono::milliseconds(0));
            auto stream = co_await client.monitor_transfers(transferd::monitor_request("x"));
            EXPECT_FALSE(stream.has_value());
            auto reply = co_await client.stop_transfer(transferd::stop_request("x"));
            EXPECT_FALSE(reply.has_value());
        }());
    }
}

// Calls made before the daemon listens wait for it (at most the channel's limit) and then go through.
TEST(Client, CallsWaitForADaemonThatIsStillStarting) {
    auto port = *transferd::probe_free_port();
    auto client = *transferd::TransferServiceClient::connect_lazy("grpc://127.0.0.1:" + std::to_string(port));
    std::vector<core::executor::JoinHandle<std::expected<transferd::msg::StopTransferResponse, transferd::Status>>> stops;
    std::vector<core::executor::JoinHandle<std::expected<Collected, transferd::Status>>> monitors;
    {
        auto g = runtime().enter();
        for (int i = 0; i < 20; ++i) {
            stops.push_back(core::executor::spawn(client.stop_transfer(transferd::stop_request("x" + std::to_string(i)))));
            monitors.push_back(core::executor::spawn(collect(client, "m" + std::to_string(i))));
        }
    }
    json replies = json::array();
    for (int i = 0; i < 20; ++i) replies.push_back({{"messages", json::array()}});
    StandIn daemon(json{{"replies", {{"MonitorTransfers", replies}}}}, port);
    ASSERT_TRUE(daemon.ready());
    for (auto& h : stops) {
        auto r = run(h.join());
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->has_value()) << (*r ? 0 : r->error().code);
    }
    for (auto& h : monitors) {
        auto r = run(h.join());
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->has_value()) << (*r ? 0 : r->error().code);
    }
}

TEST(Client, CopiesShareOneChannel) {
    auto client = *transferd::TransferServiceClient::connect_lazy("grpc://127.0.0.1:9");
    auto copy = client;
    EXPECT_EQ(copy.channel_identity(), client.channel_identity());
    EXPECT_EQ(copy.endpoint(), "grpc://127.0.0.1:9");
    for (const char* bad : {"http://127.0.0.1:9", "grpc://127.0.0.1", "grpc://localhost:9", "grpc://127.0.0.1:70000"})
        EXPECT_FALSE(transferd::TransferServiceClient::connect_lazy(bad).has_value()) << bad;
}

// Unary answers: status cases and what the request operations make of them.
TEST(Client, UnaryStatusCases) {
    const std::string stop_two_results = [] {
        transferd::api::StopTransferResponse r;
        r.add_stop_result()->set_transfer_id("a");
        auto* second = r.add_stop_result();
        second->mutable_error()->set_code(-5);
        second->mutable_error()->set_description("second failed");
        auto* third = r.add_stop_result();
        third->mutable_error()->set_code(9);
        return hex(r.SerializeAsString());
    }();
    StandIn daemon(json{{"replies",
                         {{"StopTransfer",
                           {{{"no_message", true}},
                            reply_raw(stop_two_results),
                            {{"stop_results", json::array()}},
                            reply_raw("1001"),                // field 2 as a varint
                            reply_raw("0a02ff00"),            // api_version not UTF-8
                            reply_raw("0001"),                // field number 0
                            reply_raw("0a01" "31" "9a0601" "00")}},  // unknown field 99 is skipped
                          {"StartTransfer",
                           {{{"daemon_status", 2}, {"then_status", {{"code", 9}, {"message", "late failure"}}}},
                            {{"status", {{"code", 7}, {"message", "denied"}}}},
                            {{"error", json::object()}},
                            {{"daemon_status", 4}}}},
                          {"ModifyTransfer",
                           {{{"daemon_status", 2}, {"error", {{"code", 3}, {"description", "rate refused"}}}},
                            {{"daemon_status", 4}}}}}}});
    ASSERT_TRUE(daemon.ready());
    auto client = daemon.client();
    run([&]() -> core::executor::Task<void> {
        // Stop.
        auto s1 = co_await transferd::request_stop(client, "a");
        EXPECT_EQ(s1.error().status()->code, 13);
        EXPECT_EQ(s1.error().status()->message, "Missing response message.");
        auto s2 = co_await transferd::request_stop(client, "a");
        CO_ASSERT(!(s2.has_value()));
        EXPECT_EQ(s2.error().display(), "The transferd operation failed with error code -5. second failed.");
        auto s3 = co_await transferd::request_stop(client, "a");
        EXPECT_TRUE(s3.has_value());
        auto s4 = co_await client.stop_transfer(transferd::stop_request("a"));
        EXPECT_EQ(s4.error().code, 13);
        EXPECT_EQ(s4.error().message,
                  "failed to decode Protobuf message: StopTransferResponse.stop_result: invalid wire type: Varint "
                  "(expected LengthDelimited)");
        auto s5 = co_await client.stop_transfer(transferd::stop_request("a"));
        EXPECT_EQ(s5.error().code, 13);
        EXPECT_EQ(s5.error().message,
                  "failed to decode Protobuf message: StopTransferResponse.api_version: invalid string value: data is "
                  "not UTF-8 encoded");
        auto s6 = co_await client.stop_transfer(transferd::stop_request("a"));
        EXPECT_EQ(s6.error().code, 13);
        auto s7 = co_await client.stop_transfer(transferd::stop_request("a"));
        CO_ASSERT(s7.has_value());
        EXPECT_EQ(s7->api_version, "1");

        // Start.
        auto a1 = co_await transferd::request_start(client, "{}", {});
        CO_ASSERT(!(a1.has_value()));
        EXPECT_EQ(a1.error().status()->code, 9);
        EXPECT_EQ(transferd::start_failure_text(a1.error()), "Transfer request failed: late failure");
        auto a2 = co_await client.start_transfer(transferd::start_request("{}", {}));
        EXPECT_EQ(a2.error(), (transferd::Status{7, "denied", std::nullopt}));
        auto a3 = co_await transferd::request_start(client, "{}", {});
        CO_ASSERT(!(a3.has_value()));
        CO_ASSERT((a3.error().response_error()) != (nullptr));
        EXPECT_EQ(a3.error().response_error()->code, 0);
        EXPECT_EQ(a3.error().response_error()->message, "");
        auto a4 = co_await transferd::request_start(client, "{}", {});  // any status without error is started
        EXPECT_TRUE(a4.has_value());

        // Modify.
        auto m1 = co_await transferd::request_modify(client, "a", {1000});
        EXPECT_EQ(m1.error().display(), "The transferd operation failed with error code 3. rate refused.");
        auto m2 = co_await transferd::request_modify(client, "a", {1000});
        EXPECT_TRUE(m2.has_value());
    }());
}

TEST(Client, PeerCheckWaitsForASlowDaemon) {
    StandIn daemon(json{{"replies", {{"IsPeerReachable", {{{"delay_ms", 1500}, {"default", true}}}}}}});
    ASSERT_TRUE(daemon.ready());
    auto client = daemon.client();
    run([&]() -> core::executor::Task<void> {
        auto slow = co_await client.is_peer_reachable(transferd::peer_check_request(R"({"remote_host":"localhost"})"));
        if (!slow) ADD_FAILURE() << "the peer check failed: " << slow.error().code << " " << slow.error().message;
        CO_ASSERT(slow.has_value());
        EXPECT_TRUE(slow->reachable);
        auto other = co_await client.is_peer_reachable(transferd::peer_check_request(R"({"remote_host":"example.org"})"));
        CO_ASSERT(other.has_value());
        EXPECT_FALSE(other->reachable);
        EXPECT_TRUE(other->error.has_value());
    }());
}

// The peer check does not wait for the channel, but a connection being made is waited for: a daemon
// that answers the connection late (a loaded machine) is still asked.
TEST(Client, PeerCheckOnANewConnectionWaitsForADaemonThatAnswersItLate) {
    StandIn daemon(json{{"replies", {{"IsPeerReachable", {{{"default", true}}}}}}});
    ASSERT_TRUE(daemon.ready());
    SlowStart slow(daemon.port(), std::chrono::milliseconds(800));
    ASSERT_NE(slow.port(), 0);
    auto client = *transferd::TransferServiceClient::connect_lazy("grpc://127.0.0.1:" + std::to_string(slow.port()));
    run([&]() -> core::executor::Task<void> {
        auto checked = co_await client.is_peer_reachable(transferd::peer_check_request(R"({"remote_host":"localhost"})"));
        if (!checked) ADD_FAILURE() << "the peer check failed: " << checked.error().code << " " << checked.error().message;
        CO_ASSERT(checked.has_value());
        EXPECT_TRUE(checked->reachable);
    }());
}

TEST(Client, MonitorStreamCases) {
    // TransferInfo's error_code (a string) arriving as a varint.
    const std::string bad_info = "2802" "4202" "4801";
    // A file_info with the undefined field 8, and a field 12 on the response: both skipped.
    const std::string extras = "2801" "5a05" "0a0166" "4001" "6001";
    // transfer_info present but empty; the other two absent.
    const std::string empty_info = "2802" "4200";
    StandIn daemon(json{{"replies",
                         {{"MonitorTransfers",
                           {{{"messages", {{{"transfer_id", "t"}, {"status", 2}, {"transfer_event", 5}},
                                           {{"transfer_id", "t"}, {"status", 3}, {"transfer_event", 4}}}}},
                            {{"status", {{"code", 5}, {"message", "no such transfer"}}}},
                            {{"messages", {{{"status", 2}}}}, {"then_status", {{"code", 10}, {"message", "aborted"}}}},
                            {{"messages", {{{"status", 2}}, {{"oversize_bytes", 5 << 20}}, {{"status", 3}}}}},
                            {{"messages", {{{"status", 2}}, reply_raw(bad_info), {{"status", 3}}}}},
                            {{"messages", {reply_raw(extras), reply_raw(empty_info)}}},
                            {{"messages", json::array()}}}}}}});
    ASSERT_TRUE(daemon.ready());
    auto client = daemon.client();
    run([&]() -> core::executor::Task<void> {
        // Clean end after the last message.
        auto c1 = co_await collect(client, "t");
        CO_ASSERT(c1.has_value());
        CO_ASSERT((c1->items.size()) == (2u));
        EXPECT_EQ(c1->items[0]->transfer_event, 5);
        EXPECT_EQ(c1->items[1]->status, 3);
        EXPECT_TRUE(c1->clean_end);
        // A status before the stream.
        auto c2 = co_await collect(client, "t");
        CO_ASSERT(!(c2.has_value()));
        EXPECT_EQ(c2.error(), (transferd::Status{5, "no such transfer", std::nullopt}));
        // A failing trailing status is the last item.
        auto c3 = co_await collect(client, "t");
        CO_ASSERT(c3.has_value());
        CO_ASSERT((c3->items.size()) == (2u));
        EXPECT_TRUE(c3->items[0].has_value());
        EXPECT_EQ(c3->items[1].error(), (transferd::Status{10, "aborted", std::nullopt}));
        // A 5 MiB message ends the stream with an error.
        auto c4 = co_await collect(client, "t");
        CO_ASSERT(c4.has_value());
        CO_ASSERT((c4->items.size()) == (2u));
        EXPECT_TRUE(c4->items[0].has_value());
        EXPECT_EQ(c4->items[1].error().code, 8);
        // A known field with the wrong wire type ends the stream with code 13.
        auto c5 = co_await collect(client, "t");
        CO_ASSERT(c5.has_value());
        CO_ASSERT((c5->items.size()) == (2u));
        EXPECT_EQ(c5->items[1].error().code, 13);
        EXPECT_EQ(c5->items[1].error().message,
                  "failed to decode Protobuf message: TransferResponse.transfer_info: TransferInfo.error_code: invalid "
                  "wire type: Varint (expected LengthDelimited)");
        // Unknown fields are skipped; absent sub-messages stay absent.
        auto c6 = co_await collect(client, "t");
        CO_ASSERT(c6.has_value());
        CO_ASSERT((c6->items.size()) == (2u));
        CO_ASSERT(c6->items[0].has_value());
        EXPECT_EQ(c6->items[0]->file_info->file_id, "f");
        EXPECT_TRUE(c6->items[1]->transfer_info.has_value());
        EXPECT_FALSE(c6->items[1]->session_info.has_value());
        EXPECT_FALSE(c6->items[1]->file_info.has_value());
        // A stream without messages ends cleanly.
        auto c7 = co_await collect(client, "t");
        CO_ASSERT(c7.has_value());
        EXPECT_TRUE(c7->items.empty());
    }());
}

// The stream reads ahead of its owner: a long stream read by an owner that stops between items
// still gives every message once, in order (taken without a wait when already there), and then its
// clean end; an owner that drops the stream while reads ahead are under way ends the call.
TEST(Client, MonitorStreamReadsAheadInOrder) {
    constexpr int kMessages = 300;  // several times what is read ahead
    json messages = json::array();
    for (int i = 0; i < kMessages; ++i)
        messages.push_back({{"transfer_id", "t"}, {"status", 2}, {"transfer_event", 6},
                            {"file_info", {{"path", "f" + std::to_string(i)}, {"size", i}}}});
    json held = messages;
    StandIn daemon(json{{"replies",
                         {{"MonitorTransfers",
                           {{{"messages", messages}}, {{"messages", held}, {"then_hold", true}}}}}}});
    ASSERT_TRUE(daemon.ready());
    auto client = daemon.client();
    run([&]() -> core::executor::Task<void> {
        auto stream = co_await client.monitor_transfers(transferd::monitor_request("t"));
        CO_ASSERT(stream.has_value());
        std::vector<std::string> paths;
        std::size_t without_wait = 0;
        for (;;) {
            // Now and then the owner lets messages queue up: it waits (without reading) until one
            // has arrived on its own, which only a read ahead brings.
            auto polled = stream->poll();
            if (paths.size() % 50 == 1) {
                const auto until = std::chrono::steady_clock::now() + testutil::kPatience;
                while (!polled.ready && std::chrono::steady_clock::now() < until) {
                    co_await core::executor::sleep(std::chrono::milliseconds(5)).join();
                    polled = stream->poll();
                }
            }
            // As the transfer manager reads: what has arrived is taken at once, else waited for.
            std::optional<StreamItem> item;
            if (polled.ready) {
                item = std::move(polled.item);
                ++without_wait;
            } else {
                item = co_await stream->next();
            }
            if (!item) break;
            CO_ASSERT(item->has_value());
            paths.push_back((*item)->file_info->path);
        }
        CO_ASSERT(paths.size() == static_cast<std::size_t>(kMessages));
        for (int i = 0; i < kMessages; ++i) EXPECT_EQ(paths[static_cast<std::size_t>(i)], "f" + std::to_string(i));
        // Messages queued up behind the slow owner were taken without a wait.
        EXPECT_GE(without_wait, static_cast<std::size_t>(kMessages / 50));
        auto after = co_await stream->next();
        EXPECT_FALSE(after.has_value());
        auto polled = stream->poll();
        EXPECT_TRUE(polled.ready);
        EXPECT_FALSE(polled.item.has_value());
    }());
    run([&]() -> core::executor::Task<void> {
        auto stream = co_await client.monitor_transfers(transferd::monitor_request("t"));
        CO_ASSERT(stream.has_value());
        auto first = co_await stream->next();
        CO_ASSERT(first && first->has_value());
        EXPECT_EQ((*first)->file_info->path, "f0");
    }());
    // The dropped stream's call ends at the daemon.
    EXPECT_TRUE(testutil::eventually([&] {
        for (const auto& [m, _] : daemon.journal())
            if (m == "MonitorTransfers cancelled") return true;
        return false;
    }));
}

TEST(Client, StatusOfUnknownValuesSurvives) {
    transferd::api::TransferResponse r;
    r.set_status(8);
    r.set_transfer_event(-1);
    auto decoded = transferd::wire::decode<transferd::api::TransferResponse>(r.SerializeAsString());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->status(), 8);
    EXPECT_EQ(decoded->transfer_event(), -1);
}

TEST(Wire, DecodingRules) {
    using transferd::api::TransferResponse;
    struct Case {
        const char* name;
        std::string hex_bytes;
        bool ok;
        const char* reason;  // the text after the fixed prefix
    };
    const Case cases[] = {
        {"empty", "", true, ""},
        {"unknown varint field", "f80101", true, ""},
        {"unknown fixed64 field", "f9010102030405060708", true, ""},
        {"unknown group field", "fb01" "0801" "fc01", true, ""},
        {"field number zero", "0001", false, "invalid field number: 0"},
        {"wire type 6", "0e", false, "invalid wire type value: 6"},
        {"truncated varint", "28ff", false, "TransferResponse.status: invalid varint"},
        {"length beyond the data", "0a05616263", false, "TransferResponse.api_version: buffer underflow"},
        {"status as a string", "2a0131", false, "TransferResponse.status: invalid wire type: LengthDelimited (expected Varint)"},
        {"session status not UTF-8", "5203" "6a01ff", false,
         "TransferResponse.session_info: SessionTransferInformation.status: invalid string value: data is not UTF-8 encoded"},
        {"error code negative", "320b" "08fbffffffffffffffff01", true, ""},
    };
    for (const auto& c : cases) {
        std::string bytes;
        for (std::size_t i = 0; i + 1 < c.hex_bytes.size(); i += 2)
            bytes += static_cast<char>(std::stoi(c.hex_bytes.substr(i, 2), nullptr, 16));
        auto r = transferd::wire::decode<TransferResponse>(bytes);
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        if (!c.ok && !r) {
            EXPECT_EQ(r.error().code, 13) << c.name;
            EXPECT_EQ(r.error().message, std::string("failed to decode Protobuf message: ") + c.reason) << c.name;
        }
    }
    // Nesting deeper than 100 levels (unknown groups inside each other) is refused.
    std::string deep;
    for (int i = 0; i < 102; ++i) deep += "\xfb\x01";
    for (int i = 0; i < 102; ++i) deep += "\xfc\x01";
    auto r = transferd::wire::decode<TransferResponse>(deep);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "failed to decode Protobuf message: recursion limit reached");
}

// A call the daemon never answers, or a stream that stays silent after its first message: aborting
// the waiting task ends it at once as cancelled, and the call itself is cancelled (the daemon sees it go).
TEST(Client, AbortedWaitOnASilentDaemonCancelsTheCall) {
    using Call = std::function<core::executor::Task<void>(transferd::TransferServiceClient)>;
    struct Row {
        const char* method;
        json reply;
        Call call;
    };
    const std::vector<Row> rows = {
        {"StartTransfer", json{{"never_answer", true}},
         [](transferd::TransferServiceClient c) -> core::executor::Task<void> {
             auto r = co_await c.start_transfer(transferd::start_request("{}", {}));
             (void)r;
         }},
        {"IsPeerReachable", json{{"never_answer", true}},
         [](transferd::TransferServiceClient c) -> core::executor::Task<void> {
             auto r = co_await c.is_peer_reachable(transferd::peer_check_request("{}"));
             (void)r;
         }},
        {"MonitorTransfers", json{{"never_answer", true}},
         [](transferd::TransferServiceClient c) -> core::executor::Task<void> {
             auto r = co_await c.monitor_transfers(transferd::monitor_request("x"));
             (void)r;
         }},
        {"MonitorTransfers", json{{"messages", json::array({json{{"transfer_id", "t"}}})}, {"then_hold", true}},
         [](transferd::TransferServiceClient c) -> core::executor::Task<void> {
             auto stream = co_await c.monitor_transfers(transferd::monitor_request("t"));
             if (!stream) co_return;
             auto first = co_await stream->next();
             (void)first;
             auto second = co_await stream->next();  // never comes
             (void)second;
         }},
    };
    json replies = json::object();
    for (const auto& row : rows) replies[row.method].push_back(row.reply);
    StandIn daemon(json{{"replies", replies}});
    ASSERT_TRUE(daemon.ready());
    auto g = runtime().enter();
    auto count = [&](const std::string& method) {
        int n = 0;
        for (const auto& [m, _] : daemon.journal()) n += m == method;
        return n;
    };
    auto wait_for = [&](const std::string& method, int n) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (count(method) < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return count(method) >= n;
    };
    for (const auto& row : rows) {
        const std::string method = row.method;
        const int calls = count(method) + 1;
        const int cancels = count(method + " cancelled") + 1;
        auto task = core::executor::spawn(row.call(daemon.client()));
        // The call has reached the daemon, which holds its answer: the task waits for it.
        ASSERT_TRUE(wait_for(method, calls)) << method;
        auto start = std::chrono::steady_clock::now();
        task.abort();
        auto r = core::executor::block_on(task.join());
        ASSERT_FALSE(r) << method;
        EXPECT_EQ(r.error().display(), "task was cancelled") << method;
        EXPECT_LT(std::chrono::steady_clock::now() - start, testutil::kPatience) << method;  // the answer never comes
        EXPECT_TRUE(wait_for(method + " cancelled", cancels)) << method;
    }
}

namespace {
double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}
}  // namespace

// Once a wait found no daemon, later calls fail at once (the library's reconnect attempts do not make
// them wait again) until the channel has been ready; the launcher's news does the same.
TEST(Client, AfterAWaitFoundNoDaemonCallsFailAtOnceUntilTheChannelIsReady) {
    auto port = *transferd::probe_free_port();  // nobody listens there yet
    constexpr auto kLimit = std::chrono::seconds(3);
    auto client = *transferd::TransferServiceClient::connect_lazy("grpc://127.0.0.1:" + std::to_string(port), kLimit);
    auto first_at = std::chrono::steady_clock::now();
    auto first = run(client.stop_transfer(transferd::stop_request("x")));
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().code, 2);
    EXPECT_GE(seconds_since(first_at), 2.5);  // it waited for the daemon
    for (int call = 0; call < 5; ++call) {
        SCOPED_TRACE(call);
        auto at = std::chrono::steady_clock::now();
        auto r = call % 2 ? run(client.stop_transfer(transferd::stop_request("x"))).error()
                          : run(client.modify_transfer(transferd::modify_request("x", {}))).error();
        const double took = seconds_since(at);
        std::printf("[timing] call %d after a wait found no daemon: failed after %.3f s\n", call, took);
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.message.find("is not reachable: no connection within 3 s"), std::string::npos) << r.message;
        EXPECT_LT(took, 2.5);  // no new wait of the limit
    }
    // The daemon comes: once the channel has been ready, calls go through again.
    StandIn daemon(json::object(), port);
    ASSERT_TRUE(daemon.ready());
    bool through = false;
    for (int i = 0; i < 600 && !through; ++i) {
        through = run(client.stop_transfer(transferd::stop_request("x"))).has_value();
        if (!through) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(through);
    // A daemon reported gone makes calls fail at once, the first one too; a new one lifts that.
    client.daemon_exited("its process has exited with code 0");
    auto gone = run(client.stop_transfer(transferd::stop_request("x")));
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().message, "Service was not ready: transferd at grpc://127.0.0.1:" + std::to_string(port) +
                                        " is not reachable: its process has exited with code 0");
    client.daemon_started();
    EXPECT_TRUE(run(client.stop_transfer(transferd::stop_request("x"))).has_value());
}

// Every call the channel refuses before sending it ends with UNKNOWN and "Service was not ready: "
// followed by the channel's text: a wait that found no daemon within its limit, a call after such a
// wait, a call after the daemon's process exited, a wait that the exit ended and a call after the
// exit. A transfer started on such a channel fails with the text that asks for a restart.
TEST(Client, EveryRefusalOfTheChannelIsServiceNotReady) {
    const auto port = *transferd::probe_free_port();  // nobody listens there
    const std::string endpoint = "grpc://127.0.0.1:" + std::to_string(port);
    const std::string at = "Service was not ready: transferd at " + endpoint + " is not reachable: ";
    auto connect = [&](std::chrono::milliseconds limit) { return *transferd::TransferServiceClient::connect_lazy(endpoint, limit); };
    auto waited = connect(std::chrono::milliseconds(200));
    auto exited = connect(std::chrono::seconds(60));
    exited.daemon_exited("its process has exited with code 0");
    auto closing = connect(std::chrono::seconds(60));
    std::optional<core::executor::JoinHandle<std::expected<transferd::msg::StopTransferResponse, transferd::Status>>> held;
    {
        auto g = runtime().enter();
        held = core::executor::spawn(closing.stop_transfer(transferd::stop_request("x")));
    }
    ASSERT_TRUE(testutil::eventually([&] { return closing.calls_in_flight() == 1; }));

    struct Case {
        const char* name;
        std::function<std::optional<transferd::Status>()> call;
        const transferd::TransferServiceClient* client;
        std::string text;
    };
    auto stop_on = [](const transferd::TransferServiceClient& c) {
        return [&c]() -> std::optional<transferd::Status> {
            auto r = run(c.stop_transfer(transferd::stop_request("x")));
            return r ? std::nullopt : std::optional(r.error());
        };
    };
    const Case cases[] = {
        {"the wait found no daemon", stop_on(waited), &waited, at + "no connection within 0.2 s"},
        {"after a wait found none",
         [&]() -> std::optional<transferd::Status> {
             return run([&]() -> core::executor::Task<std::optional<transferd::Status>> {
                 auto r = co_await waited.monitor_transfers(transferd::monitor_request("x"));
                 co_return r ? std::nullopt : std::optional(r.error());
             }());
         },
         &waited, at + "no connection within 0.2 s"},
        {"the daemon's process exited", stop_on(exited), &exited, at + "its process has exited with code 0"},
        {"a wait the exit ended",
         [&]() -> std::optional<transferd::Status> {
             closing.close();
             auto r = run(held->join());
             if (!r) return transferd::Status{0, r.error().display(), std::nullopt};
             return *r ? std::nullopt : std::optional(r->error());
         },
         &closing, at + "the application is shutting down"},
        {"after the exit", stop_on(closing), &closing, at + "the application is shutting down"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto status = c.call();
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->code, 2);
        EXPECT_EQ(status->message, c.text);
        EXPECT_TRUE(status->not_ready());
        auto started = run(transferd::request_start(*c.client, "{}", {}));
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(transferd::start_failure_text(started.error()),
                  "The transfer service is not available. Please restart the application.");
    }
}

// Reads a monitor stream to its end, counting in `first` once its first message is read.
core::executor::Task<std::vector<StreamItem>> read_counting_first(transferd::TransferServiceClient client, std::string id,
                                                                   std::atomic<int>* first) {
    std::vector<StreamItem> items;
    auto stream = co_await client.monitor_transfers(transferd::monitor_request(id));
    if (!stream) {
        items.emplace_back(std::unexpected(stream.error()));
        co_return items;
    }
    while (auto item = co_await stream->next()) {
        items.push_back(std::move(*item));
        if (items.size() == 1) first->fetch_add(1);
    }
    co_return items;
}

// The exit also ends monitor streams already handed to their owners (the daemon holding them open),
// with the exit's own status, and returns once the owners have let go of them: no owner is left
// waiting on a call that the library would end after the runtime is gone.
TEST(Client, CloseEndsMonitorStreamsHeldByTheirOwners) {
    constexpr int kStreams = 3;
    json held = json::array();
    for (int i = 0; i < kStreams; ++i)
        held.push_back(json{{"messages", json::array({json{{"transfer_id", "t" + std::to_string(i)}}})}, {"then_hold", true}});
    StandIn daemon(json{{"replies", {{"MonitorTransfers", held}}}});
    ASSERT_TRUE(daemon.ready());
    auto client = daemon.client();
    std::atomic<int> first{0};
    std::vector<core::executor::JoinHandle<std::vector<StreamItem>>> owners;
    {
        auto g = runtime().enter();
        for (int i = 0; i < kStreams; ++i)
            owners.push_back(core::executor::spawn(read_counting_first(client, "t" + std::to_string(i), &first)));
    }
    // Each owner has read its stream's first message and waits for the next one.
    ASSERT_TRUE(testutil::eventually([&] { return first.load() == kStreams; }));
    client.close(std::chrono::seconds(30));
    EXPECT_EQ(client.calls_in_flight(), 0u);
    for (auto& owner : owners) {
        // The owner ends by itself (it has let go of its stream already); one still waiting is a
        // fault, and is ended here so that the test ends.
        EXPECT_TRUE(testutil::eventually([&] { return owner.is_finished(); }, std::chrono::seconds(10)));
        owner.abort();
        auto r = run(owner.join());
        ASSERT_TRUE(r.has_value()) << r.error().display();
        const auto& items = *r;
        ASSERT_EQ(items.size(), 2u);
        EXPECT_TRUE(items[0].has_value());
        ASSERT_FALSE(items[1].has_value());
        EXPECT_EQ(items[1].error().code, 14);
        EXPECT_NE(items[1].error().message.find("the application is shutting down"), std::string::npos) << items[1].error().message;
    }
    // The daemon saw the streams go.
    EXPECT_TRUE(testutil::eventually([&] {
        int n = 0;
        for (const auto& [m, _] : daemon.journal()) n += m == "MonitorTransfers cancelled";
        return n == kStreams;
    }));
}

// The exit ends calls still waiting for a daemon that never answers, and refuses later ones.
TEST(Client, CloseEndsCallsInFlight) {
    json held = json::array();
    for (int i = 0; i < 10; ++i) held.push_back(json{{"never_answer", true}});
    StandIn silent(json{{"replies", {{"StopTransfer", held}}}});
    ASSERT_TRUE(silent.ready());
    auto absent = *transferd::probe_free_port();
    for (const auto& endpoint : {silent.endpoint(), "grpc://127.0.0.1:" + std::to_string(absent)}) {
        SCOPED_TRACE(endpoint);
        auto client = *transferd::TransferServiceClient::connect_lazy(endpoint);
        std::vector<core::executor::JoinHandle<std::expected<transferd::msg::StopTransferResponse, transferd::Status>>> calls;
        {
            auto g = runtime().enter();
            for (int i = 0; i < 10; ++i) calls.push_back(core::executor::spawn(client.stop_transfer(transferd::stop_request("x"))));
        }
        auto received = [&](const std::string& what) {
            int n = 0;
            for (const auto& [m, _] : silent.journal()) n += m == what;
            return n;
        };
        const bool to_silent = endpoint == silent.endpoint();
        // Held by the silent daemon, or waiting for the absent one.
        ASSERT_TRUE(testutil::eventually([&] { return client.calls_in_flight() == 10 && (!to_silent || received("StopTransfer") == 10); },
                                         std::chrono::seconds(30)));
        client.close();
        EXPECT_EQ(client.calls_in_flight(), 0u);
        for (auto& h : calls) {
            auto r = run(h.join());
            ASSERT_TRUE(r.has_value());
            ASSERT_FALSE(r->has_value());
        }
        auto later = run(client.stop_transfer(transferd::stop_request("x")));
        ASSERT_FALSE(later.has_value());
        EXPECT_EQ(later.error().code, 2);
        EXPECT_NE(later.error().message.find("the application is shutting down"), std::string::npos);
        // The calls the silent daemon held were cancelled, not left to it.
        if (to_silent) {
            EXPECT_TRUE(testutil::eventually([&] { return received("StopTransfer cancelled") == 10; }, std::chrono::seconds(30)));
        }
    }
}
