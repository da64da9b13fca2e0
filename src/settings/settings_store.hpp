#pragma once
// The only writer of the settings file. Every change of a top-level member is queued and run by one
// writer task, strictly one at a time in queue order, so read-modify-write cycles never interleave.
// Changes of one member that are made while a write of that member still waits join that write.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/executor.hpp"
#include "settings/settings_error.hpp"

namespace core {
class AppState;
}

namespace settings {

// Receiving side of one update's completion: done once the new content is on disk; closed when the
// write failed or never ran (the reason is in the log).
class Completion {
public:
    struct State;
    explicit Completion(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // True when the update was written, false when the channel was closed without a signal.
    core::executor::Task<bool> wait();

private:
    std::shared_ptr<State> state_;
};

// Lives in its own namespace so that its registry name reads "settings::settings_store::SettingsStore".
namespace settings_store {

class SettingsStore {
public:
    // Gives the settings file's path each time an operation runs (the platform's settings_file_path).
    using PathSource = std::function<std::filesystem::path()>;

    // Creates the queue and starts the writer task on the current runtime.
    static std::shared_ptr<SettingsStore> create(PathSource settings_file_path);
    // Creates the store on the platform's settings file path and registers it in the application.
    static std::shared_ptr<SettingsStore> start(const std::shared_ptr<core::AppState>& app);
    // The registered store; a missing one stops the program.
    static std::shared_ptr<SettingsStore> global(const core::AppState& app);
    // The application's shutdown: writes out what is queued (a later update is dropped) and, on a
    // reset, deletes the settings file; a failed deletion is logged and otherwise ignored.
    static void shutdown(const std::shared_ptr<core::AppState>& app, bool reset);
    ~SettingsStore();  // the writer finishes what is queued, then ends
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // Queues the replacement of `member` ("settings" or "accounts") with `value` and returns at once.
    Completion update(std::string member, nlohmann::json value);

    // Makes the member's value when the writer reaches the operation, on the blocking pool; the
    // owner copies its state under its own lock and turns the copy into JSON outside it.
    using Producer = std::function<std::expected<nlohmann::json, SettingsError>()>;
    // Queues the replacement of `member` with what `produce` gives when the write runs, so the file
    // gets the state of that moment, which holds every change made before this call. A call made
    // while such an operation of the same member still waits in the queue (none of the same member
    // after it) joins it instead: one write of the newest state answers both.
    Completion update_with(std::string member, Producer produce);

    // Closes the queue: later updates are dropped with a warning; what is queued still runs.
    void close();
    // Closes the queue and waits until everything queued before has been written (or has failed),
    // so the file can be deleted without a late write bringing it back.
    core::executor::Task<void> close_and_drain();

    struct Impl;
    explicit SettingsStore(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace settings_store

using settings_store::SettingsStore;

}  // namespace settings
