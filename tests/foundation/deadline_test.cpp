/*
 * Checks that turning durations into nanoseconds, and adding them to a steady-clock instant, stops
 * at the ends of the range instead of wrapping round. Ordinary values are checked beside the
 * extremes, so clamping can't distort normal results.
 */
#include "foundation/deadline.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace std::chrono;
using foundation::deadline_after;
using foundation::saturating_nanoseconds;
using foundation::saturating_seconds;

TEST(Deadline, CallerSecondsSaturateInsteadOfWrapping) {
    struct Case {
        std::uint64_t in;
        nanoseconds out;
    };
    const Case cases[] = {
        {0, nanoseconds::zero()},
        {3, seconds(3)},
        {9'223'372'035, seconds(9'223'372'035)},  // the last whole second nanoseconds hold
        {9'223'372'036, nanoseconds::max()},
        {std::numeric_limits<std::uint64_t>::max(), nanoseconds::max()},
    };
    for (const auto& c : cases) EXPECT_EQ(saturating_seconds(c.in), c.out) << c.in;
}

TEST(Deadline, CoarseDurationsSaturateBothWays) {
    EXPECT_EQ(saturating_nanoseconds(milliseconds::max()), nanoseconds::max());
    EXPECT_EQ(saturating_nanoseconds(hours::min()), nanoseconds::min());
    EXPECT_EQ(saturating_nanoseconds(milliseconds(1500)), nanoseconds(1'500'000'000));
    // A coarse negative span keeps its sign when scaled: -7 microseconds become -7000 nanoseconds.
    EXPECT_EQ(saturating_nanoseconds(microseconds(-7)), nanoseconds(-7'000));
    EXPECT_EQ(saturating_nanoseconds(nanoseconds::max()), nanoseconds::max());
}

TEST(Deadline, AHugeSpanEndsAtTheClocksLastInstant) {
    using tp = steady_clock::time_point;
    const auto now = steady_clock::now();
    EXPECT_EQ(deadline_after(now, nanoseconds::max()), tp::max());
    EXPECT_EQ(deadline_after(now, seconds(5)), now + seconds(5));
    // Only one second is left before the clock's last instant, so adding two must clamp; the next
    // line mirrors this at the other end.
    EXPECT_EQ(deadline_after(tp::max() - seconds(1), seconds(2)), tp::max());
    EXPECT_EQ(deadline_after(tp::min() + seconds(1), -seconds(2)), tp::min());
    EXPECT_EQ(deadline_after(saturating_seconds(std::numeric_limits<std::uint64_t>::max())), tp::max());
    EXPECT_EQ(deadline_after(milliseconds::max()), tp::max());
    // No start instant is passed, so the result can only be bounded from below by the earlier
    // `now`.
    EXPECT_GT(deadline_after(seconds(60)), now);
}

}  // namespace
