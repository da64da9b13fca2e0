#pragma once
// The launcher of the transfer daemon: chooses its port, writes its configuration file, spawns it
// with its error output logged, and owns the client channel to it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "transferd/client.hpp"

namespace core {
class AppState;
}

namespace transferd {

// The values the configuration file carries.
struct TransferdConfig {
    std::string log_level;                 // "warn", "error", "info", "debug" or "trace"
    std::filesystem::path log_directory;
    std::filesystem::path runtime_log_dir;
    std::string address_ip = "127.0.0.1";
    std::uint16_t port = 0;
    bool use_embedded = true;
};

// The configuration document, byte for byte; fails with "path contains invalid UTF-8 characters".
std::expected<std::string, foundation::Error> render_config(const TransferdConfig& config);

// A free port on 127.0.0.1 as the system assigns it to a listener that is closed at once.
// Failure is fatal for the launcher (the caller decides).
std::expected<std::uint16_t, foundation::Error> probe_free_port();

// The client port: the value of the variable when it is a whole unsigned 16-bit decimal number with
// an optional leading "+", else the probed port.
std::uint16_t client_port(const char* env_value, std::uint16_t probed);

// <folder of the running executable>/transferd/sbin/transferd
std::filesystem::path default_executable();

// The private per-user folder for "transferd.json": $XDG_RUNTIME_DIR/orvane-desktop, else
// $XDG_CONFIG_HOME/orvane-desktop/run (with $HOME/.config in place of an unset XDG_CONFIG_HOME).
std::filesystem::path default_config_folder();

// Writes the document into <folder>/transferd.json: the folder is created 0700 (an existing one must be
// a real folder of this user and is narrowed to 0700), the file is opened without following a symbolic
// link, created or truncated, and left 0600.
std::expected<void, foundation::Error> write_config_file(const std::filesystem::path& folder,
                                                         const TransferdConfig& config);

// The private folder for the configuration file next to an application configuration folder:
// $XDG_RUNTIME_DIR/<name of that folder> when the variable is set, else <that folder>/run.
std::filesystem::path config_folder_for(const std::filesystem::path& app_config_dir);

// Removes every "launch-*" folder in `folder` that is a real folder of this user: called by the
// instance holding the lock before it launches anything, so they are all left by killed runs.
// Answers how many went.
std::size_t remove_stale_launch_folders(const std::filesystem::path& folder);

struct TransferdProcess;

namespace server {

class TransferD {
public:
    struct Options {
        std::string log_level = "info";
        std::filesystem::path logs_dir;
        std::filesystem::path executable;     // empty: default_executable()
        std::filesystem::path config_folder;  // empty: default_config_folder()
        std::optional<std::filesystem::path> runtime_log_dir;  // absent: logs_dir
    };

    // The application's start: the level from the user settings, the logs folder and the executable
    // from the platform; registers the launcher in the application's registry.
    static void start(const std::shared_ptr<core::AppState>& app);
    // The application's shutdown of the registered launcher (nothing of it is kept on disk, so a
    // reset changes nothing here); a missing one stops the program.
    static void shutdown(const std::shared_ptr<core::AppState>& app, bool reset);
    // The registered launcher; a missing one stops the program.
    static std::shared_ptr<TransferD> global(const core::AppState& app);

    enum class State { Stopped, Starting, Running, Failed };

    // Probes the port, opens the lazy channel, writes the file and spawns the daemon; never waits for
    // it. A failed launch is logged and leaves the launcher in Failed with a working (failing) client.
    static std::shared_ptr<TransferD> start(Options options);

    // Kills the daemon without asking it to stop, polls its status once and stops reading its errors.
    void shutdown();

    TransferServiceClient client() const { return client_; }
    const TransferdConfig& config() const { return config_; }
    const std::filesystem::path& executable() const { return executable_; }
    // <config folder>/launch-XXXXXX/transferd.json of the current launch (a new folder each launch,
    // removed at shutdown); empty before a launch got that far.
    std::filesystem::path config_path() const;

    State state() const;
    // The message of the start error while Failed.
    std::optional<std::string> failure() const;
    // The daemon's process id while Running and not yet stopped.
    std::optional<int> pid() const;

    ~TransferD();

private:
    TransferD(TransferServiceClient client, std::filesystem::path executable, TransferdConfig config,
              std::filesystem::path config_folder);
    void launch();
    void remove_launch_folder();  // under mutex_

    TransferServiceClient client_;
    std::filesystem::path executable_;
    TransferdConfig config_;
    std::filesystem::path config_folder_;
    std::filesystem::path launch_folder_;  // under mutex_

    struct Cell {
        State state = State::Stopped;
        std::shared_ptr<TransferdProcess> process;
        std::optional<foundation::Error> error;
    };
    mutable std::mutex mutex_;
    Cell cell_;
};

}  // namespace server

using server::TransferD;

// A copy of the registered launcher's client; a missing launcher stops the program.
TransferServiceClient transferd_client(const core::AppState& app);
inline TransferServiceClient transferd_client(const TransferD& launcher) { return launcher.client(); }

}  // namespace transferd
