/*
 * Maps the transfer model's enums and records to JSON for the generic reader and writer of
 * foundation/json.hpp. Most types need only a table that pairs JSON texts with enum values, or
 * keys with member pointers. File statuses, the two maps of statistics and the stored add time
 * have read, write and to_value written by hand instead, and there a change to one usually needs
 * the same change in the others. These are template specializations, so they must be visible
 * before code first uses the templates for these types. A changed key or text also changes which
 * existing JSON can still be read.
 */
#pragma once
// JSON descriptions of the transfer specification model's records. Include this header where a
// record nests one of them (for example the persisted transfer record holding a specification).
#include <tuple>

#include "foundation/json.hpp"
#include "foundation/uuid.hpp"
#include "transfer_exports/transfer.hpp"
#include "transfer_exports/transfer_properties.hpp"
#include "transfer_exports/transfer_spec.hpp"

namespace foundation::json {

template <>
struct Enum<transfer_exports::Direction> {
    static constexpr std::string_view name = "Direction";
    // The array's type and length are deduced from the list, so a new value needs only its own
    // entry, but each entry must have the same type.
    static constexpr auto variants = std::array{
        variant("send", transfer_exports::Direction::Send, "Send"),
        variant("receive", transfer_exports::Direction::Receive, "Receive"),
    };
};

// Decrypt on a download makes draft preparation set fail_bad_filepass when the specification
// leaves it unset.
template <>
struct Enum<transfer_exports::ContentProtection> {
    static constexpr std::string_view name = "ContentProtection";
    static constexpr auto variants = std::array{
        variant("decrypt", transfer_exports::ContentProtection::Decrypt, "Decrypt"),
        variant("encrypt", transfer_exports::ContentProtection::Encrypt, "Encrypt"),
    };
};

template <>
struct Enum<transfer_exports::RatePolicy> {
    static constexpr std::string_view name = "RatePolicy";
    static constexpr auto variants = std::array{
        variant("fixed", transfer_exports::RatePolicy::Fixed, "Fixed"),
        variant("high", transfer_exports::RatePolicy::High, "High"),
        variant("fair", transfer_exports::RatePolicy::Fair, "Fair"),
        variant("low", transfer_exports::RatePolicy::Low, "Low"),
    };
};

// When a specification names no policy, draft preparation fills in SparseChecksum, so
// "sparse_checksum" can appear in JSON though the caller never sent it.
template <>
struct Enum<transfer_exports::ResumePolicy> {
    static constexpr std::string_view name = "ResumePolicy";
    static constexpr auto variants = std::array{
        variant("none", transfer_exports::ResumePolicy::None, "None"),
        variant("attributes", transfer_exports::ResumePolicy::Attributes, "Attributes"),
        variant("sparse_checksum", transfer_exports::ResumePolicy::SparseChecksum, "SparseChecksum"),
        variant("full_checksum", transfer_exports::ResumePolicy::FullChecksum, "FullChecksum"),
    };
};

// A file's status is judged as a whole value, by the same rules from text and from a value:
// a text, or a map of one text to null; other maps and other kinds have their own messages.
template <>
struct Codec<transfer_exports::FileStatus> {
    // One table serves both directions: match searches it by text and text_of by status. Its
    // length is written out here and its entries are listed again by index in match's error
    // message, so a new status has to be added in all of these places.
    static constexpr std::array<std::pair<std::string_view, transfer_exports::FileStatus>, 4> texts{{
        {"failed", transfer_exports::FileStatus::Failed},
        {"skipped", transfer_exports::FileStatus::Skipped},
        {"finished", transfer_exports::FileStatus::Finished},
        {"running", transfer_exports::FileStatus::Running},
    }};

