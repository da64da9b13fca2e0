// A token refresh that the person's save overtakes, through the commands the page sends: the token
// services of two addresses played by HTTP stand-ins on 127.0.0.1 and 127.0.0.2, the first holding its
// answer until the test releases it; the real settings file, SQLite secret store and issue list.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "accounts/account_provider.hpp"
#include "accounts/token_refresher.hpp"
#include "app_issues/app_issues.hpp"
#include "commands/dispatcher.hpp"
#include "core/app_state.hpp"
#include "core/executor.hpp"
#include "db/database.hpp"
#include "desktop/headless_platform.hpp"
#include "http_client/http_client.hpp"
#include "secrets/entries.hpp"
#include "secrets/memory_credential_entry.hpp"
#include "secrets/provider.hpp"
#include "settings/settings_store.hpp"
#include "support/env_var.hpp"
#include "support/eventually.hpp"
#include "support/http_stub.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/capture.hpp"
#include "user_settings/user_settings_store.hpp"

namespace {

namespace fs = std::filesystem;
using commands::Answer;
using nlohmann::json;

testutil::HttpStub* g_first = nullptr;   // the account's address when the refresh starts
testutil::HttpStub* g_second = nullptr;  // the address the person saves meanwhile

class TokenOverlap : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_first = new testutil::HttpStub();
        g_second = new testutil::HttpStub(nullptr, "127.0.0.2");
    }
    static void TearDownTestSuite() {
        delete g_second;
        delete g_first;
    }

    TokenOverlap() {
        platform_ = std::make_shared<desktop::HeadlessPlatform>(desktop::HeadlessOptions{});
        for (const auto& d : {platform_->logs_dir(), platform_->storage_dir()}) fs::create_directories(d);
        app_ = core::AppState::create(platform_, std::make_shared<http_client::LoggingHttpClient>("test agent", http_client::TestTransport{}));
        settings::SettingsStore::start(app_);
        db::Database::start(app_);
        secrets::GlobalCryptoProvider::start(app_, std::make_shared<secrets::MemoryCredentialEntry>());
        user_settings::UserSettingsStore::start(app_);
        app_issues::AppIssues::start(app_);
        accounts::AccountProvider::start(app_);
        for (auto* s : {g_first, g_second}) {
            s->clear_routes();
            s->clear_journal();
        }
    }
    ~TokenOverlap() override { db::Database::shutdown(app_, false); }

    Answer call(std::string name, json payload) {
        return core::executor::block_on(commands::call(app_, std::move(name), std::move(payload)));
    }
    json ok(std::string name, json payload) {
        Answer a = call(name, std::move(payload));
        EXPECT_TRUE(a.ok) << name << ": " << a.json;
        return a.ok ? json::parse(a.json) : json();
    }
    json account(const json& id) {
        for (auto& a : ok("get_accounts", json::object()))
            if (a["id"] == id) return a;
        return json();
    }
    std::size_t events(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& e : platform_->emitted_events()) n += e.name == name;
        return n;
    }

    testutil::TempDir home_;
    testutil::EnvVar config_{"XDG_CONFIG_HOME", (home_.path() / "config").c_str()};
    testutil::EnvVar settings_path_{"ORVANE_SETTINGS_PATH", nullptr};
    testutil::EnvVar overrides_{"ORVANE_SETTINGS_OVERRIDES_PATH", nullptr};
    telemetry::LogCapture log_{telemetry::Level::Info};
    core::executor::Runtime rt_{{.worker_threads = 2}};
    core::executor::Runtime::EnterGuard guard_{rt_.enter()};
    std::shared_ptr<desktop::HeadlessPlatform> platform_;
    std::shared_ptr<core::AppState> app_;
};

// A mail address as the user name, written into a package server's address: the signed-in-user
// question goes to the host after the last "@", never to the mail's domain; the user name written
// percent-encoded still works.
TEST_F(TokenOverlap, AMailAddressInTheAddressAsksTheHostAfterItsLastAt) {
    const std::string host = g_first->origin().substr(std::string("http://").size());
    g_first->route("/mail/api/v5/users/me", {.body = json{{"id", "u1"}, {"email", "alice@corp.invalid"}}.dump()});
    for (const std::string& url : {"http://alice@corp.invalid@" + host + "/mail", "http://alice%40corp.invalid@" + host + "/mail"}) {
        SCOPED_TRACE(url);
        g_first->clear_journal();
        const json record = {{"name", "packages"}, {"url", url}, {"type", "enterprise"},
                             {"token", json{{"access_token", "mail-access"}}.dump()}};
        const Answer user = call("get_account_user", {{"account", record}});
        EXPECT_TRUE(user.ok) << user.json;
        const auto requests = g_first->journal();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]["path"], "/mail/api/v5/users/me");
        const json id = ok("create_account", {{"account", record}});
        EXPECT_EQ(account(id)["url"], url);
    }
}

