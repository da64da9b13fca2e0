// Package checks end to end: a real settings file, SQLite store, secret store, transfer manager and
// stand-in daemon, the package services played by a TLS stand-in on 127.0.0.1, reached through the
// shared HTTP client.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/journal.hpp"
#include "accounts/account_provider.hpp"
#include "app_issues/app_issues.hpp"
#include "commands/dispatcher.hpp"
#include "core/app_state.hpp"
#include "db/database.hpp"
#include "desktop/headless_platform.hpp"
#include "http_client/http_client.hpp"
#include "http_client/service_limits.hpp"
#include "packages/backends.hpp"
#include "packages/packages.hpp"
#include "secrets/entries.hpp"
#include "secrets/memory_credential_entry.hpp"
#include "secrets/provider.hpp"
#include "settings/settings_store.hpp"
#include "support/env_var.hpp"
#include "support/eventually.hpp"
#include "support/http_stub.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/capture.hpp"
#include "transfer_manager/transfer_manager.hpp"
#include "transferd/server.hpp"
#include "transferd/support.hpp"
#include "user_settings/user_settings_store.hpp"
#include "vlinks/vlinks.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using packages::PackageInboxManager;
using Clock = std::chrono::steady_clock;

constexpr const char* kCloud = "0f8e2b1c-1111-4a2b-9c3d-123456789abc";
constexpr const char* kServer = "9a8b7c6d-2222-4a2b-9c3d-123456789abc";
constexpr const char* kAccessToken = "sekret-access-token";

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
}

void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

foundation::Uuid uuid(const char* text) { return foundation::Uuid::parse(text).value(); }

json spec_json(json paths, json extra = json::object()) {
    json s = {{"direction", "receive"}, {"remote_host", "127.0.0.1"}, {"remote_user", "u"}, {"paths", std::move(paths)}};
    for (auto& [k, v] : extra.items()) s[k] = v;
    return s;
}

json server_package(const std::string& id, const std::string& sender = "someone") {
    return {{"id", id},
            {"title", "Package " + id},
            {"sender", {{"id", sender}, {"name", "S"}, {"type", "local_user"}}},
            {"total_bytes", 5},
            {"total_files", 1},
            {"storage_locations", {{{"id", "u7"}, {"name", "n"}, {"share_id", "s"}, {"recipient_type", "user"}}}}};
}

// The key of the secret store: reads work as in the memory entry, and once told to meet, the next
// reads each wait until that many wait together (30 s at most); it tells the most that ever waited.
class MeetingKey : public secrets::CredentialEntry {
public:
    std::expected<std::optional<std::string>, secrets::CredentialError> read() override {
        {
            std::unique_lock lock(m_);
            if (meet_ > 0) {
                ++waiting_;
                most_ = std::max(most_, waiting_);
                if (waiting_ >= meet_) meet_ = 0;
                met_.notify_all();
                if (!met_.wait_for(lock, std::chrono::seconds(30), [&] { return meet_ == 0; })) meet_ = 0;
                --waiting_;
            }
        }
        return inner_.read();
    }
    std::expected<void, secrets::CredentialError> write(std::string_view secret) override { return inner_.write(secret); }

    void meet(int readers) {
        std::lock_guard lock(m_);
        meet_ = readers;
        most_ = 0;
    }
    int most_waiting() const {
        std::lock_guard lock(m_);
        return most_;
    }
    secrets::MemoryCredentialEntry& inner() { return inner_; }

private:
    secrets::MemoryCredentialEntry inner_;
    mutable std::mutex m_;
    std::condition_variable met_;
    int meet_ = 0;
    int waiting_ = 0;
    int most_ = 0;
};

json page(json packages, std::size_t total) {
    return {{"total_count", total}, {"offset", 0}, {"limit", 50}, {"packages", std::move(packages)}};
}

class PackagesApp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ca_dir_ = new testutil::TempDir;
        ca_ = new testutil::TestCa(ca_dir_->path());
        stub_ = new testutil::HttpStub(ca_);
        other_ = new testutil::HttpStub(ca_, "127.0.0.2");
    }
    static void TearDownTestSuite() {
        delete other_;
        delete stub_;
        delete ca_;
        delete ca_dir_;
    }

    ~PackagesApp() override {
        if (!app_) return;
        // The exit routine's order: the transfers' tasks end and their rows are written before the
        // daemon and the database go.
        transfer_manager::TransferManager::shutdown(app_, false);
        transferd::TransferD::shutdown(app_, false);
        db::Database::shutdown(app_, false);
    }

    // The automation object of each account (and their URL, the stand-in's when empty); the cloud
    // account's token and decryption password.
    void start(json cloud_automation, json server_automation, std::string url = {}) {
        if (url.empty()) url = stub_->origin();
        for (auto* stub : {stub_, other_}) {
            stub->clear_routes();
            stub->clear_journal();
        }
        json accounts = json::array();
        if (!cloud_automation.is_null())
            accounts.push_back({{"id", kCloud}, {"name", "cloud"}, {"url", url}, {"type", "nmx"},
                                {"automation_settings", cloud_automation}});
        if (!server_automation.is_null())
            accounts.push_back({{"id", kServer}, {"name", "server"}, {"url", url}, {"type", "enterprise"},
                                {"automation_settings", server_automation}});
        accounts.push_back({{"id", "11111111-3333-4a2b-9c3d-123456789abc"}, {"name", "files"}, {"url", "https://f.example"},
                            {"type", "vaultry"}, {"username", "u"}});
        platform_ = std::make_shared<desktop::HeadlessPlatform>();
        auto http = std::make_shared<http_client::LoggingHttpClient>(
            "test agent", http_client::TestTransport{.ca_file = ca_->ca(), .low_speed_time = stall_window_});
        app_ = core::AppState::create(platform_, http);
        for (const auto& d : {platform_->app_config_dir(), platform_->storage_dir(), platform_->logs_dir()})
            fs::create_directories(d);
        write_file(platform_->settings_file_path(), json{{"accounts", accounts}}.dump());
        settings::SettingsStore::start(app_);
        db::Database::start(app_);
        secrets::GlobalCryptoProvider::start(app_, key_);
        set_secret(fmt::format("account_{}_token", kCloud), json{{"access_token", kAccessToken}, {"refresh_token", "r"}}.dump());
        set_secret(fmt::format("account_{}_token", kServer), json{{"access_token", kAccessToken}}.dump());
        set_secret(fmt::format("account_{}_decrypt_password", kCloud), "pass-phrase");
        user_settings::UserSettingsStore::start(app_);
        app_issues::AppIssues::start(app_);
        vlinks::Vlinks::start(app_);
        transferd::TransferD::start(app_);
        wait_for_daemon();
        transfer_manager::TransferManager::start(app_);
        provider_ = accounts::AccountProvider::start(app_);
        manager_ = PackageInboxManager::start(app_);
    }

    void wait_for_daemon() {
        ASSERT_TRUE(tsupport::wait_for_port(app_->require_global<transferd::TransferD>()->config().port));
    }

    void set_secret(const std::string& id, const std::string& value) {
        ASSERT_TRUE(core::executor::block_on(secrets::set_secret(secrets::secret_store(*app_), id, value)));
    }

    commands::Answer call(std::string name, json payload) {
        return core::executor::block_on(commands::call(app_, std::move(name), std::move(payload)));
    }

    std::vector<json> inbox_events(const std::string& id) const {
        std::vector<json> out;
        for (const auto& e : platform_->emitted_events())
            if (e.name == "zelmora-orvane://inbox" && (*e.payload)["account_id"] == id) out.push_back(json::parse(e.payload->dump()));
        return out;
    }
    std::vector<std::string> statuses(const std::string& id) const {
        std::vector<std::string> out;
        for (const auto& e : inbox_events(id)) out.push_back(e["status"]);
        return out;
    }
    // Waits for the check's last event (idle or errored) and answers the statuses.
    std::vector<std::string> wait_check(const std::string& id, std::size_t finished = 1) {
        wait_until([&] {
            std::size_t n = 0;
            for (const auto& s : statuses(id)) n += s == "idle" || s == "errored";
            return n >= finished;
        });
        return statuses(id);
    }
    json automation(const std::string& id) const {
        auto a = provider_->get_account(uuid(id.c_str()));
        return a && a->automation_settings ? *a->automation_settings : json();
    }
    std::vector<json> daemon_specs() const {
        std::vector<json> out;
        for (const auto& j : testutil::journal_entries(journal_path()))
            if (j["method"] == "StartTransfer") out.push_back(json::parse(j["spec"].get<std::string>()));
        return out;
    }
    std::vector<app_issues::AppIssue> issues() const { return app_issues::AppIssues::global(*app_)->issues(); }
    std::size_t transfer_count() const { return transfer_manager::TransferManager::global(*app_)->all_transfers().size(); }

    fs::path remote() const { return home_.path() / "remote"; }
    fs::path journal_path() const { return home_.path() / "journal.jsonl"; }
    fs::path inbox_dir() const { return home_.path() / "Packages"; }
    json base_automation(json operations) const {
        return {{"file_operations", json::array()},
                {"package_operations", std::move(operations)},
                {"packages_local_directory", inbox_dir().string()}};
    }

    // The shared client's stall window, scaled down by a test of stalled services before start().
    std::optional<std::chrono::seconds> stall_window_;
    testutil::TempDir home_;
    testutil::EnvVar config_{"XDG_CONFIG_HOME", (home_.path() / "config").c_str()};
    testutil::EnvVar data_{"XDG_DATA_HOME", (home_.path() / "data").c_str()};
    testutil::EnvVar runtime_dir_{"XDG_RUNTIME_DIR", nullptr};
    testutil::EnvVar port_{"ORVANE_TRANSFERD_PORT", nullptr};
    testutil::EnvVar settings_path_{"ORVANE_SETTINGS_PATH", nullptr};
    testutil::EnvVar overrides_{"ORVANE_SETTINGS_OVERRIDES_PATH", nullptr};
    testutil::EnvVar remote_root_{"TRANSFERD_REMOTE_ROOT", (home_.path() / "remote").c_str()};
    testutil::EnvVar journal_{"TRANSFERD_JOURNAL", (home_.path() / "journal.jsonl").c_str()};
    telemetry::LogCapture log_{telemetry::Level::Trace};
    core::executor::Runtime rt_{{.worker_threads = 2, .blocking_threads = 4}};
    core::executor::Runtime::EnterGuard guard_{rt_.enter()};
    std::shared_ptr<desktop::HeadlessPlatform> platform_;
    std::shared_ptr<core::AppState> app_;
    std::shared_ptr<accounts::AccountProvider> provider_;
    std::shared_ptr<PackageInboxManager> manager_;
    std::shared_ptr<MeetingKey> key_ = std::make_shared<MeetingKey>();

    static testutil::TempDir* ca_dir_;
    static testutil::TestCa* ca_;
    static testutil::HttpStub* stub_;
    static testutil::HttpStub* other_;  // another host, 127.0.0.2
};
testutil::TempDir* PackagesApp::ca_dir_ = nullptr;
testutil::TestCa* PackagesApp::ca_ = nullptr;
testutil::HttpStub* PackagesApp::stub_ = nullptr;
testutil::HttpStub* PackagesApp::other_ = nullptr;

