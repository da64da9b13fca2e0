#include "core/executor.hpp"
#include "core/runtime_exit.hpp"
#include "core/until_stopped.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "telemetry/telemetry.hpp"

namespace core::executor {

namespace {
thread_local Runtime* t_current = nullptr;
}  // namespace

namespace {
std::atomic<FatalHook> g_fatal_hook{nullptr};

[[noreturn]] void stop(std::string_view message, const char* constant, const std::source_location& where) {
    OV_ERROR("core::executor", message);
    if (auto hook = g_fatal_hook.exchange(nullptr)) hook(constant, where);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}
}  // namespace

namespace {
// A thread of the runtime or of its blocking pool; when the system refuses one the program stops
// (nothing could run the work it was meant for).
template <typename F>
std::thread os_thread(F&& body) {
    try {
        return std::thread(std::forward<F>(body));
    } catch (const std::system_error& e) {
        fatal(fmt::format("OS can't spawn worker thread: {} (os error {})", e.code().message(), e.code().value()));
    }
}
}  // namespace

void set_fatal_hook(FatalHook hook) noexcept { g_fatal_hook.store(hook); }
void fatal(std::string_view message, std::source_location where) { stop(message, nullptr, where); }
void fatal_constant(const char* message, std::source_location where) { stop(message, message, where); }

std::string JoinError::display() const {
    return kind == Kind::Cancelled ? "task was cancelled" : "task panicked: " + message;
}

namespace detail {

Runtime* current_runtime() noexcept { return t_current; }

Runtime& require_runtime() {
    if (t_current == nullptr)
        fatal("there is no reactor running, must be called from the context of a runtime");
    return *t_current;
}

void throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

JoinError join_error_from(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        if (se.code() == boost::asio::error::operation_aborted)
            return JoinError{JoinError::Kind::Cancelled, "task was cancelled"};
        return JoinError{JoinError::Kind::Panicked, se.what()};
    } catch (const std::exception& ex) {
        return JoinError{JoinError::Kind::Panicked, ex.what()};
    } catch (...) {
        return JoinError{JoinError::Kind::Panicked, "unknown exception"};
    }
}

asio::any_io_executor make_task_strand(Runtime& rt) { return asio::make_strand(rt.executor()); }

bool executor_stopped(const asio::any_io_executor& ex) noexcept {
    if (!ex) return true;
    // Both the runtime's workers and block_on's loop are io_contexts, whose scheduler knows it.
    auto& context = asio::query(ex, asio::execution::context);
    if (!asio::has_service<asio::detail::scheduler>(context)) return false;
    return asio::use_service<asio::detail::scheduler>(context).stopped();
}

void resume_parked(asio::any_io_executor ex, asio::cancellation_slot slot,
                   asio::any_completion_handler<void(boost::system::error_code)> handler, boost::system::error_code ec) {
    if (executor_stopped(ex)) {
        // Nobody emits on a stopped executor any more, so the slot can be let go from here.
        if (slot.is_connected()) slot.clear();
        auto dropped = std::move(handler);
        return;
    }
    asio::post(ex, [slot, h = std::move(handler), ec]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(h)(ec);
    });
}

}  // namespace detail

