// Token refresh against scripted HTTP(S) servers on 127.0.0.1: the cloud service's token endpoint
// reached as HTTPS "api.<domain>" through the client's test transport, package servers over HTTP.
#include <regex>

#include <fmt/format.h>

#include "accounts/token_refresher.hpp"
#include "app_issues/app_issues.hpp"
#include "fixture.hpp"
#include "http_client/http_client.hpp"
#include "http_client/service_limits.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/http_stub.hpp"
#include "telemetry/capture.hpp"

namespace {

using accounts::Account;
using accounts::AccountType;
using accounts::TokenRefresher;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kDomain = "cloud.orvane.test";

// One CA and one HTTPS server for the suite; each test sets its own routes.
testutil::TempDir* g_dir = nullptr;
testutil::TestCa* g_ca = nullptr;
testutil::HttpStub* g_https = nullptr;
testutil::HttpStub* g_http = nullptr;
// Another host (127.0.0.2) that a service may redirect to, plain and HTTPS.
testutil::HttpStub* g_other = nullptr;
testutil::HttpStub* g_other_tls = nullptr;

class TokenRefresh : public testutil::AccountsApp {
protected:
    static void SetUpTestSuite() {
        g_dir = new testutil::TempDir();
        g_ca = new testutil::TestCa(g_dir->path() / "ca", {std::string("api.") + kDomain});
        g_https = new testutil::HttpStub(g_ca);
        g_http = new testutil::HttpStub();
        g_other = new testutil::HttpStub(nullptr, "127.0.0.2");
        g_other_tls = new testutil::HttpStub(g_ca, "127.0.0.2");
    }
    static void TearDownTestSuite() {
        delete g_other_tls;
        delete g_other;
        delete g_http;
        delete g_https;
        delete g_ca;
        delete g_dir;
    }

    TokenRefresh() : AccountsApp(make_client(true)) {
        app_issues::AppIssues::start(app_);
        start_provider();
        clients_.cloud_domain = kDomain;
        for (auto* s : {g_https, g_http, g_other, g_other_tls}) {
            s->clear_routes();
            s->clear_journal();
        }
    }

    static std::shared_ptr<http_client::HttpClient> make_client(bool trust_ca) {
        http_client::TestTransport t;
        if (trust_ca) t.ca_file = g_ca->ca();
        t.connect_to[std::string("api.") + kDomain + ":443"] = "127.0.0.1:" + std::to_string(g_https->port());
        t.low_speed_time = std::chrono::seconds(2);
        return std::make_shared<http_client::LoggingHttpClient>("test agent", std::move(t));
    }

    Account nmx(std::string token, std::string url = std::string("https://acme.") + kDomain) {
        Account a;
        a.type = AccountType::Nmx;
        a.id = foundation::Uuid::new_v4();
        a.name = "cloud";
        a.url = std::move(url);
        a.token = std::move(token);
        EXPECT_TRUE(run(provider_->insert_account(a)));
        return a;
    }
    Account enterprise(std::string token, std::string url = g_http->origin() + "/orvane/tromlex") {
        Account a;
        a.type = AccountType::Enterprise;
        a.id = foundation::Uuid::new_v4();
        a.name = "packages";
        a.url = std::move(url);
        a.token = std::move(token);
        EXPECT_TRUE(run(provider_->insert_account(a)));
        return a;
    }
    std::optional<std::string> refresh(const Account& a) {
        return run(TokenRefresher::refresh_account(TokenRefresher::shared_client(*app_), app_, a, clients_));
    }
    std::vector<app_issues::AppIssue> issues() { return app_issues::AppIssues::global(*app_)->issues(); }
    std::vector<core::AppEvent> events(const std::string& name) {
        std::vector<core::AppEvent> out;
        for (auto& e : platform_->emitted_events())
            if (e.name == name) out.push_back(e);
        return out;
    }