const std::string kServerList = "/api/v5/inbox_all/packages?upload_completion_time=gte%3A2024-05-01T10%3A00%3A00.000Z&limit=50&offset=";

TEST_F(PackagesApp, ServerCheckDownloadsIntoThePackagesFolder) {
    json server = base_automation({{{"inbox_id", "MY"}, {"inbox_name", "Inbox"}}, {{"inbox_id", "team 1"}, {"inbox_name", "Team: A/B"}}});
    server["last_package_download_date"] = "2024-05-01T10:00:00.000Z";
    server["packages_error_data"] = "old failure";
    server["skip_my_packages"] = true;
    server["user_id"] = "me";
    server["last_sync_status"] = {{"status", "idle"}};
    start(nullptr, server);
    ASSERT_EQ(manager_->inbox_count(), 1u);
    write_file(remote() / "p1/report.pdf", "report bytes");
    write_file(remote() / "p2/docs/a.txt", "a text");
    stub_->route(kServerList + "0", {.body = page({server_package("p1"), server_package("own", "me")}, 2).dump()});
    stub_->route("/api/v5/shared_inboxes/team%201/packages?upload_completion_time=gte%3A2024-05-01T10%3A00%3A00.000Z&limit=50&offset=0",
                 {.body = page({server_package("p2")}, 1).dump()});
    stub_->route("/api/v5/packages/p1/transfer_spec/download",
                 {.body = spec_json({{{"source", "/p1/report.pdf"}, {"destination", "/anything"}}}, {{"token", "spec-token"}}).dump()});
    stub_->route("/api/v5/packages/p2/transfer_spec/download", {.body = spec_json({{{"source", "p2/docs/"}}}).dump()});
    app_issues::AppIssues::add(*app_, app_issues::IssueKey::of(kServer, app_issues::kInboxCheckIssue),
                               app_issues::AppIssue::create("Failed to check for new packages"));

    const std::string before = packages::download_date_text(std::chrono::system_clock::now());
    EXPECT_EQ(call("check_packages", {{"accountId", kServer}}).json, "null");
    EXPECT_EQ(wait_check(kServer), (std::vector<std::string>{"checking", "downloading", "idle"}));
    const std::string after = packages::download_date_text(std::chrono::system_clock::now());

    auto events = inbox_events(kServer);
    EXPECT_EQ(events[0].size(), 2u);
    EXPECT_EQ(events[1]["packages"], 2);
    EXPECT_FALSE(events[1].contains("last_checked"));
    EXPECT_TRUE(events[2]["last_checked"].is_string());
    std::vector<std::string> requested;
    for (const auto& j : stub_->journal()) {
        requested.push_back(j["method"].get<std::string>() + " " + j["path"].get<std::string>());
        EXPECT_EQ(j["headers"]["authorization"], kAccessToken);
    }
    std::sort(requested.begin(), requested.begin() + 2);
    EXPECT_EQ(requested,
              (std::vector<std::string>{
                  "GET " + kServerList + "0",
                  "GET /api/v5/shared_inboxes/team%201/packages?upload_completion_time=gte%3A2024-05-01T10%3A00%3A00.000Z&limit=50&offset=0",
                  "POST /api/v5/packages/p1/transfer_spec/download?transfer_type=linkor&type=received&recipient_user_id=u7",
                  "POST /api/v5/packages/p2/transfer_spec/download?transfer_type=linkor&type=received&recipient_user_id=u7"}));

    ASSERT_TRUE(wait_until([&] { return read_file(inbox_dir() / "Team_ A_B/docs/a.txt") == "a text"; }));
    ASSERT_TRUE(wait_until([&] { return read_file(inbox_dir() / "Inbox/report.pdf") == "report bytes"; }));
    auto specs = daemon_specs();
    ASSERT_EQ(specs.size(), 2u);
    std::set<std::string> destinations;
    for (const auto& spec : specs) {
        EXPECT_EQ(spec["destination_root"], inbox_dir().string());
        EXPECT_EQ(spec["create_dir"], true);
        destinations.insert(spec["paths"][0]["destination"].get<std::string>());
    }
    EXPECT_EQ(destinations, (std::set<std::string>{"Inbox/report.pdf", "Team_ A_B/docs"}));
    for (const auto& t : transfer_manager::TransferManager::global(*app_)->all_transfers())
        EXPECT_EQ(t.app_id, "zelmora-orvane-desktop-packages");

    json stored = automation(kServer);
    const std::string date = stored["last_package_download_date"];
    EXPECT_LE(before, date);
    EXPECT_LE(date, after);
    EXPECT_FALSE(stored.contains("packages_error_data"));
    EXPECT_EQ(stored["last_sync_status"], (json{{"status", "idle"}}));
    EXPECT_TRUE(issues().empty());
    ASSERT_TRUE(wait_until([&] { return read_file(platform_->settings_file_path()).find(date) != std::string::npos; }));
    EXPECT_NE(read_file(platform_->settings_file_path()).find("last_sync_status"), std::string::npos);
    EXPECT_TRUE(log_.contains("pkg[Some(\"Package own\")] of id[Some(\"own\")] sent by self, skipped"));
    for (const auto& line : log_.lines()) {
        EXPECT_EQ(line.find(kAccessToken), std::string::npos) << line;
        EXPECT_EQ(line.find("spec-token"), std::string::npos) << line;
    }
}

