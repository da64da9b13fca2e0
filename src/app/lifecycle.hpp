#pragma once
// The program's start-up and shutdown, each one ordered table of component steps. A component
// enters its start step and its stop step in its place; the order can be read in lifecycle.cpp.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>

#include "foundation/error.hpp"
#include "help_center/config.hpp"
#include "updater/config.hpp"

namespace core {
class AppState;
class Platform;
}
namespace secrets {
class CredentialEntry;
}

namespace app {

using App = std::shared_ptr<core::AppState>;

inline constexpr std::string_view kTarget = "orvane_desktop";
// Written once every long-lived object is registered and running.
inline constexpr std::string_view kSetupFinished = "Application setup finished";
// Written when a stop request ends the start before its last step.
inline constexpr std::string_view kSetupStopped = "Application setup stopped";
// Written when the last stop step has returned.
inline constexpr std::string_view kShutdownFinished = "Shutdown finished";
// How long the exit waits, after the last stop step, for blocking jobs still running.
inline constexpr std::chrono::milliseconds kBlockingJobsExitGrace{5000};

struct SetupOptions {
    // Where the secret key is kept; empty: the desktop's Secret Service.
    std::shared_ptr<secrets::CredentialEntry> key_entry;
    // The documentation and update services (build values; tests point them at local servers).
    help_center::HelpCenterConfig help_center;
    updater::UpdaterConfig updater;
    // How long the question of who is signed in may take in all; none: the packages' own limit.
    std::optional<std::chrono::milliseconds> signed_in_user_limit;
    // How long the window's test of an account's server may take; none: the packages' own limit.
    std::optional<std::chrono::milliseconds> server_test_limit;
    // A stop request (a signal, an exit) during the start: the step under way gives up its wait
    // where it can, and no further step starts.
    std::stop_token stop;
    // Run once the system information is written, before the first step (the program's own files).
    std::function<void()> housekeeping;
};

// One start-up step: it creates and registers its component's long-lived objects and waits for the
// start-up work that later steps rely on. Logged as "Starting <name>".
// A step that can fail has `run_checked` instead of `run`: its error ends the start-up.
struct StartStep {
    std::string_view name;
    void (*run)(const App& app, const SetupOptions& options);
    std::expected<void, foundation::Error> (*run_checked)(const App& app, const SetupOptions& options) = nullptr;
};

// One shutdown step; `reset` is set when the application data are being reset (the step then also
// deletes its component's files). Logged as "Stopping <name>".
struct StopStep {
    std::string_view name;
    void (*run)(const App& app, bool reset);
    // The start step whose objects it stops: after a start that was stopped part way, only the
    // steps of start steps that ran are run.
    std::string_view started_by;
};

// Narrows the configuration folder and everything in it but user content (the sync
// folder) to the user alone; one info line names what was narrowed, none when nothing was.
void narrow_private_files(core::Platform& platform);

std::span<const StartStep> start_steps();
std::span<const StopStep> stop_steps();

// Runs the start-up table in order. Runs on a thread in the runtime's context that is not one of
// its workers (the main thread). Fails only when the tray or the menus cannot be built; the steps
// after that one do not run. False when a stop request ended it before the last step; the exit
// routine then stops only what was started.
std::expected<bool, foundation::Error> setup_app(const App& app, SetupOptions options = {});

// The exit routine: runs the shutdown table in order. Stored as the application's exit handler,
// which runs it at most once.
void shutdown_app(const App& app, bool reset);

}  // namespace app
