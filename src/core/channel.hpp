#pragma once
// Channels between tasks: one-shot, multi-producer queue and broadcast with a fixed capacity.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "core/executor.hpp"

namespace core::channel {

namespace asio = boost::asio;
using core::executor::Task;

namespace detail {
using core::executor::detail::WaitList;
// Waiters taken out under a channel's lock; every channel resumes them only after releasing it.
using Woken = WaitList::Woken;
}  // namespace detail

// ---------------------------------------------------------------- one-shot

namespace oneshot {

template <typename T>
struct State {
    std::mutex m;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    bool taken = false;
    detail::WaitList waiters;
};

// Receiving fails with Closed when the sender was dropped without sending.
enum class RecvError { Closed };

template <typename T>
class Sender {
public:
    explicit Sender(std::shared_ptr<State<T>> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Delivers the value; gives it back when the receiver is gone or a value was already sent.
    std::optional<T> send(T value) {
        if (!s_) return value;
        detail::Woken woken;  // resumed once the lock is released
        std::lock_guard lock(s_->m);
        if (s_->value || s_->taken || s_->receiver_gone) return value;
        s_->value = std::move(value);
        woken = s_->waiters.take_all();
        return std::nullopt;
    }
    bool is_closed() const {
        if (!s_) return true;
        std::lock_guard lock(s_->m);
        return s_->receiver_gone;
    }

private:
    void release() {
        if (!s_) return;
        auto s = std::move(s_);
        detail::Woken woken;
        {
            std::lock_guard lock(s->m);
            s->sender_gone = true;
            woken = s->waiters.take_all();
        }
        // The waiters' code runs (or their tasks are dropped, on a stopped runtime) without the lock.
        woken.resume();
    }
    std::shared_ptr<State<T>> s_;
};

template <typename T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<State<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    // Waits for the value; a cancelled wait ends at once with operation_aborted.
    Task<std::expected<T, RecvError>> recv() {
        auto s = s_;
        auto ready = [s] { return s->value.has_value() || s->sender_gone || s->taken; };
        co_await s->waiters.wait(s, s->m, std::move(ready));
        std::lock_guard lock(s->m);
        if (!s->value) co_return std::unexpected(RecvError::Closed);
        s->taken = true;
        T v = std::move(*s->value);
        s->value.reset();
        co_return v;
    }
    // Without waiting: the value when it has arrived.
    std::optional<T> try_recv() {
        std::lock_guard lock(s_->m);
        if (!s_->value) return std::nullopt;
        s_->taken = true;
        T v = std::move(*s_->value);
        s_->value.reset();
        return v;
    }

private:
    // Marks the receiver gone, so later sends give their value back.
    void release() {
        if (!s_) return;
        auto s = std::move(s_);
        std::lock_guard lock(s->m);
        s->receiver_gone = true;
    }
    std::shared_ptr<State<T>> s_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto s = std::make_shared<State<T>>();
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace oneshot

// ---------------------------------------------------------------- multi-producer queue

namespace mpsc {

// A bounded queue that many tasks send into and one task drains. Copies of the queue share it.
template <typename T>
class Queue {
public:
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

    // Bound to the current runtime's workers.
    explicit Queue(std::size_t capacity)
        : ch_(std::make_shared<Channel>(core::executor::detail::require_runtime().executor(), capacity)) {}
    Queue(asio::any_io_executor ex, std::size_t capacity) : ch_(std::make_shared<Channel>(ex, capacity)) {}

    // Waits while the queue is full; false when the queue was closed. Waits end when the task is cancelled.
    Task<bool> send(T value) {
        auto ch = ch_;
        auto [ec] = co_await ch->async_send(boost::system::error_code(), std::move(value),
                                            asio::as_tuple(asio::use_awaitable));
        if (cancelled(ec)) core::executor::detail::throw_cancelled();
        co_return !ec;
    }
    // Never waits; false when full or closed.
    bool try_send(T value) { return ch_->try_send(boost::system::error_code{}, std::move(value)); }