TEST_F(PackagesApp, CloudCheckSendsItsRequestsAndAppliesDecryptionAndRate) {
    json cloud = base_automation({{{"workspace_id", "w1"}, {"workspace_name", "Work"}, {"inbox_id", "MY"}, {"inbox_name", "Mine"}}});
    cloud["packages_passphrase_enabled"] = true;
    cloud["packages_custom_transfer_args"] = {{"tags", {{"x", 1}}}};
    cloud["user_id"] = "me";
    cloud["user_name"] = "Me";
    cloud["org_id"] = "o1";
    start(cloud, nullptr);
    auto store = user_settings::UserSettingsStore::global(*app_);
    auto settings = store->get();
    settings.bandwidth.bg_download_target_kbps_enabled = true;
    settings.bandwidth.bg_download_target_kbps = 4000;
    ASSERT_TRUE(core::executor::block_on(store->update(settings)));

    write_file(remote() / "n1/q3.txt", "quarter");
    json packages_reply = {
        {{"id", "n1"}, {"name", "Q3: report"}, {"complete", true}, {"sender", {{"id", "other"}}},
         {"recipients", {{{"id", "me"}, {"type", "user"}}}}, {"contents_folder_name", "n1"}, {"file_id", "f1"}, {"node_id", "nd"}},
        {{"id", "n2"}, {"complete", false}, {"sender", {{"id", "other"}}}, {"recipients", json::array()},
         {"zz_meta", {{"a", {1, 2}}, {"b", {{"c", 1}}}}}}};
    stub_->route("/api/v1/bulk/core_all/packages", {.body = packages_reply.dump()});
    json tags = {{"orvane", {{"orvane_ui", {{"transfer_id", "x"}, {"keep", 1}}}}}};
    stub_->route("/api/v1/node/transfer_specs",
                 {.body = json::array({spec_json({{{"source", "n1/q3.txt"}, {"destination", "/Work/Mine/Q3_ report"}}},
                                                 {{"target_rate_kbps", 9000}, {"tags", tags}, {"content_protection_password", "server"}})})
                              .dump()});

    EXPECT_EQ(call("check_packages", {{"accountId", kCloud}}).json, "null");
    EXPECT_EQ(wait_check(kCloud), (std::vector<std::string>{"checking", "downloading", "idle"}));
    ASSERT_TRUE(wait_until([&] { return read_file(inbox_dir() / "Work/Mine/Q3_ report") == "quarter"; }));

    auto journal = stub_->journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0]["path"],
              "/api/v1/bulk/core_all/packages?workspace_id=w1&q=completed_at%3A%3E&include_draft=true&archived=false"
              "&received=true&has_content=true&exclude_dropbox_packages=true");
    EXPECT_EQ(journal[0]["headers"]["orvane-public-token"], kAccessToken);
    EXPECT_EQ(journal[1]["headers"]["orvane-public-token"], kAccessToken);
    EXPECT_EQ(journal[1]["headers"]["content-type"], "application/json");
    json body = json::parse(journal[1]["body"].get<std::string>());
    ASSERT_EQ(body["transfers"].size(), 1u);
    const json& request = body["transfers"][0];
    EXPECT_EQ(request["transfer_name"], "Downloading Q3: report");
    EXPECT_EQ(request["fileId"], "f1");
    EXPECT_EQ(request["paths"], json::parse(R"([{"destination": "Work/Mine/Q3_ report", "source": "n1"}])"));
    EXPECT_EQ(request["packageData"]["clean_name"], "Q3_ report");
    EXPECT_EQ(request["packageData"]["first_recipient"], json::parse(R"({"email": null, "id": "me", "name": null, "type": "user"})"));
    EXPECT_EQ(request["packageData"]["recipient_count"], 1);
    EXPECT_EQ(request["transferData"]["access_id"], "me");
    EXPECT_EQ(request["transferData"]["organization_id"], "o1");
    EXPECT_EQ(request["transferData"]["workspace_name"], "Work");

    auto specs = daemon_specs();
    ASSERT_EQ(specs.size(), 1u);
    EXPECT_EQ(specs[0]["target_rate_kbps"], 4000);
    EXPECT_EQ(specs[0]["content_protection"], "decrypt");
    EXPECT_EQ(specs[0]["content_protection_password"], "pass-phrase");
    EXPECT_EQ(specs[0]["fail_bad_filepass"], false);
    EXPECT_EQ(specs[0]["paths"][0]["destination"], "Work/Mine/Q3_ report");
    EXPECT_EQ(specs[0]["tags"]["x"], 1);
    EXPECT_EQ(specs[0]["tags"]["orvane"]["orvane_ui"], (json{{"keep", 1}}));
    EXPECT_EQ(specs[0]["tags"]["orvane"]["desktop"]["automated"], true);
    EXPECT_TRUE(log_.contains("package[No title] of id[Some(\"n2\")] incomplete, skipped"));
    // A member the program does not know is written in the list's indented form like the rest (the
    // line shows each line break as "\n").
    EXPECT_TRUE(log_.contains(R"(packages resp[[\n  {\n    "sender": {)"));
    EXPECT_TRUE(log_.contains(R"(    "zz_meta": {\n      "a": [\n        1,\n        2\n      ],\n      "b": {\n        "c": 1\n      }\n    }\n  }\n]])"));
    EXPECT_TRUE(log_.contains("Setting custom package parameters[{\"tags\":{\"x\":1}}]"));
    for (const auto& line : log_.lines()) {
        EXPECT_EQ(line.find(kAccessToken), std::string::npos) << line;
        EXPECT_EQ(line.find("pass-phrase"), std::string::npos) << line;
    }
}

TEST_F(PackagesApp, FailedChecksEndErroredWithTheIssueAndNoTransfer) {
    json server = base_automation({{{"inbox_id", "MY"}, {"inbox_name", "Inbox"}}});
    server["last_package_download_date"] = "2024-05-01T10:00:00.000Z";
    json cloud = base_automation({{{"inbox_id", "MY"}}});
    start(cloud, server);
    json full_page = json::array();
    for (int i = 0; i < 50; ++i) full_page.push_back(server_package("p" + std::to_string(i)));
    json bad_status = server_package("p1");
    bad_status["status"] = "archived";

    struct Case {
        const char* account;
        std::function<void()> routes;
        std::string display;
        std::string cause;
    };
    const Case cases[] = {
        {kServer,
         [&] {
             stub_->route(kServerList + "0", {.body = page(full_page, 60).dump()});
             stub_->route(kServerList + "50", {.status = 401, .body = "expired"});
         },
         "Failed to fetch packages from enterprise inbox", "HTTP status client error (401)"},
        {kServer, [&] { stub_->route(kServerList + "0", {.body = page({bad_status}, 1).dump()}); },
         "Failed to fetch packages from enterprise inbox", "data did not match any variant of untagged enum PackageStatus"},
        {kCloud,
         [&] {
             stub_->route("/api/v1/bulk/core_all/packages",
                          {.body = R"([{"id": "n1", "complete": true, "sender": {}, "recipients": []}])"});
             stub_->route("/api/v1/node/transfer_specs",
                          {.body = json::array({spec_json({{{"source", "a"}}}), spec_json({{{"source", "b"}}}, {{"direction", "send"}})}).dump()});
         },
         "Failed to start package download", "Package transfer specification is not a download."},
        {kCloud,
         [&] {
             stub_->route("/api/v1/bulk/core_all/packages",
                          {.body = R"([{"id": "n1", "complete": true, "sender": {}, "recipients": []}])"});
             stub_->route("/api/v1/node/transfer_specs",
                          {.body = json::array({spec_json({{{"source", "a"}, {"destination", "../escape"}}})}).dump()});
         },
         "Failed to start package download", "Package transfer destination leaves the download folder: ../escape"},
    };
    std::map<std::string, std::size_t> checks;
    for (const auto& c : cases) {
        stub_->clear_routes();
        c.routes();
        EXPECT_EQ(call("check_packages", {{"accountId", c.account}}).json, "null");
        auto seen = wait_check(c.account, ++checks[c.account]);
        ASSERT_EQ(seen.back(), "errored") << c.display;
        auto last = inbox_events(c.account).back();
        EXPECT_EQ(last["error"]["message"], c.display);
        EXPECT_TRUE(last["error"]["at"].is_string());
        EXPECT_EQ(automation(c.account)["packages_error_data"], c.display);
        auto list = issues();
        std::size_t mine = 0;
        for (const auto& issue : list) {
            if (issue.metadata.at("account_id") != c.account) continue;
            ++mine;
            EXPECT_EQ(issue.primary_message, "Failed to check for new packages");
            ASSERT_TRUE(issue.secondary_message);
            EXPECT_TRUE(issue.secondary_message->starts_with(c.display + "\n\nCaused by:")) << *issue.secondary_message;
            EXPECT_NE(issue.secondary_message->find(c.cause), std::string::npos) << *issue.secondary_message;
        }
        EXPECT_EQ(mine, 1u);
        EXPECT_TRUE(log_.contains(fmt::format("Account[{}] failed to check for packages: {}", c.account, c.display)));
    }
    EXPECT_EQ(transfer_count(), 0u);
    EXPECT_TRUE(daemon_specs().empty());
    EXPECT_EQ(automation(kServer)["last_package_download_date"], "2024-05-01T10:00:00.000Z");
}

