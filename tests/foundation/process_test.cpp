#include "foundation/process.hpp"

#include <chrono>
#include <fstream>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace process = foundation::process;
using namespace std::chrono_literals;

namespace {

process::Command shell(std::string script) {
    return {.program = "/bin/sh", .arguments = {"-c", std::move(script)}};
}

// Alive and not a zombie.
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        if (!running(pid)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return !running(pid);
}

TEST(Process, ErrorOutputArrivesLineByLineRepaired) {
    auto child = process::spawn(shell("printf 'one\\r\\ntwo \\342\\202\\n' >&2; printf 'last' >&2; echo out"));
    ASSERT_TRUE(child) << child.error();
    auto stop = process::StopSignal::create();
    ASSERT_TRUE(stop);
    std::vector<std::string> lines;
    process::read_lines(child->take_stderr(), *stop, [&](std::string l) { lines.push_back(std::move(l)); });
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two \xEF\xBF\xBD", "last"}));
    auto status = child->wait();
    ASSERT_TRUE(status.exited);
    EXPECT_TRUE(WIFEXITED(status.wait_status));
    EXPECT_EQ(WEXITSTATUS(status.wait_status), 0);
}

TEST(Process, FailedExecReportsItsErrno) {
    auto child = process::spawn({.program = "/nonexistent/program"});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), ENOENT);
}

TEST(Process, StopSignalEndsAReadOfASilentChild) {
    auto child = process::spawn(shell("exec sleep 30"));
    ASSERT_TRUE(child);
    auto stop = process::StopSignal::create();
    ASSERT_TRUE(stop);
    std::thread reader([fd = child->take_stderr(), s = *stop]() mutable { process::read_lines(std::move(fd), s, [](std::string) {}); });
    std::this_thread::sleep_for(50ms);
    stop->raise();
    reader.join();  // returns at once instead of waiting for the child
    EXPECT_EQ(child->terminate(), 0);
    auto status = child->wait();
    ASSERT_TRUE(status.exited);
    EXPECT_TRUE(WIFSIGNALED(status.wait_status));
}

// The parent-death signal follows the thread that forked: a child spawned while on a thread that
// ends at once lives on.
TEST(Process, ChildOutlivesTheThreadThatAskedForIt) {
    std::optional<std::expected<process::Child, int>> child;
    std::thread([&] { child.emplace(process::spawn(shell("exec sleep 30"))); }).join();
    ASSERT_TRUE(*child);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(running((**child).pid()));
    const pid_t pid = (**child).pid();
    child.reset();  // dropping a running child kills and reaps it
    EXPECT_TRUE(ends_within(pid, 5s));
}

// The child goes when the process that started it goes.
TEST(Process, ChildEndsWithItsParent) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        ::close(report[0]);
        auto child = process::spawn(shell("exec sleep 30"));
        pid_t pid = child ? child->pid() : -1;
        (void)!::write(report[1], &pid, sizeof pid);
        ::_exit(0);  // no destructors: only the parent-death signal can end the child
    }
    ::close(report[1]);
    pid_t grandchild = -1;
    ASSERT_EQ(::read(report[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
    ::close(report[0]);
    int st;
    ::waitpid(parent, &st, 0);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(ends_within(grandchild, 5s));
}

}  // namespace
