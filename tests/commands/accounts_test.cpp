// The account commands through the dispatcher, headless, with the real settings file, SQLite secret
// store and, for the SSH checks and remote actions, sshd running the stand-in remote command server.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <span>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <time.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>

#include "accounts/account_provider.hpp"
#include "commands/dispatcher.hpp"
#include "core/app_state.hpp"
#include "core/executor.hpp"
#include "db/database.hpp"
#include "desktop/headless_platform.hpp"
#include "secrets/entries.hpp"
#include "secrets/memory_credential_entry.hpp"
#include "secrets/provider.hpp"
#include "settings/settings_store.hpp"
#include "ssh_connection/host_keys.hpp"
#include "support/address_cases.hpp"
#include "support/env_var.hpp"
#include "support/eventually.hpp"
#include "support/peak_memory.hpp"
#include "support/pre_version_server.hpp"
#include "support/reply_progress.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/capture.hpp"
#include "telemetry/setup.hpp"
#include "user_settings/admin.hpp"
#include "user_settings/json.hpp"
#include "user_settings/user_settings_store.hpp"

namespace {

namespace fs = std::filesystem;
using commands::Answer;
using nlohmann::json;

testutil::DirqSshd* g_server = nullptr;
testutil::TempDir* g_home = nullptr;

// What a person reads when the server's key was refused by their "No", and when it could not be
// asked about at all.
constexpr const char* kDeclined = "The server's host key was declined, so no connection was made.";
constexpr const char* kNotAsked =
    "The server's host key could not be confirmed because another dialog is open. Close it and try again.";

class AccountCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_home = new testutil::TempDir();
        ::setenv("HOME", g_home->path().c_str(), 1);
        g_server = new testutil::DirqSshd(DIRQ_STANDIN, /*ipv6=*/true, std::nullopt,
                                          testutil::SshKeyOptions{{"ed25519"}, /*rsa_client_keys=*/true});
    }
    static void TearDownTestSuite() {
        delete g_server;
        delete g_home;
    }

    AccountCommands()
        : config_("XDG_CONFIG_HOME", (home_.path() / "config").c_str()),
          settings_path_("ORVANE_SETTINGS_PATH", nullptr),
          overrides_("ORVANE_SETTINGS_OVERRIDES_PATH", nullptr),
          rt_({.worker_threads = 2}),
          guard_(rt_.enter()) {
        platform_ = std::make_shared<desktop::HeadlessPlatform>(desktop::HeadlessOptions{});
        for (const auto& d : {platform_->logs_dir(), platform_->storage_dir()}) fs::create_directories(d);
        app_ = core::AppState::create(platform_, nullptr);
        settings::SettingsStore::start(app_);
        db::Database::start(app_);
        secrets::GlobalCryptoProvider::start(app_, std::make_shared<secrets::MemoryCredentialEntry>());
        user_settings::UserSettingsStore::start(app_);
        accounts::AccountProvider::start(app_);
        known_hosts_ = home_.path() / "known_hosts";
        trust_prompts(true);
        g_server->set_scenario("");
        g_server->clear_journal();
    }
    ~AccountCommands() override {
        ssh_connection::set_host_key_verifier(nullptr);
        db::Database::shutdown(app_, false);
    }

    void trust_prompts(bool answer) {
        ssh_connection::set_host_key_verifier(std::make_shared<ssh_connection::KnownHostsVerifier>(
            ssh_connection::KnownHostsOptions{std::nullopt, known_hosts_, [this, answer](const ssh_connection::HostKey&) {
                                                  ++prompts_;
                                                  return answer;
                                              }}));
    }

    Answer call(std::string name, json payload) {
        return core::executor::block_on(commands::call(app_, std::move(name), std::move(payload)));
    }
    json ok(std::string name, json payload) {
        Answer a = call(name, std::move(payload));
        EXPECT_TRUE(a.ok) << name << ": " << a.json;
        return json::parse(a.json);
    }
    std::shared_ptr<accounts::AccountProvider> provider() { return accounts::AccountProvider::global(*app_); }
    json ssh_account(json extra = json::object()) {
        json a = {{"name", "server"}, {"url", "127.0.0.1"}, {"type", "vsrv_ssh"}, {"username", testutil::Sshd::user()},
                  {"ssh_port", g_server->port()}, {"private_key_file", g_server->keys().client_key.string()}};
        a.update(extra);
        return a;
    }
    // An account action started now, as the page sends it; its answer comes through the handle.
    core::executor::JoinHandle<Answer> start_action(const json& id, const std::string& action, const fs::path& path) {
        json payload = {{"accountId", id}, {"options", {{"action", action}, {"options", {{"path", path.string()}}}}}};
        return core::executor::spawn(commands::call(app_, "account_action", std::move(payload)));
    }
    static Answer answer_of(core::executor::JoinHandle<Answer> handle) {
        auto r = core::executor::block_on(handle.join());
        if (!r) return {false, "not answered: " + r.error().display()};
        return *r;
    }
    static std::size_t lines_with(const telemetry::LogCapture& logs, std::string_view text) {
        const auto lines = logs.lines();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    static std::set<std::string> names_in(const json& listing) {
        std::set<std::string> names;
        for (const auto& e : listing["result"]) names.insert(e["name"].get<std::string>());
        return names;
    }
    // The program's own host-key check (the platform's Yes/No dialog) and a remote folder holding
    // "f.txt" to browse; the folder.
    fs::path with_the_programs_key_check() {
        ssh_connection::HostKeys::start(app_);
        const fs::path root = home_.path() / "remote";
        fs::create_directories(root);
        std::ofstream(root / "f.txt") << "hello";
        return root;
    }
    // The person's answer to the key question, `yes` or not, given only once this is dropped.
    class HeldAnswer {
    public:
        HeldAnswer(desktop::HeadlessPlatform& platform, bool yes) {
            platform.dialogs().answer_message([released = release_.get_future().share(), yes](const desktop::RecordedMessageDialog&) {
                released.wait();
                return yes;
            });
        }
        ~HeldAnswer() { release_.set_value(); }
        HeldAnswer(const HeldAnswer&) = delete;
        HeldAnswer& operator=(const HeldAnswer&) = delete;

    private:
        std::promise<void> release_;
    };
    // Two browses of `root` on the account `first` and one on `second`, started now.
    std::vector<core::executor::JoinHandle<Answer>> three_browses(const json& first, const json& second, const fs::path& root) {
        std::vector<core::executor::JoinHandle<Answer>> calls;
        calls.push_back(start_action(first, "ls", root));
        calls.push_back(start_action(first, "ls", root));
        calls.push_back(start_action(second, "ls", root));
        return calls;
    }
    static Answer error_object(const std::string& message) {
        return {false, json({{"code", -32603}, {"message", message}}).dump()};
    }
    // A refusal the person mends in the form names the field it concerns.
    static Answer field_refusal(const std::string& message, const std::string& field) {
        nlohmann::ordered_json o = {{"code", -32603}, {"message", message}};
        o["data"] = {{"field", field}};
        return {false, o.dump()};
    }

    testutil::TempDir home_;
    testutil::EnvVar config_, settings_path_, overrides_;
    core::executor::Runtime rt_;
    core::executor::Runtime::EnterGuard guard_;
    std::shared_ptr<desktop::HeadlessPlatform> platform_;
    std::shared_ptr<core::AppState> app_;
    fs::path known_hosts_;
    std::atomic<int> prompts_{0};
};