// Downloads into no folder, or a relative one, would fail in the transfer list while the check moved
// the date past their packages: such a check fails before it asks the service for anything.
TEST_F(PackagesApp, AChecksFolderThatIsNotAbsoluteFailsItBeforeAnyRequestAndKeepsTheDate) {
    json server = base_automation({{{"inbox_id", "MY"}, {"inbox_name", "Inbox"}}});
    server["packages_local_directory"] = "Packages";
    server["last_package_download_date"] = "2024-05-01T10:00:00.000Z";
    json cloud = base_automation({{{"inbox_id", "MY"}}});
    cloud.erase("packages_local_directory");
    cloud["last_package_download_date"] = "2024-06-01T10:00:00.000Z";
    start(cloud, server);
    stub_->route(kServerList + "0", {.body = page({server_package("p1")}, 1).dump()});
    stub_->route("/api/v1/bulk/core_all/packages", {.body = "[]"});

    const struct {
        const char* account;
        std::string reason;
        const char* date;
    } cases[] = {
        {kServer, "The folder for downloaded packages is not an absolute path: Packages", "2024-05-01T10:00:00.000Z"},
        {kCloud, "No folder is set for downloaded packages.", "2024-06-01T10:00:00.000Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call("check_packages", {{"accountId", c.account}}).json, "null");
        EXPECT_EQ(wait_check(c.account), (std::vector<std::string>{"checking", "errored"})) << c.account;
        EXPECT_EQ(inbox_events(c.account).back()["error"]["message"], c.reason);
        EXPECT_TRUE(log_.contains(fmt::format("Account[{}] failed to check for packages: {}", c.account, c.reason)));
        ASSERT_TRUE(wait_until([&] { return automation(c.account).value("packages_error_data", "") == c.reason; }));
        EXPECT_EQ(automation(c.account)["last_package_download_date"], c.date);
        std::size_t mine = 0;
        for (const auto& issue : issues()) {
            if (issue.metadata.at("account_id") != c.account) continue;
            ++mine;
            EXPECT_EQ(issue.primary_message, "Failed to check for new packages");
            EXPECT_EQ(issue.secondary_message, c.reason);
        }
        EXPECT_EQ(mine, 1u);
    }
    EXPECT_TRUE(stub_->journal().empty());
    EXPECT_EQ(transfer_count(), 0u);
}

// The signed-in user of the form's account, from its service's user record, with the account's token.
TEST_F(PackagesApp, TheSignedInUserComesFromTheServicesUserRecord) {
    start(nullptr, nullptr);
    const json token = json{{"access_token", kAccessToken}}.dump();
    stub_->route("/api/v1/users/me", {.body = R"({"id": "u-1", "name": "Ana", "email": "ana@example.com", "organization_id": "org-9", "x": 1})"});
    stub_->route("/api/v5/users/me", {.body = R"({"id": "me-7", "name": "Robin"})"});
    auto ask = [&](const char* type, std::string url) {
        return call("get_account_user", {{"account", {{"name", "n"}, {"url", std::move(url)}, {"type", type}, {"token", token}}}});
    };
    auto cloud = ask("nmx", stub_->origin());
    ASSERT_TRUE(cloud.ok) << cloud.json;
    EXPECT_EQ(json::parse(cloud.json), json::parse(R"({"user_id":"u-1","user_name":"Ana","user_email":"ana@example.com","org_id":"org-9"})"));
    auto server = ask("enterprise", stub_->origin());
    ASSERT_TRUE(server.ok) << server.json;
    EXPECT_EQ(json::parse(server.json), json::parse(R"({"user_id":"me-7","user_name":"Robin","user_email":null,"org_id":null})"));
    auto requests = stub_->journal();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["path"], "/api/v1/users/me");
    EXPECT_EQ(requests[0]["headers"]["orvane-public-token"], kAccessToken);
    EXPECT_EQ(requests[1]["path"], "/api/v5/users/me");
    EXPECT_EQ(requests[1]["headers"]["authorization"], kAccessToken);
    EXPECT_FALSE(log_.contains(kAccessToken));

    // A service that does not answer with a user record, or a record without an identifier, is a failure
    // whose text says why; other kinds of account have no such user.
    stub_->route("/api/v5/users/me", {.status = 404, .body = "no"});
    auto missing = ask("enterprise", stub_->origin());
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.json.find("Failed to read the signed-in user: HTTP status client error (404)"), std::string::npos) << missing.json;
    stub_->route("/api/v5/users/me", {.body = R"({"id": ""})"});
    auto empty = ask("enterprise", stub_->origin());
    EXPECT_FALSE(empty.ok);
    EXPECT_NE(empty.json.find("no identifier"), std::string::npos) << empty.json;
    auto other = call("get_account_user", {{"account", {{"name", "n"}, {"url", "h"}, {"type", "vaultry"}, {"username", "u"}}}});
    EXPECT_FALSE(other.ok);
    EXPECT_NE(other.json.find("The account has no signed-in user."), std::string::npos) << other.json;
}

// The window's test of an account's server: the signed-in user's record with the record's token for a
// cloud service or a package server, one GET without credentials for the others. Each says what it saw
// (the token taken only where the answer is the user's record), follows no redirect and sends nothing
// elsewhere; where nothing listens it says so, with the reason.
TEST_F(PackagesApp, TheServerTestSaysWhatItsRequestSaw) {
    start(nullptr, nullptr);
    const json token = json{{"access_token", kAccessToken}}.dump();
    const std::string password = "pw-node-secret-9";
    const auto test = [&](const std::string& type, const std::string& url) {
        json account = {{"name", "n"}, {"url", url}, {"type", type}};
        if (type == "nmx" || type == "enterprise") account["token"] = token;
        else account.update({{"username", "me"}, {"password", password}});
        auto answer = call("test_account_server", {{"account", account}});
        EXPECT_TRUE(answer.ok) << answer.json;
        return answer.ok ? json::parse(answer.json) : json();
    };
    const auto seen = [](const char* outcome, int status) { return json{{"outcome", outcome}, {"status", status}}; };
    const testutil::StubRoute moved{.status = 302, .headers = {{"Location", other_->origin() + "/me"}}};
    struct Case {
        std::string type;
        std::string path;
        testutil::StubRoute route;
        json expected;
    };
    const Case cases[] = {
        {"nmx", "/api/v1/users/me", {.body = R"({"id": "u-1"})"}, seen("accepted", 200)},
        {"enterprise", "/api/v5/users/me", {.body = R"({"id": "me-7", "name": "Robin"})"}, seen("accepted", 200)},
        {"enterprise", "/api/v5/users/me", {.status = 401, .body = "no"}, seen("refused", 401)},
        {"nmx", "/api/v1/users/me", {.status = 403, .body = "no"}, seen("refused", 403)},
        {"enterprise", "/api/v5/users/me", {.body = "<html>a sign-in page</html>"}, seen("answered", 200)},
        {"enterprise", "/api/v5/users/me", {.body = R"({"id": ""})"}, seen("answered", 200)},
        {"enterprise", "/api/v5/users/me", {.status = 500, .body = "down"}, seen("answered", 500)},
        {"nmx", "/api/v1/users/me", moved, seen("answered", 302)},
        {"vsrv", "/", {.body = "a node"}, seen("answered", 200)},
        {"vsrv", "/", {.status = 401, .body = "sign in"}, seen("answered", 401)},
        {"vaultry", "/", moved, seen("answered", 302)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + " " + c.expected.dump());
        stub_->clear_routes();
        stub_->clear_journal();
        stub_->route(c.path, c.route);
        const bool bearer = c.type == "nmx" || c.type == "enterprise";
        // A user name written into a node's address is not sent either.
        std::string url = stub_->origin();
        if (!bearer) url.replace(url.find("://"), 3, "://me@");
        EXPECT_EQ(test(c.type, url), c.expected);
        const auto requests = stub_->journal();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]["path"], c.path);
        const json& headers = requests[0]["headers"];
        if (c.type == "nmx") {
            EXPECT_EQ(headers.value("orvane-public-token", ""), kAccessToken);
        } else if (c.type == "enterprise") {
            EXPECT_EQ(headers.value("authorization", ""), kAccessToken);
        } else {
            EXPECT_FALSE(headers.contains("authorization")) << headers.dump();
        }
        EXPECT_EQ(requests[0].dump().find(password), std::string::npos);
    }
    EXPECT_TRUE(other_->journal().empty());

    // Nothing listens there.
    const std::string closed = "127.0.0.1:" + std::to_string(testutil::free_port());
    for (const std::string type : {"enterprise", "vsrv"}) {
        SCOPED_TRACE(type);
        const json unreached = test(type, (type == "vsrv" ? "http://" : "https://") + closed);
        EXPECT_EQ(unreached.value("outcome", ""), "unreached") << unreached.dump();
        EXPECT_EQ(unreached.value("reason", ""), "refused") << unreached.dump();
        EXPECT_NE(unreached.value("detail", "").find(closed), std::string::npos) << unreached.dump();
    }
    // The test's own limit: a server that sends nothing in time was not reached; one whose head came
    // in time answered, though its body is late (a refusal of the token is still one); one that answers
    // within the limit is not cut short.
    app_->insert_global(std::make_shared<packages::ServerTestLimit>(packages::ServerTestLimit{std::chrono::seconds(2)}));
    const fs::path never = fs::path(::testing::TempDir()) / "server-test-never-released";
    const struct {
        std::string type;
        std::string path;
        testutil::StubRoute route;
        json expected;
    } timed[] = {
        {"vsrv", "/", {.body = "late", .delay = 4}, json{{"outcome", "unreached"}, {"reason", "timed_out"}}},
        {"enterprise", "/api/v5/users/me", {.status = 401, .trickle_until = never}, seen("refused", 401)},
        {"enterprise", "/api/v5/users/me", {.body = R"({"id": "me-7"})", .trickle_until = never}, seen("answered", 200)},
        {"enterprise", "/api/v5/users/me", {.body = R"({"id": "me-7"})", .delay = 0.5}, seen("accepted", 200)},
        {"vsrv", "/", {.body = std::string(256 << 10, 'x'), .chunk = 1024, .pace = 10}, seen("answered", 200)},
    };
    for (const auto& c : timed) {
        SCOPED_TRACE(c.type + " " + c.expected.dump());
        stub_->clear_routes();
        stub_->route(c.path, c.route);
        json got = test(c.type, stub_->origin());
        if (c.expected["outcome"] == "unreached") {
            EXPECT_EQ(got.value("detail", ""), "the service gave no complete answer within 2 s") << got.dump();
            got.erase("detail");
        }
        EXPECT_EQ(got, c.expected);
    }
    // An SSH account's server is tested over SSH (test_connection).
    auto ssh = call("test_account_server", {{"account", {{"name", "n"}, {"url", "h"}, {"type", "vsrv_ssh"}, {"username", "u"}}}});
    EXPECT_FALSE(ssh.ok) << ssh.json;
    EXPECT_FALSE(log_.contains(kAccessToken));
    EXPECT_FALSE(log_.contains(password));
}

