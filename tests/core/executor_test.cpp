/*
 * Drives the coroutine runtime from plain test threads: spawning, joining, aborting, timeouts,
 * combined waits and the pool for blocking jobs. A test usually builds a Runtime, holds the guard
 * from enter() so that spawn finds that runtime, starts tasks, and turns an awaitable into a plain
 * value with block_on. The guard is declared after the runtime and so goes first. Promises,
 * channels and atomic flags hold tasks at known points, which fixes the order of events without
 * guessing at delays. Where a wait must end early, it is set far beyond testutil::kPatience, so a
 * missed wake-up shows as a failed time check or a hang.
 */
#include "core/executor.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <pthread.h>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "core/channel.hpp"
#include "core/join_all.hpp"
#include "core/until_stopped.hpp"
#include "support/eventually.hpp"

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ex = core::executor;

namespace {

ex::Task<int> answer() { co_return 42; }

// The flag is written only after the hour's wait, so finding it false shows that the coroutine
// never got past its co_await. The pointer is not owned: the atomic must outlive the task.
ex::Task<int> wait_forever(std::atomic<bool>* reached_end) {
    // A plain Asio timer on the coroutine's own executor, so cancellation has to reach an ordinary
    // Asio wait and not just the runtime's own sleep.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::use_awaitable);
    *reached_end = true;
    co_return 1;
}

// Joins the handle from the test thread and tells how long that took.
template <typename T>
std::pair<std::expected<typename ex::JoinHandle<T>::Value, ex::JoinError>, std::chrono::steady_clock::duration>
timed_join(ex::JoinHandle<T>& h) {
    auto start = std::chrono::steady_clock::now();
    auto r = ex::block_on(h.try_join());
    // Braced initialisers are evaluated left to right, and the join has already returned here, so
    // the duration covers the whole join.
    return {std::move(r), std::chrono::steady_clock::now() - start};
}

}  // namespace

TEST(Executor, SpawnAndJoinReturnsValue) {
    ex::Runtime rt;
    // Makes rt the current runtime of this thread for as long as g lives. Without it spawn stops
    // the program, as SpawnOutsideARuntimeStops shows.
    auto g = rt.enter();
    auto h = ex::spawn(answer());
    // An expected equals a plain value only if it holds one, so a cancelled or failed task fails
    // this check too.
    EXPECT_EQ(ex::block_on(h.join()), 42);
}

TEST(Executor, AbortReportsCancelledAndStopsTheTask) {
    ex::Runtime rt;
    auto g = rt.enter();
    std::atomic<bool> reached_end{false};
    auto h = ex::spawn(wait_forever(&reached_end));
    // The task may or may not have reached its timer by now; the outcome must be the same either
    // way.
    h.abort();
    auto r = ex::block_on(h.join());  // the error comes back; the program goes on
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ex::JoinError::Kind::Cancelled);
    EXPECT_EQ(r.error().display(), "task was cancelled");
    EXPECT_FALSE(reached_end.load());
    EXPECT_TRUE(h.is_finished());
}

TEST(Executor, FailedTaskJoinsAsPanicked) {
    ex::Runtime rt;
    auto g = rt.enter();
    // The lambda object dies at the end of this statement while the coroutine lives on. That works
    // because it captures nothing; a capture would be read from a dead object after the first
    // suspension.
    auto h = ex::spawn([]() -> ex::Task<int> {
        // The task suspends once before throwing, so the exception leaves a resumed coroutine and
        // has to be carried to the joiner.
        co_await ex::sleep(1ms);
        throw std::runtime_error("boom");
    }());
    auto r = ex::block_on(h.join());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "task panicked: boom");
}

