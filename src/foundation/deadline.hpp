#pragma once
// Durations given by callers turned into times without overflow: a span too long to represent
// means "as late as the clock goes", never a wrapped (past) instant.
#include <chrono>
#include <cstdint>
#include <ratio>
#include <type_traits>

namespace foundation {

// `d` in nanoseconds, clamped to the range nanoseconds can hold.
template <class Rep, class Period>
constexpr std::chrono::nanoseconds saturating_nanoseconds(std::chrono::duration<Rep, Period> d) noexcept {
    static_assert(std::is_integral_v<Rep>);
    using std::chrono::nanoseconds;
    if constexpr (std::ratio_less_equal_v<Period, std::nano>) {
        return std::chrono::duration_cast<nanoseconds>(d);  // a finer unit only divides
    } else {
        using D = std::chrono::duration<Rep, Period>;
        constexpr auto hi = std::chrono::duration_cast<D>(nanoseconds::max());
        constexpr auto lo = std::chrono::duration_cast<D>(nanoseconds::min());
        if (d >= hi) return nanoseconds::max();
        if (d <= lo) return nanoseconds::min();
        return std::chrono::duration_cast<nanoseconds>(d);
    }
}

// A count of whole seconds from outside (a setting, a request), clamped to what nanoseconds hold.
constexpr std::chrono::nanoseconds saturating_seconds(std::uint64_t seconds) noexcept {
    constexpr auto max_seconds =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count());
    if (seconds >= max_seconds) return std::chrono::nanoseconds::max();
    return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// `from + d`, or the clock's first or last instant when the sum would leave its range.
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point from,
                                                            std::chrono::nanoseconds d) noexcept {
    using tp = std::chrono::steady_clock::time_point;
    static_assert(std::is_same_v<tp::duration, std::chrono::nanoseconds>);
    const auto at = from.time_since_epoch();
    if (d > d.zero() && at > tp::max().time_since_epoch() - d) return tp::max();
    if (d < d.zero() && at < tp::min().time_since_epoch() - d) return tp::min();
    return from + d;
}

// `d` from now on the steady clock, saturated.
template <class Rep, class Period>
std::chrono::steady_clock::time_point deadline_after(std::chrono::duration<Rep, Period> d) noexcept {
    return deadline_after(std::chrono::steady_clock::now(), saturating_nanoseconds(d));
}

}  // namespace foundation
