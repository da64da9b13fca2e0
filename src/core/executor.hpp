#pragma once
// The one shared runtime: an io_context run by N worker threads plus a blocking pool.
// Every component spawns, sleeps, blocks and joins through this header only.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace core::executor {

namespace asio = boost::asio;

// A task. Compiler caveat (g++ 12): inside a coroutine, never put a lambda or a brace-initialised
// aggregate as a temporary into a co_await expression (`co_await run_blocking([x] {...})`,
// `co_await f(Holder{p})`): g++ 12 destroys such temporaries twice. Name them first:
//   auto job = [x] {...};  co_await core::executor::run_blocking(std::move(job));
template <typename T>
using Task = asio::awaitable<T>;

// Stops the program: logs the message at ERROR, tells the fatal hook, writes it to standard error
// and aborts. A message written as a literal in the code is passed to the hook as a constant text;
// one built at run time (which may carry data) is not.
[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());
[[noreturn]] void fatal_constant(const char* message, std::source_location where);
template <std::size_t N>
[[noreturn]] void fatal(const char (&message)[N], std::source_location where = std::source_location::current()) {
    fatal_constant(message, where);
}
// Called once by the first fatal stop, before anything else: the constant message (or null) and
// where the stop was called. The program's crash report installs it.
using FatalHook = void (*)(const char* constant_message, const std::source_location& where);
void set_fatal_hook(FatalHook hook) noexcept;

class Runtime;

namespace detail {
// The runtime whose context the calling thread is in (worker, blocking pool, or inside block_on/enter).
Runtime* current_runtime() noexcept;
}  // namespace detail

enum class Flavor { MultiThread, CurrentThread };

struct RuntimeOptions {
    Flavor flavor = Flavor::MultiThread;
    std::size_t worker_threads = 0;     // 0: one per core, at least 2
    std::size_t blocking_threads = 32;  // threads of the blocking pool
};

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    ~Runtime();  // stops the workers and joins every thread
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() const;           // the workers' executor
    asio::any_io_executor blocking_executor() const;  // the blocking pool's executor
    Flavor flavor() const noexcept;
    std::size_t worker_count() const noexcept;

    // Makes this runtime current on the calling thread until the guard is dropped.
    class EnterGuard {
    public:
        explicit EnterGuard(Runtime* rt);
        ~EnterGuard();
        EnterGuard(const EnterGuard&) = delete;
        EnterGuard& operator=(const EnterGuard&) = delete;
    private:
        Runtime* previous_;
    };
    [[nodiscard]] EnterGuard enter() { return EnterGuard(this); }

    // CurrentThread flavour only: runs the io_context on the calling thread until it has no more work.
    void run_current_thread();

    // True when the calling thread is one of this runtime's worker threads.
    bool on_worker_thread() const noexcept;
    // Runs queued handlers on the calling thread for a short while (used while a worker blocks).
    void run_for_a_while();

    struct Impl;
private:
    std::unique_ptr<Impl> impl_;
};

// Why a task ended without a value.
struct JoinError {
    enum class Kind { Cancelled, Panicked } kind;
    std::string message;
    std::string display() const;
};

namespace detail {

template <typename T>
struct TaskState {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    std::mutex m;
    bool done = false;
    std::optional<std::expected<Value, JoinError>> result;
    struct Waiter {
        asio::any_io_executor executor;
        asio::any_completion_handler<void()> handler;
    };
    std::vector<Waiter> waiters;
    asio::cancellation_signal cancel;
    bool abort_requested = false;
    bool started_blocking = false;
    asio::any_io_executor executor;  // where cancellation is emitted

    void complete(std::expected<Value, JoinError> r) {
        std::vector<Waiter> ws;
        {
            std::lock_guard lock(m);
            if (done) return;
            done = true;
            result = std::move(r);
            ws.swap(waiters);
        }
        for (auto& w : ws) asio::post(w.executor, [h = std::move(w.handler)]() mutable { std::move(h)(); });
    }
};

JoinError join_error_from(std::exception_ptr e);

}  // namespace detail

// Handle of a spawned task. Dropping it detaches the task; abort() cancels it.
template <typename T>
class JoinHandle {
public:
    using Value = typename detail::TaskState<T>::Value;

    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}

    bool valid() const noexcept { return static_cast<bool>(state_); }

    bool is_finished() const {
        std::lock_guard lock(state_->m);
        return state_->done;
    }

    // Requests cancellation; the task's join then reports Cancelled (a blocking job already running finishes).
    void abort() {
        if (!state_) return;
        bool emit = false;
        {
            std::lock_guard lock(state_->m);
            if (state_->done || state_->abort_requested) return;
            state_->abort_requested = true;
            // Only coroutine tasks have an executor to signal; a blocking job not yet started sees
            // the request when it starts, and one already running cannot be interrupted.
            emit = static_cast<bool>(state_->executor) && !state_->started_blocking;
        }
        if (emit) {
            // Emitting on the task's own executor keeps the signal single-threaded with the task.
            auto st = state_;
            asio::post(st->executor, [st] { st->cancel.emit(asio::cancellation_type::all); });
        }
    }

    void detach() { state_.reset(); }

    // Waits for the task; a cancelled or failed task is returned as a JoinError.
    Task<std::expected<Value, JoinError>> try_join() {
        auto st = state_;
        // A named initiation: g++ 12 destroys a lambda temporary inside co_await twice.
        auto initiation = [st](auto handler) {
            std::unique_lock lock(st->m);
            if (st->done) {
                lock.unlock();
                auto ex = asio::get_associated_executor(handler);
                asio::post(ex, std::move(handler));
                return;
            }
            asio::any_io_executor ex = asio::get_associated_executor(handler);
            st->waiters.push_back({std::move(ex), asio::any_completion_handler<void()>(std::move(handler))});
        };
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
        std::lock_guard lock(st->m);
        co_return *st->result;
    }

    // Waits for the task and returns its value; a join error stops the program.
    Task<T> join() {
        auto r = co_await try_join();
        if (!r) fatal(r.error().display());
        if constexpr (!std::is_void_v<T>) co_return std::move(*r);
    }

    const std::shared_ptr<detail::TaskState<T>>& state() const noexcept { return state_; }