// Each row parks a task in one kind of wait; aborting it must end the task promptly as cancelled,
// whether the abort comes while it waits or before it got there.
struct Parked {
    // Must stay declared before opened, whose initialiser takes the future out of this promise.
    std::shared_ptr<std::promise<void>> gate = std::make_shared<std::promise<void>>();
    // The blocking job copies this shared future, so its wait depends on the shared state and on
    // no member of Parked.
    std::shared_future<void> opened = gate->get_future().share();
    // The task that the "join" case waits on. Its handle lives here and not in the cancelled
    // joiner, so the destructor can still end it.
    std::optional<ex::JoinHandle<void>> inner;
    // The sending ends are kept but never send, so no value can end a receive and only the abort
    // is left to do it.
    core::channel::oneshot::Sender<int> oneshot_tx;
    core::channel::oneshot::Receiver<int> oneshot_rx;
    core::channel::broadcast::Sender<int> broadcast_tx{4};
    // Empty after construction; the test must emplace it before the "queue" case dereferences it.
    std::optional<core::channel::mpsc::Queue<int>> queue;
    std::atomic<bool> parking{false};
    std::atomic<bool> ran_past{false};

    // Both ends must come from one channel() call. Delegating gives the returned pair a name, so
    // the other constructor can move each half into its member.
    Parked() : Parked(core::channel::oneshot::channel<int>()) {}
    explicit Parked(std::pair<core::channel::oneshot::Sender<int>, core::channel::oneshot::Receiver<int>> p)
        : oneshot_tx(std::move(p.first)), oneshot_rx(std::move(p.second)) {}
    // Aborting cannot interrupt a thread blocked in f.wait(), so the gate is opened here. In the
    // test this runs before the runtime is destroyed, which therefore finds no job still stuck on
    // the gate. The inner task would otherwise sleep on for an hour.
    ~Parked() {
        gate->set_value();
        if (inner) inner->abort();
    }
};

struct CancelCase {
    const char* name;
    std::function<ex::Task<void>(Parked&)> park;
};

// The bool is before_parking: true aborts straight after the spawn, false waits until the task has
// announced its wait.
class CancelWhileWaiting : public ::testing::TestWithParam<std::tuple<CancelCase, bool>> {};

TEST_P(CancelWhileWaiting, EndsPromptlyAsCancelled) {
    const auto& [c, before_parking] = GetParam();
    ex::Runtime rt({.worker_threads = 2});
    auto g = rt.enter();
    // Declared after rt and g so that it is destroyed first; its destructor needs the runtime
    // still there to finish the job and the inner task.
    Parked p;
    p.queue.emplace(4);
    // The case is taken by value and so lives in the coroutine frame: the std::function stays
    // alive as long as the task that runs it.
    auto task = [](CancelCase c, Parked* p) -> ex::Task<void> {
        p->parking = true;
        co_await c.park(*p);
        p->ran_past = true;
    };
    auto h = ex::spawn(task(c, &p));
    // parking is raised just before the wait starts, not after, so this variant aborts at the wait
    // or within a few steps of it.
    if (!before_parking) {
        ASSERT_TRUE(testutil::eventually([&] { return p.parking.load(); }));
    }
    h.abort();
    auto [r, took] = timed_join(h);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), "task was cancelled") << c.name;
    // The timed cases would run for an hour and the others have nothing to wake them, so a quick
    // end can only come from the abort.
    EXPECT_LT(took, testutil::kPatience) << c.name;
    EXPECT_FALSE(p.ran_past.load()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Waits, CancelWhileWaiting,
    ::testing::Combine(
        ::testing::Values(
            CancelCase{"sleep", [](Parked&) -> ex::Task<void> { co_await ex::sleep(1h); }},
            CancelCase{"join",
                       [](Parked& p) -> ex::Task<void> {
                           // The handle is stored before it is awaited, so it is already in Parked
                           // if the abort lands during the join.
                           p.inner = ex::spawn([]() -> ex::Task<void> { co_await ex::sleep(1h); }());
                           auto r = co_await p.inner->join();
                           (void)r;
                       }},
            CancelCase{"oneshot",
                       [](Parked& p) -> ex::Task<void> {
                           auto r = co_await p.oneshot_rx.recv();
                           (void)r;
                       }},
            CancelCase{"broadcast",
                       [](Parked& p) -> ex::Task<void> {
                           auto rx = p.broadcast_tx.subscribe();
                           auto r = co_await rx.recv();
                           (void)r;
                       }},
            CancelCase{"queue",
                       [](Parked& p) -> ex::Task<void> {
                           auto r = co_await p.queue->recv();
                           (void)r;
                       }},
            CancelCase{"blocking job",
                       [](Parked& p) -> ex::Task<void> {
                           // The closure owns a copy of the future and gets a name before the
                           // co_await. Written inside the awaited call, it would be the kind of
                           // temporary that the co_await check flags.
                           auto wait = [f = p.opened] { f.wait(); };
                           co_await ex::run_blocking(std::move(wait));
                       }},
            CancelCase{"timeout",
                       [](Parked&) -> ex::Task<void> {
                           // The inner sleep is longer than the limit and both are far beyond the
                           // test's patience, so neither can end the wait first.
                           auto r = co_await ex::with_timeout(1h, ex::Task<void>(ex::sleep(2h)));
                           (void)r;
                       }}),
        ::testing::Bool()),
    [](const auto& info) {
        // GoogleTest names may hold only letters, digits and underscores, so the space goes:
        // "blocking job" with false becomes "blocking_job_while".
        std::string n = std::get<0>(info.param).name;
        for (auto& ch : n)
            if (ch == ' ') ch = '_';
        return n + (std::get<1>(info.param) ? "_before" : "_while");
    });

