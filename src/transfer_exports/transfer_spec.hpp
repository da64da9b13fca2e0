#pragma once
// The transfer specification: the record that describes one transfer, with its members
// Path and DralProxy, its readers (value and text, object and array forms) and its writers.
#include <cstdint>
#include <expected>
#include <string_view>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/error.hpp"
#include "foundation/json.hpp"

namespace transfer_exports {

enum class Direction { Send, Receive };
enum class ContentProtection { Decrypt, Encrypt };
enum class RatePolicy { Fixed, High, Fair, Low };
enum class ResumePolicy { None, Attributes, SparseChecksum, FullChecksum };

struct Path {
    std::string source;
    std::optional<std::string> destination;
    // In memory only, never in JSON: the text an obfuscated upload makes this entry's remote name from
    // when `source` is not the caller's own text (a checked source sent with its links resolved).
    std::optional<std::string> named_as;
    friend bool operator==(const Path&, const Path&) = default;
};

// The transfer protocol's proxy: all three texts are present whenever the record is.
struct DralProxy {
    std::string url;
    std::string username;
    std::string password;
    friend bool operator==(const DralProxy&, const DralProxy&) = default;
};

// The tag object: text keys to JSON values of any kind and depth; no order is kept.
using Tags = std::unordered_map<std::string, nlohmann::json>;

// Members in declaration order: the order of the array form and of every writer.
struct TransferSpec {
    Direction direction = Direction::Send;
    std::vector<Path> paths;
    std::string remote_host;
    std::string remote_user;
    std::optional<std::string> cipher;
    std::optional<ContentProtection> content_protection;
    std::optional<std::string> content_protection_password;
    std::optional<std::string> cookie;
    std::optional<std::string> client_pubkey;
    std::optional<bool> create_dir;
    std::optional<bool> delete_before_transfer;
    std::optional<bool> delete_source;
    std::optional<std::string> destination_root;
    std::optional<std::string> exclude_newer_than;
    std::optional<std::string> exclude_older_than;
    std::optional<bool> fail_bad_filepass;
    std::optional<std::uint64_t> dral_port;
    std::optional<DralProxy> dral_proxy;
    std::optional<std::string> file_checksum;
    std::optional<bool> http_fallback;
    std::optional<std::uint64_t> http_fallback_port;
    std::optional<bool> lock_rate_policy;
    std::optional<bool> lock_target_rate_kbps;
    std::optional<std::string> move_after_transfer;
    std::optional<std::uint64_t> multi_session;
    std::optional<std::uint64_t> multi_session_threshold;
    bool obfuscate_file_names = false;
    std::optional<std::string> overwrite;
    std::optional<bool> precalculate_job_size;
    std::optional<bool> preserve_access_time;
    std::optional<bool> preserve_creation_time;
    std::optional<std::string> preserve_extended_attrs;
    std::optional<bool> preserve_file_owner_uid;
    std::optional<bool> preserve_file_owner_gid;
    std::optional<bool> preserve_modification_time;
    std::optional<std::string> preserve_remote_extended_attrs;
    std::optional<bool> preserve_source_access_time;
    std::optional<bool> preserve_times;
    std::optional<RatePolicy> rate_policy;
    std::optional<std::string> remote_access_key;
    std::optional<std::string> remote_password;
    std::optional<bool> remove_after_transfer;
    std::optional<bool> remove_empty_directories;
    std::optional<bool> remove_empty_source_dir;
    std::optional<ResumePolicy> resume_policy;
    std::optional<std::uint64_t> retry_duration;
    std::optional<bool> save_before_overwrite;
    std::optional<bool> skip_duplicate_check;
    std::optional<bool> skip_special_files;
    std::optional<std::string> source_root;
    std::optional<std::string> src_base64;
    std::optional<std::uint64_t> ssh_port;
    std::optional<std::string> ssh_private_key;
    std::optional<std::string> ssh_private_key_passphrase;
    std::optional<std::string> ssh_private_key_path;
    std::optional<std::string> ssh_fingerprint;
    std::optional<std::string> symlink_policy;
    std::optional<Tags> tags;
    std::optional<std::string> tags64;
    std::optional<std::uint64_t> target_rate_cap_kbps;
    std::optional<std::uint64_t> target_rate_kbps;
    std::optional<std::string> title;
    std::optional<std::string> token;
    std::optional<bool> use_trunn4;

    // Reads the member form (an object) or the array form (64 elements) from a JSON value.
    static foundation::json::Result<TransferSpec> from_value(const nlohmann::json& value);
    // Reads the same from JSON text; a key given twice is an error, errors carry line and column.
    static foundation::json::Result<TransferSpec> deserialize(std::string_view text);

    // Compact text, members in declaration order, absent optional members left out.
    std::string serialize() const;
    void serialize(std::string& out) const;
    // The value form: the same members, objects ordered by name at every depth.
    std::expected<nlohmann::json, foundation::Error> to_value() const;
    // Indented value form with every secret masked: the only form a specification is logged in.
    std::string redacted_text() const;

    friend bool operator==(const TransferSpec&, const TransferSpec&) = default;
};

// The text that stands in for a secret in logs and in stored requests.
inline constexpr std::string_view kRedacted = "{REDACTED}";

// Masks the secret members of a specification's value form, at every depth.
void redact_value(nlohmann::json& value);

}  // namespace transfer_exports

// A specification formats as its redacted text, so it can't reach a log line any other way.
template <>
struct fmt::formatter<transfer_exports::TransferSpec> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    template <class Ctx>
    auto format(const transfer_exports::TransferSpec& spec, Ctx& ctx) const {
        const std::string text = spec.redacted_text();
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};
