#include <atomic>
#include <sys/stat.h>

#include "support.hpp"
#include "transferd/requests.hpp"
#include "support/eventually.hpp"

using namespace tsupport;
using transferd::TransferD;

namespace {

// The one log path fills two fields, which is why it shows up twice in the rendered document, as
// `log_directory` and as the `dir` of the nested log section.
transferd::TransferdConfig sample_config(const std::string& logs, const std::string& level, std::uint16_t port) {
    transferd::TransferdConfig c;
    c.log_level = level;
    c.log_directory = logs;
    c.runtime_log_dir = logs;
    c.port = port;
    return c;
}

// Waits until the child has exited (whether or not the launcher has reaped it yet).
bool wait_exited(int pid) {
    return testutil::eventually([&] {
        siginfo_t info{};
        // `WNOWAIT` leaves the exit status in place for the launcher to collect; without it this
        // helper would reap the child and the launcher could no longer report how it ended. With
        // `WNOHANG` a child still running gives 0 and leaves `si_pid` at 0, hence the comparison
        // with `pid`. `ECHILD` means that the launcher was faster.
        const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        return (r == 0 && info.si_pid == pid) || (r != 0 && errno == ECHILD);
    });
}

// Waits until the child has been reaped: it is no longer a child of this process (no zombie left).
bool wait_reaped(int pid) {
    return testutil::eventually([&] {
        siginfo_t info{};
        // While the child runs or is a zombie the call succeeds, so only its failure with `ECHILD`
        // counts. `WNOWAIT` matters here as well: otherwise the helper itself would do the reaping
        // that it is meant to observe.
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
    });
}

// Waits until the process is gone and reaped.
bool wait_gone(int pid) {
    // Signal 0 delivers nothing and just probes the pid. A zombie still answers with success, so
    // `ESRCH` proves that the process has been reaped too.
    return testutil::eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; });
}

bool wait_for_text(LogCapture& log, const std::string& needle) {
    return testutil::eventually([&] { return log.text().find(needle) != std::string::npos; });
}

// The stand-in daemon launched with its folders in `dir`.
std::shared_ptr<TransferD> launch_standin(const TempDir& dir, const std::string& level) {
    auto g = runtime().enter();
    return TransferD::start({level, dir / "logs", TRANSFERD_STANDIN, dir / "run"});
}

fs::path script(const TempDir& dir, const std::string& body) {
    // The name is fixed, so a second script in the same folder replaces the first.
    auto p = dir / "daemon.sh";
    write_file(p, "#!/bin/sh\n" + body);
    // `owner_all` includes the execute bit, without which the launcher could not start the script.
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

}  // namespace

TEST(Config, DocumentIsByteExact) {
    auto text = transferd::render_config(sample_config("/home/u/.config/orvane/logs", "debug", 4242));
    ASSERT_TRUE(text.has_value());
    // Fixes the key order, the indentation by two spaces and the missing newline at the end.
    // `sample_config` sets no address, yet the document must name the loopback address.
    EXPECT_EQ(*text,
              "{\n"
              "  \"log_directory\": \"/home/u/.config/orvane/logs\",\n"
              "  \"log_level\": \"debug\",\n"
              "  \"address\": \"127.0.0.1\",\n"
              "  \"port\": 4242,\n"
              "  \"dral_runtime\": {\n"
              "    \"log\": {\n"
              "      \"dir\": \"/home/u/.config/orvane/logs\"\n"
              "    },\n"
              "    \"use_embedded\": true\n"
              "  }\n"
              "}");
}

TEST(Config, EscapesAndUnicode) {
    // The literal is split before the "d" because that letter is a hex digit and would be read as
    // part of the `\xB3` escape. In the result the non-ASCII letters stay as raw UTF-8, while the
    // backslash, the quote and the control byte 1 are escaped.
    auto text = transferd::render_config(sample_config("/tmp/\xC5\x81\xC3\xB3" "d\xC5\xBA/a\\b\"c\x01", "info", 1));
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("\"log_directory\": \"/tmp/\xC5\x81\xC3\xB3" "d\xC5\xBA/a\\\\b\\\"c\\u0001\""), std::string::npos);
    // The byte 0xFF cannot occur in UTF-8. The rendering has to fail as a whole and not substitute
    // a character, as that would name a different path.
    auto bad = transferd::render_config(sample_config("/tmp/\xff", "info", 1));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().display(), "path contains invalid UTF-8 characters");
}