    template <class In>
    static void match(In& in, std::string_view text, transfer_exports::FileStatus& out) {
        // The comparison is exact, so "Failed" is not "failed" and ends in the unknown variant
        // message.
        for (const auto& [t, v] : texts) {
            if (t == text) {
                out = v;
                return;
            }
        }
        in.fail(msg::unknown_variant(text, {texts[0].first, texts[1].first, texts[2].first, texts[3].first}));
    }
    // The checks rely on fail not returning, since each following line takes the condition before
    // it as met: begin() is used only after the size was found to be 1. Both "failed" and
    // {"failed": null} give Failed, while {} and a map of two keys are refused.
    template <class In>
    static void read(In& in, transfer_exports::FileStatus& out) {
        const nlohmann::json v = in.value();
        if (v.is_string()) return match(in, v.get_ref<const std::string&>(), out);
        if (!v.is_object()) in.fail(msg::invalid_type(msg::found_value(v), "string or map"));
        if (v.size() != 1) in.fail(msg::invalid_value("map", "map with a single key"));
        // The key is judged before its value, so {"done": 1} is reported as an unknown variant and
        // {"failed": 1} as a wrong type.
        match(in, v.begin().key(), out);
        if (!v.begin()->is_null()) in.fail(msg::invalid_type(msg::found_value(*v.begin()), "unit"));
    }
    static std::string_view text_of(transfer_exports::FileStatus status) {
        for (const auto& [t, v] : texts)
            if (v == status) return t;
        // Reached only by a status that has no entry in the table, so writing still yields a text
        // that read accepts.
        return "running";
    }
    static void write(Writer& w, transfer_exports::FileStatus status) { w.string(text_of(status)); }
    static nlohmann::json to_value(transfer_exports::FileStatus status) { return std::string(text_of(status)); }
};

template <>
struct Record<transfer_exports::Path> {
    using T = transfer_exports::Path;
    static constexpr std::string_view name = "Path";
    // A tuple, not an array, because pointers to members of different types are themselves of
    // different types.
    static constexpr auto members = std::tuple{
        member("source", &T::source),
        member("destination", &T::destination),
    };
    // Fields named here have no JSON key, so a named_as set in memory is lost when a path goes out
    // to JSON and is read back.
    static constexpr auto unlisted = std::tuple{&T::named_as};
};

template <>
struct Record<transfer_exports::DralProxy> {
    using T = transfer_exports::DralProxy;
    static constexpr std::string_view name = "DralProxy";
    // The password is an ordinary key here, so the JSON of a specification with a proxy includes
    // it.
    static constexpr auto members = std::tuple{
        member("url", &T::url),
        member("username", &T::username),
        member("password", &T::password),
    };
};

template <>
struct Record<transfer_exports::TransferSpec> {
    using T = transfer_exports::TransferSpec;
    static constexpr std::string_view name = "TransferSpec";
    // Keys match the field names; an alias is a second spelling that is accepted on reading, while
    // writing uses the first. Passwords, tokens and private keys are listed like the rest, because
    // this JSON is the full specification; code that wants them kept apart has to take them out of
    // the object before it is written. multi_session_threshold is in bytes, unlike the desktop
    // setting it may come from, which counts thousands.
    static constexpr auto members = std::tuple{
        member("direction", &T::direction),
        member("paths", &T::paths),
        member("remote_host", &T::remote_host),
        member("remote_user", &T::remote_user),
        member("cipher", &T::cipher),
        member("content_protection", &T::content_protection),
        member("content_protection_password", &T::content_protection_password).alias("content_protection_passphrase"),
        member("cookie", &T::cookie),
        member("client_pubkey", &T::client_pubkey),
        member("create_dir", &T::create_dir),
        member("delete_before_transfer", &T::delete_before_transfer),
        member("delete_source", &T::delete_source),
        member("destination_root", &T::destination_root),
        member("exclude_newer_than", &T::exclude_newer_than),
        member("exclude_older_than", &T::exclude_older_than),
        member("fail_bad_filepass", &T::fail_bad_filepass),
        member("dral_port", &T::dral_port),
        member("dral_proxy", &T::dral_proxy),
        member("file_checksum", &T::file_checksum),
        member("http_fallback", &T::http_fallback),
        member("http_fallback_port", &T::http_fallback_port),
        member("lock_rate_policy", &T::lock_rate_policy),
        member("lock_target_rate_kbps", &T::lock_target_rate_kbps).alias("lock_target_rate"),
        member("move_after_transfer", &T::move_after_transfer),
        member("multi_session", &T::multi_session),
        member("multi_session_threshold", &T::multi_session_threshold),
        member("obfuscate_file_names", &T::obfuscate_file_names).defaulted(),
        member("overwrite", &T::overwrite).alias("overwrite_policy"),
        member("precalculate_job_size", &T::precalculate_job_size),
        member("preserve_access_time", &T::preserve_access_time),
        member("preserve_creation_time", &T::preserve_creation_time),
        member("preserve_extended_attrs", &T::preserve_extended_attrs),
        member("preserve_file_owner_uid", &T::preserve_file_owner_uid),
        member("preserve_file_owner_gid", &T::preserve_file_owner_gid),
        member("preserve_modification_time", &T::preserve_modification_time),
        member("preserve_remote_extended_attrs", &T::preserve_remote_extended_attrs),
        member("preserve_source_access_time", &T::preserve_source_access_time),
        member("preserve_times", &T::preserve_times),
        member("rate_policy", &T::rate_policy),
        member("remote_access_key", &T::remote_access_key),
        member("remote_password", &T::remote_password),
        member("remove_after_transfer", &T::remove_after_transfer),
        member("remove_empty_directories", &T::remove_empty_directories),
        member("remove_empty_source_dir", &T::remove_empty_source_dir),
        member("resume_policy", &T::resume_policy).alias("resume"),
        member("retry_duration", &T::retry_duration),
        member("save_before_overwrite", &T::save_before_overwrite).alias("save-before-overwrite"),
        member("skip_duplicate_check", &T::skip_duplicate_check),
        member("skip_special_files", &T::skip_special_files),
        member("source_root", &T::source_root),
        member("src_base64", &T::src_base64),
        member("ssh_port", &T::ssh_port),
        member("ssh_private_key", &T::ssh_private_key),
        member("ssh_private_key_passphrase", &T::ssh_private_key_passphrase),
        member("ssh_private_key_path", &T::ssh_private_key_path),
        member("ssh_fingerprint", &T::ssh_fingerprint).alias("sshfp"),
        member("symlink_policy", &T::symlink_policy),
        member("tags", &T::tags),
        member("tags64", &T::tags64),
        member("target_rate_cap_kbps", &T::target_rate_cap_kbps),
        member("target_rate_kbps", &T::target_rate_kbps),
        member("title", &T::title),
        member("token", &T::token),
        member("use_trunn4", &T::use_trunn4),
    };
};

template <>
struct Record<transfer_exports::FileError> {
    using T = transfer_exports::FileError;
    static constexpr std::string_view name = "FileError";
    static constexpr auto members = std::tuple{
        member("code", &T::code),
        member("description", &T::description),
    };
};

// The nested error and status go through their own descriptions above, so a status text outside
// that table makes the reading of the whole statistic fail.
template <>
struct Record<transfer_exports::FileStat> {
    using T = transfer_exports::FileStat;
    static constexpr std::string_view name = "FileStat";
    static constexpr auto members = std::tuple{
        member("file", &T::file),
        member("dral_file_id", &T::dral_file_id).defaulted(),
        member("bytes_written", &T::bytes_written),
        member("bytes_expected", &T::bytes_expected),
        member("elapsed_usec", &T::elapsed_usec),
        member("error", &T::error),
        member("status", &T::status),
    };
};

template <>
struct Record<transfer_exports::SessionStat> {
    using T = transfer_exports::SessionStat;
    static constexpr std::string_view name = "SessionStat";
    static constexpr auto members = std::tuple{
        member("pre_transfer_bytes", &T::pre_transfer_bytes),
    };
};

// The keys are those of the specification's rate fields, but without its alias: "lock_target_rate"
// is accepted for a specification and is not a name of this record.
template <>
struct Record<transfer_exports::BandwidthRateProperties> {
    using T = transfer_exports::BandwidthRateProperties;
    static constexpr std::string_view name = "BandwidthRateProperties";
    static constexpr auto members = std::tuple{
        member("target_rate_cap_kbps", &T::target_rate_cap_kbps),
        member("target_rate_kbps", &T::target_rate_kbps),
        member("lock_target_rate_kbps", &T::lock_target_rate_kbps),
    };
};

template <>
struct Record<transfer_exports::DesktopSpec> {
    using T = transfer_exports::DesktopSpec;
    static constexpr std::string_view name = "DesktopSpec";
    static constexpr auto members = std::tuple{
        member("use_absolute_destination_path", &T::use_absolute_destination_path),
        member("preview_base64", &T::preview_base64),
        member("authorization_id", &T::authorization_id),
        member("allow_dialogs", &T::allow_dialogs),
    };
    // ignore_rate_settings makes draft preparation leave the rates alone. As it has no key, a
    // DesktopSpec read back from JSON does not bring it along, and code that prepares a draft from
    // one must set it again.
    static constexpr auto unlisted = std::tuple{&T::ignore_rate_settings, &T::desktop_initiated};  // in memory only
};

// FileStats: one object, entries in map order; a repeated key replaces the earlier value where
// it stands. Each value is read as it comes, so a member repeated inside one is still refused.
template <>
struct Codec<transfer_exports::FileStats> {
    template <class In>
    static void read(In& in, transfer_exports::FileStats& out) {
        // Entries gather in a local map that is moved into out at the end, so a failure part of
        // the way leaves the caller's map as it was.
        transfer_exports::FileStats stats;
        in.object(
            [&](std::string_view key) {
                // The key is only a view, so it is copied before the value is read, as reading on
                // may reuse the text it points to.
                std::string k(key);
                transfer_exports::FileStat stat;
                in.read(stat);
                // Keys a, b, a in the input leave two entries, a with its second value and then b.
                stats.insert(std::move(k), std::move(stat));
            },
            "struct FileStats");
        out = std::move(stats);
    }
    static void write(Writer& w, const transfer_exports::FileStats& stats) {
        w.begin_object();
        // Follows the map's own order, which keeps the files in sequence in the text.
        for (const auto& [key, stat] : stats) {
            w.key(key);
            w.write(stat);
        }
        w.end_object();
    }
    static nlohmann::json to_value(const transfer_exports::FileStats& stats) {
        nlohmann::json out = nlohmann::json::object();
        // A plain nlohmann::json object sorts its keys, so the map's order is not kept here:
        // entries b, a are written in that order by write but stand as a, b in this value. The
        // json:: prefix is needed because this function's own name hides the namespace's to_value.
        for (const auto& [key, stat] : stats) out[key] = json::to_value(stat);
        return out;
    }
};

// SessionStats: one object without order; a repeated key keeps the later value.
template <>
struct Codec<transfer_exports::SessionStats> {
    template <class In>
    static void read(In& in, transfer_exports::SessionStats& out) {
        transfer_exports::SessionStats stats;
        in.object(
            [&](std::string_view key) {
                // Copied before the value is read, for the same reason as in FileStats.
                std::string k(key);
                transfer_exports::SessionStat stat;
                in.read(stat);
                // Assigning on a repeated key is what lets the later value win; a plain insert of
                // a standard map would keep the first.
                stats.insert_or_assign(std::move(k), stat);
            },
            "struct SessionStats");
        out = std::move(stats);
    }
    static void write(Writer& w, const transfer_exports::SessionStats& stats) {
        w.begin_object();
        // The map has no fixed order, so two equal maps may be written as different texts; compare
        // the values from to_value, not the text.
        for (const auto& [key, stat] : stats) {
            w.key(key);
            w.write(stat);
        }
        w.end_object();
    }
    static nlohmann::json to_value(const transfer_exports::SessionStats& stats) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [key, stat] : stats) out[key] = json::to_value(stat);
        return out;
    }
};

