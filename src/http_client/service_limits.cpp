/*
 * Chooses the limits in force and holds an exchange to a deadline, reporting a timeout as an
 * ordinary failed Result.
 */
#include "http_client/service_limits.hpp"

#include <fmt/format.h>

#include "core/app_state.hpp"

namespace http_client {

ServiceLimits ServiceLimits::of(const core::AppState& app) {
    if (auto set = app.global<ServiceLimits>(); set) return **set;
    return ServiceLimits{};
}

std::string limit_text(std::chrono::milliseconds limit) {
    // Exact multiples only, so nothing is rounded away.
    if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
    return fmt::format("{} ms", limit.count());
}

foundation::Error no_answer_within(std::chrono::milliseconds limit) {
    return foundation::Error(fmt::format("the service gave no complete answer within {}", limit_text(limit)));
}

core::executor::Task<Result> within(std::chrono::milliseconds limit, core::executor::Task<Result> exchange) {
    auto answered = co_await core::executor::with_timeout(limit, std::move(exchange));
    // An empty `answered` means the deadline passed; an exchange that failed in time keeps its own
    // error inside `*answered`.
    if (!answered) co_return Result(std::unexpected(no_answer_within(limit)));
    co_return std::move(*answered);
}

}  // namespace http_client
