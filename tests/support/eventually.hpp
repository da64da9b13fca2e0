#pragma once
// Waiting in tests for the condition itself, polled, with a bound generous enough for a loaded
// machine or an instrumented build: a pass costs only the real wait, a failure the whole bound.
#include <chrono>
#include <thread>

namespace testutil {

inline constexpr std::chrono::seconds kPatience{60};

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace testutil