TEST_F(AccountCommands, CreateListUpdateAndRemove) {
    // A fresh id, the kind's rules, the default SSH port.
    json id = ok("create_account", {{"account", {{"name", "node"}, {"url", "https://node.example"}, {"type", "vsrv"},
                                                 {"username", "me"}, {"password", "pw"}, {"token", "dropped"}}}});
    ASSERT_TRUE(id.is_string());
    json ssh_id = ok("create_account", {{"account", ssh_account({{"ssh_port", nullptr}, {"url", "sftp://h.example:99/x"}})}});
    json list = ok("get_accounts", json::object());
    ASSERT_EQ(list.size(), 2u);
    for (const auto& a : list) {
        if (a["id"] == id) {
            EXPECT_EQ(a, json({{"id", id}, {"name", "node"}, {"url", "https://node.example"}, {"username", "me"},
                               {"password", "pw"}, {"type", "vsrv"}}));
        } else {
            EXPECT_EQ(a["ssh_port"], 33001);
            EXPECT_EQ(a["url"], "h.example");
        }
    }
    // The window's list is written in the record's declaration order.
    const std::string text = call("get_accounts", json::object()).json;
    EXPECT_LT(text.find("\"id\""), text.find("\"name\""));
    EXPECT_LT(text.find("\"name\""), text.find("\"type\""));

    // update: no id, the carried-over automation members, an unknown id added.
    EXPECT_EQ(call("update_account", {{"account", {{"name", "x"}, {"url", "u"}, {"type", "nmx"}}}}),
              error_object("Failed to update account."));
    const auto uid = *foundation::Uuid::parse(id.get<std::string>());
    auto stored = *provider()->get_account(uid);
    stored.automation_settings = json{{"last_package_download_date", "2031-01-01"}, {"packages_error_data", {1}}, {"x", 1}};
    ASSERT_TRUE(core::executor::block_on(provider()->insert_account(std::move(stored))));
    EXPECT_EQ(ok("update_account", {{"account", {{"id", id}, {"name", "node2"}, {"url", "u"}, {"type", "vsrv"}, {"username", "me"},
                                                 {"automation_settings", {{"last_package_download_date", "old"}, {"x", 2}}}}}}),
              nullptr);
    auto updated = provider()->get_account(uid);
    EXPECT_EQ(*updated->automation_settings,
              json({{"last_package_download_date", "2031-01-01"}, {"packages_error_data", {1}}, {"x", 2}}));
    EXPECT_EQ(updated->password, "pw");  // no password sent: the stored one stays
    EXPECT_EQ(ok("update_account", {{"account", {{"id", id}, {"name", "node2"}, {"url", "u"}, {"type", "vsrv"},
                                                 {"username", "me"}, {"automation_settings", nullptr}}}}),
              nullptr);
    EXPECT_FALSE(provider()->get_account(uid)->automation_settings);
    const std::string other = foundation::Uuid::new_v4().to_string();
    ok("update_account", {{"account", {{"id", other}, {"name", "new"}, {"url", "u"}, {"type", "nmx"}}}});
    EXPECT_EQ(provider()->size(), 3u);

    // Failures answer the fixed object.
    EXPECT_EQ(call("create_account", {{"account", {{"name", "x"}, {"url", "u"}, {"type", "vaultry"}}}}),
              error_object("Failed to create new account."));
    Answer bad = call("create_account", {{"account", {{"url", "u"}, {"type", "nmx"}}}});
    EXPECT_EQ(bad, (Answer{false, json("invalid args `account` for command `create_account`: missing field `name`").dump()}));
    // An address with a password is refused in words that send the person to the Password field, naming
    // the field, and the settings file never holds it; a token account's question about its user too.
    const json with_password = {{"id", id}, {"name", "node"}, {"url", "http:///:pw-in-url@node.example"}, {"type", "vsrv"},
                                {"username", "me"}};
    for (const char* command : {"create_account", "update_account", "test_connection"})
        EXPECT_EQ(call(command, {{"account", with_password}}),
                  field_refusal("The address must not contain a password: enter it in the Password field.", "url"))
            << command;
    EXPECT_EQ(call("get_account_user", {{"account", {{"name", "n"}, {"url", "https://me:pw-in-url@svc.example"}, {"type", "enterprise"}}}}),
              field_refusal("The address must not contain a password: this account signs in with its token.", "url"));
    EXPECT_EQ(testutil::read_file(platform_->settings_file_path()).find("pw-in-url"), std::string::npos);

    for (const auto& a : ok("get_accounts", json::object())) EXPECT_EQ(ok("remove_account", {{"id", a["id"]}}), nullptr);
    EXPECT_EQ(ok("remove_account", {{"id", other}}), nullptr);
    EXPECT_EQ(ok("get_accounts", json::object()), json::array());
    EXPECT_TRUE(platform_->emitted_events().empty());
}

// The text of every file in a zip archive, one after the other.
std::string archive_text(const fs::path& archive) {
    int err = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
    EXPECT_NE(za, nullptr) << "zip error " << err;
    if (za == nullptr) return {};
    std::string out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        out += zip_get_name(za, i, ZIP_FL_ENC_RAW);
        out += '\n';
        zip_file_t* f = zip_fopen_index(za, i, 0);
        if (f == nullptr) continue;
        char buf[65536];
        for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        zip_fclose(f);
    }
    zip_close(za);
    return out;
}

// Each spelling of a password in an address, as the request, the page, the program's reading of a
// URI reference or a browser reads it (a guessed scheme though "://" comes later, white space around,
// a user name holding ':' once decoded, a network path however its slashes are written) or as its owner
// typed it (a password holding "#", "?" or "/"), is refused by the three commands that take an account,
// for login and token accounts (cloud service and package server), and by a token account's question
// about its user; nothing of it reaches the settings file, the log file, a support bundle or an answer.
// Addresses without one are taken, also one with an "@" in its path after a port.
TEST_F(AccountCommands, APasswordInTheAddressHoweverSpelledIsRefusedAndReachesNoFileLogOrBundle) {
    const json id = ok("create_account", {{"account", {{"name", "node"}, {"url", "https://node.example"}, {"type", "vsrv"},
                                                       {"username", "me"}}}});
    const fs::path log_file = platform_->logs_dir() / "zelmora-orvane-desktop.log";
    {
        testutil::EnvVar filter("ORVANE_LOG", "trace");
        telemetry::TelemetryConfig config;
        config.log_file = log_file;
        auto handle = telemetry::init(config);
        ASSERT_TRUE(handle.has_value());
        const std::string spellings[] = {"me:pw-in-url@node.example:8443/?next=https://x", "  http://me:pw-in-url@node.example  ",
                                         "http://me%3Apw-in-url@node.example", "\thttps://me:pw-in-url@node.example/\n",
                                         "//me:pw-in-url@node.example/e", "///me:pw-in-url@node.example", "\\/me:pw-in-url@node.example",
                                         "//:pw-in-url@node.example", "/\t/me:pw-in-url@node.example", "\\\\me:pw-in-url@node.example",
                                         "/\\me:pw-in-url@node.example", " //me%3Apw-in-url@node.example", "https:\\\\me:pw-in-url@node.example",
                                         // A password holding "#", "?" or "/", as its owner typed it.
                                         "https://me:se#cpw-in-url@127.0.0.1:8443", "https://me:se?cpw-in-url@127.0.0.1:8443",
                                         "https://me:se/cpw-in-url@127.0.0.1:8443"};
        std::vector<std::string> urls(std::begin(spellings), std::end(spellings));
        std::set<std::string> ambiguous;
        for (const auto& c : testutil::addresses_with_passwords()) {
            urls.push_back(c.address);
            if (c.ambiguous) ambiguous.insert(c.address);
        }
        for (const auto& url : urls) {
            for (const std::string type : {"vsrv", "vsrv_ssh", "nmx", "enterprise"}) {
                const bool token_kind = type == "nmx" || type == "enterprise";
                const json account = {{"id", id}, {"name", "node"}, {"url", url}, {"type", type}, {"username", "me"}};
                const char* commands[] = {"create_account", "update_account", "test_connection", "test_account_server",
                                          "get_account_user"};
                for (const char* command : std::span(commands, token_kind ? 5 : 4)) {
                    SCOPED_TRACE(url + " " + type + " " + command);
                    EXPECT_EQ(call(command, {{"account", account}}),
                              field_refusal(ambiguous.contains(url) ? std::string(testutil::kAmbiguousRefusal)
                                            : token_kind
                                                ? "The address must not contain a password: this account signs in with its token."
                                                : "The address must not contain a password: enter it in the Password field.",
                                            "url"));
                }
            }
        }
        (*handle)->stop_writer();
    }
    EXPECT_EQ(provider()->get_account(*foundation::Uuid::parse(id.get<std::string>()))->url, "https://node.example");
    const std::string settings = testutil::read_file(platform_->settings_file_path());
    EXPECT_NE(settings.find("https://node.example"), std::string::npos);
    EXPECT_EQ(settings.find("pw-in-url"), std::string::npos) << settings;
    const std::string log = testutil::read_file(log_file);
    EXPECT_NE(log.find("The address must not contain a password"), std::string::npos) << log;
    EXPECT_EQ(log.find("pw-in-url"), std::string::npos) << log;

    Answer bundle = call("save_logs", json{{"debugData", "the page's state"}});
    ASSERT_TRUE(bundle.ok) << bundle.json;
    const std::string archived = archive_text(json::parse(bundle.json).get<std::string>());
    EXPECT_NE(archived.find("The address must not contain a password"), std::string::npos);
    EXPECT_EQ(archived.find("pw-in-url"), std::string::npos);
    for (const auto& c : testutil::addresses_with_passwords()) {
        for (const std::string& part : testutil::parts_of(*c.password)) {
            SCOPED_TRACE(c.address + " " + part);
            EXPECT_EQ(settings.find(part), std::string::npos);
            EXPECT_EQ(log.find(part), std::string::npos);
            EXPECT_EQ(archived.find(part), std::string::npos);
        }
    }

    for (const char* url : {"https://node.example/path", "node.example:8443", "//node.example/share", "me@node.example",
                            "https://node.example:8443/a@b"}) {
        SCOPED_TRACE(url);
        const json created = ok("create_account", {{"account", {{"name", "n"}, {"url", url}, {"type", "vsrv"}, {"username", "me"}}}});
        EXPECT_EQ(provider()->get_account(*foundation::Uuid::parse(created.get<std::string>()))->url, url);
    }
}

