/*
 * Carries a session request from front-end JSON to the form that SyncManager::start_session takes,
 * and that form on to JSON. StartSyncSpec::deserialize reads the flat request, to_sync_spec lays
 * its fields into the nested SyncSpec, and serialize or to_value writes the result. The structs in
 * the first half only hold data; the Record, Enum and Codec specialisations in the second half
 * tell foundation::json the name and place of each field. The two halves must change together,
 * because a field missing from its Record table is compared by operator== but not read or written.
 */
#pragma once
// The configuration of one folder synchronisation session as the daemon's sync engine takes it
// (`SyncSpec`), its nested records and enumerations, and the front-end's start request
// (`StartSyncSpec`) with its translation. Every record reads from an object or from an array of all
// its fields in order; the writers follow the declaration order.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "foundation/uuid.hpp"
#include "transfer_exports/json_records.hpp"
#include "transfer_exports/transfer_spec.hpp"

namespace ov::sync {

using transfer_exports::RatePolicy;

// The JSON texts are set in the Enum tables further down, not derived from these names, so a new
// enumerator needs a variant line there as well.
enum class SyncDirection { Bidi, Pull, Push };
enum class SyncMode { Continuous, OneTime };
// None is a choice of its own and is written as "none"; leaving the choice open is an absent
// SyncSpec::checksum.
enum class SyncChecksum { Sha1, Md5, Sha1Sparse, Md5Sparse, None };
enum class SyncOverwrite { Always, Older, Conflict };
enum class SyncIntensity { Vlow, Low, Medium, High, Vhigh };
enum class SyncSymbolicLinks { Copy, Skip, Follow };
enum class SyncLogLevel { Log, Dbg1, Dbg2 };
// As with SyncChecksum, None is an explicit value and differs from an absent Transport::cipher.
// The texts run together without underscores, as in "aes128gcm", unlike "sha1_sparse" among the
// checksums.
enum class SyncCipher { None, Aes128, Aes192, Aes256, Aes128Cfb, Aes192Cfb, Aes256Cfb, Aes128Gcm, Aes192Gcm, Aes256Gcm };
// to_sync_spec produces only Include and Exclude; the two From rules get in through a SyncSpec
// that was read from JSON or filled in directly.
enum class FilterRule { Include, Exclude, IncludeFrom, ExcludeFrom };

// One private key file of the remote side; read from a JSON string ("path string" when it is not one).
struct KeyPath {
    // A type of its own instead of a plain string, so that the Codec below can check the bytes
    // before they are written as JSON.
    std::filesystem::path path;
    friend bool operator==(const KeyPath&, const KeyPath&) = default;
};

// The local side of the session. pass is declared before path, which matters in the array form:
// ["p", "/data"] sets pass to "p" and path to "/data". A start request fills in path only.
struct Local {
    std::optional<std::string> pass;
    std::string path;
    friend bool operator==(const Local&, const Local&) = default;
};

// Nested in Remote. host, port and protocol are plain members without a default in the Record
// table; the 0 for port is just the starting value of a Proxy built in code. protocol is free
// text, so reading does not limit it to known names.
struct Proxy {
    std::string host;
    std::optional<std::string> pass;
    std::int64_t port = 0;
    std::string protocol;
    std::optional<std::string> user;
    friend bool operator==(const Proxy&, const Proxy&) = default;
};

// The remote side of the session. Of its eleven fields only host, path and user are not optional.
// A start request can also supply pass, token, port and one key path; fingerprint, ws_port,
// connect_mode and proxy stay absent after to_sync_spec.
struct Remote {
    std::optional<std::string> fingerprint;
    std::string host;
    std::optional<std::string> pass;
    std::string path;
    // Absent means that no port was asked for; no default number is filled in here or in
    // to_sync_spec.
    std::optional<std::int64_t> port;
    std::optional<std::int64_t> ws_port;
    // Kept as text, not as an enumeration, so an unknown mode is not refused when the record is
    // read.
    std::optional<std::string> connect_mode;
    // Holds the paths of key files, not the keys themselves. One path that is not valid UTF-8
    // makes the writing of the whole SyncSpec fail.
    std::optional<std::vector<KeyPath>> private_key_paths;
    std::optional<Proxy> proxy;
    std::optional<std::string> token;
    std::string user;
    friend bool operator==(const Remote&, const Remote&) = default;
};

// All three fields are optional, so a Resume with nothing set is possible and does not compare
// equal to an absent SyncSpec::resume. min_size is a number, while max_age is kept as text and is
// not parsed here.
struct Resume {
    std::optional<bool> enabled;
    std::optional<std::uint64_t> min_size;
    std::optional<std::string> max_age;
    friend bool operator==(const Resume&, const Resume&) = default;
};

// No field is optional: a specification either leaves out watchd altogether or gives datastore,
// domain, host and port together.
struct Watchd {
    std::string datastore;
    std::string domain;
    std::string host;
    std::int64_t port = 0;
    friend bool operator==(const Watchd&, const Watchd&) = default;
};

// After to_sync_spec this record is present with at most udp_port set; the other fields have to
// come from elsewhere. min_rate is signed while target_rate is unsigned, so comparing the two
// needs a cast and a check for negative values.
struct Transport {
    std::optional<SyncCipher> cipher;
    std::optional<std::string> compression;
    std::optional<std::int64_t> datagram_size;
    std::optional<std::int64_t> min_rate;
    // The enumeration is shared with the transfer specification, so its values and their JSON
    // texts are defined there and a change affects both.
    std::optional<RatePolicy> rate_policy;
    std::optional<std::int64_t> read_block_size;
    std::optional<std::int64_t> rexmsg_size;
    std::optional<std::uint64_t> target_rate;
    std::optional<std::int64_t> write_block_size;
    std::optional<std::int64_t> udp_port;
    std::optional<std::vector<std::string>> raw_options;
    friend bool operator==(const Transport&, const Transport&) = default;
};

// Unlike most records here, its absent fields are written as null: with only level set to Dbg1 the
// object is {"level":"dbg1","local_dir":null,"remote_dir":null}.
struct Log {
    std::optional<SyncLogLevel> level;
    std::optional<std::string> local_dir;
    std::optional<std::string> remote_dir;
    friend bool operator==(const Log&, const Log&) = default;
};

// One entry of the ordered filter list. Its meaning depends on the rule, so rule and value have to
// be kept together when entries are moved or copied.
struct Filter {
    FilterRule rule = FilterRule::Include;
    std::string value;
    friend bool operator==(const Filter&, const Filter&) = default;
};

// The type does not tie the two fields to each other: both, one or neither can be set, and reading
// does not pick between them. Absent ones are written as null, as in Log.
struct ExcludeDirsOlderThan {
    std::optional<std::string> absolute;
    std::optional<std::int64_t> relative_seconds;
    friend bool operator==(const ExcludeDirsOlderThan&, const ExcludeDirsOlderThan&) = default;
};

// One entry of SyncSpec::transfer_threads. An absent size is still written, as null, so the entry
// {"size":null,"threads":4} differs from one with a size of 0.
struct TransferThread {
    std::optional<std::uint64_t> size;
    std::uint64_t threads = 0;
    friend bool operator==(const TransferThread&, const TransferThread&) = default;
};

using Tags = std::map<std::string, nlohmann::json>;

// 75 options, five required; the order of declaration is the order of the array form and the writers.
struct SyncSpec {
    // Identifies the transfer at the daemon and, in the manager, the session. The manager's
    // check_session_name accepts only one plain path component; nothing in this type enforces
    // that.
    std::string name;
    foundation::Uuid account_id;
    // Must be given in JSON all the same: Bidi is only the starting value of a SyncSpec built in
    // code.
    SyncDirection direction = SyncDirection::Bidi;
    Local local;
    Remote remote;
    std::optional<std::string> trunn_dir;
    // This and the other optional flags have three states. Testing the optional itself, as in if
    // (s.mirror), asks whether the option was given and is true for an explicit false as well; use
    // the contained value, or value_or, to get the flag.
    std::optional<bool> assume_no_mods;
    std::optional<SyncChecksum> checksum;
    std::optional<std::string> client_pubkey;
    std::optional<bool> clean_excluded;
    // One of the member names that redact_secrets masks, next to "pass" and "token". It goes by
    // name alone, so a new secret option is masked only if it has one of these names or is added
    // there.
    std::optional<std::string> cookie;
    std::optional<std::int64_t> cooloff_max_seconds;
    std::optional<std::int64_t> cooloff_seconds;
    std::optional<bool> create_dir;
    std::optional<std::int64_t> db_cache_size;
    std::optional<bool> db_journal_off;
    std::optional<bool> db_sync_on;
    // Free text, like no_log, the preserve options for ACLs and extended attributes, and write_gid
    // and write_uid: reading checks that it is a string, not what it says.
    std::optional<std::string> dedup;
    std::optional<bool> delete_delay;
    // A vector, so the order of the entries is kept in both directions and counts in comparisons.
    // Built from a request, it holds the includes first and is absent when there are none of
    // either kind.
    std::optional<std::vector<Filter>> filters;
    std::optional<ExcludeDirsOlderThan> exclude_dirs_older_than;
    std::optional<bool> ignore_delete;
    std::optional<bool> ignore_mode;
    std::optional<bool> ignore_remote_host_sync_name;
    std::optional<bool> local_apply_docroot;
    std::optional<std::string> local_db_dir;
    std::optional<bool> local_force_stat;
    std::optional<std::int64_t> local_fs_threads;
    std::optional<std::string> local_keep_dir;
    std::optional<std::string> local_mount_signature;
    std::optional<std::string> local_preserve_acls;
    std::optional<std::string> local_preserve_xattrs;
    std::optional<std::int64_t> local_scan_interval_milliseconds;
    std::optional<std::int64_t> local_scan_threads;
    std::optional<std::int64_t> local_stat_cache_size;
    std::optional<Log> log;
    std::optional<bool> mirror;
    // Stays absent when the request gives no mode; to_sync_spec does not choose one.
    std::optional<SyncMode> mode;
    std::optional<std::int64_t> monitor_buffer_size;
    std::optional<std::string> no_log;
    std::optional<bool> no_preserve_root_attrs;
    std::optional<bool> no_scan;
    std::optional<std::int64_t> notifications_sharing_retry_max;
    std::optional<SyncOverwrite> overwrite;
    std::optional<std::int64_t> pending_max;
    std::optional<bool> preserve_access_time;
    std::optional<bool> preserve_creation_time;
    std::optional<bool> preserve_gid;
    std::optional<bool> preserve_modification_time;
    std::optional<bool> preserve_uid;
    std::optional<bool> quiet;
    std::optional<std::string> remote_db_dir;
    std::optional<bool> remote_force_stat;
    std::optional<std::int64_t> remote_fs_threads;
    std::optional<std::string> remote_keep_dir;
    std::optional<std::string> remote_mount_signature;
    std::optional<std::string> remote_preserve_acls;
    std::optional<std::string> remote_preserve_xattrs;
    // Unsigned, while local_scan_interval_milliseconds is signed: a negative interval can be held
    // for the local side only.
    std::optional<std::uint64_t> remote_scan_interval_milliseconds;
    std::optional<std::int64_t> remote_scan_threads;
    std::optional<std::int64_t> remote_stat_cache_size;
    std::optional<bool> remove_after_transfer;
    std::optional<bool> reset;
    std::optional<Resume> resume;
    std::optional<bool> scan_dir_rename;
    std::optional<bool> scan_file_rename;
    std::optional<SyncIntensity> scan_intensity;
    std::optional<std::int64_t> sharing_retry_max;
    std::optional<SyncSymbolicLinks> symbolic_links;
    // Values can be any JSON, nested objects included. The map sorts by key, so the order in which
    // a request listed its tags is not kept.
    std::optional<Tags> tags;
    std::optional<std::vector<TransferThread>> transfer_threads;
    // Present in each specification that to_sync_spec returns, but may be absent in one read from
    // JSON, so check it before use.
    std::optional<Transport> transport;
    std::optional<Watchd> watchd;
    std::optional<std::string> write_gid;
    std::optional<std::string> write_uid;

