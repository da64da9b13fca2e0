#pragma once
// Bandwidth links: the user's upload and download limits become links 1 and 2 of "orvane.conf",
// written at start-up and again whenever a limit or its switch changes. OrvaneConfSetting records
// which configuration file the daemon is to use.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include "user_settings/types.hpp"
#include "vlinks/orvane_conf.hpp"

namespace core {
class AppState;
}

namespace vlinks {

// Where the daemon's configuration file is.
class OrvaneConfLocation {
public:
    struct Custom { std::filesystem::path path; friend bool operator==(const Custom&, const Custom&) = default; };
    struct AppConfig { std::filesystem::path path; friend bool operator==(const AppConfig&, const AppConfig&) = default; };
    struct Bundled { friend bool operator==(const Bundled&, const Bundled&) = default; };

    OrvaneConfLocation() : value_(Bundled{}) {}
    OrvaneConfLocation(Custom v) : value_(std::move(v)) {}
    OrvaneConfLocation(AppConfig v) : value_(std::move(v)) {}
    OrvaneConfLocation(Bundled v) : value_(v) {}

    // Custom with orvane_conf_path when set; else AppConfig (app_config_dir/"orvane.conf") when either
    // limit is enabled; else Bundled.
    static OrvaneConfLocation from_user_settings(const user_settings::UserSettings& settings,
                                                 const std::filesystem::path& app_config_dir);

    bool is_custom() const { return std::holds_alternative<Custom>(value_); }
    bool is_app_config() const { return std::holds_alternative<AppConfig>(value_); }
    bool is_bundled() const { return std::holds_alternative<Bundled>(value_); }
    // The path of Custom or AppConfig; nothing for Bundled.
    std::optional<std::filesystem::path> path() const;
    // "Custom: <path>", "AppConfig: <path>" or "Bundled".
    std::string to_text() const;

    friend bool operator==(const OrvaneConfLocation&, const OrvaneConfLocation&) = default;

private:
    std::variant<Custom, AppConfig, Bundled> value_;
};

// The registered record of which configuration file the daemon uses; guarded by a read-write lock.
class OrvaneConfSetting {
public:
    explicit OrvaneConfSetting(OrvaneConfLocation location) : location_(std::move(location)) {}

    std::optional<std::filesystem::path> read() const;
    OrvaneConfLocation location() const;
    void replace(OrvaneConfLocation location);
    std::string to_text() const;

    // The registered setting; a missing or mistyped one stops the program.
    static std::shared_ptr<OrvaneConfSetting> global(const core::AppState& app);

private:
    mutable std::shared_mutex m_;
    OrvaneConfLocation location_;
};

class Vlinks {
public:
    // Gives a copy of the current user settings (the user settings store's get).
    using SettingsSource = std::function<user_settings::UserSettings()>;

    struct Started {
        std::shared_ptr<Vlinks> vlinks;
        std::shared_ptr<OrvaneConfSetting> setting;
    };

    // Builds the start-up document from the current bandwidth, writes app_config_dir/"orvane.conf"
    // (a failure is logged and start-up goes on) and chooses the location. The caller registers both
    // objects and subscribes save() to settings updates.
    static Started create(const std::filesystem::path& app_config_dir, SettingsSource current);
    // Start-up in the application: the above from the platform's configuration folder and the
    // registered user settings store, then registers Vlinks and OrvaneConfSetting and subscribes
    // save() to settings updates for the rest of the run.
    static Started start(const std::shared_ptr<core::AppState>& app);
    static std::shared_ptr<Vlinks> global(const core::AppState& app);
    // The application's shutdown: on a reset, deletes the configuration file (remove_conf_file).
    static void shutdown(const std::shared_ptr<core::AppState>& app, bool reset);
    // The location the current user settings give (platform configuration folder for AppConfig).
    static OrvaneConfLocation conf_file_path(const core::AppState& app);

    // Writes link 1 (upload) and link 2 (download) and points out/in at them. Does not write the file.
    static void apply_bandwidth(OrvaneConf& conf, const user_settings::BandwidthSettings& bandwidth);

    // The settings-update listener: rewrites the file when a limit or its switch changed since the
    // last write, then recomputes the location. Always answers true (stays subscribed).
    bool save();

    // Deletes app_config_dir/"orvane.conf" (used by the reset exit); failures are logged.
    void remove_conf_file() const;

    const std::filesystem::path& conf_path() const noexcept { return file_.path; }
    // A copy of the document as last applied.
    OrvaneConf document() const;

    Vlinks(OrvaneConfFile file, user_settings::BandwidthSettings applied, std::filesystem::path app_config_dir,
           SettingsSource current, std::shared_ptr<OrvaneConfSetting> setting);

private:
    struct Applied {
        std::uint64_t upload_limit;
        bool upload_limit_enabled;
        std::uint64_t download_limit;
        bool download_limit_enabled;
        friend bool operator==(const Applied&, const Applied&) = default;
    };
    static Applied applied_from(const user_settings::BandwidthSettings& b);

    // One lock around read, compare, store, apply and save, so overlapping updates cannot leave an
    // older pair in the file than the one remembered.
    mutable std::mutex m_;
    OrvaneConfFile file_;
    Applied applied_;
    std::filesystem::path app_config_dir_;
    SettingsSource current_;
    std::shared_ptr<OrvaneConfSetting> setting_;
};

}  // namespace vlinks
