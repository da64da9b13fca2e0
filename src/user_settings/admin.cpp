/*
 * Builds the effective user settings by merging JSON trees and then reads the result back into one
 * typed record. Administrator records are first written to JSON and pruned, so that a member
 * nobody set cannot cover a lower layer; the user's file is merged as parsed. load_settings drives
 * the merge and returns the enforced record beside the settings. That record can later be put
 * through enforce, which writes the same values straight into a record in memory, without JSON.
 * The debug renderings serve the error texts of a failed merge.
 */
#include "user_settings/admin.hpp"

#include "foundation/debug.hpp"
#include "foundation/text.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "foundation/json5.hpp"
#include "foundation/private_files.hpp"
#include "telemetry/telemetry.hpp"
#include "user_settings/json.hpp"
#include "user_settings/records.hpp"

namespace user_settings {

namespace fs = std::filesystem;
namespace json = foundation::json;

// Declared ahead of opt_debug because its last branch calls them from a template. The argument
// types live in the nested admin namespace, so argument-dependent lookup would not search
// user_settings; only declarations visible before the template are found.
std::string admin_debug(const admin::AutoUpdateSettings& v);
std::string admin_debug(const admin::LoggingSettings& v);
std::string admin_debug(const admin::PrivacySettings& v);
std::string admin_debug(const admin::BrandingSettings& v);
std::string admin_debug(const admin::BandwidthSettings& v);
std::string admin_debug(const admin::DralProxySettings& v);

namespace {

constexpr std::string_view kAdminTarget = "user_settings::admin";
constexpr std::string_view kLoadTarget = "user_settings::user_settings";

// Follows symbolic links, so a link to a regular file counts. The error_code overload turns a
// failed lookup into false instead of an exception.
bool names_regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Reads a settings file as the layered reader does (JSON5 text).
std::expected<nlohmann::json, foundation::Error> read_layer_file(const fs::path& path) {
    auto text = foundation::private_files::read(path);
    // The error of a failed read is an errno value, hence strerror; the path is put into the text
    // because callers add only a general context.
    if (!text)
        return std::unexpected(foundation::Error(fmt::format("could not read {}: {}", path.string(), std::strerror(text.error()))));
    auto value = foundation::json5::parse(*text);
    if (!value) return std::unexpected(foundation::Error(fmt::format("{} in {}", value.error().display(), path.string())));
    return std::move(*value);
}

// A record as a layer: only what is set; nulls, empty lists and emptied tables leave no value, so
// they never hide a lower layer.
void prune(nlohmann::json& v) {
    // Scalars and arrays end the recursion, so nulls inside array elements stay as they are.
    if (!v.is_object()) return;
    for (auto it = v.begin(); it != v.end();) {
        // Children go first, so that a table which loses its last member is dropped in the same
        // pass: {"bandwidth": {"upload_limit": null}} first becomes {"bandwidth": {}} and then {}.
        prune(*it);
        bool drop = it->is_null() || (it->is_array() && it->empty()) || (it->is_object() && it->empty());
        // erase already returns the next element; advancing again would skip one.
        if (drop) it = v.erase(it);
        else ++it;
    }
}

// Wraps a pruned record under "settings", the key under which the merged tree holds the user
// record. A record the writer refuses comes back as an error, which the caller joins with its own
// text.
template <class T>
std::expected<nlohmann::json, foundation::Error> layer_under_settings(const T& record) {
    auto written = json::try_to_value(record);
    if (!written) return std::unexpected(written.error().to_error());
    nlohmann::json v = std::move(*written);
    prune(v);
    nlohmann::json out = nlohmann::json::object();
    // With nothing set the layer stays {}, and merging it changes nothing.
    if (!v.empty()) out["settings"] = std::move(v);
    return out;
}

// Renders an optional by its type, chosen at compile time: an unset value gives None, the number
// 500 gives Some(500), and a list of two themes gives Some([first, second]). Administrator records
// fall through to admin_debug, which calls back here for each member, as in
// Some(AutoUpdateSettings { enabled: Some(true) }). A new member type without its own branch needs
// an admin_debug overload declared above.
template <class T>
std::string opt_debug(const std::optional<T>& v) {
    if (!v) return "None";
    if constexpr (std::is_same_v<T, bool>) return *v ? "Some(true)" : "Some(false)";
    else if constexpr (std::is_same_v<T, std::string>) return "Some(" + foundation::debug::quote(*v) + ")";
    else if constexpr (std::is_same_v<T, fs::path>) return "Some(" + foundation::debug::quote(v->string()) + ")";
    else if constexpr (std::is_same_v<T, Language> || std::is_same_v<T, Theme>) return fmt::format("Some({})", debug_name(*v));
    else if constexpr (std::is_integral_v<T>) return fmt::format("Some({})", *v);
    else if constexpr (std::is_same_v<T, TrustedHostSettings>) return "Some(" + v->debug() + ")";
    else if constexpr (std::is_same_v<T, std::vector<Branding>>) {
        std::string out = "Some([";
        for (std::size_t i = 0; i < v->size(); ++i) out += (i ? ", " : "") + user_settings::debug((*v)[i]);
        return out + "])";
    } else return "Some(" + admin_debug(*v) + ")";
}

}  // namespace

// Derived structural renderings of the administrator records.
std::string admin_debug(const admin::AutoUpdateSettings& v) {
    return "AutoUpdateSettings { enabled: " + opt_debug(v.enabled) + " }";
}
std::string admin_debug(const admin::LoggingSettings& v) { return "LoggingSettings { level: " + opt_debug(v.level) + " }"; }
std::string admin_debug(const admin::PrivacySettings& v) {
    return "PrivacySettings { tracking_enabled: " + opt_debug(v.tracking_enabled) + " }";
}
std::string admin_debug(const admin::BrandingSettings& v) {
    return "BrandingSettings { active: " + opt_debug(v.active) + ", themes: " + opt_debug(v.themes) + " }";
}
std::string admin_debug(const admin::BandwidthSettings& v) {
    return "BandwidthSettings { upload_limit_enabled: " + opt_debug(v.upload_limit_enabled) +
           ", upload_limit: " + opt_debug(v.upload_limit) + ", download_limit_enabled: " + opt_debug(v.download_limit_enabled) +
           ", download_limit: " + opt_debug(v.download_limit) +
           ", download_target_kbps_enabled: " + opt_debug(v.download_target_kbps_enabled) +
           ", download_target_kbps: " + opt_debug(v.download_target_kbps) +
           ", upload_target_kbps_enabled: " + opt_debug(v.upload_target_kbps_enabled) +
           ", upload_target_kbps: " + opt_debug(v.upload_target_kbps) + " }";
}
std::string admin_debug(const admin::DralProxySettings& v) {
    return "DralProxySettings { enabled: " + opt_debug(v.enabled) + ", use_dnats: " + opt_debug(v.use_dnats) +
           ", host: " + opt_debug(v.host) + ", port: " + opt_debug(v.port) + ", username: " + opt_debug(v.username) + " }";
}

std::string debug(const AdminDefaultSettingsValue& v) {
    return "AdminDefaultSettingsValue { ask_download_dir: " + opt_debug(v.ask_download_dir) +
           ", auto_update: " + opt_debug(v.auto_update) + ", download_dir: " + opt_debug(v.download_dir) +
           ", language: " + opt_debug(v.language) + ", logging: " + opt_debug(v.logging) + ", theme: " + opt_debug(v.theme) +
           ", dral_proxy: " + opt_debug(v.dral_proxy) + ", bandwidth: " + opt_debug(v.bandwidth) +
           ", branding: " + opt_debug(v.branding) + ", allowlist: " + opt_debug(v.allowlist) + " }";
}

std::string debug(const AdminEnforcedSettingsValue& v) {
    return "AdminEnforcedSettingsValue { auto_update: " + opt_debug(v.auto_update) + ", bandwidth: " + opt_debug(v.bandwidth) +
           ", branding: " + opt_debug(v.branding) + ", logging: " + opt_debug(v.logging) + ", privacy: " + opt_debug(v.privacy) +
           " }";
}

// Objects merge member by member; anything else in the layer replaces the base whole, so arrays
// are not joined. Base {"a": 1, "b": {"c": 2, "d": 3}} with layer {"b": {"c": 9}} gives {"a": 1,
// "b": {"c": 9, "d": 3}}. A null in the layer counts as a value and replaces too, which is why
// administrator records are pruned beforehand.
void merge_layer(nlohmann::json& base, const nlohmann::json& layer) {
    if (base.is_object() && layer.is_object()) {
        for (auto it = layer.begin(); it != layer.end(); ++it) {
            auto found = base.find(it.key());
            // A member the base lacks is copied with its whole subtree, so unknown keys also reach
            // the tree.
            if (found == base.end()) base[it.key()] = *it;
            else merge_layer(*found, *it);
        }
        return;
    }
    base = layer;
}

AdminSettingsFileContents AdminSettings::load(const fs::path& path) {
    // The empty record is the first source; it gives the two sections with nothing set.
    nlohmann::json tree = json::to_value(AdminSettingsFileContents{});
    prune(tree);
    if (names_regular_file(path)) {
        OV_INFO(kAdminTarget, "Admin settings file found", telemetry::field("path", path.string()));
        auto file = read_layer_file(path);
        if (!file) {
            // Returns the empty record, so the load goes on with neither administrator defaults
            // nor enforced values.
            OV_ERROR(kAdminTarget, fmt::format("Failed to build admin settings from sources: {}", file.error().display()));
            return {};
        }
        merge_layer(tree, *file);
    } else {
        OV_INFO(kAdminTarget, "Admin settings file not found", telemetry::field("path", path.string()));
    }
    auto contents = json::from_value_at<AdminSettingsFileContents>(tree, "");
    if (!contents) {
        OV_ERROR(kAdminTarget, fmt::format("Failed to deserialize admin settings: {}", contents.error().display()));
        return {};
    }
    // The level is tested first so that the record is written out as text only when the message
    // will be logged.
    if (telemetry::enabled(telemetry::Level::Debug, kAdminTarget)) {
        // Outside data: a value the writer refuses must not stop the program.
        auto shown = json::try_write_pretty(*contents);
        OV_DEBUG(kAdminTarget, fmt::format("Admin settings loaded:\n{}", shown ? *shown : shown.error().display()));
    }
    return std::move(*contents);
}

// The in-memory counterpart of merging the enforced layer: a member is written only when both its
// section and the member itself are set, and everything else keeps its present value.
void apply_enforced_values(UserSettings& s, const AdminEnforcedSettingsValue& e) {
    if (e.auto_update && e.auto_update->enabled) s.auto_update.enabled = *e.auto_update->enabled;
    if (const auto& b = e.bandwidth) {
        if (b->upload_limit_enabled) s.bandwidth.upload_limit_enabled = *b->upload_limit_enabled;
        if (b->upload_limit) s.bandwidth.upload_limit = *b->upload_limit;
        if (b->download_limit_enabled) s.bandwidth.download_limit_enabled = *b->download_limit_enabled;
        if (b->download_limit) s.bandwidth.download_limit = *b->download_limit;
        if (b->download_target_kbps_enabled) s.bandwidth.download_target_kbps_enabled = *b->download_target_kbps_enabled;
        if (b->download_target_kbps) s.bandwidth.download_target_kbps = *b->download_target_kbps;
        if (b->upload_target_kbps_enabled) s.bandwidth.upload_target_kbps_enabled = *b->upload_target_kbps_enabled;
        if (b->upload_target_kbps) s.bandwidth.upload_target_kbps = *b->upload_target_kbps;
    }
    if (const auto& br = e.branding) {
        if (br->active) s.branding.active = *br->active;
        // An empty list is skipped here just as prune drops it from the layer, so both ways of
        // enforcing agree.
        if (br->themes && !br->themes->empty()) s.branding.themes = *br->themes;
    }
    if (e.logging && e.logging->level) {
        // A level text that cannot be converted leaves the current level in place.
        if (auto level = logging_level_from_text(*e.logging->level)) s.logging.level = *level;
    }
    if (e.privacy && e.privacy->tracking_enabled) s.privacy.tracking_enabled = *e.privacy->tracking_enabled;
}

// Sets every flag on both paths, so values left from an earlier state or read from a file do not
// survive.
void derive_lock_flags(UserSettings& s, const Enforcement& enforcement) {
    if (!enforcement.admin_path_given) {
        s.auto_update.can_change_auto_update_enabled = true;
        s.privacy.can_change_tracking_enabled = true;
        s.branding.can_change_branding = true;
        s.bandwidth.can_change_upload_limit = true;
        s.bandwidth.can_change_download_limit = true;
        s.bandwidth.can_change_upload_target_kbps = true;
        s.bandwidth.can_change_download_target_kbps = true;
        return;
    }
    const auto& e = enforcement.enforced;
    // What locks a setting is that a value is enforced, not which one: enabled = false locks it
    // just as true does.
    s.auto_update.can_change_auto_update_enabled = !(e.auto_update && e.auto_update->enabled);
    s.privacy.can_change_tracking_enabled = !(e.privacy && e.privacy->tracking_enabled);
    s.branding.can_change_branding = !(e.branding && e.branding->active);
    // The four bandwidth locks follow the on/off members; an enforced upload_limit without
    // upload_limit_enabled leaves this flag true.
    s.bandwidth.can_change_upload_limit = !(e.bandwidth && e.bandwidth->upload_limit_enabled);
    s.bandwidth.can_change_download_limit = !(e.bandwidth && e.bandwidth->download_limit_enabled);
    s.bandwidth.can_change_upload_target_kbps = !(e.bandwidth && e.bandwidth->upload_target_kbps_enabled);
    s.bandwidth.can_change_download_target_kbps = !(e.bandwidth && e.bandwidth->download_target_kbps_enabled);
}

// Values are applied only with an administrator path, but the flags are derived in either case,
// since without a path they must all become true.
void enforce(UserSettings& settings, const Enforcement& enforcement) {
    if (enforcement.admin_path_given) apply_enforced_values(settings, enforcement.enforced);
    derive_lock_flags(settings, enforcement);
}

// Later layers win member by member. With an upload_limit of 100 in the administrator defaults,
// 200 in the user's file and 50 enforced, the result is 50; without the enforced value it is 200.
// The order of the merges below is what gives this precedence.
std::expected<LoadedSettings, foundation::Error> load_settings(const std::optional<fs::path>& settings_path,
                                                               const std::optional<fs::path>& overrides_path) {
    telemetry::Span span(telemetry::Level::Info, kLoadTarget, "Load settings");
    auto entered = span.enter();

    auto defaults = to_json_value(UserSettings::defaults());
    if (!defaults) return std::unexpected(defaults.error().context("Failed to build config from default values"));
    // Both files are merged at this top level, so their values must sit under the same keys: the
    // user's file needs its own "settings" object.
    nlohmann::json tree = nlohmann::json::object({{"settings", std::move(*defaults)}});

    Enforcement enforcement;
    if (overrides_path) {
        AdminSettingsFileContents admin = AdminSettings::load(*overrides_path);
        // Records that a path was passed, not that the file existed or could be read.
        enforcement.admin_path_given = true;
        enforcement.enforced = admin.enforced;
        auto defaults_layer = layer_under_settings(admin.defaults);
        if (!defaults_layer) {
            return std::unexpected(foundation::Error(
                fmt::format("Failed to build config from admin default settings: {}",
                            "AdminDefaultSettings { settings: " + debug(admin.defaults) + " }"),
                defaults_layer.error()));
        }
        merge_layer(tree, *defaults_layer);
    }

    if (settings_path && !names_regular_file(*settings_path)) {
        std::error_code ec;
        // Anything but a missing file (a folder, a socket) would otherwise be skipped silently.
        if (fs::symlink_status(*settings_path, ec).type() != fs::file_type::not_found && !ec) {
            OV_WARN(kLoadTarget, "Settings file is not a regular file; it is not read",
                    telemetry::field("path", settings_path->string()));
        }
    }
        if (settings_path && names_regular_file(*settings_path)) {
        auto file = read_layer_file(*settings_path);
        // Unlike the administrator file, a user file that exists but cannot be read or parsed
        // fails the whole load; a missing one just leaves the lower layers standing.
        if (!file) return std::unexpected(file.error().context("Failed to build config from settings sources"));
        merge_layer(tree, *file);
    }

    if (overrides_path) {
        auto enforced_layer = layer_under_settings(enforcement.enforced);
        if (!enforced_layer) {
            return std::unexpected(foundation::Error(
                fmt::format("Failed to build config from admin enforced settings: {}",
                            "AdminEnforcedSettings { settings: " + debug(enforcement.enforced) + " }"),
                enforced_layer.error()));
        }
        // Merged last, so nothing in the user's file can override an enforced member.
        merge_layer(tree, *enforced_layer);
    }

    auto settings = json::from_value_at<UserSettings>(tree["settings"], "settings");
    if (!settings) {
        return std::unexpected(foundation::Error(fmt::format("Failed to get user settings: {}", settings.error().display()),
                                                 settings.error().to_error()));
    }
    // The enforced values already came in through the tree, so only the flags remain. Deriving
    // them after the read overwrites any flag a file supplied, and it must happen before
    // enforcement is moved into the result.
    derive_lock_flags(*settings, enforcement);
    return LoadedSettings{std::move(*settings), std::move(enforcement)};
}

}  // namespace user_settings
