// One instance per user: forwarding of arguments and working folder, a stale socket replaced, early
// second starts kept for the handler, and no way in for another user.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "desktop/single_instance.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/capture.hpp"

namespace {

namespace fs = std::filesystem;
using desktop::SecondStart;
using desktop::SingleInstance;
using namespace std::chrono_literals;

struct Inbox {
    std::mutex m;
    std::condition_variable cv;
    std::vector<SecondStart> got;
    void add(SecondStart s) {
        std::lock_guard l(m);
        got.push_back(std::move(s));
        cv.notify_all();
    }
    bool wait_for(std::size_t n) {
        std::unique_lock l(m);
        return cv.wait_for(l, 10s, [&] { return got.size() >= n; });
    }
};

std::unique_ptr<SingleInstance> first_of(const fs::path& folder) {
    auto r = SingleInstance::acquire(folder, {{"orvane-desktop"}, "/"});
    if (!r || !std::holds_alternative<std::unique_ptr<SingleInstance>>(*r)) return nullptr;
    return std::move(std::get<std::unique_ptr<SingleInstance>>(*r));
}

bool forwarded(const fs::path& folder, const SecondStart& start) {
    auto r = SingleInstance::acquire(folder, start);
    return r && std::holds_alternative<SingleInstance::Forwarded>(*r);
}

TEST(SingleInstance, SecondStartsReachTheFirstWithArgumentsAndFolder) {
    testutil::TempDir dir;
    const fs::path folder = dir.path() / "run" / "app";
    auto first = first_of(folder);
    ASSERT_NE(first, nullptr);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Second starts that arrive before anyone listens are kept for the handler.
    const SecondStart a{{"orvane-desktop", "orvane://x?session_id=s&app_id=a"}, "/home/me"};
    const SecondStart b{{"orvane-desktop", "a b", "\xC3\xA9"}, "/tmp/with space"};
    EXPECT_TRUE(forwarded(folder, a));
    Inbox inbox;
    first->set_handler([&](SecondStart s) { inbox.add(std::move(s)); });
    EXPECT_TRUE(forwarded(folder, b));
    ASSERT_TRUE(inbox.wait_for(2));
    EXPECT_EQ(inbox.got[0].args, a.args);
    EXPECT_EQ(inbox.got[0].cwd, a.cwd);
    EXPECT_EQ(inbox.got[1].args, b.args);
    EXPECT_EQ(inbox.got[1].cwd, b.cwd);

    // Gone with the instance: the next start is the first again.
    first.reset();
    EXPECT_FALSE(fs::exists(folder / "instance.sock"));
    EXPECT_FALSE(fs::exists(folder / "instance.lock"));
    EXPECT_NE(first_of(folder), nullptr);
}

// A first instance in a folder of its own, whose second starts go to `inbox`.
struct Listening {
    testutil::TempDir dir;
    fs::path folder = dir.path() / "app";
    std::unique_ptr<SingleInstance> first = first_of(folder);
    Inbox inbox;
    Listening() {
        if (first) first->set_handler([this](SecondStart s) { inbox.add(std::move(s)); });
    }
};

// A file name of raw bytes (not UTF-8), in an argument or in the working folder, arrives as it was.
TEST(SingleInstance, ArgumentsThatAreNotUtf8ArriveByteForByte) {
    Listening l;
    ASSERT_NE(l.first, nullptr);
    const fs::path& folder = l.folder;
    Inbox& inbox = l.inbox;
    const SecondStart raw{{"orvane-desktop", "/home/u/caf\xE9.txt", "\xC3\xA9", std::string("a\0b", 3)}, "/tmp/\xFF\xFE"};
    EXPECT_TRUE(forwarded(folder, raw));
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.got[0].args, raw.args);
    EXPECT_EQ(inbox.got[0].cwd, raw.cwd);
}

// Sends one line as a second start would and returns the instance's answer ("" when none came).
std::string answer_to(const fs::path& socket, const std::string& line) {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(s);
        return {};
    }
    timeval tv{20, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    if (::send(s, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        char c = 0;
        while (::recv(s, &c, 1, 0) == 1 && c != '\n') answer += c;
    }
    ::close(s);
    return answer;
}

// A line the instance cannot read (raw bytes in its text, as an earlier build sent them, or no second
// start at all) is answered at once with a refusal and one log line, and delivers nothing.
TEST(SingleInstance, AnUnreadableSecondStartIsRefusedAtOnceWithOneLogLine) {
    Listening l;
    ASSERT_NE(l.first, nullptr);
    const fs::path& folder = l.folder;
    Inbox& inbox = l.inbox;
    const std::string lines[] = {
        "{\"args\":[\"orvane-desktop\",\"/home/u/caf\xE9.txt\"],\"cwd\":\"/\"}\n",
        "{\"args\":[\"orvane-desktop\"],\"cwd\":\"/\",\"raw\":{\"args\":[\"not base64!\"],\"cwd\":\"\"}}\n",
        "{\"args\":[\"orvane-desktop\"],\"cwd\":\"/\",\"raw\":{\"args\":[],\"cwd\":\"\"}}\n",
        "hello\n",
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        telemetry::LogCapture logs;
        EXPECT_EQ(answer_to(l.first->socket_path(), line), "refused");
        std::size_t refused = 0;
        for (const auto& l : logs.lines()) refused += l.find("Refused a second start") != std::string::npos;
        EXPECT_EQ(refused, 1u);
        EXPECT_FALSE(logs.contains("caf"));
    }
    // Still serving: a readable start gets through.
    EXPECT_TRUE(forwarded(folder, {{"orvane-desktop", "orvane://z"}, "/"}));
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.got.size(), 1u);
    EXPECT_EQ(inbox.got[0].args[1], "orvane://z");
}

