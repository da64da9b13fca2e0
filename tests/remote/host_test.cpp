// Remote browsing over a real sshd running the stand-in remote command server on real folders.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "remote/remote.hpp"
#include "ssh_connection/host_keys.hpp"
#include "support/eventually.hpp"
#include "support/reply_progress.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/capture.hpp"

namespace {

namespace fs = std::filesystem;
using remote::DirqHost;
using remote::RemoteHostError;

testutil::DirqSshd* g_server = nullptr;

// Host keys are covered by the connection tests; here every key is trusted.
struct TrustAll : ssh_connection::HostKeyVerifier {
    std::expected<ssh_connection::HostKeyAccepted, ssh_connection::HostKeyRefusal> verify(const ssh_connection::HostKey&,
                                                                                          ssh_connection::CallStart) override {
        return ssh_connection::HostKeyAccepted{};
    }
};

class RemoteHostTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { g_server = new testutil::DirqSshd(DIRQ_STANDIN); }
    static void TearDownTestSuite() {
        delete g_server;
        g_server = nullptr;
    }
    void SetUp() override {
        server().set_scenario("");
        server().clear_journal();
        ssh_connection::set_host_key_verifier(std::make_shared<TrustAll>());
        root_ = dir_.path() / "files";
        fs::create_directories(root_);
    }
    void TearDown() override { ssh_connection::set_host_key_verifier(nullptr); }

    static testutil::DirqSshd& server() { return *g_server; }

    DirqHost host() const {
        return DirqHost("127.0.0.1", testutil::Sshd::user(), std::nullopt, server().keys().client_key, server().port());
    }
    // How many journal lines start with the command word.
    static long count(const std::string& word) {
        const auto j = server().journal();
        return std::count_if(j.begin(), j.end(), [&](const std::string& l) { return l.rfind(word + " ", 0) == 0 || l == word; });
    }
    static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

    testutil::TempDir dir_;
    fs::path root_;
};

TEST_F(RemoteHostTest, FirstCommandConnectsThenListsTheFolder) {
    write(root_ / "b.txt", "hello");
    fs::create_directory(root_ / "a dir");
    fs::create_symlink("b.txt", root_ / "c link");
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "b.txt").c_str(), times, 0), 0);

    DirqHost h = host();
    EXPECT_EQ(h.browse_caps(), "");
    EXPECT_EQ(h.username(), testutil::Sshd::user());
    auto r = h.ls(root_);
    ASSERT_TRUE(r) << r.error().long_form();
    EXPECT_EQ(server().journal(), (std::vector<std::string>{"ov_session_init --protocol=2 --host=127.0.0.1",
                                                            "ov_ls \"" + root_.string() + "\""}));
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0].name, "a dir");
    EXPECT_EQ((*r)[0].file_type, "folder");
    EXPECT_EQ((*r)[1].name, "b.txt");
    EXPECT_EQ((*r)[1].file_type, "file");
    EXPECT_EQ((*r)[1].size, 5u);
    EXPECT_EQ((*r)[1].modified_time, "2001-09-09T01:46:40.000Z");
    EXPECT_EQ((*r)[2].name, "c link");
    EXPECT_EQ((*r)[2].file_type, "link");
    EXPECT_EQ((*r)[2].mode, "rwxrwxrwx");

    // A file is listed as a list of one; the connection is reused.
    auto one = h.ls(root_ / "b.txt");
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0].name, "b.txt");
    EXPECT_EQ(server().journal().size(), 3u);
}

TEST_F(RemoteHostTest, ChangesFilesAndReportsServerRefusals) {
    DirqHost h = host();
    const fs::path odd = root_ / "with \"quotes\" and \\ backslash";
    ASSERT_TRUE(h.mkdir(odd));
    EXPECT_TRUE(fs::is_directory(odd));

    auto again = h.mkdir(odd);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), RemoteHostError::Kind::ErrorResponse);
    EXPECT_EQ(again.error().display(), "File exists [17]");
    EXPECT_EQ(count("ov_mkdir"), 2);  // an error reply is not retried

    write(odd / "f", "12345678");
    ASSERT_TRUE(h.cp(odd / "f", root_ / "copy"));
    EXPECT_EQ(testutil::read_file(root_ / "copy"), "12345678");
    ASSERT_TRUE(h.mv(root_ / "copy", root_ / "moved"));
    EXPECT_FALSE(fs::exists(root_ / "copy"));
    EXPECT_TRUE(fs::exists(root_ / "moved"));

    auto props = h.du(root_);
    ASSERT_TRUE(props) << props.error().long_form();
    EXPECT_EQ(*props, (remote::RemoteProperties{16, 2, 1}));

    ASSERT_TRUE(h.rm(odd));
    EXPECT_FALSE(fs::exists(odd));
    auto missing = h.ls(odd);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "No such file or directory [2]");
    EXPECT_EQ(count("ov_session_init"), 1);
}

