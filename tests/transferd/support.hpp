#pragma once
// Test helpers: temporary folders, captured log output, and the stand-in daemon as a child process.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/journal.hpp"
#include "core/executor.hpp"
#include "core/runtime_exit.hpp"
#include "telemetry/capture.hpp"
#include "transferd/callback_queue.hpp"
#include "transferd/server.hpp"

extern char** environ;

namespace tsupport {

// The gRPC library's shared callback queue stays up for the whole test run: its restart when the
// last channel goes races the next test's calls inside the library.
inline const bool kCallbackQueueKeptUp = (transferd::keep_callback_queue_up(), true);

namespace fs = std::filesystem;
using json = nlohmann::json;

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "ov-transferd-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& s) const { return path_ / s; }

private:
    fs::path path_;
};

// Log lines written while alive, without their time stamp; span lifecycle lines are left out.
class LogCapture {
public:
    void restore() {}
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (auto l : cap_.lines()) {
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
            // "YYYY-MM-DD HH:MM:SS.mmm " in front of the level.
            if (l.size() > 24 && l[4] == '-' && l[10] == ' ' && l[19] == '.') l.erase(0, 24);
            if (l.ends_with(": new") || l.find(": close time.busy=") != std::string::npos) continue;
            out.push_back(std::move(l));
        }
        return out;
    }
    std::string text() const {
        std::string t;
        for (const auto& l : lines()) t += l + "\n";
        return t;
    }

private:
    telemetry::LogCapture cap_{telemetry::Level::Trace};
};

inline void set_env(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
}

// Restores an environment variable on scope exit.
class EnvGuard {
public:
    EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
        set_env(name, value);
    }
    ~EnvGuard() { set_env(name_, old_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

inline bool port_accepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

inline bool wait_for_port(std::uint16_t port, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (port_accepts(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The stand-in daemon started directly (without the launcher), with a scenario and a journal.
class StandIn {
public:
    // port: where it listens; 0: a free port.
    explicit StandIn(const json& scenario = json::object(), std::uint16_t port = 0) {
        remote_ = dir_ / "remote";
        fs::create_directories(remote_);
        write_file(dir_ / "scenario.json", scenario.dump());
        port_ = port != 0 ? port : *transferd::probe_free_port();
        transferd::TransferdConfig cfg;
        cfg.log_level = "info";
        cfg.log_directory = dir_ / "logs";
        cfg.runtime_log_dir = dir_ / "logs";
        cfg.port = port_;
        EXPECT_TRUE(transferd::write_config_file(dir_ / "cfg", cfg).has_value());
        std::vector<std::string> env_store;
        for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
        env_store.push_back("TRANSFERD_SCENARIO=" + (dir_ / "scenario.json").string());
        env_store.push_back("TRANSFERD_JOURNAL=" + (dir_ / "journal.jsonl").string());
        env_store.push_back("TRANSFERD_REMOTE_ROOT=" + remote_.string());
        std::vector<char*> envp;
        for (auto& s : env_store) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string exe = TRANSFERD_STANDIN;
        std::string cfg_path = (dir_ / "cfg" / "transferd.json").string();
        std::vector<char*> argv = {exe.data(), const_cast<char*>("--config"), cfg_path.data(), nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            int null_fd = ::open("/dev/null", O_RDWR);
            ::dup2(null_fd, 1);
            ::execve(exe.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ready_ = wait_for_port(port_);
    }
    ~StandIn() { kill(); }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
    }
    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }
    const fs::path& remote() const { return remote_; }
    std::string endpoint() const { return "grpc://127.0.0.1:" + std::to_string(port_); }
    transferd::TransferServiceClient client() const { return *transferd::TransferServiceClient::connect_lazy(endpoint()); }
    // The requests received, as (method, hex) in order.
    std::vector<std::pair<std::string, std::string>> journal() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& j : testutil::journal_entries(dir_ / "journal.jsonl"))
            out.emplace_back(j["method"].get<std::string>(), j["hex"].get<std::string>());
        return out;
    }

private:
    TempDir dir_;
    fs::path remote_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// The runtime the helpers run tasks on, one for the tests of a program. It ends once the tests have
// run, while the test program's main still runs: left to the process's exit, its idle blocking
// threads would retire whenever their keep-alive ran out, also after OpenSSL's exit handler had let
// go of the per-thread state it frees when a thread ends (the random generator and error queue of
// each thread that used it), which would then be lost, and at worst while that handler runs.
class SharedRuntime : public ::testing::Environment {
public:
    static core::executor::Runtime& get() {
        auto& s = state();
        std::lock_guard lock(s.m);
        if (!s.rt)
            s.rt = std::make_unique<core::executor::Runtime>(
                core::executor::RuntimeOptions{core::executor::Flavor::MultiThread, 4, 32});
        return *s.rt;
    }

    // Past this the end of the tests stops waiting for a blocking job and the program fails, rather
    // than hang until the test's time limit.
    static constexpr std::chrono::seconds kEndGrace{60};

    void TearDown() override {
        std::unique_ptr<core::executor::Runtime> rt;
        {
            auto& s = state();
            std::lock_guard lock(s.m);
            rt = std::move(s.rt);
        }
        if (!rt) return;
        core::executor::bound_exit_wait(*rt, kEndGrace, [](std::size_t left) {
            std::fprintf(stderr, "%zu blocking job(s) of the tests' runtime still running %lld s after the tests ended\n",
                         left, static_cast<long long>(kEndGrace.count()));
            std::fflush(stderr);
            std::abort();
        });
        rt.reset();
    }

private:
    struct State {
        std::mutex m;
        std::unique_ptr<core::executor::Runtime> rt;
    };
    // Never destroyed: a helper may still ask for the runtime while the process exits.
    static State& state() {
        static State* s = new State;
        return *s;
    }
};

inline ::testing::Environment* const kSharedRuntimeEnds = ::testing::AddGlobalTestEnvironment(new SharedRuntime);

// Runs a task to completion on the tests' shared runtime.
inline core::executor::Runtime& runtime() { return SharedRuntime::get(); }

template <typename T>
T run(core::executor::Task<T> task) {
    auto g = runtime().enter();
    return core::executor::block_on(std::move(task));
}

inline std::string hex(const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Writes `size` bytes of reproducible pseudo-random content.
inline void make_file(const fs::path& p, std::size_t size, unsigned seed) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    std::mt19937_64 gen(seed);
    std::vector<std::uint64_t> block(1 << 17);
    std::size_t left = size;
    while (left) {
        for (auto& v : block) v = gen();
        std::size_t n = std::min(left, block.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        left -= n;
    }
}

}  // namespace tsupport

// ASSERT_* cannot be used inside coroutines: this records the failure and leaves the coroutine.
#define CO_ASSERT(cond)                                            \
    do {                                                           \
        if (!(cond)) {                                             \
            ADD_FAILURE() << "assertion failed: " #cond;           \
            co_return;                                             \
        }                                                          \
    } while (0)
