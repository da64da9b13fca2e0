#pragma once
// Opening a file, folder or address with the desktop's default handler.
#include <expected>
#include <string>

#include "foundation/error.hpp"

namespace desktop {

// Runs "xdg-open <target>" (an argument vector, never a shell) and waits for it to end. Succeeds
// when the command could be run, whatever its exit status; otherwise fails (and logs) with
// "Failed to open url: {target}, last error: {reason}". Blocking.
std::expected<void, foundation::Error> open_with_default_app(const std::string& target);

}  // namespace desktop
