#pragma once
// The SSH limits scaled down for one test.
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

// The limit of an SSH handshake as a whole, scaled down for one test (20 s in the program); the
// program's limit comes back after.
struct ScaledHandshakeLimit {
    explicit ScaledHandshakeLimit(std::chrono::nanoseconds limit) { ssh_connection::set_handshake_limit_for_tests(limit); }
    ~ScaledHandshakeLimit() { ssh_connection::set_handshake_limit_for_tests(std::nullopt); }
    ScaledHandshakeLimit(const ScaledHandshakeLimit&) = delete;
    ScaledHandshakeLimit& operator=(const ScaledHandshakeLimit&) = delete;
};

}  // namespace testutil
