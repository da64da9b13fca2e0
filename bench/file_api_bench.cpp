// The file methods over HTTP against the command-line tools, in one run:
//  - get_checksum sha256 of a cached 1 GiB file against `openssl dgst -sha256` (goal: at least 0.8x
//    its speed), with `sha256sum` beside it; the tools are timed as whole processes.
//  - read_directory of 100,000 entries (100 folders x 999 files) against
//    `find DIR -mindepth 1 -printf '%P %y %s %T@\n' > /dev/null` (goal: at most 1.5x its time).
// Set FILE_API_BENCH_DIR to choose the file system (default: the temporary folder).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "rpc_api/client.hpp"
#include "rpc_bench_server.hpp"

// Measures the server's file methods through real HTTP requests and the command-line tools as
// child processes, all over the same generated data. One lazily built fixture holds a large file,
// a directory tree and the running server, and registers the folder so that requests may read it.
// The server benchmarks post JSON-RPC bodies and check the replies, while the tool benchmarks
// spawn a program and wait for it. Setup falls outside the timed loops because each benchmark
// fetches the fixture first.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::uint64_t kBigSize = 1ull << 30;
constexpr const char* kApp = "bench";

struct Fixture {
    fs::path dir;
    fs::path big;
    fs::path tree;
    std::optional<benchsupport::RpcBenchServer> rpc;
    std::uint16_t port = 0;

    Fixture() {
        const char* base = std::getenv("FILE_API_BENCH_DIR");
        std::string tmpl = ((base ? fs::path(base) : fs::temp_directory_path()) / "ov-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        big = dir / "big.bin";
        {
            std::ofstream out(big, std::ios::binary);
            // A fixed seed gives the same file contents on every run.
            std::mt19937_64 gen(42);
            // 131,072 values of 8 bytes make 1 MiB, so 1,024 writes give exactly kBigSize.
            std::vector<std::uint64_t> block(1 << 17);
            for (std::uint64_t done = 0; done < kBigSize; done += block.size() * 8) {
                for (auto& v : block) v = gen();
                out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
            }
        }
        tree = dir / "tree";
        // Each folder counts as an entry beside its 999 files: 100 x (1 + 999) = 100,000, the
        // total that the directory benchmark checks for.
        for (int d = 0; d < 100; ++d) {
            auto folder = tree / ("folder" + std::to_string(d));
            fs::create_directories(folder);
            for (int f = 0; f < 999; ++f) std::ofstream(folder / ("file" + std::to_string(f) + ".dat")) << "x";
        }
        rpc.emplace(core::executor::RuntimeOptions{core::executor::Flavor::MultiThread, 2, 8});
        port = rpc->port;
        auto server = rpc->server();
        // Access is granted per owner, an address together with an app, so the requests must send
        // the same kApp as their app_id. Allowing `dir` serves both the big file and the tree.
        rpc_api::JsonRpcServer::allow_paths(server->context()->allowed_paths, rpc_api::PathOwner{"127.0.0.1", kApp}, {dir});
    }
    ~Fixture() {
        // The server stops before its files are removed. The error_code overload then keeps a
        // failed removal from throwing out of the destructor.
        rpc.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Returns the reply body unparsed, so each caller decides how much checking goes into its
    // measured time.
    std::string call(const std::string& method, const json& params) {
        json body{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
        return rpctest::post(port, body.dump()).body;
    }
};

Fixture& fixture() {
    // Built on first use, so merely listing the benchmarks doesn't write the 1 GiB file.
    static Fixture f;
    return f;
}

// Runs a command with its standard output sent to /dev/null and waits for it.
void run_process(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    // These pointers refer to the strings in `argv`, which must stay unchanged until the spawn;
    // the list ends with a null pointer, as exec requires.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // Searches PATH and returns an error number instead of setting errno.
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A tool that failed early would otherwise pass for a very fast one.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

void set_bytes(benchmark::State& state, std::uint64_t bytes) {
    // The library expects the total over all iterations: 5 runs of 1 GiB give 5,368,709,120 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * static_cast<std::uint64_t>(state.iterations())));
}

void BM_GetChecksumSha256OverHttp(benchmark::State& state) {
    auto& f = fixture();
    const json params{{"request", {{"path", f.big.string()}, {"checksumMethod", "sha256"}}}, {"app_id", kApp}};
    f.call("get_checksum", params);  // warms the page cache
    for (auto _ : state) {
        auto reply = json::parse(f.call("get_checksum", params));
        // A JSON-RPC error reply carries no "result", so a refused or failed request can't count
        // as a measurement.
        if (!reply.contains("result")) state.SkipWithError(reply.dump().c_str());
    }
    set_bytes(state, kBigSize);
}

void BM_OpensslDgstSha256(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) run_process({"openssl", "dgst", "-sha256", f.big.string()});
    set_bytes(state, kBigSize);
}

void BM_Sha256sum(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) run_process({"sha256sum", f.big.string()});
    set_bytes(state, kBigSize);
}

void BM_ReadDirectory100kOverHttp(benchmark::State& state) {
    auto& f = fixture();
    const json params{{"request", {{"path", f.tree.string()}}}, {"app_id", kApp}};
    for (auto _ : state) {
        auto text = f.call("read_directory", params);
        // A text search confirms the full count without adding a JSON parse of the large reply to
        // the time; an error message is cut to 200 characters.
        if (text.find("\"totalCount\":100000") == std::string::npos) state.SkipWithError(text.substr(0, 200).c_str());
    }
    state.SetItemsProcessed(100000 * state.iterations());
}

void BM_FindPrintf100k(benchmark::State& state) {
    auto& f = fixture();
    // -mindepth 1 leaves out the root, matching the 100,000 entries. No shell is involved, so find
    // itself receives the backslash and n and interprets them.
    for (auto _ : state) run_process({"find", f.tree.string(), "-mindepth", "1", "-printf", "%P %y %s %T@\\n"});
    state.SetItemsProcessed(100000 * state.iterations());
}

}  // namespace

// Real time is used throughout because the work is done by server threads or child processes,
// which this thread's CPU time would miss.
BENCHMARK(BM_GetChecksumSha256OverHttp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_OpensslDgstSha256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ReadDirectory100kOverHttp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_FindPrintf100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

BENCHMARK_MAIN();
