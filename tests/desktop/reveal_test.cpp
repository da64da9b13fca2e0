// Revealing a path: the envelope and nearest-ancestor rules, then the file manager over a real
// session bus (a private dbus-daemon with a stand-in FileManager1), else xdg-open of the folder.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/reveal.hpp"
#include "support/env_var.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/capture.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Polls for a condition that another process brings about, sleeping 20 ms between tries. The
// generous limit is spent only when the condition stays false, and the steady clock keeps a change
// of the system time from stretching or cutting it.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        // One last try after the deadline, so a condition that came true during the final sleep
        // still counts.
        if (std::chrono::steady_clock::now() > end) return pred();
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(RevealTarget, EnvelopeAndNearestExistingAncestor) {
    testutil::TempDir dir;
    const fs::path d = dir.path();
    fs::create_directories(d / "data");
    std::ofstream(d / "data" / "x.bin") << "x";
    std::ofstream(d / "data" / "kept.bin.orvane-env") << "x";
    // deep ends up as top/l0/.../l10. Ten steps to the parent lead from l10 to l0, so tenth is
    // top/l0, which is never created.
    fs::path deep = d / "top";
    for (int i = 0; i < 11; ++i) deep /= "l" + std::to_string(i);
    fs::path tenth = deep;
    for (int i = 0; i < 10; ++i) tenth = tenth.parent_path();
    struct Case {
        const char* name;
        fs::path asked;
        fs::path shown;
    };
    const Case cases[] = {
        {"existing file", d / "data" / "x.bin", d / "data" / "x.bin"},
        {"existing folder with a trailing slash", fs::path((d / "data").string() + "/"), d / "data"},
        {"deleted file", d / "data" / "gone.txt", d / "data"},
        {"missing envelope", d / "data" / "x.bin.orvane-env", d / "data" / "x.bin"},
        {"existing envelope", d / "data" / "kept.bin.orvane-env", d / "data" / "kept.bin.orvane-env"},
        {"envelope suffix in capitals", d / "data" / "x.bin.ORVANE-ENV", d / "data"},
        {"envelope name alone is no extension", d / "data" / ".orvane-env", d / "data"},
        {"missing envelope of a missing file", d / "data" / "y.bin.orvane-env", d / "data"},
        {"a path with spaces", d / "data" / "a b" / "c d.txt", d / "data"},
        // Eleven missing levels under a missing top: the tenth ancestor is used unchecked.
        {"ten checks at most", deep, tenth},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto target = desktop::reveal_target(c.asked.string());
        ASSERT_TRUE(target.has_value());
        EXPECT_EQ(*target, c.shown);
    }
    // The last row got a folder that does not exist, so that walk ended by count and not because
    // it found something.
    EXPECT_FALSE(fs::exists(tenth));
}

TEST(RevealTarget, AWalkWithoutParentsShowsNothing) {
    testutil::TempDir dir;
    const auto old = fs::current_path();
    // The relative path runs out of parents: from missing/file.txt to missing, then to an empty
    // path. A fresh working folder makes sure that missing does not exist there.
    fs::current_path(dir.path());
    telemetry::LogCapture cap(telemetry::Level::Info);
    EXPECT_FALSE(desktop::reveal_target("missing/file.txt").has_value());
    fs::current_path(old);
    EXPECT_TRUE(cap.contains(" INFO orvane_desktop::orvane_desktop::platform: Failed to get parent for path: "));
    // The root always exists.
    EXPECT_EQ(desktop::reveal_target("/"), std::optional<fs::path>("/"));
}

TEST(RevealTarget, FileUrisEncodeEveryByteOutsideTheUnreservedSet) {
    // Slashes stay, while space, %, # and ? become %20, %25, %23 and %3F. Left as they are, # and
    // ? would start a fragment or a query.
    EXPECT_EQ(desktop::file_uri("/home/me/a b/c%d#e?.txt"), "file:///home/me/a%20b/c%25d%23e%3F.txt");
    // Encoding goes byte by byte: \xC3\xA9 gives %C3%A9, and the lone \xE9, which is not valid
    // UTF-8, is kept as %E9 instead of being replaced.
    EXPECT_EQ(desktop::file_uri("/data/\xC3\xA9t\xE9"), "file:///data/%C3%A9t%E9");
    EXPECT_EQ(desktop::xdg_open_argv("/data/a b/x.txt"), (std::vector<std::string>{"xdg-open", "/data/a b"}));
    EXPECT_EQ(desktop::xdg_open_argv("/"), (std::vector<std::string>{"xdg-open", "/"}));
}