// Addresses the program stores reach their server through the server test and the signed-in-user
// question: a bare host and port (a scheme guessed, as for every request), a user name with letters past
// ASCII, and a mail address as the user name before an IPv4 or IPv6 host.
TEST_F(PackagesApp, StoredAddressesReachTheirServer) {
    start(nullptr, nullptr);
    const json token = json{{"access_token", kAccessToken}}.dump();
    testutil::HttpStub plain;
    plain.route("/", {.body = "a node"});
    const std::string port = std::to_string(plain.port());
    const std::string tls_port = std::to_string(stub_->port());
    struct Case {
        std::string type;
        std::string url;
        testutil::HttpStub* at;
    };
    std::vector<Case> cases = {
        {"vsrv", "127.0.0.1:" + port, &plain},
        {"vaultry", "localhost:" + port, &plain},
        {"vsrv", "http://jos\xC3\xA9@127.0.0.1:" + port, &plain},
        {"nmx", "https://jos\xC3\xA9@127.0.0.1:" + tls_port, stub_},
        {"enterprise", "https://alice@corp.example@127.0.0.1:" + tls_port, stub_},
        {"nmx", "127.0.0.1:" + port, &plain},
    };
    // An IPv6 host, where this machine has one.
    std::unique_ptr<testutil::HttpStub> v6;
    if (const int fd = ::socket(AF_INET6, SOCK_STREAM, 0); fd >= 0) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (bound) {
            v6 = std::make_unique<testutil::HttpStub>(ca_, "[::1]");
            for (const char* type : {"nmx", "enterprise"})
                cases.push_back({type, "https://alice@corp.example@[::1]:" + std::to_string(v6->port()), v6.get()});
        }
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + " " + c.url);
        const bool bearer = c.type == "nmx" || c.type == "enterprise";
        c.at->route("/api/v1/users/me", {.body = R"({"id": "u-1"})"});
        c.at->route("/api/v5/users/me", {.body = R"({"id": "me-7"})"});
        c.at->clear_journal();
        json account = {{"name", "n"}, {"url", c.url}, {"type", c.type}};
        if (bearer) account["token"] = token;
        else account["username"] = "me";
        const auto tested = call("test_account_server", {{"account", account}});
        ASSERT_TRUE(tested.ok) << tested.json;
        EXPECT_EQ(json::parse(tested.json).value("outcome", ""), bearer ? "accepted" : "answered") << tested.json;
        if (bearer) {
            const auto user = call("get_account_user", {{"account", account}});
            EXPECT_TRUE(user.ok) << user.json;
        }
        EXPECT_EQ(c.at->journal().size(), bearer ? 2u : 1u);
    }
}

// The window asks who is signed in: a service that sends the question to another host gets no token
// to that host, and the answer is a failure, never that host's user.
TEST_F(PackagesApp, TheSignedInUserIsNeverTakenFromAnotherHost) {
    start(nullptr, nullptr);
    const json token = json{{"access_token", kAccessToken}}.dump();
    other_->route("/me", {.body = R"({"id": "intruder", "name": "Someone Else"})"});
    for (const char* type : {"nmx", "enterprise"}) {
        for (int status : {302, 307}) {
            SCOPED_TRACE(fmt::format("{} {}", type, status));
            stub_->clear_journal();
            const std::string path = std::string(type) == "nmx" ? "/api/v1/users/me" : "/api/v5/users/me";
            stub_->route(path, {.status = status, .headers = {{"Location", other_->origin() + "/me"}}});
            auto answer = call("get_account_user",
                               {{"account", {{"name", "n"}, {"url", stub_->origin()}, {"type", type}, {"token", token}}}});
            EXPECT_FALSE(answer.ok) << answer.json;
            EXPECT_EQ(answer.json.find("intruder"), std::string::npos) << answer.json;
            EXPECT_NE(answer.json.find("refused a redirect to another origin (" + other_->origin() + "/me)"), std::string::npos)
                << answer.json;
            EXPECT_EQ(stub_->journal().size(), 1u);
        }
    }
    EXPECT_TRUE(other_->journal().empty());
}

// Asking who is signed in ends within its limit however the service answers: a service that
// trickles its answer is cut off at the limit (the stand-in sees the connection closed), an endless
// one at the size limit, and a normal one still answers.
TEST_F(PackagesApp, TheSignedInUserQuestionEndsWithinItsLimits) {
    start(nullptr, nullptr);
    ASSERT_EQ(packages::kSignedInUserLimit, std::chrono::seconds(30));
    auto limit = [&](std::chrono::milliseconds l) {
        app_->insert_global(std::make_shared<packages::SignedInUserLimit>(packages::SignedInUserLimit{l}));
    };
    const json token = json{{"access_token", kAccessToken}}.dump();
    auto ask = [&] {
        return call("get_account_user", {{"account", {{"name", "n"}, {"url", stub_->origin()}, {"type", "nmx"}, {"token", token}}}});
    };
    limit(std::chrono::seconds(5));
    stub_->route("/api/v1/users/me", {.trickle = 0.5});
    auto trickled = ask();
    EXPECT_FALSE(trickled.ok);
    EXPECT_NE(trickled.json.find("Failed to read the signed-in user: the service gave no complete answer within 5 s"),
              std::string::npos)
        << trickled.json;
    EXPECT_TRUE(testutil::eventually([&] { return stub_->hangups().size() == 1; }));
    for (const auto& h : stub_->hangups()) EXPECT_EQ(h.value("kind", ""), "trickle") << h.dump();

    stub_->route("/api/v1/users/me", {.body = R"({"id": "u-1"})"});
    auto answered = ask();
    ASSERT_TRUE(answered.ok) << answered.json;
    EXPECT_EQ(json::parse(answered.json)["user_id"], "u-1");

    // Sending 64 MiB may take a while on a busy machine: the size ends this one, not the time.
    limit(std::chrono::minutes(10));
    stub_->route("/api/v1/users/me", {.endless = true});
    auto endless = ask();
    EXPECT_FALSE(endless.ok);
    EXPECT_NE(endless.json.find("the answer is larger than the limit of 64 MiB"), std::string::npos) << endless.json;
    // The program closes the connection as it refuses the answer (libcurl drops a connection whose
    // transfer ended before its answer did); the stand-in, which was still sending, tells of it when
    // its next write fails, which a loaded machine may let wait: a pass costs only the real wait.
    // Each hang-up names the kind of answer it cut: the endless one's is what this looks for, whatever
    // else a busy machine lets the stand-in record late.
    auto endless_hangups = [&] {
        std::size_t n = 0;
        for (const auto& h : stub_->hangups()) n += h.value("kind", "") == "endless";
        return n;
    };
    EXPECT_TRUE(testutil::eventually([&] { return endless_hangups() >= 1; }, 3 * testutil::kPatience))
        << json(stub_->hangups()).dump();
}

