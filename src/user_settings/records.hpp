/*
 * Maps the settings types to JSON at compile time: specialisations of Enum, Codec and Record give
 * the texts, member names and defaults with which the foundation::json templates read and write
 * them. A Record is a tuple of member pointers, and a member whose type has its own specialisation
 * is handled through that one, so UserSettings draws in its sections and they their enumerations.
 * User sections can fill absent members from the type's initialisers, while the administrator
 * records carry optional values. As explicit specialisations, they must be declared before the
 * templates are first used with these types.
 */
#pragma once
// JSON descriptions of the settings records (private to the component).
#include <filesystem>

#include "foundation/json.hpp"
#include "foundation/json_path.hpp"
#include "user_settings/admin.hpp"
#include "foundation/text.hpp"
#include "user_settings/types.hpp"

namespace user_settings::records {

// The default of a member, taken from its record's own initialiser.
template <auto Ptr>
struct DefaultOf;
// Splits the member pointer into its class and member type. The primary template has no body, so
// an argument that is not a pointer to member fails to compile.
template <class C, class M, M C::*Ptr>
struct DefaultOf<Ptr> {
    // Builds a whole record and copies one member out of it, so the record must be
    // default-constructible, and its initialisers stay the one place where these defaults are
    // kept.
    static M get() { return C{}.*Ptr; }
};

// Hands over the address of get, not a value: a function pointer is a constant even where the
// default is a std::string, so the members tuples can be constexpr. Use it for a member that may
// be absent from the JSON.
template <auto Ptr>
constexpr auto with_default(std::string_view name) {
    return foundation::json::member(name, Ptr).defaulted(&DefaultOf<Ptr>::get);
}

// Both are defined in json.cpp. They change the value in place and have no way to report an error,
// so they cannot make a read fail.
void clamp_max_concurrent(std::uint16_t& v);
void clamp_interval(std::uint64_t& v);

}  // namespace user_settings::records