    accounts::ServiceClients clients_;
};

TEST_F(TokenRefresh, CloudAccountSendsTheGrantAndStoresTheReplyWithItsExpiration) {
    telemetry::LogCapture log(telemetry::Level::Trace);
    const Account a = nmx(R"({"access_token":"old-access","refresh_token":"old-refresh"})");
    g_https->route("/api/v1/oauth2/acme/token",
                   {200, {{"Content-Type", "application/json"}},
                    R"({"refresh_token":"new-refresh","access_token":"new-access","expires_in":3600,"zz":[1]})"});
    const auto before = std::chrono::system_clock::now();
    auto token = refresh(a);
    const auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(token);

    auto requests = g_https->journal();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["path"], "/api/v1/oauth2/acme/token");
    EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
    EXPECT_EQ(requests[0]["headers"]["accept"], "application/json");
    EXPECT_FALSE(requests[0]["headers"].contains("authorization"));
    EXPECT_EQ(requests[0]["body"], R"({"client_id":"orvane.desktop","client_secret":")" + clients_.nmx_client_secret +
                                       R"(","grant_type":"refresh_token","refresh_token":"old-refresh","scope":"user:all"})");

    // The reply, members in name order, with the expiration in milliseconds.
    json stored = json::parse(*token);
    std::smatch m;
    const std::string date = stored["expiration_date"];
    ASSERT_TRUE(std::regex_match(date, m, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << date;
    const auto floor_ms = [](auto t) { return std::chrono::floor<std::chrono::milliseconds>(t); };
    EXPECT_GE(date, accounts::rfc3339_millis(floor_ms(before) + std::chrono::hours(1)));
    EXPECT_LE(date, accounts::rfc3339_millis(after + std::chrono::hours(1)));
    EXPECT_EQ(*token, R"({"access_token":"new-access","expiration_date":")" + date +
                          R"(","expires_in":3600,"refresh_token":"new-refresh","zz":[1]})");
    EXPECT_EQ(provider_->get_account(a.id)->token, token);
    EXPECT_EQ(secret("account_" + a.id.to_string() + "_token"), token);
    auto updated = events("zelmora-orvane://account-updated");
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ((*updated[0].payload)["token"], *token);
    EXPECT_TRUE(log.contains("Refreshing token for account[cloud]"));
    EXPECT_TRUE(log.contains("Successfully updated token for account[cloud]"));
    // No token and no client secret in any log line.
    for (const auto& line : log.lines()) {
        for (const std::string& secret_text : {std::string("old-refresh"), std::string("new-refresh"), std::string("new-access"),
                                              clients_.nmx_client_secret})
            EXPECT_EQ(line.find(secret_text), std::string::npos) << line;
    }
    EXPECT_TRUE(issues().empty());
}

TEST_F(TokenRefresh, PackageServerReplyIsStoredAsReceived) {
    Account a = enterprise(R"({"refresh_token":"r"})");
    a.url += "/";  // a trailing slash is kept: the token URL has two
    ASSERT_TRUE(run(provider_->insert_account(a)));
    g_http->route("/orvane/tromlex//auth/token", {200, {}, R"({"expires_in":60,"access_token":"x"})"});
    auto token = refresh(a);
    ASSERT_TRUE(token);
    EXPECT_EQ(*token, R"({"access_token":"x","expires_in":60})");
    auto requests = g_http->journal();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["body"], R"({"client_id":")" + clients_.enterprise_client_id +
                                       R"(","grant_type":"refresh_token","refresh_token":"r"})");
    // Without an expiration date the pass skips it from now on.
    EXPECT_FALSE(provider_->get_account(a.id)->should_refresh_token(std::chrono::seconds(600)));
}

