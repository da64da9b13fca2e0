/*
 * Tests the one-shot, multi-producer and broadcast channels of core::channel, both with a running
 * executor and with one that was stopped while tasks were still waiting. Coroutines take their
 * channel ends as parameters, so destroying a task's frame also drops the end it holds, and
 * several tests depend on exactly that. Atomic flags order the steps between the test thread and
 * the tasks. The last group uses a bare Boost.Asio io_context, polled by hand, to park a task and
 * then tear everything down. Those steps run under a time limit because the failure they look for
 * is a deadlock.
 */
#include "core/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <string>

namespace {

using core::executor::Task;

TEST(Oneshot, DeliversOneValue) {
    core::executor::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
    auto g = rt.enter();
    auto [tx, rx] = core::channel::oneshot::channel<std::string>();
    // The lambda captures nothing because it is a temporary, gone before the coroutine finishes.
    // The receiver is moved into the coroutine's frame through the parameter.
    auto waiter = core::executor::spawn([](core::channel::oneshot::Receiver<std::string> rx) -> Task<std::string> {
        auto v = co_await rx.recv();
        co_return v ? *v : std::string("closed");
    }(std::move(rx)));
    // Send returns the value when it could not be delivered, so an empty result means it was
    // accepted.
    EXPECT_FALSE(tx.send(std::string(64, 'v')).has_value());
    EXPECT_EQ(core::executor::block_on(waiter.join()), std::string(64, 'v'));
}

TEST(Oneshot, DroppedSenderClosesTheReceiver) {
    core::executor::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
    auto g = rt.enter();
    auto pair = core::channel::oneshot::channel<int>();
    auto rx = std::move(pair.second);
    // The sender may be dropped before or after this task starts waiting. In either order recv
    // must end with an empty result and not wait for ever.
    auto waiter = core::executor::spawn([](core::channel::oneshot::Receiver<int> rx) -> Task<bool> {
        auto v = co_await rx.recv();
        co_return !v.has_value();
    }(std::move(rx)));
    { auto tx = std::move(pair.first); }
    EXPECT_TRUE(core::executor::block_on(waiter.join()));
}

TEST(Oneshot, DroppedReceiverGivesTheValueBack) {
    auto [tx, rx] = core::channel::oneshot::channel<int>();
    // Moving the receiver must not count as dropping it, so the channel still reports open on the
    // next line. Only the end of the new holder closes it.
    auto copy_of_state_holder = std::move(rx);
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(copy_of_state_holder); }
    EXPECT_TRUE(tx.is_closed());
    // With no receiver left the sender gets its value back, so the caller can still use it.
    EXPECT_EQ(tx.send(5), std::optional<int>(5));
}

TEST(Mpsc, ManyProducersOneConsumer) {
    core::executor::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
    auto g = rt.enter();
    // Passed by value to the tasks below. Copies refer to the same queue: what the producers send
    // through theirs arrives at the consumer's, and closing this one ends sending.
    core::channel::mpsc::Queue<int> q(4);
    std::vector<core::executor::JoinHandle<void>> producers;
    for (int p = 0; p < 4; ++p)
        producers.push_back(core::executor::spawn([](core::channel::mpsc::Queue<int> q, int p) -> Task<void> {
            // Values are distinct across producers, for example 2000 to 2049 for the third one.
            // The sum must be 50 * (0 + 1000 + 2000 + 3000) + 4 * 1225 = 304900, so a lost or
            // doubled value changes it, except for value 0.
            for (int i = 0; i < 50; ++i) co_await q.send(p * 1000 + i);
        }(q, p)));
    auto consumer = core::executor::spawn([](core::channel::mpsc::Queue<int> q) -> Task<long> {
        long sum = 0;
        // Counts to the 4 * 50 values sent instead of waiting for the queue to close, because the
        // queue is closed only after this task has been joined.
        for (int n = 0; n < 200; ++n) {
            auto v = co_await q.recv();
            if (!v) break;
            sum += *v;
        }
        co_return sum;
    }(q));
    long expected = 0;
    for (int p = 0; p < 4; ++p)
        for (int i = 0; i < 50; ++i) expected += p * 1000 + i;
    EXPECT_EQ(core::executor::block_on(consumer.join()), expected);
    for (auto& h : producers) core::executor::block_on(h.join());
    q.close();
    EXPECT_FALSE(q.try_send(1));
}