// Services that hold a check, with the stall window scaled down to 1 s and the figures of a package
// list's progress scaled down (the time before its pace counts to 1 s, its window to 0.5 s, the most a
// list may run to 60 s): a list that sends its head and then two bytes a second; lists that count a
// billion packages and send one new one a page, the same ten again and again, or full pages of new
// ones, at once; and a specification that does not come. Each check ends Errored with a text that
// says why, instead of "checking" for good, and the next check of the inbox runs.
TEST_F(PackagesApp, ACheckTheServiceHoldsEndsErroredAndTheNextCheckRuns) {
    json server = base_automation({{{"inbox_id", "MY"}}});
    server["last_package_download_date"] = "2024-05-01T10:00:00.000Z";
    server["skip_my_packages"] = true;
    server["user_id"] = "me";
    stall_window_ = std::chrono::seconds(1);
    start(nullptr, server);
    app_->insert_global(std::make_shared<http_client::ServiceLimits>(
        http_client::ServiceLimits{.package_list_time = std::chrono::seconds(1),
                                   .package_list_pace = std::chrono::milliseconds(500),
                                   .package_list_bound = std::chrono::seconds(60)}));
    const std::string list = "/api/v5/inbox_all/packages";
    auto billion = [](std::uint64_t per_page, bool repeat) {
        json one = server_package("");
        one.erase("id");
        return testutil::StubRoute{.package_list = testutil::StubPackageList{
                                       .total_count = 1000000000, .per_page = per_page, .package = one, .repeat = repeat}};
    };
    const std::string slow = "The package list made too little progress: at its pace of the last ";
    const std::string counted = " different packages received of the 1000000000 the server counts";
    json six = json::array();
    for (int i = 0; i < 6; ++i) six.push_back(server_package("p" + std::to_string(i)));
    struct Case {
        const char* name;
        testutil::StubRoute list;
        double spec_delay;
        std::string message;  // of the Errored status
        std::string cause;    // in the issue
    };
    const Case cases[] = {
        // Ended by the stand-in after a minute, so that a check that waits for it cannot outlive the test.
        {"a trickling list", {.trickle = 0.5, .trickle_for = 60}, 0, "Failed to fetch packages from enterprise inbox",
         "the service stalled: it sent less than 1 KiB in 1 s"},
        {"a billion packages, one a page", billion(1, false), 0, "Failed to fetch packages from enterprise inbox", slow},
        {"a billion packages, the same ten again and again", billion(10, true), 0,
         "Failed to fetch packages from enterprise inbox", "brought no new package; 10" + counted},
        {"a billion packages in full pages", billion(50, false), 0, "Failed to fetch packages from enterprise inbox", slow},
        {"a specification that does not come", {.body = page(six, 6).dump()}, 20,
         "Failed to get transfer spec for enterprise package", "the service stalled: it sent less than 1 KiB in 1 s"},
    };
    std::size_t ended = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stub_->clear_routes();
        stub_->route(list, c.list);
        for (int i = 0; i < 6; ++i)
            stub_->route(fmt::format("/api/v5/packages/p{}/transfer_spec/download", i),
                         {.body = spec_json({{{"source", "x"}}}).dump(), .delay = c.spec_delay});
        EXPECT_EQ(call("check_packages", {{"accountId", kServer}}).json, "null");
        auto seen = wait_check(kServer, ++ended);
        ASSERT_EQ(seen.back(), "errored") << "the check still waits for the service";
        EXPECT_EQ(seen[seen.size() - 2], "checking");
        EXPECT_EQ(inbox_events(kServer).back()["error"]["message"], c.message);
        ASSERT_EQ(issues().size(), 1u);
        EXPECT_NE(issues()[0].secondary_message.value_or("").find(c.cause), std::string::npos) << *issues()[0].secondary_message;
        EXPECT_TRUE(daemon_specs().empty());
    }
    // The next check meets a steady inbox of 3,000 packages (the user's own) at 8 a page, a page every
    // 4 ms (0.44 s scaled down as above): it runs past the time its pace counts and loads whole.
    stub_->clear_routes();
    stub_->clear_journal();
    json own = server_package("");
    own["sender"]["id"] = "me";
    stub_->route(list, {.delay = 0.004,
                        .package_list = testutil::StubPackageList{.total_count = 3000, .per_page = 8, .package = own}});
    EXPECT_EQ(call("check_packages", {{"accountId", kServer}}).json, "null");
    EXPECT_EQ(wait_check(kServer, ++ended).back(), "idle");
    EXPECT_TRUE(issues().empty());
    EXPECT_EQ(stub_->journal().size(), 375u);
    EXPECT_TRUE(log_.contains("pkg[Some(\"Package \")] of id[Some(\"p2999\")] sent by self, skipped"));
}

// A long inbox that comes steadily loads: 60,000 packages in 1,200 full pages (past the time a list
// runs before its pace counts, scaled down to 1 s; its pace reaches the count in time), and a specification that
// comes slowly but steadily (past the stall window, scaled down to 1 s). The check ends idle, the one
// package not sent by the user is downloaded and the date moves on.
TEST_F(PackagesApp, AListOfTwelveHundredFullPagesAndASlowSteadySpecificationLoad) {
    json server = base_automation({{{"inbox_id", "MY"}, {"inbox_name", "Inbox"}}});
    server["last_package_download_date"] = "2024-05-01T10:00:00.000Z";
    server["skip_my_packages"] = true;
    server["user_id"] = "me";
    stall_window_ = std::chrono::seconds(1);
    start(nullptr, server);
    app_->insert_global(std::make_shared<http_client::ServiceLimits>(
        http_client::ServiceLimits{.package_list_time = std::chrono::seconds(1)}));
    write_file(remote() / "p-new/report.pdf", "report bytes");
    constexpr std::size_t kPages = 1200;
    json own = server_package("");
    own["sender"]["id"] = "me";
    stub_->route("/api/v5/inbox_all/packages",
                 {.package_list = testutil::StubPackageList{.total_count = kPages * 50,
                                                            .id_prefix = "own-",
                                                            .package = own,
                                                            .overrides = {{kPages * 50 - 1, server_package("p-new")}}}});
    // About 1.4 s in pieces of 1 KiB, 0.2 s apart.
    std::string spec = spec_json({{{"source", "/p-new/report.pdf"}}}).dump();
    spec.insert(0, std::string(7 * 1024, ' '));
    stub_->route("/api/v5/packages/p-new/transfer_spec/download", {.body = spec, .chunk = 1024, .pace = 0.2});

    EXPECT_EQ(call("check_packages", {{"accountId", kServer}}).json, "null");
    ASSERT_TRUE(wait_until(
        [&] {
            const auto seen = statuses(kServer);
            return !seen.empty() && (seen.back() == "idle" || seen.back() == "errored");
        },
        std::chrono::seconds(120)));
    EXPECT_EQ(statuses(kServer), (std::vector<std::string>{"checking", "downloading", "idle"}));
    EXPECT_TRUE(issues().empty());
    EXPECT_EQ(stub_->journal().size(), kPages + 1);
    ASSERT_TRUE(wait_until([&] { return read_file(inbox_dir() / "Inbox/report.pdf") == "report bytes"; }));
    EXPECT_NE(automation(kServer).value("last_package_download_date", ""), "2024-05-01T10:00:00.000Z");
}

// A password written in an account's URL: an account handed in with one is refused, a stored one
// loses it at the start, and no answer, log line, issue or stored error text shows it.
TEST_F(PackagesApp, APasswordInTheAccountsUrlReachesNoTextLogOrIssue) {
    json server = base_automation({{{"inbox_id", "MY"}}});
    server["last_package_download_date"] = "2024-05-01T10:00:00.000Z";
    const std::string url = "https://bob:pa55-secret@127.0.0.1:" + std::to_string(stub_->port());
    start(nullptr, server, url);
    stub_->route("/api/v5/users/me", {.status = 401, .body = "no"});
    stub_->route(kServerList + "0", {.status = 401, .body = "no"});
    const json token = json{{"access_token", kAccessToken}}.dump();

    auto user = call("get_account_user", {{"account", {{"name", "n"}, {"url", url}, {"type", "enterprise"}, {"token", token}}}});
    EXPECT_FALSE(user.ok);
    EXPECT_NE(user.json.find("The address must not contain a password"), std::string::npos) << user.json;

    EXPECT_EQ(call("check_packages", {{"accountId", kServer}}).json, "null");
    EXPECT_EQ(wait_check(kServer).back(), "errored");
    ASSERT_TRUE(wait_until([&] { return automation(kServer).contains("packages_error_data"); }));
    ASSERT_EQ(issues().size(), 1u);
    EXPECT_NE(issues()[0].secondary_message.value_or("").find("(401)"), std::string::npos);

    for (const std::string& text : {user.json, automation(kServer).dump(), issues()[0].to_json().dump()})
        EXPECT_EQ(text.find("pa55-secret"), std::string::npos) << text;
    for (const auto& event : inbox_events(kServer)) EXPECT_EQ(event.dump().find("pa55-secret"), std::string::npos) << event;
    for (const auto& line : log_.lines()) EXPECT_EQ(line.find("pa55-secret"), std::string::npos) << line;
    // Only the check asked the service, and without the password.
    ASSERT_EQ(stub_->journal().size(), 1u);
    EXPECT_EQ(stub_->journal()[0].dump().find("pa55-secret"), std::string::npos);
    EXPECT_EQ(stub_->journal()[0].dump().find("Ym9iOnBhNTUtc2VjcmV0"), std::string::npos);  // bob:pa55-secret in Basic
}

