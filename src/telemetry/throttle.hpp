#pragma once
// Bounds a log line that outside input can repeat at will (a page flooding the program with messages
// it cannot read): at most `burst` such lines in each period; the first one written after some were
// left out says how many.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>

namespace telemetry {

class Throttle {
public:
    using Clock = std::chrono::steady_clock;

    struct Admission {
        bool write = false;         // write this occurrence's line
        std::uint64_t skipped = 0;  // lines left out since the last one written (when `write`)
    };

    Throttle(std::uint32_t burst, Clock::duration period) : burst_(burst), period_(period) {}

    // One call per occurrence.
    Admission admit(Clock::time_point now = Clock::now()) {
        std::lock_guard lock(m_);
        if (!started_ || now - window_start_ >= period_) {
            started_ = true;
            window_start_ = now;
            written_ = 0;
        }
        if (written_ >= burst_) {
            ++skipped_;
            return {};
        }
        ++written_;
        return {true, std::exchange(skipped_, 0)};
    }

private:
    const std::uint32_t burst_;
    const Clock::duration period_;
    std::mutex m_;
    bool started_ = false;
    Clock::time_point window_start_{};
    std::uint32_t written_ = 0;
    std::uint64_t skipped_ = 0;
};

}  // namespace telemetry