TEST_F(TokenRefresh, FailuresLogRaiseAnIssueAndForgetARefusedRefreshToken) {
    struct Case {
        const char* name;
        testutil::StubRoute route;
        bool refresh_token_dropped;
        const char* error;  // part of the log line
    };
    const Case cases[] = {
        {"401", {401, {}, "expired"}, true, R"(HttpError { status: 401, body: "expired" })"},
        {"403", {403, {}, ""}, true, "HttpError { status: 403"},
        {"500", {500, {}, "down"}, false, R"(HttpError { status: 500, body: "down" })"},
        {"404", {404, {}, ""}, false, "HttpError { status: 404"},
        {"not JSON", {200, {}, "<html>hello</html>"}, false, "Unknown(error decoding response body"},
    };
    const std::string sent = R"({"access_token":"a","refresh_token":"r"})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        telemetry::LogCapture log(telemetry::Level::Error);
        app_issues::AppIssues::global(*app_)->clear();
        const Account a = nmx(sent);
        g_https->route("/api/v1/oauth2/acme/token", c.route);
        EXPECT_FALSE(refresh(a));
        const std::string line = std::string("Failed to refresh token for account[https://acme.") + kDomain + "] type[nmx]: ";
        EXPECT_TRUE(log.contains(line + c.error)) << (log.lines().empty() ? "" : log.lines()[0]);
        auto list = issues();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].primary_message, app_issues::kTokenRefreshMessage);
        EXPECT_EQ(list[0].metadata.at("account_id"), a.id.to_string());
        EXPECT_EQ(list[0].source, app_issues::IssueSource::Account);
        const auto token = provider_->get_account(a.id)->token;
        if (c.refresh_token_dropped) {
            EXPECT_EQ(token, R"({"access_token":"a"})");
            EXPECT_EQ(secret("account_" + a.id.to_string() + "_token"), token);
        } else {
            EXPECT_EQ(token, sent);
        }
    }
    // A long error page is cut in the log line and the issue, which say how long it was.
    {
        telemetry::LogCapture log(telemetry::Level::Error);
        app_issues::AppIssues::global(*app_)->clear();
        g_https->route("/api/v1/oauth2/acme/token", {500, {}, std::string(1023, 'x') + "\u00e9" + std::string(200 << 10, 'y')});
        EXPECT_FALSE(refresh(nmx(sent)));
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_TRUE(log.contains(std::string(1023, 'x') + "… (205825 bytes in all)")) << log.lines()[0].substr(0, 200);
        EXPECT_LT(log.lines()[0].size(), 2048u);
        auto list = issues();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].secondary_message.value_or("").find(std::string(2048, 'y')), std::string::npos);
    }
    // A cloud account whose organisation cannot be told: no request at all.
    g_https->clear_journal();
    telemetry::LogCapture log(telemetry::Level::Error);
    EXPECT_FALSE(refresh(nmx(sent, std::string("https://qa.") + kDomain)));
    EXPECT_TRUE(log.contains(std::string("Unknown(Failed to parse NMX org name from url[https://qa.") + kDomain + "])"));
    EXPECT_TRUE(g_https->journal().empty());
}

TEST_F(TokenRefresh, OtherKindsAreNotRefreshed) {
    telemetry::LogCapture log(telemetry::Level::Trace);
    Account a;
    a.type = AccountType::Vsrv;
    a.id = foundation::Uuid::new_v4();
    a.name = "node";
    a.username = "u";
    ASSERT_TRUE(run(provider_->insert_account(a)));
    EXPECT_FALSE(refresh(a));
    EXPECT_TRUE(log.contains("Refreshing token for account[node]"));
    EXPECT_TRUE(issues().empty());
}