TEST(Broadcast, EveryReceiverGetsEveryValue) {
    core::channel::broadcast::Sender<int> tx(8);
    auto a = tx.subscribe();
    auto b = tx.subscribe();
    // The result is the number of receivers the value is meant for, here a and b.
    EXPECT_EQ(tx.send(1), 2u);
    tx.send(2);
    for (auto* rx : {&a, &b}) {
        // try_recv returns an optional around a variant: the star takes out the result, and
        // std::get expects a value in it, not a lag or closed report.
        EXPECT_EQ(std::get<int>(*rx->try_recv()), 1);
        EXPECT_EQ(std::get<int>(*rx->try_recv()), 2);
        // An empty optional means nothing to read at the moment. The end of the channel is
        // reported differently, as Closed.
        EXPECT_FALSE(rx->try_recv().has_value());
    }
}

// A value made from the count of its receivers is seen by exactly that many, even while receivers
// join from another thread (a count taken before sending could miss one that joined in between).
TEST(Broadcast, AValueMadeFromTheReceiverCountReachesExactlyThatMany) {
    constexpr int kValues = 2000;
    constexpr int kJoiners = 64;
    // The capacity equals the number of values, so even a receiver that joined before the first
    // value cannot fall behind. A Lagged result would make the std::get below throw.
    core::channel::broadcast::Sender<std::pair<int, std::size_t>> tx(kValues);
    std::vector<core::channel::broadcast::Receiver<std::pair<int, std::size_t>>> receivers;
    std::atomic<bool> go{false};
    // Waits for the flag so that joining and sending overlap. Until the join this thread alone
    // touches the vector of receivers, so the vector needs no lock.
    std::thread joiner([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kJoiners; ++i) {
            receivers.push_back(tx.subscribe());
            std::this_thread::yield();
        }
    });
    go.store(true);
    // The value is built by the channel from the number of its readers, so counting and sending
    // must be one step with respect to subscribe.
    for (int v = 0; v < kValues; ++v) tx.send_made([v](std::size_t readers) { return std::pair{v, readers}; });
    joiner.join();
    std::map<int, std::size_t> made;
    std::map<int, std::size_t> seen;
    for (auto& rx : receivers) {
        while (auto next = rx.try_recv()) {
            const auto& [v, readers] = std::get<std::pair<int, std::size_t>>(*next);
            // Each receiver's copy of a value carries the same count, so storing it again changes
            // nothing.
            made[v] = readers;
            ++seen[v];
        }
    }
    // A value made when 10 receivers were subscribed must have been read 10 times. Values sent
    // before the first receiver joined appear in neither map and are not checked.
    for (const auto& [v, count] : seen) EXPECT_EQ(count, made[v]) << "value " << v;
}

TEST(Broadcast, SlowReceiverLosesTheOldestAndIsToldOnce) {
    core::channel::broadcast::Sender<int> tx(4);
    auto slow = tx.subscribe();
    auto fast = tx.subscribe();
    for (int i = 0; i < 10; ++i) {
        tx.send(i);
        // Reading after each send keeps this receiver level with the sender, so the slow one's
        // loss must not affect it.
        EXPECT_EQ(std::get<int>(*fast.try_recv()), i);
    }
    auto first = slow.try_recv();
    ASSERT_TRUE(first && std::holds_alternative<core::channel::broadcast::Lagged>(*first));
    // Ten values went through a channel of capacity 4, so 0 to 5 are lost and 6 to 9 remain. The
    // report takes the place of one result, and reading then goes on from the oldest value kept.
    EXPECT_EQ(std::get<core::channel::broadcast::Lagged>(*first).missed, 6u);
    for (int i = 6; i < 10; ++i) EXPECT_EQ(std::get<int>(*slow.try_recv()), i);
    EXPECT_FALSE(slow.try_recv().has_value());
}

TEST(Broadcast, ReceiverStartsAtSubscriptionAndSeesTheEnd) {
    // Held by pointer so that the only sender can be destroyed in the middle of the test.
    auto tx = std::make_unique<core::channel::broadcast::Sender<std::string>>(2);
    tx->send("before");
    auto rx = tx->subscribe();
    tx->send("after");
    tx.reset();
    // A value still stored is delivered after the sender has gone, and only then does Closed
    // appear. The value sent before the subscription is not seen.
    EXPECT_EQ(std::get<std::string>(*rx.try_recv()), "after");
    EXPECT_TRUE(std::holds_alternative<core::channel::broadcast::Closed>(*rx.try_recv()));
}

