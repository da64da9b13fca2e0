#pragma once
// The user settings record and its sections: plain values with their built-in defaults.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "user_settings/trusted_host.hpp"

namespace user_settings {

// Declared in this order on purpose (Warn before Error): the order shows in reading errors.
enum class LoggingLevel : std::uint8_t { Warn, Error, Info, Debug, Trace };
enum class UpdateChannel : std::uint8_t { Stable, Beta };
enum class Language : std::uint8_t { System, EnUs, EsEs, FrFr, JaJp, KoKr, ZhCn, ZhTw, NlNl, DeDe, ArAr, RuRu };
enum class Theme : std::uint8_t { System, Light, Dark };

std::string_view to_text(LoggingLevel v);    // "warn" …
std::string_view debug_name(LoggingLevel v); // "Warn" …
std::string_view to_text(UpdateChannel v);   // "stable" / "beta"
std::string_view debug_name(UpdateChannel v);
std::string_view to_text(Language v);        // "" for System, "en-us" …
std::string_view debug_name(Language v);     // "System", "EnUs" …
std::string_view to_text(Theme v);           // "NONE", "LIGHT", "DARK"
std::string_view debug_name(Theme v);        // "System", "Light", "Dark"

// Lenient readers: any unknown text gives the first variant.
Language language_from_text(std::string_view text);  // lower-cased, then compared
Theme theme_from_text(std::string_view text);         // upper-cased, then compared
UpdateChannel update_channel_from_text(std::string_view text);  // only "beta" in any case is Beta
std::optional<LoggingLevel> logging_level_from_text(std::string_view text);  // exact lower-case names

struct LoggingSettings {
    bool can_change_logging_level = true;
    LoggingLevel level = LoggingLevel::Info;
    friend bool operator==(const LoggingSettings&, const LoggingSettings&) = default;
};

struct NotificationSettings {
    bool enabled = false;
    bool notify_transfer_failure = true;
    bool notify_transfer_success = false;
    friend bool operator==(const NotificationSettings&, const NotificationSettings&) = default;
};

struct RetrySettings {
    bool enabled = true;
    std::int64_t attempts = 3;
    std::int64_t interval = 30;
    friend bool operator==(const RetrySettings&, const RetrySettings&) = default;
};

struct AutoUpdateSettings {
    bool can_change_auto_update_enabled = true;
    bool enabled = true;
    UpdateChannel channel = UpdateChannel::Stable;
    friend bool operator==(const AutoUpdateSettings&, const AutoUpdateSettings&) = default;
};

// The proxy's password is no member: it lives in the secret entry "dral.proxy.password".
struct DralProxySettings {
    bool enabled = false;
    bool use_dnats = true;
    std::string host;
    std::uint16_t port = 9092;
    std::string username;
    friend bool operator==(const DralProxySettings&, const DralProxySettings&) = default;
};

struct BandwidthSettings {
    bool can_change_upload_limit = true;
    bool can_change_download_limit = true;
    bool upload_limit_enabled = false;
    std::uint64_t upload_limit = 100000;
    bool download_limit_enabled = false;
    std::uint64_t download_limit = 100000;
    bool can_change_upload_target_kbps = true;
    bool can_change_download_target_kbps = true;
    bool download_target_kbps_enabled = false;
    std::uint64_t download_target_kbps = 100000;
    bool upload_target_kbps_enabled = false;
    std::uint64_t upload_target_kbps = 100000;
    bool bg_download_target_kbps_enabled = false;
    std::uint64_t bg_download_target_kbps = 100000;
    bool bg_upload_target_kbps_enabled = false;
    std::uint64_t bg_upload_target_kbps = 100000;
    friend bool operator==(const BandwidthSettings&, const BandwidthSettings&) = default;
};

struct MultiSessionSettings {
    bool enabled = false;
    std::uint64_t number_of_sessions = 3;
    std::uint64_t file_size_threshold = 100000;  // in units of 1000 bytes
    bool split_files_enabled = false;
    friend bool operator==(const MultiSessionSettings&, const MultiSessionSettings&) = default;
};

struct PrivacySettings {
    bool tracking_enabled = false;
    bool can_change_tracking_enabled = true;
    friend bool operator==(const PrivacySettings&, const PrivacySettings&) = default;
};

struct Branding {
    std::string id;
    std::string name;
    std::string theme;
    friend bool operator==(const Branding&, const Branding&) = default;
};

struct BrandingSettings {
    bool can_change_branding = true;
    std::optional<std::string> active;
    std::vector<Branding> themes;
    friend bool operator==(const BrandingSettings&, const BrandingSettings&) = default;
};

// Count and interval bounds applied when a record is read.
inline constexpr std::uint16_t kMaxConcurrentTransfersMax = 100;
inline constexpr std::uint64_t kIntervalMin = 30;
inline constexpr std::uint64_t kIntervalMax = 604800;

// The user's preferences: twenty members in this declaration order (the order of the text form,
// the debug text and the missing-member checks).
struct UserSettings {
    bool setup_done = false;
    TrustedHostSettings allowlist;
    bool ask_download_dir = false;
    std::filesystem::path download_dir;
    Language language = Language::System;
    LoggingSettings logging;
    NotificationSettings notifications;
    Theme theme = Theme::System;
    RetrySettings retry;
    std::uint16_t max_concurrent_transfers = 3;
    AutoUpdateSettings auto_update;
    DralProxySettings dral_proxy;
    BandwidthSettings bandwidth;
    MultiSessionSettings multi_session;
    std::uint64_t package_check_interval = 900;
    std::uint64_t sync_restart_interval = 900;
    PrivacySettings privacy;
    BrandingSettings branding;
    std::optional<nlohmann::json> custom_transfer_args;
    std::optional<std::filesystem::path> orvane_conf_path;

    // The built-in record; download_dir is the user's Downloads folder, looked up each time.
    static UserSettings defaults();

    // The derived structural text used in the log ("UserSettings { setup_done: SetupSettings(false), … }").
    std::string debug() const;

    friend bool operator==(const UserSettings&, const UserSettings&) = default;
};

// The user's Downloads folder: XDG_DOWNLOAD_DIR from the XDG user-dirs file, else $HOME/Downloads,
// else the relative path "Downloads".
std::filesystem::path default_download_dir();

// Debug texts of the sections (derived structural form).
std::string debug(const LoggingSettings& v);
std::string debug(const NotificationSettings& v);
std::string debug(const RetrySettings& v);
std::string debug(const AutoUpdateSettings& v);
std::string debug(const DralProxySettings& v);
std::string debug(const BandwidthSettings& v);
std::string debug(const MultiSessionSettings& v);
std::string debug(const PrivacySettings& v);
std::string debug(const Branding& v);
std::string debug(const BrandingSettings& v);

}  // namespace user_settings
