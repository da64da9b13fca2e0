// Connections to a real sshd whose forced command is the stand-in remote command server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "core/app_state.hpp"
#include "core/executor.hpp"
#include "desktop/headless_platform.hpp"
#include "ssh_connection/host_keys.hpp"
#include "ssh_connection/ssh_connection.hpp"
#include "support/env_var.hpp"
#include "support/eventually.hpp"
#include "support/pre_version_server.hpp"
#include "support/reply_progress.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/capture.hpp"

namespace {

using ssh_connection::DirqConnectionState;
using ssh_connection::DirqError;
using ssh_connection::SshConnection;
using ssh_connection::SshError;

// One server for the whole suite; each test writes its own scenario and starts with an empty journal.
testutil::DirqSshd* g_server = nullptr;
testutil::TempDir* g_home = nullptr;

class SshConnectionTest : public ::testing::Test {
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
        g_server = nullptr;
        g_home = nullptr;
    }
    void SetUp() override {
        server().set_scenario("");
        server().clear_journal();
        app_known_hosts_ = dir_.path() / "config" / "known_hosts";
        std::filesystem::remove_all(g_home->path() / ".ssh");
        trust_prompts(true);
    }
    void TearDown() override { ssh_connection::set_host_key_verifier(nullptr); }

    static testutil::DirqSshd& server() { return *g_server; }

    // Unknown keys are answered by `answer`; every question is counted and kept.
    void trust_prompts(bool answer) {
        ssh_connection::set_host_key_verifier(std::make_shared<ssh_connection::KnownHostsVerifier>(
            ssh_connection::KnownHostsOptions{ssh_connection::user_known_hosts_file(), app_known_hosts_,
                                              [this, answer](const ssh_connection::HostKey& k) {
                                                  ++prompts_;
                                                  last_prompt_ = k;
                                                  return answer;
                                              }}));
    }

    SshConnection with_key(std::optional<std::filesystem::path> key = std::nullopt) const {
        SshConnection c;
        c.host = "127.0.0.1";
        c.port = server().port();
        c.username = testutil::Sshd::user();
        c.private_key_file = key ? *key : server().keys().client_key;
        c.timeout = std::chrono::seconds(5);
        return c;
    }

    // The server's fingerprint as ssh-keygen prints it ("SHA256:…").
    std::string server_fingerprint() const { return fingerprint_of(server().keys().host_key); }
    std::string fingerprint_of(const std::filesystem::path& host_key) const {
        const auto out = dir_.path() / "fp";
        testutil::run_program({"ssh-keygen", "-l", "-E", "sha256", "-f", host_key.string() + ".pub"}, out);
        const std::string text = testutil::read_file(out);
        const auto b = text.find("SHA256:");
        return text.substr(b, text.find(' ', b) - b);
    }

    testutil::TempDir dir_;
    std::filesystem::path app_known_hosts_;
    std::atomic<int> prompts_{0};
    ssh_connection::HostKey last_prompt_;
};

TEST_F(SshConnectionTest, ConnectsWithAKeyFileAndStartsTheSession) {
    DirqConnectionState state;
    auto r = ssh_connection::connect(with_key(), state);
    ASSERT_TRUE(r) << r.error().long_form();
    ASSERT_TRUE(state.connected.has_value());
    EXPECT_EQ(state.connected->info.protocol, 2u);
    EXPECT_EQ(state.connected->info.platform, "linux");
    EXPECT_EQ(server().journal(), std::vector<std::string>{"ov_session_init --protocol=2 --host=127.0.0.1"});
    EXPECT_EQ(state.connected->session->settings().port, server().port());
    EXPECT_FALSE(state.connected->session->last_error().has_value());

    // Already connected: nothing more reaches the server.
    ASSERT_TRUE(ssh_connection::connect(with_key(), state));
    EXPECT_EQ(server().journal().size(), 1u);
    // The disconnect message reaches the server: by application (11).
    const std::size_t disconnects = server().log_lines_with(":11: ");
    EXPECT_TRUE(state.connected->session->disconnect());
    EXPECT_TRUE(testutil::eventually([&] { return server().log_lines_with(":11: ") == disconnects + 1; }, std::chrono::seconds(5)))
        << testutil::read_file(server().folder() / "sshd" / "sshd.log");
    // Once ended, the session's channel serves no more, and a second disconnect says so.
    EXPECT_FALSE(state.connected->channel->write_all("x\n"));
    EXPECT_TRUE(state.connected->channel->server_gone());
    EXPECT_FALSE(state.connected->session->disconnect());
}

