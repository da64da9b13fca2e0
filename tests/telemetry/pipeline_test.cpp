#include <gtest/gtest.h>

#include <functional>

#include "support/temp_dir.hpp"
#include "support/env_var.hpp"
#include "support/eventually.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include <spdlog/spdlog.h>

#include "telemetry/format.hpp"
#include "telemetry/capture.hpp"
#include "telemetry/setup.hpp"
#include "telemetry/telemetry.hpp"
#include "telemetry/writer.hpp"

namespace telemetry {
namespace {

namespace fs = std::filesystem;

using testutil::TempDir;
using testutil::EnvVar;
using testutil::read_file;



// Sets or clears an environment variable for one scope.

TEST(LineFormat, PlainLineHasTimeLevelTargetMessageAndFields) {
    std::tm tm{};
    tm.tm_year = 2025 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 31;
    tm.tm_hour = 14;
    tm.tm_min = 5;
    tm.tm_sec = 9;
    tm.tm_isdst = -1;
    auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(123);
    std::string line = format::line(t, Level::Info, "", "transfer_manager::manager", "Transfer started",
                                    {field("id", std::string_view("a\"b")), field("bytes", 42), field("ok", true),
                                     display("path", "/tmp/x y"), field("rate", 1.0)},
                                    false);
    EXPECT_EQ(line,
              "2025-01-31 14:05:09.123  INFO transfer_manager::manager: Transfer started id=\"a\\\"b\" bytes=42 ok=true "
              "path=/tmp/x y rate=1.0\n");
}

TEST(LineFormat, LevelsArePaddedToFive) {
    auto t = std::chrono::system_clock::now();
    EXPECT_NE(format::line(t, Level::Warn, "", "db", "m", {}, false).find(" WARN db: m\n"), std::string::npos);
    EXPECT_NE(format::line(t, Level::Error, "", "db", "m", {}, false).find(" ERROR db: m\n"), std::string::npos);
    EXPECT_NE(format::line(t, Level::Trace, "", "db", "m", {}, false).find(" TRACE db: m\n"), std::string::npos);
    EXPECT_NE(format::line(t, Level::Debug, "", "db", "m", {}, false).find(" DEBUG db: m\n"), std::string::npos);
}

TEST(LineFormat, QuotedTextEscapesControlCharacters) {
    std::string out;
    format::append_quoted(out, std::string_view("a\\b\n\t\r\x01\0z", 9));
    EXPECT_EQ(out, "\"a\\\\b\\n\\t\\r\\u{1}\\0z\"");
}

TEST(LineFormat, ColoursOnlyWhenAsked) {
    auto t = std::chrono::system_clock::now();
    EXPECT_EQ(format::line(t, Level::Info, "", "db", "m", {field("a", 1)}, false).find('\x1b'), std::string::npos);
    std::string coloured = format::line(t, Level::Info, "", "db", "m", {field("a", 1)}, true);
    EXPECT_NE(coloured.find("\x1b[32m INFO\x1b[0m"), std::string::npos);
}

TEST(LineFormat, Durations) {
    using namespace std::chrono;
    EXPECT_EQ(format::duration(nanoseconds(5)), "5.00ns");
    EXPECT_EQ(format::duration(nanoseconds(999)), "999ns");
    EXPECT_EQ(format::duration(nanoseconds(12'300)), "12.3µs");
    EXPECT_EQ(format::duration(microseconds(1'500)), "1.50ms");
    EXPECT_EQ(format::duration(milliseconds(250)), "250ms");
    EXPECT_EQ(format::duration(seconds(3)), "3.00s");
}

TEST(Spans, EventsCarryEnclosingSpansAndSpansReportNewAndClose) {
    LogCapture cap;
    {
        Span outer(Level::Info, "sync::manager", "session", {field("uuid", std::string("u1")), field("n", 2)});
        auto e1 = outer.enter();
        Span inner(Level::Debug, "sync::manager", "walk");
        {
            auto e2 = inner.enter();
            OV_INFO("sync::monitor", "file done", field("path", std::string("/a")));
        }
        OV_WARN("sync::monitor", "between");
    }
    OV_INFO("sync::monitor", "after");
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 7u);
    auto body = [](const std::string& l) { return l.substr(24); };  // after time and one blank
    EXPECT_EQ(body(lines[0]), " INFO session{uuid=\"u1\" n=2}: sync::manager: new\n");
    EXPECT_EQ(body(lines[1]), "DEBUG session{uuid=\"u1\" n=2}:walk: sync::manager: new\n");
    EXPECT_EQ(body(lines[2]), " INFO session{uuid=\"u1\" n=2}:walk: sync::monitor: file done path=\"/a\"\n");
    EXPECT_EQ(body(lines[3]), " WARN session{uuid=\"u1\" n=2}: sync::monitor: between\n");
    EXPECT_TRUE(std::regex_match(body(lines[4]), std::regex("DEBUG session\\{uuid=\"u1\" n=2\\}:walk: sync::manager: close "
                                                            "time\\.busy=[0-9.]+(ns|µs|ms|s) time\\.idle=[0-9.]+(ns|µs|ms|s)\n")));
    EXPECT_TRUE(std::regex_match(body(lines[5]), std::regex(" INFO session\\{uuid=\"u1\" n=2\\}: sync::manager: close "
                                                            "time\\.busy=\\S+ time\\.idle=\\S+\n")));
    EXPECT_EQ(body(lines[6]), " INFO sync::monitor: after\n");
    EXPECT_TRUE(std::regex_match(lines[0].substr(0, 24), std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} ")));
}

TEST(SpanLevel, ParsesNumbersAndNames) {
    for (const char* ok : {"TRACE", "trace", "5", "+5", "Error", "1", "3"}) EXPECT_TRUE(parse_span_level(ok)) << ok;
    for (const char* bad : {"6", "0", "verbose", "", "+", " info", "off"}) EXPECT_FALSE(parse_span_level(bad)) << bad;
    EXPECT_EQ(*parse_span_level("+4"), Level::Debug);
}

TEST(Config, FromEnvironment) {
    {
        EnvVar a("ORVANE_LOG_STDOUT", nullptr), b("ORVANE_LOG_FILE", nullptr), c("ORVANE_SPAN_LEVEL", nullptr);
        auto cfg = TelemetryConfig::from_env("/logs/zelmora-orvane-desktop.log");
        ASSERT_TRUE(cfg);
        EXPECT_EQ(cfg->log_file, fs::path("/logs/zelmora-orvane-desktop.log"));
        EXPECT_FALSE(cfg->span_level);
        EXPECT_FALSE(cfg->default_filter);
    }
    {
        EnvVar a("ORVANE_LOG_STDOUT", ""), b("ORVANE_LOG_FILE", nullptr), c("ORVANE_SPAN_LEVEL", "+2");
        auto cfg = TelemetryConfig::from_env("/logs/x.log");
        ASSERT_TRUE(cfg);
        EXPECT_FALSE(cfg->log_file);
        EXPECT_EQ(cfg->span_level, Level::Warn);
    }
    {
        EnvVar a("ORVANE_LOG_STDOUT", "1"), b("ORVANE_LOG_FILE", "rel/other.log"), c("ORVANE_SPAN_LEVEL", nullptr);
        auto cfg = TelemetryConfig::from_env("/logs/x.log");
        ASSERT_TRUE(cfg);
        EXPECT_EQ(cfg->log_file, fs::path("rel/other.log"));
    }
    {
        // Set but empty: no file is named, and the message says so.
        EnvVar a("ORVANE_LOG_STDOUT", nullptr), b("ORVANE_LOG_FILE", ""), c("ORVANE_SPAN_LEVEL", nullptr);
        auto cfg = TelemetryConfig::from_env("/logs/x.log");
        ASSERT_FALSE(cfg);
        EXPECT_EQ(cfg.error().message(),
                  "ORVANE_LOG_FILE is set but empty: unset it to log to the default file, or set it to the file to log to");
    }
    {
        EnvVar a("ORVANE_LOG_FILE", "\xff\xfe"), c("ORVANE_SPAN_LEVEL", "verbose");
        auto cfg = TelemetryConfig::from_env("/logs/x.log");
        ASSERT_FALSE(cfg);
        EXPECT_EQ(cfg.error().message(), "Cannot parse ORVANE_SPAN_LEVEL");
        ASSERT_NE(cfg.error().cause(), nullptr);
    }
}

TEST(Rotation, FileOfExactlyTheLimitRotatesBeforeTheFirstLine) {
    TempDir dir;
    fs::path log = dir.path() / "zelmora-orvane-desktop.log";
    { std::ofstream(log) << ""; }
    fs::resize_file(log, kRotateBytes);
    {
        auto f = RotatingFile::open(log);
        ASSERT_TRUE(f);
        (*f)->write("first line\n");
        (*f)->flush();
    }
    EXPECT_EQ(read_file(log), "first line\n");
    EXPECT_EQ(fs::file_size(dir.path() / "zelmora-orvane-desktop.log.1"), kRotateBytes);
}

TEST(Rotation, KeepsNineOlderFilesNewestFirst) {
    TempDir dir;
    fs::path log = dir.path() / "app.log";
    for (int i = 1; i <= 9; ++i) std::ofstream(log.string() + "." + std::to_string(i)) << "old" << i;
    {
        auto f = RotatingFile::open(log, 20, 9);
        ASSERT_TRUE(f);
        (*f)->write("aaaaaaaaaaaaaaaaaaaa\n");  // reaches the limit
        (*f)->write("b\n");                     // rotates first
        (*f)->flush();
    }
    EXPECT_EQ(read_file(log), "b\n");
    EXPECT_EQ(read_file(log.string() + ".1"), "aaaaaaaaaaaaaaaaaaaa\n");
    for (int i = 2; i <= 9; ++i) EXPECT_EQ(read_file(log.string() + "." + std::to_string(i)), "old" + std::to_string(i - 1));
    EXPECT_FALSE(fs::exists(log.string() + ".10"));
}

TEST(Rotation, MissingIntermediateFilesAreSkipped) {
    TempDir dir;
    fs::path log = dir.path() / "app.log";
    std::ofstream(log.string() + ".3") << "three";
    auto f = RotatingFile::open(log, 4, 9);
    ASSERT_TRUE(f);
    (*f)->write("1234");
    (*f)->write("x");
    (*f)->flush();
    EXPECT_EQ(read_file(log.string() + ".1"), "1234");
    EXPECT_EQ(read_file(log.string() + ".4"), "three");
    EXPECT_FALSE(fs::exists(log.string() + ".2"));
}

// A log written to something other than a regular file (a FIFO here, as /dev/null or a terminal) is
// written as it is and never rotated: nothing is renamed, however much is written.
TEST(Rotation, AFileThatIsNotRegularIsNeverRotated) {
    TempDir dir;
    const fs::path fifo = dir.path() / "pipe.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    struct stat made {};
    ASSERT_EQ(::lstat(fifo.c_str(), &made), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    {
        auto f = RotatingFile::open(fifo, 4, 9);
        ASSERT_TRUE(f);
        for (int i = 0; i < 3; ++i) (*f)->write("line\n");
        EXPECT_TRUE((*f)->flush());
    }
    char buf[64];
    const ssize_t n = ::read(reader, buf, sizeof buf);
    ::close(reader);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "line\nline\nline\n");
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode, made.st_mode);
    EXPECT_FALSE(fs::exists(fs::symlink_status(fifo.string() + ".1")));
}

// What the writer says on standard error while it lives (standard error sent to a file meanwhile).
class StandardErrorCaptured {
public:
    explicit StandardErrorCaptured(const fs::path& file) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StandardErrorCaptured() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }

private:
    int saved_ = -1;
};

// A log path that is a link is written through and never renamed or replaced, whatever is written:
// a person's link to a file kept elsewhere (the target goes on growing), and a link to a stream as
// /dev/stderr is (here a link to /proc/self/fd/N of a file standard error might be sent to). Nothing is
// said per line.
TEST(Rotation, ALinkIsWrittenThroughAndNeverRenamedOrReplaced) {
    TempDir dir;
    const fs::path target = dir.path() / "kept" / "big.log";
    fs::create_directories(target.parent_path());
    { std::ofstream(target) << std::string(100, 'o') << "\n"; }
    const fs::path person_link = dir.path() / "big-link.log";
    fs::create_symlink(target, person_link);
    const fs::path stream_file = dir.path() / "stderr-sent-here.txt";
    const int stream_fd = ::open(stream_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(stream_fd, 0);
    const fs::path stream_link = dir.path() / "stderr";
    const fs::path fd_path = "/proc/self/fd/" + std::to_string(stream_fd);
    fs::create_symlink(fd_path, stream_link);
    const fs::path said = dir.path() / "said.txt";
    for (const auto& [link, written, points_to] : {std::tuple{person_link, target, target}, std::tuple{stream_link, stream_file, fd_path}}) {
        SCOPED_TRACE(link.string());
        const std::string before = read_file(written);
        {
            StandardErrorCaptured captured(said);
            auto f = RotatingFile::open(link, 64, 9);
            ASSERT_TRUE(f) << f.error().display();
            for (int i = 0; i < 40; ++i) (*f)->write("a line of twenty b\n");
            EXPECT_TRUE((*f)->flush());
        }
        EXPECT_EQ(read_file(said), "");
        struct stat st {};
        ASSERT_EQ(::lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(fs::read_symlink(link), points_to);
        EXPECT_EQ(read_file(written).size(), before.size() + 40 * 19);
        EXPECT_EQ(read_file(written).rfind(before, 0), 0u);
        for (const fs::path& older : {fs::path(link.string() + ".1"), fs::path(written.string() + ".1")})
            EXPECT_FALSE(fs::exists(fs::symlink_status(older))) << older;
    }
    ::close(stream_fd);
}

// The log file removed while it is written (a person clearing the folder) is made anew at the next
// rotation; nothing stands in for it at the older file's name.
TEST(Rotation, ARemovedLogFileIsMadeAnewAtTheNextRotation) {
    TempDir dir;
    const fs::path log = dir.path() / "app.log";
    auto f = RotatingFile::open(log, 20, 9);
    ASSERT_TRUE(f);
    (*f)->write("aaaaaaaaaaaaaaaaaaaa\n");
    (*f)->flush();
    fs::remove(log);
    (*f)->write("b\n");
    (*f)->flush();
    EXPECT_EQ(read_file(log), "b\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(log.string() + ".1")));
}

// A rotation that cannot be done (the older file's name is taken by a folder) is said once, and the
// lines still go to the file; it is not tried and said again for every line.
TEST(Rotation, ARotationThatFailsIsSaidOnceNotPerLine) {
    TempDir dir;
    const fs::path log = dir.path() / "app.log";
    fs::create_directories(dir.path() / "app.log.1" / "in-the-way");
    const fs::path said = dir.path() / "said.txt";
    {
        StandardErrorCaptured captured(said);
        auto f = RotatingFile::open(log, 64, 1);
        ASSERT_TRUE(f);
        for (int i = 0; i < 8; ++i) (*f)->write("a line of twenty b\n");  // four past the limit
        EXPECT_TRUE((*f)->flush());
    }
    const std::string text = read_file(said);
    std::size_t warnings = 0;
    for (std::size_t at = text.find("WARNING"); at != std::string::npos; at = text.find("WARNING", at + 1)) ++warnings;
    EXPECT_EQ(warnings, 1u) << text;
    EXPECT_EQ(read_file(log).size(), 8u * 19);
}

// As root: a link that another user put into a folder anyone may write to (sticky, as /tmp) is refused
// before its target is opened; the target, a file of root's, keeps its contents and its mode.
TEST(Rotation, AnotherUsersLinkInASharedFolderIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's link needs root to make";
    TempDir dir;
    const fs::path shared = dir.path() / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const fs::path target = dir.path() / "roots.conf";
    { std::ofstream(target) << "root's own\n"; }
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    const fs::path link = shared / "orvane.log";
    fs::create_symlink(target, link);
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::lchown(link.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    auto f = RotatingFile::open(link, 64, 9);
    ASSERT_FALSE(f);
    EXPECT_NE(f.error().display().find("is a link of another user"), std::string::npos) << f.error().display();
    EXPECT_EQ(read_file(target), "root's own\n");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The user's own link there is followed.
    ASSERT_EQ(::lchown(link.c_str(), 0, 0), 0);
    EXPECT_TRUE(RotatingFile::open(link, 64, 9));
}

// A child of another user (nobody) that puts its link to `target` at `name` and takes it away again,
// over and over, until it is killed: a link raced in between any check and any open.
class LinkRacer {
public:
    LinkRacer(const fs::path& target, const fs::path& name) {
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr) return;
        const uid_t uid = nobody->pw_uid;
        const gid_t gid = nobody->pw_gid;
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(1);
            for (;;) {
                ::symlink(target.c_str(), name.c_str());
                ::unlink(name.c_str());
            }
        }
    }
    ~LinkRacer() { stop(); }
    LinkRacer(const LinkRacer&) = delete;
    LinkRacer& operator=(const LinkRacer&) = delete;
    bool running() const { return pid_ > 0; }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// As root, with another user swapping their link to a file of root's in and out at the log's name, in
// a folder anyone may write to (not sticky, so the kernel's own guard of sticky folders stays out of
// it): neither the starts nor the reopens at each rotation ever follow it; the file keeps its content
// and mode. Once the link is gone for good, the log goes on at its name, though a reopen was refused.
TEST(Rotation, ALinkRacedInIsNeverFollowedAndTheLogGoesOnOnceThePathIsFree) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's link needs root to make";
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    const fs::path anyones = dir.path() / "anyones";
    fs::create_directories(anyones);
    ASSERT_EQ(::chmod(anyones.c_str(), 0777), 0);
    const fs::path victim = dir.path() / "roots.conf";
    { std::ofstream(victim) << "root's own\n"; }
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    const fs::path name = anyones / "orvane.log";
    const fs::path said = dir.path() / "said.txt";
    StandardErrorCaptured captured(said);
    LinkRacer racer(victim, name);
    ASSERT_TRUE(racer.running());
    ASSERT_TRUE(testutil::eventually([&] {
        struct stat st {};
        return ::lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    }));
    using Clock = std::chrono::steady_clock;
    int opened = 0;
    for (const auto until = Clock::now() + std::chrono::milliseconds(1500); Clock::now() < until;) {
        auto f = RotatingFile::open(name, 64, 2);
        if (!f) continue;
        ++opened;
        (*f)->write("a line of root's\n");
        (*f)->flush();
    }
    {
        std::unique_ptr<RotatingFile> f;
        for (const auto until = Clock::now() + std::chrono::seconds(30); !f && Clock::now() < until;)
            if (auto o = RotatingFile::open(name, 64, 2)) f = std::move(*o);
        ASSERT_TRUE(f);
        for (const auto until = Clock::now() + std::chrono::milliseconds(1500); Clock::now() < until;)
            for (int i = 0; i < 64; ++i) f->write("a line of twenty b\n");  // a rotation every fourth line
        f->flush();
        racer.stop();
        std::error_code ec;
        fs::remove(name, ec);
        for (int i = 0; i < 4; ++i) f->write("a line of twenty b\n");
        f->write("the path is free again\n");
        f->flush();
    }
    EXPECT_GT(opened, 0);
    const std::string left = read_file(victim);
    EXPECT_TRUE(left == "root's own\n") << left.substr(0, 200);
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_NE(read_file(name).find("the path is free again\n"), std::string::npos) << read_file(said).substr(0, 2000);
}

// As root, another user's link anywhere on the path is refused, naming the link, before anything
// is opened or made: a link to a folder among the folders of a shared folder (the file it leads to,
// and a new file there), and a link in that user's own folder (root follows only root's links). A
// link of root's in that folder is followed.
TEST(Rotation, AnotherUsersLinkAnywhereOnThePathIsRefusedAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's link needs root to make";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    TempDir dir;
    const fs::path chosen = dir.path() / "chosen";
    fs::create_directories(chosen);
    const fs::path victim = chosen / "victim.conf";
    { std::ofstream(victim) << "root's own\n"; }
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    const fs::path shared = dir.path() / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const fs::path folder_link = shared / "logs";
    fs::create_symlink(chosen, folder_link);
    ASSERT_EQ(::lchown(folder_link.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    const fs::path home = dir.path() / "home";
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
    const fs::path users_link = home / "orvane.log";
    fs::create_symlink(victim, users_link);
    ASSERT_EQ(::lchown(users_link.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    const fs::path under_link = dir.path() / "via";
    fs::create_symlink(users_link, under_link);  // root's, leading to the user's
    for (const auto& [path, link] : {std::pair{folder_link / "victim.conf", folder_link}, std::pair{folder_link / "new.log", folder_link},
                                     std::pair{users_link, users_link}, std::pair{under_link, users_link}}) {
        SCOPED_TRACE(path.string());
        auto f = RotatingFile::open(path, 64, 9);
        ASSERT_FALSE(f);
        EXPECT_NE(f.error().display().find(link.string() + " is a link of another user (uid " + std::to_string(nobody->pw_uid) + ")"),
                  std::string::npos)
            << f.error().display();
    }
    EXPECT_EQ(read_file(victim), "root's own\n");
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(chosen / "new.log")));
    // Root's own link in the user's folder is followed.
    ASSERT_EQ(::lchown(users_link.c_str(), 0, 0), 0);
    {
        auto f = RotatingFile::open(users_link, 64, 9);
        ASSERT_TRUE(f) << f.error().display();
        (*f)->write("root's line\n");
    }
    EXPECT_EQ(read_file(victim), "root's own\nroot's line\n");
}

// A FIFO that no process reads holds neither the open nor the start: it fails at once, saying so.
// Once a reader is there, it is written.
TEST(Rotation, AFifoWithoutReaderFailsAtOnceInsteadOfWaiting) {
    TempDir dir;
    const fs::path fifo = dir.path() / "pipe.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto opening = std::async(std::launch::async, [&] { return RotatingFile::open(fifo, 64, 9); });
    if (opening.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // lets the open end
        opening.wait();
        ::close(reader);
        FAIL() << "the open waited for a reader";
    }
    auto f = opening.get();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().display(), "Failed to open log file " + fifo.string() + ": " + fifo.string() +
                                       " is a FIFO that no process reads; start its reader first");
}

// /dev/stderr and /dev/stdout, when the process's own stream is a socket (as a service manager's
// journal is), are written through that stream's descriptor.
TEST(Rotation, TheProcesssOwnStreamIsWrittenWhenItIsASocket) {
    for (const auto& [named, own] : {std::pair{"/dev/stderr", STDERR_FILENO}, std::pair{"/dev/stdout", STDOUT_FILENO}}) {
        SCOPED_TRACE(named);
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        std::fflush(stdout);
        std::fflush(stderr);
        const int saved = ::dup(own);
        ASSERT_EQ(::dup2(sv[0], own), own);
        std::string error;
        {
            auto f = RotatingFile::open(named, 16, 9);
            if (f) {
                for (int i = 0; i < 3; ++i) (*f)->write("to the journal\n");
                (*f)->flush();
            } else {
                error = f.error().display();
            }
        }
        ::dup2(saved, own);
        ::close(saved);
        ::close(sv[0]);
        EXPECT_EQ(error, "");
        std::string got;
        char buf[256];
        ssize_t n;
        while ((n = ::recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<std::size_t>(n));
        ::close(sv[1]);
        EXPECT_EQ(got, "to the journal\nto the journal\nto the journal\n");
    }
}

// A file system without Unix modes (vfat) fails the narrowing of the mode: the file is written all
// the same, and the log says its mode could not be narrowed. (Stood for by a failing mode change: no
// such file system can be mounted here.)
TEST(Writer, AFileWhoseModeCannotBeNarrowedIsWrittenAndSaidSo) {
    TempDir dir;
    const fs::path log = dir.path() / "on-vfat.log";
    { std::ofstream(log) << "before\n"; }
    ASSERT_EQ(::chmod(log.c_str(), 0755), 0);
    set_mode_change_for_tests([](int, unsigned int) {
        errno = EPERM;
        return -1;
    });
    {
        EnvVar filter("ORVANE_LOG", "info");
        TelemetryConfig cfg;
        cfg.log_file = log;
        auto handle = init(cfg);
        set_mode_change_for_tests(nullptr);
        ASSERT_TRUE(handle) << handle.error().display();
        OV_INFO("x", "written all the same");
        (*handle)->stop_writer();
    }
    const std::string text = read_file(log);
    EXPECT_EQ(text.rfind("before\n", 0), 0u) << text;
    EXPECT_NE(text.find("its mode could not be narrowed"), std::string::npos) << text;
    EXPECT_NE(text.find("Operation not permitted"), std::string::npos) << text;
    EXPECT_NE(text.find("written all the same"), std::string::npos) << text;
}

TEST(Rotation, OpenFailsForMissingFolder) {
    auto f = RotatingFile::open("/nonexistent-ov-dir/x.log");
    EXPECT_FALSE(f);
}

TEST(Queue, DropsNewLinesWhenFull) {
    LineQueue q(3);
    for (int i = 0; i < 5; ++i) q.push("l" + std::to_string(i) + "\n");
    std::vector<std::string> out;
    ASSERT_TRUE(q.pop_all(out));
    EXPECT_EQ(out, (std::vector<std::string>{"l0\n", "l1\n", "l2\n"}));
    EXPECT_EQ(q.dropped(), 2u);
    q.close();
    out.clear();
    EXPECT_FALSE(q.pop_all(out));
    EXPECT_FALSE(q.push("late"));
}

TEST(Pipeline, DefaultFilterWritesInfoAndAboveToFileWithoutColours) {
    TempDir dir;
    fs::path log = dir.path() / "zelmora-orvane-desktop.log";
    EnvVar a("ORVANE_LOG", nullptr), b("ORVANE_LOG_STDOUT", nullptr), c("ORVANE_LOG_FILE", nullptr);
    auto cfg = TelemetryConfig::from_env(log);
    ASSERT_TRUE(cfg);
    auto handle = init(*cfg);
    ASSERT_TRUE(handle) << handle.error().message();
    OV_INFO("db", "opened", field("path", std::string("/x/orvane.db")));
    OV_DEBUG("db", "hidden");
    OV_ERROR("transfer_manager::manager", "failed", field("code", -3));
    spdlog::warn("from the other facade {}", 7);
    spdlog::debug("not shown");
    (*handle)->stop_writer();
    OV_ERROR("db", "after stop");
    std::string text = read_file(log);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_NE(text.find(" INFO db: opened path=\"/x/orvane.db\"\n"), std::string::npos);
    EXPECT_NE(text.find("ERROR transfer_manager::manager: failed code=-3\n"), std::string::npos);
    EXPECT_NE(text.find(" WARN spdlog: from the other facade 7\n"), std::string::npos);
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    EXPECT_EQ(text.find("not shown"), std::string::npos);
    EXPECT_EQ(text.find("after stop"), std::string::npos);
}

TEST(Pipeline, DirectivesFromTheEnvironmentAndEmptyValue) {
    TempDir dir;
    {
        EnvVar a("ORVANE_LOG", "debug,db=trace");
        TelemetryConfig cfg;
        cfg.log_file = dir.path() / "a.log";
        auto handle = init(cfg);
        ASSERT_TRUE(handle);
        EXPECT_EQ(detail::g_max_level.load(), 5);
        OV_TRACE("db::pool", "t1");
        OV_TRACE("sync", "t2");
        OV_DEBUG("sync", "d1");
        (*handle)->stop_writer();
        std::string text = read_file(dir.path() / "a.log");
        EXPECT_NE(text.find("TRACE db::pool: t1"), std::string::npos);
        EXPECT_EQ(text.find("t2"), std::string::npos);
        EXPECT_NE(text.find("DEBUG sync: d1"), std::string::npos);
    }
    {
        EnvVar a("ORVANE_LOG", "");
        TelemetryConfig cfg;
        cfg.log_file = dir.path() / "b.log";
        auto handle = init(cfg);
        ASSERT_TRUE(handle);
        EXPECT_EQ(detail::g_max_level.load(), 0);
        EXPECT_FALSE(enabled(Level::Error, "db"));
        OV_ERROR("db", "nothing");
        (*handle)->stop_writer();
        EXPECT_EQ(read_file(dir.path() / "b.log"), "");
    }
}

// Outside text in a message or a field can neither start a line of its own nor put a control
// byte into the file: one event stays one line of text.
// Logs the events through the whole pipeline into a new file at level info; answers the file's bytes.
std::string written_to_file(const std::function<void()>& events) {
    TempDir dir;
    fs::path log = dir.path() / "zelmora-orvane-desktop.log";
    EnvVar a("ORVANE_LOG", "info");
    TelemetryConfig cfg;
    cfg.log_file = log;
    auto handle = init(cfg);
    EXPECT_TRUE(handle);
    if (!handle) return {};
    events();
    (*handle)->stop_writer();
    return read_file(log);
}

TEST(Pipeline, ControlCharactersAreWrittenEscapedSoNoLineCanBeForged) {
    const std::string forged = "2026-01-01 00:00:00.000 ERROR rpc_api::server: forged";
    const std::string text = written_to_file([&] {
        OV_INFO("ui", "first\n" + forged);
        OV_INFO("help_center", std::string("page\r\x1b[31m\x7f\0end", 15),
                field("body", std::string("<p>\0</p>\n", 9)), display("html", std::string("a\0b\nc\x01\t", 7)));
    });
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        EXPECT_TRUE(c == '\n' || (u >= 0x20 && u != 0x7f)) << "control byte " << int(u) << " in " << text;
    }
    EXPECT_NE(text.find(" INFO ui: first\\n" + forged + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" INFO help_center: page\\r\\u{1b}[31m\\u{7f}\\0end body=\"<p>\\0</p>\\n\" html=a\\0b\\nc\\u{1}\\t\n"),
              std::string::npos)
        << text;
}

// The Unicode controls a reader may split lines on or reorder text by are escaped like the C0 ones,
// in the message, in text fields and in display fields; their neighbours stay as they are.
TEST(Pipeline, UnicodeLineBreaksAndDirectionControlsAreWrittenEscaped) {
    struct Case {
        const char* what;
        std::string raw;
        std::string escaped;
    };
    const std::vector<Case> cases = {
        {"C1 first", "\xC2\x80", "\\u{80}"},         {"next line", "\xC2\x85", "\\u{85}"},
        {"CSI", "\xC2\x9B", "\\u{9b}"},              {"C1 last", "\xC2\x9F", "\\u{9f}"},
        {"line separator", "\xE2\x80\xA8", "\\u{2028}"}, {"paragraph separator", "\xE2\x80\xA9", "\\u{2029}"},
        {"LRE", "\xE2\x80\xAA", "\\u{202a}"},        {"RLO", "\xE2\x80\xAE", "\\u{202e}"},
        {"LRI", "\xE2\x81\xA6", "\\u{2066}"},        {"PDI", "\xE2\x81\xA9", "\\u{2069}"},
        {"LRM", "\xE2\x80\x8E", "\\u{200e}"},        {"RLM", "\xE2\x80\x8F", "\\u{200f}"},
        {"ALM", "\xD8\x9C", "\\u{61c}"},
    };
    // Neighbours of the escaped ranges are ordinary text.
    const std::string kept =
        "\xC2\xA0|\xE2\x80\xA7|\xE2\x80\xAF|\xE2\x81\xA5|\xE2\x81\xAA|\xC2\xB5s|\xE2\x80\x8D|\xE2\x80\x90|\xD8\x9B|\xD8\x9D";
    const std::string text = written_to_file([&] {
        for (const auto& c : cases)
            OV_INFO("case", "m<" + c.raw + ">", field("text", "t<" + c.raw + ">"), display("shown", "d<" + c.raw + ">"));
        OV_INFO("kept", kept);
    });
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(cases.size() + 1)) << text;
    for (const auto& c : cases) {
        EXPECT_EQ(text.find(c.raw), std::string::npos) << c.what << " raw in " << text;
        const std::string e = c.escaped;
        EXPECT_NE(text.find(" INFO case: m<" + e + "> text=\"t<" + e + ">\" shown=d<" + e + ">\n"), std::string::npos)
            << c.what << ": " << text;
    }
    EXPECT_NE(text.find(" INFO kept: " + kept + "\n"), std::string::npos) << text;
}

TEST(Pipeline, RotatesThroughTheWriterThread) {
    TempDir dir;
    fs::path log = dir.path() / "zelmora-orvane-desktop.log";
    { std::ofstream(log) << ""; }
    fs::resize_file(log, kRotateBytes - 10);
    EnvVar a("ORVANE_LOG", "info");
    TelemetryConfig cfg;
    cfg.log_file = log;
    auto handle = init(cfg);
    ASSERT_TRUE(handle);
    OV_INFO("x", "line one that passes the limit");
    OV_INFO("x", "line two");
    (*handle)->stop_writer();
    std::string current = read_file(log);
    EXPECT_NE(current.find("line two"), std::string::npos);
    EXPECT_EQ(current.find("line one"), std::string::npos);
    EXPECT_GT(fs::file_size(log.string() + ".1"), kRotateBytes);
}

}  // namespace
}  // namespace telemetry

namespace telemetry {
namespace {

// A task that entered a span on one thread and left it on another (resumed elsewhere after a
// co_await) must not leave the first thread pointing at a closed span.
TEST(Spans, ExitOnAnotherThreadLeavesTheFirstThreadClean) {
    LogCapture cap;
    auto span = std::make_unique<Span>(Level::Info, "t", "moving");
    std::optional<Span::Entered> entered;
    entered.emplace(span.get());
    std::thread([&] { entered.reset(); }).join();
    span.reset();
    OV_INFO("t", "after");
    auto lines = cap.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().substr(24), " INFO t: after\n");
}

}  // namespace
}  // namespace telemetry

// Outside text that is not UTF-8 reaches the log escaped, in the message and in fields.
TEST(Format, InvalidBytesAreWrittenEscaped) {
    auto t = std::chrono::system_clock::time_point{};
    std::string line = telemetry::format::line(t, telemetry::Level::Error, "", "x", "bad /data/\xC0\xAF",
                                               {telemetry::field("path", std::string("/d/\xED\xA0\x80\xC3\xA9"))}, false);
    EXPECT_NE(line.find(" x: bad /data/\\xC0\\xAF path=\"/d/\\xED\\xA0\\x80\xC3\xA9\"\n"), std::string::npos) << line;
}

// The log file is the user's alone and never crosses into a child process.
TEST(Writer, LogFileIsPrivateAndCloseOnExec) {
    testutil::TempDir dir;
    const auto path = dir.path() / "private.log";
    auto file = telemetry::RotatingFile::open(path);
    ASSERT_TRUE(file.has_value());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    bool found = false;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec) != path) continue;
        found = true;
        int fd = std::stoi(e.path().filename().string());
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
    EXPECT_TRUE(found);
}
