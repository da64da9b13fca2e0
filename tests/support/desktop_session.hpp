#pragma once
// A private X server (Xvfb) and a private D-Bus session bus for tests of the window backend, and
// small helpers to run programs (xdotool, python3) against them.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "support/eventually.hpp"

extern char** environ;

namespace testutil {

// The caller's environment, with the variables of `extra_env` ("NAME=value") replaced or added.
inline std::vector<std::string> environment_with(const std::vector<std::string>& extra_env) {
    auto key = [](const std::string& e) { return e.substr(0, e.find('=') + 1); };
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        bool replaced = false;
        for (const auto& x : extra_env) replaced = replaced || key(x) == key(entry);
        if (!replaced) env_text.push_back(std::move(entry));
    }
    for (const auto& e : extra_env) env_text.push_back(e);
    return env_text;
}

// Starts argv[0] (a full path) with stdout to `stdout_fd` (when >= 0); -1 when it cannot start.
inline pid_t spawn_process(const std::vector<std::string>& argv, int stdout_fd = -1,
                           const std::vector<std::string>& extra_env = {}) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_text = environment_with(extra_env);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    // Ended with the test program, whatever way it ends.
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        if (stdout_fd >= 0) {
            dup2(stdout_fd, 1);
        } else {
            int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, 1);
        }
        execve(args[0], args.data(), env.data());
        _exit(127);
    }
    return pid;
}

inline void stop_process(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// Runs a program to its end (at most `timeout`) and returns its standard output; nullopt when it
// failed or ran too long.
inline std::optional<std::string> run_output(const std::vector<std::string>& argv,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    pid_t pid = spawn_process(argv, fds[1]);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return std::nullopt;
    }
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        if (waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(fds[0]);
    if (!exited) {
        stop_process(pid);
        return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

// Reads the first line a child writes on a pipe (its readiness line), waiting at most `timeout`.
inline std::string first_line(int fd, std::chrono::milliseconds timeout) {
    fcntl(fd, F_SETFL, O_NONBLOCK);
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n == 1) {
            if (c == '\n') return line;
            line.push_back(c);
        } else if (n == 0) {
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return line;
}

// The tests' screen: room for the window at its default size and its dialogs.
inline constexpr const char* kTestScreen = "1280x1024x24";

// A private X server with one screen of `screen` ("WIDTHxHEIGHTxDEPTH"); DISPLAY names it while it lives.
class Xvfb {
public:
    explicit Xvfb(const std::string& screen = kTestScreen) {
        int fds[2];
        if (pipe(fds) != 0) return;
        const std::string fd = std::to_string(fds[1]);
        pid_ = spawn_process({"/usr/bin/Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"});
        close(fds[1]);
        std::string n = first_line(fds[0], std::chrono::seconds(20));
        close(fds[0]);
        if (!n.empty()) display_ = ":" + n;
    }
    ~Xvfb() { stop_process(pid_); }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    const std::string& display() const { return display_; }
    bool ok() const { return !display_.empty(); }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// A private session bus.
class SessionBus {
public:
    explicit SessionBus(const std::filesystem::path& dir) {
        std::filesystem::create_directories(dir);
        const auto config = dir / "bus.conf";
        const auto socket = dir / "bus";
        std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path=" << socket.string()
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                                 "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
        pid_ = spawn_process({"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + config.string()});
        eventually([&] { return std::filesystem::exists(socket); });
        address_ = "unix:path=" + socket.string();
    }
    ~SessionBus() { stop_process(pid_); }
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

// xdotool against the current DISPLAY; its output without the final line feed.
inline std::optional<std::string> xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = run_output(argv);
    if (out && !out->empty() && out->back() == '\n') out->pop_back();
    return out;
}

}  // namespace testutil
