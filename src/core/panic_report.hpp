#pragma once
// The "Uncaught panic" line (error, target orvane_desktop): every panic report carries the build and
// system values captured from the platform, never arguments or the environment.
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>

#include "core/app_state.hpp"
#include "core/platform.hpp"

namespace core {

struct PanicContext {
    AppVersion version;
    std::string build;   // build number
    std::string commit;  // commit identifier
    ReleaseChannel channel = kReleaseChannel;
    std::string os_name;
    std::optional<OsVersion> os_version;
};

PanicContext panic_context_from(Platform& platform);

// `payload` only when the message is a constant text of the program; `where` when known; `left_out`,
// when not 0, the reports of this kind left out of the log before this one (a bounded report).
void log_panic(const PanicContext& context, const char* payload, const std::source_location* where,
               std::uint64_t left_out = 0);

}  // namespace core
