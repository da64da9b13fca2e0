#include <gtest/gtest.h>

#include <string>

#include "http_client/http_client.hpp"
#include "support/http_stub.hpp"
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
    }
    static void TearDownTestSuite() {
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
    void SetUp() override {
        tls_->clear_routes();
        tls_->clear_journal();
        plain_->clear_routes();
        plain_->clear_journal();
    }
};
testutil::HttpStub* HttpClientTest::tls_ = nullptr;
testutil::HttpStub* HttpClientTest::plain_ = nullptr;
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

    auto port = testutil::free_port();
    auto refused = run(system_trust.get("http://127.0.0.1:" + std::to_string(port) + "/"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().long_form().find("127.0.0.1"), std::string::npos);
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

TEST_F(HttpClientTest, HttpsOnlyRefusesPlainHttpAndRedirectsToIt) {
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

    // Without the flag the redirect is followed and the final address reported.
    auto followed = run(client.get(tls.origin() + "/redirect"));
    ASSERT_TRUE(followed.has_value()) << followed.error().long_form();
    EXPECT_EQ(followed->body, "data");
    EXPECT_EQ(followed->url, plain.origin() + "/file");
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