TEST(Broadcast, WaitingReceiverWakesAndLagIsReported) {
    core::executor::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
    auto g = rt.enter();
    core::channel::broadcast::Sender<int> tx(2);
    // The three flags step the test through its phases: the task has started, the first value was
    // taken, and all later values are in the channel.
    std::atomic<bool> waiting{false}, got_first{false}, all_sent{false};
    auto waiter = core::executor::spawn(
        [](core::channel::broadcast::Receiver<int> rx, std::atomic<bool>* waiting, std::atomic<bool>* got_first,
           std::atomic<bool>* all_sent) -> Task<int> {
            waiting->store(true);
            auto first = co_await rx.recv();  // parks until the first value arrives
            got_first->store(true);
            while (!all_sent->load()) co_await core::executor::sleep(std::chrono::milliseconds(1)).join();
            // The task reads only after all five values were sent, so the lag is certain: 5 sent
            // less 2 kept gives 3 missed.
            auto next = co_await rx.recv();
            auto* lag = std::get_if<core::channel::broadcast::Lagged>(&next);
            // Packs both observations into one number: first value 7 and lag 3 give 7 * 100 + 3 =
            // 703. Without a lag the result is -1.
            co_return lag ? std::get<int>(first) * 100 + static_cast<int>(lag->missed) : -1;
        }(tx.subscribe(), &waiting, &got_first, &all_sent));
    while (!waiting.load()) std::this_thread::yield();
    // The flag is set just before recv, so this value may arrive before the task is parked. The
    // result is the same, since the receiver was subscribed before the task was spawned.
    tx.send(7);
    while (!got_first.load()) std::this_thread::yield();
    for (int i = 0; i < 5; ++i) tx.send(i);  // capacity 2: three of these are lost to the waiter
    all_sent.store(true);
    EXPECT_EQ(core::executor::block_on(waiter.join()), 703);
}

TEST(Broadcast, AbortedWaiterLeavesCleanly) {
    core::executor::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
    auto g = rt.enter();
    core::channel::broadcast::Sender<int> tx(2);
    std::atomic<bool> waiting{false};
    auto waiter = core::executor::spawn([](core::channel::broadcast::Receiver<int> rx, std::atomic<bool>* waiting) -> Task<void> {
        waiting->store(true);
        co_await rx.recv();
    }(tx.subscribe(), &waiting));
    while (!waiting.load()) std::this_thread::yield();
    waiter.abort();
    // try_join reports the cancellation as an error value.
    auto r = core::executor::block_on(waiter.try_join());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, core::executor::JoinError::Kind::Cancelled);
    // The aborted task's frame owned the only receiver. Once the join has returned it must be
    // gone, so the value reaches nobody.
    EXPECT_EQ(tx.send(1), 0u);
}

TEST(Broadcast, AbortingOneOfSeveralWaitersKeepsTheOthers) {
    core::executor::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
    auto g = rt.enter();
    core::channel::broadcast::Sender<int> tx(2);
    std::atomic<int> waiting{0};
    // Named and free of captures so that three tasks can be started from it, each with its own
    // receiver in its frame.
    auto wait = [](core::channel::broadcast::Receiver<int> rx, std::atomic<int>* waiting) -> Task<int> {
        ++*waiting;
        auto v = co_await rx.recv();
        co_return std::holds_alternative<int>(v) ? std::get<int>(v) : -1;
    };
    auto first = core::executor::spawn(wait(tx.subscribe(), &waiting));
    auto second = core::executor::spawn(wait(tx.subscribe(), &waiting));
    auto third = core::executor::spawn(wait(tx.subscribe(), &waiting));
    while (waiting.load() < 3) std::this_thread::yield();
    first.abort();
    // Waits until the first task has really ended before sending. Its removal from the waiting
    // tasks must leave the other two in place, so that both are woken by the value 4.
    EXPECT_FALSE(core::executor::block_on(first.try_join()).has_value());
    tx.send(4);
    EXPECT_EQ(core::executor::block_on(second.join()), 4);
    EXPECT_EQ(core::executor::block_on(third.join()), 4);
}

// ---------------------------------------------------------------- teardown on a stopped runtime

// Runs `step` on a thread of its own; false when it did not end within a generous bound (a
// deadlocked step never does: the test program is then ended, since that thread cannot be joined).
bool ends(std::function<void()> step) {
    // The future returned by std::async waits for its thread when destroyed. A normal return after
    // the timeout would therefore hang as well, which is why the failing path ends the process.
    auto done = std::async(std::launch::async, std::move(step));
    if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return true;
    ADD_FAILURE() << "the step never ended (deadlock)";
    // std::_Exit does not flush streams, so the failure text just recorded could otherwise be
    // lost.
    std::fflush(stdout);
    std::_Exit(1);
}