TEST_F(TokenRefresh, ConcurrentRefreshesOfOneAccountSendOneRequest) {
    const Account a = nmx(R"({"refresh_token":"r"})");
    // The server answers once both refreshes are under way.
    const fs::path answer_now = g_dir->path() / "answer-concurrent";
    testutil::StubRoute slow{200, {}, R"({"access_token":"n","refresh_token":"r2"})"};
    slow.until_file = answer_now;
    g_https->route("/api/v1/oauth2/acme/token", slow);
    telemetry::LogCapture log(telemetry::Level::Info);
    const auto refreshing = [&] {
        std::size_t n = 0;
        for (const auto& line : log.lines()) n += line.find("Refreshing token for account[") != std::string::npos;
        return n;
    };
    auto client = TokenRefresher::shared_client(*app_);
    auto first = core::executor::spawn(TokenRefresher::refresh_account(client, app_, a, clients_));
    auto second = core::executor::spawn(TokenRefresher::refresh_account(client, app_, a, clients_));
    ASSERT_TRUE(testutil::eventually([&] { return refreshing() >= 2 && !g_https->journal().empty(); }));
    std::ofstream(answer_now) << "\n";
    auto r1 = run(first.join());
    auto r2 = run(second.join());
    ASSERT_TRUE(r1 && r2 && *r1 && *r2);
    EXPECT_EQ(**r1, **r2);
    EXPECT_EQ(g_https->journal().size(), 1u);
}

TEST_F(TokenRefresh, AnAccountRemovedDuringItsRefreshStaysRemoved) {
    const Account a = nmx(R"({"refresh_token":"r"})");
    // The server answers once the account is gone.
    const fs::path answer_now = g_dir->path() / "answer-removed";
    testutil::StubRoute slow{200, {}, R"({"access_token":"n"})"};
    slow.until_file = answer_now;
    g_https->route("/api/v1/oauth2/acme/token", slow);
    auto pending = core::executor::spawn(TokenRefresher::refresh_account(TokenRefresher::shared_client(*app_), app_, a, clients_));
    ASSERT_TRUE(testutil::eventually([&] { return !g_https->journal().empty(); }));
    run(provider_->remove_account(a.id));
    std::ofstream(answer_now) << "\n";
    auto r = run(pending.join());
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_FALSE(provider_->get_account(a.id));
    EXPECT_FALSE(secret("account_" + a.id.to_string() + "_token"));
    EXPECT_TRUE(events("zelmora-orvane://account-updated").empty());
    EXPECT_EQ(read_settings()["accounts"], json::array());
}

TEST_F(TokenRefresh, AHungServerFailsAndThePassGoesOn) {
    const std::string expiring = R"({"refresh_token":"r","expiration_date":"2000-01-01T00:00:00Z"})";
    const Account stuck = nmx(expiring, std::string("https://stuck.") + kDomain);
    testutil::StubRoute hang{200, {}, "{}"};
    hang.delay = 30;
    g_https->route("/api/v1/oauth2/stuck/token", hang);
    const Account fine = enterprise(expiring);
    g_http->route("/orvane/tromlex/auth/token", {200, {}, R"({"access_token":"fresh"})"});
    telemetry::LogCapture log(telemetry::Level::Error);
    accounts::RefresherOptions options;
    options.clients = clients_;
    const auto started = std::chrono::steady_clock::now();
    run(TokenRefresher::refresh_all(app_, options));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(provider_->get_account(fine.id)->token, R"({"access_token":"fresh"})");
    EXPECT_EQ(provider_->get_account(stuck.id)->token, expiring);
    EXPECT_TRUE(log.contains("type[nmx]: Unknown("));
}