private:
    std::shared_ptr<detail::TaskState<T>> state_;
};

// Awaits a task handle (a join error is fatal).
template <typename T>
Task<T> join(JoinHandle<T> handle) {
    co_return co_await handle.join();
}

namespace detail {
Runtime& require_runtime();

// Cancellation is delivered as operation_aborted by the awaited operation; the spawn frame itself
// must not throw again after the task has ended.
template <typename T>
Task<T> cancellable(Task<T> task) {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_return co_await std::move(task);
}

asio::any_io_executor make_task_strand(Runtime& rt);
}  // namespace detail

// Schedules the task on the current runtime; outside a runtime context the program stops.
template <typename T>
JoinHandle<T> spawn(Task<T> task) {
    Runtime& rt = detail::require_runtime();
    auto st = std::make_shared<detail::TaskState<T>>();
    // Each task runs on its own strand so abort() can signal it without racing the task.
    st->executor = detail::make_task_strand(rt);
    asio::co_spawn(st->executor, detail::cancellable(std::move(task)),
                   asio::bind_cancellation_slot(st->cancel.slot(), [st](std::exception_ptr e, auto... v) {
                       if (e) {
                           st->complete(std::unexpected(detail::join_error_from(e)));
                       } else if constexpr (sizeof...(v) == 0) {
                           st->complete(std::monostate{});
                       } else {
                           st->complete((std::move(v), ...));
                       }
                   }));
    return JoinHandle<T>(std::move(st));
}

// Runs a blocking function on the blocking pool.
template <typename F, typename R = std::invoke_result_t<F>>
JoinHandle<R> spawn_blocking(F&& fn) {
    Runtime& rt = detail::require_runtime();
    auto st = std::make_shared<detail::TaskState<R>>();
    asio::post(rt.blocking_executor(), [st, fn = std::forward<F>(fn)]() mutable {
        bool aborted;
        {
            std::lock_guard lock(st->m);
            aborted = st->abort_requested;
            st->started_blocking = true;
        }
        if (aborted) {
            st->complete(std::unexpected(JoinError{JoinError::Kind::Cancelled, "task was cancelled"}));
            return;
        }
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
                st->complete(std::monostate{});
            } else {
                st->complete(fn());
            }
        } catch (...) {
            st->complete(std::unexpected(detail::join_error_from(std::current_exception())));
        }
    });
    return JoinHandle<R>(std::move(st));
}

// Spawns a task that waits for the duration; an overflowing deadline waits 946,080,000 s instead.
JoinHandle<void> sleep(std::chrono::nanoseconds duration);

// Awaits a blocking function run on the blocking pool (a join error is fatal).
namespace detail {
template <typename R>
Task<R> join_owned(JoinHandle<R> handle) {
    co_return co_await handle.join();
}
}  // namespace detail

// Not a coroutine itself: the function is handed to the blocking pool at the call, so no coroutine
// frame ever refers to the caller's temporary (g++ 12 mishandles those inside co_await expressions).
template <typename F, typename R = std::invoke_result_t<std::decay_t<F>&>>
Task<R> run_blocking(F&& fn) {
    return detail::join_owned(spawn_blocking(std::forward<F>(fn)));
}

namespace detail {
// Called before blocking a thread: checks the flavour and, on a worker, keeps the runtime serviced.
class BlockInPlace {
public:
    BlockInPlace();
    ~BlockInPlace();
    BlockInPlace(const BlockInPlace&) = delete;
    BlockInPlace& operator=(const BlockInPlace&) = delete;
    Runtime& runtime() { return *rt_; }
private:
    Runtime* rt_;
    struct Helper;
    std::unique_ptr<Helper> helper_;
};
}  // namespace detail

// Runs the task to completion from synchronous code and returns its output.
template <typename T>
T block_on(Task<T> task) {
    detail::BlockInPlace guard;
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    std::exception_ptr error;
    std::optional<typename detail::TaskState<T>::Value> value;
    asio::co_spawn(guard.runtime().executor(), std::move(task), [&](std::exception_ptr e, auto... v) {
        std::lock_guard lock(m);
        error = e;
        if constexpr (sizeof...(v) == 0) value.emplace();
        else if (!e) value.emplace((std::move(v), ...));
        finished = true;
        cv.notify_all();
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return finished; });
    }
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace core::executor