TEST(Config, ClientPortRules) {
    struct Case {
        const char* value;
        std::uint16_t want;
    };
    // Differs from every port in the table, so a fallback cannot be mistaken for a parsed value.
    const std::uint16_t P = 43210;
    // A value counts only if all of it is a number from 0 to 65535, with at most one plus sign and
    // any leading zeros: "+8080" gives 8080 and "00080" gives 80. Spaces, a minus sign, trailing
    // letters, an empty text and 65536 fall back to `P`. "0" is a valid number and is not treated
    // as unset.
    const Case cases[] = {{nullptr, P}, {"8080", 8080}, {"+8080", 8080}, {"", P},       {"+", P},
                          {"-1", P},    {"65536", P},   {"80a", P},      {" 8080", P},  {"8080 ", P},
                          {"0", 0},     {"65535", 65535}, {"+-1", P},    {"\xff", P},   {"00080", 80}};
    for (const auto& c : cases) EXPECT_EQ(transferd::client_port(c.value, P), c.want) << (c.value ? c.value : "(unset)");
}

TEST(Config, FileIsPrivateAndNeverFollowsLinks) {
    TempDir dir;
    auto folder = dir / "run";
    auto cfg = sample_config("/logs", "info", 1234);
    ASSERT_TRUE(transferd::write_config_file(folder, cfg).has_value());
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask drops the file type bits that `st_mode` also carries and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder / "transferd.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(folder / "transferd.json"), *transferd::render_config(cfg));

    // A wider existing folder is narrowed; a rewrite truncates.
    ::chmod(folder.c_str(), 0755);
    // Its document is shorter than the first one, so a rewrite without truncation would leave the
    // old tail after the closing brace and the comparison of the whole file would fail.
    auto shorter = sample_config("/l", "info", 1);
    ASSERT_TRUE(transferd::write_config_file(folder, shorter).has_value());
    ::stat(folder.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(read_file(folder / "transferd.json"), *transferd::render_config(shorter));

    // A link in place of the file is not followed.
    write_file(dir / "victim", "keep");
    fs::remove(folder / "transferd.json");
    fs::create_symlink(dir / "victim", folder / "transferd.json");
    auto linked = transferd::write_config_file(folder, cfg);
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error().display(), "Failed to write config file: " + (folder / "transferd.json").string());
    // An error alone would not be enough, since the link's target could have been emptied before
    // the failure; its content must be untouched.
    EXPECT_EQ(read_file(dir / "victim"), "keep");

    // A link in place of the folder is refused.
    fs::create_directory(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "linked-run");
    EXPECT_FALSE(transferd::write_config_file(dir / "linked-run", cfg).has_value());
    EXPECT_FALSE(fs::exists(dir / "elsewhere" / "transferd.json"));
}

TEST(Launcher, StartsDaemonWithItsFileAndEndpoint) {
    TempDir dir;
    EnvGuard no_port("ORVANE_TRANSFERD_PORT", std::nullopt);
    LogCapture log;
    auto launcher = launch_standin(dir, "debug");
    ASSERT_EQ(launcher->state(), TransferD::State::Running);
    const auto port = launcher->config().port;
    EXPECT_EQ(launcher->client().endpoint(), "grpc://127.0.0.1:" + std::to_string(port));
    // The file lies two levels below the given folder, because each launch has a folder of its own
    // in between. That inner folder is what the shutdown removes.
    ASSERT_EQ(launcher->config_path().parent_path().parent_path(), dir / "run");
    auto lines = read_file(launcher->config_path());
    EXPECT_NE(lines.find("\n  \"log_level\": \"debug\",\n"), std::string::npos);
    EXPECT_NE(lines.find("\"port\": " + std::to_string(port) + ",\n"), std::string::npos);

    // The daemon listens where the file says; a call goes through.
    ASSERT_TRUE(wait_for_port(port));
    auto reply = run(launcher->client().is_peer_reachable(transferd::peer_check_request(R"({"remote_host":"127.0.0.1"})")));
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->reachable);

    // The pid and the folder are read before the shutdown, to be checked after it has ended the
    // process and removed the folder.
    const int pid = *launcher->pid();
    const auto launch_folder = launcher->config_path().parent_path();
    launcher->shutdown();
    EXPECT_EQ(launcher->state(), TransferD::State::Stopped);
    EXPECT_FALSE(fs::exists(launch_folder));
    ASSERT_TRUE(wait_gone(pid));
    launcher->shutdown();  // a second shutdown logs nothing
    log.restore();
    auto text = log.text();
    EXPECT_NE(text.find(" INFO transferd::server: transferd shutdown started\n"), std::string::npos);
    EXPECT_NE(text.find(" INFO transferd::server: transferd shutdown finished\n"), std::string::npos);
    // The first and the last occurrence are the same position, so the line was logged exactly once
    // in spite of the second call.
    EXPECT_EQ(text.find("transferd shutdown started"), text.rfind("transferd shutdown started"));
    EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
}