TEST(Executor, JoinedTaskRunsOnWhenTheJoinerIsCancelled) {
    ex::Runtime rt;
    auto g = rt.enter();
    // The inner task runs until the test lets it end, so it is still running when the joiner goes.
    auto [release, released] = core::channel::oneshot::channel<int>();
    // The receiver is a parameter, not a capture: parameters move into the coroutine frame, while
    // a capture would die with the temporary lambda. The -1 marks a failed receive and cannot be
    // mistaken for the 7 sent later.
    auto inner = std::make_shared<ex::JoinHandle<int>>(ex::spawn([](core::channel::oneshot::Receiver<int> rx) -> ex::Task<int> {
        auto r = co_await rx.recv();
        co_return r ? *r : -1;
    }(std::move(released))));
    auto joining = std::make_shared<std::atomic<bool>>(false);
    auto outer = ex::spawn([](std::shared_ptr<ex::JoinHandle<int>> h, std::shared_ptr<std::atomic<bool>> joining) -> ex::Task<int> {
        *joining = true;
        auto r = co_await h->join();
        co_return r ? *r : -1;
    }(inner, joining));
    ASSERT_TRUE(testutil::eventually([&] { return joining->load(); }));
    outer.abort();
    // Waiting for the outer task first means its cancellation has run its course, so the next
    // check would notice if it had spread to the inner task.
    EXPECT_FALSE(ex::block_on(outer.join()));
    EXPECT_FALSE(inner->is_finished());
    // The inner task ends only now, and the join below must still deliver its value although an
    // earlier joiner was dropped.
    release.send(7);
    EXPECT_EQ(ex::block_on(inner->join()), 7);
}

TEST(Executor, WithTimeoutGivesTheValueOrTimedOut) {
    ex::Runtime rt;
    auto g = rt.enter();
    auto quick = ex::block_on(ex::with_timeout(10s, answer()));
    EXPECT_EQ(quick, 42);
    std::atomic<bool> reached_end{false};
    auto start = std::chrono::steady_clock::now();
    // The task would need an hour, so returning within kPatience shows that the timeout ends it
    // and does not wait for it.
    auto slow = ex::block_on(ex::with_timeout(20ms, wait_forever(&reached_end)));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().display(), "deadline has elapsed");
    EXPECT_LT(std::chrono::steady_clock::now() - start, testutil::kPatience);
    EXPECT_FALSE(reached_end.load());
}

TEST(Executor, FirstOfTellsWhichEndedAndPassesErrorsOn) {
    ex::Runtime rt;
    auto g = rt.enter();
    // The result is a variant whose index is the argument's position: the sleep is 0 and answer()
    // is 1.
    auto r = ex::block_on(ex::first_of(ex::Task<void>(ex::sleep(1h)), answer()));
    ASSERT_EQ(r.index(), 1u);
    EXPECT_EQ(std::get<1>(r), 42);
    auto failing = []() -> ex::Task<int> {
        co_await ex::sleep(1ms);
        throw std::runtime_error("first");
    };
    // The failing task ends first, and its exception must come out of block_on instead of being
    // held until the hour is over.
    EXPECT_THROW(ex::block_on(ex::first_of(failing(), ex::Task<void>(ex::sleep(1h)))), std::runtime_error);
}