// Key files as people have them: an RSA key in each form ssh-keygen writes (its own, PEM, PKCS#8),
// without and with a passphrase; and keys with CR LF line ends, through a link, or of exactly 1 MiB
// (the key and line feeds after it).
TEST_F(SshConnectionTest, KeyFilesInEveryFormAndShapeLogIn) {
    struct Case {
        std::string name;
        std::filesystem::path file;
        bool locked = false;
    };
    std::vector<Case> cases;
    for (const auto& k : server().keys().rsa_keys) cases.push_back({"RSA " + k.name, k.path, k.locked});
    ASSERT_EQ(cases.size(), 6u);
    const auto write_private = [](const std::filesystem::path& file, const std::string& text) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    };
    const auto shapes_of = [&](const std::string& name, const std::filesystem::path& from, bool locked) {
        const std::string text = testutil::read_file(from);
        const std::string stem = std::to_string(cases.size());
        std::string crlf;
        for (const char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        write_private(dir_.path() / (stem + ".crlf"), crlf);
        cases.push_back({name + " with CR LF line ends", dir_.path() / (stem + ".crlf"), locked});
        std::string mebibyte = text;
        mebibyte.resize(1024 * 1024, '\n');
        write_private(dir_.path() / (stem + ".mib"), mebibyte);
        cases.push_back({name + " of exactly 1 MiB", dir_.path() / (stem + ".mib"), locked});
        std::filesystem::create_symlink(from, dir_.path() / (stem + ".link"));
        cases.push_back({name + " through a link", dir_.path() / (stem + ".link"), locked});
    };
    shapes_of("ed25519", server().keys().client_key, false);
    for (const auto& k : server().keys().rsa_keys)
        if (k.name == "OpenSSH with a passphrase" || k.name == "PEM") shapes_of("RSA " + k.name, k.path, k.locked);
    for (const auto& c : cases) {
        auto settings = with_key(c.file);
        if (c.locked) settings.password = server().keys().passphrase;
        DirqConnectionState state;
        auto r = ssh_connection::connect(settings, state);
        EXPECT_TRUE(r) << c.name << ": " << (r ? std::string() : r.error().long_form());
    }
    EXPECT_EQ(prompts_.load(), 1);
}

// Servers whose only host key is RSA or ECDSA are reached after one "Yes" about that key. A server
// with the three host keys of a default sshd (RSA, ECDSA, ed25519) is reached without a question
// when a key of any one of those types is known for it, as the program wrote it: the server is asked
// for the known type first, so no other key of it is shown, nor taken for a changed one.
TEST_F(SshConnectionTest, EachHostKeyTypeIsAskedAboutOnceAndAKnownOneIsNotAskedAboutAgain) {
    std::filesystem::create_directories(app_known_hosts_.parent_path());
    const std::pair<const char*, const char*> singles[] = {{"rsa", "ssh-rsa"}, {"ecdsa", "ecdsa-sha2-nistp256"}};
    for (const auto& [keygen_type, type_name] : singles) {
        SCOPED_TRACE(type_name);
        testutil::DirqSshd only(DIRQ_STANDIN, false, std::nullopt, testutil::SshKeyOptions{{keygen_type}});
        auto settings = with_key(only.keys().client_key);
        settings.port = only.port();
        prompts_ = 0;
        DirqConnectionState state;
        auto r = ssh_connection::connect(settings, state);
        ASSERT_TRUE(r) << r.error().long_form();
        EXPECT_EQ(prompts_.load(), 1);
        EXPECT_EQ(last_prompt_.type_name, type_name);
        EXPECT_EQ(last_prompt_.fingerprint, fingerprint_of(only.keys().host_key));
        const std::string saved = testutil::read_file(app_known_hosts_);
        EXPECT_NE(saved.find("[127.0.0.1]:" + std::to_string(only.port()) + " " + type_name + " "), std::string::npos) << saved;
        DirqConnectionState again;
        ASSERT_TRUE(ssh_connection::connect(settings, again));
        EXPECT_EQ(prompts_.load(), 1);
    }

    testutil::DirqSshd all(DIRQ_STANDIN, false, std::nullopt, testutil::SshKeyOptions{{"rsa", "ecdsa", "ed25519"}});
    auto settings = with_key(all.keys().client_key);
    settings.port = all.port();
    for (const auto& host_key : all.keys().host_keys) {
        SCOPED_TRACE(host_key.filename().string());
        std::string type, blob;
        std::ifstream(host_key.string() + ".pub") >> type >> blob;
        const std::string line = "[127.0.0.1]:" + std::to_string(all.port()) + " " + type + " " + blob + "\n";
        std::ofstream(app_known_hosts_, std::ios::trunc) << line;
        prompts_ = 0;
        DirqConnectionState state;
        auto r = ssh_connection::connect(settings, state);
        ASSERT_TRUE(r) << r.error().long_form();
        EXPECT_EQ(prompts_.load(), 0);
        EXPECT_EQ(testutil::read_file(app_known_hosts_), line);
    }
}

