#pragma once
// A wait that a stop request ends: raced against another wait with executor::first_of, it makes
// that wait give up when the program is asked to stop.
#include <stop_token>

#include "core/executor.hpp"

namespace core::executor {

// Ends once `stop` is requested (at once when it already is); cancellable.
Task<void> until_stopped(std::stop_token stop);

}  // namespace core::executor