TEST(Executor, AllOrFirstErrorGivesEveryValueInOrderOrTheFirstFailure) {
    ex::Runtime rt;
    auto g = rt.enter();
    using R = std::expected<int, std::string>;
    // Ends with the value after the given wait; a negative value is a failure.
    auto after = [](std::chrono::milliseconds wait, int value, std::atomic<int>* cancelled) -> ex::Task<R> {
        // Cancellation arrives as an exception at the co_await. It is counted and thrown on, so
        // the counter shows how many tasks were really unwound; swallowing it would let a
        // cancelled task go on to a result.
        try {
            co_await ex::sleep(wait);
        } catch (...) {
            if (cancelled) ++*cancelled;
            throw;
        }
        if (value < 0) co_return R(std::unexpect, "failed " + std::to_string(value));
        co_return value;
    };
    auto all = [](std::vector<ex::Task<R>> tasks) { return ex::block_on(ex::all_or_first_error(std::move(tasks))); };

    std::vector<ex::Task<R>> ok;
    // These finish in the order 2, 3, 1, yet the values must come back in list order as 1, 2, 3.
    ok.push_back(after(30ms, 1, nullptr));
    ok.push_back(after(0ms, 2, nullptr));
    ok.push_back(after(10ms, 3, nullptr));
    auto values = all(std::move(ok));
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(*values, (std::vector<int>{1, 2, 3}));
    // An empty list has nothing that can fail, so it is a success and must not wait.
    EXPECT_TRUE(all({}).has_value());

    // A hanging first task does not hide a later failure: it is cancelled, and of two failures the
    // one that happens first wins, whatever its place in the list.
    std::atomic<int> cancelled{0};
    std::vector<ex::Task<R>> failing;
    failing.push_back(after(1h, 1, &cancelled));
    failing.push_back(after(1h, -1, &cancelled));
    // Last in the list but first to fail, after 1 ms. The other two are still in their hour's
    // sleep, so both are cancelled and the error is "failed -2", not "failed -1".
    failing.push_back(after(1ms, -2, &cancelled));
    auto first = all(std::move(failing));
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), "failed -2");
    // Read straight after the call with no further wait: the losing tasks must have unwound before
    // all_or_first_error returns. They also hold a pointer to this local counter.
    EXPECT_EQ(cancelled.load(), 2);

    // Tasks of expected<void, E>.
    auto unit = [](bool fail) -> ex::Task<std::expected<void, std::string>> {
        co_await ex::sleep(1ms);
        if (fail) co_return std::unexpected(std::string("no"));
        co_return std::expected<void, std::string>{};
    };
    std::vector<ex::Task<std::expected<void, std::string>>> units;
    units.push_back(unit(false));
    units.push_back(unit(true));
    auto done = ex::block_on(ex::all_or_first_error(std::move(units)));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "no");
}

TEST(Executor, AllOrFirstErrorRunsInsideTheCallingTask) {
    ex::Runtime rt;
    auto g = rt.enter();
    using R = std::expected<int, std::string>;
    // Every task waits until all of them have started: only tasks that run together get there.
    auto started = std::make_shared<std::atomic<int>>(0);
    auto meet = [](std::shared_ptr<std::atomic<int>> count, int n) -> ex::Task<R> {
        ++*count;
        // The limit of 30000 sleeps of at least 1 ms, some 30 seconds or more, turns tasks run one
        // after another into the error "ran alone" instead of a hang.
        for (int i = 0; i < 30000 && count->load() < n; ++i) co_await ex::sleep(1ms);
        if (count->load() < n) co_return R(std::unexpect, "ran alone");
        co_return n;
    };
    auto outer = [](std::vector<ex::Task<R>> tasks) -> ex::Task<R> {
        auto all = co_await ex::all_or_first_error(std::move(tasks));
        if (!all) co_return R(std::unexpect, all.error());
        co_return static_cast<int>(all->size());
    };
    std::vector<ex::Task<R>> tasks;
    for (int i = 0; i < 3; ++i) tasks.push_back(meet(started, 3));
    // Here the combined wait runs inside a spawned task, on the runtime, while the test above
    // calls it directly from block_on.
    auto handle = ex::spawn(outer(std::move(tasks)));
    auto r = ex::block_on(handle.join());
    ASSERT_TRUE(r.has_value());
    // Two layers: the outer expected tells whether the task could be joined, the inner one is the
    // task's own result.
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, 3);
}