// The person's own SSH configuration plays no part: the account's settings make the connection.
TEST_F(SshConnectionTest, ThePersonsSshConfigurationIsNotRead) {
    std::filesystem::create_directories(g_home->path() / ".ssh");
    std::ofstream(g_home->path() / ".ssh" / "config") << "Host *\n  User somebody-else\n  Port 1\n"
                                                         "  HostKeyAlgorithms ssh-dss\n  KexAlgorithms diffie-hellman-group1-sha1\n"
                                                         "  Ciphers 3des-cbc\n  ProxyCommand /bin/false\n";
    DirqConnectionState state;
    auto r = ssh_connection::connect(with_key(), state);
    ASSERT_TRUE(r) << r.error().long_form();
    EXPECT_EQ(prompts_.load(), 1);
    EXPECT_EQ(last_prompt_.type_name, "ssh-ed25519");
}

TEST_F(SshConnectionTest, KeyWithPassphraseUsesThePasswordAsPassphrase) {
    auto settings = with_key(server().keys().locked_key);
    settings.password = server().keys().passphrase;
    DirqConnectionState state;
    auto r = ssh_connection::connect(settings, state);
    ASSERT_TRUE(r) << r.error().long_form();
    EXPECT_TRUE(state.connected.has_value());
}

TEST_F(SshConnectionTest, RefusedCredentialsAreAuthenticationFailures) {
    struct Case {
        std::string name;
        SshConnection settings;
    };
    auto wrong_passphrase = with_key(server().keys().locked_key);
    wrong_passphrase.password = "not the passphrase";
    auto stranger = with_key(server().keys().stranger_key);
    auto password = with_key();
    password.private_key_file.reset();
    password.password = "pa55-w0rd-never-shown";
    const std::vector<Case> cases = {{"wrong passphrase", wrong_passphrase},
                                     {"key not authorized", stranger},
                                     {"password refused", password}};
    telemetry::LogCapture logs;
    for (const auto& c : cases) {
        DirqConnectionState state;
        auto r = ssh_connection::connect(c.settings, state);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), DirqError::Kind::AuthenticationFailed) << c.name;
        EXPECT_EQ(r.error().display(), "dirq client failed to authenticate.");
        EXPECT_EQ(r.error().ssh_error()->kind(), SshError::Kind::SshAuthenticationFailed) << r.error().long_form();
        EXPECT_FALSE(state.connected.has_value());
        for (const std::string& secret : {std::string("pa55-w0rd-never-shown"), std::string("not the passphrase")}) {
            EXPECT_EQ(r.error().long_form().find(secret), std::string::npos);
            EXPECT_EQ(r.error().debug().find(secret), std::string::npos);
        }
    }
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("pa55-w0rd-never-shown"), std::string::npos) << line;
    EXPECT_TRUE(server().journal().empty());
}

TEST_F(SshConnectionTest, NoKeyAndNoPasswordIsRefusedWithoutConnecting) {
    SshConnection settings;
    settings.host = "host.that.does.not.resolve.invalid";  // resolving it would fail differently
    settings.username = "u";
    DirqConnectionState state;
    auto r = ssh_connection::connect(settings, state);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DirqError::Kind::AuthenticationFailed);
    EXPECT_EQ(r.error().ssh_error()->display(), "SSH authentication failed: Unable to determine SSH authentication mechanism.");
}

TEST_F(SshConnectionTest, UnreachableServersAndUnknownHosts) {
    auto closed = with_key();
    closed.port = testutil::free_port();
    DirqConnectionState state;
    auto r = ssh_connection::connect(closed, state);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DirqError::Kind::ConnectionRefused);
    EXPECT_EQ(r.error().display(), "dirq client failed to connect to the server.");
    EXPECT_EQ(r.error().addr(), "127.0.0.1:" + std::to_string(closed.port));
    EXPECT_EQ(r.error().ssh_error()->display(),
              "Failed to connect to 127.0.0.1:" + std::to_string(closed.port) + ": Connection refused (os error 111)");

    auto unknown = with_key();
    unknown.host = "host.that.does.not.resolve.invalid";
    r = ssh_connection::connect(unknown, state);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DirqError::Kind::UnexpectedError);
    EXPECT_EQ(r.error().display(),
              "Failed to resolve socket address from: host.that.does.not.resolve.invalid:" + std::to_string(unknown.port));
    EXPECT_FALSE(state.connected.has_value());
}

