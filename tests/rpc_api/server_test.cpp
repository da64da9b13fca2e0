// The server over real sockets: start with port retries, discovery file, stop, the HTTP refusals,
// cross-origin answers, limits and the JSON-RPC envelope.
#include <sys/stat.h>

#include "fixture.hpp"
#include "rpc_api/areas.hpp"
#include "telemetry/capture.hpp"

namespace {

using namespace rpctest;
using rpc_api::RpcServerConfig;

// A listener that keeps a port taken.
class Taken {
public:
    // Port 0 lets the system choose a free port. A failed bind is kept in `ec_` for `ok()` to
    // report instead of being thrown, so a caller can probe a port that may be in use.
    explicit Taken(std::uint16_t port) : acceptor_(io_) {
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
        acceptor_.open(ep.protocol());
        acceptor_.bind(ep, ec_);
        // Skipped after a failed bind, because `listen` would overwrite the bind's error in `ec_`.
        if (!ec_) acceptor_.listen(16, ec_);
    }
    bool ok() const { return !ec_; }
    // Asks the socket rather than repeating the constructor's argument, so a listener built with
    // port 0 reports the number it was really given.
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    // Must stay declared before `acceptor_`: members are built in this order and destroyed in
    // reverse, and the acceptor uses this context for its whole life.
    asio::io_context io_;
    tcp::acceptor acceptor_;
    boost::system::error_code ec_;
};

// `count` consecutive free ports, taken.
std::vector<std::unique_ptr<Taken>> take_consecutive(std::size_t count) {
    // Each attempt begins at a port the system picks and tries to take its neighbours. An attempt
    // that fails drops its listeners as it leaves the loop body, so its ports are free again
    // before the next one.
    for (int attempt = 0; attempt < 50; ++attempt) {
        auto first = std::make_unique<Taken>(0);
        std::vector<std::unique_ptr<Taken>> out;
        std::uint16_t base = first->port();
        // Keeps `base + i` within 16 bits, where the cast below would otherwise wrap to a low
        // port. With six ports, a base of 65000 ends at 65005.
        if (base > 65000) continue;
        out.push_back(std::move(first));
        for (std::size_t i = 1; i < count; ++i) {
            // With a base of 40000 and a count of 6, this asks for 40001 to 40005 in turn; one
            // port in use leaves `out` short and spoils the attempt.
            auto t = std::make_unique<Taken>(static_cast<std::uint16_t>(base + i));
            if (!t->ok()) break;
            out.push_back(std::move(t));
        }
        if (out.size() == count) return out;
    }
    // This records a failure but does not end the test, so callers must check the size of the
    // result before they index it.
    ADD_FAILURE() << "no consecutive free ports";
    return {};
}

class Server : public ServerFixture {};

TEST_F(Server, TakenPortMovesOnAndWritesThePrivateDiscoveryFile) {
    auto taken = take_consecutive(1);
    // Has to be an ASSERT: on an empty vector the next line would read past its end.
    ASSERT_EQ(taken.size(), 1u);
    const std::uint16_t busy = taken[0]->port();
    // Opened before the start, since the lines checked below are logged while the server starts.
    telemetry::LogCapture cap(telemetry::Level::Info);
    RpcServerConfig config;
    config.port = busy;
    const std::uint16_t port = start(config);
    ASSERT_NE(port, 0);
    EXPECT_NE(port, busy);
    EXPECT_TRUE(cap.contains("[1/5] Could not start RPC server: "));
    EXPECT_TRUE(cap.contains("JSON-RPC server listening on 127.0.0.1:" + std::to_string(port)));

    auto file = server()->discovery_file();
    // Polled, so that the test does not depend on the file being there the moment `start` returns.
    ASSERT_TRUE(eventually([&] { return fs::exists(file); }));
    const std::string text = testutil::read_file(file);
    const std::string first = "http://127.0.0.1:" + std::to_string(port) + "\n";
    ASSERT_EQ(text.substr(0, first.size()), first);
    // Everything after the URL line is taken as the identifier, so a trailing newline would show
    // up as a 37th character: 32 hexadecimal digits and 4 hyphens make 36.
    const std::string run_id = text.substr(first.size());
    EXPECT_EQ(run_id.size(), 36u);
    EXPECT_EQ(run_id, server()->context()->run_id.to_string());
    EXPECT_EQ(text.find('\n', first.size()), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits that `st_mode` also carries. 0600 lets only the owner read
    // and write; the folder needs 0700 because entering it takes the execute bit.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The run identifier is never logged.
    EXPECT_FALSE(cap.contains(run_id));

    server()->stop();
    EXPECT_TRUE(cap.contains("Rpc server shutdown"));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(server()->port().has_value());
    // Stopping twice is quiet: nothing more is done or logged.
    telemetry::LogCapture again;
    server()->stop();
    EXPECT_FALSE(again.contains("Rpc server shutdown"));
    // Uses the port number saved earlier, because `port()` is empty once the server has stopped.
    EXPECT_FALSE(post(port, "{}").status == 200);
}

// Every port the server tries has to be taken here. Five failures are logged with a number before
// the final one, hence six neighbouring ports rather than five.
TEST_F(Server, AllPortsTakenRegistersAServerThatDoesNotListen) {
    auto taken = take_consecutive(6);
    ASSERT_EQ(taken.size(), 6u);
    // A file left by an earlier run goes with the first failed attempt.
    auto stale = platform_->app_config_dir() / "var" / "run" / "http.uri";
    // An output stream creates a file but not its folders, and the server has not run yet to make
    // them.
    fs::create_directories(stale.parent_path());
    { std::ofstream(stale) << "old"; }
    telemetry::LogCapture cap(telemetry::Level::Warn);
    RpcServerConfig config;
    config.port = taken[0]->port();
    start(config);
    for (int i = 1; i <= 5; ++i) EXPECT_TRUE(cap.contains("[" + std::to_string(i) + "/5] Could not start RPC server: ")) << i;
    EXPECT_TRUE(cap.contains("Failed to start RPC server: "));
    EXPECT_FALSE(server()->port().has_value());
    EXPECT_FALSE(fs::exists(stale));
    // Sessions are kept even though nothing listens. Adding the same pair twice is harmless, and a
    // lookup needs both the application and the session to match exactly, letter case included.
    server()->add_session("app", "s1");
    server()->add_session("app", "s1");
    EXPECT_TRUE(server()->has_session("app", "s1"));
    EXPECT_FALSE(server()->has_session("app", "S1"));
    EXPECT_FALSE(server()->has_session("other", "s1"));
}

TEST_F(Server, PreflightAndCrossOriginHeaders) {
    const auto port = start();
    HttpRequest pre;
    pre.method = "OPTIONS";
    pre.content_type = "";
    pre.headers = {{"Origin", "https://example.com"}, {"Access-Control-Request-Method", "POST"},
                   {"Access-Control-Request-Headers", "content-type"}};
    auto r = send(port, pre);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("access-control-allow-methods"), "POST");
    EXPECT_EQ(r.header("access-control-allow-headers"), "content-type");
    EXPECT_EQ(r.header("vary"), "origin, access-control-request-method, access-control-request-headers");
    // Credentials must not be offered beside the "*" origin: browsers reject that combination.
    EXPECT_EQ(r.header("access-control-allow-credentials"), "");
    EXPECT_EQ(r.header("access-control-max-age"), "");
    EXPECT_TRUE(r.body.empty());

    // A browser checks the allowed origin on the real answer as well as on the preflight, so both
    // have to carry it. The result is false because no session was added; the same call serves as
    // a plain probe in later tests.
    auto call = post(port, R"({"jsonrpc":"2.0","id":1,"method":"verify_session","params":["a","b"]})", "https://example.com");
    EXPECT_EQ(call.status, 200);
    EXPECT_EQ(call.header("access-control-allow-origin"), "*");
    EXPECT_EQ(call.header("vary"), "origin, access-control-request-method, access-control-request-headers");
    EXPECT_EQ(call.body, R"({"jsonrpc":"2.0","result":false,"id":1})");
}

TEST_F(Server, PlainTextRefusals) {
    const auto port = start();
    struct Case {
        const char* name;
        HttpRequest request;
        int status;
        std::string body;
    };
    HttpRequest get;
    get.method = "GET";
    HttpRequest text;
    text.content_type = "text/plain";
    text.body = R"({"jsonrpc":"2.0","id":1,"method":"verify_session","params":["a","b"]})";
    // Copied from the previous request with its content type corrected, so that the Host header is
    // the only thing left to refuse.
    HttpRequest rebinding = text;
    rebinding.content_type = "application/json";
    // The port is the right one, which leaves the name alone as the cause of the 403.
    rebinding.host = "attacker.example:" + std::to_string(port);
    HttpRequest no_host_port = rebinding;
    no_host_port.host = "LOCALHOST";
    const Case cases[] = {
        {"GET", get, 405, "Used HTTP Method is not allowed. POST is required\n"},
        {"text body", text, 415, "Supplied content type is not allowed. Content-Type: application/json is required\n"},
        {"rebinding host", rebinding, 403, "Host header is not allowed. Use 127.0.0.1, localhost or [::1].\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = send(port, c.request);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
    // Any port, any letter case of the loopback names.
    EXPECT_EQ(send(port, no_host_port).status, 200);
}

TEST_F(Server, RequestAndResponseSizeLimits) {
    RpcServerConfig config;
    // Small enough that a 5000-character result exceeds it, while the error sent in its place
    // still fits.
    config.max_response_body = 4096;
    const auto port = start(config, {[](rpc_api::MethodTable& t, const rpc_api::AreaHandles&) {
                               rpc_api::add_method<rpc_api::NoParams>(
                                   t, "big_answer", {.open = true}, [](rpc_api::NoParams, const rpc_api::CallInfo&)
                                       -> core::executor::Task<rpc_api::Outcome<std::string>> {
                                       co_return std::string(5000, 'x');
                                   });
                           }});
    // The first parameter alone fills the whole allowance of 10 * 1024 * 1024 = 10485760 bytes, so
    // the JSON around it takes the body over the limit.
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":"verify_session","params":[")" +
                       std::string(rpc_api::kMaxRequestBody, 'a') + R"(","b"]})";
    auto big = post(port, body);
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(parse(big.body)["error"],
              parse(R"({"code":-32007,"message":"Request is too big","data":"Exceeded max limit of 10485760"})"));

    auto answer = parse(call(port, "big_answer", ""));
    EXPECT_EQ(answer["error"], parse(R"({"code":-32008,"message":"Response is too big","data":"Exceeded max limit of 4096"})"));
    // The call was read and run before its answer proved too long, so the error can still name the
    // request it belongs to.
    EXPECT_EQ(answer["id"], 1);
}

