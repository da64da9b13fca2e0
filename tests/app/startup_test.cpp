// Runs the real program in private folders (configuration, runtime, log file, no session bus) and
// stops it with a signal: the start creates every component's files and the daemon, the stop ends
// them in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "app/lifecycle.hpp"
#include "foundation/unique_fd.hpp"
#include "support.hpp"
#include "support/free_port.hpp"
#include "support/desktop_session.hpp"
#include "support/rpc_page.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace appsupport;

constexpr const char* kIdentifier = "com.zelmora.orvane-desktop";
const std::string kSetupFinished = " INFO orvane_desktop: Application setup finished\n";

// Private folders for one run of the program, and the environment that points it at them.
class Sandbox {
public:
    Sandbox() {
        for (const char* d : {"home", "config", "data"}) fs::create_directories(root() / d);
        fs::create_directories(run_dir());
        fs::permissions(run_dir(), fs::perms::owner_all);
    }
    const fs::path& root() const { return dir_.path(); }
    fs::path config() const { return root() / "config"; }
    fs::path run_dir() const { return root() / "run"; }
    fs::path app_dir() const { return config() / kIdentifier; }
    fs::path log() const { return root() / "orvane.log"; }
    fs::path database() const { return app_dir() / "storage" / "orvane.db"; }
    // The private runtime folder; each launch writes "transferd.json" into a new folder inside it.
    fs::path runtime_folder() const { return run_dir() / kIdentifier; }
    // The file of the (one) current launch; empty when there is none.
    fs::path daemon_file() const {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(runtime_folder(), ec))
            if (e.path().filename().string().starts_with("launch-")) return e.path() / "transferd.json";
        return {};
    }

    // Nothing of the caller's environment leaks in: no real bus, keyring, runtime or config folder.
    std::vector<std::string> env(bool log_to_file = true, const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> e = {
            "PATH=/usr/bin:/bin",
            "HOME=" + (root() / "home").string(),
            "XDG_CONFIG_HOME=" + config().string(),
            "XDG_RUNTIME_DIR=" + run_dir().string(),
            "XDG_DATA_HOME=" + (root() / "data").string(),
            // A bus address where nothing listens: the credential store fails at once.
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root() / "no-bus").string(),
            // A port of its own for the JSON-RPC server: other programs may hold 33024.
            "ORVANE_RPC_PORT=" + std::to_string(testutil::free_port()),
        };
        // A sanitizer build's options (leak suppressions) reach the program too.
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* v = std::getenv(name)) e.push_back(std::string(name) + "=" + v);
        if (log_to_file) e.push_back("ORVANE_LOG_FILE=" + log().string());
        e.insert(e.end(), extra.begin(), extra.end());
        return e;
    }

private:
    testutil::TempDir dir_;
};

// The running program; killed (and with it, through its parent-death signal, the daemon) if a test
// leaves it running.
class Program {
public:
    // stdout_fd / stderr_fd: where those go; -1 leaves stdout on /dev/null and stderr inherited.
    // args: the arguments after the program path.
    explicit Program(const std::vector<std::string>& env, int stdout_fd = -1, int stderr_fd = -1,
                     const std::vector<std::string>& args = {}, const std::string& exe = OV_APP_EXE) {
        std::vector<char*> envp;
        for (const auto& s : env) envp.push_back(const_cast<char*>(s.c_str()));
        envp.push_back(nullptr);
        std::vector<char*> argv = {const_cast<char*>(exe.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
        else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
        // Stop signals at their defaults, whatever the test runner ignores or blocks.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults, none;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        int rc = posix_spawn(&pid_, exe.c_str(), &actions, &attr, argv.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) pid_ = -1;
    }
    ~Program() {
        if (pid_ > 0 && !done_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) const { ::kill(pid_, sig); }
    // The exit code once the program ended by itself within `limit`; nullopt otherwise (then killed).
    std::optional<int> wait_exit(std::chrono::seconds limit) {
        bool ended = eventually([&] { return ::waitpid(pid_, &status_, WNOHANG) == pid_; }, limit);
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
        }
        done_ = true;
        ended_ = ended;
        if (!ended || !WIFEXITED(status_)) return std::nullopt;
        return WEXITSTATUS(status_);
    }
    // How the program ended, for a failure's message: its exit code, the signal that ended it, or
    // that it was still running at the limit.
    std::string end_text() const {
        if (!done_) return "not awaited";
        if (!ended_) return "still running at the limit (then killed)";
        if (WIFEXITED(status_)) return "exit code " + std::to_string(WEXITSTATUS(status_));
        if (WIFSIGNALED(status_))
            return "ended by signal " + std::to_string(WTERMSIG(status_)) + " (" + strsignal(WTERMSIG(status_)) + ")" +
                   (WCOREDUMP(status_) ? ", core dumped" : "");
        return "status " + std::to_string(status_);
    }

private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool done_ = false;
    bool ended_ = false;
};

std::size_t count_of(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

bool setup_finished(const Sandbox& box) { return read_file(box.log()).find(kSetupFinished) != std::string::npos; }

std::vector<std::string> query_column(const fs::path& db, const std::string& sql) {
    std::vector<std::string> out;
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << db << ": " << sqlite3_errmsg(h);
        sqlite3_close(h);
        return out;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW)
            out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    } else {
        ADD_FAILURE() << sqlite3_errmsg(h);
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
}

TEST(Program, StartsTheComponentsAndStopsThemInOrderOnEachStopSignal) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        Sandbox box;
        Program program(box.env());
        ASSERT_GT(program.pid(), 0);
        ASSERT_TRUE(eventually([&] { return setup_finished(box); })) << read_file(box.log());

        // Folders, database and the daemon configuration file.
        for (const char* d : {"logs", "sync", "storage"}) EXPECT_TRUE(fs::is_directory(box.app_dir() / d)) << d;
        EXPECT_TRUE(fs::is_regular_file(box.database()));
        std::string conf = read_file(box.app_dir() / "orvane.conf");
        EXPECT_EQ(conf.rfind("<CONF version=\"2\"><central_server><port>40001</port><address>127.0.0.1</address>", 0), 0u)
            << conf;
        EXPECT_NE(conf.find("<resume_suffix>.orvane-ckpt</resume_suffix><partial_file_suffix>.partial</partial_file_suffix>"),
                  std::string::npos);
        // Nothing changed the settings, so nothing wrote them.
        EXPECT_FALSE(fs::exists(box.app_dir() / "settings.json"));

        // The daemon: its private file names the port it listens on, and it is the program's child.
        ASSERT_TRUE(fs::is_regular_file(box.daemon_file()));
        EXPECT_EQ(fs::status(box.daemon_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        auto daemon_config = nlohmann::json::parse(read_file(box.daemon_file()));
        EXPECT_EQ(daemon_config["log_level"], "info");
        EXPECT_EQ(daemon_config["log_directory"], (box.app_dir() / "logs").string());
        const auto port = daemon_config["port"].get<std::uint16_t>();
        EXPECT_TRUE(eventually([&] { return accepts_connections(port); }));
        auto daemons = children_named(program.pid(), "transferd");
        ASSERT_EQ(daemons.size(), 1u);
        const pid_t daemon = daemons[0];
        // Nothing of the program's crossed into it: not the log file, not the database.
        for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(daemon) / "fd")) {
            std::error_code ec;
            const std::string target = fs::read_symlink(e.path(), ec).string();
            EXPECT_NE(target, box.log().string()) << e.path();
            EXPECT_FALSE(target.starts_with(box.app_dir().string())) << e.path() << " -> " << target;
        }
        EXPECT_NE(read_file(fs::path("/proc") / std::to_string(daemon) / "cmdline")
                      .find(std::string("--config") + '\0' + box.daemon_file().string()),
                  std::string::npos);

        program.signal(sig);
        ASSERT_EQ(program.wait_exit(60s), std::optional<int>(0)) << program.end_text();
        EXPECT_TRUE(eventually([&] { return process_ended(daemon); }));
        // The launch's own folder goes with it.
        EXPECT_TRUE(fs::is_empty(box.runtime_folder()));
        EXPECT_FALSE(accepts_connections(port));

        const std::string log = read_file(box.log());
        // The steps of both tables, each in the table's order, with what some of them log.
        // The banner, then at once the system information (its own line feeds written escaped: one line).
        const std::string banner = " INFO orvane_desktop: ========== Starting Zelmora Orvane for desktop ==========\n";
        const auto after_banner = log.find(banner);
        ASSERT_NE(after_banner, std::string::npos) << log;
        const std::string next_line = log.substr(log.find('\n', after_banner + 1) + 1);
        EXPECT_NE(next_line.find(" INFO orvane_desktop: \\nZelmora Orvane: v"), std::string::npos) << next_line.substr(0, 200);
        EXPECT_LT(next_line.find(" INFO orvane_desktop: \\nZelmora Orvane: v"), next_line.find('\n'));
        std::vector<std::string> expected = {banner, " INFO orvane_desktop: \\nZelmora Orvane: v", "\\nArchitecture: x86_64\n",
                                             " INFO orvane_desktop: Application path: " + fs::canonical(OV_APP_EXE).string() + "\n"};
        for (const auto& step : app::start_steps()) {
            expected.push_back(" INFO orvane_desktop: Starting " + std::string(step.name) + "\n");
            if (step.name == "user settings") expected.push_back(" INFO Load settings: user_settings::user_settings: new");
            if (step.name == "accounts") {
                expected.push_back(" INFO Load accounts: accounts: new");
                expected.push_back(" INFO Load accounts: accounts: close");
            }
            if (step.name == "transfer daemon") expected.push_back(" INFO Start transferd: transferd::server: new");
        }
        expected.push_back(kSetupFinished);
        expected.push_back(" INFO orvane_desktop: Stop requested signal=" + std::to_string(sig) + "\n");
        expected.push_back(" INFO App shutdown: ov_core::app: new");
        expected.push_back(" INFO App shutdown: orvane_desktop: Shutting down reset=false\n");
        for (const auto& step : app::stop_steps()) {
            expected.push_back(" INFO App shutdown: orvane_desktop: Stopping " + std::string(step.name) + "\n");
            if (step.name == "JSON-RPC server") expected.push_back(" INFO App shutdown:Rpc server shutdown: rpc_api: new");
            if (step.name == "transfer daemon") {
                expected.push_back(" INFO App shutdown: transferd::server: transferd shutdown started\n");
                expected.push_back(" INFO App shutdown: transferd::server: transferd shutdown finished\n");
            }
        }
        expected.push_back(" INFO App shutdown: orvane_desktop: Shutdown finished\n");
        expected.push_back(" INFO App shutdown: ov_core::app: close");
        expect_in_order(log, expected);
        // The server is stopped once, by its step; nothing stops it again after the routine.
        EXPECT_EQ(count_of(log, "Rpc server shutdown: rpc_api: new"), 1u) << log;
        // No session bus: the secret store is unusable, which the start passes over without a word.
        // The only problems are the online services this sandbox cannot reach: the help centre's
        // table of contents, and the updater, which refuses a program that is not an AppImage.
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            if (line.find(" ERROR ") == std::string::npos && line.find(" WARN ") == std::string::npos) continue;
            const bool offline = line.find(" http_client::logging: Request failed") != std::string::npos ||
                                 line.find(" help_center: Failed to load help center table of contents") != std::string::npos ||
                                 line.find("auto_update: Auto updater failed: Automatic updates not supported for current OS") !=
                                     std::string::npos;
            EXPECT_TRUE(offline) << line;
        }