TEST_F(SshConnectionTest, SessionStartRepliesOtherThanInformation) {
    struct Case {
        std::string scenario;
        DirqError::Kind kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"ov_session_init * tag 6\n", DirqError::Kind::UnexpectedError, "Received unexpected server response."},
        {"ov_session_init * errno 13\n", DirqError::Kind::ErrorResponse, "Permission denied [13]"},
        {"ov_session_init * cut\n", DirqError::Kind::UnexpectedError, "Failed to read value bytes."},
        {"ov_session_init * close-before\n", DirqError::Kind::UnexpectedError, "Failed to read tag byte."},
    };
    for (const auto& c : cases) {
        server().set_scenario(c.scenario);
        DirqConnectionState state;
        auto r = ssh_connection::connect(with_key(), state);
        ASSERT_FALSE(r) << c.scenario;
        EXPECT_EQ(r.error().kind(), c.kind) << c.scenario;
        EXPECT_EQ(r.error().display(), c.message);
        EXPECT_FALSE(state.connected.has_value());
    }
}

TEST_F(SshConnectionTest, CheckPort) {
    SshConnection c;
    c.host = "127.0.0.1";
    c.port = server().port();
    c.timeout = std::chrono::seconds(2);
    EXPECT_TRUE(ssh_connection::check_port(c));
    // The longest time-out a caller can ask for: no deadline past the clock's end.
    c.timeout = std::chrono::nanoseconds::max();
    EXPECT_TRUE(ssh_connection::check_port(c));

    c.timeout = std::chrono::seconds(0);
    auto zero = ssh_connection::check_port(c);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().kind(), SshError::Kind::ConnectionRefused);
    EXPECT_EQ(zero.error().display(),
              "Failed to connect to 127.0.0.1:" + std::to_string(c.port) + ": cannot set a 0 duration timeout");

    c.timeout = std::chrono::seconds(2);
    c.port = testutil::free_port();
    auto closed = ssh_connection::check_port(c);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind(), SshError::Kind::ConnectionRefused);

    c.host = "host.that.does.not.resolve.invalid";
    auto unresolved = ssh_connection::check_port(c);
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error().display(),
              "Failed to resolve socket address from: host.that.does.not.resolve.invalid:" + std::to_string(c.port));
    EXPECT_TRUE(server().journal().empty());
}

TEST_F(SshConnectionTest, UnknownHostKeyIsAskedAboutAndRememberedOnYes) {
    DirqConnectionState state;
    ASSERT_TRUE(ssh_connection::connect(with_key(), state));
    EXPECT_EQ(prompts_.load(), 1);
    EXPECT_EQ(last_prompt_.address_text(), "127.0.0.1:" + std::to_string(server().port()));
    EXPECT_EQ(last_prompt_.type_name, "ssh-ed25519");
    EXPECT_EQ(last_prompt_.fingerprint, server_fingerprint());

    // Saved in OpenSSH form, private to the user.
    const std::string saved = testutil::read_file(app_known_hosts_);
    EXPECT_EQ(saved.rfind("[127.0.0.1]:" + std::to_string(server().port()) + " ssh-ed25519 ", 0), 0u) << saved;
    struct stat st {};
    ASSERT_EQ(::stat(app_known_hosts_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Known now: no second question, no second line.
    DirqConnectionState again;
    ASSERT_TRUE(ssh_connection::connect(with_key(), again));
    EXPECT_EQ(prompts_.load(), 1);
    EXPECT_EQ(testutil::read_file(app_known_hosts_), saved);
}

TEST_F(SshConnectionTest, RefusedOrChangedHostKeysStopBeforeAuthentication) {
    trust_prompts(false);
    DirqConnectionState state;
    auto r = ssh_connection::connect(with_key(), state);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "dirq client failed to authenticate.");
    EXPECT_EQ(r.error().ssh_error()->kind(), SshError::Kind::SshPreAuthError);
    EXPECT_NE(r.error().ssh_error()->display().find("was not accepted"), std::string::npos);
    EXPECT_TRUE(r.error().host_key_declined());
    EXPECT_EQ(prompts_.load(), 1);
    EXPECT_FALSE(std::filesystem::exists(app_known_hosts_));

    // Another key recorded for this host and port: refused without asking.
    std::filesystem::create_directories(app_known_hosts_.parent_path());
    const std::string other = testutil::read_file(server().keys().stranger_key.string() + ".pub");
    std::ofstream(app_known_hosts_) << "[127.0.0.1]:" << server().port() << " " << other;
    trust_prompts(true);
    prompts_ = 0;
    r = ssh_connection::connect(with_key(), state);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().ssh_error()->kind(), SshError::Kind::SshPreAuthError);
    EXPECT_NE(r.error().ssh_error()->display().find("does not match the known key"), std::string::npos);
    EXPECT_FALSE(r.error().host_key_declined());
    EXPECT_EQ(prompts_.load(), 0);
    EXPECT_TRUE(server().journal().empty());
}

