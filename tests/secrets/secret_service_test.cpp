// Runs the credential entry against a real Secret Service: the test starts its own session bus
// with dbus-run-session and a gnome-keyring daemon on it, unlocked with a test password, in
// private HOME and XDG folders, and runs the checks in a child copy of this test program.
#include <spawn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "secrets/crypto.hpp"
#include "secrets/entries.hpp"
#include "secrets/libsecret_credential_entry.hpp"
#include "secrets/provider.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

// Set only by the parent tests: its value, "real" or "absent", picks the child test that may run,
// and its mere presence makes the parent tests skip, so a child cannot start further children.
constexpr const char* kChildVar = "OV_SECRET_SERVICE_CHILD";

// Returns the full path of the first executable match in PATH order, or an empty string when there
// is none. Empty PATH parts are skipped: "/a::/b" tries only /a and /b.
std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // start may equal the size after a trailing colon; substr then gives an empty part, which is
    // skipped before the loop ends.
    while (start <= dirs.size()) {
        const std::size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty()) {
            const auto candidate = std::filesystem::path(dir) / name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return {};
}

struct ChildResult {
    int exit_code = -1;  // -1: killed or did not finish
    std::string output;
};

// Runs argv with exactly the given environment in its own process group, output to a file,
// and kills that group when it outlives the timeout.
ChildResult run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::filesystem::path& output, std::chrono::seconds timeout) {
    // These arrays only borrow the characters of argv and env, which must stay unchanged until the
    // spawn. The casts are needed because posix_spawn takes pointers to non-const char; the null
    // pointers mark the ends.
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the order they are added. Standard input is empty, so the child cannot
    // wait for typing, and standard error is joined to descriptor 1 only after that has been
    // opened on the log.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's own pid. That is what lets kill with -pid
    // reach the shell and its descendants in that group without hitting this program.
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    // PATH is not searched, so a[0] must be a full path. The error number is the return value, not
    // errno.
    const int rc = posix_spawn(&pid, a[0], &actions, &attr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ChildResult result;
    if (rc != 0) {
        result.output = "spawn failed: " + std::string(std::strerror(rc));
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    // Polls without blocking so that the deadline can be checked every 50 ms; a blocking wait
    // would hang along with the child.
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);  // the group this test started, nothing else
            ::waitpid(pid, &status, 0);
            // Also marks the run as killed: the exit code below is taken only while this text is
            // empty, so it stays -1.
            result.output = "timed out\n";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A child ended by a signal has no exit code and keeps -1 too.
    if (WIFEXITED(status) && result.output.empty()) result.exit_code = WEXITSTATUS(status);
    result.output += testutil::read_file(output);
    return result;
}

// A private folder tree and the complete environment for a child. Nothing is inherited beyond
// PATH, so the bus address and keyring of the logged-in user do not reach the child. The object
// must live until the child has finished, because the folders go with it.
struct Session {
    testutil::TempDir dir;
    std::vector<std::string> env;

    Session() {
        for (const char* sub : {"home", "run", "data", "config", "cache"})
            std::filesystem::create_directories(dir.path() / sub);
        ::chmod((dir.path() / "run").c_str(), 0700);
        const char* path = std::getenv("PATH");
        env = {
            std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
            "HOME=" + (dir.path() / "home").string(),
            "XDG_RUNTIME_DIR=" + (dir.path() / "run").string(),
            "XDG_DATA_HOME=" + (dir.path() / "data").string(),
            "XDG_CONFIG_HOME=" + (dir.path() / "config").string(),
            "XDG_CACHE_HOME=" + (dir.path() / "cache").string(),
            "LANG=C",
        };
    }
};

// Linux only. Gives the absolute path that posix_spawn needs, however the program was started.
std::string self_exe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

bool in_child(const char* role) {
    const char* v = std::getenv(kChildVar);
    return v != nullptr && std::string(v) == role;
}

}  // namespace

TEST(SecretService, StoresAndReadsBackTheKey) {
    if (std::getenv(kChildVar)) GTEST_SKIP() << "inside the child run";
    const std::string dbus_run_session = find_program("dbus-run-session");
    const std::string keyring = find_program("gnome-keyring-daemon");
    if (dbus_run_session.empty() || keyring.empty())
        GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed (Debian packages dbus, gnome-keyring)";

    Session s;
    // The daemon reads the login password on standard input, creates and unlocks the login
    // keyring (the default collection), registers on the session bus and returns.
    const auto script = s.dir.path() / "session.sh";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is run. In it $1 is the keyring daemon and $2 this test program; set -eu stops when
    // unlocking fails, and exec makes the exit code of the tests that of the script.
    std::ofstream(script) << "set -eu\n"
                             "printf '%s' 'orvane test password' | \"$1\" --unlock --components=secrets >/dev/null\n"
                             "exec \"$2\" --gtest_filter='SecretServiceChild.RealStore' --gtest_color=no\n";
    auto env = s.env;
    env.push_back(std::string(kChildVar) + "=real");
    // dbus-run-session starts a bus, runs the command after "--" with the bus address set, and
    // passes on its exit code. The shell reads the script as a file, so it needs no execute
    // permission.
    const auto r = run_child({dbus_run_session, "--", "/bin/sh", script.string(), keyring, self_exe()}, env,
                             s.dir.path() / "child.log", std::chrono::seconds(90));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // Exit code 0 is not enough: GoogleTest also returns it when the filter matches nothing or the
    // test is skipped.
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test."), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("SKIPPED"), std::string::npos) << r.output;
}