namespace {

// A thread about to sleep for want of work (a blocking-pool thread, or the thread in block_on)
// first watches for it a short while: a task that hops to the pool and back finds the other side
// still awake, which saves two context switches, the biggest cost of a short hop. The watch gives
// up for good stretches once it keeps finding nothing (a busy machine, a quiet program).
constexpr std::chrono::microseconds kSpin{30};
// The thread in block_on has nothing else to do: it watches long enough for a short database call.
constexpr std::chrono::microseconds kBlockOnSpin{100};

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Decides whether to watch: not after several watches in a row found nothing, except one in 64.
class SpinPolicy {
public:
    bool should_spin() noexcept {
        if (misses_.load(std::memory_order_relaxed) < 4) return true;
        return (tries_.fetch_add(1, std::memory_order_relaxed) & 63) == 0;
    }
    void record(bool found) noexcept {
        if (found) misses_.store(0, std::memory_order_relaxed);
        else misses_.fetch_add(1, std::memory_order_relaxed);
    }
private:
    std::atomic<int> misses_{0};
    std::atomic<unsigned> tries_{0};
};

// Watches `ready` for up to kSpin; true when it turned true.
template <typename Ready>
bool spin_until(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    do {
        for (int i = 0; i < 8; ++i) {
            if (ready()) return true;
            cpu_relax();
        }
    } while (std::chrono::steady_clock::now() < until);
    return ready();
}

// Threads are started when a job finds none idle (up to the cap) and retire after sitting idle for
// the keep-alive, so long waits cannot starve the pool and a quiet program holds few threads.
class BlockingPool {
public:
    BlockingPool(Runtime* owner, std::size_t cap, std::chrono::milliseconds keep_alive)
        : owner_(owner), cap_(std::max<std::size_t>(1, cap)), keep_alive_(keep_alive) {}

    void set_exit_grace(std::chrono::milliseconds grace, std::function<void(std::size_t)> on_jobs_left) {
        std::lock_guard lock(m_);
        exit_grace_ = grace;
        on_jobs_left_ = std::move(on_jobs_left);
    }

    ~BlockingPool() {
        std::unique_lock lock(m_);
        stopping_ = true;
        stopping_flag_.store(true, std::memory_order_relaxed);
        std::deque<std::move_only_function<void()>> dropped;
        dropped.swap(queue_);
        work_.notify_all();
        // A job that never returns (a server that never answers, a dialog nobody closes) must not
        // hold the process: past the grace the owner decides.
        if (exit_grace_ && on_jobs_left_ && !gone_.wait_for(lock, *exit_grace_, [this] { return live_.empty(); })) {
            const std::size_t left = live_.size();
            lock.unlock();
            on_jobs_left_(left);
            lock.lock();
        }
        while (!live_.empty()) gone_.wait(lock);
        auto finished = std::move(finished_);
        lock.unlock();
        for (auto& t : finished) t.join();
    }

    void submit(std::move_only_function<void()> job) {
        std::unique_lock lock(m_);
        if (stopping_) return;
        queue_.push_back(std::move(job));
        queued_.store(queue_.size(), std::memory_order_release);
        reap(lock);
        if (queue_.size() > idle_ && pooled_ < cap_) {
            ++pooled_;
            start(lock, nullptr);
            return;
        }
        // A watching thread takes the job unasked; a sleeping one is woken after the lock is
        // released, so it does not wake only to block on the mutex.
        bool wake = queue_.size() > spinning_;
        lock.unlock();
        if (wake) work_.notify_one();
    }

    void dedicated(std::move_only_function<void()> job) {
        std::unique_lock lock(m_);
        if (stopping_) return;
        reap(lock);
        start(lock, std::move(job));
    }

    std::size_t count() const {
        std::lock_guard lock(m_);
        return live_.size();
    }

private:
    // Starts a thread: a pool thread when `own` is empty, else a thread for that one job.
    void start(std::unique_lock<std::mutex>&, std::move_only_function<void()> own) {
        std::thread t = os_thread([this, own = std::move(own)]() mutable {
            t_current = owner_;
            if (own) {
                own();
                own = nullptr;
                std::unique_lock lock(m_);
                retire(lock);
                return;
            }
            serve();
        });
        live_.emplace_back(std::move(t));
    }

    void serve() {
        std::unique_lock lock(m_);
        for (;;) {
            if (!queue_.empty()) {
                auto job = std::move(queue_.front());
                queue_.pop_front();
                queued_.store(queue_.size(), std::memory_order_relaxed);
                lock.unlock();
                job();
                job = nullptr;  // the job's captures go before the thread counts as idle
                lock.lock();
                continue;
            }
            if (stopping_) break;
            ++idle_;
            if (spin_.should_spin()) {
                ++spinning_;
                lock.unlock();
                bool found = spin_until([this] {
                    return queued_.load(std::memory_order_acquire) != 0 || stopping_flag_.load(std::memory_order_relaxed);
                });
                spin_.record(found);
                lock.lock();
                --spinning_;
            }
            bool woke = work_.wait_for(lock, keep_alive_, [&] { return !queue_.empty() || stopping_; });
            --idle_;
            if (!woke) break;
        }
        --pooled_;
        retire(lock);
    }

