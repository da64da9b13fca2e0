#include "core/executor.hpp"

#include <atomic>
#include <future>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

core::executor::Task<int> answer() { co_return 42; }

core::executor::Task<int> wait_forever(std::atomic<bool>* reached_end) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::use_awaitable);
    *reached_end = true;
    co_return 1;
}

}  // namespace

TEST(Executor, SpawnAndJoinReturnsValue) {
    core::executor::Runtime rt;
    auto g = rt.enter();
    auto h = core::executor::spawn(answer());
    EXPECT_EQ(core::executor::block_on(h.join()), 42);
}

TEST(Executor, AbortReportsCancelledAndStopsTheTask) {
    core::executor::Runtime rt;
    auto g = rt.enter();
    std::atomic<bool> reached_end{false};
    auto h = core::executor::spawn(wait_forever(&reached_end));
    h.abort();
    auto r = core::executor::block_on(h.try_join());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, core::executor::JoinError::Kind::Cancelled);
    EXPECT_FALSE(reached_end.load());
}

TEST(Executor, SpawnBlockingRunsOffTheWorkers) {
    core::executor::Runtime rt({.worker_threads = 1});
    auto g = rt.enter();
    auto h = core::executor::spawn_blocking([&] { return rt.on_worker_thread(); });
    EXPECT_FALSE(core::executor::block_on(h.join()));
}

TEST(Executor, BlockOnFromTheOnlyWorkerDoesNotDeadlock) {
    core::executor::Runtime rt({.worker_threads = 1});
    auto g = rt.enter();
    auto outer = core::executor::spawn([]() -> core::executor::Task<int> {
        // Blocking inside the single worker must keep the runtime serviced.
        co_return core::executor::block_on(answer()) + 1;
    }());
    EXPECT_EQ(core::executor::block_on(outer.join()), 43);
}

TEST(Executor, SleepWithLargestDurationDoesNotOverflow) {
    core::executor::Runtime rt;
    auto g = rt.enter();
    auto h = core::executor::sleep(std::chrono::nanoseconds::max());
    EXPECT_FALSE(h.is_finished());
    h.abort();
}

TEST(ExecutorDeathTest, SpawnOutsideARuntimeStops) {
    EXPECT_DEATH(core::executor::spawn(answer()), "must be called from the context of a runtime");
}

TEST(ExecutorDeathTest, BlockOnOnCurrentThreadRuntimeStops) {
    EXPECT_DEATH(
        {
            core::executor::Runtime rt({.flavor = core::executor::Flavor::CurrentThread, .blocking_threads = 1});
            auto g = rt.enter();
            core::executor::block_on(answer());
        },
        "can call blocking only when running on the multi-threaded runtime");
}

namespace {
core::executor::Task<std::string> blocking_with_capture(std::optional<std::function<std::string()>> answer) {
    auto job = [a = std::move(*answer)] { return a(); };
    auto handle = core::executor::spawn_blocking([] { return std::string("second"); });
    std::string first = co_await core::executor::run_blocking(std::move(job));
    std::string second = co_await handle.join();
    co_return first + second;
}
}  // namespace

TEST(Executor, BlockingResultsWithResourcesReachTheAwaitingTask) {
    core::executor::Runtime rt({.worker_threads = 2, .blocking_threads = 2});
    auto g = rt.enter();
    std::string big(100, 'x');
    for (int i = 0; i < 20; ++i) {
        auto s = core::executor::block_on(blocking_with_capture([big] { return big; }));
        EXPECT_EQ(s, big + "second");
    }
}

TEST(Executor, ManyBlockingJoinsKeepTheirResults) {
    // Joining must keep the task state alive until the waiter has read the value.
    core::executor::Runtime rt({.worker_threads = 2, .blocking_threads = 4});
    auto g = rt.enter();
    for (int i = 0; i < 200; ++i) {
        auto s = core::executor::block_on(core::executor::run_blocking([i] { return std::string(64, static_cast<char>('a' + i % 26)); }));
        ASSERT_EQ(s.size(), 64u);
        ASSERT_EQ(s[0], static_cast<char>('a' + i % 26));
    }
}

TEST(Executor, AbortingAQueuedBlockingJobCancelsIt) {
    core::executor::Runtime rt({.worker_threads = 1, .blocking_threads = 1});
    auto g = rt.enter();
    std::promise<void> release;
    auto gate = release.get_future().share();
    auto busy = core::executor::spawn_blocking([gate] { gate.wait(); });  // occupies the only blocking thread
    std::atomic<bool> ran{false};
    auto queued = core::executor::spawn_blocking([&] { ran = true; });
    queued.abort();
    release.set_value();
    auto r = core::executor::block_on(queued.try_join());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, core::executor::JoinError::Kind::Cancelled);
    EXPECT_FALSE(ran.load());
    core::executor::block_on(busy.join());
}
