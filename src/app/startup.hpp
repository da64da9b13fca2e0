#pragma once
// Start-up and shutdown of the application's long-lived objects. The program entry calls setup_app
// once after the application object exists and stores shutdown_app as its exit routine.
#include <memory>
#include <string_view>

namespace core {
class AppState;
class Platform;
}
namespace secrets {
class CredentialEntry;
}

namespace app {

inline constexpr std::string_view kTarget = "orvane_desktop";
// Written once every long-lived object is registered and running.
inline constexpr std::string_view kSetupFinished = "Application setup finished";

struct SetupOptions {
    // Where the secret key is kept; empty: the desktop's Secret Service.
    std::shared_ptr<secrets::CredentialEntry> key_entry;
};

// Narrows the configuration folder and everything in it but user content (the sync
// folder) to the user alone; one info line names what was narrowed, none when nothing was.
void narrow_private_files(core::Platform& platform);

// Creates every long-lived object in its fixed order and registers it in the application, waiting for
// the start-up work that later objects rely on. Runs on a thread in the runtime's context that is not
// one of its workers (the main thread).
void setup_app(const std::shared_ptr<core::AppState>& app, SetupOptions options = {});

// The exit routine: stops the daemon, closes the database and, when `reset` is set, deletes the
// daemon configuration file, the settings file and the database file.
void shutdown_app(const std::shared_ptr<core::AppState>& app, bool reset);

}  // namespace app