TEST_F(PackagesApp, TheFirstInboxSearchToFailEndsTheCheck) {
    const std::string nmx_list =
        "/api/v1/bulk/core_all/packages?workspace_id={}&q=completed_at%3A%3E&include_draft=true&archived=false"
        "&received=true&has_content=true&exclude_dropbox_packages=true";
    const std::string shared_list =
        "/api/v5/shared_inboxes/team%202/packages?upload_completion_time=gte%3A2024-05-01T10%3A00%3A00.000Z&limit=50&offset=0";
    json server = base_automation({{{"inbox_id", "MY"}}, {{"inbox_id", "team 2"}}});
    server["last_package_download_date"] = "2024-05-01T10:00:00.000Z";
    json cloud = base_automation({{{"workspace_id", "w1"}, {"inbox_id", "MY"}}, {{"workspace_id", "w2"}, {"inbox_id", "MY"}}});
    start(cloud, server);

    // The first inbox answers late (or far later than the check may wait), the second fails at once:
    // the check ends with the second one's failure, the first request abandoned.
    struct Case {
        const char* account;
        std::string first, second;
        testutil::StubRoute late;
        std::string display;
    };
    const Case cases[] = {
        {kServer, kServerList + "0", shared_list, {.status = 500, .body = "down", .delay = 3}, "Failed to fetch packages from enterprise inbox"},
        {kServer, kServerList + "0", shared_list, {.body = page(json::array(), 0).dump(), .delay = 600}, "Failed to fetch packages from enterprise inbox"},
        {kCloud, fmt::format(fmt::runtime(nmx_list), "w1"), fmt::format(fmt::runtime(nmx_list), "w2"),
         {.body = "[]", .delay = 600}, "Failed to fetch packages from inbox"},
    };
    std::map<std::string, std::size_t> checks;
    for (const auto& c : cases) {
        stub_->clear_routes();
        stub_->route(c.first, c.late);
        stub_->route(c.second, {.status = 401, .body = "expired"});
        EXPECT_EQ(call("check_packages", {{"accountId", c.account}}).json, "null");
        auto seen = wait_check(c.account, ++checks[c.account]);
        ASSERT_EQ(seen.back(), "errored") << c.first;
        EXPECT_EQ(inbox_events(c.account).back()["error"]["message"], c.display);
        std::string secondary;
        for (const auto& issue : issues())
            if (issue.metadata.at("account_id") == c.account) secondary = issue.secondary_message.value_or("");
        EXPECT_NE(secondary.find("HTTP status client error (401)"), std::string::npos) << secondary;
        EXPECT_EQ(secondary.find("(500)"), std::string::npos) << secondary;
    }
    EXPECT_EQ(transfer_count(), 0u);
}

TEST_F(PackagesApp, ThePackageStartsOfACheckRunTogetherAndTheFirstFailureEndsIt) {
    json cloud = base_automation({{{"inbox_id", "MY"}}});
    cloud["packages_passphrase_enabled"] = true;
    start(cloud, nullptr);
    write_file(remote() / "a.txt", "a");
    stub_->route("/api/v1/bulk/core_all/packages",
                 {.body = R"([{"id": "n1", "complete": true, "sender": {}, "recipients": []},
                              {"id": "n2", "complete": true, "sender": {}, "recipients": []}])"});
    // The second start fails when the transfer manager refuses its identifier.
    json bad_id = {{"orvane", {{"xfer_id", "not a transfer id"}}}};
    stub_->route("/api/v1/node/transfer_specs",
                 {.body = json::array({spec_json({{{"source", "a.txt"}}}), spec_json({{{"source", "b.txt"}}}, {{"tags", bad_id}})}).dump()});

    // Each start reads the account's decryption password: both must be at that read at once.
    key_->meet(2);
    EXPECT_EQ(call("check_packages", {{"accountId", kCloud}}).json, "null");
    EXPECT_EQ(wait_check(kCloud), (std::vector<std::string>{"checking", "downloading", "errored"}));
    EXPECT_EQ(key_->most_waiting(), 2);
    EXPECT_EQ(inbox_events(kCloud).back()["error"]["message"], "Failed to start package download");
    ASSERT_EQ(issues().size(), 1u);
    EXPECT_NE(issues()[0].secondary_message.value_or("").find("not a transfer id"), std::string::npos)
        << issues()[0].secondary_message.value_or("");
}

TEST_F(PackagesApp, ChecksAreSkippedOneAtATimeAndFollowSettingsAndAccounts) {
    json server = base_automation({{{"inbox_id", "MY"}}});
    server["last_package_download_date"] = "2024-05-01T10:00:00.000Z";
    server["packages_auto_start"] = false;
    json cloud = base_automation(json::array());
    start(cloud, server);
    ASSERT_EQ(manager_->inbox_count(), 2u);
    // The inbox answers once the test lets it: the user's check below runs until then.
    const fs::path answer_now = home_.path() / "answer-now";
    stub_->route(kServerList + "0", {.body = page(json::array(), 0).dump(), .until_file = answer_now});

    // Polling passes skip an account without automatic starts, and one without inboxes to watch.
    PackageInboxManager::check_all(app_);
    PackageInboxManager::check_inbox(app_, uuid(kCloud));
    // Each check holds its inbox until it has ended (a check that ran has told its status by then).
    ASSERT_TRUE(wait_until([&] { return !manager_->inbox(uuid(kServer))->busy() && !manager_->inbox(uuid(kCloud))->busy(); }));
    EXPECT_TRUE(inbox_events(kServer).empty());
    EXPECT_TRUE(inbox_events(kCloud).empty());
    EXPECT_TRUE(stub_->journal().empty());

    // The user's check runs; a second one while it runs is skipped.
    PackageInboxManager::check_inbox(app_, uuid(kServer));
    ASSERT_TRUE(wait_until([&] { return !inbox_events(kServer).empty(); }));
    PackageInboxManager::check_inbox(app_, uuid(kServer));
    EXPECT_TRUE(log_.contains(fmt::format("Inbox[{}] currently polling, skipping", kServer)));
    // The account goes while its check runs: the check still ends with its events.
    core::executor::block_on(provider_->remove_account(uuid(kServer)));
    EXPECT_EQ(manager_->inbox_count(), 1u);
    EXPECT_TRUE(log_.contains("Updating inboxes from account changes"));
    write_file(answer_now, "\n");
    EXPECT_EQ(wait_check(kServer), (std::vector<std::string>{"checking", "idle"}));
    EXPECT_EQ(stub_->journal().size(), 1u);
    EXPECT_FALSE(provider_->get_account(uuid(kServer)));
    EXPECT_EQ(call("check_packages", {{"accountId", kServer}}).json, "null");
    EXPECT_EQ(call("check_packages", {{"accountId", nullptr}}).json, "null");

    // An interval change restarts the polling once; an unchanged one does nothing.
    auto store = user_settings::UserSettingsStore::global(*app_);
    auto settings = store->get();
    settings.package_check_interval = 60;
    ASSERT_TRUE(core::executor::block_on(store->update(settings)));
    settings.max_concurrent_transfers = 3;
    ASSERT_TRUE(core::executor::block_on(store->update(settings)));
    EXPECT_EQ(manager_->interval_secs(), 60u);
    std::size_t restarts = 0;
    for (const auto& line : log_.lines()) restarts += line.find("Package polling interval changed[60s], restarting timer") != std::string::npos;
    EXPECT_EQ(restarts, 1u);
}