// A receiver parked on its own strand of `ctx`, the only owner of its task being the channel's list
// of waiters; `gone` is set when the task's frame is destroyed.
void park_receiver(boost::asio::io_context& ctx, core::channel::broadcast::Receiver<int> rx, std::atomic<bool>* gone) {
    // Lives in the coroutine's frame, so its destructor runs both when the coroutine finishes and
    // when the frame is destroyed while suspended.
    struct Flag {
        std::atomic<bool>* gone;
        ~Flag() { gone->store(true); }
    };
    auto task = [](core::channel::broadcast::Receiver<int> rx, std::atomic<bool>* gone) -> Task<void> {
        Flag flag{gone};
        for (;;) {
            auto v = co_await rx.recv();
            // Values and lag reports are ignored and the task waits again. Only the end of the
            // channel finishes it.
            if (std::holds_alternative<core::channel::broadcast::Closed>(v)) co_return;
        }
    };
    // Detached, so no handle keeps the task. Nothing of it runs until the caller polls the
    // context.
    boost::asio::co_spawn(boost::asio::make_strand(ctx), task(std::move(rx), gone), boost::asio::detached);
}

TEST(Broadcast, DroppingTheLastSenderWhileAReceiverWaitsOnAStoppedExecutorEnds) {
    auto ctx = std::make_unique<boost::asio::io_context>();
    auto tx = std::make_unique<core::channel::broadcast::Sender<int>>(4);
    std::atomic<bool> gone{false};
    park_receiver(*ctx, tx->subscribe(), &gone);
    ctx->poll();  // runs until the receiver is parked in the channel
    // The task has run up to its wait and its frame still exists. Otherwise the later steps would
    // not test a waiting receiver.
    ASSERT_FALSE(gone.load());
    ctx->stop();
    // The wake-up finds the executor stopped: the parked task is let go, and with it (now or when the
    // runtime's context goes) its receiver, whose destructor takes the channel's lock.
    EXPECT_TRUE(ends([&] { tx.reset(); }));
    // Destroying the context also destroys handlers that were queued but never run, together with
    // the frames they own. This is the latest point at which the receiver's task can go.
    EXPECT_TRUE(ends([&] { ctx.reset(); }));
    EXPECT_TRUE(gone.load());
}

TEST(Broadcast, ATaskHoldingTheLastSenderWokenAfterItsRuntimeStoppedEnds) {
    // Two parked tasks: one holds the last sender while it waits on a one-shot, the other waits on
    // the broadcast. The one-shot's answer comes after the runtime stopped (a blocking job ending
    // late): the sender's task goes, its sender wakes the receiver's task, which goes too; then the
    // runtime's context is destroyed.
    auto ctx = std::make_unique<boost::asio::io_context>();
    auto tx = std::make_unique<core::channel::broadcast::Sender<int>>(4);
    std::atomic<bool> gone{false};
    park_receiver(*ctx, tx->subscribe(), &gone);
    auto pair = core::channel::oneshot::channel<int>();
    // Takes the sender by value, so its frame owns it. The send after the wait is not reached
    // here, because the context is stopped before the answer arrives and the frame is destroyed
    // while suspended.
    auto holder = [](core::channel::broadcast::Sender<int> tx, core::channel::oneshot::Receiver<int> rx) -> Task<void> {
        co_await rx.recv();
        tx.send(1);
    };
    boost::asio::co_spawn(boost::asio::make_strand(*ctx), holder(std::move(*tx), std::move(pair.second)),
                          boost::asio::detached);
    // The sender was moved into the task, so this frees only the emptied object and the channel
    // stays open.
    tx.reset();
    ctx->poll();
    // If the channel had closed already, the receiver's task would have ended during the poll.
    // This confirms that it is still waiting.
    ASSERT_FALSE(gone.load());
    ctx->stop();
    // Both steps are under one limit, since the chain of destruction may start with the send or
    // only when the context goes.
    EXPECT_TRUE(ends([&] {
        pair.first.send(1);
        ctx.reset();
    }));
    EXPECT_TRUE(gone.load());
}

TEST(Oneshot, ASenderDroppedWhileTheReceiverWaitsOnAStoppedExecutorEnds) {
    auto ctx = std::make_unique<boost::asio::io_context>();
    auto pair = core::channel::oneshot::channel<int>();
    std::atomic<bool> gone{false};
    // Same marker as in park_receiver, here for a task that waits on a one-shot.
    struct Flag {
        std::atomic<bool>* gone;
        ~Flag() { gone->store(true); }
    };
    auto task = [](core::channel::oneshot::Receiver<int> rx, std::atomic<bool>* gone) -> Task<void> {
        Flag flag{gone};
        co_await rx.recv();
    };
    boost::asio::co_spawn(boost::asio::make_strand(*ctx), task(std::move(pair.second), &gone), boost::asio::detached);
    ctx->poll();
    ctx->stop();
    // Dropping the sender wakes the waiting receiver although the context no longer runs anything.
    // The frame, and the receiver in it, must be released by the time the context is gone.
    EXPECT_TRUE(ends([&] {
        { auto dropped = std::move(pair.first); }
        ctx.reset();
    }));
    EXPECT_TRUE(gone.load());
}

}  // namespace
