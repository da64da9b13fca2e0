// Cost of a log event the filter rejects, and throughput of accepted events into the file writer.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>

#include <fmt/format.h>

#include "telemetry/capture.hpp"
#include "telemetry/setup.hpp"
#include "telemetry/telemetry.hpp"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}

// Replaces the global allocator for the whole program, so allocations on other threads are counted
// too. Zero bytes are requested as 1 because malloc(0) may return null, which would be mistaken
// for running out of memory.
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// Memory comes from malloc above, so both forms must release it with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

std::filesystem::path g_log_dir;
std::shared_ptr<telemetry::TelemetryHandle> g_handle;

// Reference: one relaxed atomic load and compare, the floor of any level check.
void BM_Reference_AtomicLoadCompare(benchmark::State& state) {
    // With level 3 the test 4 <= 3 is false, so this models a rejected event.
    std::atomic<std::uint8_t> level{3};
    for (auto _ : state) {
        bool on = 4 <= level.load(std::memory_order_relaxed);
        benchmark::DoNotOptimize(on);
    }
}
BENCHMARK(BM_Reference_AtomicLoadCompare);

// The identifier has 18 characters, too long for the usual in-place string storage, so building
// the argument would normally allocate. The allocation counter thus shows whether a rejected event
// still pays for its fields.
void BM_DisabledEvent(benchmark::State& state) {
    auto before = g_allocations.load();
    for (auto _ : state) {
        OV_DEBUG("transfer_manager::manager", "Transfer progress", telemetry::field("id", std::string("a-long-transfer-id")),
                 telemetry::field("bytes", state.iterations()));
    }
    // kAvgIterations divides the difference by the iteration count: 2,000 allocations over 1,000
    // events show as 2. Background allocations in that time are included.
    state.counters["allocs_per_event"] =
        benchmark::Counter(static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DisabledEvent);

void BM_DisabledTraceEvent(benchmark::State& state) {
    auto before = g_allocations.load();
    for (auto _ : state) OV_TRACE("db", "statement", telemetry::display("sql", "SELECT 1"));
    state.counters["allocs_per_event"] =
        benchmark::Counter(static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DisabledTraceEvent);

// Reference for the enabled path: formatting a comparable line with fmt alone.
void BM_Reference_FormatLine(benchmark::State& state) {
    std::int64_t i = 0;
    for (auto _ : state) {
        auto s = fmt::format("2025-01-31 14:05:09.123  INFO transfer_manager::manager: Transfer progress id=\"{}\" bytes={}\n",
                             "a-long-transfer-id", ++i);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_Reference_FormatLine);

// The item rate counts events submitted, so it has to be read together with "dropped". That
// counter is a difference because the total carries over from earlier runs.
void BM_EnabledEventIntoFile(benchmark::State& state) {
    auto dropped_before = telemetry::dropped_lines();
    std::int64_t i = 0;
    for (auto _ : state) {
        OV_INFO("transfer_manager::manager", "Transfer progress", telemetry::field("id", std::string("a-long-transfer-id")),
                telemetry::field("bytes", ++i));
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["dropped"] = static_cast<double>(telemetry::dropped_lines() - dropped_before);
}
BENCHMARK(BM_EnabledEventIntoFile)->Threads(1)->Threads(4);

// The span is created and entered once before the loop, so only logging inside it is timed. The
// result of enter() is held in a variable to last through the loop.
void BM_EnabledEventInSpan(benchmark::State& state) {
    telemetry::Span span(telemetry::Level::Info, "sync::manager", "session", {telemetry::field("uuid", std::string("u1"))});
    auto entered = span.enter();
    for (auto _ : state) OV_INFO("sync::monitor", "file done", telemetry::field("n", 1));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnabledEventInSpan);

}  // namespace

// Telemetry is set up before any benchmark runs, since they log through it. At the end the writer
// is stopped before the folder holding its log file is removed; the error code keeps a failed
// removal from throwing.
int main(int argc, char** argv) {
    char tmpl[] = "/tmp/ov-logbench-XXXXXX";
    g_log_dir = mkdtemp(tmpl);
    // Cleared before init, so a value inherited from the shell cannot influence the measured
    // set-up.
    unsetenv("ORVANE_LOG");
    telemetry::TelemetryConfig cfg;
    cfg.log_file = g_log_dir / "zelmora-orvane-desktop.log";
    auto h = telemetry::init(cfg);
    if (!h) return 1;
    g_handle = *h;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_handle->stop_writer();
    std::error_code ec;
    std::filesystem::remove_all(g_log_dir, ec);
    return 0;
}
