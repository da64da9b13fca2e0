#pragma once
// The window over which SSH replies are judged by their progress, scaled down for one test (30 s in
// the program) so that no test paces a server over minutes; the program's window comes back after.
#include <chrono>
#include <optional>

#include "ssh_connection/ssh_connection.hpp"

namespace testutil {

struct ScaledReplyWindow {
    explicit ScaledReplyWindow(std::chrono::nanoseconds window) {
        ssh_connection::set_reply_progress_window_for_tests(window);
    }
    ~ScaledReplyWindow() { ssh_connection::set_reply_progress_window_for_tests(std::nullopt); }
    ScaledReplyWindow(const ScaledReplyWindow&) = delete;
    ScaledReplyWindow& operator=(const ScaledReplyWindow&) = delete;
};

}  // namespace testutil