    // Moves the calling thread's handle to the finished list (joined by a later call or at the end).
    void retire(std::unique_lock<std::mutex>&) {
        auto id = std::this_thread::get_id();
        auto it = std::find_if(live_.begin(), live_.end(), [&](const std::thread& t) { return t.get_id() == id; });
        if (it != live_.end()) {
            finished_.push_back(std::move(*it));
            live_.erase(it);
        }
        gone_.notify_all();
    }

    void reap(std::unique_lock<std::mutex>& lock) {
        if (finished_.empty()) return;
        auto finished = std::move(finished_);
        finished_.clear();
        lock.unlock();
        for (auto& t : finished) t.join();
        lock.lock();
    }

    Runtime* owner_;
    const std::size_t cap_;
    const std::chrono::milliseconds keep_alive_;
    std::optional<std::chrono::milliseconds> exit_grace_;
    std::function<void(std::size_t)> on_jobs_left_;
    mutable std::mutex m_;
    std::condition_variable work_;
    std::condition_variable gone_;
    std::deque<std::move_only_function<void()>> queue_;
    std::vector<std::thread> live_;
    std::vector<std::thread> finished_;
    std::size_t idle_ = 0;      // pool threads without a job, watching or sleeping
    std::size_t spinning_ = 0;  // of those, the ones watching (they need no wake-up)
    std::size_t pooled_ = 0;
    bool stopping_ = false;
    std::atomic<std::size_t> queued_{0};  // queue_.size(), read by watching threads without the lock
    std::atomic<bool> stopping_flag_{false};
    SpinPolicy spin_;
};

}  // namespace

struct Runtime::Impl {
    Flavor flavor;
    asio::io_context workers;
    asio::executor_work_guard<asio::io_context::executor_type> workers_guard{workers.get_executor()};
    std::vector<std::thread> worker_threads;
    std::vector<std::thread::id> worker_ids;
    std::optional<BlockingPool> blocking;
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->flavor = options.flavor;
    impl_->blocking.emplace(this, options.blocking_threads, options.blocking_keep_alive);
    std::size_t n = options.worker_threads;
    if (n == 0) n = std::max<std::size_t>(2, std::thread::hardware_concurrency());
    if (impl_->flavor == Flavor::MultiThread) {
        for (std::size_t i = 0; i < n; ++i) {
            impl_->worker_threads.push_back(os_thread([this] {
                t_current = this;
                impl_->workers.run();
            }));
            impl_->worker_ids.push_back(impl_->worker_threads.back().get_id());
        }
    }
}

namespace {
// The bounds set by bound_exit_wait, read when their runtime ends.
struct ExitBound {
    std::chrono::milliseconds grace;
    std::function<void(std::size_t)> on_jobs_left;
};
std::mutex g_exit_bounds_mutex;
std::map<const Runtime*, ExitBound> g_exit_bounds;
}  // namespace

void bound_exit_wait(Runtime& runtime, std::chrono::milliseconds grace, std::function<void(std::size_t)> on_jobs_left) {
    std::lock_guard lock(g_exit_bounds_mutex);
    g_exit_bounds[&runtime] = ExitBound{grace, std::move(on_jobs_left)};
}

Runtime::~Runtime() {
    impl_->workers_guard.reset();
    impl_->workers.stop();
    for (auto& t : impl_->worker_threads) t.join();
    {
        std::lock_guard lock(g_exit_bounds_mutex);
        if (auto b = g_exit_bounds.find(this); b != g_exit_bounds.end()) {
            impl_->blocking->set_exit_grace(b->second.grace, std::move(b->second.on_jobs_left));
            g_exit_bounds.erase(b);
        }
    }
    impl_->blocking.reset();
}

