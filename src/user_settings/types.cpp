/*
 * Translates the settings enums to and from text, builds the default record and renders settings
 * as structural debug text. Each enum with a table is cast to an index into two parallel arrays,
 * one for the exchanged text and one for the variant name, so enum order and array order must
 * agree. The section renderers are leaves that UserSettings::debug() calls and joins into one
 * text. Nothing here keeps mutable state, so the functions need no call order.
 */
#include "user_settings/types.hpp"

#include "foundation/debug.hpp"
#include "foundation/text.hpp"

#include "foundation/xdg.hpp"

#include <array>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "foundation/text.hpp"

namespace user_settings {

namespace {

// Position is the enum value: Warn is 0 and Error is 1, as LoggingLevel declares them. Reordering
// either side alone would silently swap levels, both when writing and when reading.
constexpr std::array<std::string_view, 5> kLevelText{"warn", "error", "info", "debug", "trace"};
constexpr std::array<std::string_view, 5> kLevelName{"Warn", "Error", "Info", "Debug", "Trace"};
// Must stay parallel to kLanguageName and to the Language enum. A new language needs an entry at
// the same position in all three, with both array sizes raised.
constexpr std::array<std::string_view, 12> kLanguageText{"",      "en-us", "es-es", "fr-fr", "ja-jp", "ko-kr",
                                                         "zh-cn", "zh-tw", "nl-nl", "de-de", "ar-ar", "ru-ru"};
constexpr std::array<std::string_view, 12> kLanguageName{"System", "EnUs", "EsEs", "FrFr", "JaJp", "KoKr",
                                                         "ZhCn",   "ZhTw", "NlNl", "DeDe", "ArAr", "RuRu"};
constexpr std::array<std::string_view, 3> kThemeText{"NONE", "LIGHT", "DARK"};
constexpr std::array<std::string_view, 3> kThemeName{"System", "Light", "Dark"};

// Gives the words true and false as text, ready for the format calls below.
const char* b(bool v) { return v ? "true" : "false"; }

std::string quote_path(const std::filesystem::path& p) { return foundation::debug::quote(p.string()); }

}  // namespace

// The lookups by index have no range check, so the value must be a declared enumerator. The
// returned views point at string literals and stay valid for the whole run.
std::string_view to_text(LoggingLevel v) { return kLevelText[static_cast<std::size_t>(v)]; }
std::string_view debug_name(LoggingLevel v) { return kLevelName[static_cast<std::size_t>(v)]; }
// Compares instead of indexing, so a value other than Beta reads as stable.
std::string_view to_text(UpdateChannel v) { return v == UpdateChannel::Beta ? "beta" : "stable"; }
std::string_view debug_name(UpdateChannel v) { return v == UpdateChannel::Beta ? "Beta" : "Stable"; }
std::string_view to_text(Language v) { return kLanguageText[static_cast<std::size_t>(v)]; }
std::string_view debug_name(Language v) { return kLanguageName[static_cast<std::size_t>(v)]; }
std::string_view to_text(Theme v) { return kThemeText[static_cast<std::size_t>(v)]; }
std::string_view debug_name(Theme v) { return kThemeName[static_cast<std::size_t>(v)]; }

Language language_from_text(std::string_view t) {
    std::string lowered = foundation::text::to_lower(t);
    // Starts at 1 because System, at index 0, is the fallback below anyway. For example "EN-US" is
    // lowered to "en-us", matches index 1 and gives EnUs, while a bare "en" matches nothing and
    // gives System.
    for (std::size_t i = 1; i < kLanguageText.size(); ++i)
        if (lowered == kLanguageText[i]) return static_cast<Language>(i);
    return Language::System;
}

Theme theme_from_text(std::string_view t) {
    std::string upper = foundation::text::to_upper(t);
    if (upper == "DARK") return Theme::Dark;
    if (upper == "LIGHT") return Theme::Light;
    // Reached by "NONE" as well as by unknown text, so the two can't be told apart afterwards.
    return Theme::System;
}

UpdateChannel update_channel_from_text(std::string_view t) {
    return foundation::text::to_lower(t) == "beta" ? UpdateChannel::Beta : UpdateChannel::Stable;
}

// Unlike the other readers this one neither folds case nor falls back: "debug" is found at index 3
// and gives Debug, but "DEBUG" gives nullopt, leaving the caller to decide.
std::optional<LoggingLevel> logging_level_from_text(std::string_view t) {
    for (std::size_t i = 0; i < kLevelText.size(); ++i)
        if (t == kLevelText[i]) return static_cast<LoggingLevel>(i);
    return std::nullopt;
}

std::filesystem::path default_download_dir() {
    // The last-resort value is relative, so it resolves against the process's working directory.
    return foundation::xdg::download_dir().value_or("Downloads");
}

UserSettings UserSettings::defaults() {
    UserSettings s;
    // The one member whose default is not a member initializer. A plain UserSettings{} therefore
    // has an empty download_dir.
    s.download_dir = default_download_dir();
    return s;
}

// Doubled braces in the format string print as single ones. The defaults give LoggingSettings {
// can_change_logging_level: true, level: Info }.
std::string debug(const LoggingSettings& v) {
    return fmt::format("LoggingSettings {{ can_change_logging_level: {}, level: {} }}", b(v.can_change_logging_level),
                       debug_name(v.level));
}
std::string debug(const NotificationSettings& v) {
    return fmt::format(
        "NotificationSettings {{ enabled: {}, notify_transfer_failure: {}, notify_transfer_success: {} }}", b(v.enabled),
        b(v.notify_transfer_failure), b(v.notify_transfer_success));
}
std::string debug(const RetrySettings& v) {
    return fmt::format("RetrySettings {{ enabled: {}, attempts: {}, interval: {} }}", b(v.enabled), v.attempts, v.interval);
}
std::string debug(const AutoUpdateSettings& v) {
    return fmt::format("AutoUpdateSettings {{ can_change_auto_update_enabled: {}, enabled: {}, channel: {} }}",
                       b(v.can_change_auto_update_enabled), b(v.enabled), debug_name(v.channel));
}
// Host and username appear in the text as quoted strings; the password can't, since the struct
// doesn't hold it.
std::string debug(const DralProxySettings& v) {
    return fmt::format("DralProxySettings {{ enabled: {}, use_dnats: {}, host: {}, port: {}, username: {} }}", b(v.enabled),
                       b(v.use_dnats), foundation::debug::quote(v.host), v.port, foundation::debug::quote(v.username));
}
// Placeholders are filled by position, and the order isn't uniform: the limits list upload before
// download, the target values download before upload. Swapping two arguments of the same type
// still compiles and would only show as wrong text.
std::string debug(const BandwidthSettings& v) {
    return fmt::format(
        "BandwidthSettings {{ can_change_upload_limit: {}, can_change_download_limit: {}, upload_limit_enabled: {}, "
        "upload_limit: {}, download_limit_enabled: {}, download_limit: {}, can_change_upload_target_kbps: {}, "
        "can_change_download_target_kbps: {}, download_target_kbps_enabled: {}, download_target_kbps: {}, "
        "upload_target_kbps_enabled: {}, upload_target_kbps: {}, bg_download_target_kbps_enabled: {}, "
        "bg_download_target_kbps: {}, bg_upload_target_kbps_enabled: {}, bg_upload_target_kbps: {} }}",
        b(v.can_change_upload_limit), b(v.can_change_download_limit), b(v.upload_limit_enabled), v.upload_limit,
        b(v.download_limit_enabled), v.download_limit, b(v.can_change_upload_target_kbps),
        b(v.can_change_download_target_kbps), b(v.download_target_kbps_enabled), v.download_target_kbps,
        b(v.upload_target_kbps_enabled), v.upload_target_kbps, b(v.bg_download_target_kbps_enabled),
        v.bg_download_target_kbps, b(v.bg_upload_target_kbps_enabled), v.bg_upload_target_kbps);
}
// The threshold is printed as stored, not in bytes: the default 100000 stands for 100,000,000
// bytes.
std::string debug(const MultiSessionSettings& v) {
    return fmt::format(
        "MultiSessionSettings {{ enabled: {}, number_of_sessions: {}, file_size_threshold: {}, split_files_enabled: {} }}",
        b(v.enabled), v.number_of_sessions, v.file_size_threshold, b(v.split_files_enabled));
}
std::string debug(const PrivacySettings& v) {
    return fmt::format("PrivacySettings {{ tracking_enabled: {}, can_change_tracking_enabled: {} }}", b(v.tracking_enabled),
                       b(v.can_change_tracking_enabled));
}
std::string debug(const Branding& v) {
    return fmt::format("Branding {{ id: {}, name: {}, theme: {} }}", foundation::debug::quote(v.id), foundation::debug::quote(v.name),
                       foundation::debug::quote(v.theme));
}
std::string debug(const BrandingSettings& v) {
    std::string themes = "[";
    for (std::size_t i = 0; i < v.themes.size(); ++i) {
        // The separator goes before every element but the first, so an empty list prints as [] and
        // no comma trails.
        if (i) themes += ", ";
        themes += debug(v.themes[i]);
    }
    themes += "]";
    return fmt::format("BrandingSettings {{ can_change_branding: {}, active: {}, themes: {} }}", b(v.can_change_branding),
                       v.active ? "Some(" + foundation::debug::quote(*v.active) + ")" : std::string("None"), themes);
}

std::string UserSettings::debug() const {
    // An absent value prints as None, a present one as its compact JSON inside Some(...), so a
    // stored JSON null still shows as Some(null).
    std::string args = custom_transfer_args ? "Some(" + custom_transfer_args->dump() + ")" : std::string("None");
    std::string conf = orvane_conf_path ? "Some(" + quote_path(*orvane_conf_path) + ")" : std::string("None");
    // Several plain members print inside a wrapper name, such as SetupSettings(false), while
    // language and theme print bare. The section calls are qualified with user_settings:: because
    // inside this method the plain name debug finds the member function, which hides the free
    // overloads. A new member needs its placeholder and its argument at the same position.
    return fmt::format(
        "UserSettings {{ setup_done: SetupSettings({}), allowlist: {}, ask_download_dir: AskDownloadDirectorySettings({}), "
        "download_dir: DownloadDirectorySettings({}), language: {}, logging: {}, notifications: {}, theme: {}, retry: {}, "
        "max_concurrent_transfers: MaxConcurrentTransfersSettings({}), auto_update: {}, dral_proxy: {}, bandwidth: {}, "
        "multi_session: {}, package_check_interval: PackageCheckIntervalSettings({}), "
        "sync_restart_interval: SyncRestartIntervalSettings({}), privacy: {}, branding: {}, "
        "custom_transfer_args: CustomTransferArgsSettings({}), orvane_conf_path: OrvaneConfPathSettings({}) }}",
        b(setup_done), allowlist.debug(), b(ask_download_dir), quote_path(download_dir), debug_name(language),
        user_settings::debug(logging), user_settings::debug(notifications), debug_name(theme),
        user_settings::debug(retry), max_concurrent_transfers, user_settings::debug(auto_update),
        user_settings::debug(dral_proxy), user_settings::debug(bandwidth), user_settings::debug(multi_session),
        package_check_interval, sync_restart_interval, user_settings::debug(privacy), user_settings::debug(branding), args,
        conf);
}

}  // namespace user_settings