// Renames of one account and the window's saves, thirty of each sent at once, three times over: when
// the last of a round is answered the file holds exactly what the program holds (the newest name, the
// newest preferences), with no wait, so an exit then loses nothing; a start from the file brings both back.
TEST_F(AccountCommands, RenamesAndWindowSavesAtOnceLeaveTheFileAsTheProgramHoldsIt) {
    const std::string url = "https://node.example";
    json id = ok("create_account", {{"account", {{"name", "r0"}, {"url", url}, {"type", "nmx"}}}});
    ASSERT_TRUE(id.is_string());
    const auto uid = *foundation::Uuid::parse(id.get<std::string>());
    const fs::path file = platform_->settings_file_path();
    const user_settings::UserSettings base = user_settings::UserSettingsStore::current(*app_);
    auto file_names = [&] {
        std::vector<std::string> names;
        std::ifstream in(file);
        const json doc = json::parse(in);
        for (const auto& a : doc.at("accounts")) names.push_back(a.at("name").get<std::string>());
        return std::pair{names, doc.at("settings").at("download_dir").get<std::string>()};
    };
    constexpr int kRounds = 3, kCalls = 30;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        std::vector<core::executor::JoinHandle<Answer>> calls;
        for (int i = 0; i < kCalls; ++i) {
            const std::string name = fmt::format("r{}-{}", round, i);
            json rename = {{"account", {{"id", id}, {"name", name}, {"url", url}, {"type", "nmx"}}}};
            calls.push_back(core::executor::spawn(commands::call(app_, "update_account", std::move(rename))));
            user_settings::UserSettings prefs = base;
            prefs.download_dir = "/home/u/" + name;
            json save = {{"preferences", json::parse(user_settings::to_json_text(prefs).value())}};
            calls.push_back(core::executor::spawn(commands::call(app_, "save", std::move(save))));
        }
        for (auto& c : calls) {
            Answer a = answer_of(std::move(c));
            ASSERT_TRUE(a.ok) << a.json;
        }
        const auto [names, folder] = file_names();
        EXPECT_EQ(names, std::vector<std::string>{provider()->get_account(uid)->name});
        EXPECT_EQ(folder, user_settings::UserSettingsStore::current(*app_).download_dir.string());
    }
    // The next start reads the file as it was left.
    auto again = std::make_shared<accounts::AccountProvider>(app_);
    core::executor::block_on(again->load_accounts());
    ASSERT_TRUE(again->get_account(uid));
    EXPECT_EQ(again->get_account(uid)->name, provider()->get_account(uid)->name);
    auto reloaded = user_settings::load_settings(file, std::nullopt);
    ASSERT_TRUE(reloaded) << reloaded.error().display();
    EXPECT_EQ(reloaded->settings.download_dir, user_settings::UserSettingsStore::current(*app_).download_dir);
}

// A port on 127.0.0.1 that takes no connection, as a host that is not there: its listener's queue
// (room for one) is held full and never read, so a new connection's first packet goes unanswered.
class UnansweredPort {
public:
    UnansweredPort() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 0) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
            ::connect(filler_, reinterpret_cast<sockaddr*>(&a), len) != 0)
            throw std::runtime_error("cannot make a port that takes no connection");
        port_ = ntohs(a.sin_port);
    }
    ~UnansweredPort() {
        ::close(filler_);
        ::close(listener_);
    }
    UnansweredPort(const UnansweredPort&) = delete;
    UnansweredPort& operator=(const UnansweredPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port_ = 0;
};

TEST_F(AccountCommands, TestConnection) {
    const json passed = {{"result", true}, {"error", nullptr}};
    // A host that never takes the connection answers as one that refuses it, after the 20 s the TCP
    // connection may take, tried once; it runs beside the checks below.
    const UnansweredPort unanswered;
    const auto unanswered_started = std::chrono::steady_clock::now();
    auto unanswered_test = core::executor::spawn(
        commands::call(app_, "test_connection", json{{"account", ssh_account({{"ssh_port", unanswered.port()}})}}));

    // Other kinds pass at once, whatever their address.
    for (const char* type : {"nmx", "enterprise"})
        EXPECT_EQ(ok("test_connection", {{"account", {{"name", "n"}, {"url", "https://nowhere.invalid"}, {"type", type}}}}), passed);
    EXPECT_EQ(ok("test_connection", {{"account", {{"name", "n"}, {"url", "x"}, {"type", "vaultry"}, {"username", "u"}}}}), passed);

    // A record that cannot be checked: the fixed object; the cause only in the log.
    telemetry::LogCapture log(telemetry::Level::Error);
    EXPECT_EQ(call("test_connection", {{"account", {{"name", "n"}, {"url", "h"}, {"type", "vsrv_ssh"}}}}),
              error_object("Failed to perform check."));
    EXPECT_TRUE(log.contains("Failed to parse account info."));
    EXPECT_TRUE(log.contains("Missing username."));

    // An unknown key declined: refused before any credential is offered, and said so.
    trust_prompts(false);
    EXPECT_EQ(ok("test_connection", {{"account", ssh_account()}}), json({{"result", false}, {"error", kDeclined}}));
    EXPECT_EQ(prompts_, 1);
    EXPECT_FALSE(fs::exists(known_hosts_));
    // Accepted: the key login works and the key is remembered.
    trust_prompts(true);
    EXPECT_EQ(ok("test_connection", {{"account", ssh_account()}}), passed);
    EXPECT_EQ(prompts_, 2);
    EXPECT_EQ(ok("test_connection", {{"account", ssh_account()}}), passed);
    EXPECT_EQ(prompts_, 2);

    // Wrong password, wrong key, closed port: each answered from its one attempt, so a server that
    // counts failed logins sees one connection and one login per press of "Test".
    json wrong_password = ssh_account({{"password", "not the password"}});
    wrong_password.erase("private_key_file");
    struct Failure {
        json account;
        const char* error;
        std::size_t connections;  // that the server sees
    };
    const Failure failures[] = {
        {wrong_password, "dirq client failed to authenticate.", 1},
        {ssh_account({{"private_key_file", g_server->keys().stranger_key.string()}}), "dirq client failed to authenticate.", 1},
        {ssh_account({{"ssh_port", testutil::free_port()}}), "dirq client failed to connect to the server.", 0},
        {ssh_account({{"url", "ssh://[::1]:22"}, {"ssh_port", testutil::free_port()}}), "dirq client failed to connect to the server.", 0},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.account.dump());
        const std::size_t connections = g_server->log_lines_with("Connection from ");
        const std::size_t failed_passwords = g_server->log_lines_with("Failed password for ");
        EXPECT_EQ(ok("test_connection", {{"account", f.account}}), json({{"result", false}, {"error", f.error}}));
        EXPECT_EQ(g_server->log_lines_with("Connection from "), connections + f.connections);
        EXPECT_EQ(g_server->log_lines_with("Failed password for "), failed_passwords + (f.account == wrong_password ? 1 : 0));
    }

    // A changed key is refused, and nobody is asked.
    {
        std::ifstream in(g_server->keys().stranger_key.string() + ".pub");
        std::string type, blob;
        in >> type >> blob;
        std::ofstream(known_hosts_, std::ios::trunc) << "[127.0.0.1]:" << g_server->port() << " " << type << " " << blob << "\n";
    }
    EXPECT_EQ(ok("test_connection", {{"account", ssh_account()}}),
              json({{"result", false}, {"error", "dirq client failed to authenticate."}}));
    EXPECT_EQ(prompts_, 2);

    // An IPv6 host of the URL (its port plays no part) is handed on in its brackets, which the server
    // is told, and reaches the server on ::1; its key is another host's and asked about.
    g_server->clear_journal();
    EXPECT_EQ(ok("test_connection", {{"account", ssh_account({{"url", "ssh://[0:0:0:0:0:0:0:1]:22"}})}}), passed);
    EXPECT_EQ(prompts_, 3);
    EXPECT_EQ(g_server->journal(), std::vector<std::string>{"ov_session_init --protocol=2 --host=[::1]"});

    Answer never = answer_of(std::move(unanswered_test));
    const auto took = std::chrono::steady_clock::now() - unanswered_started;
    ASSERT_TRUE(never.ok) << never.json;
    EXPECT_EQ(json::parse(never.json), json({{"result", false}, {"error", "dirq client failed to connect to the server."}}));
    EXPECT_GE(took, std::chrono::seconds(20));
    EXPECT_LT(took, std::chrono::seconds(30));
}