// An IPv6 address keeps the brackets of its URL form up to the connection: the server is told the
// host as configured, the user is asked about "[::1]:port", and the key is remembered as known_hosts
// files name that address.
TEST_F(SshConnectionTest, AnIpv6HostInBracketsConnects) {
    auto settings = with_key();
    settings.host = "[::1]";
    DirqConnectionState state;
    auto r = ssh_connection::connect(settings, state);
    ASSERT_TRUE(r) << r.error().long_form();
    EXPECT_EQ(server().journal(), std::vector<std::string>{"ov_session_init --protocol=2 --host=[::1]"});
    EXPECT_EQ(prompts_.load(), 1);
    EXPECT_EQ(last_prompt_.address_text(), "[::1]:" + std::to_string(server().port()));
    const std::string saved = testutil::read_file(app_known_hosts_);
    EXPECT_EQ(saved.rfind("[::1]:" + std::to_string(server().port()) + " ssh-ed25519 ", 0), 0u) << saved;

    // Known now under that name: no second question.
    DirqConnectionState again;
    ASSERT_TRUE(ssh_connection::connect(settings, again));
    EXPECT_EQ(prompts_.load(), 1);

    // Failures name the address as written.
    settings.port = testutil::free_port();
    DirqConnectionState none;
    auto closed = ssh_connection::connect(settings, none);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().addr(), "[::1]:" + std::to_string(settings.port));
}

TEST_F(SshConnectionTest, KeysInTheUsersKnownHostsAreTrusted) {
    std::filesystem::create_directories(g_home->path() / ".ssh");
    const std::string key = testutil::read_file(server().keys().host_key.string() + ".pub");
    std::ofstream(g_home->path() / ".ssh" / "known_hosts")
        << "# comment\nnot a valid line\n[127.0.0.1]:" << server().port() << " " << key;
    DirqConnectionState state;
    auto r = ssh_connection::connect(with_key(), state);
    ASSERT_TRUE(r) << r.error().long_form();
    EXPECT_EQ(prompts_.load(), 0);
    EXPECT_FALSE(std::filesystem::exists(app_known_hosts_));
}

TEST_F(SshConnectionTest, TheProgramAsksThroughThePlatformDialog) {
    testutil::EnvVar config("XDG_CONFIG_HOME", (dir_.path() / "xdg").c_str());
    auto platform = std::make_shared<desktop::HeadlessPlatform>();
    platform->dialogs().answer_message_choice(true);
    platform->dialogs().answer_message_choice(false);
    core::executor::Runtime rt;
    auto guard = rt.enter();
    auto app = core::AppState::create(platform, nullptr);
    ssh_connection::HostKeys::start(app);
    const auto app_file = platform->app_config_dir() / "known_hosts";
    auto job = [&] {
        DirqConnectionState state;
        auto first = ssh_connection::connect(with_key(), state);
        const bool saved = std::filesystem::exists(app_file);
        std::filesystem::remove(app_file);
        DirqConnectionState other;
        auto second = ssh_connection::connect(with_key(), other);
        return std::tuple{first.has_value(), saved, second.has_value()};
    };
    auto [first, saved, second] = core::executor::block_on(core::executor::run_blocking(std::move(job)));
    EXPECT_TRUE(first);
    EXPECT_TRUE(saved);
    EXPECT_FALSE(second);
    const auto dialogs = platform->message_dialogs();
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[0].buttons.kind, core::MessageButtons::Kind::YesNo);
    EXPECT_NE(dialogs[0].message.find("127.0.0.1:" + std::to_string(server().port())), std::string::npos);
    EXPECT_NE(dialogs[0].message.find("ssh-ed25519"), std::string::npos);
    EXPECT_NE(dialogs[0].message.find(server_fingerprint()), std::string::npos);

    // Called outside the runtime, the prompt cannot ask: the key is refused, the program goes on.
    std::filesystem::remove(app_file);
    std::thread outside([&] {
        DirqConnectionState state;
        auto r = ssh_connection::connect(with_key(), state);
        EXPECT_FALSE(r);
    });
    outside.join();
    EXPECT_EQ(platform->message_dialogs().size(), 2u);
    ssh_connection::HostKeys::shutdown(app, false);
}