        // Closed cleanly: the write-ahead log was folded back, and every migration is recorded.
        EXPECT_FALSE(fs::exists(box.database().string() + "-wal"));
        auto tables = query_column(box.database(), "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
        EXPECT_EQ(tables, (std::vector<std::string>{"_orvane_migrations", "entries", "file_sync_state", "kv_store",
                                                    "package_download_state", "transfers"}));
        EXPECT_EQ(query_column(box.database(), "SELECT count(*) FROM _orvane_migrations WHERE success"),
                  std::vector<std::string>{"4"});
        // An ordinary exit deletes nothing.
        EXPECT_TRUE(fs::exists(box.app_dir() / "orvane.conf"));
    }
}

TEST(Program, SettingsFileAndAdministratorValuesReachTheDaemonFiles) {
    Sandbox box;
    const std::string settings = R"({
  "accounts": [],
  "settings": {
    "bandwidth": {"upload_limit": 2500, "upload_limit_enabled": true, "download_limit": 900},
    "logging": {"level": "debug"}
  }
})";
    write_file(box.app_dir() / "settings.json", settings);
    // The administrator's enforced value wins over the user's download limit.
    write_file(box.app_dir() / "defaults.json",
               "{enforced: {bandwidth: {download_limit: 640, download_limit_enabled: true}}}");
    Program program(box.env());
    ASSERT_TRUE(eventually([&] { return setup_finished(box); })) << read_file(box.log());

    std::string conf = read_file(box.app_dir() / "orvane.conf");
    EXPECT_NE(conf.find("<trunk><id>1</id><mcast_iface_address>127.0.0.1</mcast_iface_address><on>true</on>"
                        "<capacity><schedule format=\"ranges\">2500</schedule>"),
              std::string::npos)
        << conf;
    EXPECT_NE(conf.find("<trunk><id>2</id><mcast_iface_address>127.0.0.1</mcast_iface_address><on>true</on>"
                        "<capacity><schedule format=\"ranges\">640</schedule>"),
              std::string::npos)
        << conf;
    // The daemon is started with the level from the user settings.
    EXPECT_EQ(nlohmann::json::parse(read_file(box.daemon_file()))["log_level"], "debug");

    program.signal(SIGTERM);
    ASSERT_EQ(program.wait_exit(60s), std::optional<int>(0)) << program.end_text();
    // Starting and stopping reads the settings file but never rewrites it.
    EXPECT_EQ(read_file(box.app_dir() / "settings.json"), settings);
    expect_in_order(read_file(box.log()), {"Admin settings file found", kSetupFinished, "Shutdown finished"});
}

TEST(Program, DamagedSettingsAndDatabaseFilesDoNotStopTheStart) {
    Sandbox box;
    write_file(box.app_dir() / "settings.json", "{ not json");
    // A folder where the database file should be: the program runs on the in-memory database.
    fs::create_directories(box.database());
    Program program(box.env());
    ASSERT_TRUE(eventually([&] { return setup_finished(box); })) << read_file(box.log());
    program.signal(SIGTERM);
    ASSERT_EQ(program.wait_exit(60s), std::optional<int>(0)) << program.end_text();

    const std::string log = read_file(box.log());
    expect_in_order(log, {" ERROR db: Failed to connect to database file[" + box.database().string() + "]: ",
                          "  WARN db: Opening fallback in-memory database\n",
                          " ERROR user_settings: Failed to load user settings: ", kSetupFinished,
                          "transferd shutdown finished", "Shutdown finished"});
    EXPECT_EQ(read_file(box.app_dir() / "settings.json"), "{ not json");
    // The defaults: both limits off.
    std::string conf = read_file(box.app_dir() / "orvane.conf");
    EXPECT_EQ(conf.find("<on>true</on>"), std::string::npos) << conf;
}

// Where the program's standard output goes.
enum class Stdout { Pipe, File, Terminal };