// A second start whose hand-over is refused ends at once with a message that says so.
TEST(SingleInstance, ARefusedHandOverEndsTheSecondStartAtOnce) {
    testutil::TempDir dir;
    const fs::path folder = dir.path() / "app";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    // An instance that holds the lock and refuses whatever it is sent.
    int lock = ::open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (folder / "instance.sock").c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    std::atomic<int> served{0};
    std::thread refuser([&] {
        while (true) {
            int c = ::accept(listener, nullptr, nullptr);
            if (c < 0) return;
            char buf[4096];
            std::string got;
            ssize_t n;
            while (got.find('\n') == std::string::npos && (n = ::recv(c, buf, sizeof buf, 0)) > 0) got.append(buf, n);
            ::send(c, "refused\n", 8, MSG_NOSIGNAL);
            ::close(c);
            ++served;
        }
    });
    auto r = SingleInstance::acquire(folder, {{"orvane-desktop", "x"}, "/"});
    ::shutdown(listener, SHUT_RDWR);
    refuser.join();
    ::close(listener);
    ::close(lock);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "The running instance refused this start: it could not read its arguments");
    EXPECT_EQ(served.load(), 1);
}

TEST(SingleInstance, AStaleSocketIsReplaced) {
    testutil::TempDir dir;
    const fs::path folder = dir.path() / "app";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    // A socket file nobody listens on, as a killed instance leaves it.
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (folder / "instance.sock").c_str());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
    auto first = first_of(folder);
    ASSERT_NE(first, nullptr);
    Inbox inbox;
    first->set_handler([&](SecondStart st) { inbox.add(std::move(st)); });
    EXPECT_TRUE(forwarded(folder, {{"orvane-desktop", "orvane://y"}, "/"}));
    EXPECT_TRUE(inbox.wait_for(1));
}

TEST(SingleInstance, DeepLinkIsOneOrvaneArgument) {
    using desktop::deep_link_of;
    EXPECT_EQ(deep_link_of({"p", "orvane://x"}), std::optional<std::string>("orvane://x"));
    EXPECT_EQ(deep_link_of({"p", "Orvane:open"}), std::optional<std::string>("Orvane:open"));
    EXPECT_EQ(deep_link_of({"p", "orvane:"}), std::nullopt);
    EXPECT_EQ(deep_link_of({"p", "orvanex://x"}), std::nullopt);
    EXPECT_EQ(deep_link_of({"p", "orvane://x", "orvane://y"}), std::nullopt);
    EXPECT_EQ(deep_link_of({"p"}), std::nullopt);
    // A link that is not UTF-8 is not opened as one.
    EXPECT_EQ(deep_link_of({"p", "orvane://x?a=\xFF"}), std::nullopt);
    EXPECT_EQ(deep_link_of({"p", "orvane://x?a=\xC3\xA9"}), std::optional<std::string>("orvane://x?a=\xC3\xA9"));
}

TEST(SingleInstance, AFolderOfAnotherUserIsRefused) {
    testutil::TempDir dir;
    const fs::path folder = dir.path() / "app";
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    auto r = SingleInstance::acquire(folder, {{"orvane-desktop"}, "/"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), folder.string() + " is not a folder of this user");
}

TEST(SingleInstance, AnotherUserCannotReachTheInstance) {
    testutil::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path folder = dir.path() / "app";
    auto first = first_of(folder);
    ASSERT_NE(first, nullptr);
    Inbox inbox;
    first->set_handler([&](SecondStart s) { inbox.add(std::move(s)); });
    // A process of another user: neither a forwarded start nor a plain connection gets through.
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        if (forwarded(folder, {{"orvane-desktop", "orvane://evil"}, "/"})) ::_exit(3);
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, first->socket_path().c_str());
        if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ::_exit(4);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The instance serves one connection after another: once the owner's own start has arrived,
    // whatever came before it has been dealt with.
    const SecondStart mine{{"orvane-desktop", "orvane://mine"}, "/"};
    ASSERT_TRUE(forwarded(folder, mine));
    ASSERT_TRUE(inbox.wait_for(1));
    std::lock_guard l(inbox.m);
    ASSERT_EQ(inbox.got.size(), 1u);
    EXPECT_EQ(inbox.got[0].args, mine.args);
}

}  // namespace