// Servers that never get to their version line answer within the handshake's limit (scaled down from
// 20 s to 5 s), taken as a whole: one that drips a line a byte at a time and one that floods junk
// lines never let a 3 s wait run out. The neighbours: a silent server and one that sends only its
// version line still end at the 3 s of one wait, and the person's time at the key question, past the
// limit, is not counted: a late "Yes" logs in. All run side by side.
TEST_F(SshConnectionTest, AHandshakeIsBoundAsAWholeButNotTheKeyQuestion) {
    using namespace std::chrono_literals;
    using Mode = testutil::PreVersionServer::Mode;
    constexpr auto limit = 5s;
    testutil::ScaledHandshakeLimit scaled(limit);
    const auto started = std::chrono::steady_clock::now();
    // The person answers once the limit is well past.
    ssh_connection::set_host_key_verifier(std::make_shared<ssh_connection::KnownHostsVerifier>(
        ssh_connection::KnownHostsOptions{std::nullopt, app_known_hosts_, [&](const ssh_connection::HostKey&) {
                                              ++prompts_;
                                              std::this_thread::sleep_until(started + limit + 1s);
                                              return true;
                                          }}));
    struct Case {
        Mode mode;
        const char* error;  // in the SSH error's text
        bool overran;
    };
    const Case cases[] = {
        {Mode::Drip, "The server did not complete the SSH handshake within 5 s", true},
        {Mode::Flood, "The server did not complete the SSH handshake within 5 s", true},
        {Mode::Silent, "Timed out waiting for the server", false},
        {Mode::VersionOnly, "Timed out waiting for the server", false},
    };
    std::vector<std::unique_ptr<testutil::PreVersionServer>> servers;
    using Result = std::pair<std::expected<void, DirqError>, std::chrono::steady_clock::duration>;
    const auto connect_timed = [](SshConnection settings) {
        return std::async(std::launch::async, [settings] {
            DirqConnectionState state;
            const auto begun = std::chrono::steady_clock::now();
            auto r = ssh_connection::connect(settings, state);
            return Result{std::move(r), std::chrono::steady_clock::now() - begun};
        });
    };
    std::vector<std::future<Result>> made_up;
    for (const auto& c : cases) {
        servers.push_back(std::make_unique<testutil::PreVersionServer>(c.mode));
        auto settings = with_key();
        settings.port = servers.back()->port();
        made_up.push_back(connect_timed(settings));
    }
    auto real = connect_timed(with_key());
    for (std::size_t i = 0; i < made_up.size(); ++i) {
        SCOPED_TRACE(static_cast<int>(cases[i].mode));
        // Without the bound the exchange has no end: the servers' going ends it.
        if (made_up[i].wait_until(started + limit + 10s) != std::future_status::ready) {
            ADD_FAILURE() << "no answer within the limit";
            servers.clear();
        }
        const auto [r, took] = made_up[i].get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "dirq client failed to authenticate.");
        EXPECT_NE(r.error().ssh_error()->display().find(cases[i].error), std::string::npos) << r.error().ssh_error()->display();
        EXPECT_EQ(r.error().handshake_overran(), cases[i].overran);
        if (cases[i].overran) EXPECT_GE(took, limit);
    }
    auto [late, late_took] = real.get();
    EXPECT_TRUE(late) << late.error().long_form();
    EXPECT_GT(late_took, limit);
    EXPECT_EQ(prompts_.load(), 1);
    for (const auto& server : servers) EXPECT_EQ(server->connections(), 1);
}