TEST(Executor, SleepEndsAfterItsDuration) {
    ex::Runtime rt;
    auto g = rt.enter();
    auto start = std::chrono::steady_clock::now();
    // The result of sleep is used in two forms in these tests: join() makes it awaitable, and
    // Task<void>(...) turns it into a task for spawn or first_of.
    ex::block_on(ex::sleep(20ms).join());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(Executor, SleepWithLargestDurationDoesNotOverflow) {
    ex::Runtime rt;
    auto g = rt.enter();
    // About 292 years in nanoseconds. Added to the current time without care it would pass the
    // signed 64-bit range and wrap to a deadline in the past.
    auto h = ex::spawn(ex::Task<void>(ex::sleep(std::chrono::nanoseconds::max())));
    // A later timer has fired: one whose deadline overflowed into the past would have come first.
    ex::block_on(ex::sleep(10ms).join());
    EXPECT_FALSE(h.is_finished());
    h.abort();
    EXPECT_FALSE(ex::block_on(h.join()));
}

TEST(Executor, DetachedHandleAnswersFinished) {
    ex::Runtime rt;
    auto g = rt.enter();
    auto h = ex::spawn(answer());
    // After this the handle has no task to ask about and answers finished at once, whether or not
    // answer() has run. A default-made handle does the same.
    h.detach();
    EXPECT_TRUE(h.is_finished());
    h.abort();  // nothing to do
    ex::JoinHandle<int> empty;
    EXPECT_TRUE(empty.is_finished());
}

TEST(Executor, SpawnBlockingRunsOffTheWorkers) {
    ex::Runtime rt({.worker_threads = 1});
    auto g = rt.enter();
    auto h = ex::spawn_blocking([&] { return rt.on_worker_thread(); });
    // Compared with false on purpose: the join gives an expected<bool>, and EXPECT_FALSE would
    // test for an error, not for the value.
    EXPECT_EQ(ex::block_on(h.join()), false);
}

namespace {
// The unique_ptr can only be moved, so the call compiles only if arguments are moved all the way.
// 3 + 2 gives five letters.
std::string repeat(char c, std::size_t n, std::unique_ptr<int> owned) { return std::string(n + *owned, c); }
}  // namespace

TEST(Executor, RunBlockingPassesArgumentsWithoutALambda) {
    ex::Runtime rt({.worker_threads = 2});
    auto g = rt.enter();
    auto t = []() -> ex::Task<std::string> {
        co_return co_await ex::run_blocking(repeat, 'z', 3, std::make_unique<int>(2));
    };
    EXPECT_EQ(ex::block_on(t()), "zzzzz");
}

TEST(ExecutorDeathTest, SpawnOutsideARuntimeStops) {
    EXPECT_DEATH(ex::spawn(answer()), "must be called from the context of a runtime");
}

TEST(ExecutorDeathTest, BlockOnOnCurrentThreadRuntimeStops) {
    // The runtime is made inside the statement, so its threads exist only in the child process
    // that dies.
    EXPECT_DEATH(
        {
            ex::Runtime rt({.flavor = ex::Flavor::CurrentThread, .blocking_threads = 1});
            auto g = rt.enter();
            ex::block_on(answer());
        },
        "can call blocking only when running on the multi-threaded runtime");
}

TEST(ExecutorDeathTest, BlockOnOnAWorkerStops) {
    // With a single worker, blocking it would leave none to run answer(), so the call has to stop
    // the program instead of waiting for ever.
    EXPECT_DEATH(
        {
            ex::Runtime rt({.worker_threads = 1});
            auto g = rt.enter();
            auto outer = ex::spawn([]() -> ex::Task<int> { co_return ex::block_on(answer()) + 1; }());
            (void)ex::block_on(outer.join());
        },
        "block_on called on a worker thread of the runtime");
}

// Threads the system refuses (a default stack larger than any address space) stop the program with
// the system's error: the runtime's own workers and a blocking job's thread alike.
TEST(ExecutorDeathTest, AThreadTheSystemCannotMakeStopsTheProgramWithItsError) {
    // Changes the glibc defaults for the whole process, and std::thread uses them. It must
    // therefore be called only inside EXPECT_DEATH, where the child process takes the change with
    // it. The 2^50-byte stack cannot be mapped, and pthread_create reports EAGAIN, error 11 on
    // Linux.
    const auto refuse_threads = [] {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, std::size_t{1} << 50);
        pthread_setattr_default_np(&attr);
        pthread_attr_destroy(&attr);
    };
    EXPECT_DEATH(
        {
            refuse_threads();
            ex::Runtime rt({.worker_threads = 1});
        },
        "OS can't spawn worker thread: Resource temporarily unavailable \\(os error 11\\)");
    // Here the limit comes after the runtime is built, so its worker already exists and the
    // refused thread is the one for the blocking job.
    EXPECT_DEATH(
        {
            ex::Runtime rt({.worker_threads = 1});
            auto g = rt.enter();
            refuse_threads();
            (void)ex::block_on(ex::run_blocking([] { return 1; }));
        },
        "OS can't spawn worker thread: Resource temporarily unavailable \\(os error 11\\)");
}

