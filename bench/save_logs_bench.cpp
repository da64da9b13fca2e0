// The support bundle: `save_logs` through the dispatcher over ten 10 MiB log files against deflating
// the same bytes with zlib at level 6 in memory. Goal: the command within 1.3 times the reference.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include "commands/dispatcher.hpp"
#include "core/app_state.hpp"
#include "desktop/headless_platform.hpp"

namespace {

namespace fs = std::filesystem;

// Compares compressing generated log text directly in memory with the save_logs command working on
// the same text in files. Setup creates the texts once, keeps them in contents for the zlib
// benchmark and writes identical copies to the platform's log directory for the command. Both
// benchmarks report the uncompressed size, 100 MiB per iteration, so their byte rates can be
// compared directly.
constexpr int kFiles = 10;
constexpr std::size_t kFileSize = 10u << 20;

// Log-like text: timestamped lines with varying fields, so deflate has real work to do.
std::string log_text(std::size_t size, unsigned seed) {
    // A fixed seed per file keeps the input the same from run to run, while different seeds keep
    // the files from being copies of each other.
    std::mt19937 rng(seed);
    static const char* kTargets[] = {"transfer_manager::manager", "rpc_api::server", "transferd::client", "ui", "db"};
    static const char* kWords[] = {"started", "finished", "progress", "bytes", "queued", "retry", "session", "file"};
    std::string out;
    // The loop can overshoot size by part of a line. Lines stay well below 256 characters, so the
    // buffer does not have to grow.
    out.reserve(size + 256);
    while (out.size() < size) {
        out += "2026-03-02 13:05:";
        // The offsets keep the widths fixed: seconds run from 10 to 59 and milliseconds from 100
        // to 999.
        out += std::to_string(10 + rng() % 50) + "." + std::to_string(100 + rng() % 900);
        out += rng() % 4 == 0 ? " DEBUG " : "  INFO ";
        out += kTargets[rng() % 5];
        out += ": ";
        for (int w = 0, n = 3 + static_cast<int>(rng() % 6); w < n; ++w) {
            out += kWords[rng() % 8];
            out += ' ';
        }
        out += "id=" + std::to_string(rng()) + " n=" + std::to_string(rng() % 100000) + "\n";
    }
    // Cuts the last line to reach the exact size, which the throughput figures assume.
    out.resize(size);
    return out;
}

struct Setup {
    fs::path dir;
    std::vector<std::string> contents;
    core::executor::Runtime runtime{{.worker_threads = 2}};
    // Keeps the runtime entered for as long as Setup lives. It must stay below runtime, so that it
    // is destroyed first.
    core::executor::Runtime::EnterGuard guard{runtime.enter()};
    std::shared_ptr<desktop::HeadlessPlatform> platform;
    std::shared_ptr<core::AppState> app;

    Setup() {
        std::string tmpl = (fs::temp_directory_path() / "ov-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir = tmpl;
        ::setenv("HOME", dir.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        // Created after HOME and XDG_CONFIG_HOME point into the temporary directory, so that
        // folders derived from them lie there and not in the user's home.
        platform = std::make_shared<desktop::HeadlessPlatform>();
        fs::create_directories(platform->logs_dir());
        fs::create_directories(platform->download_dir());
        for (int i = 0; i < kFiles; ++i) {
            contents.push_back(log_text(kFileSize, static_cast<unsigned>(i)));
            std::ofstream(platform->logs_dir() / ("orvane.log." + std::to_string(i)), std::ios::binary) << contents.back();
        }
        app = core::AppState::create(platform, nullptr);
    }
    ~Setup() { fs::remove_all(dir); }
};

Setup& setup() {
    static Setup s;
    return s;
}

void BM_ZlibDeflateLevel6(benchmark::State& state) {
    auto& s = setup();
    // compressBound gives the worst-case output size, so one buffer serves all the files, which
    // are equally long.
    std::vector<unsigned char> out(compressBound(kFileSize));
    for (auto _ : state) {
        for (const auto& c : s.contents) {
            // compress2 reads n as the capacity and overwrites it with the compressed length, so
            // it is reset for each file. Otherwise the next call would see a smaller buffer.
            uLongf n = static_cast<uLongf>(out.size());
            if (compress2(out.data(), &n, reinterpret_cast<const Bytef*>(c.data()), c.size(), 6) != Z_OK) std::abort();
            benchmark::DoNotOptimize(n);
        }
    }
    state.SetBytesProcessed(state.iterations() * kFiles * static_cast<std::int64_t>(kFileSize));
}
BENCHMARK(BM_ZlibDeflateLevel6)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveLogs(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) {
        auto answer = core::executor::block_on(commands::call(s.app, "save_logs", nlohmann::json::object()));
        if (!answer.ok) {
            state.SkipWithError(answer.json.c_str());
            // Leaves the loop, since an error answer holds no path to parse and delete.
            break;
        }
        // The answer is the path of the bundle as a JSON string. Deleting it keeps bundles from
        // piling up, and the pause keeps that out of the measured time.
        state.PauseTiming();
        fs::remove(nlohmann::json::parse(answer.json).get<std::string>());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kFiles * static_cast<std::int64_t>(kFileSize));
}
BENCHMARK(BM_SaveLogs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
