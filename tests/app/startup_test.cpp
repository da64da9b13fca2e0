// Runs the real program in a temporary configuration folder and stops it with a signal.
#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Child {
    pid_t pid = -1;
    int status = 0;
};

Child start(const fs::path& config_home, std::vector<std::string> env) {
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
        unsetenv("ORVANE_LOG");
        unsetenv("ORVANE_LOG_STDOUT");
        unsetenv("ORVANE_LOG_FILE");
        unsetenv("ORVANE_SPAN_LEVEL");
        for (const auto& e : env) putenv(strdup(e.c_str()));
        execl(OV_APP_EXE, OV_APP_EXE, static_cast<char*>(nullptr));
        _exit(127);
    }
    return c;
}

// Waits up to `limit` for the child; kills it when it does not end.
bool wait_for(Child& c, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(c.pid, &c.status, WNOHANG) == c.pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(c.pid, SIGKILL);
    waitpid(c.pid, &c.status, 0);
    return false;
}

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "ov-app-XXXXXX").string();
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
private:
    fs::path path_;
};

fs::path app_dir(const fs::path& home) { return home / "com.zelmora.orvane-desktop"; }

TEST(Startup, CreatesFoldersLogsTheBannerAndStopsCleanlyOnSignals) {
    for (int sig : {SIGTERM, SIGINT}) {
        TempDir home;
        auto child = start(home.path(), {});
        fs::path log = app_dir(home.path()) / "logs" / "zelmora-orvane-desktop.log";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (read_file(log).find("Starting") == std::string::npos && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        kill(child.pid, sig);
        ASSERT_TRUE(wait_for(child, std::chrono::seconds(20)));
        ASSERT_TRUE(WIFEXITED(child.status));
        EXPECT_EQ(WEXITSTATUS(child.status), 0);
        for (const char* d : {"logs", "sync", "storage"}) EXPECT_TRUE(fs::is_directory(app_dir(home.path()) / d)) << d;
        std::string text = read_file(log);
        EXPECT_NE(text.find(" INFO orvane_desktop: ========== Starting Zelmora Orvane for desktop ==========\n"),
                  std::string::npos);
        EXPECT_NE(text.find("App shutdown: orvane_desktop: Shutting down reset=false\n"), std::string::npos) << text;
    }
}

// Starts the program with stdout on a pipe, stops it once `marker` appeared there; returns stdout.
std::string run_with_stdout(const fs::path& home, const std::vector<std::string>& env, const std::string& marker,
                            const fs::path& watch_file = {}) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        setenv("XDG_CONFIG_HOME", home.c_str(), 1);
        unsetenv("ORVANE_LOG");
        unsetenv("ORVANE_LOG_STDOUT");
        unsetenv("ORVANE_LOG_FILE");
        for (const auto& e : env) putenv(strdup(e.c_str()));
        execl(OV_APP_EXE, OV_APP_EXE, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        char buf[512];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<std::size_t>(n));
        bool seen = watch_file.empty() ? out.find(marker) != std::string::npos
                                       : read_file(watch_file).find(marker) != std::string::npos;
        if (seen) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    char buf[512];
    ssize_t n;
    fcntl(fds[0], F_SETFL, 0);
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    return out;
}

TEST(Startup, StdoutGetsColouredLinesWhenAsked) {
    TempDir home;
    std::string out = run_with_stdout(home.path(), {"ORVANE_LOG_STDOUT="}, "Starting Zelmora Orvane");
    EXPECT_NE(out.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << out;
    EXPECT_NE(out.find("========== Starting Zelmora Orvane for desktop =========="), std::string::npos);
    EXPECT_FALSE(fs::exists(app_dir(home.path()) / "logs" / "zelmora-orvane-desktop.log"));
}

TEST(Startup, LogFileVariableWinsOverStdout) {
    TempDir home;
    fs::path file = home.path() / "elsewhere.log";
    std::string out = run_with_stdout(home.path(), {"ORVANE_LOG_STDOUT=1", "ORVANE_LOG_FILE=" + file.string()},
                                      "Starting Zelmora Orvane", file);
    EXPECT_EQ(out.find("Starting"), std::string::npos);
    std::string text = read_file(file);
    EXPECT_NE(text.find("Starting Zelmora Orvane"), std::string::npos);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST(Startup, BadSpanLevelStopsTheStart) {
    TempDir home;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 2);
        setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
        setenv("ORVANE_SPAN_LEVEL", "verbose", 1);
        execl(OV_APP_EXE, OV_APP_EXE, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string err;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(err.rfind("Cannot parse ORVANE_SPAN_LEVEL", 0), 0u) << err;
}

}  // namespace