TEST(Launcher, PortVariableRedirectsOnlyTheClient) {
    TempDir dir;
    EnvGuard port("ORVANE_TRANSFERD_PORT", std::string("+8080"));
    // `exec` replaces the shell by `sleep`, so the pid known to the launcher is the long-running
    // process itself and ending it leaves no child of the shell behind.
    auto script_path = script(dir, "exec sleep 30\n");
    std::shared_ptr<TransferD> launcher;
    {
        auto g = runtime().enter();
        launcher = TransferD::start({"info", dir / "logs", script_path, dir / "run"});
    }
    EXPECT_EQ(launcher->client().endpoint(), "grpc://127.0.0.1:8080");
    // Standard input and output on the null device, standard error on a pipe.
    const auto fd_dir = fs::path("/proc") / std::to_string(*launcher->pid()) / "fd";
    EXPECT_EQ(fs::read_symlink(fd_dir / "0").string(), "/dev/null");
    EXPECT_EQ(fs::read_symlink(fd_dir / "1").string(), "/dev/null");
    EXPECT_TRUE(fs::read_symlink(fd_dir / "2").string().starts_with("pipe:"));
    // The variable changes where the client connects and nothing else: the daemon's own port, in
    // the settings as well as in its file, is still the one the launcher chose.
    EXPECT_NE(launcher->config().port, 8080);
    EXPECT_NE(read_file(launcher->config_path()).find("\"port\": " + std::to_string(launcher->config().port)),
              std::string::npos);
    launcher->shutdown();
}

