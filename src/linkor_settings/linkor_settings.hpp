/*
 * Maps one JSON document onto plain value types through compile-time tables. Reading starts at the
 * Record of the outermost type, whose conf member leads to the flat settings and an optional list
 * of accounts; from there the JSON reader finds a Record for each object type, an Enum table for
 * named choices and a Codec where a value follows rules of its own. Two codecs are picked by the
 * field's type, while two others are attached to single members because their field types,
 * optional bool and optional byte, also serve ordinary members.
 */
#pragma once
// The settings document of the browser-helper transfer client: forty flat preferences with dotted
// names and the server accounts it knew. Read and checked whole (members the import leaves unused
// included); nothing is kept, written or logged here.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.hpp"
#include "foundation/json_path.hpp"

namespace linkor_settings {

// Order and numbering of these enumerators do not reach the document, since an Enum table below
// pairs each with its text; SsoHostType is the exception.
enum class BandwidthUnit : std::uint8_t { Kbps, Mbps, Gbps };
enum class LinkorAuthenticationType : std::uint8_t { Basic, Oauth, Jwt, RealBasic };
enum class LinkorHostTrustState : std::uint8_t { Trusted, Untrusted, Restricted };
enum class LinkorSyncDirection : std::uint8_t { Pull, Push, Bidi };
enum class LinkorTimeUnit : std::uint8_t { Seconds, Minutes, Hours };
enum class LinkorSizeUnit : std::uint8_t { KB, MB, GB };
enum class LinkorProxyProvider : std::uint8_t { Manual, System };
// The positions are the document's numbers: the codec casts the integer straight to this type, so
// 5 becomes Node. Inserting or reordering an enumerator would change the meaning of stored values,
// and a new last one also needs the codec's upper bound of 7 raised.
enum class SsoHostType : std::uint8_t { Unknown, Tromlex4, Quillbox, Office365, Vaultry, Node, Vaultry2, Tromlex5 };

// "proxy.dral.type": true exactly for the integer 1.
struct DralTypeCodec;
// "logging.level": 1 and 2 as such, every other value 0.
struct LogLevelCodec;

// Every field is optional, which keeps a stored 0 or false apart from no value at all; a consumer
// has to choose its own fallback for the unset case.
struct LinkorSettings {
    // Each rate is spread over three fields, number, switch and unit, and nothing is converted
    // here: 10 with Mbps stays 10.0 and Mbps. Any of the three can be unset on its own.
    std::optional<double> bg_download;
    std::optional<bool> bg_download_enable;
    std::optional<BandwidthUnit> bg_download_unit;
    std::optional<double> bg_upload;
    std::optional<bool> bg_upload_enable;
    std::optional<BandwidthUnit> bg_upload_unit;
    std::optional<double> download;
    std::optional<bool> download_enable;
    std::optional<BandwidthUnit> download_unit;
    std::optional<double> upload;
    std::optional<bool> upload_enable;
    std::optional<BandwidthUnit> upload_unit;
    std::optional<std::filesystem::path> downloads_default_dir;
    std::optional<bool> downloads_prompt_for_dir;
    std::optional<std::uint8_t> logging_level;
    std::optional<std::string> proxy_dral_host;
    // Sixteen bits hold at most 65535, whereas proxy_http_port below is 64 bits wide and needs a
    // range check before it is narrowed to a port.
    std::optional<std::uint16_t> proxy_dral_port;
    std::optional<bool> proxy_dral_type;
    std::optional<bool> proxy_dral_use;
    std::optional<std::string> proxy_dral_user;
    std::optional<std::string> proxy_http_host;
    std::optional<std::uint64_t> proxy_http_port;
    std::optional<bool> proxy_http_use;
    std::optional<std::string> proxy_http_user;
    std::optional<LinkorProxyProvider> proxy_provider;
    std::optional<std::uint8_t> retry_attempts;
    std::optional<bool> retry_enable;
    std::optional<std::uint8_t> retry_interval;
    std::optional<LinkorTimeUnit> retry_unit;
    std::optional<std::uint8_t> transfers_max_concurrent;
    std::optional<bool> transfers_queue;
    std::optional<bool> transfers_multi_session;
    // Counted in transfers_multi_session_file_size_units, not in bytes, so the two have to be
    // combined before comparing with a file's size.
    std::optional<std::uint64_t> transfers_multi_session_file_size_threshold;
    std::optional<LinkorSizeUnit> transfers_multi_session_file_size_units;
    std::optional<std::uint8_t> transfers_multi_session_instances;
    std::optional<bool> transfers_multi_session_split_files;
    std::optional<std::uint64_t> transfers_multi_session_startup_interval;
    std::optional<LinkorTimeUnit> transfers_multi_session_startup_interval_units;
    std::optional<std::uint64_t> transfers_multi_session_target_rate_threshold;
    // Milliseconds by name, so unlike the startup interval it has no companion unit field.
    std::optional<std::uint64_t> sync_session_restart_interval_ms;
    friend bool operator==(const LinkorSettings&, const LinkorSettings&) = default;
};

struct Packages {
    std::optional<bool> auto_start;
    std::optional<std::filesystem::path> download_dir;
    std::optional<bool> separate_package_folders;
    std::optional<bool> skip_owner_packages;
    friend bool operator==(const Packages&, const Packages&) = default;
};

struct RemoteSelection {
    std::optional<std::string> remotedir;
    friend bool operator==(const RemoteSelection&, const RemoteSelection&) = default;
};

struct Sync {
    // Three states are possible: no list, an empty list, and entries whose remotedir may itself be
    // unset.
    std::optional<std::vector<RemoteSelection>> active_session_remote_selection;
    std::optional<bool> auto_start;
    std::optional<LinkorSyncDirection> direction;
    std::optional<std::filesystem::path> localdir;
    friend bool operator==(const Sync&, const Sync&) = default;
};

// "user": the member must be there; null and the empty string mean not set.
struct LinkorUser {
    // A type of its own lets Codec<LinkorUser> apply here without touching the plain optional
    // strings elsewhere. After a read it never holds an empty string, so a set value needs no
    // further check for emptiness.
    std::optional<std::string> value;
    friend bool operator==(const LinkorUser&, const LinkorUser&) = default;
};

// The plain enum and string fields have no unset state: the initialisers give a default-built
// account Basic and Unknown, which by themselves do not tell whether a document said so.
struct LinkorAccount {
    LinkorAuthenticationType authentication_type = LinkorAuthenticationType::Basic;
    std::string host;
    std::string name;
    SsoHostType sso_host_type = SsoHostType::Unknown;
    std::optional<LinkorHostTrustState> host_trust_state;
    LinkorUser user;
    std::optional<Packages> packages;
    std::optional<Sync> sync;
    friend bool operator==(const LinkorAccount&, const LinkorAccount&) = default;
};

struct LinkorConfiguration {
    LinkorSettings settings;
    std::optional<std::vector<LinkorAccount>> accounts;
    friend bool operator==(const LinkorConfiguration&, const LinkorConfiguration&) = default;
};

struct LinkorSettingsFileContents {
    LinkorConfiguration conf;
    friend bool operator==(const LinkorSettingsFileContents&, const LinkorSettingsFileContents&) = default;
};

// Reads the document's text; the reader's error (with line and column) when anything is wrong.
std::expected<LinkorSettingsFileContents, foundation::json::Error> read(std::string_view text);

}  // namespace linkor_settings

