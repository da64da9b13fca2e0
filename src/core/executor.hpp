#pragma once
// The one shared runtime: an io_context run by N worker threads plus a blocking pool.
// Every component spawns, sleeps, blocks and joins through this header only.
//
// The g++ 12 coroutine rule: inside a coroutine, a lambda or a brace-initialised aggregate built as a
// temporary inside a co_await expression is destroyed twice (`co_await run_blocking([x] {...})`,
// `co_await f(Holder{p})`). Temporaries made by a constructor call (`co_await f(std::string(s))`) are
// fine. Name such objects first:
//   auto job = [x] {...};  co_await core::executor::run_blocking(std::move(job));
// or pass a function and its arguments: co_await core::executor::run_blocking(work, x);
// scripts/check-coawait.sh enforces this.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace core::executor {

namespace asio = boost::asio;

// A task.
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
    std::size_t worker_threads = 0;      // 0: one per core, at least 2
    std::size_t blocking_threads = 512;  // most threads the blocking pool grows to
    std::chrono::milliseconds blocking_keep_alive{10'000};  // an idle blocking thread retires after this
};

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    ~Runtime();  // stops the workers and joins every thread
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() const;  // the workers' executor
    Flavor flavor() const noexcept;
    std::size_t worker_count() const noexcept;
    // Threads of the blocking pool alive now (grows on demand, shrinks when idle).
    std::size_t blocking_thread_count() const noexcept;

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

    // Runs the job on the blocking pool (a new thread when none is idle, up to the cap).
    void submit_blocking(std::move_only_function<void()> job);
    // Runs the job on a thread of its own, outside the pool's cap (permanent readers).
    void submit_dedicated(std::move_only_function<void()> job);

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

[[noreturn]] void throw_cancelled();

// Resumes a parked task with `ec` on its executor. An executor whose io_context has stopped runs
// nothing more: the handler (and the task frame it owns) is destroyed here instead of being posted,
// so that nothing is queued on a runtime that is going away. Call without any lock held: destroying
// a task frame runs the destructors of what the task holds, which may take locks of their own.
void resume_parked(asio::any_io_executor ex, asio::cancellation_slot slot,
                   asio::any_completion_handler<void(boost::system::error_code)> handler, boost::system::error_code ec);
// True when the executor's io_context has stopped (its workers run no more handlers).
bool executor_stopped(const asio::any_io_executor& ex) noexcept;

// The one "wait for a completion" of the runtime: tasks parked until some state changes, each
// connected to its task's cancellation slot. Guarded by the owner's mutex. A parked task that is
// cancelled leaves the list at once and resumes with operation_aborted; `on_cancel` (called without
// the mutex) lets the owner stop the work it waited for. When `on_cancel` returns true, the owner
// promises to finish that work promptly: the task stays parked until then (so nothing it holds goes
// before the work is over) and sees its cancellation at its next co_await.
class WaitList {
    struct Waiter {
        std::uint64_t id;
        asio::any_io_executor executor;
        asio::cancellation_slot slot;
        asio::any_completion_handler<void(boost::system::error_code)> handler;
    };

public:
    struct NoHook {
        void operator()() const noexcept {}
    };

    // The waiters taken out of the list under the owner's mutex. They are resumed when this is
    // destroyed (or at resume()), which must be after the mutex is released: resuming may destroy a
    // task whose destructors take that same mutex.
    class Woken {
    public:
        Woken() = default;
        Woken(Woken&&) noexcept = default;
        Woken& operator=(Woken&& o) noexcept {
            if (this != &o) {
                resume();
                list_ = std::move(o.list_);
            }
            return *this;
        }
        ~Woken() { resume(); }
        void resume() {
            auto list = std::move(list_);
            list_.clear();
            for (auto& w : list) resume_parked(w.executor, w.slot, std::move(w.handler), boost::system::error_code{});
        }
        bool empty() const noexcept { return list_.empty(); }

