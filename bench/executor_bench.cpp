// The cost of one hop to the blocking pool and back, from a thread in block_on and from a task on a
// worker, against the same (empty) work called directly.
#include <benchmark/benchmark.h>

#include "core/executor.hpp"

namespace {

int work(int x) { return x + 1; }

void BM_DirectCall(benchmark::State& state) {
    int x = 0;
    for (auto _ : state) {
        x = work(x);
        benchmark::DoNotOptimize(x);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectCall);

// One block_on per hop: the calling thread runs the task and waits for the pool's answer.
void BM_RunBlocking_FromBlockOn(benchmark::State& state) {
    core::executor::Runtime rt;
    auto guard = rt.enter();
    int x = 0;
    for (auto _ : state) {
        x = core::executor::block_on(core::executor::run_blocking(work, x));
        benchmark::DoNotOptimize(x);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunBlocking_FromBlockOn)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Hops made back to back by one task on a worker (the transfer manager's path); one iteration is
// a batch of 100 hops.
core::executor::Task<int> hops(int n) {
    int x = 0;
    for (int i = 0; i < n; ++i) x = co_await core::executor::run_blocking(work, x);
    co_return x;
}

void BM_RunBlocking_FromTask(benchmark::State& state) {
    core::executor::Runtime rt;
    auto guard = rt.enter();
    for (auto _ : state) {
        auto h = core::executor::spawn(hops(100));
        auto r = core::executor::block_on(h.join());
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_RunBlocking_FromTask)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