namespace foundation::json {

// An Enum table ties document text to enumerators; a new enumerator has no document text until it
// gets an entry here. The array's length is deduced from its entries.
template <>
struct Enum<linkor_settings::BandwidthUnit> {
    using E = linkor_settings::BandwidthUnit;
    static constexpr std::string_view name = "BandwidthUnit";
    static constexpr auto variants =
        std::array{json::variant("Kbps", E::Kbps), json::variant("Mbps", E::Mbps), json::variant("Gbps", E::Gbps)};
};
// These spellings are upper case, unlike the lower-case trust states and directions below. The
// text belongs to the document and must stay as it is, while an enumerator can be renamed freely.
template <>
struct Enum<linkor_settings::LinkorAuthenticationType> {
    using E = linkor_settings::LinkorAuthenticationType;
    static constexpr std::string_view name = "LinkorAuthenticationType";
    static constexpr auto variants = std::array{json::variant("BASIC", E::Basic), json::variant("OAUTH", E::Oauth),
                                                json::variant("JWT", E::Jwt), json::variant("REALBASIC", E::RealBasic)};
};
template <>
struct Enum<linkor_settings::LinkorHostTrustState> {
    using E = linkor_settings::LinkorHostTrustState;
    static constexpr std::string_view name = "LinkorHostTrustState";
    static constexpr auto variants = std::array{json::variant("trusted", E::Trusted), json::variant("untrusted", E::Untrusted),
                                                json::variant("restricted", E::Restricted)};
};
template <>
struct Enum<linkor_settings::LinkorSyncDirection> {
    using E = linkor_settings::LinkorSyncDirection;
    static constexpr std::string_view name = "LinkorSyncDirection";
    static constexpr auto variants =
        std::array{json::variant("pull", E::Pull), json::variant("push", E::Push), json::variant("bidi", E::Bidi)};
};
template <>
struct Enum<linkor_settings::LinkorTimeUnit> {
    using E = linkor_settings::LinkorTimeUnit;
    static constexpr std::string_view name = "LinkorTimeUnit";
    static constexpr auto variants =
        std::array{json::variant("seconds", E::Seconds), json::variant("minutes", E::Minutes), json::variant("hours", E::Hours)};
};
// Only names the unit. No factor is attached, so whether KB means 1000 or 1024 bytes is left to
// whoever applies the threshold.
template <>
struct Enum<linkor_settings::LinkorSizeUnit> {
    using E = linkor_settings::LinkorSizeUnit;
    static constexpr std::string_view name = "LinkorSizeUnit";
    static constexpr auto variants =
        std::array{json::variant("KB", E::KB), json::variant("MB", E::MB), json::variant("GB", E::GB)};
};
template <>
struct Enum<linkor_settings::LinkorProxyProvider> {
    using E = linkor_settings::LinkorProxyProvider;
    static constexpr std::string_view name = "LinkorProxyProvider";
    static constexpr auto variants = std::array{json::variant("manual", E::Manual), json::variant("system", E::System)};
};

// Any JSON value: the integers 0 to 7 give their kind, everything else (null included) Unknown.
template <>
struct Codec<linkor_settings::SsoHostType> {
    template <class In>
    static void read(In& in, linkor_settings::SsoHostType& out) {
        // Takes the value whole, whatever its shape, so that an object or a string here is stepped
        // over instead of ending the read.
        const nlohmann::json v = in.value();
        // Set before the test so that no earlier content of out survives when the value does not
        // fit.
        out = linkor_settings::SsoHostType::Unknown;
        // The type test must come first, since get throws for a string or an object. Thus 5 gives
        // Node, while 8, -1, 5.0 and "5" stay Unknown. An unsigned number too large for 64 signed
        // bits turns negative in the conversion and fails the lower bound.
        if ((v.is_number_unsigned() || v.is_number_integer()) && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 7)
            out = static_cast<linkor_settings::SsoHostType>(v.get<std::int64_t>());
    }
    // Not a faithful copy of odd input: 9 is read as Unknown and written back as 0.
    static void write(Writer& w, const linkor_settings::SsoHostType& t) { w.integer(static_cast<std::uint64_t>(t)); }
    static nlohmann::json to_value(const linkor_settings::SsoHostType& t) { return static_cast<std::uint64_t>(t); }
};

template <>
struct Codec<linkor_settings::LinkorUser> {
    template <class In>
    static void read(In& in, linkor_settings::LinkorUser& out) {
        out.value.reset();
        if (in.null()) return;
        std::string s = in.string();
        if (!s.empty()) out.value = std::move(s);
    }
    // An empty string read earlier comes back as null, since both were stored as unset.
    static void write(Writer& w, const linkor_settings::LinkorUser& u) {
        if (u.value) w.string(*u.value);
        else w.null();
    }
    static nlohmann::json to_value(const linkor_settings::LinkorUser& u) {
        return u.value ? nlohmann::json(*u.value) : nlohmann::json(nullptr);
    }
};

}  // namespace foundation::json