asio::any_io_executor Runtime::executor() const { return impl_->workers.get_executor(); }
Flavor Runtime::flavor() const noexcept { return impl_->flavor; }
std::size_t Runtime::worker_count() const noexcept { return impl_->worker_threads.size(); }
std::size_t Runtime::blocking_thread_count() const noexcept { return impl_->blocking->count(); }

void Runtime::submit_blocking(std::move_only_function<void()> job) { impl_->blocking->submit(std::move(job)); }
void Runtime::submit_dedicated(std::move_only_function<void()> job) { impl_->blocking->dedicated(std::move(job)); }

bool Runtime::on_worker_thread() const noexcept {
    if (impl_->flavor == Flavor::CurrentThread) return t_current == this;
    auto id = std::this_thread::get_id();
    return std::find(impl_->worker_ids.begin(), impl_->worker_ids.end(), id) != impl_->worker_ids.end();
}

void Runtime::run_current_thread() {
    EnterGuard g(this);
    impl_->workers_guard.reset();
    impl_->workers.restart();
    impl_->workers.run();
}

Runtime::EnterGuard::EnterGuard(Runtime* rt) : previous_(t_current) { t_current = rt; }
Runtime::EnterGuard::~EnterGuard() { t_current = previous_; }

namespace {
Task<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
}
}  // namespace

Task<void> until_stopped(std::stop_token stop) {
    if (stop.stop_requested()) co_return;
    // The request comes on any thread; the channel is safe to send to from there, and a send made
    // before the receive starts is kept.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> stopped(co_await asio::this_coro::executor, 1);
    std::stop_callback wake(stop, [&stopped] { stopped.try_send(boost::system::error_code{}); });
    boost::system::error_code ignored;
    co_await stopped.async_receive(asio::redirect_error(asio::use_awaitable, ignored));
}

Sleep sleep(std::chrono::nanoseconds duration) {
    using clock = std::chrono::steady_clock;
    auto now = clock::now();
    clock::time_point deadline;
    if (duration.count() > 0 && now.time_since_epoch().count() > clock::time_point::max().time_since_epoch().count() - duration.count()) {
        deadline = now + std::chrono::seconds(946'080'000);
    } else {
        deadline = now + std::chrono::duration_cast<clock::duration>(duration);
    }
    return Sleep(sleep_until(deadline));
}

namespace detail {

Runtime& blocking_runtime() {
    Runtime* rt = t_current;
    if (rt == nullptr)
        fatal("there is no reactor running, must be called from the context of a runtime");
    if (rt->flavor() == Flavor::CurrentThread)
        fatal("can call blocking only when running on the multi-threaded runtime");
    if (rt->on_worker_thread())
        fatal("block_on called on a worker thread of the runtime: it would stall the tasks of that worker; "
              "await the task instead");
    return *rt;
}

struct LocalLoop::Impl {
    asio::io_context context{1};
};

LocalLoop::LocalLoop() : impl_(std::make_unique<Impl>()) {}
LocalLoop::~LocalLoop() = default;
asio::any_io_executor LocalLoop::executor() { return impl_->context.get_executor(); }
namespace {
thread_local SpinPolicy t_block_on_spin;
}  // namespace

void LocalLoop::run() {
    // The task usually waits for one answer from the blocking pool: watching for it a short while
    // saves the two context switches of sleeping and being woken.
    auto& context = impl_->context;
    while (!context.stopped()) {
        if (context.poll() > 0) continue;
        if (context.stopped()) break;  // no work left: poll() stopped it
        if (t_block_on_spin.should_spin()) {
            bool found = false;
            const auto until = std::chrono::steady_clock::now() + kBlockOnSpin;
            while (std::chrono::steady_clock::now() < until) {
                for (int i = 0; i < 32; ++i) cpu_relax();
                if (context.poll() > 0 || context.stopped()) {
                    found = true;
                    break;
                }
            }
            t_block_on_spin.record(found);
            if (found) continue;
        }
        context.run_one();
    }
}

}  // namespace detail

}  // namespace core::executor
