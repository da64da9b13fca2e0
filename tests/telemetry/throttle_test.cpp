#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "telemetry/throttle.hpp"

namespace telemetry {
namespace {

using namespace std::chrono_literals;

// Three lines a minute: the rest of the minute's occurrences are left out, and the first line of a
// later minute tells how many were.
TEST(Throttle, WritesABurstEachPeriodAndCountsWhatItLeftOut) {
    Throttle throttle(3, 1min);
    const auto t0 = Throttle::Clock::time_point{} + 1h;
    std::vector<bool> written;
    for (int i = 0; i < 10; ++i) written.push_back(throttle.admit(t0 + i * 1s).write);
    EXPECT_EQ(written, (std::vector<bool>{true, true, true, false, false, false, false, false, false, false}));

    auto next = throttle.admit(t0 + 61s);
    EXPECT_TRUE(next.write);
    EXPECT_EQ(next.skipped, 7u);
    auto second = throttle.admit(t0 + 62s);
    EXPECT_TRUE(second.write);
    EXPECT_EQ(second.skipped, 0u);
    EXPECT_TRUE(throttle.admit(t0 + 63s).write);
    EXPECT_FALSE(throttle.admit(t0 + 64s).write);
    // A quiet spell longer than the period starts afresh.
    auto later = throttle.admit(t0 + 1h);
    EXPECT_TRUE(later.write);
    EXPECT_EQ(later.skipped, 1u);
}

}  // namespace
}  // namespace telemetry