// The stored status: exact texts, New written "initiating" (Initiating comes first, so that text
// reads back as Initiating), "new" still read as New, any other text read as Unknown.
template <>
struct Enum<transfer_exports::TransferStatus> {
    using S = transfer_exports::TransferStatus;
    static constexpr std::string_view name = "TransferStatus";
    static constexpr EnumStyle style = EnumStyle::lenient;
    // A text outside the table does not stop a record from loading, but it isn't remembered
    // either: "archived" is read as Unknown and is written as "unknown" at the next save.
    static constexpr S fallback = S::Unknown;
    // New does not survive a save and a load: "new" is read as New, written as "initiating", and
    // read from then on as Initiating. Code that loads a record therefore can't use New to tell
    // that a transfer has not begun.
    static constexpr auto variants = std::array{
        variant("cancelled", S::Cancelled, "Cancelled"),
        variant("completed", S::Completed, "Completed"),
        variant("failed", S::Failed, "Failed"),
        variant("initiating", S::Initiating, "Initiating"),
        variant("initiating", S::New, "New").alias("new"),
        variant("orphaned", S::Orphaned, "Orphaned"),
        variant("paused", S::Paused, "Paused"),
        variant("queued", S::Queued, "Queued"),
        variant("running", S::Running, "Running"),
        variant("unknown", S::Unknown, "Unknown"),
        variant("willretry", S::WillRetry, "WillRetry"),
    };
};