TEST_F(RemoteHostTest, ACutReplyIsRetriedOnANewConnection) {
    write(root_ / "file", "x");
    server().set_scenario("ov_ls 1 cut\n");
    telemetry::LogCapture logs;
    DirqHost h = host();
    auto r = h.ls(root_);
    ASSERT_TRUE(r) << r.error().long_form();
    EXPECT_EQ(count("ov_ls"), 2);
    EXPECT_EQ(count("ov_session_init"), 2);
    EXPECT_TRUE(logs.contains("dirq command failed (UnexpectedError(\"Failed to read value bytes."));
    EXPECT_TRUE(logs.contains("reconnecting and retrying"));
    EXPECT_TRUE(logs.contains("Disconnected from host: 127.0.0.1"));
}

TEST_F(RemoteHostTest, RepeatedFaultsFailAfterOneRetry) {
    struct Case {
        std::string scenario, message;
        long connections;
    };
    const std::vector<Case> cases = {
        {"ov_ls * cut\n", "Failed to read value bytes.", 2},
        {"ov_ls * huge\n", "Failed to read value bytes.", 2},
        {"ov_ls * tag 10\n", "Unknown TLV tag: 10", 2},
        {"ov_session_init * errno 13\n", "Permission denied [13]", 2},
        // A well-formed reply of the wrong kind is the host's judgement: no reconnection.
        {"ov_ls * tag 6\n", "Received unexpected server response.", 1},
    };
    write(root_ / "file", "x");
    for (const auto& c : cases) {
        server().set_scenario(c.scenario);
        server().clear_journal();
        DirqHost h = host();
        auto r = h.ls(root_);
        ASSERT_FALSE(r) << c.scenario;
        EXPECT_EQ(r.error().display(), c.message) << c.scenario;
        EXPECT_EQ(count("ov_session_init"), c.connections) << c.scenario;
    }
}

TEST_F(RemoteHostTest, ASlowReplyTimesOutAndIsRetried) {
    server().set_scenario("ov_du 1 delay 3600\n");
    DirqHost h = host();
    auto r = h.du(root_);
    ASSERT_TRUE(r) << r.error().long_form();
    EXPECT_EQ(count("ov_du"), 2);
}

// A listing whose reply comes later than the 3 s a read may wait, on both attempts: the command
// fails, and the next command gets its own folder's entries, never the late reply.
TEST_F(RemoteHostTest, ALateReplyNeverAnswersTheNextCommand) {
    std::set<std::string> small_names;
    fs::create_directories(root_ / "big");
    for (int i = 0; i < 50; ++i) write(root_ / "big" / fmt::format("big-{:02}.txt", i), "x");
    fs::create_directories(root_ / "small");
    for (int i = 0; i < 5; ++i) {
        small_names.insert(fmt::format("small-{}.txt", i));
        write(root_ / "small" / *small_names.rbegin(), "y");
    }
    server().set_scenario("ov_ls 1 delay 4500\nov_ls 2 delay 4500\n");
    DirqHost h = host();
    auto late = h.ls(root_ / "big");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().display(), "Failed to read tag byte.");
    auto next = h.ls(root_ / "small");
    ASSERT_TRUE(next) << next.error().long_form();
    std::set<std::string> names;
    for (const auto& e : *next) names.insert(e.name);
    EXPECT_EQ(names, small_names);
    EXPECT_EQ(count("ov_session_init"), 3);  // the failed retry's connection was not reused
}