    private:
        friend class WaitList;
        std::list<Waiter> list_;
    };

    // Parks the calling task unless `ready()` holds (checked under `m`); `keep_alive` holds the owner.
    template <typename Ready, typename OnCancel = NoHook>
    Task<void> wait(std::shared_ptr<void> keep_alive, std::mutex& m, Ready ready, OnCancel on_cancel = {}) {
        auto initiation = [this, &m, keep_alive, &ready, &on_cancel](auto handler) mutable {
            std::unique_lock lock(m);
            auto ex = asio::get_associated_executor(handler);
            if (ready()) {
                lock.unlock();
                asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
                return;
            }
            auto slot = asio::get_associated_cancellation_slot(handler);
            std::uint64_t id = next_id_++;
            waiters_.push_back(Waiter{id, ex, slot,
                                      asio::any_completion_handler<void(boost::system::error_code)>(std::move(handler))});
            if (slot.is_connected()) {
                // Runs on the task's own executor, like the task, so the slot is never used concurrently.
                slot.assign([this, &m, keep_alive, id, hook = std::move(on_cancel)](asio::cancellation_type) mutable {
                    if constexpr (std::is_same_v<std::invoke_result_t<OnCancel&>, bool>) {
                        if (hook()) return;
                    }
                    std::unique_lock l(m);
                    auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.id == id; });
                    if (it == waiters_.end()) return;
                    Waiter w = std::move(*it);
                    waiters_.erase(it);
                    l.unlock();
                    if constexpr (!std::is_same_v<std::invoke_result_t<OnCancel&>, bool>) hook();
                    // The slot is the one running this handler: it is left alone here.
                    resume_parked(w.executor, asio::cancellation_slot(), std::move(w.handler),
                                  asio::error::operation_aborted);
                });
            }
        };
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
            std::move(initiation), asio::use_awaitable);
    }

    // Takes every parked task out of the list; call with the owner's mutex held, and let the result
    // resume them once the mutex is released.
    [[nodiscard]] Woken take_all() {
        Woken w;
        w.list_.splice(w.list_.end(), waiters_);
        return w;
    }

private:
    // A list: removing one waiter must not move the others, whose handlers are bound to their own
    // cancellation slots (moving such a handler while its slot is being emitted corrupts the slot).
    std::list<Waiter> waiters_;
    std::uint64_t next_id_ = 0;
};

// Throws operation_aborted when the calling task has been cancelled.
inline Task<void> throw_if_cancelled() {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) throw_cancelled();
}

template <typename T>
struct TaskState {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    std::mutex m;
    bool done = false;
    std::optional<std::expected<Value, JoinError>> result;
    WaitList waiters;
    asio::cancellation_signal cancel;
    bool abort_requested = false;
    bool started_blocking = false;
    asio::any_io_executor executor;  // where cancellation is emitted