// Starts argv[0] as a path, without a search of PATH, and returns the child's pid, or -1 when the
// start fails. A stdout_fd of 0 or more becomes the child's standard output; a negative one leaves
// it unchanged.
pid_t spawn(const std::vector<std::string>& argv, int stdout_fd) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void stop(pid_t pid) {
    // Skips a child that was not started. A pid of -1 would make kill signal every process this
    // user may signal, and waitpid wait for any child.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// A private session bus and, on request, the stand-in file manager on it.
class SessionBus {
public:
    explicit SessionBus(const fs::path& dir) : dir_(dir) {
        fs::create_directories(dir);
        const fs::path config = dir / "bus.conf";
        std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path=" << (dir / "bus").string()
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                                 "<allow own=\"*\"/></policy></busconfig>";
        daemon_ = spawn({"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + config.string()}, -1);
        eventually([&] { return fs::exists(dir / "bus"); });
    }
    ~SessionBus() {
        stop(manager_);
        stop(daemon_);
    }
    std::string address() const { return "unix:path=" + (dir_ / "bus").string(); }
    fs::path record() const { return dir_ / "shown.txt"; }

    // Returns true only after the script has printed output starting with "ready", so callers need
    // not poll for the service.
    bool start_file_manager() {
        int fds[2];
        if (pipe(fds) != 0) return false;
        testutil::EnvVar bus("DBUS_SESSION_BUS_ADDRESS", address().c_str());
        manager_ = spawn({"/usr/bin/python3", std::string(OV_SOURCE_DIR) + "/tests/desktop/data/file_manager.py",
                          record().string()},
                         fds[1]);
        // If this copy of the write end stayed open, the read below would not see end of file and
        // would hang when the script dies before printing.
        close(fds[1]);
        char buf[16] = {};
        ssize_t n = read(fds[0], buf, sizeof buf - 1);
        close(fds[0]);
        return n > 0 && std::string(buf).rfind("ready", 0) == 0;
    }

private:
    fs::path dir_;
    pid_t daemon_ = -1;
    pid_t manager_ = -1;
};

TEST(FileManager, ShowItemsOverTheSessionBusElseXdgOpenOfTheFolder) {
    testutil::TempDir dir;
    const fs::path item = dir.path() / "my files" / "a b.txt";
    fs::create_directories(item.parent_path());
    std::ofstream(item) << "x";
    // A stand-in xdg-open on PATH records its arguments, one per line.
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    const fs::path opened = dir.path() / "opened.txt";
    // The cwd= line comes last, so once it is in the file the arguments of that run are there too.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> '" << opened.string()
                                     << "'; done\necho \"cwd=$(pwd)\" >> '" << opened.string() << "'\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    testutil::EnvVar path("PATH", (bin.string() + ":/usr/bin:/bin").c_str());

    SessionBus bus(dir.path());
    testutil::EnvVar address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    ASSERT_TRUE(bus.start_file_manager());
    desktop::show_in_file_manager(item);
    // Read without polling: the entry must be there when show_in_file_manager returns. Comparing
    // the whole file also shows that the item was reported just once.
    EXPECT_EQ(read_file(bus.record()), desktop::file_uri(item) + "|\n");
    EXPECT_NE(read_file(bus.record()).find("my%20files/a%20b.txt"), std::string::npos);
    EXPECT_FALSE(fs::exists(opened));

    // No file manager on the bus, then no bus at all: the folder is opened, as one argument.
    {
        SessionBus empty(dir.path() / "empty");
        testutil::EnvVar other("DBUS_SESSION_BUS_ADDRESS", empty.address().c_str());
        desktop::show_in_file_manager(item);
        ASSERT_TRUE(eventually([&] { return read_file(opened).find("cwd=") != std::string::npos; }));
    }
    testutil::EnvVar none("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    desktop::show_in_file_manager(item);
    // The first and last cwd= differ only once a second one has been written, which means that the
    // second run has finished.
    ASSERT_TRUE(eventually([&] { return read_file(opened).rfind("cwd=") != read_file(opened).find("cwd="); }));
    // The folder name holds a space yet fills a single line, so it arrived as one argument. cwd=/
    // shows that the opener runs from the root folder.
    const std::string once = item.parent_path().string() + "\ncwd=/\n";
    EXPECT_EQ(read_file(opened), once + once);

    // Nothing to start: logged, nothing else happens.
    testutil::EnvVar empty_path("PATH", (dir.path() / "nothing").c_str());
    telemetry::LogCapture cap(telemetry::Level::Error);
    // The bus address still leads nowhere, so the call falls through to xdg-open, which the new
    // PATH cannot supply.
    desktop::show_in_file_manager(item);
    EXPECT_TRUE(cap.contains(" ERROR foundation::platform: Failed to reveal path: No such file or directory"));
}

}  // namespace