    // From an object (unknown keys skipped) or an array of all 75 fields.
    static std::expected<SyncSpec, foundation::json::Error> deserialize(const nlohmann::json& value);
    // The value form (keys sorted); fails only for a key path that is not UTF-8.
    std::expected<nlohmann::json, foundation::json::Error> to_value() const;
    // Compact text in declaration order; fails only for a key path that is not UTF-8.
    std::expected<std::string, foundation::json::Error> serialize() const;

    // Compares all 75 fields, including new ones without further work. An absent option differs
    // from one set to its likely default: a missing mirror is not equal to mirror false.
    friend bool operator==(const SyncSpec&, const SyncSpec&) = default;
};

// The front-end's request for a new session (argument `startSyncSpec` of `start_sync_session`).
struct StartSyncSpec {
    // The random name is made only while reading JSON; a StartSyncSpec built in code starts with
    // an empty name and has to be given one.
    std::string name;  // absent: a new random UUID
    foundation::Uuid account_id;
    SyncDirection direction = SyncDirection::Bidi;
    std::string local_dir;
    std::string remote_dir;
    std::string remote_user;
    std::string remote_host;
    // Becomes the leading entries of SyncSpec::filters, one Include rule per string. An empty list
    // has the same effect as an absent one, and the same holds for exclude.
    std::optional<std::vector<std::string>> include;
    std::optional<std::vector<std::string>> exclude;
    std::optional<bool> reset;
    // Moves to Remote::token, as remote_password moves to Remote::pass. Both can be set at once;
    // to_sync_spec copies each without choosing between them.
    std::optional<std::string> token;
    std::optional<std::string> remote_password;
    std::optional<bool> ignore_delete;
    std::optional<SyncMode> mode;
    // Becomes Remote::port.
    std::optional<std::int64_t> tcp_port;
    // Becomes Transport::udp_port, so the two ports of a request end up in different nested
    // records.
    std::optional<std::int64_t> dral_port;
    std::optional<std::string> local_mount_signature;
    std::optional<std::string> remote_mount_signature;
    std::optional<std::string> local_db_dir;
    std::optional<std::string> client_pubkey;
    // Used as the path of a key file, despite its name: to_sync_spec wraps the string in a KeyPath
    // without opening the file.
    std::optional<std::string> remote_private_key;
    std::optional<Tags> tags;