    void complete(std::expected<Value, JoinError> r) {
        WaitList::Woken woken;  // resumed after the lock is released
        std::lock_guard lock(m);
        if (done) return;
        done = true;
        result = std::move(r);
        woken = waiters.take_all();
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

    // A detached (or empty) handle has nothing running that it could still wait for: true.
    bool is_finished() const {
        if (!state_) return true;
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

    // Waits for the task; a cancelled or failed task is returned as a JoinError. The waiting task
    // itself can be cancelled meanwhile (it then ends as cancelled; the joined task runs on).
    Task<std::expected<Value, JoinError>> try_join() {
        auto st = state_;
        if (!st) co_return std::unexpected(JoinError{JoinError::Kind::Cancelled, "task was detached"});
        auto ready = [st] { return st->done; };
        co_await st->waiters.wait(st, st->m, std::move(ready));
        std::lock_guard lock(st->m);
        if constexpr (std::is_copy_constructible_v<Value>) co_return *st->result;
        else co_return std::move(*st->result);
    }

    // The same as try_join: the value, or why the task ended without one.
    Task<std::expected<Value, JoinError>> join() { return try_join(); }

    const std::shared_ptr<detail::TaskState<T>>& state() const noexcept { return state_; }

private:
    std::shared_ptr<detail::TaskState<T>> state_;
};

// Awaits a task handle.
template <typename T>
Task<std::expected<typename JoinHandle<T>::Value, JoinError>> join(JoinHandle<T> handle) {
    co_return co_await handle.try_join();
}

namespace detail {
Runtime& require_runtime();

// The task sees cancellation at its next co_await, even one requested before it got there. The
// spawn frame around it must not throw again once the task has ended, so checking stops there.
template <typename T>
Task<T> cancellable(Task<T> task) {
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        try {
            co_await std::move(task);
        } catch (...) {
            error = std::current_exception();
        }
        co_await asio::this_coro::throw_if_cancelled(false);
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<T> value;
        try {
            value.emplace(co_await std::move(task));
        } catch (...) {
            error = std::current_exception();
        }
        co_await asio::this_coro::throw_if_cancelled(false);
        if (error) std::rethrow_exception(error);
        co_return std::move(*value);
    }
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

namespace detail {
template <typename R, typename F>
std::move_only_function<void()> blocking_job(std::shared_ptr<TaskState<R>> st, F fn) {
    return [st = std::move(st), fn = std::move(fn)]() mutable {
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
            st->complete(std::unexpected(join_error_from(std::current_exception())));
        }
    };
}
}  // namespace detail

// Runs a blocking function on the blocking pool.
template <typename F, typename R = std::invoke_result_t<std::decay_t<F>&>>
JoinHandle<R> spawn_blocking(F&& fn) {
    Runtime& rt = detail::require_runtime();
    auto st = std::make_shared<detail::TaskState<R>>();
    rt.submit_blocking(detail::blocking_job<R>(st, std::decay_t<F>(std::forward<F>(fn))));
    return JoinHandle<R>(std::move(st));
}

// Runs a function that blocks for a long time (a reader of a pipe or socket for the life of a
// process) on a thread of its own, so it never holds a thread of the blocking pool.
template <typename F, typename R = std::invoke_result_t<std::decay_t<F>&>>
JoinHandle<R> spawn_thread(F&& fn) {
    Runtime& rt = detail::require_runtime();
    auto st = std::make_shared<detail::TaskState<R>>();
    rt.submit_dedicated(detail::blocking_job<R>(st, std::decay_t<F>(std::forward<F>(fn))));
    return JoinHandle<R>(std::move(st));
}

// Waiting for a duration, awaited in place. `.join()` is kept for callers written when sleeping
// spawned a task; it is the same wait.
class Sleep : public Task<void> {
public:
    explicit Sleep(Task<void> wait) : Task<void>(std::move(wait)) {}
    Task<void> join() && { return std::move(*this); }
};

// Ends after the duration (cancellable); an overflowing deadline waits 946,080,000 s instead.
Sleep sleep(std::chrono::nanoseconds duration);

namespace detail {
template <typename R>
Task<R> join_owned(JoinHandle<R> handle) {
    auto r = co_await handle.try_join();
    if (!r) {
        if (r.error().kind == JoinError::Kind::Cancelled) throw_cancelled();
        fatal(r.error().display());
    }
    if constexpr (!std::is_void_v<R>) co_return std::move(*r);
}
}  // namespace detail

// Awaits a blocking function run on the blocking pool; extra arguments are passed to it (copied or
// moved in), so call sites rarely need a lambda. Cancelling the awaiting task ends the wait at once
// (the job, once started, runs to its end). A job that throws stops the program.
// Not a coroutine itself: the function is handed to the blocking pool at the call, so no coroutine
// frame ever refers to the caller's temporaries.
template <typename F, typename R = std::invoke_result_t<std::decay_t<F>&>>
Task<R> run_blocking(F&& fn) {
    return detail::join_owned(spawn_blocking(std::forward<F>(fn)));
}
template <typename F, typename A, typename... Args,
          typename R = std::invoke_result_t<std::decay_t<F>, std::decay_t<A>, std::decay_t<Args>...>>
Task<R> run_blocking(F&& fn, A&& first, Args&&... args) {
    // The job runs once, so the function and its arguments are handed over by move.
    auto bound = [fn = std::decay_t<F>(std::forward<F>(fn)),
                  all = std::tuple<std::decay_t<A>, std::decay_t<Args>...>(std::forward<A>(first),
                                                                            std::forward<Args>(args)...)]() mutable -> R {
        return std::apply(std::move(fn), std::move(all));
    };
    return detail::join_owned(spawn_blocking(std::move(bound)));
}

// ---------------------------------------------------------------- first of two, timeouts

namespace detail {
template <typename T>
using Slot = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
Task<Slot<T>> as_value(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        co_return std::monostate{};
    } else {
        co_return co_await std::move(task);
    }
}
}  // namespace detail

// Runs both tasks at once; the first to end gives the result (or its exception) and the other is
// cancelled and awaited before this returns.
template <typename A, typename B>
Task<std::variant<detail::Slot<A>, detail::Slot<B>>> first_of(Task<A> a, Task<B> b) {
    using Result = std::variant<detail::Slot<A>, detail::Slot<B>>;
    auto ex = co_await asio::this_coro::executor;
    auto left = asio::co_spawn(ex, detail::as_value(std::move(a)), asio::deferred);
    auto right = asio::co_spawn(ex, detail::as_value(std::move(b)), asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(left), std::move(right));
    auto [order, e0, r0, e1, r1] = co_await group.async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (order[0] == 0) {
        if (e0) std::rethrow_exception(e0);
        co_return Result(std::in_place_index<0>, std::move(r0));
    }
    if (e1) std::rethrow_exception(e1);
    co_return Result(std::in_place_index<1>, std::move(r1));
}

// The deadline passed before the task ended.
struct TimedOut {
    std::string display() const { return "deadline has elapsed"; }
};

// The task's value, or TimedOut (the task is then cancelled and awaited).
template <typename T>
Task<std::expected<T, TimedOut>> with_timeout(std::chrono::nanoseconds duration, Task<T> task) {
    Task<void> timer = sleep(duration);
    auto r = co_await first_of(std::move(task), std::move(timer));
    if (r.index() == 1) co_return std::unexpected(TimedOut{});
    if constexpr (std::is_void_v<T>) co_return std::expected<void, TimedOut>{};
    else co_return std::move(std::get<0>(r));
}

// ---------------------------------------------------------------- block_on

namespace detail {
// Checks that the calling thread may block (a runtime is current, multi-threaded, and this is not
// one of its workers), else stops the program.
Runtime& blocking_runtime();

// An event loop run on the calling thread for one block_on.
class LocalLoop {
public:
    LocalLoop();
    ~LocalLoop();
    LocalLoop(const LocalLoop&) = delete;
    LocalLoop& operator=(const LocalLoop&) = delete;
    asio::any_io_executor executor();
    void run();  // until the spawned task has ended
private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
}  // namespace detail

// Runs the task to completion on the calling thread and returns its output. Not allowed on a worker
// thread (it would stall the runtime): there, await the task instead.
template <typename T>
T block_on(Task<T> task) {
    detail::blocking_runtime();
    detail::LocalLoop loop;
    std::exception_ptr error;
    std::optional<detail::Slot<T>> value;
    asio::co_spawn(loop.executor(), std::move(task), [&](std::exception_ptr e, auto... v) {
        error = e;
        if constexpr (sizeof...(v) == 0) value.emplace();
        else if (!e) value.emplace((std::move(v), ...));
    });
    loop.run();
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace core::executor