// The person answers "Yes" to the server's unknown key at once, and the server refuses the password,
// or the key: that refusal is the connection test's answer. The server sees one connection and one
// failed login, as for a known key; no second connection is made.
TEST_F(AccountCommands, AQuickYesThenARefusedLoginIsOneLogin) {
    json wrong_password = ssh_account({{"password", "not the password"}});
    wrong_password.erase("private_key_file");
    const std::pair<json, const char*> cases[] = {
        {wrong_password, "Failed password for "},
        {ssh_account({{"private_key_file", g_server->keys().stranger_key.string()}}), "Failed publickey for "},
    };
    for (const auto& [account, failed_login] : cases) {
        SCOPED_TRACE(failed_login);
        fs::remove(known_hosts_);  // the key is unknown again: asked about
        const int asked = prompts_;
        const std::size_t connections = g_server->log_lines_with("Connection from ");
        const std::size_t failed = g_server->log_lines_with(failed_login);
        telemetry::LogCapture logs;
        EXPECT_EQ(ok("test_connection", {{"account", account}}),
                  json({{"result", false}, {"error", "dirq client failed to authenticate."}}));
        EXPECT_EQ(prompts_, asked + 1);
        EXPECT_EQ(g_server->log_lines_with("Connection from "), connections + 1);
        EXPECT_EQ(g_server->log_lines_with(failed_login), failed + 1);
        EXPECT_EQ(lines_with(logs, "reconnecting and retrying"), 0u);
    }
}