// Attached to one member by name, as the other bool settings have no such rule. Three states come
// out: unset for null, true for 1, false for anything else.
struct linkor_settings::DralTypeCodec {
    template <class In>
    static void read(In& in, std::optional<bool>& out) {
        if (in.null()) {
            out.reset();
            return;
        }
        const nlohmann::json v = in.value();
        // A JSON true is not a number and 1.0 is a floating-point one, so both give false, as do
        // 0, 2 and "1".
        out = (v.is_number_unsigned() || v.is_number_integer()) && v.get<std::int64_t>() == 1;
    }
    // Writes the reduced value, not the number once read: 4 became false and goes out as 0.
    static void write(foundation::json::Writer& w, const std::optional<bool>& v) {
        if (v) w.integer(std::uint64_t{*v ? 1u : 0u});
        else w.null();
    }
    static nlohmann::json to_value(const std::optional<bool>& v) {
        return v ? nlohmann::json(*v ? 1 : 0) : nlohmann::json(nullptr);
    }
};

struct linkor_settings::LogLevelCodec {
    template <class In>
    static void read(In& in, std::optional<std::uint8_t>& out) {
        if (in.null()) {
            out.reset();
            return;
        }
        const nlohmann::json v = in.value();
        std::int64_t code = (v.is_number_unsigned() || v.is_number_integer()) ? v.get<std::int64_t>() : 0;
        // The comparison runs on the 64-bit code before narrowing: 257 cut to eight bits would
        // pass as 1, but here it becomes 0.
        out = static_cast<std::uint8_t>(code == 1 || code == 2 ? code : 0);
    }
    static void write(foundation::json::Writer& w, const std::optional<std::uint8_t>& v) {
        if (v) w.integer(std::uint64_t{*v});
        else w.null();
    }
    static nlohmann::json to_value(const std::optional<std::uint8_t>& v) {
        return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
    }
};

