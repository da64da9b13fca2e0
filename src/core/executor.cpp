#include "core/executor.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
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

}  // namespace detail

struct Runtime::Impl {
    Flavor flavor;
    asio::io_context workers;
    asio::io_context blocking;
    asio::executor_work_guard<asio::io_context::executor_type> workers_guard{workers.get_executor()};
    asio::executor_work_guard<asio::io_context::executor_type> blocking_guard{blocking.get_executor()};
    std::vector<std::thread> worker_threads;
    std::vector<std::thread> blocking_threads;
    std::vector<std::thread::id> worker_ids;
    Runtime* owner = nullptr;
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->flavor = options.flavor;
    impl_->owner = this;
    std::size_t n = options.worker_threads;
    if (n == 0) n = std::max<std::size_t>(2, std::thread::hardware_concurrency());
    std::size_t b = std::max<std::size_t>(1, options.blocking_threads);
    for (std::size_t i = 0; i < b; ++i) {
        impl_->blocking_threads.emplace_back([this] {
            t_current = this;
            impl_->blocking.run();
        });
    }
    if (impl_->flavor == Flavor::MultiThread) {
        for (std::size_t i = 0; i < n; ++i) {
            impl_->worker_threads.emplace_back([this] {
                t_current = this;
                impl_->workers.run();
            });
            impl_->worker_ids.push_back(impl_->worker_threads.back().get_id());
        }
    }
}

Runtime::~Runtime() {
    impl_->workers_guard.reset();
    impl_->blocking_guard.reset();
    impl_->workers.stop();
    impl_->blocking.stop();
    for (auto& t : impl_->worker_threads) t.join();
    for (auto& t : impl_->blocking_threads) t.join();
}

asio::any_io_executor Runtime::executor() const { return impl_->workers.get_executor(); }
asio::any_io_executor Runtime::blocking_executor() const { return impl_->blocking.get_executor(); }
Flavor Runtime::flavor() const noexcept { return impl_->flavor; }
std::size_t Runtime::worker_count() const noexcept { return impl_->worker_threads.size(); }

bool Runtime::on_worker_thread() const noexcept {
    if (impl_->flavor == Flavor::CurrentThread) return t_current == this;
    auto id = std::this_thread::get_id();
    return std::find(impl_->worker_ids.begin(), impl_->worker_ids.end(), id) != impl_->worker_ids.end();
}

void Runtime::run_for_a_while() { impl_->workers.run_one_for(std::chrono::milliseconds(10)); }

void Runtime::run_current_thread() {
    EnterGuard g(this);
    impl_->workers_guard.reset();
    impl_->workers.restart();
    impl_->workers.run();
}

Runtime::EnterGuard::EnterGuard(Runtime* rt) : previous_(t_current) { t_current = rt; }
Runtime::EnterGuard::~EnterGuard() { t_current = previous_; }

JoinHandle<void> sleep(std::chrono::nanoseconds duration) {
    using clock = std::chrono::steady_clock;
    auto now = clock::now();
    clock::time_point deadline;
    if (duration.count() > 0 && now.time_since_epoch().count() > clock::time_point::max().time_since_epoch().count() - duration.count()) {
        deadline = now + std::chrono::seconds(946'080'000);
    } else {
        deadline = now + std::chrono::duration_cast<clock::duration>(duration);
    }
    return spawn([](clock::time_point d) -> Task<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, d);
        co_await timer.async_wait(asio::use_awaitable);
    }(deadline));
}

namespace detail {

struct BlockInPlace::Helper {
    std::atomic<bool> stop{false};
    std::thread thread;
};

BlockInPlace::BlockInPlace() : rt_(t_current) {
    if (rt_ == nullptr)
        fatal("there is no reactor running, must be called from the context of a runtime");
    if (rt_->flavor() == Flavor::CurrentThread)
        fatal("can call blocking only when running on the multi-threaded runtime");
    if (rt_->on_worker_thread()) {
        // Keep the runtime serviced while this worker blocks.
        helper_ = std::make_unique<Helper>();
        Runtime* rt = rt_;
        Helper* h = helper_.get();
        h->thread = std::thread([rt, h] {
            Runtime::EnterGuard g(rt);
            while (!h->stop.load()) rt->run_for_a_while();
        });
    }
}

BlockInPlace::~BlockInPlace() {
    if (helper_) {
        helper_->stop = true;
        helper_->thread.join();
    }
}

}  // namespace detail

}  // namespace core::executor
