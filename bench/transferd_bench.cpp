// Copy throughput of the stand-in daemon (launched by the real launcher, driven over gRPC) against
// `cp` of the same 1 GiB file in the same run, and how close a paced transfer comes to its target rate.
// Set TRANSFERD_BENCH_DIR to choose the file system (default: the temporary folder).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "core/executor.hpp"
#include "daemon_upload.hpp"
#include "transferd/requests.hpp"
#include "transferd/server.hpp"

// Measures uploads through a daemon and a plain cp of the same file, timing each with its own
// clock and handing the seconds to the library. One shared fixture owns the folder, the big file,
// the runtime and the daemon's launcher, and its upload method does the work for both daemon
// benchmarks. The two throughput benchmarks leave their rates in globals, which main reads for its
// closing line. The cp benchmark has to run first for the ratio counter to appear.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBigSize = 1ull << 30;

struct Fixture {
    fs::path dir;
    fs::path big;
    fs::path remote;
    // Declared before the launcher, so members are destroyed in the reverse order and the runtime
    // outlives it.
    core::executor::Runtime runtime{core::executor::RuntimeOptions{core::executor::Flavor::MultiThread, 2, 8}};
    std::shared_ptr<transferd::TransferD> launcher;
    int counter = 0;

    Fixture() {
        const char* base = std::getenv("TRANSFERD_BENCH_DIR");
        std::string tmpl = ((base ? fs::path(base) : fs::temp_directory_path()) / "ov-bench-XXXXXX").string();
        // mkdtemp replaces the X characters inside tmpl itself, which is why the string must be
        // writable.
        dir = ::mkdtemp(tmpl.data());
        big = dir / "big.bin";
        remote = dir / "remote";
        fs::create_directories(remote);
        std::ofstream out(big, std::ios::binary);
        std::mt19937_64 gen(42);
        // 131,072 words of 8 bytes make a block of 1 MiB, so the loop below writes 1024 blocks.
        // The fixed seed gives the same content in every run.
        std::vector<std::uint64_t> block(1 << 17);
        for (std::uint64_t done = 0; done < kBigSize; done += block.size() * 8) {
            for (auto& v : block) v = gen();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
        out.close();
        ::setenv("TRANSFERD_REMOTE_ROOT", remote.c_str(), 1);
        ::unsetenv("TRANSFERD_SCENARIO");
        ::unsetenv("ORVANE_TRANSFERD_PORT");
        // The runtime is entered before the launcher starts and stays entered while the daemon is
        // polled. The polling makes at most 200 tries with 50 ms between them, about ten seconds
        // plus the time of the calls.
        auto g = runtime.enter();
        launcher = transferd::TransferD::start({"info", dir / "logs", TRANSFERD_STANDIN, dir / "run"});
        // Wait until the daemon answers.
        for (int i = 0; i < 200; ++i) {
            auto r = core::executor::block_on(launcher->client().is_peer_reachable(transferd::peer_check_request("{}")));
            if (r) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~Fixture() {
        launcher->shutdown();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Uploads `file` through the daemon and waits for the final status; returns the seconds taken.
    double upload(const fs::path& file, std::optional<std::uint64_t> rate_kbps) {
        // The counter makes each id new. It serves as the destination name and as the transfer's
        // tag, so repeated uploads of one file don't collide.
        std::string id = "bench-" + std::to_string(++counter);
        json spec = {{"direction", "send"},
                     {"paths", json::array({{{"source", file.string()}, {"destination", id}}})},
                     {"remote_host", "localhost"},
                     {"remote_user", "bench"},
                     {"tags", {{"orvane", {{"xfer_id", id}}}}}};
        if (rate_kbps) spec["target_rate_kbps"] = *rate_kbps;
        auto client = launcher->client();
        auto g = runtime.enter();
        auto t0 = Clock::now();
        // Status 3 is the expected end. Any other is only reported on stderr, and the elapsed time
        // is still returned.
        int status = benchsupport::upload_through_daemon(client, spec.dump(), id);
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        std::error_code ec;
        // Removed after the clock was read, so deletion isn't timed and copies of 1 GiB don't pile
        // up.
        fs::remove(remote / id, ec);
        if (status != 3) std::fprintf(stderr, "transfer %s ended with status %d\n", id.c_str(), status);
        return secs;
    }
};

// The first benchmark that runs pays for the setup, before its loop and outside its manual timing.
Fixture& fixture() {
    static Fixture* f = new Fixture();
    return *f;
}

// Bytes per second. Zero means that the benchmark hasn't run, for example because a filter left it
// out, and the readers test for it before dividing.
double g_cp_rate = 0, g_standin_rate = 0;

void BM_Cp1GiB(benchmark::State& state) {
    auto& f = fixture();
    double total = 0;
    for (auto _ : state) {
        auto dst = f.dir / "cp-copy.bin";
        std::string src_s = f.big.string(), dst_s = dst.string();
        // posix_spawnp takes an argument array ended by a null pointer. No shell is involved, so
        // neither its start-up nor path quoting plays a part.
        char* argv[] = {const_cast<char*>("cp"), src_s.data(), dst_s.data(), nullptr};
        auto t0 = Clock::now();
        pid_t pid;
        if (::posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0) state.SkipWithError("cp failed");
        int st;
        ::waitpid(pid, &st, 0);
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(secs);
        total += secs;
        state.PauseTiming();
        fs::remove(dst);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigSize));
    // All bytes over all seconds, so slow iterations weigh by their duration, unlike in a mean of
    // the separate rates.
    g_cp_rate = static_cast<double>(state.iterations() * kBigSize) / total;
}

void BM_StandIn1GiB(benchmark::State& state) {
    auto& f = fixture();
    double total = 0;
    for (auto _ : state) {
        double secs = f.upload(f.big, std::nullopt);
        state.SetIterationTime(secs);
        total += secs;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigSize));
    g_standin_rate = static_cast<double>(state.iterations() * kBigSize) / total;
    if (g_cp_rate > 0) state.counters["ratio_to_cp"] = g_standin_rate / g_cp_rate;
}

// A paced upload: the achieved rate against the target, in per cent.
void BM_StandInPaced(benchmark::State& state) {
    auto& f = fixture();
    const std::uint64_t target_kbps = static_cast<std::uint64_t>(state.range(0));
    // About four seconds of data at the target rate.
    const std::uint64_t size = target_kbps * 1000 / 8 * 4;
    auto file = f.dir / ("paced-" + std::to_string(target_kbps) + ".bin");
    {
        // The inner scope closes the stream, and so flushes the file, before the first upload
        // reads it.
        std::ofstream out(file, std::ios::binary);
        std::vector<char> block(1 << 20, 'p');
        for (std::uint64_t done = 0; done < size; done += block.size())
            out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - done)));
    }
    double achieved = 0;
    for (auto _ : state) {
        double secs = f.upload(file, target_kbps);
        state.SetIterationTime(secs);
        // Bytes to kilobits per second. At a target of 8000 the file has 8000 * 1000 / 8 * 4 =
        // 4,000,000 bytes; taking 5 s gives 6400 kbps, a deviation of -20 per cent. A negative
        // figure means slower than the target.
        achieved = static_cast<double>(size) * 8 / 1000 / secs;
    }
    state.counters["target_kbps"] = static_cast<double>(target_kbps);
    state.counters["achieved_kbps"] = achieved;
    state.counters["deviation_pct"] = (achieved - static_cast<double>(target_kbps)) / static_cast<double>(target_kbps) * 100;
    fs::remove(file);
}

// Registration order is run order, so cp's rate is known when the daemon's ratio is worked out.
BENCHMARK(BM_Cp1GiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StandIn1GiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
// The targets give files of 4, 40 and 400 million bytes.
BENCHMARK(BM_StandInPaced)->Arg(8000)->Arg(80000)->Arg(800000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Written out instead of using BENCHMARK_MAIN, because the summary needs both rates after all
// benchmarks have finished. It is printed only if both ran.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_cp_rate > 0 && g_standin_rate > 0)
        std::printf("stand-in %.1f MiB/s, cp %.1f MiB/s, ratio %.3f\n", g_standin_rate / (1 << 20), g_cp_rate / (1 << 20),
                    g_standin_rate / g_cp_rate);
    return 0;
}