// Files named as the private key that are no key file: a device that never ends, a FIFO nobody
// writes to, a sparse file of 1 GiB. Each is refused before anything reads it: the connection test
// and a browse of a stored account answer at once as for a key the server refuses, the program
// spends next to no processor time on it, and the log says why. A link to the right key logs in.
// "At once" is a fraction of a second on a quiet machine; the limit leaves room for a loaded one,
// where a handshake may use up its own 3 s before the key is reached, and stays far below what
// reading such a file took (35 s for the sparse file; never, for the others).
TEST_F(AccountCommands, AKeyFileThatIsNoKeyIsRefusedAtOnce) {
    using namespace std::chrono_literals;
    const fs::path fifo = home_.path() / "key.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path sparse = home_.path() / "key.sparse";
    std::ofstream(sparse).close();
    fs::resize_file(sparse, std::uintmax_t{1} << 30);
    const fs::path root = home_.path() / "remote";
    fs::create_directories(root);
    std::ofstream(root / "f.txt") << "hello";
    const auto cpu_time = [] {
        timespec t{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    // The command's answer and how long it took; a command that does not answer ends the run, as a
    // thread reading without end cannot be stopped.
    const auto timed = [&](std::string command, json payload) {
        const auto started = std::chrono::steady_clock::now();
        auto answer = std::async(std::launch::async, [this, command = std::move(command), payload = std::move(payload)] {
            auto in_runtime = rt_.enter();
            return call(command, payload);
        });
        if (answer.wait_for(30s) != std::future_status::ready) {
            // A read held by the FIFO ends when a writer comes and goes.
            if (const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); w >= 0) ::close(w);
            if (answer.wait_for(5s) != std::future_status::ready) {
                ADD_FAILURE() << "no answer";
                std::fflush(nullptr);
                std::_Exit(1);
            }
            ADD_FAILURE() << "answered only once the FIFO had a writer";
        }
        Answer a = answer.get();
        return std::pair{a, std::chrono::steady_clock::now() - started};
    };
    const std::pair<fs::path, const char*> refused[] = {
        {"/dev/zero", "it is not a regular file"}, {fifo, "it is not a regular file"}, {sparse, "it is larger than 1 MiB"}};
    // The server's key is not known: a key file that cannot log in is refused before anything
    // connects, so nobody is asked about a host it could never log in to.
    ASSERT_FALSE(fs::exists(known_hosts_));
    const std::size_t connections_before = g_server->log_lines_with("Connection from ");
    for (const auto& [key, why] : refused) {
        SCOPED_TRACE(key.string());
        const json account = ssh_account({{"private_key_file", key.string()}});
        json id = ok("create_account", {{"account", account}});
        telemetry::LogCapture logs;
        const auto cpu_before = cpu_time();
        const auto [tested, test_took] = timed("test_connection", {{"account", account}});
        ASSERT_TRUE(tested.ok) << tested.json;
        EXPECT_EQ(json::parse(tested.json), json({{"result", false}, {"error", "dirq client failed to authenticate."}}));
        EXPECT_LT(test_took, 15s);
        json ls = {{"accountId", id}, {"options", {{"action", "ls"}, {"options", {{"path", root.string()}}}}}};
        const auto [browsed, browse_took] = timed("account_action", std::move(ls));
        EXPECT_EQ(browsed, (Answer{false, json("Authentication failed.").dump()}));
        EXPECT_LT(browse_took, 15s);
        EXPECT_LT(cpu_time() - cpu_before, 1s);
        // Once for the test, twice for the browse and its one retry (fewer where a loaded machine
        // let a handshake run out of time before the key was reached).
        const std::size_t refusals = lines_with(logs, fmt::format("Private key file refused path=\"{}\" reason=\"{}\"", key.string(), why));
        EXPECT_GE(refusals, 1u);
        EXPECT_LE(refusals, 3u);
    }
    EXPECT_EQ(prompts_, 0);
    EXPECT_EQ(g_server->log_lines_with("Connection from "), connections_before);
    const fs::path link = home_.path() / "key.link";
    fs::create_symlink(g_server->keys().client_key, link);
    const json linked = ssh_account({{"private_key_file", link.string()}});
    EXPECT_EQ(ok("test_connection", {{"account", linked}}), json({{"result", true}, {"error", nullptr}}));
    json id = ok("create_account", {{"account", linked}});
    EXPECT_EQ(names_in(ok("account_action", {{"accountId", id}, {"options", {{"action", "ls"}, {"options", {{"path", root.string()}}}}}})),
              std::set<std::string>{"f.txt"});
}

// RSA keys as ssh-keygen writes them (its own form, PEM, PKCS#8; without and with a passphrase, the
// account's password) log in against a default sshd, with the connection test and with a browse. A
// wrong passphrase is answered at once, as a key the server refuses is, and costs no connection.
TEST_F(AccountCommands, RsaKeysInEveryFormLogIn) {
    const fs::path root = home_.path() / "remote";
    fs::create_directories(root);
    std::ofstream(root / "f.txt") << "hello";
    const json passed = {{"result", true}, {"error", nullptr}};
    const std::map<std::string, std::string> first_lines = {
        {"OpenSSH", "-----BEGIN OPENSSH PRIVATE KEY-----"},
        {"OpenSSH with a passphrase", "-----BEGIN OPENSSH PRIVATE KEY-----"},
        {"PEM", "-----BEGIN RSA PRIVATE KEY-----"},
        {"PEM with a passphrase", "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED"},
        {"PKCS8", "-----BEGIN PRIVATE KEY-----"},
        {"PKCS8 with a passphrase", "-----BEGIN ENCRYPTED PRIVATE KEY-----"},
    };
    ASSERT_EQ(g_server->keys().rsa_keys.size(), first_lines.size());
    for (const auto& key : g_server->keys().rsa_keys) {
        SCOPED_TRACE(key.name);
        EXPECT_EQ(testutil::read_file(key.path).rfind(first_lines.at(key.name), 0), 0u);
        json account = ssh_account({{"name", key.name}, {"private_key_file", key.path.string()}});
        if (key.locked) account["password"] = g_server->keys().passphrase;
        EXPECT_EQ(ok("test_connection", {{"account", account}}), passed);
        json id = ok("create_account", {{"account", account}});
        Answer listed = call("account_action", {{"accountId", id}, {"options", {{"action", "ls"}, {"options", {{"path", root.string()}}}}}});
        ASSERT_TRUE(listed.ok) << listed.json;
        EXPECT_EQ(names_in(json::parse(listed.json)), std::set<std::string>{"f.txt"});
        if (!key.locked) continue;
        account["password"] = "not the passphrase";
        const std::size_t connections = g_server->log_lines_with("Connection from ");
        EXPECT_EQ(ok("test_connection", {{"account", account}}), json({{"result", false}, {"error", "dirq client failed to authenticate."}}));
        EXPECT_EQ(g_server->log_lines_with("Connection from "), connections);
    }
    // Asked about the server's key once, at the first connection.
    EXPECT_EQ(prompts_, 1);
}

TEST_F(AccountCommands, AccountActions) {
    const fs::path root = home_.path() / "remote";
    fs::create_directories(root / "sub");
    std::ofstream(root / "sub" / "f.txt") << "hello";
    json id = ok("create_account", {{"account", ssh_account()}});
    json ls = ok("account_action", {{"accountId", id}, {"options", {{"options", {{"path", (root / "sub").string()}}}, {"action", "ls"}}}});
    ASSERT_EQ(ls["action"], "ls");
    ASSERT_EQ(ls["result"].size(), 1u);
    EXPECT_EQ(ls["result"][0]["name"], "f.txt");
    EXPECT_EQ(ls["result"][0]["path"], nullptr);
    EXPECT_EQ(ls["result"][0]["size"], 5);
    // The entry's members in the answer's order.
    const std::string text = call("account_action", {{"accountId", id}, {"options", json::array({"ls", {{"path", (root / "sub").string()}}})}}).json;
    EXPECT_LT(text.find("\"size\""), text.find("\"path\""));
    EXPECT_LT(text.find("\"path\""), text.find("\"mode\""));

    EXPECT_EQ(ok("account_action", {{"accountId", id}, {"options", {{"action", "mkdir"}, {"options", {{"path", (root / "new").string()}}}}}}),
              json({{"action", "mkdir"}, {"result", nullptr}}));
    EXPECT_TRUE(fs::is_directory(root / "new"));
    json props = ok("account_action", {{"accountId", id}, {"options", {{"action", "properties"}, {"options", {{"path", root.string()}}}}}});
    EXPECT_EQ(props["result"]["size"], 5);
    EXPECT_EQ(props["result"]["file_count"], 1);

    // Failures answer a text.
    Answer missing = call("account_action", {{"accountId", id}, {"options", {{"action", "cp"}, {"options", {{"source", "/a"}}}}}});
    EXPECT_EQ(missing, (Answer{false, json("invalid args `options` for command `account_action`: missing field `destination`").dump()}));
    Answer unknown_action = call("account_action", {{"accountId", id}, {"options", {{"action", "cat"}, {"options", json::object()}}}});
    EXPECT_FALSE(unknown_action.ok);
    EXPECT_NE(unknown_action.json.find("expected one of `ls`, `cp`, `mkdir`, `mv`, `properties`, `rm`"), std::string::npos);
    json node = ok("create_account", {{"account", {{"name", "n"}, {"url", "u"}, {"type", "vsrv"}, {"username", "u"}}}});
    telemetry::LogCapture log(telemetry::Level::Error);
    const Answer not_supported{false, json("Failed to perform the requested action.").dump()};
    EXPECT_EQ(call("account_action", {{"accountId", node}, {"options", {{"action", "ls"}, {"options", {{"path", "/"}}}}}}), not_supported);
    EXPECT_TRUE(log.contains("Operation not supported for the specified account."));
    EXPECT_EQ(call("account_action", {{"accountId", foundation::Uuid::new_v4().to_string()},
                                      {"options", {{"action", "ls"}, {"options", {{"path", "/"}}}}}}),
              not_supported);
    Answer exists = call("account_action", {{"accountId", id}, {"options", {{"action", "mkdir"}, {"options", {{"path", (root / "new").string()}}}}}});
    EXPECT_FALSE(exists.ok);
    EXPECT_EQ(json::parse(exists.json).get<std::string>().rfind("Requested action failed: ", 0), 0u) << exists.json;

    // A mail address as the user name, written into the address as a person whose login it is writes
    // it: the host is what follows the last "@", which the test and the browse reach.
    for (const std::string url : {"alice@corp.invalid@127.0.0.1", "ssh://alice@corp.invalid@127.0.0.1:2222",
                                  "https://alice@corp.invalid@127.0.0.1/", "alice%40corp.invalid@127.0.0.1"}) {
        SCOPED_TRACE(url);
        g_server->clear_journal();
        EXPECT_EQ(ok("test_connection", {{"account", ssh_account({{"url", url}})}}), json({{"result", true}, {"error", nullptr}}));
        const json mail = ok("create_account", {{"account", ssh_account({{"url", url}})}});
        ASSERT_TRUE(mail.is_string());
        EXPECT_EQ(provider()->get_account(*foundation::Uuid::parse(mail.get<std::string>()))->url, "127.0.0.1");
        const json listed = ok("account_action", {{"accountId", mail}, {"options", {{"action", "ls"}, {"options", {{"path", (root / "sub").string()}}}}}});
        ASSERT_EQ(listed["result"].size(), 1u) << listed;
        EXPECT_EQ(listed["result"][0]["name"], "f.txt");
        for (const auto& line : g_server->journal()) EXPECT_EQ(line.find("corp.invalid"), std::string::npos) << line;
    }
}

// What the window sends when a person clicks a second folder, New folder, Delete and Properties
// while a long listing loads: all on one account at once. Each answer is its own command's, and a
// command that was carried out is never reported as failed.
TEST_F(AccountCommands, ActionsSentAtOnceOnOneAccountGetTheirOwnAnswers) {
    const fs::path root = home_.path() / "remote";
    std::set<std::string> big_names, small_names;
    fs::create_directories(root / "big");
    for (int i = 0; i < 300; ++i) {
        big_names.insert(fmt::format("big-{:03}.txt", i));
        std::ofstream(root / "big" / *big_names.rbegin()) << "x";
    }
    fs::create_directories(root / "small");
    for (int i = 0; i < 5; ++i) {
        small_names.insert(fmt::format("small-{}.txt", i));
        std::ofstream(root / "small" / *small_names.rbegin()) << "y";
    }
    fs::create_directories(root / "props");
    std::ofstream(root / "props" / "a") << "abc";
    std::ofstream(root / "props" / "b") << "defg";
    fs::create_directories(root / "gone" / "inner");
    const fs::path gate = home_.path() / "gate";
    // The first listing's reply is held until every other action waits for its turn.
    g_server->set_scenario("ov_ls 1 gate " + gate.string() + "\n");
    json id = ok("create_account", {{"account", ssh_account()}});

    telemetry::LogCapture logs;
    std::vector<std::pair<std::string, core::executor::JoinHandle<Answer>>> calls;
    {
        struct OpenGate {
            fs::path file;
            ~OpenGate() { std::ofstream{file}; }
        } open_gate{gate};
        calls.emplace_back("ls big", start_action(id, "ls", root / "big"));
        ASSERT_TRUE(testutil::eventually([&] {
            const auto j = g_server->journal();
            return std::any_of(j.begin(), j.end(), [](const std::string& l) { return l.rfind("ov_ls ", 0) == 0; });
        }));
        calls.emplace_back("ls small", start_action(id, "ls", root / "small"));
        calls.emplace_back("ls big again", start_action(id, "ls", root / "big"));
        calls.emplace_back("ls small again", start_action(id, "ls", root / "small"));
        calls.emplace_back("mkdir", start_action(id, "mkdir", root / "made"));
        calls.emplace_back("rm", start_action(id, "rm", root / "gone"));
        calls.emplace_back("properties", start_action(id, "properties", root / "props"));
        ASSERT_TRUE(testutil::eventually([&] { return lines_with(logs, "dirq command waits for the command in progress") == 6; }));
    }
    std::map<std::string, json> answers;
    for (auto& [name, handle] : calls) {
        Answer a = answer_of(std::move(handle));
        EXPECT_TRUE(a.ok) << name << ": " << a.json;
        if (a.ok) answers[name] = json::parse(a.json);
    }
    ASSERT_EQ(answers.size(), calls.size());
    for (const char* name : {"ls big", "ls big again"}) {
        EXPECT_EQ(answers[name]["result"].size(), 300u) << name;
        EXPECT_EQ(names_in(answers[name]), big_names) << name;
    }
    for (const char* name : {"ls small", "ls small again"}) EXPECT_EQ(names_in(answers[name]), small_names) << name;
    EXPECT_EQ(answers["mkdir"], json({{"action", "mkdir"}, {"result", nullptr}}));
    EXPECT_TRUE(fs::is_directory(root / "made"));
    EXPECT_EQ(answers["rm"], json({{"action", "rm"}, {"result", nullptr}}));
    EXPECT_FALSE(fs::exists(root / "gone"));
    EXPECT_EQ(answers["properties"], json({{"action", "properties"}, {"result", {{"size", 7}, {"file_count", 2}, {"dir_count", 0}}}}));
    // Each change reached the server once.
    const auto journal = g_server->journal();
    for (const char* word : {"ov_mkdir ", "ov_rm "})
        EXPECT_EQ(std::count_if(journal.begin(), journal.end(), [&](const std::string& l) { return l.rfind(word, 0) == 0; }), 1)
            << word;
}

// Several browses of a host whose key is unknown, on two accounts, at once: one question. The
// person's answer holds for every browse waiting when it is given, including the one queued behind
// another on its account; a browse started after a "No" asks again.
TEST_F(AccountCommands, BrowsesOfAnUnknownHostAtOnceAskOnce) {
    const fs::path root = with_the_programs_key_check();
    const fs::path app_known_hosts = platform_->app_config_dir() / "known_hosts";
    for (const bool yes : {false, true}) {
        SCOPED_TRACE(yes ? "Yes" : "No");
        fs::remove(app_known_hosts);
        g_server->clear_journal();
        // Fresh accounts: their clients have no connection yet.
        json first = ok("create_account", {{"account", ssh_account()}});
        json second = ok("create_account", {{"account", ssh_account({{"name", "second"}})}});
        const std::size_t asked = platform_->message_dialogs().size();
        telemetry::LogCapture logs;
        std::vector<core::executor::JoinHandle<Answer>> calls;
        {
            const HeldAnswer answer_on_exit(*platform_, yes);
            calls = three_browses(first, second, root);
            // One browse is asked about the key, one waits for that answer, one for its turn.
            ASSERT_TRUE(testutil::eventually([&] {
                return platform_->message_dialogs().size() == asked + 1 &&
                       lines_with(logs, "Waiting for the answer about this host key") == 1 &&
                       lines_with(logs, "dirq command waits for the command in progress") == 1;
            }));
        }
        for (auto& call : calls) {
            Answer a = answer_of(std::move(call));
            if (yes) {
                ASSERT_TRUE(a.ok) << a.json;
                EXPECT_EQ(names_in(json::parse(a.json)), std::set<std::string>{"f.txt"});
            } else {
                EXPECT_EQ(a, (Answer{false, json(kDeclined).dump()}));
            }
        }
        EXPECT_EQ(platform_->message_dialogs().size(), asked + 1);
        const auto journal = g_server->journal();
        if (yes) {
            EXPECT_EQ(std::count_if(journal.begin(), journal.end(), [](const std::string& l) { return l.rfind("ov_ls ", 0) == 0; }), 3);
            EXPECT_TRUE(fs::exists(app_known_hosts));
            continue;
        }
        // No credential was offered and nothing reached the remote command server.
        EXPECT_TRUE(journal.empty());
        EXPECT_FALSE(fs::exists(app_known_hosts));
        EXPECT_EQ(lines_with(logs, "Host key declined by an answer given meanwhile"), 2u);
        EXPECT_EQ(lines_with(logs, "reconnecting and retrying"), 0u);

        // A browse started after the answer asks afresh.
        platform_->dialogs().answer_message_choice(true);
        Answer later = answer_of(start_action(first, "ls", root));
        EXPECT_TRUE(later.ok) << later.json;
        EXPECT_EQ(platform_->message_dialogs().size(), asked + 2);
    }
}

// A page's folder chooser is open when browses of a host with an unknown key start: the question
// about the key cannot be shown. That is nobody's answer: every browse fails at once saying another
// dialog is open (none is told "Authentication failed." or that the key was declined), nothing is
// remembered, and the next browse asks; a "No" then is told as a declined key.
TEST_F(AccountCommands, AKeyQuestionThatCannotBeShownIsNoAnswer) {
    const fs::path root = with_the_programs_key_check();
    const fs::path app_known_hosts = platform_->app_config_dir() / "known_hosts";
    json first = ok("create_account", {{"account", ssh_account()}});
    json second = ok("create_account", {{"account", ssh_account({{"name", "second"}})}});

    std::promise<void> shown, close;
    std::shared_future<void> closed = close.get_future().share();
    platform_->dialogs().answer_folder([&shown, closed] {
        shown.set_value();
        closed.wait();
        return core::PathDialogResult(core::NoSelection{});
    });
    auto chooser = core::executor::spawn(platform_->pick_folder());
    {
        struct Close {
            std::promise<void>& p;
            ~Close() { p.set_value(); }
        } close_on_exit{close};
        shown.get_future().wait();
        telemetry::LogCapture logs;
        for (auto& call : three_browses(first, second, root)) EXPECT_EQ(answer_of(std::move(call)), (Answer{false, json(kNotAsked).dump()}));
        // The accounts form's connection test is told the same.
        EXPECT_EQ(ok("test_connection", {{"account", ssh_account()}}), json({{"result", false}, {"error", kNotAsked}}));
        EXPECT_TRUE(platform_->message_dialogs().empty());
        EXPECT_EQ(lines_with(logs, "declined by an answer given meanwhile"), 0u);
        EXPECT_EQ(lines_with(logs, "reconnecting and retrying"), 0u);
        EXPECT_FALSE(fs::exists(app_known_hosts));
        EXPECT_TRUE(g_server->journal().empty());
    }
    EXPECT_TRUE(core::executor::block_on(chooser.join()));

    // The chooser closed: the next browse asks, and a "No" is told as such.
    platform_->dialogs().answer_message_choice(false);
    EXPECT_EQ(answer_of(start_action(first, "ls", root)), (Answer{false, json(kDeclined).dump()}));
    EXPECT_EQ(platform_->message_dialogs().size(), 1u);
    platform_->dialogs().answer_message_choice(true);
    Answer yes = answer_of(start_action(second, "ls", root));
    ASSERT_TRUE(yes.ok) << yes.json;
    EXPECT_EQ(names_in(json::parse(yes.json)), std::set<std::string>{"f.txt"});
    EXPECT_EQ(platform_->message_dialogs().size(), 2u);
}

// A person who takes longer over the unknown key than a server's reply may take to progress
// (the window scaled down from 30 s to 2 s here) still gets the folder: the time the question is
// open counts for no limit, neither for the browse that asked nor for those waiting on the same
// question (a browse on another account, the accounts form's connection test) or for their turn.
// Held past the server's login grace (scaled down from 120 s to 4 s), the server has closed the
// connections meanwhile: each browse and the connection test try once more on a new connection, the
// key now known, and get through, whether the question was a browse's or the connection test's own.
TEST_F(AccountCommands, AYesGivenLongAfterTheQuestionStillBrowses) {
    using namespace std::chrono_literals;
    // Each new connection's replies after the answer must still come within it: a remote command
    // server started on a loaded machine may take over a second to answer its first line.
    constexpr auto window = 2s;
    testutil::ScaledReplyWindow scaled(window);
    const fs::path root = with_the_programs_key_check();
    testutil::DirqSshd graceful(DIRQ_STANDIN, /*ipv6=*/false, /*login_grace_seconds=*/4);
    struct Case {
        const char* name;
        json server;             // the accounts' port and key
        bool past_login_grace;   // the question is held until the server closed the three connections
        bool test_asks;          // the connection test starts first and asks; else a browse does
    };
    const json graceful_server = {{"ssh_port", graceful.port()}, {"private_key_file", graceful.keys().client_key.string()}};
    const Case cases[] = {
        {"past two reply windows", json::object(), false, false},
        {"past the login grace", graceful_server, true, false},
        {"past the login grace, the connection test's own question", graceful_server, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server's key is unknown again: asked about anew.
        fs::remove(platform_->app_config_dir() / "known_hosts");
        const std::size_t dialogs_before = platform_->message_dialogs().size();
        // Those of the accounts of an earlier case, which stay connected, and the earlier connection
        // test's, which may still be ending.
        const std::set<pid_t> connections_before = graceful.connection_ids();
        json first = ok("create_account", {{"account", ssh_account(c.server)}});
        json second_account = c.server;
        second_account["name"] = "second";
        json second = ok("create_account", {{"account", ssh_account(second_account)}});
        telemetry::LogCapture logs;
        std::vector<core::executor::JoinHandle<Answer>> calls;
        std::optional<core::executor::JoinHandle<Answer>> test;
        {
            const HeldAnswer answer_on_exit(*platform_, /*yes=*/true);
            const auto start_test = [&] {
                test.emplace(core::executor::spawn(commands::call(app_, "test_connection", json{{"account", ssh_account(c.server)}})));
            };
            if (c.test_asks) {
                start_test();
                ASSERT_TRUE(testutil::eventually([&] { return platform_->message_dialogs().size() == dialogs_before + 1; }));
            }
            calls = three_browses(first, second, root);
            if (!c.test_asks) start_test();
            ASSERT_TRUE(testutil::eventually([&] {
                return platform_->message_dialogs().size() == dialogs_before + 1 &&
                       lines_with(logs, "Waiting for the answer about this host key") == 2 &&
                       lines_with(logs, "dirq command waits for the command in progress") == 1;
            }));
            // The person reads the fingerprint: the question stays open past two windows, and, for the
            // second server, until it has given up on the three logins waiting for the answer.
            const auto read_until = std::chrono::steady_clock::now() + 2 * window + 500ms;
            if (c.past_login_grace) {
                // Every connection made since this case began has ended.
                ASSERT_TRUE(testutil::eventually([&] { return std::ranges::includes(connections_before, graceful.connection_ids()); }));
            }
            std::this_thread::sleep_until(read_until);
        }
        for (auto& call : calls) {
            Answer a = answer_of(std::move(call));
            ASSERT_TRUE(a.ok) << a.json;
            EXPECT_EQ(names_in(json::parse(a.json)), std::set<std::string>{"f.txt"});
        }
        Answer tested = answer_of(std::move(*test));
        ASSERT_TRUE(tested.ok) << tested.json;
        EXPECT_EQ(json::parse(tested.json), json({{"result", true}, {"error", nullptr}}));
        EXPECT_EQ(platform_->message_dialogs().size(), dialogs_before + 1);
        // One new connection for each of the three that the server closed; none otherwise.
        EXPECT_EQ(lines_with(logs, "reconnecting and retrying"), c.past_login_grace ? 3u : 0u);
        EXPECT_TRUE(fs::exists(platform_->app_config_dir() / "known_hosts"));
    }
}

// A server that stops sending in the middle of a reply (here one byte every 100 ms, the window
// scaled down from 30 s to 1 s): the browse ends with the window's usual text and the log says the
// server stalled; the connection test says so itself. Nothing is retried.
TEST_F(AccountCommands, AServerThatStallsEndsTheCommandAndIsToldAsSuch) {
    using namespace std::chrono_literals;
    testutil::ScaledReplyWindow scaled(1s);
    const fs::path root = home_.path() / "remote";
    fs::create_directories(root);
    std::ofstream(root / "f.txt") << "hello";
    constexpr const char* kStalled = "The server stalled: it sent less than 1 KiB in 1 s.";
    json id = ok("create_account", {{"account", ssh_account()}});
    for (const char* scenario : {"ov_ls * trickle 100\n", "ov_session_init * trickle 100\n"}) {
        SCOPED_TRACE(scenario);
        g_server->set_scenario(scenario);
        g_server->clear_journal();
        telemetry::LogCapture logs;
        EXPECT_EQ(answer_of(start_action(id, "ls", root)), (Answer{false, json("Failed to perform the requested action.").dump()}));
        EXPECT_EQ(lines_with(logs, kStalled), 2u);  // the client's warning and the action's error
        EXPECT_EQ(lines_with(logs, "the server stalled, not retrying"), 1u);
        const auto journal = g_server->journal();
        EXPECT_EQ(std::count_if(journal.begin(), journal.end(), [](const std::string& l) { return l.rfind("ov_session_init", 0) == 0; }), 1);
    }
    EXPECT_EQ(ok("test_connection", {{"account", ssh_account()}}), json({{"result", false}, {"error", kStalled}}));
    // A server that keeps up is browsed again.
    g_server->set_scenario("");
    Answer a = answer_of(start_action(id, "ls", root));
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(names_in(json::parse(a.json)), std::set<std::string>{"f.txt"});
}

// A server that drips a line before any version line, or floods junk lines: the handshake's limit
// (scaled down from 20 s to 2 s) ends the connection test and each of two browses sent at once, the
// second after its turn; none is made again on a new connection, so the account's next command waits
// no longer than one limit for its turn.
TEST_F(AccountCommands, AServerThatNeverCompletesItsHandshakeHoldsNoAccount) {
    using namespace std::chrono_literals;
    using Mode = testutil::PreVersionServer::Mode;
    constexpr auto limit = 2s;
    testutil::ScaledHandshakeLimit scaled(limit);
    const json failed = {{"result", false}, {"error", "dirq client failed to authenticate."}};
    const Answer not_done{false, json("Authentication failed.").dump()};
    telemetry::LogCapture logs;
    const auto started = std::chrono::steady_clock::now();
    // Both servers side by side: a connection test and two browses of a stored account each.
    struct Calls {
        std::unique_ptr<testutil::PreVersionServer> server;
        core::executor::JoinHandle<Answer> tested, first, second;
    };
    std::vector<Calls> calls;
    for (const Mode mode : {Mode::Drip, Mode::Flood}) {
        auto server = std::make_unique<testutil::PreVersionServer>(mode);
        const json account = ssh_account({{"ssh_port", server->port()}});
        json id = ok("create_account", {{"account", account}});
        auto tested = core::executor::spawn(commands::call(app_, "test_connection", json{{"account", account}}));
        auto first = start_action(id, "ls", home_.path());
        auto second = start_action(id, "ls", home_.path());
        calls.push_back(Calls{std::move(server), std::move(tested), std::move(first), std::move(second)});
    }
    // Without the bound nothing ends: the servers' going ends their connections.
    std::promise<void> answered;
    auto watchdog = std::async(std::launch::async, [&, done = answered.get_future()] {
        if (done.wait_for(2 * limit + 15s) == std::future_status::ready) return true;
        for (auto& c : calls) c.server->stop();
        return false;
    });
    for (auto& c : calls) {
        EXPECT_EQ(answer_of(std::move(c.first)), not_done);
        EXPECT_EQ(answer_of(std::move(c.second)), not_done);
        Answer t = answer_of(std::move(c.tested));
        ASSERT_TRUE(t.ok) << t.json;
        EXPECT_EQ(json::parse(t.json), failed);
        // One connection each: the test and the two browses, none tried again.
        EXPECT_EQ(c.server->connections(), 3);
    }
    answered.set_value();
    EXPECT_TRUE(watchdog.get()) << "answered only once the servers went";
    EXPECT_EQ(lines_with(logs, "the server did not complete the handshake in time, not retrying"), 4u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2 * limit + 8s);
    EXPECT_EQ(prompts_, 0);
}

TEST_F(AccountCommands, ImportFromLinkor) {
    const fs::path file = home_.path() / "linkor.json";
    // Files that cannot be read change nothing.
    Answer missing = call("import_from_linkor", {{"path", file.string()}});
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(json::parse(missing.json)["message"].get<std::string>().rfind("Failed to open file: " + file.string() + ": ", 0), 0u);
    std::ofstream(file) << R"({"other":1})";
    Answer invalid = call("import_from_linkor", {{"path", file.string()}});
    EXPECT_EQ(json::parse(invalid.json)["message"].get<std::string>().rfind("Invalid JSON: missing field `conf`", 0), 0u) << invalid.json;

    std::ofstream(file, std::ios::trunc) << R"({"conf":{"settings":{
        "retry.unit":"minutes","connection.limit.download":2.7,"connection.limit.upload":-1,"connection.limit.uploadUnit":"Gbps",
        "transfers.multiSessionFileSizeThreshold":3,"transfers.multiSessionFileSizeUnits":"GB",
        "sync.session_restart_interval_ms":1999000,"logging.level":"debug","proxy.dral.type":1,"transfers.maxConcurrent":7},
      "accounts":[
        {"authentication_type":"REALBASIC","host":"portal.example","name":"t","sso_host_type":0,"user":null,"host_trust_state":"trusted"},
        {"authentication_type":"REALBASIC","host":"evil.example","name":"t","sso_host_type":0,"user":null,"host_trust_state":"untrusted"},
        {"authentication_type":"REALBASIC","host":"not a host!","name":"t","sso_host_type":0,"user":null,"host_trust_state":"trusted"},
        {"authentication_type":"JWT","host":"h","name":"jwt","sso_host_type":0,"user":"u"},
        {"authentication_type":"BASIC","host":"h","name":"node kind","sso_host_type":5,"user":"u"},
        {"authentication_type":"BASIC","host":"https://files.example","name":"files","sso_host_type":4,"user":"me"},
        {"authentication_type":"OAUTH","host":"https://pkg.example//","name":"pkgs","sso_host_type":7,"user":"x"},
        {"authentication_type":"BASIC","host":"https://node.example","name":"node","sso_host_type":"5","user":null},
        {"authentication_type":"BASIC","host":"  https://me%3Alinkor-secret@files2.example  ","name":"files2","sso_host_type":4,"user":"me"}]}})";
    telemetry::LogCapture log(telemetry::Level::Info);
    EXPECT_EQ(ok("import_from_linkor", {{"path", file.string()}}), nullptr);
    auto s = user_settings::UserSettingsStore::current(*app_);
    EXPECT_EQ(s.retry.interval, 1800);
    EXPECT_EQ(s.bandwidth.download_target_kbps, 2000u);
    EXPECT_EQ(s.bandwidth.upload_target_kbps, 0u);
    EXPECT_EQ(s.multi_session.file_size_threshold, 3000000u);
    EXPECT_EQ(s.sync_restart_interval, 1999u);
    EXPECT_EQ(s.logging.level, user_settings::LoggingLevel::Info);
    EXPECT_TRUE(s.dral_proxy.use_dnats);
    EXPECT_EQ(s.max_concurrent_transfers, 7);
    EXPECT_TRUE(s.allowlist.matches("portal.example"));
    EXPECT_FALSE(s.allowlist.matches("evil.example"));
    EXPECT_TRUE(log.contains("Ignoring invalid imported trusted host: not a host!"));
    EXPECT_TRUE(log.contains("Ignoring imported account."));

    std::map<std::string, accounts::Account> by_name;
    for (auto& a : provider()->all_accounts()) by_name.emplace(a.name, a);
    ASSERT_EQ(by_name.size(), 4u);
    // An address with a password: kept without it, the password kept as the account's.
    EXPECT_EQ(by_name.at("files2").url, "https://me@files2.example/");
    EXPECT_EQ(by_name.at("files2").password, "linkor-secret");
    EXPECT_EQ(testutil::read_file(platform_->settings_file_path()).find("linkor-secret"), std::string::npos);
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("linkor-secret"), std::string::npos) << line;
    EXPECT_EQ(by_name.at("files").type, accounts::AccountType::Vaultry);
    EXPECT_EQ(by_name.at("files").username, "me");
    EXPECT_EQ(by_name.at("pkgs").url, "https://pkg.example/orvane/tromlex");
    EXPECT_EQ(by_name.at("node").type, accounts::AccountType::Vsrv);
    EXPECT_EQ(by_name.at("node").username, "");
    auto events = platform_->emitted_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "zelmora-orvane://accounts-updated");
    EXPECT_EQ((*events.back().payload).size(), 4u);

    // Twice: every account again, each with a new id.
    ok("import_from_linkor", {{"path", file.string()}});
    EXPECT_EQ(provider()->size(), 8u);
}

