#pragma once
// Administrator settings ("defaults.json"): defaults layered under the user's file, enforced values
// layered over it, and the seven lock flags derived from what is enforced.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/error.hpp"
#include "user_settings/types.hpp"
#include <nlohmann/json.hpp>

namespace user_settings {

namespace admin {

struct AutoUpdateSettings {
    std::optional<bool> enabled;
    friend bool operator==(const AutoUpdateSettings&, const AutoUpdateSettings&) = default;
};

struct LoggingSettings {
    std::optional<std::string> level;  // free text here; the user record's reader checks it
    friend bool operator==(const LoggingSettings&, const LoggingSettings&) = default;
};

struct PrivacySettings {
    std::optional<bool> tracking_enabled;
    friend bool operator==(const PrivacySettings&, const PrivacySettings&) = default;
};

struct BrandingSettings {
    std::optional<std::string> active;
    std::optional<std::vector<Branding>> themes;
    friend bool operator==(const BrandingSettings&, const BrandingSettings&) = default;
};

struct BandwidthSettings {
    std::optional<bool> upload_limit_enabled;
    std::optional<std::uint64_t> upload_limit;
    std::optional<bool> download_limit_enabled;
    std::optional<std::uint64_t> download_limit;
    std::optional<bool> download_target_kbps_enabled;
    std::optional<std::uint64_t> download_target_kbps;
    std::optional<bool> upload_target_kbps_enabled;
    std::optional<std::uint64_t> upload_target_kbps;
    friend bool operator==(const BandwidthSettings&, const BandwidthSettings&) = default;
};

struct DralProxySettings {
    std::optional<bool> enabled;
    std::optional<bool> use_dnats;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> username;
    friend bool operator==(const DralProxySettings&, const DralProxySettings&) = default;
};

}  // namespace admin

struct AdminDefaultSettingsValue {
    std::optional<bool> ask_download_dir;
    std::optional<admin::AutoUpdateSettings> auto_update;
    std::optional<std::filesystem::path> download_dir;
    std::optional<Language> language;
    std::optional<admin::LoggingSettings> logging;
    std::optional<Theme> theme;
    std::optional<admin::DralProxySettings> dral_proxy;
    std::optional<admin::BandwidthSettings> bandwidth;
    std::optional<admin::BrandingSettings> branding;
    std::optional<TrustedHostSettings> allowlist;
    friend bool operator==(const AdminDefaultSettingsValue&, const AdminDefaultSettingsValue&) = default;
};

struct AdminEnforcedSettingsValue {
    std::optional<admin::AutoUpdateSettings> auto_update;
    std::optional<admin::BandwidthSettings> bandwidth;
    std::optional<admin::BrandingSettings> branding;
    std::optional<admin::LoggingSettings> logging;
    std::optional<admin::PrivacySettings> privacy;
    friend bool operator==(const AdminEnforcedSettingsValue&, const AdminEnforcedSettingsValue&) = default;
};

struct AdminSettingsFileContents {
    AdminDefaultSettingsValue defaults;
    AdminEnforcedSettingsValue enforced;
    friend bool operator==(const AdminSettingsFileContents&, const AdminSettingsFileContents&) = default;
};

struct AdminSettings {
    // Reads the administrator file; never fails: every problem is logged and gives nothing set.
    static AdminSettingsFileContents load(const std::filesystem::path& path);
};

// What the load found enforced, kept by the user settings store so that later changes cannot undo it.
struct Enforcement {
    bool admin_path_given = false;  // without an administrator path every lock flag is true
    AdminEnforcedSettingsValue enforced;
};

// Overwrites the members the administrator enforces (an empty themes list enforces nothing).
void apply_enforced_values(UserSettings& settings, const AdminEnforcedSettingsValue& enforced);
// Sets the seven lock flags from the enforced record (all true without an administrator path).
void derive_lock_flags(UserSettings& settings, const Enforcement& enforcement);
// Both of the above.
void enforce(UserSettings& settings, const Enforcement& enforcement);

struct LoadedSettings {
    UserSettings settings;
    Enforcement enforcement;
};

// The four-layer load: built-in defaults, administrator defaults, the user's file, enforced values;
// then the lock flags and the interface language (through `set_language` when given).
std::expected<LoadedSettings, foundation::Error> load_settings(
    const std::optional<std::filesystem::path>& settings_path, const std::optional<std::filesystem::path>& overrides_path);

// Layer helpers (exposed for tests): later values override earlier ones member by member.
void merge_layer(nlohmann::json& base, const nlohmann::json& layer);

// Debug renderings used in the load's error texts.
std::string debug(const AdminDefaultSettingsValue& v);
std::string debug(const AdminEnforcedSettingsValue& v);

}  // namespace user_settings