// known_hosts lines as OpenSSH reads them: names lower-cased (plain or hashed), "*" and "?" patterns,
// "!" negation, and "@revoked" keys refused in either file without a question and without a line
// written; "@cert-authority" lines are skipped. Each case is one connection whose questions "Yes".
TEST_F(SshConnectionTest, KnownHostsLinesAreReadAsOpensshReadsThem) {
    enum class Outcome { Trusted, Asked, Changed, Revoked };
    const std::string port = std::to_string(server().port());
    const auto key_of = [](const std::filesystem::path& pub) {
        std::ifstream in(pub.string() + ".pub");
        std::string type, blob;
        in >> type >> blob;
        return type + " " + blob;
    };
    const std::string known = key_of(server().keys().host_key);
    const std::string other = key_of(server().keys().stranger_key);
    const std::string here = "[127.0.0.1]:" + port;
    const std::string local = "[localhost]:" + port;
    struct Case {
        std::string user_file;  // also hashed by ssh-keygen -H when `hash` is set
        std::string app_file;
        std::string host;
        bool hash;
        Outcome outcome;
    };
    const std::vector<Case> cases = {
        {"@revoked " + here + " " + known + "\n" + here + " " + known + "\n", "", "127.0.0.1", false, Outcome::Revoked},
        {"", "@revoked " + here + " " + known + "\n", "127.0.0.1", false, Outcome::Revoked},
        {"@revoked * " + known + "\n", here + " " + known + "\n", "127.0.0.1", false, Outcome::Revoked},
        // Revoked for another host only: this one is asked about.
        {"@revoked [other.example]:" + port + " " + known + "\n", "", "127.0.0.1", false, Outcome::Asked},
        {"@cert-authority * " + known + "\n", "", "127.0.0.1", false, Outcome::Asked},
        // ssh writes the name in lower case, hashed or not; the account may spell it otherwise.
        {local + " " + known + "\n", "", "LocalHost", true, Outcome::Trusted},
        {local + " " + other + "\n", "", "LocalHost", true, Outcome::Changed},
        {"[LOCALHOST]:" + port + " " + known + "\n", "", "localHost", false, Outcome::Trusted},
        // A negated name rules the host out, whatever else names it.
        {"!" + here + "," + here + " " + known + "\n", "", "127.0.0.1", false, Outcome::Asked},
        {"!" + here + "," + here + " " + other + "\n", "", "127.0.0.1", false, Outcome::Asked},
        {"[127.0.0.*]:" + port + " " + known + "\n", "", "127.0.0.1", false, Outcome::Trusted},
        {"other.example,[127.0.0.?]:" + port + " " + other + "\n", "", "127.0.0.1", false, Outcome::Changed},
        {"[127.0.0.1?]:" + port + " " + other + "\n", "", "127.0.0.1", false, Outcome::Asked},
    };
    const auto user_file = g_home->path() / ".ssh" / "known_hosts";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user_file + " | " + c.app_file + " | " + c.host);
        std::filesystem::remove_all(user_file.parent_path());
        std::filesystem::remove_all(app_known_hosts_.parent_path());
        std::filesystem::create_directories(user_file.parent_path());
        std::filesystem::create_directories(app_known_hosts_.parent_path());
        std::ofstream(user_file) << c.user_file;
        if (c.hash) {
            ASSERT_EQ(testutil::run_program({"ssh-keygen", "-q", "-H", "-f", user_file.string()}), 0);
            ASSERT_EQ(testutil::read_file(user_file).rfind("|1|", 0), 0u) << testutil::read_file(user_file);
        }
        if (!c.app_file.empty()) std::ofstream(app_known_hosts_) << c.app_file;
        const std::string app_before = c.app_file;
        prompts_ = 0;
        telemetry::LogCapture logs;
        auto settings = with_key();
        settings.host = c.host;
        DirqConnectionState state;
        auto r = ssh_connection::connect(settings, state);
        switch (c.outcome) {
            case Outcome::Trusted:
            case Outcome::Asked:
                EXPECT_TRUE(r) << r.error().long_form();
                EXPECT_EQ(prompts_.load(), c.outcome == Outcome::Asked ? 1 : 0);
                break;
            case Outcome::Changed:
            case Outcome::Revoked:
                EXPECT_FALSE(r);
                if (r) break;
                EXPECT_EQ(r.error().display(), "dirq client failed to authenticate.");
                EXPECT_NE(r.error().ssh_error()->display().find(c.outcome == Outcome::Revoked ? " is revoked (ssh-ed25519 SHA256:"
                                                                                                : "does not match the known key"),
                          std::string::npos)
                    << r.error().ssh_error()->display();
                EXPECT_EQ(logs.contains("Revoked host key refused"), c.outcome == Outcome::Revoked);
                EXPECT_EQ(prompts_.load(), 0);
                EXPECT_EQ(std::filesystem::exists(app_known_hosts_) ? testutil::read_file(app_known_hosts_) : "", app_before);
                break;
        }
    }
}

