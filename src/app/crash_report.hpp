#pragma once
// The crash report: an uncaught exception, a fatal stop or a fatal signal writes one error event
// "Uncaught panic" (target orvane_desktop) with the build and system values captured at start,
// flushes the log, then ends the process as it would have ended without the report. The report
// carries no argument values and nothing of the environment: a message is included only when it is
// a constant text of the program.
#include <memory>
#include <optional>
#include <string>

#include "core/app_state.hpp"
#include "core/panic_report.hpp"

namespace telemetry {
struct TelemetryHandle;
}

namespace app {

using CrashContext = core::PanicContext;

inline CrashContext crash_context_from(core::Platform& platform) { return core::panic_context_from(platform); }

// Installs the report process-wide (terminate handler, fatal hook, handlers of SIGSEGV, SIGBUS,
// SIGFPE, SIGILL and SIGABRT). `log` is flushed after the report; it is kept until the process ends.
void install_crash_report(CrashContext context, std::shared_ptr<telemetry::TelemetryHandle> log);

}  // namespace app