TEST_F(Server, ConnectionLimitRefusesFurtherConnections) {
    RpcServerConfig config;
    config.max_connections = 2;
    const auto port = start(config);
    // These two WebSocket connections use up both places and must stay open while the request
    // below is made as a third.
    WsClient a(port), b(port);
    auto r = post(port, R"({"jsonrpc":"2.0","id":1,"method":"verify_session","params":["a","b"]})");
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, "Too many connections. Please try again later.");
    b.close();
    // The server notices a closed connection in its own time, so the request is repeated until the
    // place is free. `a` still holds the other one.
    EXPECT_TRUE(eventually([&] {
        return post(port, R"({"jsonrpc":"2.0","id":1,"method":"verify_session","params":["a","b"]})").status == 200;
    }));
}

TEST_F(Server, EnvelopeErrorsAndBatches) {
    const auto port = start();
    struct Case {
        const char* name;
        std::string body;
        std::string answer;
    };
    // An empty `answer` stands for a request that gets no reply. In the mixed batch three calls go
    // in and two answers come out: the notification is left out, even though it lacks its
    // parameters.
    const Case cases[] = {
        {"not json", "{", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})"},
        {"no version", R"({"id":3,"method":"verify_session"})",
         R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid request"},"id":3})"},
        {"unknown method", R"({"jsonrpc":"2.0","id":"x","method":"Verify_Session","params":[]})",
         R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":"x"})"},
        {"subscription over HTTP", R"({"jsonrpc":"2.0","id":4,"method":"subscribe_transfer_activity","params":["a"]})",
         R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":4})"},
        {"empty batch", "[]", R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid request"},"id":null})"},
        {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"verify_session","params":["a","b"]},{"jsonrpc":"2.0","method":"verify_session"},{"jsonrpc":"2.0","id":2,"method":"nope"}])",
         R"([{"jsonrpc":"2.0","result":false,"id":1},{"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":2}])"},
        {"notification only", R"({"jsonrpc":"2.0","method":"verify_session","params":["a","b"]})", ""},
        {"notifications only", R"([{"jsonrpc":"2.0","method":"verify_session","params":["a","b"]},{"jsonrpc":"2.0","method":"nope"}])", ""},
        {"notification with bad params", R"({"jsonrpc":"2.0","method":"verify_session","params":[1]})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = post(port, c.body);
        // Nothing to answer: no content at all.
        EXPECT_EQ(r.status, c.answer.empty() ? 204 : 200);
        EXPECT_EQ(r.body, c.answer);
        if (c.answer.empty()) {
            EXPECT_EQ(r.header("content-length"), "");
        }
    }
}

