// The server's connections over real sockets: capacity that untrusted callers cannot take, time limits
// on requests, idle keep-alive and WebSocket connections, a silent subscriber, two Host headers, the
// answer to an oversized body sent whole, and the bound on large answers held at once.
#include <future>
#include <iostream>

#include "fixture.hpp"
#include "foundation/base64.hpp"

namespace {

using namespace rpctest;
using rpc_api::RpcServerConfig;
using Clock = std::chrono::steady_clock;

// Sent unchanged by the tests that only need to know whether a request got through.
constexpr const char* kVerify = R"({"jsonrpc":"2.0","id":1,"method":"verify_session","params":["a","b"]})";
// Compared as text, not as parsed JSON, so the order of the members and the spacing must match
// exactly.
constexpr const char* kVerifyAnswer = R"({"jsonrpc":"2.0","result":false,"id":1})";

// The closing CRLF is part of the result, so another header line can be appended directly.
std::string host_lines(std::uint16_t port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

// hosts must be whole header lines, each ending in CRLF. The body follows the blank line with
// nothing after it, so a caller can cut the head off by the body's length.
std::string post_request(const std::string& hosts, const std::string& body, const std::string& origin = "") {
    std::string r = "POST / HTTP/1.1\r\n" + hosts;
    if (!origin.empty()) r += "Origin: " + origin + "\r\n";
    r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return r + body;
}

// The key can be the same for every connection because callers look only at the status or body of
// the answer, not at the accept value derived from the key.
std::string upgrade_request(const std::string& hosts, const std::string& origin = "") {
    std::string r = "GET / HTTP/1.1\r\n" + hosts;
    if (!origin.empty()) r += "Origin: " + origin + "\r\n";
    return r + "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n";
}

// The body of the first answer once the server has closed.
std::string answer_body(const std::string& received) {
    // Without a blank line the result is empty. Otherwise it is everything after the first head,
    // so read until the server closes before calling this, or the body may be cut short.
    auto at = received.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : received.substr(at + 4);
}

class Connections : public ServerFixture {};

TEST_F(Connections, UntrustedCallersCannotTakeTheServerFromATrustedPage) {
    trust("trusted.example");
    RpcServerConfig config;
    // The four limits cover a missing head, an unfinished body, an answered keep-alive connection
    // and an upgraded one without a subscription. They stay well below the 30 s allowed for
    // closing at the end.
    config.request_head_time_limit = 5s;
    config.request_body_time_limit = 5s;
    config.keep_alive_idle_limit = 5s;
    config.websocket_idle_limit = 5s;
    const auto port = start(config);
    const std::string untrusted = "https://evil.example";

    // 100 of each: raw TCP that sends nothing, HTTP keep-alive, WebSocket without subscription.
    std::vector<std::unique_ptr<RawClient>> silent, keep_alive, sockets;
    for (int i = 0; i < 100; ++i) silent.push_back(std::make_unique<RawClient>(port));
    for (int i = 0; i < 100; ++i) {
        keep_alive.push_back(std::make_unique<RawClient>(port));
        // A successful write only means that the local socket took the bytes. The answers are read
        // after the trusted call, so that this call competes with all 300 connections.
        ASSERT_TRUE(keep_alive.back()->write(post_request(host_lines(port), kVerify, untrusted)));
    }
    for (int i = 0; i < 100; ++i) {
        sockets.push_back(std::make_unique<RawClient>(port));
        ASSERT_TRUE(sockets.back()->write(upgrade_request(host_lines(port), untrusted)));
    }

    // The time is only reported; no limit is checked, so a slow machine cannot fail the test here.
    const auto asked = Clock::now();
    auto trusted = post(port, kVerify, "https://trusted.example");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
    EXPECT_EQ(trusted.status, 200) << (trusted.closed_without_answer ? "closed without an answer" : "");
    EXPECT_EQ(trusted.body, kVerifyAnswer);
    std::cout << "trusted call answered in " << took << " ms beside 300 untrusted connections\n";
    RecordProperty("trusted_call_ms", static_cast<int>(took));

    // The untrusted callers shared a small part of the capacity; the others were turned away: with
    // 429, or, while the server had not read their request yet (a loaded machine), closed as the
    // oldest of the connections without a whole request.
    std::size_t seated = 0;
    for (auto& c : keep_alive) {
        // status() gives 0 both for a close without an answer and for a wait that ran out;
        // closed() tells the two apart.
        const int status = c->status();
        EXPECT_TRUE(status == 200 || status == 429 || (status == 0 && c->closed())) << status;
        seated += status == 200;
    }
    for (auto& c : sockets) {
        const int status = c->status();
        EXPECT_TRUE(status == 101 || status == 429 || (status == 0 && c->closed())) << status;
        seated += status == 101;
    }
    // Without this lower bound, a server that turned away every untrusted caller would pass.
    EXPECT_GT(seated, 0u);
    EXPECT_LE(seated, rpc_api::kMaxUntrustedConnections);

    // And the limits close every one of them.
    for (auto* group : {&silent, &keep_alive, &sockets})
        for (auto& c : *group) EXPECT_TRUE(c->closed_within(30s));
}

TEST_F(Connections, SlowSendersAreClosed) {
    RpcServerConfig config;
    config.request_head_time_limit = 1s;
    config.request_body_time_limit = 1s;
    const auto port = start(config);
    // The 200 filler bytes alone take 10 s at one byte per 50 ms, against a limit of 1 s.
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"verify_session","params":["a",")" + std::string(200, 'b') + "\"]}";
    const std::string whole = post_request(host_lines(port), body);
    const std::string head = whole.substr(0, whole.size() - body.size());
    struct Case {
        const char* name;
        std::string at_once;
        std::string byte_by_byte;
    };
    // In the head case nothing is sent at once, and writing an empty string succeeds. The whole
    // request then trickles out, and the limit should strike while the head is still incomplete.
    const Case cases[] = {{"head", "", whole}, {"body", head, body}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port);
        ASSERT_TRUE(client.write(c.at_once));
        bool closed = false;
        // One byte every 50 ms: several times slower than the limit allows.
        for (char byte : c.byte_by_byte) {
            // closed_within both sets the pace and notices the close. The write alone would notice
            // late, since a first write after the peer has closed can still succeed.
            if (!client.write(std::string(1, byte)) || client.closed_within(50ms)) {
                closed = true;
                break;
            }
        }
        EXPECT_TRUE(closed);
        // A sender that runs out of time is cut off without any answer, not even an error status.
        EXPECT_EQ(client.received, "");
    }
    // The server still serves others.
    EXPECT_EQ(post(port, kVerify).body, kVerifyAnswer);
}

TEST_F(Connections, IdleWebSocketWithoutSubscriptionIsClosedASilentSubscriberIsNot) {
    trust("site.example");
    RpcServerConfig config;
    config.websocket_idle_limit = 500ms;
    const auto port = start(config);
    WsClient subscriber(port, "https://site.example");
    subscriber.send(R"({"jsonrpc":"2.0","id":1,"method":"subscribe_transfer_activity","params":["app"]})");
    auto subscribed = subscriber.recv();
    ASSERT_TRUE(subscribed.has_value());
    const auto id = parse(*subscribed).at("result").get<std::uint64_t>();
    WsClient idle(port, "https://site.example");

    // The idle one goes; the subscriber, silent for longer still, stays and gets its notifications.
    EXPECT_TRUE(eventually([&] { return idle.ended(); }, 20s));
    EXPECT_FALSE(subscriber.ended());
    // Notifying starts only once the receiver is registered. The count of exactly one also shows
    // that the idle connection left none behind.
    ASSERT_TRUE(eventually([&] { return server()->activity().receiver_count() == 1; }));
    rpc_api::TransferActivity update;
    update.app_id = "app";
    update.payload = std::make_shared<const std::expected<std::string, std::string>>(R"({"type":"transferUpdated"})");
    server()->notify(std::move(update));
    auto notified = subscriber.recv();
    ASSERT_TRUE(notified.has_value());
    EXPECT_EQ(parse(*notified).at("params").at("subscription"), id);

    // Without its subscription it is an idle connection like any other.
    subscriber.send(R"({"jsonrpc":"2.0","id":2,"method":"unsubscribe_transfer_activity","params":[)" + std::to_string(id) + "]}");
    // recv() yields an empty optional on a timeout or a close, which compares unequal and fails
    // the check without throwing.
    EXPECT_EQ(subscriber.recv(), R"({"jsonrpc":"2.0","result":true,"id":2})");
    EXPECT_TRUE(eventually([&] { return subscriber.ended(); }, 20s));
}

TEST_F(Connections, TwoHostHeadersAreABadRequest) {
    const auto port = start();
    // The first Host line is the one that passes in the closing checks, so only the second can
    // cause the refusal.
    const std::string two_hosts = host_lines(port) + "Host: attacker.example\r\n";
    struct Case {
        const char* name;
        std::string request;
    };
    const Case cases[] = {{"HTTP", post_request(two_hosts, kVerify)}, {"WebSocket upgrade", upgrade_request(two_hosts)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port);
        ASSERT_TRUE(client.write(c.request));
        EXPECT_EQ(client.status(), 400);
        // status() returns as soon as the first line is in. Waiting for the close makes sure the
        // body compared next is complete.
        EXPECT_TRUE(client.closed_within(10s));
        EXPECT_EQ(answer_body(client.received), "Only one Host header is allowed.\n");
    }
    // One Host header still passes, over both.
    EXPECT_EQ(post(port, kVerify).body, kVerifyAnswer);
    // The constructor throws if the handshake is refused, so reaching the next line already shows
    // that the upgrade passed.
    WsClient ws(port);
    ws.send(kVerify);
    EXPECT_EQ(ws.recv(), kVerifyAnswer);
}

TEST_F(Connections, OversizedBodySentWholeBeforeReadingStillGetsItsAnswer) {
    const auto port = start();
    RawClient client(port);
    // The filler alone is as long as the limit, so the JSON around it pushes the body over.
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"verify_session","params":[")" +
                             std::string(rpc_api::kMaxRequestBody, 'a') + R"(","b"]})";
    // The whole request first, then the answer.
    ASSERT_TRUE(client.write(post_request(host_lines(port), body)));
    // Nothing is read during the write. If the server closed with input still unread, TCP could
    // reset the connection and the 413 would be lost.
    EXPECT_EQ(client.status(), 413);
    EXPECT_TRUE(client.closed_within(10s));
    EXPECT_EQ(parse(answer_body(client.received))["error"],
              parse(R"({"code":-32007,"message":"Request is too big","data":"Exceeded max limit of 10485760"})"));
}