// The addresses of the shared table come in through the import as well: each with a password loses it
// whole (kept as the login account's password), and no part of it reaches the settings file or the log.
TEST_F(AccountCommands, ImportTakesTheTablesPasswordsOutWhole) {
    const auto cases = testutil::addresses_with_passwords();
    ASSERT_GE(cases.size(), 20u);
    json imported = json::array();
    for (std::size_t i = 0; i < cases.size(); ++i)
        imported.push_back({{"authentication_type", "BASIC"}, {"host", cases[i].address}, {"name", "n" + std::to_string(i)},
                            {"sso_host_type", 4}, {"user", "me"}});
    const fs::path file = home_.path() / "linkor.json";
    std::ofstream(file) << json{{"conf", {{"settings", json::object()}, {"accounts", imported}}}}.dump();
    telemetry::LogCapture log(telemetry::Level::Trace);
    EXPECT_EQ(ok("import_from_linkor", {{"path", file.string()}}), nullptr);
    std::map<std::string, accounts::Account> by_name;
    for (auto& a : provider()->all_accounts()) by_name.emplace(a.name, a);
    EXPECT_EQ(by_name.size(), cases.size());
    const std::string settings = testutil::read_file(platform_->settings_file_path());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].address);
        const auto found = by_name.find("n" + std::to_string(i));
        if (found == by_name.end()) continue;
        EXPECT_EQ(found->second.url, cases[i].clean);
        EXPECT_EQ(found->second.password, cases[i].password);
        for (const std::string& part : testutil::parts_of(*cases[i].password)) {
            EXPECT_EQ(found->second.url.find(part), std::string::npos) << part;
            EXPECT_EQ(settings.find(part), std::string::npos) << part;
            for (const auto& line : log.lines()) EXPECT_EQ(line.find(part), std::string::npos) << line;
        }
    }
}