// A token service that sends its head and then two bytes a second: its refresh ends at the limit
// with a text that says so (error line, issue, the connection closed, the token kept), and the
// accounts after it in the pass are refreshed, held up by that limit at most.
TEST_F(TokenRefresh, ATricklingTokenServiceHoldsUpThePassOnlyForTheLimit) {
    app_->insert_global(std::make_shared<http_client::ServiceLimits>(
        http_client::ServiceLimits{.token_request = std::chrono::milliseconds(1500)}));
    const std::string expiring = R"({"refresh_token":"r","expiration_date":"2000-01-01T00:00:00Z"})";
    const Account slow = nmx(expiring, std::string("https://slow.") + kDomain);
    g_https->route("/api/v1/oauth2/slow/token", {.trickle = 0.5});
    const Account fine = enterprise(expiring);
    g_http->route("/orvane/tromlex/auth/token", {200, {}, R"({"access_token":"fresh"})"});
    telemetry::LogCapture log(telemetry::Level::Error);
    accounts::RefresherOptions options;
    options.clients = clients_;
    // Bounded here too, so that a pass that never ends fails instead of hanging.
    auto pass = run(core::executor::with_timeout(std::chrono::seconds(40), TokenRefresher::refresh_all(app_, options)));
    ASSERT_TRUE(pass) << "the pass was still waiting for the trickling token service";
    EXPECT_EQ(provider_->get_account(fine.id)->token, R"({"access_token":"fresh"})");
    EXPECT_EQ(provider_->get_account(slow.id)->token, expiring);
    EXPECT_TRUE(log.contains("type[nmx]: Unknown(the service gave no complete answer within 1500 ms)"));
    ASSERT_EQ(issues().size(), 1u);
    EXPECT_EQ(issues()[0].secondary_message.value_or(""), "Unknown(the service gave no complete answer within 1500 ms)");
    EXPECT_TRUE(testutil::eventually([&] { return g_https->hangups().size() == g_https->journal().size(); }));
}

// A pass over no accounts does nothing and says nothing; one over accounts logs only what the
// decision and the refresh of each account log.
TEST_F(TokenRefresh, APassWithNoAccountsLogsNothing) {
    accounts::RefresherOptions options;
    options.clients = clients_;
    {
        telemetry::LogCapture log(telemetry::Level::Trace);
        run(TokenRefresher::refresh_all(app_, options));
        EXPECT_EQ(log.lines(), std::vector<std::string>{});
    }
    const Account later = enterprise(R"({"refresh_token":"r","expiration_date":"2999-01-01T00:00:00Z"})");
    telemetry::LogCapture log(telemetry::Level::Trace);
    run(TokenRefresher::refresh_all(app_, options));
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
    EXPECT_TRUE(g_http->journal().empty());
}

TEST_F(TokenRefresh, AnUntrustedCertificateFails) {
    auto untrusted = make_client(false);
    const Account a = nmx(R"({"refresh_token":"r"})");
    g_https->route("/api/v1/oauth2/acme/token", {200, {}, R"({"access_token":"n"})"});
    auto r = run(TokenRefresher::refresh_account(untrusted, app_, a, clients_));
    EXPECT_FALSE(r);
    EXPECT_TRUE(g_https->journal().empty());
    EXPECT_EQ(issues().size(), 1u);
}

TEST_F(TokenRefresh, TheBackgroundTaskRefreshesExpiringTokensAndStopsAtShutdown) {
    const Account a = enterprise(R"({"refresh_token":"r","expiration_date":"2000-01-01T00:00:00+02:00"})");
    const Account later = enterprise(R"({"refresh_token":"r","expiration_date":"2999-01-01T00:00:00Z"})");
    g_http->route("/orvane/tromlex/auth/token", {200, {}, R"({"access_token":"bg"})"});
    accounts::RefresherOptions options;
    options.first_delay = std::chrono::milliseconds(10);
    options.interval = std::chrono::hours(1);
    options.clients = clients_;
    auto refresher = TokenRefresher::start(app_, options);
    testutil::eventually([&] { return provider_->get_account(a.id)->token == R"({"access_token":"bg"})"; });
    EXPECT_EQ(provider_->get_account(a.id)->token, R"({"access_token":"bg"})");
    EXPECT_NE(provider_->get_account(later.id)->token, R"({"access_token":"bg"})");
    EXPECT_EQ(g_http->journal().size(), 1u);
    EXPECT_TRUE(refresher->is_running());
    TokenRefresher::shutdown(app_, false);
    testutil::eventually([&] { return !refresher->is_running(); });
    EXPECT_FALSE(refresher->is_running());
}