// Starts the program with stdout on a pipe (or a file, or a terminal), stops it once `marker` appeared
// there (or in `watch_file`); returns what it wrote to stdout.
std::string run_with_stdout(const Sandbox& box, const std::vector<std::string>& env, const std::string& marker,
                            const fs::path& watch_file = {}, Stdout kind = Stdout::Pipe) {
    int out_fd = -1, read_fd = -1;
    const fs::path out_file = box.root() / "stdout.txt";
    if (kind == Stdout::Pipe) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return {};
        read_fd = fds[0];
        out_fd = fds[1];
    } else if (kind == Stdout::File) {
        out_fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        read_fd = ::open(out_file.c_str(), O_RDONLY | O_CLOEXEC);
    } else {
        read_fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (read_fd < 0 || grantpt(read_fd) != 0 || unlockpt(read_fd) != 0) return {};
        out_fd = ::open(ptsname(read_fd), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    if (out_fd < 0 || read_fd < 0) return {};
    std::string out;
    {
        Program program(env, out_fd);
        close(out_fd);
        fcntl(read_fd, F_SETFL, O_NONBLOCK);
        // A terminal whose last writer has gone answers EIO: all was read.
        auto drain = [&] {
            char buf[512];
            ssize_t n;
            while ((n = read(read_fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        };
        eventually([&] {
            drain();
            return watch_file.empty() ? out.find(marker) != std::string::npos
                                      : read_file(watch_file).find(marker) != std::string::npos;
        });
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait_exit(60s), std::optional<int>(0)) << program.end_text();
        drain();
    }
    close(read_fd);
    return out;
}

// Colours only on a terminal, and not even there with NO_COLOR (whatever its value): a log sent to
// a file or a pipe is plain text.
TEST(Program, StdoutIsColouredOnlyOnATerminalWithoutNoColor) {
    struct Case {
        const char* name;
        Stdout kind;
        std::vector<std::string> extra_env;
        bool coloured;
    };
    const Case cases[] = {
        {"terminal", Stdout::Terminal, {}, true},
        {"pipe", Stdout::Pipe, {}, false},
        {"file", Stdout::File, {}, false},
        {"terminal with NO_COLOR", Stdout::Terminal, {"NO_COLOR="}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        std::vector<std::string> extra = {"ORVANE_LOG_STDOUT="};
        extra.insert(extra.end(), c.extra_env.begin(), c.extra_env.end());
        std::string out = run_with_stdout(box, box.env(false, extra), "Application setup finished", {}, c.kind);
        EXPECT_NE(out.find("========== Starting Zelmora Orvane for desktop =========="), std::string::npos) << out;
        EXPECT_NE(out.find("Shutdown finished"), std::string::npos) << out;
        if (c.coloured) {
            EXPECT_NE(out.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
            EXPECT_NE(out.find(" INFO orvane_desktop: Application setup finished"), std::string::npos) << out;
        }
        EXPECT_FALSE(fs::exists(box.app_dir() / "logs" / "zelmora-orvane-desktop.log"));
    }
}

TEST(Program, LogFileVariableWinsOverStdout) {
    Sandbox box;
    std::string out = run_with_stdout(box, box.env(true, {"ORVANE_LOG_STDOUT=1"}), "Starting Zelmora Orvane", box.log());
    EXPECT_EQ(out.find("Starting"), std::string::npos);
    std::string text = read_file(box.log());
    EXPECT_NE(text.find("Starting Zelmora Orvane"), std::string::npos);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    // The stop came during the start: no step starts after it, and the exit routine stops what started.
    const bool finished = text.find(kSetupFinished) != std::string::npos;
    expect_in_order(text, {finished ? kSetupFinished : std::string(" INFO orvane_desktop: Application setup stopped\n"),
                           "Stop requested signal=15", "Shutdown finished"});
}

TEST(Program, FurtherStopSignalsDuringTheShutdownAreIgnored) {
    Sandbox box;
    Program program(box.env());
    ASSERT_TRUE(eventually([&] { return setup_finished(box); })) << read_file(box.log());
    program.signal(SIGTERM);
    program.signal(SIGINT);
    program.signal(SIGTERM);
    ASSERT_EQ(program.wait_exit(60s), std::optional<int>(0)) << program.end_text();
    const std::string log = read_file(box.log());
    auto count = [&](const std::string& s) {
        std::size_t n = 0;
        for (auto at = log.find(s); at != std::string::npos; at = log.find(s, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("Stop requested"), 1u) << log;
    EXPECT_EQ(count("Shutting down"), 1u) << log;
    EXPECT_EQ(count("transferd shutdown started"), 1u) << log;
}

TEST(Program, DefaultLogFileIsInTheLogsFolder) {
    Sandbox box;
    Program program(box.env(false));
    const fs::path log = box.app_dir() / "logs" / "zelmora-orvane-desktop.log";
    ASSERT_TRUE(eventually([&] { return read_file(log).find(kSetupFinished) != std::string::npos; }));
    // The program runs from the build tree, and says so.
    EXPECT_NE(read_file(log).find("Install details kind=\"build\""), std::string::npos) << read_file(log);
    program.signal(SIGTERM);
    ASSERT_EQ(program.wait_exit(60s), std::optional<int>(0)) << program.end_text();
    EXPECT_NE(read_file(log).find("Shutdown finished"), std::string::npos);
}

enum class Stream { Out, Err };

// Runs the program with `args` to its end; returns its exit code and what it wrote to `stream`.
std::pair<std::optional<int>, std::string> run_capturing(const std::vector<std::string>& env, Stream stream,
                                                         const std::vector<std::string>& args = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {std::nullopt, {}};
    std::string text;
    std::optional<int> code;
    {
        Program program(env, stream == Stream::Out ? fds[1] : -1, stream == Stream::Err ? fds[1] : -1, args);
        close(fds[1]);
        char buf[256];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
        code = program.wait_exit(60s);
    }
    close(fds[0]);
    return {code, text};
}

// "--help" and "--version" answer and end with 0 before anything starts: no folder, log, lock,
// window or server, and a running instance never hears of them (no second start is handed over).
TEST(Program, HelpAndVersionAnswerAndEndBeforeAnythingStarts) {
    struct Case {
        std::vector<std::string> args;
        std::string pattern;
    };
    const std::string usage = "Usage: orvane-desktop \\[LINK\\]\n       orvane-desktop --help \\| --version\n[\\s\\S]*orvane-desktop\\(1\\)\\.\n";
    const std::string version = "orvane-desktop [0-9]+\\.[0-9]+\\.[0-9]+ \\(build [0-9]+, commit [0-9a-f]+\\)\n";
    const Case cases[] = {
        {{"--help"}, usage},
        {{"-h"}, usage},
        {{"--help", "orvane://open?session_id=s&app_id=a"}, usage},
        {{"--version"}, version},
        {{"-V"}, version},
    };
    Sandbox box;
    // A display the program would open a window on, were it to start.
    testutil::Xvfb x;
    const auto env = box.env(true, {"DISPLAY=" + x.display()});
    auto run_cases = [&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.args.front());
            auto [code, out] = run_capturing(env, Stream::Out, c.args);
            EXPECT_EQ(code, std::optional<int>(0));
            EXPECT_TRUE(std::regex_match(out, std::regex(c.pattern))) << out;
        }
    };
    run_cases();
    EXPECT_FALSE(fs::exists(box.app_dir()));
    EXPECT_FALSE(fs::exists(box.runtime_folder()));
    EXPECT_FALSE(fs::exists(box.log()));
    EXPECT_TRUE(fs::is_empty(box.root() / "data"));

    // With the program running, they still answer for themselves.
    Program first(box.env());
    ASSERT_TRUE(eventually([&] { return setup_finished(box); })) << read_file(box.log());
    run_cases();
    first.signal(SIGTERM);
    ASSERT_EQ(first.wait_exit(60s), std::optional<int>(0)) << first.end_text();
    EXPECT_EQ(read_file(box.log()).find("Second instance started"), std::string::npos) << read_file(box.log());
}

TEST(Program, StartFailuresEndWithTheirExitCodes) {
    struct Case {
        const char* name;
        std::vector<std::string> extra_env;
        bool block_config_folder;
        int code;
        std::string stderr_start;
        bool log_to_file = true;
    };
    const Case cases[] = {
        // A stop before the application runs.
        {"bad span level", {"ORVANE_SPAN_LEVEL=verbose"}, false, 101, "Cannot parse ORVANE_SPAN_LEVEL"},
        {"zero span level", {"ORVANE_SPAN_LEVEL=0"}, false, 101, "Cannot parse ORVANE_SPAN_LEVEL"},
        {"empty log file", {"ORVANE_LOG_FILE="}, false, 101, "ORVANE_LOG_FILE is set but empty: unset it", false},
        // An error of the main body.
        {"config folder is a file", {}, true, 1, "Error: Failed to create directory "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        if (c.block_config_folder) write_file(box.app_dir(), "not a folder");
        auto [code, err] = run_capturing(box.env(c.log_to_file, c.extra_env), Stream::Err);
        EXPECT_EQ(code, std::optional<int>(c.code));
        EXPECT_EQ(err.rfind(c.stderr_start, 0), 0u) << err;
        if (c.block_config_folder) { EXPECT_NE(err.find(box.app_dir().string() + ": "), std::string::npos) << err; }
        // Nothing was started, and no log was written.
        EXPECT_FALSE(fs::exists(box.database()));
        EXPECT_TRUE(box.daemon_file().empty());
        EXPECT_FALSE(fs::exists(box.log()));
    }
}

// A start that is to stop by itself: its standard error goes to a file (a program that did not stop
// could hold a pipe open for good). Its exit code (nullopt when it still ran at the limit, then killed),
// how it ended and what it said.
struct Ended {
    std::optional<int> code;
    std::string how;
    std::string said;
};
Ended run_to_end(const Sandbox& box, const std::vector<std::string>& env, std::chrono::seconds limit = 60s) {
    const fs::path stderr_file = box.root() / "stderr.txt";
    const int err_fd = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Program program(env, -1, err_fd);
    if (err_fd >= 0) ::close(err_fd);
    Ended ended;
    ended.code = program.wait_exit(limit);
    ended.how = program.end_text();
    ended.said = read_file(stderr_file);
    return ended;
}

// A log file the person names is the user's alone whatever its mode was (the program appends to it);
// one of another user stops the start with 101, untouched; a device such as /dev/null is written as
// it is, its mode left alone.
TEST(Program, ANamedLogFileIsMadePrivateAndOneOfAnotherUserIsRefused) {
    const auto mode = [](const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode;
    };
    {
        SCOPED_TRACE("an existing file readable by others");
        Sandbox box;
        write_file(box.log(), "an earlier line\n");
        ::chmod(box.log().c_str(), 0644);
        Program program(box.env());
        ASSERT_TRUE(eventually([&] { return setup_finished(box); })) << read_file(box.log());
        EXPECT_EQ(mode(box.log()) & 07777, 0600u);
        program.signal(SIGTERM);
        ASSERT_EQ(program.wait_exit(60s), std::optional<int>(0)) << program.end_text();
        EXPECT_EQ(read_file(box.log()).rfind("an earlier line\n", 0), 0u);
    }
    {
        SCOPED_TRACE("/dev/null");
        Sandbox box;
        const mode_t before = mode("/dev/null");
        Program program(box.env(false, {"ORVANE_LOG_FILE=/dev/null"}));
        ASSERT_TRUE(eventually([&] { return !box.daemon_file().empty() && fs::exists(box.daemon_file()); }));
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait_exit(60s), std::optional<int>(0)) << program.end_text();
        EXPECT_EQ(mode("/dev/null"), before);
        EXPECT_TRUE(S_ISCHR(mode("/dev/null")));
    }
    {
        SCOPED_TRACE("a FIFO that no process reads");
        Sandbox box;
        const fs::path fifo = box.root() / "pipe.log";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const Ended ended = run_to_end(box, box.env(false, {"ORVANE_LOG_FILE=" + fifo.string()}), 30s);
        EXPECT_EQ(ended.code, std::optional<int>(101)) << ended.how;
        EXPECT_EQ(ended.said.rfind("Failed to open log file " + fifo.string() + ": " + fifo.string() + " is a FIFO that no process reads", 0), 0u)
            << ended.said;
        EXPECT_TRUE(box.daemon_file().empty());
    }
    {
        SCOPED_TRACE("/dev/stderr when standard error is a socket");
        Sandbox box;
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        Program program(box.env(false, {"ORVANE_LOG_FILE=/dev/stderr"}), -1, sv[0]);
        ::close(sv[0]);
        std::string got;
        const auto receive = [&] {
            char buf[4096];
            for (ssize_t n; (n = ::recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;) got.append(buf, static_cast<std::size_t>(n));
            return got.find(kSetupFinished) != std::string::npos;
        };
        EXPECT_TRUE(eventually(receive)) << got.substr(0, 2000);
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait_exit(60s), std::optional<int>(0)) << program.end_text() << got.substr(0, 2000);
        ::close(sv[1]);
    }
    if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs root to make";
    {
        SCOPED_TRACE("the default log a link of another user, as root");
        Sandbox box;
        const fs::path victim = box.root() / "roots.conf";
        write_file(victim, "root's own\n");
        ::chmod(victim.c_str(), 0644);
        const fs::path link = box.app_dir() / "logs" / "zelmora-orvane-desktop.log";
        fs::create_directories(link.parent_path());
        fs::create_symlink(victim, link);
        const passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        ASSERT_EQ(::lchown(link.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        const Ended ended = run_to_end(box, box.env(false));
        EXPECT_EQ(ended.code, std::optional<int>(101)) << ended.how;
        EXPECT_EQ(ended.said.rfind("Failed to open log file " + link.string() + ": " + link.string() + " is a link of another user (uid " +
                                std::to_string(nobody->pw_uid) + "), and a program run as root follows only root's links",
                            0),
                  0u)
            << ended.said;
        EXPECT_EQ(read_file(victim), "root's own\n");
        EXPECT_EQ(mode(victim) & 07777, 0644u);
        EXPECT_TRUE(box.daemon_file().empty());
    }
    {
        SCOPED_TRACE("a file of another user");
        Sandbox box;
        write_file(box.log(), "theirs\n");
        ::chmod(box.log().c_str(), 0644);
        const passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        ASSERT_EQ(::chown(box.log().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        const Ended ended = run_to_end(box, box.env());
        EXPECT_EQ(ended.code, std::optional<int>(101)) << ended.how;
        const std::string& err = ended.said;
        EXPECT_EQ(err.rfind("Failed to open log file " + box.log().string() + ": the file belongs to another user", 0), 0u) << err;
        // What to do about it.
        EXPECT_NE(err.find("give it back to yourself (chown) or remove it, or set ORVANE_LOG_FILE to a file of your own"),
                  std::string::npos)
            << err;
        EXPECT_EQ(read_file(box.log()), "theirs\n");
        EXPECT_EQ(mode(box.log()) & 07777, 0644u);
        struct stat st {};
        ASSERT_EQ(::stat(box.log().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, nobody->pw_uid);
        EXPECT_FALSE(fs::exists(box.database()));
        EXPECT_TRUE(box.daemon_file().empty());
    }
    {
        SCOPED_TRACE("a link of another user in a shared folder");
        Sandbox box;
        const fs::path shared = box.root() / "shared";
        fs::create_directories(shared);
        ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
        const fs::path target = box.root() / "roots.conf";
        write_file(target, "root's own\n");
        ::chmod(target.c_str(), 0644);
        const fs::path link = shared / "orvane.log";
        fs::create_symlink(target, link);
        const passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        ASSERT_EQ(::lchown(link.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        const Ended ended = run_to_end(box, box.env(false, {"ORVANE_LOG_FILE=" + link.string()}));
        EXPECT_EQ(ended.code, std::optional<int>(101)) << ended.how;
        const std::string& err = ended.said;
        EXPECT_EQ(err.rfind("Failed to open log file " + link.string() + ": " + link.string() + " is a link of another user", 0), 0u)
            << err;
        EXPECT_EQ(read_file(target), "root's own\n");
        EXPECT_EQ(mode(target) & 07777, 0644u);
        EXPECT_TRUE(box.daemon_file().empty());
    }
}

// Every file and folder the program creates under its configuration folder and its runtime folder is
// the user's alone, whatever the umask; the sync folder is user content and keeps the umask.
TEST(Program, FilesItCreatesAreTheUsersAlone) {
    Sandbox box;
    write_file(box.app_dir() / "settings.json", R"({"settings": {"bandwidth": {"upload_limit_enabled": true}}})");
    fs::permissions(box.app_dir() / "settings.json", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(box.app_dir(), fs::perms::owner_all);
    const mode_t old_umask = ::umask(022);
    Program program(box.env(false));
    ::umask(old_umask);
    const fs::path log = box.app_dir() / "logs" / "zelmora-orvane-desktop.log";
    ASSERT_TRUE(eventually([&] { return read_file(log).find(kSetupFinished) != std::string::npos; })) << read_file(log);
    ASSERT_TRUE(fs::exists(box.app_dir() / "orvane.conf"));
    ASSERT_TRUE(fs::exists(box.database().string() + "-wal"));

    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        std::size_t files = 0;
        for (const fs::path& root : {box.app_dir(), box.runtime_folder()}) {
            struct stat st {};
            ASSERT_EQ(::lstat(root.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u) << root;
            for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
                if (it->path() == box.app_dir() / "sync") {
                    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
                    EXPECT_EQ(st.st_mode & 0777, 0755u);
                    it.disable_recursion_pending();
                    continue;
                }
                ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 0777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << it->path();
                files += S_ISREG(st.st_mode);
            }
        }
        EXPECT_GE(files, 3u);
    };
    check("running");
    program.signal(SIGTERM);
    ASSERT_EQ(program.wait_exit(60s), std::optional<int>(0)) << program.end_text();
    check("stopped");
    // Nothing was wider, so nothing was narrowed.
    EXPECT_EQ(read_file(log).find("Restricted files and folders"), std::string::npos);
}

// Files and folders a former version left readable by others are narrowed at start, with one line.
TEST(Program, WiderExistingFilesAreNarrowedAtStart) {
    Sandbox box;
    write_file(box.app_dir() / "settings.json", R"({"settings": {}})");
    fs::create_directories(box.app_dir() / "logs");
    fs::create_directories(box.app_dir() / "sync" / "shared");
    for (const auto& p : {box.app_dir(), box.app_dir() / "logs", box.app_dir() / "sync" / "shared"}) ::chmod(p.c_str(), 0755);
    ::chmod((box.app_dir() / "settings.json").c_str(), 0644);
    // A settings write cut short by a crash left its temporary folder; a folder of another name stays.
    write_file(box.app_dir() / ".tmpQ7x2Lk" / "temp_file", R"({"settings": {}})");
    write_file(box.app_dir() / ".tmp-mine" / "temp_file", "x");
    Program program(box.env());
    ASSERT_TRUE(eventually([&] { return setup_finished(box); })) << read_file(box.log());
    program.signal(SIGTERM);
    ASSERT_EQ(program.wait_exit(60s), std::optional<int>(0)) << program.end_text();
    auto mode = [](const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_mode & 0777;
    };
    EXPECT_EQ(mode(box.app_dir()), 0700u);
    EXPECT_EQ(mode(box.app_dir() / "logs"), 0700u);
    EXPECT_EQ(mode(box.app_dir() / "settings.json"), 0600u);
    EXPECT_EQ(mode(box.app_dir() / "sync" / "shared"), 0755u);
    const std::string text = read_file(box.log());
    const std::string line = " INFO orvane_desktop: Restricted files and folders to the user alone count=";
    ASSERT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line), text.rfind(line));
    EXPECT_NE(text.find((box.app_dir() / "settings.json").string()), std::string::npos);
    EXPECT_FALSE(fs::exists(box.app_dir() / ".tmpQ7x2Lk"));
    EXPECT_TRUE(fs::exists(box.app_dir() / ".tmp-mine" / "temp_file"));
    EXPECT_NE(text.find(" INFO settings::settings_store: Removed temporary folders of interrupted settings writes count=1\n"),
              std::string::npos);
}

// An administrator file with bytes that are not UTF-8, at debug level: the program keeps running, the
// log names the file, and the user's own settings hold.
TEST(Program, AdministratorFileThatIsNotUtf8IsRefusedAndTheUserSettingsHold) {
    Sandbox box;
    write_file(box.app_dir() / "settings.json",
               R"({"settings": {"bandwidth": {"upload_limit": 2500, "upload_limit_enabled": true}}})");
    write_file(box.app_dir() / "defaults.json", "{\"defaults\": {\"download_dir\": \"/data/\xC0\xAF\"}}");
    Program program(box.env(true, {"ORVANE_LOG=debug"}));
    ASSERT_TRUE(eventually([&] { return setup_finished(box); })) << read_file(box.log());
    std::string conf = read_file(box.app_dir() / "orvane.conf");
    EXPECT_NE(conf.find("<capacity><schedule format=\"ranges\">2500</schedule>"), std::string::npos) << conf;
    program.signal(SIGTERM);
    ASSERT_EQ(program.wait_exit(60s), std::optional<int>(0)) << program.end_text();
    const std::string text = read_file(box.log());
    EXPECT_NE(text.find(" ERROR Load settings: user_settings::admin: Failed to build admin settings from sources: invalid "
                        "unicode code point at line 1 column 37 in " +
                        (box.app_dir() / "defaults.json").string() + "\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Failed to load user settings"), std::string::npos) << text;
    EXPECT_EQ(text.find('\xC0'), std::string::npos);
}

TEST(Program, SecondStartsHandTheirArgumentsToTheRunningInstanceAndEnd) {
    Sandbox box;
    Program first(box.env());
    ASSERT_TRUE(eventually([&] { return setup_finished(box); })) << read_file(box.log());
    const auto daemons = children_named(first.pid(), "transferd");
    ASSERT_EQ(daemons.size(), 1u);

    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {{"orvane://x?session_id=s&app_id=a"}, "Second instance started args=2 deep_link=true\n"},
        {{"ORVANE:open"}, "Second instance started args=2 deep_link=true\n"},
        // Two arguments after the program path, or another scheme: no link.
        {{"orvane://x", "more"}, "Second instance started args=3 deep_link=false\n"},
        {{"https://example.com"}, "Second instance started args=2 deep_link=false\n"},
        {{}, "Second instance started args=1 deep_link=false\n"},
        // Not UTF-8: a file name of raw bytes is handed over; a link of raw bytes is no link.
        {{"/home/u/caf\xE9.txt"}, "Second instance started args=2 deep_link=false\n"},
        {{"orvane://x?session_id=\xFF&app_id=a"}, "Second instance started args=2 deep_link=false\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::size_t before = count_of(read_file(box.log()), c.line);
        Program second(box.env(), -1, -1, c.args);
        EXPECT_EQ(second.wait_exit(60s), std::optional<int>(0)) << second.end_text();
        EXPECT_TRUE(eventually([&] { return count_of(read_file(box.log()), c.line) == before + 1; }))
            << read_file(box.log());
    }
    // The second starts started nothing of their own and logged nothing; the link is never logged.
    std::string log = read_file(box.log());
    EXPECT_EQ(count_of(log, "========== Starting Zelmora Orvane for desktop"), 1u);
    EXPECT_EQ(log.find("session_id"), std::string::npos);
    EXPECT_EQ(log.find("Refused a second start"), std::string::npos);
    EXPECT_EQ(log.find("orvane://x?"), std::string::npos);

    // A hand-over it cannot read (raw bytes in the text, as an earlier build sent them) is refused at
    // once, with one line in the log.
    {
        int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, (box.runtime_folder() / "instance.sock").c_str());
        ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        const std::string line = "{\"args\":[\"orvane-desktop\",\"caf\xE9\"],\"cwd\":\"/\"}\n";
        ASSERT_EQ(::send(s, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
        timeval tv{60, 0};
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string answer;
        char c = 0;
        while (::recv(s, &c, 1, 0) == 1 && c != '\n') answer += c;
        ::close(s);
        EXPECT_EQ(answer, "refused");
        EXPECT_TRUE(eventually([&] { return count_of(read_file(box.log()), "Refused a second start") == 1; }))
            << read_file(box.log());
    }
    EXPECT_EQ(children_named(first.pid(), "transferd"), daemons);

    first.signal(SIGTERM);
    ASSERT_EQ(first.wait_exit(60s), std::optional<int>(0)) << first.end_text();
    // Lock and socket go with the instance.
    EXPECT_FALSE(fs::exists(box.runtime_folder() / "instance.sock"));
    EXPECT_FALSE(fs::exists(box.runtime_folder() / "instance.lock"));
}

TEST(Program, AKilledInstanceLeavesNoDaemonAndTheNextStartTakesOver) {
    Sandbox box;
    pid_t daemon = 0;
    {
        Program first(box.env());
        ASSERT_TRUE(eventually([&] { return setup_finished(box); })) << read_file(box.log());
        auto daemons = children_named(first.pid(), "transferd");
        ASSERT_EQ(daemons.size(), 1u);
        daemon = daemons[0];
        first.signal(SIGKILL);
        EXPECT_EQ(first.wait_exit(60s), std::nullopt);
    }
    EXPECT_TRUE(eventually([&] { return process_ended(daemon); }));
    // What the killed instance left: its socket (and lock file).
    EXPECT_TRUE(fs::exists(box.runtime_folder() / "instance.sock"));

    Program next(box.env(), -1, -1, {"orvane://x?session_id=s&app_id=a"});
    ASSERT_TRUE(eventually([&] { return count_of(read_file(box.log()), app::kSetupFinished.data()) == 2; }))
        << read_file(box.log());
    // It is the first instance now: a later start reaches it.
    Program second(box.env(), -1, -1, {"orvane://y"});
    EXPECT_EQ(second.wait_exit(60s), std::optional<int>(0)) << second.end_text();
    EXPECT_TRUE(eventually([&] { return read_file(box.log()).find("Second instance started args=2 deep_link=true") != std::string::npos; }));
    next.signal(SIGTERM);
    EXPECT_EQ(next.wait_exit(60s), std::optional<int>(0)) << next.end_text();
}

// The environment with `name` set to `value`, or removed with nullopt.
std::vector<std::string> with_env(std::vector<std::string> env, const std::string& name, std::optional<std::string> value) {
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
    if (value) env.push_back(name + "=" + *value);
    return env;
}

// A stand-in Secret Service on a private bus whose unlock prompt nobody answers; `record` lists the
// methods called ("Prompt" once the program waits for the prompt).
class UnansweredKeyring {
public:
    explicit UnansweredKeyring(const fs::path& dir) : bus_(dir / "bus"), record_(dir / "keyring.txt") {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = testutil::spawn_process({"/usr/bin/python3", std::string(OV_SOURCE_DIR) + "/tests/app/data/secret_service_prompt.py",
                                        record_.string()},
                                       fds[1], {"DBUS_SESSION_BUS_ADDRESS=" + bus_.address()});
        ::close(fds[1]);
        ready_ = testutil::first_line(fds[0], 20s) == "ready";
        ::close(fds[0]);
    }
    ~UnansweredKeyring() { testutil::stop_process(pid_); }
    bool ready() const { return ready_; }
    const std::string& address() const { return bus_.address(); }
    std::size_t prompts() const { return count_of(read_file(record_), "Prompt\n"); }

private:
    testutil::SessionBus bus_;
    fs::path record_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

TEST(Program, WithADisplayAndNoSessionBusTheStartGoesOnWithTheSecretStoreUnusable) {
    testutil::Xvfb x;
    ASSERT_TRUE(x.ok());
    Sandbox box;
    auto env = with_env(box.env(), "DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    env = with_env(env, "DISPLAY", x.display());
    env = with_env(env, "NO_AT_BRIDGE", "1");
    env = with_env(env, "GSETTINGS_BACKEND", "memory");
    Program program(env);
    ASSERT_GT(program.pid(), 0);
    // Well within the start's limit for the credential store: it was never waited for.
    ASSERT_TRUE(eventually([&] { return setup_finished(box); }, 40s)) << read_file(box.log());
    const std::string log = read_file(box.log());
    EXPECT_NE(log.find(" INFO secrets::keychain: No session bus: the credential store is unusable for this run\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("No keychain access: transfers are kept without their secrets."), std::string::npos);
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(30s), std::optional<int>(0)) << program.end_text();
}

TEST(Program, AStopSignalWhileTheSecretStoreWaitsEndsTheStartAndStopsOnlyWhatStarted) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        Sandbox box;
        UnansweredKeyring keyring(box.root());
        ASSERT_TRUE(keyring.ready());
        Program program(with_env(box.env(), "DBUS_SESSION_BUS_ADDRESS", keyring.address()));
        ASSERT_GT(program.pid(), 0);
        ASSERT_TRUE(eventually([&] { return keyring.prompts() == 1; }, 30s)) << read_file(box.log());
        program.signal(sig);
        // Far less than the 60 s the start would give the prompt.
        ASSERT_EQ(program.wait_exit(20s), std::optional<int>(0)) << program.end_text() << "\n" << read_file(box.log());
        const std::string log = read_file(box.log());
        expect_in_order(log, {" INFO orvane_desktop: Starting secret store\n", " INFO orvane_desktop: Application setup stopped\n",
                              " INFO orvane_desktop: Stop requested signal=" + std::to_string(sig) + "\n",
                              "orvane_desktop: Stopping settings file store\n", "orvane_desktop: Stopping database\n",
                              "orvane_desktop: Shutdown finished\n"});
        for (const char* absent : {"Starting user settings", "Stopping JSON-RPC server", "Stopping transfer daemon",
                                   "Stopping transfer manager", kSetupFinished.c_str()})
            EXPECT_EQ(log.find(absent), std::string::npos) << absent;
        EXPECT_TRUE(box.daemon_file().empty());
        EXPECT_EQ(keyring.prompts(), 1u);
    }
}

TEST(Program, AnUnlockPromptNobodyAnswersLeavesTheSecretStoreUnusableAfterTheLimit) {
    Sandbox box;
    UnansweredKeyring keyring(box.root());
    ASSERT_TRUE(keyring.ready());
    auto env = with_env(box.env(), "DBUS_SESSION_BUS_ADDRESS", keyring.address());
    Program program(with_env(env, "ORVANE_SECRET_STORE_START_LIMIT", "2"));
    ASSERT_TRUE(eventually([&] { return setup_finished(box); }, 40s)) << read_file(box.log());
    program.signal(SIGTERM);
    ASSERT_EQ(program.wait_exit(30s), std::optional<int>(0)) << program.end_text();
    const std::string log = read_file(box.log());
    expect_in_order(log, {" INFO orvane_desktop: Starting secret store\n",
                          " WARN secrets::keychain: The credential store did not answer within 2 s; it is unusable for this run\n",
                          "No keychain access: transfers are kept without their secrets.", kSetupFinished,
                          "No keychain access, transfers are saved without their secrets.", "Shutdown finished"});
    // Asked once: nothing later went back to the store.
    EXPECT_EQ(keyring.prompts(), 1u);
}

TEST(Program, LaunchFoldersOfKilledRunsGoWithTheNextStart) {
    Sandbox box;
    auto launch_folders = [&] {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(box.runtime_folder(), ec))
            if (e.path().filename().string().starts_with("launch-")) out.push_back(e.path());
        return out;
    };
    for (int run = 1; run <= 11; ++run) {
        SCOPED_TRACE(run);
        Program program(box.env());
        ASSERT_TRUE(eventually([&] { return count_of(read_file(box.log()), kSetupFinished) == static_cast<std::size_t>(run); }))
            << read_file(box.log());
        // The running instance's own folder, and nothing left by the killed ones.
        auto folders = launch_folders();
        ASSERT_EQ(folders.size(), 1u);
        EXPECT_EQ(folders[0] / "transferd.json", box.daemon_file());
        if (run == 11) {
            program.signal(SIGTERM);
            EXPECT_EQ(program.wait_exit(30s), std::optional<int>(0)) << program.end_text();
            break;
        }
        program.signal(SIGKILL);
        EXPECT_EQ(program.wait_exit(10s), std::nullopt);
    }
    EXPECT_TRUE(launch_folders().empty());
    EXPECT_NE(read_file(box.log()).find("Removed launch folders of earlier runs count=1"), std::string::npos);
}

// A page that starts `count` uploads the moment the program's "http.uri" appears; answers the
// transfers' identifiers.
std::vector<std::string> start_burst(const Sandbox& box, const fs::path& source, int count) {
    testutil::RpcPage page(box.app_dir());
    EXPECT_TRUE(page.connect());
    std::vector<std::string> ids;
    for (const auto& a : page.start_uploads(source, count)) {
        EXPECT_TRUE(a && a->contains("result")) << (a ? a->dump() : "no answer");
        if (a && a->contains("result")) ids.push_back((*a)["result"]["uuid"].get<std::string>());
    }
    return ids;
}

// The statuses of the page's transfers, with the failure text of failed ones ("failed: <text>").
std::map<std::string, std::string> burst_statuses(const Sandbox& box) {
    testutil::RpcPage page(box.app_dir());
    if (!page.connect()) return {};
    return page.statuses();
}

void trust_the_burst_page(const Sandbox& box) { testutil::trust_the_page(box.app_dir()); }

fs::path install_with_daemon(const fs::path& folder, const std::string& daemon) {
    return testutil::install_with_daemon(OV_APP_EXE, folder, daemon);
}

TEST(Program, TransfersStartedBeforeTheDaemonListensAllRunAlsoAfterARestart) {
    Sandbox box;
    trust_the_burst_page(box);
    const fs::path remote = box.root() / "remote";
    fs::create_directories(remote);
    const fs::path source = box.root() / "home" / "payload.bin";
    write_file(source, std::string(64 * 1024, 'p'));
    // The stand-in daemon, started only once the test releases it: every start below is made
    // while the daemon does not listen yet.
    const fs::path release = box.root() / "release";
    const auto program_path = install_with_daemon(
        box.root() / "install", "while [ ! -e '" + release.string() + "' ]; do sleep 0.02; done\nexec '" +
                                    std::string(TRANSFERD_STANDIN) + "' \"$@\"\n");
    const auto env = with_env(box.env(), "TRANSFERD_REMOTE_ROOT", remote.string());
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        fs::remove(release);
        Program program(env, -1, -1, {}, program_path.string());
        const auto ids = start_burst(box, source, 50);
        ASSERT_EQ(ids.size(), 50u);
        write_file(release, "go");
        std::map<std::string, std::string> statuses;
        const bool done = eventually([&] {
            statuses = burst_statuses(box);
            std::size_t completed = 0;
            for (const auto& id : ids) completed += statuses[id] == "completed";
            for (const auto& [id, status] : statuses)
                if (status.starts_with("failed")) return true;  // no need to wait any longer
            return completed == ids.size();
        }, 90s);
        ASSERT_TRUE(done);
        for (const auto& id : ids) EXPECT_EQ(statuses[id], "completed") << id;
        program.signal(SIGTERM);
        ASSERT_EQ(program.wait_exit(60s), std::optional<int>(0)) << program.end_text();
    }
}

// The program installed beside a daemon that never listens, for the trusted burst page, and the file
// its uploads send.
struct WithoutDaemon {
    fs::path program;
    fs::path source;
};
WithoutDaemon install_without_daemon(const Sandbox& box) {
    trust_the_burst_page(box);
    WithoutDaemon out{install_with_daemon(box.root() / "install", "exec sleep 300\n"), box.root() / "home" / "payload.bin"};
    write_file(out.source, "payload");
    return out;
}

TEST(Program, WithADaemonThatNeverListensTransfersFailWithTheServiceTextAfterTheWait) {
    Sandbox box;
    const auto [program_path, source] = install_without_daemon(box);
    Program program(box.env(), -1, -1, {}, program_path.string());
    const auto ids = start_burst(box, source, 50);
    ASSERT_EQ(ids.size(), 50u);
    std::map<std::string, std::string> statuses;
    const std::string expected = "failed: \"The transfer service is not available. Please restart the application.\"";
    EXPECT_TRUE(eventually([&] {
        statuses = burst_statuses(box);
        std::size_t failed = 0;
        for (const auto& id : ids) failed += statuses[id] == expected;
        return failed == ids.size();
    }, 90s));
    for (const auto& id : ids) EXPECT_EQ(statuses[id], expected) << id;
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(60s), std::optional<int>(0)) << program.end_text();
}

// Bursts of page starts, the program killed the moment the last start of each is answered: after
// the restart every start answered so far is in the page's list and has its row in the database.
TEST(Program, EveryAnsweredStartOutlivesAKillRightAfterTheAnswer) {
    Sandbox box;
    // A daemon that never listens: the starts stay the program's own business, and cost nothing more.
    const auto [program_path, source] = install_without_daemon(box);
    const std::vector<int> bursts = {40, 60, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100};  // 1,100 starts
    std::vector<std::string> answered;
    for (std::size_t run = 0; run <= bursts.size(); ++run) {
        SCOPED_TRACE(run);
        Program program(box.env(), -1, -1, {}, program_path.string());
        testutil::RpcPage page(box.app_dir());
        ASSERT_TRUE(page.connect());
        if (!answered.empty()) {
            const auto listed = page.statuses();
            const auto rows = query_column(box.database(), "SELECT id FROM transfers");
            const std::set<std::string> stored(rows.begin(), rows.end());
            std::size_t unlisted = 0, unstored = 0;
            for (const auto& id : answered) {
                unlisted += !listed.contains(id);
                unstored += !stored.contains(id);
            }
            EXPECT_EQ(unstored, 0u) << "of " << answered.size() << " answered starts";
            ASSERT_EQ(unlisted, 0u) << "of " << answered.size() << " answered starts";
        }
        if (run == bursts.size()) {
            program.signal(SIGTERM);
            EXPECT_EQ(program.wait_exit(60s), std::optional<int>(0)) << program.end_text();
            break;
        }
        const auto answers = page.start_uploads(source, bursts[run]);
        program.signal(SIGKILL);
        for (const auto& a : answers)
            if (a && a->contains("result")) answered.push_back((*a)["result"]["uuid"].get<std::string>());
        ASSERT_EQ(program.wait_exit(10s), std::nullopt);
        // The killed program's discovery file names its port: the page waits for the next one's.
        fs::remove(box.app_dir() / "var" / "run" / "http.uri");
    }
    EXPECT_GE(answered.size(), 1000u);
}

// A stop signal while starts wait for a daemon that is not there: the program ends with exit code 0
// every time (the time from the signal to the end is reported; a failure to end at all is the fault).
// One kind of absent daemon (a name of testutil::absent_daemons), 1 and 10 starts in flight, 10 rounds
// each. Each kind is a test of its own: on a loaded machine one takes minutes.
void stop_signal_with_starts_waiting_for(std::string_view kind) {
    const auto daemons = testutil::absent_daemons(TRANSFERD_STANDIN);
    const auto found = std::find_if(daemons.begin(), daemons.end(), [&](const auto& d) { return d.name == kind; });
    ASSERT_NE(found, daemons.end()) << kind;
    {
        const auto& daemon = *found;
        for (int starts : {1, 10}) {
            SCOPED_TRACE(std::string(daemon.name) + ", starts " + std::to_string(starts));
            std::vector<double> seconds;
            constexpr int kRounds = 10;
            for (int round = 1; round <= kRounds; ++round) {
                SCOPED_TRACE(round);
                Sandbox box;
                trust_the_burst_page(box);
                const fs::path source = box.root() / "home" / "payload.bin";
                write_file(source, "payload");
                const auto program_path = install_with_daemon(box.root() / "install", daemon.script);
                Program program(box.env(), -1, -1, {}, program_path.string());
                ASSERT_EQ(start_burst(box, source, starts).size(), static_cast<std::size_t>(starts));
                const auto signalled = std::chrono::steady_clock::now();
                program.signal(SIGTERM);
                ASSERT_EQ(program.wait_exit(30s), std::optional<int>(0)) << program.end_text() << "\n" << read_file(box.log());
                seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count());
                const std::string log = read_file(box.log());
                expect_in_order(log, {"Stop requested", "Stopping transfer manager", "Stopping transfer daemon", "Shutdown finished"});
            }
            std::sort(seconds.begin(), seconds.end());
            std::printf("[timing] SIGTERM, daemon %s, %d starts in flight: ended after median %.2f s, max %.2f s (%d rounds)\n",
                        daemon.name, starts, seconds[seconds.size() / 2], seconds.back(), kRounds);
        }
    }
}

TEST(Program, AStopSignalWithStartsWaitingForADaemonThatNeverListensEndsTheProgram) {
    stop_signal_with_starts_waiting_for("never listens");
}
TEST(Program, AStopSignalWithStartsWaitingForADaemonThatNeverAnswersEndsTheProgram) {
    stop_signal_with_starts_waiting_for("never answers");
}
TEST(Program, AStopSignalWithStartsWaitingForADaemonThatListensLateEndsTheProgram) {
    stop_signal_with_starts_waiting_for("listens 3 s late");
}

// A daemon that dies during the run: the first call may wait for it, later ones fail at once with
// the service's text instead of waiting out the limit each time.
TEST(Program, AfterTheDaemonDiedCallsFailAtOnce) {
    Sandbox box;
    trust_the_burst_page(box);
    const fs::path source = box.root() / "home" / "payload.bin";
    write_file(source, "payload");
    Program program(box.env());
    testutil::RpcPage page(box.app_dir());
    ASSERT_TRUE(page.connect());
    auto daemons = children_named(program.pid(), "transferd");
    ASSERT_EQ(daemons.size(), 1u);
    ::kill(daemons[0], SIGKILL);
    ASSERT_TRUE(eventually([&] { return process_ended(daemons[0]); }));
    const std::string service_text = "failed: \"The transfer service is not available. Please restart the application.\"";
    // Each call: a new transfer (failed with the service text) and a stop of it (refused).
    for (int call = 0; call < 6; ++call) {
        SCOPED_TRACE(call);
        const auto asked = std::chrono::steady_clock::now();
        const auto answers = page.start_uploads(source, 1, "call" + std::to_string(call));
        ASSERT_TRUE(answers[0] && answers[0]->contains("result")) << (answers[0] ? answers[0]->dump() : "");
        const std::string id = (*answers[0])["result"]["uuid"].get<std::string>();
        std::map<std::string, std::string> statuses;
        ASSERT_TRUE(eventually([&] {
            statuses = page.statuses("call" + std::to_string(call));
            return statuses[id].starts_with("failed");
        }, 30s));
        EXPECT_EQ(statuses[id], service_text);
        const double start_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        const auto stop_asked = std::chrono::steady_clock::now();
        auto stopped = page.call("stop_transfer", {id});
        const double stop_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_asked).count();
        ASSERT_TRUE(stopped && stopped->contains("error")) << (stopped ? stopped->dump() : "");
        EXPECT_EQ((*stopped)["error"]["code"], -32603);
        EXPECT_EQ((*stopped)["error"]["message"], "Failed to stop the transfer.");
        std::printf("[timing] call %d after the daemon died: start failed after %.3f s, stop refused after %.3f s\n", call,
                    start_s, stop_s);
        if (call == 0) continue;  // the first may wait for the daemon
        // Well below the 10 s the wait for the daemon would take.
        EXPECT_LT(start_s, 5.0);
        EXPECT_LT(stop_s, 5.0);
    }
    // The launcher saw the daemon's end: the calls' status says so.
    EXPECT_NE(read_file(box.log()).find("is not reachable: its process was ended by signal 9"), std::string::npos)
        << read_file(box.log());
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(30s), std::optional<int>(0)) << program.end_text();
}

// Whether a connection from this machine to `port` is waiting for its handshake (SYN_SENT).
bool connect_pending_to(std::uint16_t port) {
    std::istringstream table(read_file("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream row(line);
        std::string slot, local, remote, state;
        row >> slot >> local >> remote >> state;
        const auto colon = remote.find(':');
        if (colon != std::string::npos && std::stoul(remote.substr(colon + 1), nullptr, 16) == port && state == "02") return true;
    }
    return false;
}

// A stop signal while a blocking job of the program hangs (a port test whose connection is neither
// accepted nor refused: the system gives up on it after about two minutes): the exit routine runs,
// and the process ends with 0 a few seconds later instead of waiting for the job.
TEST(Program, AStopSignalWhileABlockingJobHangsEndsTheProgram) {
    Sandbox box;
    trust_the_burst_page(box);
    // A listener whose queue of connections is full: a further connection attempt gets no answer.
    foundation::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::uint16_t port = ntohs(addr.sin_port);
    foundation::UniqueFd filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(filler.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    Program program(box.env());
    testutil::RpcPage page(box.app_dir());
    ASSERT_TRUE(page.connect());
    std::jthread caller([&page, port] {
        page.call("test_ssh_ports", {{"request", {{"remote_host", "127.0.0.1"}, {"ssh_port", port}, {"timeout_sec", 600}}}});
    });
    ASSERT_TRUE(eventually([&] { return connect_pending_to(port); }));
    program.signal(SIGTERM);
    // Well below the two minutes the job would take.
    ASSERT_EQ(program.wait_exit(60s), std::optional<int>(0)) << program.end_text();
    const std::string log = read_file(box.log());
    EXPECT_NE(log.find("Shutdown finished"), std::string::npos) << log;
    EXPECT_NE(log.find("Blocking jobs still running at exit; not waiting for them"), std::string::npos) << log;
}

// Whether the process catches both stop signals (the program's first act once `main` runs).
bool catches_stop_signals(pid_t pid) {
    std::istringstream status(read_file(fs::path("/proc") / std::to_string(pid) / "status"));
    const unsigned long long stop = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) & stop) == stop;
    return false;
}

// Makes this process the reaper of its orphaned descendants while it lives: a process the program
// left behind then shows as a child of the test.
class OrphanCollector {
public:
    OrphanCollector() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~OrphanCollector() {
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    // The test's children that are not `except` (each reaped if it had already ended).
    std::vector<ProcInfo> others(pid_t except) const {
        auto out = children_of(::getpid());
        std::erase_if(out, [except](const ProcInfo& info) { return info.pid == except; });
        return out;
    }
};

TEST(Program, AStopSignalAtAnyMomentOfTheStartEndsItCleanly) {
    Sandbox box;
    OrphanCollector orphans;
    std::random_device seed_source;
    const unsigned seed = seed_source();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> moment_ms(0, 2000);
    for (int round = 1; round <= 20; ++round) {
        const int at = moment_ms(random);
        SCOPED_TRACE("round " + std::to_string(round) + ", SIGTERM " + std::to_string(at) + " ms after the exec");
        // posix_spawn returns once the program is executed: the moment is timed from there.
        Program program(box.env());
        ASSERT_GT(program.pid(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(at));
        // `main` installs the stop handler before anything else, so a caught stop signal means it ran.
        // A blocked one does not: before `main`, a library blocks every signal for a moment while it
        // starts a thread (on a loaded machine that can be seconds after the exec).
        const bool main_ran = catches_stop_signals(program.pid());
        program.signal(SIGTERM);
        const auto code = program.wait_exit(60s);
        // Before `main` catches the stop signals, their default action ends the process (see
        // docs/program.md); from then on the stop is an orderly exit.
        if (main_ran) EXPECT_EQ(code, std::optional<int>(0)) << program.end_text() << "\n" << read_file(box.log());
        else EXPECT_TRUE(code == std::optional<int>(0) || !code) << *code;
        // Nothing left behind: no process of the run, no lock or socket, no launch folder.
        std::vector<ProcInfo> left;
        EXPECT_TRUE(eventually([&] {
            left = orphans.others(program.pid());
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            return left.empty();
        })) << (left.empty() ? "" : left[0].comm);
        EXPECT_FALSE(fs::exists(box.runtime_folder() / "instance.lock"));
        EXPECT_FALSE(fs::exists(box.runtime_folder() / "instance.sock"));
        EXPECT_TRUE(box.daemon_file().empty());
        EXPECT_FALSE(fs::exists(box.app_dir() / "var" / "run" / "http.uri"));
    }
}

}  // namespace
