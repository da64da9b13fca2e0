#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "http_client/http_client.hpp"
#include "foundation/base64.hpp"
#include "http_client/package_clients.hpp"
#include "http_client/url_password.hpp"
#include "support/address_cases.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/http_stub.hpp"
#include "support/peak_memory.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/capture.hpp"

namespace {

using http_client::LoggingHttpClient;

class HttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ca_dir_ = new testutil::TempDir;
        ca_ = new testutil::TestCa(ca_dir_->path(), {"localhost", "docs.example.test"});
        tls_ = new testutil::HttpStub(ca_);
        plain_ = new testutil::HttpStub();
        other_host_ = new testutil::HttpStub(nullptr, "127.0.0.2");
        other_port_ = new testutil::HttpStub();
    }
    static void TearDownTestSuite() {
        delete other_port_;
        delete other_host_;
        delete plain_;
        delete tls_;
        delete ca_;
        delete ca_dir_;
    }
    template <typename T>
    T run(core::executor::Task<T> task) {
        return core::executor::block_on(std::move(task));
    }

    core::executor::Runtime rt_{{.worker_threads = 2, .blocking_threads = 4}};
    core::executor::Runtime::EnterGuard guard_{&rt_};
    static testutil::TempDir* ca_dir_;
    static testutil::TestCa* ca_;
    static testutil::HttpStub* tls_;
    static testutil::HttpStub* plain_;
    static testutil::HttpStub* other_host_;  // 127.0.0.2
    static testutil::HttpStub* other_port_;  // 127.0.0.1, another port
    void SetUp() override {
        for (auto* stub : {tls_, plain_, other_host_, other_port_}) {
            stub->clear_routes();
            stub->clear_journal();
        }
    }
};
testutil::HttpStub* HttpClientTest::tls_ = nullptr;
testutil::HttpStub* HttpClientTest::plain_ = nullptr;
testutil::HttpStub* HttpClientTest::other_host_ = nullptr;
testutil::HttpStub* HttpClientTest::other_port_ = nullptr;
testutil::TempDir* HttpClientTest::ca_dir_ = nullptr;
testutil::TestCa* HttpClientTest::ca_ = nullptr;

TEST_F(HttpClientTest, ErrorStatusesAreAnswersWithUserAgentAndLogLines) {
    auto& stub = *tls_;
    stub.route("/missing", {.status = 404, .headers = {{"Content-Type", "text/plain"}}, .body = "gone"});
    stub.route("/boom", {.status = 500, .body = "oops"});
    LoggingHttpClient client("Zelmora Orvane for desktop/1.2.3", {.ca_file = ca_->ca()});
    telemetry::LogCapture logs(telemetry::Level::Info);

    for (auto [path, status, body] : {std::tuple{"/missing", 404, "gone"}, std::tuple{"/boom", 500, "oops"}}) {
        auto r = run(client.get(stub.origin() + path));
        ASSERT_TRUE(r.has_value()) << r.error().long_form();
        EXPECT_EQ(r->status, status);
        EXPECT_EQ(r->body, body);
        EXPECT_EQ(r->url, stub.origin() + path);
    }
    auto lines = logs.lines();
    int sent = 0, received = 0;
    for (const auto& l : lines) {
        if (l.find("http_client::logging") == std::string::npos) continue;
        sent += l.find("Request sent") != std::string::npos;
        received += l.find("Response received") != std::string::npos;
        EXPECT_EQ(l.find("Request failed"), std::string::npos) << l;
    }
    EXPECT_EQ(sent, 2);
    EXPECT_EQ(received, 2);
    EXPECT_TRUE(logs.contains("status: 404"));
    auto journal = stub.journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0]["headers"]["user-agent"], "Zelmora Orvane for desktop/1.2.3");
}

TEST_F(HttpClientTest, PostJsonSendsContentTypeAndBody) {
    auto& stub = *tls_;
    stub.route("/feedback", {.status = 201, .body = "{}"});
    LoggingHttpClient client("ua", {.ca_file = ca_->ca()});
    auto r = run(client.post_json(stub.origin() + "/feedback", R"({"a":1})"));
    ASSERT_TRUE(r.has_value()) << r.error().long_form();
    EXPECT_EQ(r->status, 201);
    auto j = stub.journal();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["method"], "POST");
    EXPECT_EQ(j[0]["headers"]["content-type"], "application/json");
    EXPECT_EQ(j[0]["body"], R"({"a":1})");
}