// A token endpoint that redirects the refresh to another host: that host never receives the refresh
// token nor the client secret (a 307 would send the body again), and the refresh fails.
TEST_F(TokenRefresh, TheRefreshTokenNeverFollowsARedirectToAnotherHost) {
    const std::string sent = R"({"access_token":"a","refresh_token":"refresh-me"})";
    const std::string answer = R"({"access_token":"from-elsewhere","refresh_token":"x"})";
    for (int status : {302, 307}) {
        for (const bool cloud : {true, false}) {
            SCOPED_TRACE(fmt::format("{} {}", cloud ? "cloud" : "package server", status));
            testutil::HttpStub& service = cloud ? *g_https : *g_http;
            testutil::HttpStub& other = cloud ? *g_other_tls : *g_other;
            service.clear_journal();
            other.clear_journal();
            app_issues::AppIssues::global(*app_)->clear();
            telemetry::LogCapture log(telemetry::Level::Error);
            const Account a = cloud ? nmx(sent) : enterprise(sent);
            const std::string path = cloud ? "/api/v1/oauth2/acme/token" : "/orvane/tromlex/auth/token";
            service.route(path, {status, {{"Location", other.origin() + "/token"}}, ""});
            other.route("/token", {200, {}, answer});
            EXPECT_FALSE(refresh(a));
            EXPECT_TRUE(other.journal().empty());
            auto requests = service.journal();
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_NE(requests[0]["body"].get<std::string>().find("refresh-me"), std::string::npos);
            EXPECT_EQ(provider_->get_account(a.id)->token, sent);
            EXPECT_TRUE(log.contains("refused a redirect to another origin (" + other.origin() + "/token)"));
            EXPECT_EQ(issues().size(), 1u);
        }
    }

    // Within the service a 307 sends the grant again, and its answer is kept.
    const Account a = enterprise(sent);
    g_http->clear_journal();
    g_http->route("/orvane/tromlex/auth/token", {307, {{"Location", "/orvane/tromlex/auth/token2"}}, ""});
    g_http->route("/orvane/tromlex/auth/token2", {200, {}, R"({"access_token":"fresh"})"});
    EXPECT_EQ(refresh(a), R"({"access_token":"fresh"})");
    auto requests = g_http->journal();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["method"], "POST");
    EXPECT_EQ(requests[1]["body"], requests[0]["body"]);
}

// A password written in a package server's URL is sent with the refresh (the server may ask for it)
// but stays out of every log line and issue.
TEST_F(TokenRefresh, APasswordInTheAccountsUrlReachesNoLogLineOrIssue) {
    telemetry::LogCapture log(telemetry::Level::Trace);
    const std::string url = "http://bob:pass-w0rd@127.0.0.1:" + std::to_string(g_http->port()) + "/orvane/tromlex";
    const Account a = enterprise(R"({"access_token":"a","refresh_token":"r"})", url);
    g_http->route("/orvane/tromlex/auth/token", {401, {}, "expired"});
    EXPECT_FALSE(refresh(a));
    auto requests = g_http->journal();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["headers"]["authorization"], "Basic Ym9iOnBhc3MtdzByZA==");  // bob:pass-w0rd
    EXPECT_TRUE(log.contains("Failed to refresh token for account[http://127.0.0.1:" + std::to_string(g_http->port()) +
                             "/orvane/tromlex] type[enterprise]"));
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("pass-w0rd"), std::string::npos) << line;
    auto list = issues();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].secondary_message.value_or("").find("pass-w0rd"), std::string::npos);
    EXPECT_EQ(list[0].to_json().dump().find("pass-w0rd"), std::string::npos);

    // The same for a transport failure, whose message names the URL.
    log.clear();
    const Account closed = enterprise(R"({"access_token":"a","refresh_token":"r"})",
                                      "http://bob:pass-w0rd@127.0.0.1:" + std::to_string(testutil::free_port()) + "/x");
    EXPECT_FALSE(refresh(closed));
    EXPECT_TRUE(log.contains("error sending request for url (http://127.0.0.1:"));
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("pass-w0rd"), std::string::npos) << line;
    for (const auto& issue : issues())
        EXPECT_EQ(issue.secondary_message.value_or("").find("pass-w0rd"), std::string::npos) << *issue.secondary_message;
}

}  // namespace
