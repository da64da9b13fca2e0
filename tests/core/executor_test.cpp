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

executor::Task<int> answer() { co_return 42; }

executor::Task<int> wait_forever(std::atomic<bool>* reached_end) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::use_awaitable);
    *reached_end = true;
    co_return 1;
}

}  // namespace

TEST(Executor, SpawnAndJoinReturnsValue) {
    executor::Runtime rt;
    auto g = rt.enter();
    auto h = executor::spawn(answer());
    EXPECT_EQ(executor::block_on(h.join()), 42);
}

TEST(Executor, AbortReportsCancelledAndStopsTheTask) {
    executor::Runtime rt;
    auto g = rt.enter();
    std::atomic<bool> reached_end{false};
    auto h = executor::spawn(wait_forever(&reached_end));
    h.abort();
    auto r = executor::block_on(h.try_join());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, executor::JoinError::Kind::Cancelled);
    EXPECT_FALSE(reached_end.load());
}

TEST(Executor, SpawnBlockingRunsOffTheWorkers) {
    executor::Runtime rt({.worker_threads = 1});
    auto g = rt.enter();
    auto h = executor::spawn_blocking([&] { return rt.on_worker_thread(); });
    EXPECT_FALSE(executor::block_on(h.join()));
}

TEST(Executor, BlockOnFromTheOnlyWorkerDoesNotDeadlock) {
    executor::Runtime rt({.worker_threads = 1});
    auto g = rt.enter();
    auto outer = executor::spawn([]() -> executor::Task<int> {
        // Blocking inside the single worker must keep the runtime serviced.
        co_return executor::block_on(answer()) + 1;
    }());
    EXPECT_EQ(executor::block_on(outer.join()), 43);
}

TEST(Executor, SleepWithLargestDurationDoesNotOverflow) {
    executor::Runtime rt;
    auto g = rt.enter();
    auto h = executor::sleep(std::chrono::nanoseconds::max());
    EXPECT_FALSE(h.is_finished());
    h.abort();
}

TEST(ExecutorDeathTest, SpawnOutsideARuntimeStops) {
    EXPECT_DEATH(executor::spawn(answer()), "must be called from the context of a runtime");
}

TEST(ExecutorDeathTest, BlockOnOnCurrentThreadRuntimeStops) {
    EXPECT_DEATH(
        {
            executor::Runtime rt({.flavor = executor::Flavor::CurrentThread, .blocking_threads = 1});
            auto g = rt.enter();
            executor::block_on(answer());
        },
        "can call blocking only when running on the multi-threaded runtime");
}

namespace {
executor::Task<std::string> blocking_with_capture(std::optional<std::function<std::string()>> answer) {
    auto job = [a = std::move(*answer)] { return a(); };
    auto handle = executor::spawn_blocking([] { return std::string("second"); });
    std::string first = co_await executor::run_blocking(std::move(job));
    std::string second = co_await handle.join();
    co_return first + second;
}
}  // namespace

TEST(Executor, BlockingResultsWithResourcesReachTheAwaitingTask) {
    executor::Runtime rt({.worker_threads = 2, .blocking_threads = 2});
    auto g = rt.enter();
    std::string big(100, 'x');
    for (int i = 0; i < 20; ++i) {
        auto s = executor::block_on(blocking_with_capture([big] { return big; }));
        EXPECT_EQ(s, big + "second");
    }
}

TEST(Executor, ManyBlockingJoinsKeepTheirResults) {
    // Joining must keep the task state alive until the waiter has read the value.
    executor::Runtime rt({.worker_threads = 2, .blocking_threads = 4});
    auto g = rt.enter();
    for (int i = 0; i < 200; ++i) {
        auto s = executor::block_on(executor::run_blocking([i] { return std::string(64, static_cast<char>('a' + i % 26)); }));
        ASSERT_EQ(s.size(), 64u);
        ASSERT_EQ(s[0], static_cast<char>('a' + i % 26));
    }
}

TEST(Executor, AbortingAQueuedBlockingJobCancelsIt) {
    executor::Runtime rt({.worker_threads = 1, .blocking_threads = 1});
    auto g = rt.enter();
    std::promise<void> release;
    auto gate = release.get_future().share();
    auto busy = executor::spawn_blocking([gate] { gate.wait(); });  // occupies the only blocking thread
    std::atomic<bool> ran{false};
    auto queued = executor::spawn_blocking([&] { ran = true; });
    queued.abort();
    release.set_value();
    auto r = executor::block_on(queued.try_join());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, executor::JoinError::Kind::Cancelled);
    EXPECT_FALSE(ran.load());
    executor::block_on(busy.join());
}