// Replies are judged by their progress, not by the clock (the window scaled down from 30 s to 2 s
// here). A listing of 20,000 entries sent in steady pieces over more than twice the window, the
// old limit for a whole reply, arrives whole. A server that sends its reply a byte at a time never
// lets a single read run out of time, but it stalls: the command ends, without a retry, saying so,
// and the command waiting behind it on the same host gets its turn and its own answer.
TEST_F(RemoteHostTest, ASteadyListingCompletesWhileATricklingServerStalls) {
    using namespace std::chrono_literals;
    using clock = std::chrono::steady_clock;
    constexpr auto window = 2s;
    testutil::ScaledReplyWindow scaled(window);
    constexpr int entries = 20000;
    fs::create_directories(root_ / "big");
    for (int i = 0; i < entries; ++i) std::ofstream(root_ / "big" / fmt::format("entry-{:05}.dat", i));
    fs::create_directories(root_ / "slow");
    for (const char* name : {"s1", "s2", "s3"}) write(root_ / "slow" / name, "y");
    fs::create_directories(root_ / "next");
    write(root_ / "next" / "n1", "z");
    server().set_scenario("ov_ls 1 pace 5000\nov_ls 2 trickle 100\n");
    telemetry::LogCapture logs;
    DirqHost h = host();

    const auto paced_from = clock::now();
    auto big = h.ls(root_ / "big");
    const auto paced_for = clock::now() - paced_from;
    ASSERT_TRUE(big) << big.error().long_form();
    EXPECT_EQ(big->size(), static_cast<std::size_t>(entries));
    EXPECT_EQ(big->front().name, "entry-00000.dat");
    EXPECT_EQ(big->back().name, "entry-19999.dat");
    EXPECT_GE(paced_for, 2 * window);
    EXPECT_EQ(count("ov_ls"), 1);

    std::expected<std::vector<remote::RemoteEntry>, RemoteHostError> slow, next;
    clock::time_point stalled_at{};
    const auto trickle_from = clock::now();
    {
        std::vector<std::jthread> callers;
        callers.emplace_back([&] {
            slow = h.ls(root_ / "slow");
            stalled_at = clock::now();
        });
        ASSERT_TRUE(testutil::eventually([&] { return count("ov_ls") == 2; }));
        callers.emplace_back([&] { next = h.ls(root_ / "next"); });
    }
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind(), RemoteHostError::Kind::UnexpectedError);
    EXPECT_EQ(slow.error().display(), "The server stalled: it sent less than 1 KiB in 2 s.");
    // Sent whole at a byte per 100 ms, the reply would have taken more than a minute.
    EXPECT_LT(stalled_at - trickle_from, 30s);
    ASSERT_TRUE(next) << next.error().long_form();
    ASSERT_EQ(next->size(), 1u);
    EXPECT_EQ((*next)[0].name, "n1");
    EXPECT_EQ(count("ov_ls"), 3);
    EXPECT_EQ(count("ov_session_init"), 2);
    EXPECT_TRUE(logs.contains("the server stalled, not retrying"));
}

TEST_F(RemoteHostTest, ChangesAreNotRepeatedAfterTheirLineWasSent) {
    write(root_ / "f", "x");
    server().set_scenario("ov_mv 1 close-after\nov_rm 1 close-before\n");
    DirqHost h = host();
    auto mv = h.mv(root_ / "f", root_ / "g");
    ASSERT_FALSE(mv);
    EXPECT_EQ(mv.error().display(), "Failed to read tag byte.");
    EXPECT_EQ(count("ov_mv"), 1);
    EXPECT_TRUE(fs::exists(root_ / "g"));  // the server did move it, once

    auto rm = h.rm(root_ / "g");
    ASSERT_FALSE(rm);
    EXPECT_EQ(count("ov_rm"), 1);
    EXPECT_TRUE(fs::exists(root_ / "g"));

    // The client reconnects for the next command.
    ASSERT_TRUE(h.rm(root_ / "g"));
    EXPECT_FALSE(fs::exists(root_ / "g"));
}

TEST_F(RemoteHostTest, ChangesAreRetriedWhenTheirLineWasNotSent) {
    // The first connection fails at the session start: the command had not been sent.
    server().set_scenario("ov_session_init 1 tag 6\n");
    DirqHost h = host();
    ASSERT_TRUE(h.mkdir(root_ / "d"));
    EXPECT_EQ(count("ov_session_init"), 2);
    EXPECT_EQ(count("ov_mkdir"), 1);

    // A server that ended after its last answer is noticed before the next change is sent.
    server().set_scenario("ov_ls 1 exit-after\n");
    server().clear_journal();
    DirqHost other = host();
    ASSERT_TRUE(other.ls(root_));
    // The server's end reaches the client through sshd, which on a loaded machine takes a while.
    ASSERT_TRUE(testutil::eventually([&] {
        auto& state = other.client().state();
        std::lock_guard lock(state.mutex);
        return state.connected && state.connected->channel->server_gone();
    }));
    ASSERT_TRUE(other.mkdir(root_ / "e"));
    EXPECT_EQ(count("ov_mkdir"), 1);
    EXPECT_EQ(count("ov_session_init"), 2);
}