TEST_F(HttpClientTest, InvalidUriFailsAtOnceWithoutLogAndRelativeUriFailsLogged) {
    LoggingHttpClient client("ua");
    telemetry::LogCapture logs(telemetry::Level::Info);
    auto bad = run(client.get("http://exa mple.com/"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_FALSE(logs.contains("Request sent"));

    http_client::Request req;
    req.uri = "/";
    auto rel = run(client.execute(std::move(req)));
    ASSERT_FALSE(rel.has_value());
    EXPECT_TRUE(logs.contains("Request sent"));
    EXPECT_TRUE(logs.contains("Request failed"));
}

TEST_F(HttpClientTest, SensitiveHeadersAreMaskedOthersLoggedInFull) {
    auto& stub = *tls_;
    stub.route("/x", {.status = 200, .headers = {{"Set-Cookie", "sid=topsecret"}}, .body = "ok"});
    LoggingHttpClient client("ua", {.ca_file = ca_->ca()});
    telemetry::LogCapture logs(telemetry::Level::Info);
    http_client::Request req;
    req.uri = stub.origin() + "/x";
    req.headers = {{"Authorization", "Bearer hidden-token", true}, {"X-Plain", "visible-value", false}};
    auto r = run(client.execute(std::move(req)));
    ASSERT_TRUE(r.has_value()) << r.error().long_form();
    EXPECT_FALSE(logs.contains("hidden-token"));
    EXPECT_FALSE(logs.contains("topsecret"));
    EXPECT_TRUE(logs.contains("visible-value"));
    EXPECT_TRUE(logs.contains("Sensitive"));
    auto j = stub.journal();
    EXPECT_EQ(j.at(0)["headers"]["authorization"], "Bearer hidden-token");
}

TEST_F(HttpClientTest, UntrustedCertificateAndRefusedConnectionFailLogged) {
    auto& stub = *tls_;
    stub.route("/x", {.body = "ok"});
    LoggingHttpClient system_trust("ua");  // the test CA is not in the system's store
    telemetry::LogCapture logs(telemetry::Level::Info);
    auto r = run(system_trust.get(stub.origin() + "/x"));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(logs.contains("Request failed"));
    EXPECT_TRUE(stub.journal().empty());

    EXPECT_EQ(http_client::unreached_of(r.error()), http_client::kUnreachedCertificate) << r.error().long_form();

    auto port = testutil::free_port();
    auto refused = run(system_trust.get("http://127.0.0.1:" + std::to_string(port) + "/"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().long_form().find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(http_client::unreached_of(refused.error()), http_client::kUnreachedRefused) << refused.error().long_form();
    // A name no resolver knows (the reserved top-level domain).
    auto nameless = run(system_trust.get("http://nowhere.invalid/"));
    ASSERT_FALSE(nameless.has_value());
    EXPECT_EQ(http_client::unreached_of(nameless.error()), http_client::kUnreachedName) << nameless.error().long_form();
    // An answer, whatever its status, carries no such reason.
    stub.route("/x", {.status = 503, .body = "busy"});
    LoggingHttpClient trusting("ua", {.ca_file = ca_->ca()});
    auto busy = run(trusting.get(stub.origin() + "/x"));
    ASSERT_TRUE(busy.has_value()) << busy.error().long_form();
    EXPECT_EQ(busy->status, 503);
}

TEST_F(HttpClientTest, ConnectToMapReachesTheStubUnderItsCertificateName) {
    auto& stub = *tls_;
    stub.route("/docs/api/v1/toc/X", {.body = "toc"});
    LoggingHttpClient client("ua", {.ca_file = ca_->ca(),
                                    .connect_to = {{"docs.example.test:443", "127.0.0.1:" + std::to_string(stub.port())}}});
    auto r = run(client.get("https://docs.example.test/docs/api/v1/toc/X"));
    ASSERT_TRUE(r.has_value()) << r.error().long_form();
    EXPECT_EQ(r->body, "toc");
}

TEST_F(HttpClientTest, HttpsOnlyRefusesPlainHttpAndNoRedirectLeavesHttps) {
    auto& plain = *plain_;
    plain.route("/file", {.body = "data"});
    auto& tls = *tls_;
    tls.route("/redirect", {.status = 302, .headers = {{"Location", plain.origin() + "/file"}}});
    LoggingHttpClient client("ua", {.ca_file = ca_->ca()});

    http_client::Request direct;
    direct.uri = plain.origin() + "/file";
    direct.https_only = true;
    EXPECT_FALSE(run(client.execute(std::move(direct))).has_value());

    http_client::Request redirected;
    redirected.uri = tls.origin() + "/redirect";
    redirected.https_only = true;
    EXPECT_FALSE(run(client.execute(std::move(redirected))).has_value());
    EXPECT_TRUE(plain.journal().empty());

    // Without the flag, and without any credential, HTTPS still never leads to plain HTTP.
    telemetry::LogCapture logs(telemetry::Level::Info);
    auto downgraded = run(client.get(tls.origin() + "/redirect"));
    ASSERT_FALSE(downgraded.has_value());
    EXPECT_EQ(downgraded.error().chain().back(), "refused a redirect from HTTPS to http (" + plain.origin() + "/file)");
    EXPECT_TRUE(plain.journal().empty());
    EXPECT_TRUE(logs.contains("Request failed"));
    EXPECT_TRUE(logs.contains("status=Some(302)"));
}

// What a request may carry that is the account's: a header marked sensitive, an Authorization header,
// user information in its URL, a body.
struct Credential {
    const char* name;
    std::function<http_client::Request(const testutil::HttpStub& stub, const std::string& path)> make;
    // Whether the request the stand-in received carries it.
    std::function<bool(const nlohmann::json& received)> carried;
};

std::vector<Credential> credentials() {
    auto with_header = [](std::string name, std::string value, bool sensitive) {
        return [=](const testutil::HttpStub& stub, const std::string& path) {
            http_client::Request r;
            r.uri = stub.origin() + path;
            r.headers = {{name, value, sensitive}, {"Accept", "application/json", false}};
            return r;
        };
    };
    return {
        {"token header", with_header("orvane-public-token", "tok-123", true),
         [](const nlohmann::json& j) { return j["headers"].value("orvane-public-token", "") == "tok-123"; }},
        {"authorization header", with_header("Authorization", "Bearer tok-123", false),
         [](const nlohmann::json& j) { return j["headers"].value("authorization", "") == "Bearer tok-123"; }},
        {"user information",
         [](const testutil::HttpStub& stub, const std::string& path) {
             http_client::Request r;
             r.uri = "http://bob:s%40cret@127.0.0.1:" + std::to_string(stub.port()) + path;
             return r;
         },
         // "bob:s@cret"
         [](const nlohmann::json& j) { return j["headers"].value("authorization", "") == "Basic Ym9iOnNAY3JldA=="; }},
        {"body",
         [](const testutil::HttpStub& stub, const std::string& path) {
             http_client::Request r;
             r.method = "POST";
             r.uri = stub.origin() + path;
             r.headers = {{"Content-Type", "application/json", false}};
             r.body = R"({"refresh_token":"tok-123"})";
             return r;
         },
         [](const nlohmann::json& j) { return j["body"] == R"({"refresh_token":"tok-123"})"; }},
    };
}

TEST_F(HttpClientTest, ACredentialNeverFollowsARedirectToAnotherOrigin) {
    LoggingHttpClient client("ua", {.ca_file = ca_->ca()});
    auto& first = *plain_;
    struct Elsewhere {
        const char* name;
        testutil::HttpStub* stub;
    };
    const Elsewhere elsewhere[] = {{"another host", other_host_}, {"another port", other_port_}};
    for (const auto& credential : credentials()) {
        for (int status : {301, 302, 303, 307, 308}) {
            for (const auto& other : elsewhere) {
                SCOPED_TRACE(fmt::format("{}, {}, {}", credential.name, status, other.name));
                first.clear_journal();
                other.stub->clear_journal();
                first.route("/start", {.status = status, .headers = {{"Location", other.stub->origin() + "/land"}}});
                other.stub->route("/land", {.body = R"({"id":"someone else"})"});
                telemetry::LogCapture logs(telemetry::Level::Info);
                auto r = run(client.execute(credential.make(first, "/start")));
                // The other origin's answer is never taken, and it received nothing at all.
                ASSERT_FALSE(r.has_value()) << r->body;
                EXPECT_EQ(r.error().chain().back(),
                          fmt::format("refused a redirect to another origin ({}/land): the request's credentials stay on "
                                      "http://127.0.0.1:{}",
                                      other.stub->origin(), first.port()));
                EXPECT_TRUE(other.stub->journal().empty());
                ASSERT_EQ(first.journal().size(), 1u);
                EXPECT_TRUE(credential.carried(first.journal()[0]));
                EXPECT_TRUE(logs.contains("Request failed"));
                EXPECT_FALSE(logs.contains("cret")) << r.error().long_form();
                EXPECT_EQ(r.error().long_form().find("cret"), std::string::npos) << r.error().long_form();
            }
        }
    }
}

TEST_F(HttpClientTest, RedirectsWithinTheOriginKeepTheirCredentialAndFollowTheMethodRules) {
    LoggingHttpClient client("ua", {.ca_file = ca_->ca()});
    auto& stub = *plain_;
    stub.route("/land", {.body = "landed"});
    for (const auto& credential : credentials()) {
        for (int status : {301, 302, 303, 307, 308}) {
            // Relative and absolute, the absolute one without the user information of the request.
            for (std::string location : {std::string("/land"), stub.origin() + "/land"}) {
                SCOPED_TRACE(fmt::format("{}, {}, {}", credential.name, status, location));
                stub.clear_journal();
                stub.route("/start", {.status = status, .headers = {{"Location", location}}});
                auto request = credential.make(stub, "/start");
                const std::string method = request.method;
                auto r = run(client.execute(std::move(request)));
                ASSERT_TRUE(r.has_value()) << r.error().long_form();
                EXPECT_EQ(r->status, 200);
                EXPECT_EQ(r->body, "landed");
                EXPECT_EQ(r->url, stub.origin() + "/land");
                auto journal = stub.journal();
                ASSERT_EQ(journal.size(), 2u);
                EXPECT_EQ(journal[1]["path"], "/land");
                // 303 asks for a GET, and a POST redirected by 301 or 302 becomes one; 307 and 308 repeat it.
                const bool repeated = status == 307 || status == 308 || method == "GET";
                EXPECT_EQ(journal[1]["method"], repeated ? method : "GET");
                EXPECT_EQ(credential.carried(journal[1]), repeated || std::string(credential.name) != "body");
            }
        }
    }
}

TEST_F(HttpClientTest, ARequestWithoutCredentialsFollowsRedirectsAnywhereUpToTen) {
    LoggingHttpClient client("ua", {.ca_file = ca_->ca()});
    plain_->route("/start", {.status = 302, .headers = {{"Location", other_host_->origin() + "/page"}}});
    other_host_->route("/page", {.status = 301, .headers = {{"Location", tls_->origin() + "/final"}}});
    tls_->route("/final", {.body = "public page"});
    auto r = run(client.get(plain_->origin() + "/start"));
    ASSERT_TRUE(r.has_value()) << r.error().long_form();
    EXPECT_EQ(r->body, "public page");
    EXPECT_EQ(r->url, tls_->origin() + "/final");

    // Nor does a chain that has reached HTTPS go back to HTTP.
    tls_->route("/final", {.status = 302, .headers = {{"Location", plain_->origin() + "/back"}}});
    plain_->route("/back", {.body = "plain again"});
    auto back = run(client.get(plain_->origin() + "/start"));
    ASSERT_FALSE(back.has_value());
    EXPECT_EQ(back.error().chain().back(), "refused a redirect from HTTPS to http (" + plain_->origin() + "/back)");

    // A request that follows no redirect has the redirect as its answer; nothing goes where it leads.
    other_host_->clear_journal();
    http_client::Request stay;
    stay.uri = plain_->origin() + "/start";
    stay.follow_redirects = false;
    auto stayed = run(client.execute(std::move(stay)));
    ASSERT_TRUE(stayed.has_value()) << stayed.error().long_form();
    EXPECT_EQ(stayed->status, 302);
    EXPECT_EQ(stayed->header("location"), other_host_->origin() + "/page");
    EXPECT_TRUE(stayed->body.empty());
    EXPECT_TRUE(other_host_->journal().empty());

    plain_->clear_journal();
    plain_->route("/loop", {.status = 307, .headers = {{"Location", "/loop"}}});
    auto loop = run(client.get(plain_->origin() + "/loop"));
    ASSERT_FALSE(loop.has_value());
    EXPECT_EQ(loop.error().chain().back(), "too many redirects (more than 10)");
    EXPECT_EQ(plain_->journal().size(), 11u);
}

using testutil::kMemoryTellsWhatIsHeld;
using testutil::peak_memory;
using testutil::reset_peak_memory;

TEST_F(HttpClientTest, AnAnswerReadWholeStopsAtItsLimitWithMemoryNearIdle) {
    constexpr std::size_t kLimit = LoggingHttpClient::kMaxBufferedBody;
    ASSERT_EQ(kLimit, std::size_t{64} << 20);
    LoggingHttpClient client("ua", {.ca_file = ca_->ca()});
    const std::string limit_text = "the answer is larger than the limit of 64 MiB for an answer read whole";
    for (const bool tls : {false, true}) {
        auto& stub = tls ? *tls_ : *plain_;
        SCOPED_TRACE(stub.origin());
        stub.route("/endless", {.endless = true});
        stub.route("/announced", {.headers = {{"Content-Length", "1610612736"}}, .endless = true});
        const std::size_t idle = reset_peak_memory();
        telemetry::LogCapture logs(telemetry::Level::Info);
        auto endless = run(client.get(stub.origin() + "/endless"));
        ASSERT_FALSE(endless.has_value());
        EXPECT_EQ(endless.error().chain().back(), limit_text);
        EXPECT_TRUE(logs.contains(limit_text));
        const std::size_t grown = peak_memory() - idle;
        if (kMemoryTellsWhatIsHeld) {
            EXPECT_LE(grown, kLimit + (std::size_t{32} << 20)) << "peak grew by " << (grown >> 20) << " MiB";
        }
        // An answer that announces more than the limit is not read at all.
        auto announced = run(client.get(stub.origin() + "/announced"));
        ASSERT_FALSE(announced.has_value());
        EXPECT_EQ(announced.error().chain().back(), limit_text);
        // The program stopped reading: the stand-in saw both connections closed while it was still sending.
        EXPECT_TRUE(testutil::eventually([&] { return stub.hangups().size() == 2; }));
    }

    // An answer of exactly the limit is read; one byte more is not.
    testutil::TempDir dir;
    const auto file = dir.path() / "body";
    std::ofstream(file).close();
    std::filesystem::resize_file(file, kLimit);
    plain_->route("/exact", {.body_file = file});
    auto exact = run(client.get(plain_->origin() + "/exact"));
    ASSERT_TRUE(exact.has_value()) << exact.error().long_form();
    EXPECT_EQ(exact->body.size(), kLimit);
    exact = {};
    std::filesystem::resize_file(file, kLimit + 1);
    plain_->route("/more", {.body_file = file, .no_length = true});
    auto more = run(client.get(plain_->origin() + "/more"));
    ASSERT_FALSE(more.has_value());
    EXPECT_EQ(more.error().chain().back(), limit_text);
}

// A process started while a request is open (as the program starts its daemon or a helper) gets
// none of its connections: once the program stops reading, the server sees the connection closed
// while that process still runs.
TEST_F(HttpClientTest, AProcessStartedDuringARequestHoldsNoneOfItsConnections) {
    LoggingHttpClient client("ua", {});
    plain_->clear_journal();
    plain_->route("/endless", {.endless = true});
    pid_t child = -1;
    http_client::Request request;
    request.uri = plain_->origin() + "/endless";
    http_client::BodySink sink;
    // posix_spawn leaves open every descriptor not marked close-on-exec, as a plain fork and exec does.
    sink.on_chunk = [&](std::string_view) {
        if (child > 0) return false;
        char sleep_name[] = "sleep";
        char seconds[] = "600";
        char* argv[] = {sleep_name, seconds, nullptr};
        EXPECT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
        return true;
    };
    auto r = run(client.execute(std::move(request), std::move(sink)));
    ASSERT_GT(child, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain().back(), "body consumer stopped");
    EXPECT_TRUE(testutil::eventually([&] { return plain_->hangups().size() == 1; }));
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0) << "the child ended before the server saw the connection closed";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

// Writes `count` copies of `piece` between `head` and `tail` into a file, in large blocks.
std::filesystem::path repeated_file(const std::filesystem::path& file, std::string_view head, std::string_view piece,
                                    std::size_t count, std::string_view tail) {
    std::ofstream out(file, std::ios::binary);
    out << head;
    std::string block;
    for (std::size_t i = 0; i < 65536; ++i) block += piece;
    for (std::size_t left = count; left > 0;) {
        const std::size_t n = std::min<std::size_t>(left, 65536);
        out.write(block.data(), static_cast<std::streamsize>(n * piece.size()));
        left -= n;
    }
    out << tail;
    return file;
}

TEST_F(HttpClientTest, LargeAnswersUnderTheLimitCostAFewTimesTheirSizeAndLogABoundedLine) {
    LoggingHttpClient client("ua", {.ca_file = ca_->ca()});
    testutil::TempDir dir;
    // A 60 MiB text in UTF-16LE, "ab" repeated: 30 MiB once read as UTF-8.
    const std::size_t text_size = std::size_t{60} << 20;
    plain_->route("/help", {.headers = {{"Content-Type", "text/html; charset=utf-16le"}},
                            .body_file = repeated_file(dir.path() / "help", "", std::string("a\0b\0", 4), text_size / 4, "")});
    // A 58 MiB package list: one package with an unknown member of 29 million small numbers.
    const std::string head = R"([{"sender": {"id": "u"}, "recipients": [], "complete": true, "numbers": [)";
    const std::size_t numbers = 29'000'000;
    const auto list = repeated_file(dir.path() / "list", head, "0,", numbers, "0]}]");
    const std::size_t list_size = std::filesystem::file_size(list);
    plain_->route("/api/v1/bulk/core_all/packages", {.body_file = list});
    const std::size_t text_idle = reset_peak_memory();
    {
        auto r = run(client.get(plain_->origin() + "/help"));
        ASSERT_TRUE(r.has_value()) << r.error().long_form();
        const std::string text = r->text();
        EXPECT_EQ(text.size(), text_size / 2);
        EXPECT_TRUE(text.starts_with("abab"));
    }
    const std::size_t text_grown = peak_memory() - text_idle;
    const std::size_t list_idle = reset_peak_memory();
    std::string line;
    {
        http_client::NmxClient nmx(plain_->origin(), "token", std::make_shared<LoggingHttpClient>("ua"));
        auto packages = run(nmx.get_packages({}));
        ASSERT_TRUE(packages.has_value()) << packages.error().long_form();
        ASSERT_EQ(packages->size(), 1u);
        EXPECT_EQ(packages->at(0).extra_fields.at("numbers").text.size(), 2 * numbers + 3);  // "[", the numbers, "]"
        line = http_client::pretty_text(*packages);
    }
    const std::size_t list_grown = peak_memory() - list_idle;
    // The log text keeps 64 KiB of the list's written form and says how long the whole is.
    EXPECT_LE(line.size(), telemetry::kMaxTextInLine + 64);
    EXPECT_TRUE(line.starts_with("[\n  {\n    \"sender\": {")) << line.substr(0, 200);
    const auto note = line.rfind("\u2026 (");
    ASSERT_NE(note, std::string::npos) << line.substr(line.size() - 100);
    EXPECT_TRUE(line.ends_with(" bytes in all)")) << line.substr(note);
    const std::size_t whole = std::stoul(line.substr(note + 5));
    // Laid out like the rest: each number on a line of its own, indented by six spaces.
    EXPECT_GT(whole, 9 * numbers);
    EXPECT_LT(whole, 9 * numbers + 4096);
    if (kMemoryTellsWhatIsHeld) {
        EXPECT_LE(text_grown, 3 * text_size) << "peak grew by " << (text_grown >> 20) << " MiB";
        EXPECT_LE(list_grown, 3 * list_size) << "peak grew by " << (list_grown >> 20) << " MiB";
    }
}

// An exchange is judged by its progress, with the stall window scaled down to 1 s: one that brings
// fewer than 1 KiB in the window ends with a text that says the service stalled (a service that sends
// its head and then two bytes a second, one that does not answer, one that stops halfway) and its
// connection is closed; one that keeps moving completes however long it takes, read whole or streamed.
TEST_F(HttpClientTest, AnExchangeEndsWhenItStallsAndCompletesWhileItMoves) {
    LoggingHttpClient client("ua", {.ca_file = ca_->ca(), .low_speed_time = std::chrono::seconds(1)});
    std::string body;
    for (int i = 0; body.size() < 8 * 1024; ++i) body += fmt::format("{:07} ", i);
    struct Case {
        const char* name;
        testutil::StubRoute route;
        bool streamed = false;
        bool completes = false;
    };
    const Case cases[] = {
        {"head, then two bytes a second", {.trickle = 0.5, .trickle_for = 60}},
        {"no answer", {.body = "late", .delay = 6}},
        {"stops halfway", {.body = body, .chunk = 4 * 1024, .pace = 6}},
        {"2 KiB every 0.4 s, read whole", {.body = body, .chunk = 2048, .pace = 0.4}, false, true},
        {"2 KiB every 0.4 s, streamed", {.body = body, .chunk = 2048, .pace = 0.4}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plain_->clear_journal();
        plain_->route("/slow", c.route);
        http_client::Request request;
        request.uri = plain_->origin() + "/slow";
        std::string streamed;
        http_client::BodySink sink;
        if (c.streamed) sink.on_chunk = [&](std::string_view chunk) { return streamed.append(chunk), true; };
        auto r = run(core::executor::with_timeout(std::chrono::seconds(30), client.execute(std::move(request), std::move(sink))));
        ASSERT_TRUE(r) << "still waiting after 30 s";
        if (c.completes) {
            ASSERT_TRUE(r->has_value()) << r->error().long_form();
            EXPECT_EQ(c.streamed ? streamed : (*r)->body, body);
        } else {
            ASSERT_FALSE(r->has_value());
            EXPECT_EQ(r->error().chain().back(), "the service stalled: it sent less than 1 KiB in 1 s");
            // Without an answer's head the server was not reached in time; with one it answered.
            EXPECT_EQ(http_client::unreached_of(r->error()), c.route.delay > 0 ? http_client::kUnreachedTimedOut : "");
            if (c.route.trickle > 0) {
                EXPECT_TRUE(testutil::eventually([&] { return plain_->hangups().size() == 1; }));
            }
        }
    }
}

TEST_F(HttpClientTest, AStreamedAnswerHasNoLimit) {
    LoggingHttpClient client("ua", {.ca_file = ca_->ca()});
    plain_->route("/endless", {.endless = true});
    constexpr std::size_t kWanted = std::size_t{100} << 20;
    std::size_t received = 0;
    http_client::Request request;
    request.uri = plain_->origin() + "/endless";
    http_client::BodySink sink{{}, [&](std::string_view chunk) {
                                   received += chunk.size();
                                   return received < kWanted;
                               }};
    auto r = run(client.execute(std::move(request), std::move(sink)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain().back(), "body consumer stopped");
    EXPECT_GE(received, kWanted);
}

TEST_F(HttpClientTest, UserInformationOfAUrlReachesNoMessageButTheRequestUsesIt) {
    LoggingHttpClient client("ua", {.ca_file = ca_->ca()});
    plain_->route("/private", {.status = 401, .body = "who are you"});
    telemetry::LogCapture logs(telemetry::Level::Trace);
    const std::string port = std::to_string(plain_->port());
    auto refused = run(client.get("http://bob:secret@127.0.0.1:" + port + "/private"));
    ASSERT_TRUE(refused.has_value()) << refused.error().long_form();
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->url, "http://127.0.0.1:" + port + "/private");
    EXPECT_EQ(plain_->journal().at(0)["headers"]["authorization"], "Basic Ym9iOnNlY3JldA==");  // bob:secret

    std::vector<std::string> errors;
    const std::string closed = "http://bob:secret@127.0.0.1:" + std::to_string(testutil::free_port()) + "/x";
    for (const std::string& url : {closed, std::string("http://bob:se cret@127.0.0.1/x")}) {
        auto failed = run(client.get(url));
        ASSERT_FALSE(failed.has_value()) << url;
        errors.push_back(failed.error().long_form());
        http_client::Request request;
        request.uri = url;
        failed = run(client.execute(std::move(request)));
        ASSERT_FALSE(failed.has_value()) << url;
        errors.push_back(failed.error().long_form());
    }
    EXPECT_NE(errors[0].find("http://127.0.0.1:"), std::string::npos) << errors[0];
    for (const auto& e : errors) EXPECT_EQ(e.find("secret"), std::string::npos) << e;
    EXPECT_TRUE(logs.contains("Request failed"));
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(HttpClientTest, OddlySpelledUserInformationIsSentToItsOriginAndShownNowhere) {
    LoggingHttpClient client("ua", {.ca_file = ca_->ca()});
    plain_->route("/private", {.status = 401, .body = "who are you"});
    telemetry::LogCapture logs(telemetry::Level::Trace);
    const std::string port = std::to_string(plain_->port());
    const std::string closed = std::to_string(testutil::free_port());
    // Spellings where libcurl reads a user and password that a URL's usual reading does not see.
    const std::string answered[] = {"http:///:secret@127.0.0.1:" + port + "/private",
                                    "http:/bob:secret@127.0.0.1:" + port + "/private"};
    for (const auto& url : answered) {
        auto r = run(client.get(url));
        ASSERT_TRUE(r.has_value()) << r.error().long_form();
        EXPECT_EQ(r->status, 401);
    }
    // What the library parsed is what it sent: the password went, as Basic credentials, to its own origin.
    ASSERT_EQ(plain_->journal().size(), 2u);
    EXPECT_EQ(plain_->journal().at(0)["headers"]["authorization"], "Basic OnNlY3JldA==");     // :secret
    EXPECT_EQ(plain_->journal().at(1)["headers"]["authorization"], "Basic Ym9iOnNlY3JldA==");  // bob:secret
    std::vector<std::string> errors;
    for (const std::string& url : {"http:///:secret@127.0.0.1:" + closed + "/x", "http:/bob:secret@127.0.0.1:" + closed + "/x"}) {
        auto failed = run(client.get(url));
        ASSERT_FALSE(failed.has_value()) << url;
        errors.push_back(failed.error().long_form());
        EXPECT_NE(errors.back().find("http://127.0.0.1:" + closed + "/x"), std::string::npos) << errors.back();
    }
    for (const auto& e : errors) EXPECT_EQ(e.find("secret"), std::string::npos) << e;
    EXPECT_TRUE(logs.contains("Request failed"));
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

// An account's address is judged as the request reads it: for each spelling (as written, or as the
// page trims it), whatever credentials a request for it sends, the check finds their password, and the
// address it gives back sends none.
TEST_F(HttpClientTest, WhatARequestSendsAsAPasswordTheAddressCheckFinds) {
    LoggingHttpClient client("ua", {.ca_file = ca_->ca()});
    const std::string host = "127.0.0.1:" + std::to_string(plain_->port());
    struct Case {
        std::string address;
        std::string sent;  // the address the request gets: the page's trimmed text
        std::string password;
        std::string clean;
    };
    // The Basic credentials a request carried, decoded.
    const auto credentials_of = [](const nlohmann::json& request) {
        const std::string basic = request["headers"].value("authorization", "");
        if (!basic.starts_with("Basic ")) return basic;
        const auto decoded = foundation::base64::decode(basic.substr(6));
        return decoded ? std::string(decoded->begin(), decoded->end()) : basic;
    };
    const Case cases[] = {
        // No scheme in front, "://" later: the request guesses "http".
        {"user:PW@" + host + "/?next=https://x", "", "PW", "user@" + host + "/?next=https://x"},
        {"  http://user:PW@" + host + "  ", "http://user:PW@" + host, "PW", "http://user@" + host + "/"},
        // A user "user:PW" goes as the Basic credentials "user:PW:".
        {"http://user%3APW@" + host, "", "PW", "http://user@" + host + "/"},
        {"http:/user:PW@" + host + "/a", "", "PW", "http://user@" + host + "/a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        plain_->clear_journal();
        const std::string sent = c.sent.empty() ? c.address : c.sent;
        ASSERT_TRUE(run(client.get(sent)).has_value());
        ASSERT_EQ(plain_->journal().size(), 1u);
        const std::string credentials = credentials_of(plain_->journal().at(0));
        ASSERT_NE(credentials.find(":PW"), std::string::npos) << credentials;

        const auto taken = http_client::take_url_password(c.address);
        ASSERT_TRUE(taken.has_value());
        EXPECT_EQ(taken->password, c.password);
        EXPECT_EQ(taken->url, c.clean);
        EXPECT_FALSE(http_client::take_url_password(taken->url));
        // Sent as it is (a text without a scheme is then refused before it is sent), and with the
        // scheme the request guessed.
        plain_->clear_journal();
        (void)run(client.get(taken->url));
        (void)run(client.get(taken->url.starts_with("http://") ? taken->url : "http://" + taken->url));
        ASSERT_FALSE(plain_->journal().empty());
        for (const auto& request : plain_->journal()) EXPECT_EQ(credentials_of(request), "user:") << request;  // the user alone
    }
}

// Every reading of an address that the program applies finds its password; what is given back holds
// none, and addresses without one are left alone.
TEST(HttpUrls, APasswordIsTakenAsEveryReaderOfTheAddressFindsIt) {
    const std::tuple<std::string, std::string, std::string> found[] = {
        {"https://me:hunter2@node.example/x", "https://me@node.example/x", "hunter2"},
        {"me:hunter2@node.example", "me@node.example/", "hunter2"},
        {"http:///:hunter2@node.example", "http://node.example/", "hunter2"},
        {"http:user:hunter2@node.example", "http://http@node.example/", "user:hunter2"},
        {"\t\xC2\xA0https://me:hunter2@node.example\xE2\x80\xA8\n", "https://me@node.example/", "hunter2"},
        {"https://me:hun\tter2@node.\nexample", "https://me@node.example/", "hunter2"},
        {std::string("https://me:hunter2@node.example\0tail", 36), "https://me@node.example/", "hunter2"},
        {"https://me%3Ahunter2%3A2@node.example", "https://me@node.example/", "hunter2:2"},
        {"https://%3Ahunter2@node.example", "https://node.example/", "hunter2"},
        {"https://me:@node.example", "https://me@node.example/", ""},
        // Read by no parser, kept and shown as written: read as a person reads it.
        {"ssh://me:hunter2@bad host", "ssh://me@bad host", "hunter2"},
        // A network path, as the program's reading of a URI reference and a browser find it: slashes
        // and backslashes in any number, a tab between them, blanks and controls in front.
        {"//bob:S3CRET@host/e", "//bob@host/e", "S3CRET"},
        {"///user:PW@h", "///user@h", "PW"},
        {"\\/user:PW@h", "\\/user@h", "PW"},
        {"//:PW@h", "//h", "PW"},
        {"/\t/user:PW@h", "//user@h", "PW"},
        {" \x01//user%3APW@h", "//user@h", "PW"},
        // A password holding "#", "?" or "/", as its owner typed it: no parser reads these (there is no
        // port of digits after the ':'), and the user information runs to the "@".
        {"https://bob:se#cPW@127.0.0.1:8443", "https://bob@127.0.0.1:8443", "se#cPW"},
        {"https://bob:se?cPW@127.0.0.1:8443/x?y=1", "https://bob@127.0.0.1:8443/x?y=1", "se?cPW"},
        {"https://bob:se/cPW@127.0.0.1:8443", "https://bob@127.0.0.1:8443", "se/cPW"},
        {"bob:pa#s@s@host", "bob@host", "pa#s@s"},
        // A ':' followed by digits or nothing and then "#", or by nothing and then "/": no port.
        {"https://host:8443#x@y", "https://host@y", "8443#x"},
        {"https://host:/a@b", "https://host@b", "/a"},
    };
    for (const auto& [in, url, password] : found) {
        SCOPED_TRACE(in);
        auto taken = http_client::take_url_password(in);
        ASSERT_TRUE(taken.has_value());
        EXPECT_EQ(taken->url, url);
        EXPECT_EQ(taken->password, password);
        EXPECT_FALSE(http_client::take_url_password(taken->url));
    }
    for (const char* clean : {"https://me@node.example", "https://node.example/a:b@c", "https://node.example/?q=a:b@c",
                              "node.example:33001", "https://node.example#a:b@c", "  https://node.example  ", "", "not a url",
                              "//node.example/share", "//node.example/a:b@c", "file:///a:b@c", "node.example:8443",
                              "https://node.example/path", "https://host:8443/a@b", "https://[::1]:8443/a@b?c#d@e"})
        EXPECT_FALSE(http_client::take_url_password(clean)) << clean;
}

// The table the window's check is tested with too: each address with a password loses it whole (no
// part of it stays, the user name does), and what is left is clean; each without one is taken.
TEST(HttpUrls, TheAddressTableIsReadAsTheWindowReadsIt) {
    const auto cases = testutil::address_cases();
    ASSERT_GE(cases.size(), 40u) << testutil::address_cases_file();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const auto taken = http_client::take_url_password(c.address);
        ASSERT_EQ(taken.has_value(), c.password.has_value());
        if (!taken) continue;
        EXPECT_EQ(taken->password, *c.password);
        EXPECT_EQ(taken->url, c.clean);
        EXPECT_FALSE(http_client::take_url_password(taken->url));
        // Shown (as in the log) without it: a password long enough not to be found by chance.
        if (c.password->size() >= 4) {
            EXPECT_EQ(http_client::url_for_display(c.address).find(*c.password), std::string::npos)
                << http_client::url_for_display(c.address);
        }
    }
}

TEST(HttpUrls, ShownWithoutUserInformation) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://bob:secret@host/a?b#c", "http://host/a?b#c"},
        {"https://bob@host:8443/", "https://host:8443/"},
        {"https://host/a@b?x=y@z", "https://host/a@b?x=y@z"},
        {"http://host/", "http://host/"},
        {"http://bob:se cret@host/a", "http://host/a"},
        {"http://bob:se/cret@host/a", "http://host/a"},
        {"http://bob:se#cret@host/a", "http://host/a"},
        {"http://bob:se?cret@host/a?b", "http://host/a?b"},
        {"https://host:8443/a@b", "https://host:8443/a@b"},
        {"http://host:8080/@me", "http://host:8080/@me"},
        // As libcurl reads and sends them: a guessed scheme, and user information where other parsers see a path.
        {"bob:secret@host/a", "http://host/a"},
        {"http:///:secret@host", "http://host/"},
        {"http:/bob:secret@host/a?q", "http://host/a?q"},
        {"HTTP:///bob:secret@host:81", "http://host:81/"},
        // A password that the program's reading of a URI reference or a browser finds (the user name
        // stays where only a browser reads it as one).
        {"//bob:secret@host/a", "//host/a"},
        {"///bob:secret@host/a", "///bob@host/a"},
        // A password holding "@", or digits before "#": taken out whole.
        {"https://alice:pa@ss@host/a", "https://host/a"},
        {"https://bob:2024#Summer@host/a", "https://host/a"},
        {"not a url", "not a url"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(http_client::url_for_display(in), out) << in;
}

TEST_F(HttpClientTest, StreamingSinkSeesHeadThenChunksWithAndWithoutLength) {
    auto& stub = *tls_;
    std::string big(3 * 1024 * 1024 + 17, 'x');
    stub.route("/len", {.body = big, .chunk = 65536});
    stub.route("/nolen", {.body = big, .no_length = true, .chunk = 65536});
    LoggingHttpClient client("ua", {.ca_file = ca_->ca()});
    for (const char* path : {"/len", "/nolen"}) {
        std::optional<std::uint64_t> length;
        std::size_t received = 0;
        http_client::Request req;
        req.uri = stub.origin() + path;
        http_client::BodySink sink{[&](const http_client::Response& head) { length = head.content_length(); },
                                   [&](std::string_view chunk) {
                                       received += chunk.size();
                                       return true;
                                   }};
        auto r = run(client.execute(std::move(req), std::move(sink)));
        ASSERT_TRUE(r.has_value()) << r.error().long_form();
        EXPECT_TRUE(r->body.empty());
        EXPECT_EQ(received, big.size());
        if (std::string(path) == "/len") EXPECT_EQ(length, big.size());
        else EXPECT_FALSE(length.has_value());
    }
}

TEST(HttpResponse, TextFollowsTheCharsetOfTheContentType) {
    http_client::Response r;
    r.body = "caf\xe9";
    r.headers = {{"Content-Type", "text/html; charset=ISO-8859-1"}};
    EXPECT_EQ(r.text(), "caf\xc3\xa9");
    r.headers = {{"Content-Type", "text/html"}};
    EXPECT_EQ(r.text(), "caf\xef\xbf\xbd");
    r.headers = {{"content-length", " 12 "}};
    EXPECT_EQ(r.content_length(), 12u);
    r.headers = {{"content-length", "12x"}};
    EXPECT_FALSE(r.content_length().has_value());
}

}  // namespace
