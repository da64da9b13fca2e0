#pragma once
// Awaiting several tasks of one caller together, inside the caller's own task.
#include <cstddef>
#include <exception>
#include <expected>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/executor.hpp"

namespace core::executor {

// Runs the tasks at once, interleaved on the calling task's strand (no task is spawned). Either
// every value, in the order of the tasks, or the first failure to happen: the tasks still running
// are then cancelled and awaited before this returns. An exception of a task is passed on the same
// way. For tasks of expected<void, E> the result is expected<void, E>.
template <typename T, typename E>
Task<std::expected<std::conditional_t<std::is_void_v<T>, void, std::vector<T>>, E>> all_or_first_error(
    std::vector<Task<std::expected<T, E>>> tasks) {
    using One = std::expected<T, E>;
    using All = std::expected<std::conditional_t<std::is_void_v<T>, void, std::vector<T>>, E>;
    if (tasks.empty()) co_return All{};
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, std::declval<Task<One>>(), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(tasks.size());
    for (auto& t : tasks) ops.push_back(asio::co_spawn(ex, std::move(t), asio::deferred));
    auto failed = [](const std::exception_ptr& e, const One& r) {
        return e || !r ? asio::cancellation_type::all : asio::cancellation_type::none;
    };
    auto group = asio::experimental::make_parallel_group(std::move(ops));
    auto [order, errors, results] = co_await group.async_wait(failed, asio::deferred);
    // The first to end in failure made the others stop; those end with their cancellation after it.
    for (std::size_t i : order) {
        if (errors[i]) std::rethrow_exception(errors[i]);
        if (!results[i]) co_return All(std::unexpect, std::move(results[i].error()));
    }
    if constexpr (std::is_void_v<T>) {
        co_return All{};
    } else {
        std::vector<T> values;
        values.reserve(results.size());
        for (auto& r : results) values.push_back(std::move(*r));
        co_return All(std::move(values));
    }
}

}  // namespace core::executor