// Only a regular file of at most 16 MiB is read: a device that never ends, a FIFO nobody writes to, a
// folder and a larger file are each refused at once, in words that say why, and change nothing, the
// memory held staying as it was; a file of exactly 16 MiB is still imported.
TEST_F(AccountCommands, ImportReadsOnlyARegularFileOfAtMost16MiB) {
    constexpr std::size_t kBound = 16 * 1024 * 1024;
    const fs::path fifo = home_.path() / "linkor.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path folder = home_.path() / "linkor-folder";
    fs::create_directories(folder);
    const std::string settings = R"({"conf":{"settings":{"transfers.maxConcurrent":9},"accounts":[]}})";
    const fs::path large = home_.path() / "large.json";
    std::ofstream(large) << settings << std::string(kBound + 1 - settings.size(), ' ');
    const std::string not_regular = "it is not a regular file";
    const std::pair<fs::path, std::string> refused[] = {
        {"/dev/zero", not_regular}, {fifo, not_regular}, {folder, not_regular}, {large, "it is larger than 16 MiB"}};

    const std::string file_before = testutil::read_file(platform_->settings_file_path());
    const int concurrent_before = user_settings::UserSettingsStore::current(*app_).max_concurrent_transfers;
    const std::size_t resident_before = testutil::reset_peak_memory();
    for (const auto& [path, why] : refused) {
        SCOPED_TRACE(path.string());
        auto answer = std::async(std::launch::async, [this, path = path] {
            auto in_runtime = rt_.enter();
            return call("import_from_linkor", {{"path", path.string()}});
        });
        const auto answered = [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
        const auto runaway = [&] { return testutil::status_kib("VmRSS") * 1024 > resident_before + (std::size_t{1} << 30); };
        testutil::eventually([&] { return answered() || runaway(); }, std::chrono::seconds(30));
        if (runaway()) {
            // Reading without end would take the machine down with this test: stop here.
            ADD_FAILURE() << "the import kept reading " << path;
            std::fflush(nullptr);
            std::_Exit(1);
        }
        if (!answered()) {
            // A read held by the FIFO ends when a writer comes and goes.
            if (const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); w >= 0) ::close(w);
            ADD_FAILURE() << "no answer for " << path;
        }
        const Answer a = answer.get();
        ASSERT_FALSE(a.ok);
        EXPECT_EQ(json::parse(a.json)["message"], "Failed to open file: " + path.string() + ": " + why) << a.json;
    }
    if (testutil::kMemoryTellsWhatIsHeld) {
        EXPECT_LT(testutil::peak_memory(), resident_before + 32 * 1024 * 1024);
    }
    EXPECT_EQ(testutil::read_file(platform_->settings_file_path()), file_before);
    EXPECT_EQ(user_settings::UserSettingsStore::current(*app_).max_concurrent_transfers, concurrent_before);
    EXPECT_TRUE(platform_->emitted_events().empty());

    // At the bound: read and imported.
    fs::resize_file(large, kBound);
    EXPECT_EQ(ok("import_from_linkor", {{"path", large.string()}}), nullptr);
    EXPECT_EQ(user_settings::UserSettingsStore::current(*app_).max_concurrent_transfers, 9);
}

}  // namespace