// A wait raced against a stop request ends when the stop comes (from another thread), or at once when
// it came before; without one it runs to its own end.
TEST(Executor, UntilStoppedEndsAWaitOnTheStopRequest) {
    ex::Runtime rt({.worker_threads = 2});
    auto g = rt.enter();
    std::stop_source stop;
    // The request may come before or after the wait below begins; both orders must give index 1.
    std::thread requester([&] { stop.request_stop(); });
    auto raced = ex::block_on(ex::first_of(ex::sleep(std::chrono::hours(1)).join(), ex::until_stopped(stop.get_token())));
    // Once this returns the stop has certainly been requested, so the next wait starts with a
    // token that is already stopped.
    requester.join();
    EXPECT_EQ(raced.index(), 1u);
    auto again = ex::block_on(ex::first_of(ex::sleep(std::chrono::hours(1)).join(), ex::until_stopped(stop.get_token())));
    EXPECT_EQ(again.index(), 1u);
    std::stop_source never;
    auto plain = ex::block_on(ex::first_of(ex::sleep(1ms).join(), ex::until_stopped(never.get_token())));
    EXPECT_EQ(plain.index(), 0u);
}

namespace {
ex::Task<std::string> blocking_with_capture(std::optional<std::function<std::string()>> answer) {
    auto job = [a = std::move(*answer)] { return a(); };
    // Started before the first job is awaited, so two blocking jobs can be under way at once and
    // the second may finish before anyone joins it.
    auto handle = ex::spawn_blocking([] { return std::string("second"); });
    std::string first = co_await ex::run_blocking(std::move(job));
    auto second = co_await handle.join();
    co_return first + second.value();
}
}  // namespace

TEST(Executor, BlockingResultsWithResourcesReachTheAwaitingTask) {
    ex::Runtime rt({.worker_threads = 2, .blocking_threads = 2});
    auto g = rt.enter();
    // A hundred characters do not fit a string's inline buffer, so each result owns heap memory
    // and a result destroyed twice or too early is likely to show.
    std::string big(100, 'x');
    for (int i = 0; i < 20; ++i) {
        auto s = ex::block_on(blocking_with_capture([big] { return big; }));
        EXPECT_EQ(s, big + "second");
    }
}

TEST(Executor, ManyBlockingJoinsKeepTheirResults) {
    // Joining must keep the task state alive until the waiter has read the value.
    ex::Runtime rt({.worker_threads = 2, .blocking_threads = 4});
    auto g = rt.enter();
    for (int i = 0; i < 200; ++i) {
        // 64 characters again force a heap buffer, and the letter changes each round (27 gives
        // 'b'), so a value left over from the round before is noticed.
        auto job = [i] { return std::string(64, static_cast<char>('a' + i % 26)); };
        auto s = ex::block_on(ex::run_blocking(std::move(job)));
        ASSERT_EQ(s.size(), 64u);
        ASSERT_EQ(s[0], static_cast<char>('a' + i % 26));
    }
}

