#pragma once
// The bound on how long the end of a runtime waits for blocking jobs still running (the program's
// exit): a job that never returns must not hold the process.
#include <chrono>
#include <cstddef>
#include <functional>

namespace core::executor {

class Runtime;

// When `runtime` ends, it waits at most `grace` for its blocking jobs; then `on_jobs_left` is called
// with how many still run. It is meant to end the process (those jobs may still use what the
// runtime holds); should it return, the wait goes on as without a bound.
void bound_exit_wait(Runtime& runtime, std::chrono::milliseconds grace, std::function<void(std::size_t)> on_jobs_left);

}  // namespace core::executor