    // Reads the request through the Record table at the end of this header. A failure is returned
    // as the error value, and success says nothing about whether the directories, the host or the
    // name are usable.
    static std::expected<StartSyncSpec, foundation::json::Error> deserialize(const nlohmann::json& value);
    // The session's specification: the request's members in their places, everything else absent.
    SyncSpec to_sync_spec() const;
};

// Lays `overlay` over `target` in place: arrays append, objects merge member by member, anything
// else replaces (the transfer model's merge, shared).
void merge_json(nlohmann::json& target, nlohmann::json overlay);

// The value with every member named "pass", "token" or "cookie", at any depth, shown as "<redacted>".
nlohmann::json redact_secrets(nlohmann::json value);

}  // namespace ov::sync

namespace foundation::json {

// Expands to the Enum specialisation for one enumeration of ov::sync. NAME is the type's name as
// text, and the remaining arguments become the variants array, whose size std::array deduces from
// their number. It has to be used inside foundation::json, where the template Enum lives, and is
// undefined after the last use so that it does not leak to includers.
#define OV_SYNC_ENUM(E, NAME, ...)                                   \
    template <>                                                      \
    struct Enum<ov::sync::E> {                                           \
        static constexpr std::string_view name = NAME;               \
        static constexpr auto variants = std::array{__VA_ARGS__};    \
    };

// Each variant gives the JSON text, the enumerator and the enumerator's name. The text is what
// stored or sent JSON contains, so changing "bidi" breaks existing input, while the C++ enumerator
// can be renamed freely if its line follows.
OV_SYNC_ENUM(SyncDirection, "SyncDirection", variant("bidi", ov::sync::SyncDirection::Bidi, "Bidi"),
             variant("pull", ov::sync::SyncDirection::Pull, "Pull"), variant("push", ov::sync::SyncDirection::Push, "Push"))
OV_SYNC_ENUM(SyncMode, "SyncMode", variant("continuous", ov::sync::SyncMode::Continuous, "Continuous"),
             variant("one_time", ov::sync::SyncMode::OneTime, "OneTime"))
OV_SYNC_ENUM(SyncChecksum, "SyncChecksum", variant("sha1", ov::sync::SyncChecksum::Sha1, "Sha1"),
             variant("md5", ov::sync::SyncChecksum::Md5, "Md5"),
             variant("sha1_sparse", ov::sync::SyncChecksum::Sha1Sparse, "Sha1Sparse"),
             variant("md5_sparse", ov::sync::SyncChecksum::Md5Sparse, "Md5Sparse"),
             variant("none", ov::sync::SyncChecksum::None, "None"))
OV_SYNC_ENUM(SyncOverwrite, "SyncOverwrite", variant("always", ov::sync::SyncOverwrite::Always, "Always"),
             variant("older", ov::sync::SyncOverwrite::Older, "Older"),
             variant("conflict", ov::sync::SyncOverwrite::Conflict, "Conflict"))
OV_SYNC_ENUM(SyncIntensity, "SyncIntensity", variant("vlow", ov::sync::SyncIntensity::Vlow, "Vlow"),
             variant("low", ov::sync::SyncIntensity::Low, "Low"), variant("medium", ov::sync::SyncIntensity::Medium, "Medium"),
             variant("high", ov::sync::SyncIntensity::High, "High"), variant("vhigh", ov::sync::SyncIntensity::Vhigh, "Vhigh"))
OV_SYNC_ENUM(SyncSymbolicLinks, "SyncSymbolicLinks", variant("copy", ov::sync::SyncSymbolicLinks::Copy, "Copy"),
             variant("skip", ov::sync::SyncSymbolicLinks::Skip, "Skip"),
             variant("follow", ov::sync::SyncSymbolicLinks::Follow, "Follow"))
OV_SYNC_ENUM(SyncLogLevel, "SyncLogLevel", variant("log", ov::sync::SyncLogLevel::Log, "Log"),
             variant("dbg1", ov::sync::SyncLogLevel::Dbg1, "Dbg1"), variant("dbg2", ov::sync::SyncLogLevel::Dbg2, "Dbg2"))
OV_SYNC_ENUM(SyncCipher, "SyncCipher", variant("none", ov::sync::SyncCipher::None, "None"),
             variant("aes128", ov::sync::SyncCipher::Aes128, "Aes128"), variant("aes192", ov::sync::SyncCipher::Aes192, "Aes192"),
             variant("aes256", ov::sync::SyncCipher::Aes256, "Aes256"),
             variant("aes128cfb", ov::sync::SyncCipher::Aes128Cfb, "Aes128Cfb"),
             variant("aes192cfb", ov::sync::SyncCipher::Aes192Cfb, "Aes192Cfb"),
             variant("aes256cfb", ov::sync::SyncCipher::Aes256Cfb, "Aes256Cfb"),
             variant("aes128gcm", ov::sync::SyncCipher::Aes128Gcm, "Aes128Gcm"),
             variant("aes192gcm", ov::sync::SyncCipher::Aes192Gcm, "Aes192Gcm"),
             variant("aes256gcm", ov::sync::SyncCipher::Aes256Gcm, "Aes256Gcm"))
OV_SYNC_ENUM(FilterRule, "FilterRule", variant("include", ov::sync::FilterRule::Include, "Include"),
             variant("exclude", ov::sync::FilterRule::Exclude, "Exclude"),
             variant("include_from", ov::sync::FilterRule::IncludeFrom, "IncludeFrom"),
             variant("exclude_from", ov::sync::FilterRule::ExcludeFrom, "ExcludeFrom"))
#undef OV_SYNC_ENUM

template <>
struct Codec<ov::sync::KeyPath> {
    // "path string" tells the reader what was expected here, for the message when the value is not
    // a string. The text becomes the path as it stands: it is not made absolute and need not
    // exist.
    template <class In>
    static void read(In& in, ov::sync::KeyPath& out) {
        out.path = std::filesystem::path(in.string("path string"));
    }
    // The native form of a path on POSIX systems can hold arbitrary bytes, but JSON text has to be
    // UTF-8. The check therefore comes before the string is written, instead of passing on a
    // damaged path.
    static void write(Writer& w, const ov::sync::KeyPath& p) {
        if (!valid_utf8(p.path.native())) w.fail("path contains invalid UTF-8 characters");
        w.string(p.path.native());
    }
    // The same rule for the value form. There is no Writer to report to here, so the failure is
    // thrown. Keep the message equal to the one in write, so that to_value and serialize fail
    // alike.
    static nlohmann::json to_value(const ov::sync::KeyPath& p) {
        if (!valid_utf8(p.path.native())) throw Failure{Error("path contains invalid UTF-8 characters")};
        return p.path.native();
    }
};

// As in each table below, the order of the members must match the struct's declaration, since it
// decides the positions in the array form.
template <>
struct Record<ov::sync::Local> {
    static constexpr std::string_view name = "Local";
    static constexpr auto members = std::tuple{member("pass", &ov::sync::Local::pass), member("path", &ov::sync::Local::path)};
};

template <>
struct Record<ov::sync::Proxy> {
    static constexpr std::string_view name = "Proxy";
    static constexpr auto members = std::tuple{
        member("host", &ov::sync::Proxy::host), member("pass", &ov::sync::Proxy::pass), member("port", &ov::sync::Proxy::port),
        member("protocol", &ov::sync::Proxy::protocol), member("user", &ov::sync::Proxy::user)};
};

// private_key_paths and proxy are nested: their elements go through the KeyPath Codec and the
// Proxy table above. Explicit specialisations like these have to be declared before the first use
// that would instantiate the general template, so keep them in this header.
template <>
struct Record<ov::sync::Remote> {
    static constexpr std::string_view name = "Remote";
    static constexpr auto members = std::tuple{
        member("fingerprint", &ov::sync::Remote::fingerprint),
        member("host", &ov::sync::Remote::host),
        member("pass", &ov::sync::Remote::pass),
        member("path", &ov::sync::Remote::path),
        member("port", &ov::sync::Remote::port),
        member("ws_port", &ov::sync::Remote::ws_port),
        member("connect_mode", &ov::sync::Remote::connect_mode),
        member("private_key_paths", &ov::sync::Remote::private_key_paths),
        member("proxy", &ov::sync::Remote::proxy),
        member("token", &ov::sync::Remote::token),
        member("user", &ov::sync::Remote::user),
    };
};

// Has no write_nulls option, unlike Log, although all of its fields are optional too.
template <>
struct Record<ov::sync::Resume> {
    static constexpr std::string_view name = "Resume";
    static constexpr auto members = std::tuple{member("enabled", &ov::sync::Resume::enabled),
                                               member("min_size", &ov::sync::Resume::min_size),
                                               member("max_age", &ov::sync::Resume::max_age)};
};

template <>
struct Record<ov::sync::Watchd> {
    static constexpr std::string_view name = "Watchd";
    static constexpr auto members =
        std::tuple{member("datastore", &ov::sync::Watchd::datastore), member("domain", &ov::sync::Watchd::domain),
                   member("host", &ov::sync::Watchd::host), member("port", &ov::sync::Watchd::port)};
};

// cipher goes through the Enum table above, while compression is a plain string, so a wrong cipher
// name can be refused on reading and a wrong compression name cannot.
template <>
struct Record<ov::sync::Transport> {
    static constexpr std::string_view name = "Transport";
    static constexpr auto members = std::tuple{
        member("cipher", &ov::sync::Transport::cipher),
        member("compression", &ov::sync::Transport::compression),
        member("datagram_size", &ov::sync::Transport::datagram_size),
        member("min_rate", &ov::sync::Transport::min_rate),
        member("rate_policy", &ov::sync::Transport::rate_policy),
        member("read_block_size", &ov::sync::Transport::read_block_size),
        member("rexmsg_size", &ov::sync::Transport::rexmsg_size),
        member("target_rate", &ov::sync::Transport::target_rate),
        member("write_block_size", &ov::sync::Transport::write_block_size),
        member("udp_port", &ov::sync::Transport::udp_port),
        member("raw_options", &ov::sync::Transport::raw_options),
    };
};

template <>
struct Record<ov::sync::Log> {
    static constexpr std::string_view name = "Log";
    // Applies to the whole record: an absent level or directory appears as an explicit null.
    static constexpr RecordOptions options{.write_nulls = true};
    static constexpr auto members = std::tuple{member("level", &ov::sync::Log::level),
                                               member("local_dir", &ov::sync::Log::local_dir),
                                               member("remote_dir", &ov::sync::Log::remote_dir)};
};

template <>
struct Record<ov::sync::Filter> {
    static constexpr std::string_view name = "Filter";
    static constexpr auto members = std::tuple{member("rule", &ov::sync::Filter::rule), member("value", &ov::sync::Filter::value)};
};

template <>
struct Record<ov::sync::ExcludeDirsOlderThan> {
    static constexpr std::string_view name = "ExcludeDirsOlderThan";
    // Both fields appear in the output even when only one is set: with relative_seconds 3600 the
    // object is {"absolute":null,"relative_seconds":3600}.
    static constexpr RecordOptions options{.write_nulls = true};
    static constexpr auto members = std::tuple{member("absolute", &ov::sync::ExcludeDirsOlderThan::absolute),
                                               member("relative_seconds", &ov::sync::ExcludeDirsOlderThan::relative_seconds)};
};

template <>
struct Record<ov::sync::TransferThread> {
    static constexpr std::string_view name = "TransferThread";
    // The null is asked for on this member alone, because threads is not optional and always has a
    // number to write.
    static constexpr auto members = std::tuple{member("size", &ov::sync::TransferThread::size).write_null(),
                                               member("threads", &ov::sync::TransferThread::threads)};
};

// Lists the same 75 fields as the struct, in the same order. A new option needs a line in both
// places; putting it in the middle shifts all later positions of the array form, so existing
// arrays would be read wrongly or refused. An option listed here under another text than its C++
// name would change the key that the daemon sees.
template <>
struct Record<ov::sync::SyncSpec> {
    using S = ov::sync::SyncSpec;
    static constexpr std::string_view name = "SyncSpec";
    static constexpr auto members = std::tuple{
        member("name", &S::name),
        member("account_id", &S::account_id),
        member("direction", &S::direction),
        member("local", &S::local),
        member("remote", &S::remote),
        member("trunn_dir", &S::trunn_dir),
        member("assume_no_mods", &S::assume_no_mods),
        member("checksum", &S::checksum),
        member("client_pubkey", &S::client_pubkey),
        member("clean_excluded", &S::clean_excluded),
        member("cookie", &S::cookie),
        member("cooloff_max_seconds", &S::cooloff_max_seconds),
        member("cooloff_seconds", &S::cooloff_seconds),
        member("create_dir", &S::create_dir),
        member("db_cache_size", &S::db_cache_size),
        member("db_journal_off", &S::db_journal_off),
        member("db_sync_on", &S::db_sync_on),
        member("dedup", &S::dedup),
        member("delete_delay", &S::delete_delay),
        member("filters", &S::filters),
        member("exclude_dirs_older_than", &S::exclude_dirs_older_than),
        member("ignore_delete", &S::ignore_delete),
        member("ignore_mode", &S::ignore_mode),
        member("ignore_remote_host_sync_name", &S::ignore_remote_host_sync_name),
        member("local_apply_docroot", &S::local_apply_docroot),
        member("local_db_dir", &S::local_db_dir),
        member("local_force_stat", &S::local_force_stat),
        member("local_fs_threads", &S::local_fs_threads),
        member("local_keep_dir", &S::local_keep_dir),
        member("local_mount_signature", &S::local_mount_signature),
        member("local_preserve_acls", &S::local_preserve_acls),
        member("local_preserve_xattrs", &S::local_preserve_xattrs),
        member("local_scan_interval_milliseconds", &S::local_scan_interval_milliseconds),
        member("local_scan_threads", &S::local_scan_threads),
        member("local_stat_cache_size", &S::local_stat_cache_size),
        member("log", &S::log),
        member("mirror", &S::mirror),
        member("mode", &S::mode),
        member("monitor_buffer_size", &S::monitor_buffer_size),
        member("no_log", &S::no_log),
        member("no_preserve_root_attrs", &S::no_preserve_root_attrs),
        member("no_scan", &S::no_scan),
        member("notifications_sharing_retry_max", &S::notifications_sharing_retry_max),
        member("overwrite", &S::overwrite),
        member("pending_max", &S::pending_max),
        member("preserve_access_time", &S::preserve_access_time),
        member("preserve_creation_time", &S::preserve_creation_time),
        member("preserve_gid", &S::preserve_gid),
        member("preserve_modification_time", &S::preserve_modification_time),
        member("preserve_uid", &S::preserve_uid),
        member("quiet", &S::quiet),
        member("remote_db_dir", &S::remote_db_dir),
        member("remote_force_stat", &S::remote_force_stat),
        member("remote_fs_threads", &S::remote_fs_threads),
        member("remote_keep_dir", &S::remote_keep_dir),
        member("remote_mount_signature", &S::remote_mount_signature),
        member("remote_preserve_acls", &S::remote_preserve_acls),
        member("remote_preserve_xattrs", &S::remote_preserve_xattrs),
        member("remote_scan_interval_milliseconds", &S::remote_scan_interval_milliseconds),
        member("remote_scan_threads", &S::remote_scan_threads),
        member("remote_stat_cache_size", &S::remote_stat_cache_size),
        member("remove_after_transfer", &S::remove_after_transfer),
        member("reset", &S::reset),
        member("resume", &S::resume),
        member("scan_dir_rename", &S::scan_dir_rename),
        member("scan_file_rename", &S::scan_file_rename),
        member("scan_intensity", &S::scan_intensity),
        member("sharing_retry_max", &S::sharing_retry_max),
        member("symbolic_links", &S::symbolic_links),
        member("tags", &S::tags),
        member("transfer_threads", &S::transfer_threads),
        member("transport", &S::transport),
        member("watchd", &S::watchd),
        member("write_gid", &S::write_gid),
        member("write_uid", &S::write_uid),
    };
};

// The keys are those of the front-end's flat request and differ from SyncSpec's: "remote_dir" here
// is "path" inside "remote" there. Renaming a key changes the front-end's interface, and a field
// added here also needs a line in to_sync_spec, or its value is read and then dropped.
template <>
struct Record<ov::sync::StartSyncSpec> {
    using S = ov::sync::StartSyncSpec;
    static constexpr std::string_view name = "StartSyncSpec";
    // Has to be declared before members, since the initialiser of a static member sees only what
    // precedes it in the class. The table stores the function, not a name, so each request without
    // one gets its own UUID.
    static std::string fresh_name();
    static constexpr auto members = std::tuple{
        member("name", &S::name).defaulted(&fresh_name),
        member("account_id", &S::account_id),
        member("direction", &S::direction),
        member("local_dir", &S::local_dir),
        member("remote_dir", &S::remote_dir),
        member("remote_user", &S::remote_user),
        member("remote_host", &S::remote_host),
        member("include", &S::include),
        member("exclude", &S::exclude),
        member("reset", &S::reset),
        member("token", &S::token),
        member("remote_password", &S::remote_password),
        member("ignore_delete", &S::ignore_delete),
        member("mode", &S::mode),
        member("tcp_port", &S::tcp_port),
        member("dral_port", &S::dral_port),
        member("local_mount_signature", &S::local_mount_signature),
        member("remote_mount_signature", &S::remote_mount_signature),
        member("local_db_dir", &S::local_db_dir),
        member("client_pubkey", &S::client_pubkey),
        member("remote_private_key", &S::remote_private_key),
        member("tags", &S::tags),
    };
};

}  // namespace foundation::json