// A known_hosts file that is no regular file (a FIFO nobody writes to, a link to a device that never
// ends), the person's or the program's, is refused, logged, and holds no entry: the key is asked about. A program file whose last line
// has no line feed keeps that line after a "Yes": the new entry starts a line of its own.
TEST_F(SshConnectionTest, KnownHostsFilesAreReadBoundedAndAppendedOnALineOfTheirOwn) {
    using namespace std::chrono_literals;
    const auto user_file = g_home->path() / ".ssh" / "known_hosts";
    std::filesystem::create_directories(user_file.parent_path());
    enum class Odd { UserFifo, UserDevZero, AppFifo };
    for (const Odd odd : {Odd::UserFifo, Odd::UserDevZero, Odd::AppFifo}) {
        SCOPED_TRACE(static_cast<int>(odd));
        std::filesystem::remove(user_file);
        std::filesystem::remove(app_known_hosts_);
        std::filesystem::create_directories(app_known_hosts_.parent_path());
        const auto odd_file = odd == Odd::AppFifo ? app_known_hosts_ : user_file;
        if (odd == Odd::UserDevZero) std::filesystem::create_symlink("/dev/zero", odd_file);
        else ASSERT_EQ(::mkfifo(odd_file.c_str(), 0600), 0);
        prompts_ = 0;
        telemetry::LogCapture logs;
        auto answer = std::async(std::launch::async, [&] {
            DirqConnectionState state;
            return ssh_connection::connect(with_key(), state);
        });
        if (answer.wait_for(15s) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            // A read held by the FIFO ends when a writer comes and goes; one of /dev/zero ends the run.
            if (const int w = ::open(odd_file.c_str(), O_WRONLY | O_NONBLOCK); w >= 0) ::close(w);
            if (answer.wait_for(5s) != std::future_status::ready) std::_Exit(1);
        }
        auto r = answer.get();
        EXPECT_TRUE(r) << r.error().long_form();
        EXPECT_EQ(prompts_.load(), 1);
        EXPECT_TRUE(logs.contains("known_hosts file refused"));
        EXPECT_TRUE(logs.contains("it is not a regular file"));
        // The key is trusted for this connection; the program's file, no regular file, is not written.
        EXPECT_EQ(logs.contains("Failed to record a host key"), odd == Odd::AppFifo);
    }
    std::filesystem::remove(app_known_hosts_);
    std::filesystem::remove(user_file);

    // Written by hand, without a final line feed.
    std::ifstream pub(server().keys().stranger_key.string() + ".pub");
    std::string type, blob;
    pub >> type >> blob;
    const std::string last = "other.example " + type + " " + blob;
    std::ofstream(app_known_hosts_, std::ios::trunc) << "# mine\n" << last;
    prompts_ = 0;
    DirqConnectionState state;
    auto r = ssh_connection::connect(with_key(), state);
    ASSERT_TRUE(r) << r.error().long_form();
    EXPECT_EQ(prompts_.load(), 1);
    const std::string saved = testutil::read_file(app_known_hosts_);
    const std::string entry = "[127.0.0.1]:" + std::to_string(server().port()) + " ssh-ed25519 ";
    EXPECT_EQ(saved.rfind("# mine\n" + last + "\n" + entry, 0), 0u) << saved;
    EXPECT_EQ(saved.back(), '\n');
    // Both entries read: no new question, and other.example's key is still known to be its own.
    DirqConnectionState again;
    ASSERT_TRUE(ssh_connection::connect(with_key(), again));
    EXPECT_EQ(prompts_.load(), 1);
}

// A DSA key, which the library reads but the program never offers (nor OpenSSH 9.2 takes), answers at
// once: no connection, no question about the server's key.
TEST_F(SshConnectionTest, AKeyOfATypeNeverOfferedCostsNoConnection) {
    const auto dsa = dir_.path() / "id_dsa";
    ASSERT_EQ(testutil::run_program({"ssh-keygen", "-q", "-t", "dsa", "-N", "", "-f", dsa.string()}), 0);
    const std::size_t connections = server().log_lines_with("Connection from ");
    telemetry::LogCapture logs;
    DirqConnectionState state;
    auto r = ssh_connection::connect(with_key(dsa), state);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "dirq client failed to authenticate.");
    EXPECT_EQ(r.error().ssh_error()->display(), "SSH authentication failed: The private key is of a type that is not offered (ssh-dss)");
    EXPECT_TRUE(logs.contains("Private key of a type that is not offered"));
    EXPECT_EQ(prompts_.load(), 0);
    EXPECT_EQ(server().log_lines_with("Connection from "), connections);
}

}  // namespace