// The daemon gets its three standard streams and nothing else the program had open, even a
// descriptor opened without close-on-exec.
TEST(Launcher, DaemonInheritsOnlyItsStandardStreams) {
    TempDir dir;
    EnvGuard no_port("ORVANE_TRANSFERD_PORT", std::nullopt);
    int leaky = ::open((dir / "leaky").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);  // no O_CLOEXEC
    ASSERT_GE(leaky, 0);
    auto script_path = script(dir, "exec sleep 30\n");
    std::shared_ptr<TransferD> launcher;
    {
        auto g = runtime().enter();
        launcher = TransferD::start({"info", dir / "logs", script_path, dir / "run"});
    }
    ASSERT_EQ(launcher->state(), TransferD::State::Running);
    // An inherited descriptor stays for the daemon's whole life; the few the starting process opens
    // itself for a moment (the shell's script, locale files) close again. So the listing must settle on
    // exactly the three streams.
    const auto fd_dir = fs::path("/proc") / std::to_string(*launcher->pid()) / "fd";
    std::vector<std::string> fds;
    std::string targets;
    for (const auto until = std::chrono::steady_clock::now() + testutil::kPatience; std::chrono::steady_clock::now() < until;) {
        fds.clear();
        targets.clear();
        for (const auto& e : fs::directory_iterator(fd_dir)) {
            fds.push_back(e.path().filename().string());
            // A descriptor may be closed between the listing and this call. The overload with an
            // error code then yields an empty path where the other one would throw.
            std::error_code ec;
            targets += e.path().filename().string() + " -> " + fs::read_symlink(e.path(), ec).string() + "\n";
        }
        // Directory entries come in no fixed order, so they are sorted before the comparison.
        std::sort(fds.begin(), fds.end());
        if (fds == std::vector<std::string>{"0", "1", "2"}) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // If the listing never settled, the last one is compared here, and the targets in the failure
    // text show what the extra descriptors pointed to.
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << targets;
    launcher->shutdown();
    ::close(leaky);
}

// Two launchers on one configuration folder each write their own file, so neither reads the
// other's port.
TEST(Launcher, EachLaunchWritesItsOwnPrivateFile) {
    TempDir dir;
    EnvGuard no_port("ORVANE_TRANSFERD_PORT", std::nullopt);
    auto script_path = script(dir, "exec sleep 30\n");
    std::shared_ptr<TransferD> first, second;
    {
        auto g = runtime().enter();
        // Both launchers get the same folder, so a single shared file name would let the second
        // launch overwrite the port of the first.
        first = TransferD::start({"info", dir / "logs", script_path, dir / "run"});
        second = TransferD::start({"info", dir / "logs", script_path, dir / "run"});
    }
    ASSERT_EQ(first->state(), TransferD::State::Running);
    ASSERT_EQ(second->state(), TransferD::State::Running);
    EXPECT_NE(first->config_path(), second->config_path());
    for (const auto& launcher : {first, second}) {
        EXPECT_EQ(launcher->config_path().parent_path().parent_path(), dir / "run");
        struct stat st {};
        ASSERT_EQ(::stat(launcher->config_path().parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_NE(read_file(launcher->config_path()).find("\"port\": " + std::to_string(launcher->config().port) + ","),
                  std::string::npos);
    }
    first->shutdown();
    // The first shutdown may remove just its own launch folder; the second daemon's file has to
    // survive it.
    EXPECT_TRUE(fs::exists(second->config_path()));
    second->shutdown();
    // After both shutdowns the shared folder itself remains, with nothing left in it.
    EXPECT_TRUE(fs::is_empty(dir / "run"));
}

TEST(Launcher, FailedStartsAreLoggedAndLeaveAFailingClient) {
    TempDir dir;
    EnvGuard no_port("ORVANE_TRANSFERD_PORT", std::nullopt);
    // Serves two of the cases: as an executable it fails with error 13 because it has no execute
    // permission, and as the configuration folder it fails with error 20 because it is a regular
    // file.
    write_file(dir / "not-a-folder", "x");
    struct Case {
        fs::path executable;
        fs::path folder;
        std::string message;
        std::string cause;  // the log line carries the reason too
    };
    const Case cases[] = {
        {dir / "missing" / "transferd", dir / "run", "Failed to start server: " + (dir / "missing" / "transferd").string(),
         "No such file or directory (os error 2)"},
        {dir / "not-a-folder", dir / "run2", "Failed to start server: " + (dir / "not-a-folder").string(),
         "Permission denied (os error 13)"},
        {TRANSFERD_STANDIN, dir / "not-a-folder", "Failed to create config folder: " + (dir / "not-a-folder").string(),
         "Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so that the count of one line below concerns this start
        // alone.
        LogCapture log;
        std::shared_ptr<TransferD> launcher;
        {
            auto g = runtime().enter();
            launcher = TransferD::start({"info", dir / "logs", c.executable, c.folder});
        }
        EXPECT_EQ(launcher->state(), TransferD::State::Failed);
        EXPECT_EQ(launcher->failure(), c.message);
        // A failed start still hands out a usable client object, whose calls return a "not ready"
        // error instead of a crash or a wait for a daemon that will not come.
        auto reply = run(launcher->client().stop_transfer(transferd::stop_request("x")));
        ASSERT_FALSE(reply.has_value());
        EXPECT_TRUE(reply.error().not_ready()) << reply.error().display();
        // Moves a failed launcher to `Stopped`. It must not log the shutdown messages, because
        // nothing was running, and so the log keeps its single line.
        launcher->shutdown();
        EXPECT_EQ(launcher->state(), TransferD::State::Stopped);
        log.restore();
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << log.text();
        EXPECT_EQ(lines[0], "ERROR transferd::server: Failed to start transferd: " + c.message + ": " + c.cause);
    }
}

TEST(Launcher, DaemonErrorOutputBecomesErrorEvents) {
    TempDir dir;
    // The script first echoes its two arguments, which shows how the daemon is told its file:
    // `--config` and the path. The doubled backslashes leave the escapes to the shell's `printf`,
    // where `\377` is the byte 0xFF, and the final "b" has no newline.
    auto exe = script(dir,
                      "printf '%s %s\\n' \"$1\" \"$2\" >&2\n"
                      "printf 'a\\r\\n\\nbad\\377\\nafter\\nb' >&2\n"
                      "exit 3\n");
    LogCapture log;
    std::shared_ptr<TransferD> launcher;
    {
        auto g = runtime().enter();
        launcher = TransferD::start({"info", dir / "logs", exe, dir / "run"});
    }
    ASSERT_EQ(launcher->state(), TransferD::State::Running);
    const auto config_path = launcher->config_path();
    const int pid = *launcher->pid();
    ASSERT_TRUE(wait_exited(pid));
    // The exit of the process does not mean that its output has been read from the pipe. Waiting
    // for the last line here makes sure that the forwarded lines come before the shutdown
    // messages, as the list below expects.
    ASSERT_TRUE(wait_for_text(log, "ERROR transferd::server: b target="));
    launcher->shutdown();
    log.restore();
    const std::string t = " target=\"transferd\"";
    // One event per line of output: the carriage return is dropped, the empty line is kept as an
    // event with an empty message, the invalid byte becomes the replacement character, and "b" is
    // delivered although it has no line end.
    std::vector<std::string> want = {
        "ERROR transferd::server: --config " + config_path.string() + t,
        "ERROR transferd::server: a" + t,
        "ERROR transferd::server:" + t,  // the empty line
        "ERROR transferd::server: bad\xEF\xBF\xBD" + t,
        "ERROR transferd::server: after" + t,
        "ERROR transferd::server: b" + t,
        " INFO transferd::server: transferd shutdown started",
    };
    auto lines = log.lines();
    // Seven expected lines, then the exit report at index 7 and the finish at index 8. This has to
    // be an assertion that stops the test, since those positions are read below.
    ASSERT_GE(lines.size(), want.size() + 2) << log.text();
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], want[i]);
    EXPECT_NE(lines[want.size()].find(" INFO transferd::server: transferd has exited: "), std::string::npos);
    EXPECT_NE(lines[want.size()].find("exit status: 3"), std::string::npos);
    EXPECT_EQ(lines[want.size() + 1], " INFO transferd::server: transferd shutdown finished");
}

// A daemon killed during the run is reaped as soon as its exit is noticed, not left a zombie until the
// program ends; the shutdown still reports how it ended.
TEST(Launcher, AKilledDaemonIsReapedAndItsEndReportedAtShutdown) {
    TempDir dir;
    EnvGuard no_port("ORVANE_TRANSFERD_PORT", std::nullopt);
    LogCapture log;
    auto launcher = launch_standin(dir, "info");
    ASSERT_EQ(launcher->state(), TransferD::State::Running);
    ASSERT_TRUE(wait_for_port(launcher->config().port));
    const int pid = *launcher->pid();
    // `SIGKILL` cannot be caught, so the daemon has no chance to end in an orderly way and report
    // it.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // `wait_reaped` does not reap anything itself, so success shows that the launcher did, before
    // any shutdown was requested. On failure the process state from `/proc` is printed.
    ASSERT_TRUE(wait_reaped(pid)) << read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    // Calls fail at once with the reason.
    auto reply = run(launcher->client().stop_transfer(transferd::stop_request("x")));
    ASSERT_FALSE(reply.has_value());
    EXPECT_NE(reply.error().message.find("its process was ended by signal 9"), std::string::npos) << reply.error().display();

    launcher->shutdown();
    log.restore();
    auto lines = log.lines();
    auto at = std::find(lines.begin(), lines.end(), " INFO transferd::server: transferd shutdown started");
    ASSERT_NE(at, lines.end()) << log.text();
    // Exactly three lines from the start of the shutdown to the end of the log, which also makes
    // `at[1]` and `at[2]` valid. Lines logged before, such as the notice of the death, are not
    // counted.
    ASSERT_EQ(lines.end() - at, 3) << log.text();
    EXPECT_TRUE(at[1].starts_with(" INFO transferd::server: transferd has exited: ")) << at[1];
    EXPECT_NE(at[1].find("signal: 9 (KILL)"), std::string::npos) << at[1];
    EXPECT_EQ(at[2], " INFO transferd::server: transferd shutdown finished");
}

// The daemon dies with the program, also when the thread that started it is long gone.
TEST(Launcher, DaemonDiesWithTheProgram) {
    TempDir dir;
    auto exe = script(dir, "exec sleep 60\n");
    // Carries the daemon's pid from the forked process, which plays the program, back to the test.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t program = ::fork();
    if (program == 0) {
        ::close(report[0]);
        pid_t daemon_pid = -1;
        std::atomic<pid_t> starter_tid{0};
        // The start happens on a thread that ends right away. On Linux a parent-death signal
        // follows the thread that created the child and not the whole process, so a launcher that
        // relied on the calling thread would lose its daemon here.
        std::thread starter([&] {
            starter_tid = ::gettid();
            auto g = runtime().enter();
            auto launcher = TransferD::start({"info", dir / "logs", exe, dir / "run"});
            daemon_pid = launcher->pid().value_or(-1);
            // The copy on the heap is never destroyed, so no launcher destructor runs in the
            // forked process. The daemon's end must then come from the end of the program itself.
            std::shared_ptr<TransferD>* leak = new std::shared_ptr<TransferD>(launcher);  // keep it running
            (void)leak;
        });
        starter.join();
        // The starting thread has left the process (a death signal tied to it has been sent by then),
        // and the daemon is neither a zombie nor has a kill waiting.
        const fs::path task = fs::path("/proc/self/task") / std::to_string(starter_tid.load());
        // `join` can return slightly before the kernel removes the thread's entry, so its
        // disappearance is awaited. Leaving with `_exit(1)` closes the pipe unwritten, and the
        // test sees a failed read.
        if (!testutil::eventually([&] { return !fs::exists(task); })) ::_exit(1);
        const std::string stat = read_file(fs::path("/proc") / std::to_string(daemon_pid) / "stat");
        const std::string status = read_file(fs::path("/proc") / std::to_string(daemon_pid) / "status");
        const auto kill_pending = [&](const std::string& field) {
            const auto at = status.find("\n" + field + ":\t");
            // The field holds a mask of 16 hex digits in which signal n is bit n - 1, so signal 9
            // is 0x100. The 3 added to the name's length skips the newline, the colon and the tab.
            return at != std::string::npos && (std::stoull(status.substr(at + field.size() + 3, 16), nullptr, 16) & (1ull << (SIGKILL - 1))) != 0;
        };
        // `kill` with signal 0 also succeeds for a zombie, so the state letter after the closing
        // parenthesis in `stat` is checked as well. The pending masks catch a kill that was sent
        // but has not taken effect yet.
        bool alive = daemon_pid > 0 && ::kill(daemon_pid, 0) == 0 && stat.find(") Z") == std::string::npos &&
                     !kill_pending("SigPnd") && !kill_pending("ShdPnd");
        pid_t out = alive ? daemon_pid : -1;
        (void)!::write(report[1], &out, sizeof out);
        ::_exit(0);
    }
    ::close(report[1]);
    pid_t daemon_pid = -1;
    // The test has closed its own write end, so if the forked process ends without a report this
    // read returns 0 and does not block for good.
    ASSERT_EQ(::read(report[0], &daemon_pid, sizeof daemon_pid), static_cast<ssize_t>(sizeof daemon_pid));
    ::close(report[0]);
    int st;
    ::waitpid(program, &st, 0);
    // The forked process sends -1 when the daemon was already dead or dying, which keeps a failure
    // there apart from a broken pipe.
    ASSERT_GT(daemon_pid, 0) << "the daemon did not outlive its starting thread";
    // Parent gone: the daemon is killed (and reaped by whoever inherits it).
    EXPECT_TRUE(testutil::eventually([&] {
        std::string stat = read_file(fs::path("/proc") / std::to_string(daemon_pid) / "stat");
        // An empty text stands for a process that no longer exists. A zombie is accepted too,
        // because whoever inherits the daemon may take its time to reap it.
        return stat.empty() || stat.find(") Z") != std::string::npos;
    }));
}