TEST_F(Connections, ManyConcurrentReadsHoldFewAnswersAtOnce) {
    RpcServerConfig config;
    config.max_large_answers = 3;
    const auto port = start(config);
    trust("127.0.0.1");
    const fs::path file = home_.path() / "large.bin";
    std::string content(8 * 1024 * 1024, '\0');
    // The values mostly climb by one and sometimes skip: i = 42 gives 42, i = 43 gives 44. The
    // pattern repeats only after 32768 bytes, so misplaced data shows up.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 7);
    { std::ofstream(file, std::ios::binary) << content; }
    rpc_api::JsonRpcServer::allow_paths(server()->context()->allowed_paths, rpc_api::PathOwner{"127.0.0.1", "app"}, {file});
    // 8388608 bytes become 11184812 base64 characters, so three answers held at once take about 34
    // MB and twelve would take about 134 MB.
    const std::string expected = foundation::base64::encode(std::string_view(content));

    const std::string whole = R"({"request":{"path":")" + file.string() + R"("},"app_id":"app"})";
    // The chunk starts at 0 and spans the whole file, so both methods must return the same data.
    const std::string chunk =
        R"({"request":{"path":")" + file.string() + R"(","offset":0,"chunkSize":)" + std::to_string(content.size()) + R"(},"app_id":"app"})";
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < 12; ++i) {
        const bool whole_read = i % 2 == 0;
        // whole_read is copied because it ends with each loop pass. The rest is captured by
        // reference: calls is declared after those variables, and its futures wait for their
        // threads when destroyed, even if an assertion returns early.
        calls.push_back(std::async(std::launch::async, [&, whole_read] {
            return call(port, whole_read ? "read_as_array_buffer" : "read_chunk_as_array_buffer", whole_read ? whole : chunk);
        }));
    }
    for (auto& c : calls) {
        auto answer = parse(c.get());
        // The dump is cut to 300 characters because an answer can run to megabytes.
        ASSERT_TRUE(answer.contains("result")) << answer.dump().substr(0, 300);
        EXPECT_EQ(answer["result"]["data"], expected);
        EXPECT_EQ(answer["result"]["type"], "application/octet-stream");
    }
    // Read after every call has finished, so the peak covers all twelve.
    const auto peak = server()->large_answers_peak();
    std::cout << "large answers held at once: at most " << peak << " of 12 calls\n";
    // A peak of zero would mean that these answers were never counted as large, and the upper
    // bound would then prove nothing.
    EXPECT_GE(peak, 1u);
    EXPECT_LE(peak, 3u);
}

}  // namespace