namespace foundation::json {

// The dotted names are single flat keys, not paths into nested objects:
// connection.limit.bgDownload holds a number and at the same time begins the name
// connection.limit.bgDownload.enable, which nesting could not express.
template <>
struct Record<linkor_settings::LinkorSettings> {
    using R = linkor_settings::LinkorSettings;
    static constexpr std::string_view name = "LinkorSettings";
    // Each row links one key to one field, and a field added to the struct stays untouched by
    // reading and writing until it has a row. The two with<> rows override the codec that the
    // field type would otherwise select; dropping either would put the plain bool or byte rules in
    // its place.
    static constexpr auto members = std::tuple{
        json::member("connection.limit.bgDownload", &R::bg_download),
        json::member("connection.limit.bgDownload.enable", &R::bg_download_enable),
        json::member("connection.limit.bgDownloadUnit", &R::bg_download_unit),
        json::member("connection.limit.bgUpload", &R::bg_upload),
        json::member("connection.limit.bgUpload.enable", &R::bg_upload_enable),
        json::member("connection.limit.bgUploadUnit", &R::bg_upload_unit),
        json::member("connection.limit.download", &R::download),
        json::member("connection.limit.download.enable", &R::download_enable),
        json::member("connection.limit.downloadUnit", &R::download_unit),
        json::member("connection.limit.upload", &R::upload),
        json::member("connection.limit.upload.enable", &R::upload_enable),
        json::member("connection.limit.uploadUnit", &R::upload_unit),
        json::member("downloads.defaultDir", &R::downloads_default_dir),
        json::member("downloads.promptForDir", &R::downloads_prompt_for_dir),
        json::member("logging.level", &R::logging_level).with<linkor_settings::LogLevelCodec>(),
        json::member("proxy.dral.host", &R::proxy_dral_host),
        json::member("proxy.dral.port", &R::proxy_dral_port),
        json::member("proxy.dral.type", &R::proxy_dral_type).with<linkor_settings::DralTypeCodec>(),
        json::member("proxy.dral.use", &R::proxy_dral_use),
        json::member("proxy.dral.user", &R::proxy_dral_user),
        json::member("proxy.http.host", &R::proxy_http_host),
        json::member("proxy.http.port", &R::proxy_http_port),
        json::member("proxy.http.use", &R::proxy_http_use),
        json::member("proxy.http.user", &R::proxy_http_user),
        json::member("proxy.provider", &R::proxy_provider),
        json::member("retry.attempts", &R::retry_attempts),
        json::member("retry.enable", &R::retry_enable),
        json::member("retry.interval", &R::retry_interval),
        json::member("retry.unit", &R::retry_unit),
        json::member("transfers.maxConcurrent", &R::transfers_max_concurrent),
        json::member("transfers.queue", &R::transfers_queue),
        json::member("transfers.multiSession", &R::transfers_multi_session),
        json::member("transfers.multiSessionFileSizeThreshold", &R::transfers_multi_session_file_size_threshold),
        json::member("transfers.multiSessionFileSizeUnits", &R::transfers_multi_session_file_size_units),
        json::member("transfers.multiSessionInstances", &R::transfers_multi_session_instances),
        json::member("transfers.multiSessionSplitFiles", &R::transfers_multi_session_split_files),
        json::member("transfers.multiSessionStartupInterval", &R::transfers_multi_session_startup_interval),
        json::member("transfers.multiSessionStartupIntervalUnits", &R::transfers_multi_session_startup_interval_units),
        json::member("transfers.multiSessionTargetRateThreshold", &R::transfers_multi_session_target_rate_threshold),
        json::member("sync.session_restart_interval_ms", &R::sync_session_restart_interval_ms),
    };
};

template <>
struct Record<linkor_settings::Packages> {
    using R = linkor_settings::Packages;
    static constexpr std::string_view name = "Packages";
    static constexpr auto members = std::tuple{
        json::member("auto_start", &R::auto_start),
        json::member("download_dir", &R::download_dir),
        json::member("separate_package_folders", &R::separate_package_folders),
        json::member("skip_owner_packages", &R::skip_owner_packages),
    };
};

template <>
struct Record<linkor_settings::RemoteSelection> {
    using R = linkor_settings::RemoteSelection;
    static constexpr std::string_view name = "RemoteSelection";
    static constexpr auto members = std::tuple{json::member("remotedir", &R::remotedir)};
};

template <>
struct Record<linkor_settings::Sync> {
    using R = linkor_settings::Sync;
    static constexpr std::string_view name = "Sync";
    static constexpr auto members = std::tuple{
        json::member("active_session_remote_selection", &R::active_session_remote_selection),
        json::member("auto_start", &R::auto_start),
        json::member("direction", &R::direction),
        json::member("localdir", &R::localdir),
    };
};

// sso_host_type and user need no with<> here, because their codecs are found through the field
// types.
template <>
struct Record<linkor_settings::LinkorAccount> {
    using R = linkor_settings::LinkorAccount;
    static constexpr std::string_view name = "LinkorAccount";
    static constexpr auto members = std::tuple{
        json::member("authentication_type", &R::authentication_type),
        json::member("host", &R::host),
        json::member("name", &R::name),
        json::member("sso_host_type", &R::sso_host_type),
        json::member("host_trust_state", &R::host_trust_state),
        json::member("user", &R::user),
        json::member("packages", &R::packages),
        json::member("sync", &R::sync),
    };
};

template <>
struct Record<linkor_settings::LinkorConfiguration> {
    using R = linkor_settings::LinkorConfiguration;
    static constexpr std::string_view name = "LinkorConfiguration";
    static constexpr auto members = std::tuple{
        json::member("settings", &R::settings),
        json::member("accounts", &R::accounts),
    };
};

// Root of the descent: reading the outer type reaches every other table in this header through
// conf.
template <>
struct Record<linkor_settings::LinkorSettingsFileContents> {
    using R = linkor_settings::LinkorSettingsFileContents;
    static constexpr std::string_view name = "LinkorSettingsFileContents";
    static constexpr auto members = std::tuple{json::member("conf", &R::conf)};
};

}  // namespace foundation::json