// The user is asked about an unknown server key once per command: a "No" ends the command there,
// while every other failure, a changed key included, keeps its one retry.
TEST_F(RemoteHostTest, ADeclinedHostKeyIsAskedAboutOnceAndNotRetried) {
    const fs::path known_hosts = dir_.path() / "known_hosts";
    std::atomic<int> asked{0};
    std::atomic<bool> answer{false};
    ssh_connection::set_host_key_verifier(std::make_shared<ssh_connection::KnownHostsVerifier>(
        ssh_connection::KnownHostsOptions{std::nullopt, known_hosts, [&](const ssh_connection::HostKey&) {
                                              ++asked;
                                              return answer.load();
                                          }}));
    write(root_ / "file", "x");
    {
        telemetry::LogCapture logs;
        DirqHost h = host();
        auto r = h.ls(root_);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), RemoteHostError::Kind::AuthenticationFailed);
        EXPECT_EQ(r.error().display(), "dirq client failed to authenticate.");
        EXPECT_EQ(asked.load(), 1);
        EXPECT_FALSE(logs.contains("reconnecting and retrying"));
        EXPECT_TRUE(logs.contains("the host key was declined, not retrying"));
        EXPECT_TRUE(server().journal().empty());
        EXPECT_FALSE(fs::exists(known_hosts));

        // Not remembered: the next command asks again, and on "Yes" it runs.
        answer = true;
        ASSERT_TRUE(h.ls(root_));
        EXPECT_EQ(asked.load(), 2);
    }

    // A failure that is not a refusal is retried once on a new connection; the key is known by now.
    server().set_scenario("ov_session_init 1 errno 13\n");
    server().clear_journal();
    {
        DirqHost h = host();
        ASSERT_TRUE(h.ls(root_));
        EXPECT_EQ(count("ov_session_init"), 2);
        EXPECT_EQ(asked.load(), 2);
    }

    // A changed key is refused without a question, and retried like any other failure.
    server().set_scenario("");
    server().clear_journal();
    {
        const std::string other = testutil::read_file(server().keys().stranger_key.string() + ".pub");
        std::ofstream(known_hosts, std::ios::trunc) << "[127.0.0.1]:" << server().port() << " " << other;
    }
    telemetry::LogCapture logs;
    DirqHost changed = host();
    auto r = changed.ls(root_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "dirq client failed to authenticate.");
    EXPECT_TRUE(logs.contains("reconnecting and retrying"));
    EXPECT_EQ(asked.load(), 2);
    EXPECT_TRUE(server().journal().empty());
}