TEST_F(Server, DialogsAndSubscriptionsSentAsNotificationsDoNotRun) {
    // Requests sent without an Origin count as coming from this host. Trusting it rules out a
    // refusal for lack of trust as the reason why no dialog opens.
    trust("127.0.0.1");
    const auto port = start();
    for (const char* method : {"show_file_dialog", "show_folder_dialog", "show_save_file_dialog"}) {
        SCOPED_TRACE(method);
        auto r = post(port, std::string(R"({"jsonrpc":"2.0","method":")") + method + R"(","params":[{},"app"]})");
        EXPECT_EQ(r.status, 204);
        EXPECT_EQ(r.body, "");
    }
    EXPECT_TRUE(platform_->open_dialogs().empty());
    EXPECT_TRUE(platform_->save_dialogs().empty());

    WsClient ws(port);
    ws.send(R"({"jsonrpc":"2.0","method":"subscribe_transfer_activity","params":["app"]})");
    // Sent after the notification on the same connection, so if this answer is the first message
    // to arrive, the subscription produced neither a result nor an error.
    ws.send(R"({"jsonrpc":"2.0","id":2,"method":"verify_session","params":["a","b"]})");
    EXPECT_EQ(ws.recv(), R"({"jsonrpc":"2.0","result":false,"id":2})");
    EXPECT_FALSE(ws.recv(300ms).has_value());
    // Silence alone would not prove it, since a subscription without activity is silent too; the
    // receiver count shows that none was made.
    EXPECT_EQ(server()->activity().receiver_count(), 0u);
}

TEST_F(Server, TestPanicEndsOnlyItsOwnCall) {
    const auto port = start();
    telemetry::LogCapture cap(telemetry::Level::Error);
    auto r = post(port, R"({"jsonrpc":"2.0","id":1,"method":"test_panic","params":[1,2]})");
    EXPECT_TRUE(r.closed_without_answer);
    // The panic line carries the build and system values like every other panic report.
    std::string line;
    for (const auto& l : cap.lines())
        if (l.find("Uncaught panic") != std::string::npos) line = l;
    EXPECT_NE(line.find(" ERROR orvane_desktop: Uncaught panic payload=\"Test panic!\" location=\""), std::string::npos) << line;
    for (const char* field : {" app_version=\"", " app_commit_sha=\"", " release_channel=\"", " os_name=\"", " architecture=\"x86_64\"",
                              " timestamp="})
        EXPECT_NE(line.find(field), std::string::npos) << field << " in " << line;
    // Made on a new connection, which shows that the server outlived the panic.
    EXPECT_EQ(call(port, "verify_session", R"(["a","b"])"), R"({"jsonrpc":"2.0","result":false,"id":1})");
    // Over WebSocket the connection stays usable.
    WsClient ws(port);
    ws.send(R"({"jsonrpc":"2.0","id":7,"method":"test_panic"})");
    // Call 7 never gets an answer, so the next message read has to be the one for call 8.
    ws.send(R"({"jsonrpc":"2.0","id":8,"method":"verify_session","params":["a","b"]})");
    EXPECT_EQ(ws.recv(), R"({"jsonrpc":"2.0","result":false,"id":8})");
}

// Any site may call `test_panic` as often as it likes: its report lines are bounded, so that a page
// cannot push the user's history out of the rotating log; every call still ends unanswered.
TEST_F(Server, TestPanicReportsAreBounded) {
    const auto port = start();
    telemetry::LogCapture cap(telemetry::Level::Error);
    // Three times the bound, so that an unbounded log would hold clearly more lines than the test
    // accepts.
    constexpr int kCalls = 3 * static_cast<int>(rpc_api::kTestPanicLines);
    // A steady clock is not moved by changes to the system time, which could otherwise falsify the
    // one-minute comparison.
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
        auto r = post(port, R"({"jsonrpc":"2.0","id":1,"method":"test_panic"})", "https://any.example");
        EXPECT_TRUE(r.closed_without_answer) << i;
    }
    const bool one_period = std::chrono::steady_clock::now() - began < std::chrono::minutes(1);
    std::size_t reports = 0;
    // The comparison adds 1 for a line that holds the text and 0 for the others.
    for (const auto& l : cap.lines()) reports += l.find("Uncaught panic payload=\"Test panic!\"") != std::string::npos;
    // All in one period of the bound unless this machine took a minute for them.
    if (one_period) {
        EXPECT_EQ(reports, rpc_api::kTestPanicLines);
    }
    // These two limits hold however slowly the loop ran: at most one line for each call, and at
    // least one in all.
    EXPECT_LE(reports, static_cast<std::size_t>(kCalls));
    EXPECT_GE(reports, 1u);
    EXPECT_EQ(call(port, "verify_session", R"(["a","b"])"), R"({"jsonrpc":"2.0","result":false,"id":1})");
}

TEST_F(Server, SessionsAnnouncedByDeepLinksAreVerified) {
    const auto port = start();
    server()->add_session("app", "s-1");
    // Parameters are accepted by name here and by position in the next call; "s-2" was never
    // added, so it is answered with false rather than an error.
    EXPECT_EQ(call(port, "verify_session", R"({"appId":"app","sessionId":"s-1"})"), R"({"jsonrpc":"2.0","result":true,"id":1})");
    EXPECT_EQ(call(port, "verify_session", R"(["app","s-2"])"), R"({"jsonrpc":"2.0","result":false,"id":1})");
}

}  // namespace