TEST(SecretService, NoServiceOnTheBusIsAnErrorValue) {
    if (std::getenv(kChildVar)) GTEST_SKIP() << "inside the child run";
    Session s;
    auto env = s.env;
    env.push_back(std::string(kChildVar) + "=absent");
    // Nothing exists at this path in the fresh folder, so connecting fails. Naming an address
    // keeps the client from looking for a bus elsewhere.
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (s.dir.path() / "no-bus").string());
    const auto r = run_child({self_exe(), "--gtest_filter=SecretServiceChild.NoService", "--gtest_color=no"}, env,
                             s.dir.path() / "child.log", std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test."), std::string::npos) << r.output;
}

TEST(SecretServiceChild, RealStore) {
    // Without this guard a plain run of all tests would read and write the keyring of the
    // logged-in user.
    if (!in_child("real")) GTEST_SKIP() << "runs only as the child of SecretService.StoresAndReadsBackTheKey";
    secrets::LibsecretCredentialEntry entry(std::string(secrets::KEY_SERVICE_NAME), std::string(secrets::KEY_USER_NAME));
    // The target has the user name first and the service name after the dot, the reverse of the
    // constructor's arguments.
    EXPECT_EQ(entry.target(), "Zelmora Orvane.Zelmora Orvane Key");
    auto before = entry.read();
    // The result has two layers: the outer one tells whether the service answered, the inner one
    // whether an entry exists.
    ASSERT_TRUE(before) << before.error().description;
    EXPECT_EQ(*before, std::nullopt);  // a fresh keyring

    // The start-up self-test creates the key in the store.
    auto created = secrets::GlobalCryptoProvider::create();
    EXPECT_TRUE(created.settings.keychain_access);
    auto key = entry.read();
    ASSERT_TRUE(key) << key.error().description;
    ASSERT_TRUE(key->has_value());
    EXPECT_EQ((*key)->size(), 43u);

    // Another client of the service sees the same secret under the same attributes.
    if (!find_program("secret-tool").empty()) {
        FILE* p = ::popen("secret-tool lookup service 'Zelmora Orvane Key' username 'Zelmora Orvane'", "r");
        ASSERT_NE(p, nullptr);
        char buf[256] = {};
        const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
        EXPECT_EQ(::pclose(p), 0);
        // The buffer holds far more than the 43 characters expected, and comparing all n bytes
        // means any extra output fails.
        EXPECT_EQ(std::string(buf, n), **key);
    }

    // A second provider (a later run) reuses the key; values round-trip through a real file.
    auto again = secrets::GlobalCryptoProvider::create();
    EXPECT_TRUE(again.settings.keychain_access);
    EXPECT_EQ(entry.read().value(), *key);
    testutil::TempDir dir;
    auto database = db::Database::open_blocking(dir.path());
    secrets::SecretStore store{database.pool(), again.provider.provider};
    ASSERT_TRUE(secrets::set_secret_blocking(store, "account_x_token", "token-value"));
    // Written through the second provider and read through the first, which works only if both got
    // the same key from the service.
    secrets::SecretStore other{database.pool(), created.provider.provider};
    EXPECT_EQ(secrets::get_secret_blocking(other, "account_x_token").value(), std::optional<std::string>("token-value"));
    database.close_blocking(false);

    // Entries are told apart by their attributes.
    secrets::LibsecretCredentialEntry unrelated("Some Other Service", std::string(secrets::KEY_USER_NAME));
    EXPECT_EQ(unrelated.read().value(), std::nullopt);
    ASSERT_TRUE(unrelated.write("other"));
    EXPECT_EQ(unrelated.read().value(), std::optional<std::string>("other"));
    // Writing the unrelated entry must not overwrite the key; losing it would make the stored
    // secrets undecryptable.
    EXPECT_EQ(entry.read().value(), *key);
    // A second write under the same attributes has to replace the value, so that the next read
    // returns the new one.
    ASSERT_TRUE(unrelated.write("replaced"));
    EXPECT_EQ(unrelated.read().value(), std::optional<std::string>("replaced"));
}

TEST(SecretServiceChild, NoService) {
    if (!in_child("absent")) GTEST_SKIP() << "runs only as the child of SecretService.NoServiceOnTheBusIsAnErrorValue";
    secrets::LibsecretCredentialEntry entry(std::string(secrets::KEY_SERVICE_NAME), std::string(secrets::KEY_USER_NAME));
    auto r = entry.read();
    ASSERT_FALSE(r);
    // The wording comes from outside this program, so it is only required to be present; the last
    // check compares just the fixed prefix for the same reason.
    EXPECT_FALSE(r.error().description.empty());
    auto created = secrets::GlobalCryptoProvider::create();
    EXPECT_FALSE(created.settings.keychain_access);
    // The provider is returned even though the self-test failed, so the fault shows up as an error
    // value on use.
    auto e = created.provider.provider->encrypt("x");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, secrets::SecretsError::Kind::Keychain);
    EXPECT_TRUE(e.error().display().starts_with("System keychain error: ")) << e.error().display();
}
