// Run by hand: build/bench/bench_sync. Goal, in one run: a one-time push of 10,000 files (1 GiB) through
// the stand-in daemon, timed from the start command to the "completed" event, within 1.5x of `cp -a` of
// the same tree; the unchanged rerun under 0.25x of the first push. Figures: the counters
// cp_a_s, push_s, rerun_s, push_vs_cp and rerun_vs_push.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>

#include "sync/support.hpp"

using namespace syncsupport;

namespace {

constexpr std::size_t kFiles = 10'000;
constexpr std::uint64_t kTotal = 1ull << 30;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Bench : SyncHarness {
    Bench() : SyncHarness(telemetry::Level::Warn) {}

    // 100 folders of 100 files, 1 GiB in all, random bytes.
    void make_tree() {
        std::mt19937_64 rng(7);
        std::string block(kTotal / kFiles, '\0');
        for (std::size_t i = 0; i < kFiles; ++i) {
            for (std::size_t j = 0; j + 8 <= block.size(); j += 8) {
                auto v = rng();
                std::memcpy(block.data() + j, &v, 8);
            }
            write_file(local() / fmt::format("d{:03}", i / 100) / fmt::format("f{:05}.bin", i), block);
        }
        ::sync();
    }

    // Counts the "completed" announcements as the front-end receives them.
    void listen() {
        platform_->on_frontend_event([this](const core::AppEvent& e) {
            if (e.name != "zelmora-orvane://sync-updated" || (*e.payload)["status"] != "completed") return;
            std::lock_guard lock(m);
            ++completed;
            cv.notify_all();
        });
    }

    // From the start command to the "completed" event.
    double push(const std::string& name, int run) {
        auto t = Clock::now();
        auto answer = start_sync(request(name, "push"));
        if (!answer.ok) return -1;
        std::unique_lock lock(m);
        bool done = cv.wait_for(lock, std::chrono::minutes(10), [&] { return completed >= run; });
        return done ? seconds_since(t) : -1;
    }

    std::mutex m;
    std::condition_variable cv;
    int completed = 0;
};

void BM_SyncPushVsCp(benchmark::State& state) {
    for (auto _ : state) {
        Bench b;
        b.start();
        b.listen();
        b.make_tree();
        auto copy_to = b.home_.path() / "cp-copy";
        auto t = Clock::now();
        int rc = std::system(fmt::format("cp -a '{}' '{}'", b.local().string(), copy_to.string()).c_str());
        double cp = seconds_since(t);
        fs::remove_all(copy_to);
        ::sync();
        double first = b.push("bench", 1);
        double rerun = b.push("bench", 2);
        state.SetIterationTime(first);
        state.counters["cp_a_s"] = cp;
        state.counters["push_s"] = first;
        state.counters["rerun_s"] = rerun;
        state.counters["push_vs_cp"] = first / cp;
        state.counters["rerun_vs_push"] = rerun / first;
        state.counters["cp_rc"] = rc;
        auto done = b.events("bench").back();
        state.counters["total_paths"] = done.value("total_paths", 0);
        state.counters["total_gib"] = done.value("total_bytes", 0.0) / static_cast<double>(kTotal);
    }
}
BENCHMARK(BM_SyncPushVsCp)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