// Commands sent at once on one host take turns. The first one's reply is held until the others
// wait, then cut short: its drop and its retry on a new connection happen in its own turn, and every
// command behind it gets its own reply on the new connection.
TEST_F(RemoteHostTest, CommandsSentAtOnceTakeTurnsAcrossARetry) {
    fs::create_directories(root_ / "big");
    std::set<std::string> big_names;
    for (int i = 0; i < 300; ++i) {
        const std::string name = fmt::format("big-{:03}.txt", i);
        write(root_ / "big" / name, "x");
        big_names.insert(name);
    }
    fs::create_directories(root_ / "small");
    for (const char* name : {"s1", "s2"}) write(root_ / "small" / name, "y");
    fs::create_directories(root_ / "gone");
    write(root_ / "gone" / "f", "z");
    const fs::path gate = dir_.path() / "gate";
    server().set_scenario("ov_ls 1 gate " + gate.string() + "\nov_ls 1 cut\n");

    telemetry::LogCapture logs;
    DirqHost h = host();
    std::expected<std::vector<remote::RemoteEntry>, RemoteHostError> big, small;
    std::expected<void, RemoteHostError> made, removed;
    {
        // However the test ends, the held reply is let go and every caller is waited for.
        std::vector<std::jthread> callers;
        struct OpenGate {
            fs::path file;
            ~OpenGate() { std::ofstream{file}; }
        } open_gate{gate};
        callers.emplace_back([&] { big = h.ls(root_ / "big"); });
        ASSERT_TRUE(testutil::eventually([&] { return count("ov_ls") == 1; }));
        callers.emplace_back([&] { small = h.ls(root_ / "small"); });
        callers.emplace_back([&] { made = h.mkdir(root_ / "made"); });
        callers.emplace_back([&] { removed = h.rm(root_ / "gone"); });
        ASSERT_TRUE(testutil::eventually([&] {
            const auto lines = logs.lines();
            return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
                       return l.find("dirq command waits for the command in progress") != std::string::npos;
                   }) == 3;
        }));
    }
    ASSERT_TRUE(big) << big.error().long_form();
    std::set<std::string> names;
    for (const auto& e : *big) names.insert(e.name);
    EXPECT_EQ(big->size(), 300u);
    EXPECT_EQ(names, big_names);
    ASSERT_TRUE(small) << small.error().long_form();
    ASSERT_EQ(small->size(), 2u);
    EXPECT_EQ((*small)[0].name, "s1");
    EXPECT_EQ((*small)[1].name, "s2");
    EXPECT_TRUE(made) << made.error().long_form();
    EXPECT_TRUE(fs::is_directory(root_ / "made"));
    EXPECT_TRUE(removed) << removed.error().long_form();
    EXPECT_FALSE(fs::exists(root_ / "gone"));

    // The retry came right after the failure, before any other command.
    const auto journal = server().journal();
    ASSERT_EQ(journal.size(), 7u);
    const std::string ls_big = "ov_ls \"" + (root_ / "big").string() + "\"";
    EXPECT_EQ(std::vector<std::string>(journal.begin(), journal.begin() + 4),
              (std::vector<std::string>{"ov_session_init --protocol=2 --host=127.0.0.1", ls_big,
                                        "ov_session_init --protocol=2 --host=127.0.0.1", ls_big}));
    EXPECT_EQ(count("ov_ls"), 3);
    EXPECT_EQ(count("ov_mkdir"), 1);
    EXPECT_EQ(count("ov_rm"), 1);
    const auto lines = logs.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("dirq command failed") != std::string::npos; }),
              1);
}

TEST_F(RemoteHostTest, RepliesOfTheWrongKind) {
    server().set_scenario("ov_cp * tag 7\n");
    DirqHost h = host();
    auto r = h.cp(root_, root_ / "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RemoteHostError::Kind::UnexpectedError);
    EXPECT_EQ(r.error().display(), "Received unexpected server response.");
}

TEST_F(RemoteHostTest, PathsWithLineBreaksAreRefusedBeforeAnythingIsSent) {
    DirqHost h = host();
    const std::string message = "Remote path contains a line break or NUL character";
    EXPECT_EQ(h.ls(root_ / "a\nb").error().display(), message);
    EXPECT_EQ(h.mv(root_, root_ / "a\rb").error().display(), message);
    EXPECT_EQ(h.rm(root_.string() + std::string("\0x", 2)).error().display(), message);
    EXPECT_EQ(h.mkdir(root_ / "x\ny").error().display(), message);
    EXPECT_TRUE(server().journal().empty());
    EXPECT_FALSE(fs::exists(root_ / "x"));
}

TEST_F(RemoteHostTest, UnreachableServersAndRefusedLogins) {
    DirqHost down("127.0.0.1", "u", std::nullopt, server().keys().client_key, testutil::free_port());
    auto r = down.ls("/");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RemoteHostError::Kind::ConnectionRefused);
    EXPECT_EQ(r.error().display(), "Remote host refused the connection.");

    telemetry::LogCapture logs;
    DirqHost refused("127.0.0.1", testutil::Sshd::user(), std::string("s3cret-pa55word"), std::nullopt, server().port());
    auto a = refused.ls(root_);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind(), RemoteHostError::Kind::AuthenticationFailed);
    EXPECT_EQ(a.error().display(), "dirq client failed to authenticate.");
    EXPECT_TRUE(logs.contains("dirq command failed (AuthenticationFailed("));
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("s3cret-pa55word"), std::string::npos) << line;
    EXPECT_EQ(a.error().long_form().find("s3cret-pa55word"), std::string::npos);
    EXPECT_EQ(a.error().debug().find("s3cret-pa55word"), std::string::npos);
    EXPECT_TRUE(server().journal().empty());
}

}  // namespace
