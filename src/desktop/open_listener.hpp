#pragma once
// The open listener: links of the program's own scheme that reach the running program (a second
// start hands them over as "deep-link://new-url"). A link with "session_id" and "app_id" records the
// session for the local JSON-RPC server; any other link goes to the front-end as
// "zelmora-orvane://protocol-handler".
#include <memory>
#include <string_view>

namespace core {
class AppState;
}

namespace desktop {

inline constexpr std::string_view kOpenListenerTarget = "orvane_desktop::orvane_desktop::open_listener";

// Start-up, once the JSON-RPC server is registered.
void register_open_listener(const std::shared_ptr<core::AppState>& app);
// One "deep-link://new-url" event: its payload is a JSON array of absolute URLs (the first counts).
void handle_open_url(const std::shared_ptr<core::AppState>& app, std::string_view payload);

}  // namespace desktop
