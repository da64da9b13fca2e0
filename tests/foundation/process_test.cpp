/*
 * Starts real shell children and checks what the parent sees of their stderr, a failed exec and a
 * termination. Stderr is taken from the child first, read until it ends or a stop is raised, and
 * then the child is waited for.
 */
#include "foundation/process.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/thread_wait.hpp"

namespace process = foundation::process;
using namespace std::chrono_literals;

namespace {

process::Command shell(std::string script) {
    return {.program = "/bin/sh", .arguments = {"-c", std::move(script)}};
}

TEST(Process, ErrorOutputArrivesLineByLineRepaired) {
    // The octal escapes make printf write E2 82, a three-byte UTF-8 sequence cut off by the
    // newline, so one U+FFFD is expected. "last" ends without a newline and still counts as a
    // line; "out" goes to stdout and must not show up.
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
    // exec puts sleep in the shell's place, so terminate() ends the sleeper itself.
    auto child = process::spawn(shell("exec sleep 30"));
    ASSERT_TRUE(child);
    auto stop = process::StopSignal::create();
    ASSERT_TRUE(stop);
    std::atomic<pid_t> tid{0};
    // The reader holds a copy of the stop signal, so raising the original must reach copies too.
    std::thread reader([fd = child->take_stderr(), s = *stop, &tid]() mutable {
        tid = ::gettid();
        process::read_lines(std::move(fd), s, [](std::string) {});
    });
    // The stop comes while the reader waits for output.
    ASSERT_TRUE(testutil::eventually([&] { return tid.load() != 0 && testutil::waits_in_poll(tid.load()); }));
    stop->raise();
    reader.join();  // returns at once instead of waiting for the child
    EXPECT_EQ(child->terminate(), 0);
    auto status = child->wait();
    ASSERT_TRUE(status.exited);
    EXPECT_TRUE(WIFSIGNALED(status.wait_status));
}

}  // namespace