    // The next value; nullopt once the queue is closed and empty.
    Task<std::optional<T>> recv() {
        auto ch = ch_;
        auto [ec, v] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
        if (cancelled(ec)) core::executor::detail::throw_cancelled();
        if (ec) co_return std::nullopt;
        co_return std::optional<T>(std::move(v));
    }
    std::optional<T> try_recv() {
        std::optional<T> out;
        ch_->try_receive([&](boost::system::error_code ec, T v) {
            if (!ec) out = std::move(v);
        });
        return out;
    }
    void close() { ch_->close(); }
    bool is_open() const { return ch_->is_open(); }

private:
    // A cancelled wait ends the task as cancelled, not as a closed queue.
    static bool cancelled(boost::system::error_code ec) {
        return ec == asio::experimental::error::channel_cancelled || ec == asio::error::operation_aborted;
    }
    std::shared_ptr<Channel> ch_;
};

}  // namespace mpsc

// ---------------------------------------------------------------- broadcast

namespace broadcast {

// What a receiver gets: a value, the number of values it missed (told once), or the end.
struct Lagged {
    std::uint64_t missed;
};
struct Closed {};
template <typename T>
using RecvResult = std::variant<T, Lagged, Closed>;

template <typename T>
struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    std::mutex m;
    std::size_t capacity;
    std::deque<T> ring;          // the newest `capacity` values
    std::uint64_t head_seq = 0;  // sequence number of ring.front()
    std::size_t senders = 0;
    std::size_t receivers = 0;
    detail::WaitList waiters;
    std::uint64_t tail_seq() const { return head_seq + ring.size(); }
};

template <typename T>
class Receiver;

template <typename T>
class Sender {
public:
    explicit Sender(std::size_t capacity) : s_(std::make_shared<State<T>>(capacity == 0 ? 1 : capacity)) {
        s_->senders = 1;
    }
    Sender(const Sender& o) : s_(o.s_) {
        std::lock_guard lock(s_->m);
        ++s_->senders;
    }
    Sender& operator=(const Sender&) = delete;
    Sender(Sender&& o) noexcept = default;
    ~Sender() {
        if (!s_) return;
        detail::Woken woken;
        {
            std::lock_guard lock(s_->m);
            if (--s_->senders == 0) woken = s_->waiters.take_all();
        }
        // Without the lock: a receiver's task dropped here (its runtime stopped) takes the lock itself.
        woken.resume();
    }

    // Stores the value for every receiver (dropping the oldest when full); returns the number of receivers.
    std::size_t send(T value) {
        return send_made([&value](std::size_t) { return std::move(value); });
    }

    // Like send, with the value made under the channel's lock from the number of receivers that
    // will see it (none can join or leave in between); `make` must be quick and take no lock.
    template <typename Make>
    std::size_t send_made(Make make) {
        detail::Woken woken;
        std::size_t receivers = 0;
        {
            std::lock_guard lock(s_->m);
            receivers = s_->receivers;
            s_->ring.push_back(make(receivers));
            if (s_->ring.size() > s_->capacity) {
                s_->ring.pop_front();
                ++s_->head_seq;
            }
            woken = s_->waiters.take_all();
        }
        woken.resume();
        return receivers;
    }

    // A receiver that sees the values sent from now on.
    Receiver<T> subscribe() const { return Receiver<T>(s_); }
    std::size_t receiver_count() const {
        std::lock_guard lock(s_->m);
        return s_->receivers;
    }

private:
    std::shared_ptr<State<T>> s_;
};

template <typename T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<State<T>> s) : s_(std::move(s)) {
        std::lock_guard lock(s_->m);
        ++s_->receivers;
        next_ = s_->tail_seq();
    }
    Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
    Receiver& operator=(Receiver&&) = delete;
    Receiver(const Receiver&) = delete;
    ~Receiver() {
        if (!s_) return;
        std::lock_guard lock(s_->m);
        --s_->receivers;
    }

    // Waits for the next value. After falling behind, first reports Lagged with the count missed.
    Task<RecvResult<T>> recv() {
        for (;;) {
            if (auto r = try_recv()) co_return std::move(*r);
            auto s = s_;
            std::uint64_t next = next_;
            auto ready = [s, next] { return s->tail_seq() > next || s->senders == 0; };
            co_await s->waiters.wait(s, s->m, std::move(ready));
        }
    }

    // Without waiting: nullopt when nothing new is there and senders remain.
    std::optional<RecvResult<T>> try_recv() {
        std::lock_guard lock(s_->m);
        if (next_ < s_->head_seq) {
            std::uint64_t missed = s_->head_seq - next_;
            next_ = s_->head_seq;
            return RecvResult<T>(Lagged{missed});
        }
        if (next_ < s_->tail_seq()) {
            T v = s_->ring[next_ - s_->head_seq];
            ++next_;
            return RecvResult<T>(std::move(v));
        }
        if (s_->senders == 0) return RecvResult<T>(Closed{});
        return std::nullopt;
    }

private:
    std::shared_ptr<State<T>> s_;
    std::uint64_t next_ = 0;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    Sender<T> tx(capacity);
    auto rx = tx.subscribe();
    return {std::move(tx), std::move(rx)};
}

}  // namespace broadcast

}  // namespace core::channel