TEST_F(PackagesApp, StartPackageTransferCommand) {
    json cloud = base_automation({{{"inbox_id", "MY"}}});
    start(cloud, nullptr);
    write_file(remote() / "one.txt", "one");
    auto ok = call("start_package_transfer", {{"transferSpec", spec_json({{{"source", "one.txt"}, {"destination", "/one.txt"}}})},
                                             {"accountId", kCloud}});
    ASSERT_TRUE(ok.ok) << ok.json;
    EXPECT_TRUE(json::parse(ok.json).is_object());
    auto listed = transfer_manager::TransferManager::global(*app_)->all_transfers();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].app_id, "zelmora-orvane-desktop-packages");
    ASSERT_TRUE(wait_until([&] { return read_file(inbox_dir() / "one.txt") == "one"; }));

    const json failing[] = {
        {{"transferSpec", spec_json({{{"source", "a"}}})}, {"accountId", "00000000-0000-4000-8000-000000000000"}},
        {{"transferSpec", spec_json({{{"source", "a"}}}, {{"direction", "send"}})}, {"accountId", kCloud}},
        {{"transferSpec", spec_json({{{"source", "a"}, {"destination", "x/../../y"}}})}, {"accountId", kCloud}},
    };
    for (const auto& payload : failing) {
        auto answer = call("start_package_transfer", payload);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.json, R"({"code":-32603,"message":"Failed to start package transfer"})") << payload.dump();
    }
    EXPECT_TRUE(log_.contains("Failed to find account: 00000000-0000-4000-8000-000000000000"));
    EXPECT_EQ(transfer_count(), 1u);
}

// A package downloaded again by hand never writes over the person's copy: it gets a name that is not
// in use yet, by the check's rule, unless the account overwrites packages.
TEST_F(PackagesApp, ADownloadByHandTakesANameNotInUseUnlessTheAccountOverwrites) {
    start(base_automation({{{"inbox_id", "MY"}}}), nullptr);
    write_file(remote() / "report.txt", "package bytes");
    write_file(inbox_dir() / "report.txt", "the person's changes");
    auto download = [&](const json& spec) {
        auto answer = call("start_package_transfer", {{"transferSpec", spec}, {"accountId", kCloud}});
        EXPECT_TRUE(answer.ok) << answer.json;
        auto t = json::parse(answer.json, nullptr, false);
        return t.is_object() ? t["transfer_spec"]["paths"][0].value("destination", "") : std::string();
    };
    const json report = spec_json({{{"source", "report.txt"}, {"destination", "report.txt"}}});

    const std::string beside = download(report);
    EXPECT_TRUE(std::regex_match(beside, std::regex(R"(report\.txt_\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d-\d{3})"))) << beside;
    ASSERT_TRUE(wait_until([&] { return read_file(inbox_dir() / beside) == "package bytes"; })) << beside;
    EXPECT_EQ(read_file(inbox_dir() / "report.txt"), "the person's changes");

    // Overwrite on: the package's own name, and the copy is replaced.
    ASSERT_TRUE(provider_->modify_account(uuid(kCloud), [](accounts::Account& a) { (*a.automation_settings)["overwrite"] = true; }));
    EXPECT_EQ(download(report), "report.txt");
    ASSERT_TRUE(wait_until([&] { return read_file(inbox_dir() / "report.txt") == "package bytes"; }));
    ASSERT_TRUE(provider_->modify_account(uuid(kCloud), [](accounts::Account& a) { (*a.automation_settings)["overwrite"] = false; }));

    // One transfer at a time, held by a slow download: two downloads by hand of a name still free
    // wait behind it, and the second does not get the name the first will write.
    auto store = user_settings::UserSettingsStore::global(*app_);
    auto settings = store->get();
    settings.max_concurrent_transfers = 1;
    ASSERT_TRUE(core::executor::block_on(store->update(settings)));
    write_file(remote() / "slow.bin", std::string(512 << 10, 's'));
    write_file(remote() / "new.txt", "new");
    download(spec_json({{{"source", "slow.bin"}, {"destination", "slow.bin"}}}, {{"target_rate_kbps", 100}}));
    const json fresh = spec_json({{{"source", "new.txt"}, {"destination", "new.txt"}}});
    EXPECT_EQ(download(fresh), "new.txt");
    const std::string second = download(fresh);
    EXPECT_TRUE(second.starts_with("new.txt_")) << second;
    EXPECT_FALSE(fs::exists(inbox_dir() / "new.txt")) << "the queued download ran already: the case is not shown";
}

// A download by hand lands only in an absolute folder, as the inbox check's do: the folder the start
// would use, after the account's custom parameters, is checked; a download into no folder or a
// relative one is refused with the check's reason and nothing is started.
TEST_F(PackagesApp, ADownloadByHandIntoNoFolderOrARelativeOneIsRefused) {
    start(base_automation({{{"inbox_id", "MY"}}}), nullptr);
    write_file(remote() / "one.txt", "one");
    const json spec = spec_json({{{"source", "one.txt"}, {"destination", "one.txt"}}});
    auto set_automation = [&](const json& folder, const json& custom) {
        ASSERT_TRUE(provider_->modify_account(uuid(kCloud), [&](accounts::Account& a) {
            auto& s = *a.automation_settings;
            if (folder.is_null()) s.erase("packages_local_directory");
            else s["packages_local_directory"] = folder;
            if (custom.is_null()) s.erase("packages_custom_transfer_args");
            else s["packages_custom_transfer_args"] = custom;
        }));
    };
    const struct {
        json folder, custom;
        std::string reason;
    } refused[] = {
        {"../x", nullptr, "The folder for downloaded packages is not an absolute path: ../x"},
        {inbox_dir().string(), {{"destination_root", "rel/dir"}}, "The folder for downloaded packages is not an absolute path: rel/dir"},
        {inbox_dir().string(), {{"destination_root", ""}}, "No folder is set for downloaded packages."},
        {"", nullptr, "No folder is set for downloaded packages."},
        {nullptr, nullptr, "No folder is set for downloaded packages."},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.reason);
        log_.clear();
        set_automation(c.folder, c.custom);
        auto answer = call("start_package_transfer", {{"transferSpec", spec}, {"accountId", kCloud}});
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.json, R"({"code":-32603,"message":"Failed to start package transfer"})");
        EXPECT_TRUE(log_.contains(c.reason));
        EXPECT_EQ(transfer_count(), 0u);
    }
    EXPECT_TRUE(daemon_specs().empty());

    // An absolute folder from the custom parameters is where the download lands.
    const fs::path elsewhere = home_.path() / "Elsewhere";
    set_automation(inbox_dir().string(), {{"destination_root", elsewhere.string()}});
    auto ok = call("start_package_transfer", {{"transferSpec", spec}, {"accountId", kCloud}});
    ASSERT_TRUE(ok.ok) << ok.json;
    EXPECT_EQ(json::parse(ok.json)["transfer_spec"]["destination_root"], elsewhere.string());
    ASSERT_TRUE(wait_until([&] { return read_file(elsewhere / "one.txt") == "one"; }));
    EXPECT_EQ(transfer_count(), 1u);

    // The person's own copy there is kept: the download takes a name not in use in that folder.
    write_file(elsewhere / "one.txt", "the person's changes");
    auto beside = call("start_package_transfer", {{"transferSpec", spec}, {"accountId", kCloud}});
    ASSERT_TRUE(beside.ok) << beside.json;
    const std::string name = json::parse(beside.json)["transfer_spec"]["paths"][0].value("destination", "");
    EXPECT_TRUE(name.starts_with("one.txt_")) << name;
    ASSERT_TRUE(wait_until([&] { return read_file(elsewhere / name) == "one"; })) << name;
    EXPECT_EQ(read_file(elsewhere / "one.txt"), "the person's changes");
}

TEST_F(PackagesApp, APackageStartLogsItsStepsInsideItsSpan) {
    json cloud = base_automation({{{"inbox_id", "MY"}}});
    cloud["packages_passphrase_enabled"] = true;
    cloud["packages_custom_transfer_args"] = {{"tags", {{"x", 1}}}};
    start(cloud, nullptr);
    // The password cannot be read: the start goes on without it.
    key_->inner().set_mode(secrets::MemoryCredentialEntry::Mode::Unavailable);
    auto ok = call("start_package_transfer", {{"transferSpec", spec_json({{{"source", "one.txt"}, {"destination", "/one.txt"}}})},
                                             {"accountId", kCloud}});
    key_->inner().set_mode(secrets::MemoryCredentialEntry::Mode::Available);
    ASSERT_TRUE(ok.ok) << ok.json;
    auto line_of = [&](std::string_view text) {
        for (const auto& l : log_.lines())
            if (l.find(text) != std::string::npos) return l;
        return std::string();
    };
    EXPECT_NE(line_of("Start package transfer: packages: Failed to read decryption password: System keychain error: "), "")
        << line_of("Failed to read decryption password");
    EXPECT_NE(line_of("Start package transfer: packages: Setting custom package parameters[{\"tags\":{\"x\":1}}]"), "")
        << line_of("Setting custom package parameters");
}

}  // namespace
