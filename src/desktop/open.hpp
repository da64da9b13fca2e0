#pragma once
// Opening a file, folder or address with the desktop's default handler.
#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "foundation/error.hpp"

namespace desktop {

// The log target of the platform's services.
inline constexpr std::string_view kPlatformTarget = "orvane_desktop::orvane_desktop::platform";

// Starts argv[0], looked up on PATH, with the other elements as its arguments: an argument vector,
// never a shell; in "/", with the standard streams and no other descriptor. The caller reaps it.
std::expected<pid_t, std::error_code> spawn_command(const std::vector<std::string>& argv);

// Runs "xdg-open <target>" and waits for it to end. Succeeds when the command could be run, whatever
// its exit status; otherwise fails (and logs) with "Failed to open url: {target}, last error: {reason}".
// Blocking.
std::expected<void, foundation::Error> open_with_default_app(const std::string& target);

}  // namespace desktop