// A package-server account at the first address; its token service holds the refresh while the person
// saves the account (the second address and their own token, or only one of the two); then it answers,
// granting a fresh token or refusing. Whoever started the refresh (the page, or the background pass),
// the account keeps what the person saved, the refresh answers nothing and raises no issue, nothing is
// announced, and the second address never receives a token of the first.
TEST_F(TokenOverlap, ARefreshOvertakenByTheSaveOfANewTokenOrAddressKeepsWhatThePersonSaved) {
    struct Case {
        const char* name;
        bool pass;           // the background pass, else the page's `refresh_token`
        bool new_address;    // the save moves the account to the second address
        bool new_token;      // the save carries the person's new token
        int service_answer;  // what the first address's token service answers once released
    };
    const Case cases[] = {
        {"the page's refresh, new address and token", false, true, true, 200},
        {"the background pass, new address and token", true, true, true, 200},
        {"the page's refresh, new address only", false, true, false, 200},
        {"the page's refresh, new token only", false, false, true, 200},
        {"the page's refresh refused, new address and token", false, true, true, 401},
    };
    const std::string first_token =
        json{{"access_token", "first-access"}, {"expiration_date", "2000-01-01T00:00:00Z"}, {"refresh_token", "first-refresh"}}.dump();
    const std::string persons_token = json{{"access_token", "persons-access"}, {"refresh_token", "persons-refresh"}}.dump();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(++n);
        for (auto* s : {g_first, g_second}) s->clear_journal();
        log_.clear();
        const std::string first = g_first->origin() + "/first" + tag;
        const std::string second = g_second->origin() + "/second" + tag;
        const fs::path release = home_.path() / ("release-" + tag);
        testutil::StubRoute held{c.service_answer, {},
                                 c.service_answer == 200 ? json{{"access_token", "fresh-access"}, {"refresh_token", "fresh-refresh"}}.dump()
                                                         : "expired"};
        held.until_file = release;
        g_first->route("/first" + tag + "/auth/token", held);
        const testutil::StubRoute user_record{.body = R"({"id":"me","name":"Robin"})"};
        g_first->route("/first" + tag + "/api/v5/users/me", user_record);
        g_second->route("/second" + tag + "/api/v5/users/me", user_record);

        const json id = ok("create_account", {{"account", {{"name", "packages"}, {"url", first}, {"type", "enterprise"}, {"token", first_token}}}});
        ASSERT_TRUE(id.is_string());
        const auto updated_before = events("zelmora-orvane://account-updated");

        std::optional<core::executor::JoinHandle<Answer>> page;
        std::optional<core::executor::JoinHandle<void>> pass;
        if (c.pass) {
            accounts::RefresherOptions options;
            options.clients = accounts::TokenRefresher::clients_of(*app_);
            pass.emplace(core::executor::spawn(accounts::TokenRefresher::refresh_all(app_, options)));
        } else {
            json request = {{"id", id}};
            page.emplace(core::executor::spawn(commands::call(app_, "refresh_token", std::move(request))));
        }
        ASSERT_TRUE(testutil::eventually([&] { return !g_first->journal().empty(); }));

        // The person's save, answered while the refresh is held.
        json saved = account(id);
        if (c.new_address) saved["url"] = second;
        if (c.new_token) saved["token"] = persons_token;
        EXPECT_EQ(call("update_account", {{"account", saved}}), (Answer{true, "null"}));
        std::ofstream(release) << "\n";
        if (page) {
            auto answer = core::executor::block_on(page->join());
            ASSERT_TRUE(answer);
            EXPECT_TRUE(answer->ok);
            EXPECT_EQ(answer->json, "null");  // the page would take any other answer as the account's token
        }
        if (pass) {
            EXPECT_TRUE(core::executor::block_on(pass->join()));
        }

        // What the person saved, in the window's list, the secret store and the settings file.
        const json now = account(id);
        EXPECT_EQ(now["url"], saved["url"]);
        EXPECT_EQ(now["token"], saved["token"]);
        auto secret = core::executor::block_on(
            secrets::get_secret(secrets::secret_store(*app_), "account_" + id.get<std::string>() + "_token"));
        ASSERT_TRUE(secret);
        EXPECT_EQ(*secret, saved["token"].get<std::string>());
        std::ifstream file(platform_->settings_file_path());
        const json stored = json::parse(file)["accounts"];
        EXPECT_TRUE(std::any_of(stored.begin(), stored.end(), [&](const json& a) { return a["id"] == id && a["url"] == saved["url"]; }))
            << stored;
        EXPECT_TRUE(app_issues::AppIssues::global(*app_)->issues().empty());
        EXPECT_EQ(events("zelmora-orvane://account-updated"), updated_before);
        EXPECT_TRUE(log_.contains("Dropped the token refresh of account[packages]"));

        // The page asks the service of the account's address with the account's token.
        const Answer user = call("get_account_user", {{"account", now}});
        EXPECT_TRUE(user.ok) << user.json;
        const std::string asked_token = json::parse(saved["token"].get<std::string>())["access_token"];
        auto& asked = c.new_address ? *g_second : *g_first;
        auto requests = asked.journal();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back()["path"], (c.new_address ? "/second" : "/first") + tag + "/api/v5/users/me");
        EXPECT_EQ(requests.back()["headers"]["authorization"], asked_token);
        // No token the first address granted or held reaches the second, unless the person saved it there.
        for (const auto& r : g_second->journal()) {
            EXPECT_EQ(r.dump().find("fresh-"), std::string::npos) << r;
            if (c.new_token) {
                EXPECT_EQ(r.dump().find("first-"), std::string::npos) << r;
            }
        }
        EXPECT_EQ(g_first->journal().size(), c.new_address ? 1u : 2u);
    }
}

}  // namespace
