#pragma once
// What every platform of the program shares, with or without a window system: the folders, the build
// and system values, the one-permit dialog gate, opening targets, revealing paths and the listeners
// of front-end events.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/platform.hpp"

namespace desktop {

struct PlatformOptions {
    // The application's identifier: the configuration folder is $XDG_CONFIG_HOME/<identifier>.
    std::string identifier = "com.zelmora.orvane-desktop";
    std::function<void()> on_exit;     // exit_app: ask the owner of the process to end with code 0
    std::function<void()> on_restart;  // restart_app
    // Shows a prepared reveal target (desktop::show_in_file_manager in the program); none: recorded only.
    std::function<void(const std::filesystem::path&)> file_manager;
    // Build and system values to report instead of the real ones (tests).
    std::optional<std::string> os_name;
    std::optional<std::expected<core::OsVersion, foundation::Error>> os_version;
    std::optional<core::AppVersion> app_version;
    std::optional<std::string> commit;
    std::optional<std::string> build_number;
};

// The application configuration folder of these options, $XDG_CONFIG_HOME/<identifier>; a missing
// base folder stops the program with "Failed to get app config directory".
std::filesystem::path app_config_dir_for(const PlatformOptions& options);

// Event names follow the front-end's rules: letters, digits, '-', '/', ':' and '_'.
bool valid_event_name(std::string_view name);

class PlatformBase : public core::Platform {
public:
    explicit PlatformBase(PlatformOptions options);
    ~PlatformBase() override;

    void exit_app() override;
    void restart_app() override;
    // Records the target, then opens it with desktop::open_with_default_app (blocking).
    std::expected<void, foundation::Error> open_with_default_app(std::string target) override;
    std::expected<std::filesystem::path, foundation::Error> resolve_resource_executable(std::string_view name) override;
    void reveal_in_file_manager(std::string path) override;
    std::string app_name() override;
    std::string_view os_name() override;
    std::expected<core::OsVersion, foundation::Error> os_version() override;
    core::AppVersion app_version() override;
    std::string_view build_commit() override;
    std::string_view build_number() override;
    std::expected<std::filesystem::path, foundation::Error> current_exe_path() override;
    std::uint32_t listen_event(std::string name) override;
    void init_hook() override {}
    void set_event_dispatcher(core::EventDispatcher dispatcher) override;
    std::filesystem::path app_config_dir() override;
    std::filesystem::path logs_dir() override;
    std::filesystem::path download_dir() override;
    std::filesystem::path sync_dir() override;
    std::filesystem::path storage_dir() override;
    std::filesystem::path settings_file_path() override;
    std::filesystem::path settings_overrides_path() override;

    // An event sent by the front-end: delivered to every listen_event identifier of that name.
    void send_from_frontend(const std::string& name, std::string_view payload);
    std::vector<std::string> opened_targets() const;
    // The targets reveal_in_file_manager chose (after the envelope and nearest-ancestor rules).
    std::vector<std::string> revealed_paths() const;
    int exit_requests() const noexcept { return exit_requests_.load(); }
    int restart_requests() const noexcept { return restart_requests_.load(); }

protected:
    // Holds the dialog gate's one permit; returning it (also when the waiting task is dropped)
    // frees the gate at once.
    class GateGuard {
    public:
        explicit GateGuard(std::atomic<bool>& gate) : gate_(&gate) {}
        GateGuard(GateGuard&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
        GateGuard(const GateGuard&) = delete;
        ~GateGuard() {
            if (gate_ != nullptr) gate_->store(false);
        }

    private:
        std::atomic<bool>* gate_;
    };
    // The permit when it is free; none when another dialog waits for the user.
    std::optional<GateGuard> try_take_gate();

    // Checks the name and writes the payload; a failure is logged "Failed to emit event: {}" and
    // gives none.
    static std::optional<std::string> event_text(const core::AppEvent& event);
    // Hands an event to the listen_event identifiers of its name.
    void deliver_to_listeners(const std::string& name, std::string_view payload);

    const PlatformOptions& options() const noexcept { return options_; }

private:
    PlatformOptions options_;
    std::atomic<bool> gate_taken_{false};
    mutable std::mutex m_;
    std::multimap<std::string, std::uint32_t> listeners_;
    std::uint32_t next_listener_ = 1;
    core::EventDispatcher dispatcher_;
    std::vector<std::string> opened_;
    std::vector<std::string> revealed_;
    std::atomic<int> exit_requests_{0};
    std::atomic<int> restart_requests_{0};
};

}  // namespace desktop
