/*
 * Answers questions about the outside world with plain blocking calls that keep no state between
 * them. Process queries build on one another: the text of a `/proc` stat entry becomes a ProcInfo,
 * which is then filtered by parent, name or state. A vanished process therefore shows up as an
 * absent value, not an error. The one type with state changes the environment of the whole process
 * and puts it back when its scope ends.
 */
#pragma once
// Helpers shared by the program and in-process tests: polling, files, processes and environment.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

#include <gtest/gtest.h>

#include "support/eventually.hpp"

namespace appsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that can't be opened gives an empty string, the same as an empty file; `proc_info` relies
// on this for processes that are gone.
inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so a later reader sees the whole
    // text. Existing content is replaced.
    std::ofstream(p, std::ios::binary) << text;
}

using testutil::eventually;

// Each piece must occur after the end of the one before it.
inline void expect_in_order(const std::string& text, const std::vector<std::string>& pieces) {
    std::size_t at = 0;
    for (const auto& piece : pieces) {
        auto found = text.find(piece, at);
        // A failed ASSERT returns from this helper only; the calling test carries on.
        ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << piece << "\n" << text;
        at = found + piece.size();
    }
}

struct ProcInfo {
    pid_t pid = 0;
    std::string comm;
    char state = '?';
    pid_t ppid = 0;
};

inline std::optional<ProcInfo> proc_info(pid_t pid) {
    std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    auto open = stat.find('(');
    // The name may itself hold spaces or parentheses, so it ends at the last ')'. In "42 (a b) S
    // 7", open is 3 and close is 7: the state is at 9 and the parent's pid starts at 11.
    auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) return std::nullopt;
    ProcInfo info;
    info.pid = pid;
    info.comm = stat.substr(open + 1, close - open - 1);
    info.state = stat[close + 2];
    info.ppid = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
    return info;
}

// The processes whose parent is `parent`.
inline std::vector<ProcInfo> children_of(pid_t parent) {
    std::vector<ProcInfo> out;
    std::error_code ec;
    // If `/proc` can't be opened, `ec` takes the error and the loop runs zero times.
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto info = proc_info(static_cast<pid_t>(std::atol(name.c_str())));
        if (info && info->ppid == parent) out.push_back(*info);
    }
    return out;
}

// The processes named `comm` whose parent is `parent`.
inline std::vector<pid_t> children_named(pid_t parent, const std::string& comm) {
    // Linux cuts a program's `comm` to 15 characters, so a longer name finds nothing.
    std::vector<pid_t> out;
    for (const auto& info : children_of(parent))
        if (info.comm == comm) out.push_back(info.pid);
    return out;
}

// Gone, or a zombie that nobody has reaped yet: either way it runs no more.
inline bool process_ended(pid_t pid) {
    auto info = proc_info(pid);
    return !info || info->state == 'Z' || info->state == 'X';
}

inline bool accepts_connections(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Sets (or, with nullopt, removes) a variable of this process for the guard's life.
class EnvGuard {
public:
    EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        // Copied before the change, since `setenv` may invalidate the pointer. An empty `old_`
        // means the variable was unset, which differs from set to "".
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ~EnvGuard() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    // A copy would restore the variable a second time.
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace appsupport