namespace foundation::json {

// ── enumerations ──
template <>
struct Enum<user_settings::LoggingLevel> {
    using L = user_settings::LoggingLevel;
    static constexpr std::string_view name = "LoggingLevel";
    // A variant pairs the JSON text with the value and its name. Unlike the other enumerations
    // here, this one declares no style, fallback or normalize, so it does not ask for their
    // lenient reading.
    static constexpr auto variants = std::array{variant("warn", L::Warn, "Warn"), variant("error", L::Error, "Error"),
                                                variant("info", L::Info, "Info"), variant("debug", L::Debug, "Debug"),
                                                variant("trace", L::Trace, "Trace")};
};

template <>
struct Enum<user_settings::UpdateChannel> {
    using U = user_settings::UpdateChannel;
    static constexpr std::string_view name = "UpdateChannel";
    static constexpr auto variants = std::array{variant("stable", U::Stable, "Stable"), variant("beta", U::Beta, "Beta")};
    static constexpr EnumStyle style = EnumStyle::lenient;
    // A text that names no known channel ends as stable, so a misspelling cannot choose beta.
    static constexpr U fallback = U::Stable;
    // The variants are spelled in lower case, so "BETA" becomes "beta" and finds its match.
    static std::string normalize(std::string_view s) { return foundation::text::to_lower(s); }
};

template <>
struct Enum<user_settings::Language> {
    using L = user_settings::Language;
    static constexpr std::string_view name = "Language";
    // The empty text is a valid choice here, the system language, and not a missing value. New
    // texts must be in lower case, since normalize lowers the input: "en-US" becomes "en-us", and
    // a variant spelled with capitals would not be found.
    static constexpr auto variants = std::array{
        variant("", L::System, "System"), variant("en-us", L::EnUs, "EnUs"), variant("es-es", L::EsEs, "EsEs"),
        variant("fr-fr", L::FrFr, "FrFr"), variant("ja-jp", L::JaJp, "JaJp"), variant("ko-kr", L::KoKr, "KoKr"),
        variant("zh-cn", L::ZhCn, "ZhCn"), variant("zh-tw", L::ZhTw, "ZhTw"), variant("nl-nl", L::NlNl, "NlNl"),
        variant("de-de", L::DeDe, "DeDe"), variant("ar-ar", L::ArAr, "ArAr"), variant("ru-ru", L::RuRu, "RuRu")};
    static constexpr EnumStyle style = EnumStyle::lenient;
    // The same value as the empty text, so an unlisted language such as "pt-br" is read as the
    // system language.
    static constexpr L fallback = L::System;
    static std::string normalize(std::string_view s) { return foundation::text::to_lower(s); }
};

template <>
struct Enum<user_settings::Theme> {
    using T = user_settings::Theme;
    static constexpr std::string_view name = "Theme";
    static constexpr auto variants =
        std::array{variant("NONE", T::System, "System"), variant("LIGHT", T::Light, "Light"), variant("DARK", T::Dark, "Dark")};
    static constexpr EnumStyle style = EnumStyle::lenient;
    static constexpr T fallback = T::System;
    // The theme texts are in upper case, so this one raises instead of lowering: "dark" becomes
    // "DARK". Its direction must stay in step with the spelling of the variants.
    static std::string normalize(std::string_view s) { return foundation::text::to_upper(s); }
};

// ── custom codecs ──
template <>
struct Codec<user_settings::TrustedHostSettings> {
    template <class In>
    static void read(In& in, user_settings::TrustedHostSettings& out) {
        // Makes the read replace the list; without it, entries already in the target would stay in
        // front of the new ones.
        out.entries.clear();
        in.array([&](std::size_t) { out.entries.push_back(user_settings::TrustedHostSettings::parse_entry(in.string())); });
    }
    // Must give the same texts in the same order as to_value below: one serves the streamed text,
    // the other the value form, and both are read back by the same rules.
    static void write(Writer& w, const user_settings::TrustedHostSettings& v) {
        w.begin_array();
        for (const auto& e : v.entries) w.string(e.to_text());
        w.end_array();
    }
    static nlohmann::json to_value(const user_settings::TrustedHostSettings& v) {
        // Starts as an explicit array because a default-constructed json value is null; an empty
        // list has to come out as [].
        nlohmann::json out = nlohmann::json::array();
        for (const auto& e : v.entries) out.push_back(e.to_text());
        return out;
    }
};

// ── user sections ──
template <>
struct Record<user_settings::LoggingSettings> {
    using R = user_settings::LoggingSettings;
    static constexpr std::string_view name = "LoggingSettings";
    // The names are the keys in the settings JSON. After a rename, the key in an existing file
    // would no longer reach its member, which would then take its default.
    static constexpr auto members = std::tuple{
        user_settings::records::with_default<&R::can_change_logging_level>("can_change_logging_level"),
        user_settings::records::with_default<&R::level>("level"),
    };
};

template <>
struct Record<user_settings::NotificationSettings> {
    using R = user_settings::NotificationSettings;
    static constexpr std::string_view name = "NotificationSettings";
    // Members default one by one: {"enabled": false} changes that flag and leaves the two notify
    // flags at their initialisers.
    static constexpr auto members = std::tuple{
        user_settings::records::with_default<&R::enabled>("enabled"),
        user_settings::records::with_default<&R::notify_transfer_failure>("notify_transfer_failure"),
        user_settings::records::with_default<&R::notify_transfer_success>("notify_transfer_success"),
    };
};

template <>
struct Record<user_settings::RetrySettings> {
    using R = user_settings::RetrySettings;
    static constexpr std::string_view name = "RetrySettings";
    static constexpr auto members = std::tuple{
        user_settings::records::with_default<&R::enabled>("enabled"),
        user_settings::records::with_default<&R::attempts>("attempts"),
        user_settings::records::with_default<&R::interval>("interval"),
    };
};

template <>
struct Record<user_settings::AutoUpdateSettings> {
    using R = user_settings::AutoUpdateSettings;
    static constexpr std::string_view name = "AutoUpdateSettings";
    // Uses plain members, without the default functions of the neighbouring sections, so an absent
    // key is not filled from the record's initialiser.
    static constexpr auto members = std::tuple{
        member("can_change_auto_update_enabled", &R::can_change_auto_update_enabled),
        member("enabled", &R::enabled),
        member("channel", &R::channel),
    };
};

template <>
struct Record<user_settings::DralProxySettings> {
    using R = user_settings::DralProxySettings;
    static constexpr std::string_view name = "DralProxySettings";
    // There is no password member: load_password gets it from the secret entry, so it does not
    // pass through this JSON.
    static constexpr auto members = std::tuple{
        user_settings::records::with_default<&R::enabled>("enabled"),
        user_settings::records::with_default<&R::use_dnats>("use_dnats"),
        user_settings::records::with_default<&R::host>("host"),
        user_settings::records::with_default<&R::port>("port"),
        user_settings::records::with_default<&R::username>("username"),
    };
};

template <>
struct Record<user_settings::BandwidthSettings> {
    using R = user_settings::BandwidthSettings;
    static constexpr std::string_view name = "BandwidthSettings";
    // All sixteen members have defaults, so a section holding only one of them still reads and the
    // other fifteen come from the initialisers.
    static constexpr auto members = std::tuple{
        user_settings::records::with_default<&R::can_change_upload_limit>("can_change_upload_limit"),
        user_settings::records::with_default<&R::can_change_download_limit>("can_change_download_limit"),
        user_settings::records::with_default<&R::upload_limit_enabled>("upload_limit_enabled"),
        user_settings::records::with_default<&R::upload_limit>("upload_limit"),
        user_settings::records::with_default<&R::download_limit_enabled>("download_limit_enabled"),
        user_settings::records::with_default<&R::download_limit>("download_limit"),
        user_settings::records::with_default<&R::can_change_upload_target_kbps>("can_change_upload_target_kbps"),
        user_settings::records::with_default<&R::can_change_download_target_kbps>("can_change_download_target_kbps"),
        user_settings::records::with_default<&R::download_target_kbps_enabled>("download_target_kbps_enabled"),
        user_settings::records::with_default<&R::download_target_kbps>("download_target_kbps"),
        user_settings::records::with_default<&R::upload_target_kbps_enabled>("upload_target_kbps_enabled"),
        user_settings::records::with_default<&R::upload_target_kbps>("upload_target_kbps"),
        user_settings::records::with_default<&R::bg_download_target_kbps_enabled>("bg_download_target_kbps_enabled"),
        user_settings::records::with_default<&R::bg_download_target_kbps>("bg_download_target_kbps"),
        user_settings::records::with_default<&R::bg_upload_target_kbps_enabled>("bg_upload_target_kbps_enabled"),
        user_settings::records::with_default<&R::bg_upload_target_kbps>("bg_upload_target_kbps"),
    };
};

template <>
struct Record<user_settings::MultiSessionSettings> {
    using R = user_settings::MultiSessionSettings;
    static constexpr std::string_view name = "MultiSessionSettings";
    static constexpr auto members = std::tuple{
        user_settings::records::with_default<&R::enabled>("enabled"),
        user_settings::records::with_default<&R::number_of_sessions>("number_of_sessions"),
        user_settings::records::with_default<&R::file_size_threshold>("file_size_threshold"),
        user_settings::records::with_default<&R::split_files_enabled>("split_files_enabled"),
    };
};

template <>
struct Record<user_settings::PrivacySettings> {
    using R = user_settings::PrivacySettings;
    static constexpr std::string_view name = "PrivacySettings";
    static constexpr auto members = std::tuple{
        user_settings::records::with_default<&R::tracking_enabled>("tracking_enabled"),
        user_settings::records::with_default<&R::can_change_tracking_enabled>("can_change_tracking_enabled"),
    };
};

template <>
struct Record<user_settings::Branding> {
    using R = user_settings::Branding;
    static constexpr std::string_view name = "Branding";
    // A single theme has no defaults to fall back on, unlike the section around it, whose list of
    // themes may be absent.
    static constexpr auto members = std::tuple{
        member("id", &R::id),
        member("name", &R::name),
        member("theme", &R::theme),
    };
};

template <>
struct Record<user_settings::BrandingSettings> {
    using R = user_settings::BrandingSettings;
    static constexpr std::string_view name = "BrandingSettings";
    // An unset optional is written as null, so its key stays present in the output.
    static constexpr RecordOptions options{.write_nulls = true};
    // The edits code writes this section from an empty BrandingSettings, reads it back and only
    // then restores the held branding. The section must therefore stay readable in its empty
    // state.
    static constexpr auto members = std::tuple{
        user_settings::records::with_default<&R::can_change_branding>("can_change_branding"),
        user_settings::records::with_default<&R::active>("active"),
        user_settings::records::with_default<&R::themes>("themes"),
    };
};

template <>
struct Record<user_settings::UserSettings> {
    using R = user_settings::UserSettings;
    static constexpr std::string_view name = "UserSettings";
    // edits_between walks the members of the new value, so an optional that was cleared has to
    // appear as null there. If its key were left out, the clearing would not be seen as a change.
    static constexpr RecordOptions options{.write_nulls = true};
    // This order is the order of the compact text, while the value form sorts its keys. The edits
    // code looks up "allowlist", "branding" and "custom_transfer_args" by name, so renaming one
    // here means changing it there too. The functions given to then adjust the count and the two
    // intervals as part of the read, so code that receives the record finds them in range.
    static constexpr auto members = std::tuple{
        member("setup_done", &R::setup_done),
        member("allowlist", &R::allowlist).defaulted(),
        member("ask_download_dir", &R::ask_download_dir),
        member("download_dir", &R::download_dir),
        member("language", &R::language),
        member("logging", &R::logging),
        member("notifications", &R::notifications),
        member("theme", &R::theme),
        member("retry", &R::retry),
        member("max_concurrent_transfers", &R::max_concurrent_transfers).then(&user_settings::records::clamp_max_concurrent),
        member("auto_update", &R::auto_update),
        member("dral_proxy", &R::dral_proxy),
        member("bandwidth", &R::bandwidth),
        member("multi_session", &R::multi_session),
        member("package_check_interval", &R::package_check_interval).then(&user_settings::records::clamp_interval),
        member("sync_restart_interval", &R::sync_restart_interval).then(&user_settings::records::clamp_interval),
        member("privacy", &R::privacy),
        member("branding", &R::branding),
        member("custom_transfer_args", &R::custom_transfer_args).defaulted(),
        member("orvane_conf_path", &R::orvane_conf_path).defaulted(),
    };
};

// ── administrator records: every member optional; the array form needs every element ──
template <>
struct Record<user_settings::admin::AutoUpdateSettings> {
    using R = user_settings::admin::AutoUpdateSettings;
    static constexpr std::string_view name = "AutoUpdateSettings";
    // An empty optional is not the same as false: it says that the administrator gave no value,
    // and code that merges these records must keep the two apart.
    static constexpr auto members = std::tuple{member("enabled", &R::enabled)};
};

template <>
struct Record<user_settings::admin::LoggingSettings> {
    using R = user_settings::admin::LoggingSettings;
    // The name repeats that of the user section; only the C++ type tells the two records apart.
    static constexpr std::string_view name = "LoggingSettings";
    static constexpr auto members = std::tuple{member("level", &R::level)};
};

template <>
struct Record<user_settings::admin::PrivacySettings> {
    using R = user_settings::admin::PrivacySettings;
    static constexpr std::string_view name = "PrivacySettings";
    static constexpr auto members = std::tuple{member("tracking_enabled", &R::tracking_enabled)};
};

template <>
struct Record<user_settings::admin::BrandingSettings> {
    using R = user_settings::admin::BrandingSettings;
    static constexpr std::string_view name = "BrandingSettings";
    static constexpr RecordOptions options{.write_nulls = true};  // the load's debug line always shows both
    static constexpr auto members = std::tuple{member("active", &R::active), member("themes", &R::themes)};
};

template <>
struct Record<user_settings::admin::BandwidthSettings> {
    using R = user_settings::admin::BandwidthSettings;
    static constexpr std::string_view name = "BandwidthSettings";
    // The can_change flags and the bg_ targets of the user section have no counterpart here, so an
    // administrator file cannot set them through this record.
    static constexpr auto members = std::tuple{
        member("upload_limit_enabled", &R::upload_limit_enabled),
        member("upload_limit", &R::upload_limit),
        member("download_limit_enabled", &R::download_limit_enabled),
        member("download_limit", &R::download_limit),
        member("download_target_kbps_enabled", &R::download_target_kbps_enabled),
        member("download_target_kbps", &R::download_target_kbps),
        member("upload_target_kbps_enabled", &R::upload_target_kbps_enabled),
        member("upload_target_kbps", &R::upload_target_kbps),
    };
};

template <>
struct Record<user_settings::admin::DralProxySettings> {
    using R = user_settings::admin::DralProxySettings;
    static constexpr std::string_view name = "DralProxySettings";
    // As in the user section, the password is no member: this record can supply the address and
    // the user name, but not the secret.
    static constexpr auto members = std::tuple{
        member("enabled", &R::enabled), member("use_dnats", &R::use_dnats), member("host", &R::host),
        member("port", &R::port),       member("username", &R::username),
    };
};

template <>
struct Record<user_settings::AdminDefaultSettingsValue> {
    using R = user_settings::AdminDefaultSettingsValue;
    static constexpr std::string_view name = "AdminDefaultSettingsValue";
    // Language, theme, download directory, proxy and allowlist appear here and not among the
    // enforced values, so through these records an administrator can suggest them but not impose
    // them.
    static constexpr auto members = std::tuple{
        member("ask_download_dir", &R::ask_download_dir),
        member("auto_update", &R::auto_update),
        member("download_dir", &R::download_dir),
        member("language", &R::language),
        member("logging", &R::logging),
        member("theme", &R::theme),
        member("dral_proxy", &R::dral_proxy),
        member("bandwidth", &R::bandwidth),
        member("branding", &R::branding),
        member("allowlist", &R::allowlist),
    };
};

template <>
struct Record<user_settings::AdminEnforcedSettingsValue> {
    using R = user_settings::AdminEnforcedSettingsValue;
    static constexpr std::string_view name = "AdminEnforcedSettingsValue";
    // Privacy appears only on this side. The other four sections also exist among the defaults and
    // use the same record types there, so a member added to one of those types becomes readable in
    // both places.
    static constexpr auto members = std::tuple{
        member("auto_update", &R::auto_update), member("bandwidth", &R::bandwidth), member("branding", &R::branding),
        member("logging", &R::logging),         member("privacy", &R::privacy),
    };
};

template <>
struct Record<user_settings::AdminSettingsFileContents> {
    using R = user_settings::AdminSettingsFileContents;
    static constexpr std::string_view name = "AdminSettingsFileContents";
    // Both halves are defaulted, so a file that has only "enforced" reads with untouched defaults,
    // and the reverse.
    static constexpr auto members = std::tuple{
        member("defaults", &R::defaults).defaulted(),
        member("enforced", &R::enforced).defaulted(),
    };
};

}  // namespace foundation::json