TEST(Executor, AbortingAQueuedBlockingJobCancelsIt) {
    ex::Runtime rt({.worker_threads = 1, .blocking_threads = 1});
    auto g = rt.enter();
    std::promise<void> release;
    auto gate = release.get_future().share();
    auto busy = ex::spawn_blocking([gate] { gate.wait(); });  // occupies the only blocking thread
    std::atomic<bool> ran{false};
    auto queued = ex::spawn_blocking([&] { ran = true; });
    // The order matters: the only blocking thread is held by the first job until release, so this
    // job cannot have started when it is aborted.
    queued.abort();
    release.set_value();
    auto r = ex::block_on(queued.try_join());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ex::JoinError::Kind::Cancelled);
    EXPECT_FALSE(ran.load());
    EXPECT_TRUE(ex::block_on(busy.join()));
}

TEST(BlockingPool, TwoHundredSlowJobsDoNotHoldUpAnother) {
    ex::Runtime rt({.worker_threads = 2});
    auto g = rt.enter();
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::atomic<int> started{0};
    std::vector<ex::JoinHandle<void>> slow;
    for (int i = 0; i < 200; ++i)
        slow.push_back(ex::spawn_blocking([gate, &started] {
            // started is captured by reference, so all jobs must be joined before the test
            // returns; the last loop does that.
            ++started;
            gate.wait();
        }));
    // With every one of them waiting, one more job still runs at once.
    auto quick = ex::spawn_blocking([] { return 5; });
    auto [r, took] = timed_join(quick);
    EXPECT_EQ(r, 5);
    EXPECT_LT(took, testutil::kPatience);
    while (started.load() < 200) std::this_thread::sleep_for(1ms);
    // The 200 waiting threads and the one that ran the quick job, which still counts while idle.
    EXPECT_GE(rt.blocking_thread_count(), 201u);
    release.set_value();
    for (auto& h : slow) EXPECT_TRUE(ex::block_on(h.join()));
}

TEST(BlockingPool, IdleThreadsRetireAndTheCapHolds) {
    ex::Runtime rt({.worker_threads = 1, .blocking_threads = 3, .blocking_keep_alive = 20ms});
    auto g = rt.enter();
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::vector<ex::JoinHandle<void>> jobs;
    for (int i = 0; i < 6; ++i) jobs.push_back(ex::spawn_blocking([gate] { gate.wait(); }));
    // Six jobs wait on the gate; the pool grows to its three threads and no further.
    testutil::eventually([&] { return rt.blocking_thread_count() >= 3u; });
    // The wait above only sees that three were reached; this equality also catches a pool that
    // went past its cap. The other three jobs run once the gate opens.
    EXPECT_EQ(rt.blocking_thread_count(), 3u);
    release.set_value();
    for (auto& h : jobs) EXPECT_TRUE(ex::block_on(h.join()));
    testutil::eventually([&] { return rt.blocking_thread_count() == 0; });
    EXPECT_EQ(rt.blocking_thread_count(), 0u);
    EXPECT_EQ(ex::block_on(ex::run_blocking([] { return 1; })), 1);  // and grows again
}

TEST(BlockingPool, DedicatedThreadsStandOutsideThePool) {
    ex::Runtime rt({.worker_threads = 1, .blocking_threads = 1});
    auto g = rt.enter();
    std::promise<void> release;
    auto gate = release.get_future().share();
    // The pool's cap is 1. If this thread counted towards it, the job below would wait for a gate
    // that opens only after that job is joined.
    auto reader = ex::spawn_thread([gate] { gate.wait(); });  // a reader for the life of something
    auto other = ex::spawn_blocking([] { return 3; });
    auto [r, took] = timed_join(other);
    EXPECT_EQ(r, 3);
    EXPECT_LT(took, testutil::kPatience);
    release.set_value();
    EXPECT_TRUE(ex::block_on(reader.join()));
}