template <>
struct Record<transfer_exports::FileCounts> {
    using T = transfer_exports::FileCounts;
    static constexpr std::string_view name = "FileCounts";
    static constexpr auto members = std::tuple{
        member("attempted", &T::attempted),
        member("completed", &T::completed),
        member("failed", &T::failed),
        member("skipped", &T::skipped),
    };
};

// The add time is kept in milliseconds in memory and stored in microseconds.
struct StoredAddTime {
    template <class In>
    static void read(In& in, std::int64_t& out) {
        std::int64_t usec = 0;
        in.read(usec);
        // The division drops the part below a millisecond: 1,700,000,000,123,456 is held as
        // 1,700,000,000,123 and written back as 1,700,000,000,123,000. After that first pass the
        // stored number no longer changes.
        out = usec / 1000;
    }
    // The product must fit in 64 bits, which holds for up to 9,223,372,036,854,775 milliseconds; a
    // value that came from read is within that range.
    static void write(Writer& w, const std::int64_t& ms) { w.integer(static_cast<std::int64_t>(ms * 1000)); }
    // Has to scale by the same factor as write, or the value form and the text form of one record
    // would disagree by a thousand.
    static nlohmann::json to_value(const std::int64_t& ms) { return ms * 1000; }
};

// The stored form of a transfer record (the secrets and the run-time samples stay out of it).
template <>
struct Record<transfer_exports::TransferProperties> {
    using T = transfer_exports::TransferProperties;
    static constexpr std::string_view name = "TransferProperties";
    // add_time_usec alone goes through a converter; end_time_usec is stored as the very number
    // held in memory. input_spec uses the specification's table, which does list passwords and
    // keys, so they must already be out of that object when the record is saved; leaving secrets
    // unlisted below does not remove them from input_spec. A status text that isn't recognized
    // loads as Unknown, whereas one inside file_stats fails the load.
    static constexpr auto members = std::tuple{
        member("bytes_expected", &T::bytes_expected),
        member("bytes_written", &T::bytes_written),
        member("calc_rate_kbps", &T::calc_rate_kbps),
        member("current_file", &T::current_file),
        member("destination_root", &T::destination_root),
        member("elapsed_usec", &T::elapsed_usec),
        member("add_time_usec", &T::add_time_usec).defaulted().with<StoredAddTime>(),
        member("end_time_usec", &T::end_time_usec),
        member("error_code", &T::error_code).write_null(),
        member("error_desc", &T::error_desc).write_null(),
        member("file_counts", &T::file_counts),
        member("input_spec", &T::input_spec),
        member("status", &T::status),
        member("id", &T::id),
        member("app_id", &T::app_id),
        member("desktop_settings", &T::desktop_settings),
        member("progress", &T::progress),
        member("bandwidth_rate", &T::bandwidth_rate),
        member("file_stats", &T::file_stats),
        member("session_data", &T::session_data),
        member("previous_status", &T::previous_status),
        member("has_encrypted_files", &T::has_encrypted_files).write_null(),
    };
    // Kept apart from the stored form: the secrets, and the rate samples, announced files and checked
    // paths of this run.
    static constexpr auto unlisted = std::tuple{&T::secrets, &T::measurement_pairs, &T::bitrate_history, &T::session_files,
                                                &T::checked_paths, &T::run_authorized};
};

}  // namespace foundation::json
