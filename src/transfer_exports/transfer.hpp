#pragma once
// The records that travel beside a transfer specification or accumulate while it runs: file and
// session statistics, rate settings and the desktop options, with their JSON forms.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/json.hpp"
#include "foundation/uuid.hpp"
#include "foundation/secret_text.hpp"
#include "transfer_exports/transfer_spec.hpp"

namespace transfer_exports {

using Uuid = foundation::Uuid;

struct FileError {
    std::int64_t code = 0;
    std::string description;
    friend bool operator==(const FileError&, const FileError&) = default;
};

enum class FileStatus { Failed, Skipped, Finished, Running };

struct FileStat {
    std::string file;
    std::string dral_file_id;
    std::int64_t bytes_written = 0;
    std::int64_t bytes_expected = 0;
    std::int64_t elapsed_usec = 0;
    std::optional<FileError> error;
    FileStatus status = FileStatus::Running;

    // One compact object, members in declaration order, "error" only when present.
    std::string serialize() const;
    friend bool operator==(const FileStat&, const FileStat&) = default;
};

// Every file of a transfer keyed by path, in the order the files were first reported.
class FileStats {
public:
    using Entry = std::pair<std::string, FileStat>;

    // A key already present keeps its place and takes the new value.
    void insert(std::string key, FileStat value);
    const FileStat* find(std::string_view key) const;
    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    const std::vector<Entry>& entries() const noexcept { return entries_; }

    static foundation::json::Result<FileStats> deserialize(std::string_view text);
    std::string serialize() const;
    auto begin() const noexcept { return entries_.begin(); }
    auto end() const noexcept { return entries_.end(); }

    friend bool operator==(const FileStats&, const FileStats&) = default;

private:
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t> index_;
};

struct SessionStat {
    std::int64_t pre_transfer_bytes = 0;
    friend bool operator==(const SessionStat&, const SessionStat&) = default;
};

// Per daemon session; the order of entries carries no meaning.
using SessionStats = std::unordered_map<std::string, SessionStat>;
foundation::json::Result<SessionStats> deserialize_session_stats(std::string_view text);
std::string serialize_session_stats(const SessionStats& stats);

struct BandwidthRateProperties {
    std::uint64_t target_rate_cap_kbps = 0;
    std::uint64_t target_rate_kbps = 0;
    bool lock_target_rate_kbps = false;

    static foundation::json::Result<BandwidthRateProperties> deserialize(std::string_view text);
    std::string serialize() const;
    friend bool operator==(const BandwidthRateProperties&, const BandwidthRateProperties&) = default;
};

// The desktop client's own options for a transfer, beside its specification.
struct DesktopSpec {
    std::optional<bool> use_absolute_destination_path;
    std::optional<std::string> preview_base64;
    std::optional<Uuid> authorization_id;
    std::optional<bool> allow_dialogs;

    // In memory only: no reader sets them, no writer writes them.
    std::optional<bool> ignore_rate_settings;  // leave the target rate and cap as requested
    bool desktop_initiated = false;            // queued from the front-end or the packages inbox

    static foundation::json::Result<DesktopSpec> deserialize(std::string_view text);
    static foundation::json::Result<DesktopSpec> from_value(const nlohmann::json& value);
    std::string serialize() const;
    nlohmann::json to_value() const;

    friend bool operator==(const DesktopSpec&, const DesktopSpec&) = default;
};

// The members of a transfer's JSON that carry its identity, specification and desktop options.
// Each appends "," unless first, the name, ":" and the value, and marks the object as having members.
namespace TransferJson {
void serialize_uuid(foundation::json::ObjectWriter& object, std::string_view uuid);
void serialize_transfer_spec(foundation::json::ObjectWriter& object, const TransferSpec& spec);
void serialize_desktop_settings(foundation::json::ObjectWriter& object, const DesktopSpec& desktop);

// The member texts, for writers into a buffer that may refuse a write.
std::string uuid_member(bool& has_members, std::string_view uuid);
std::string transfer_spec_member(bool& has_members, const TransferSpec& spec);
std::string desktop_settings_member(bool& has_members, const DesktopSpec& desktop);

// Into a sink whose write(std::string_view) returns a std::expected: the first refusal ends the
// write and is returned unchanged.
template <class Sink>
auto serialize_uuid_rpc(bool& has_members, std::string_view uuid, Sink& sink) {
    return sink.write(uuid_member(has_members, uuid));
}
template <class Sink>
auto serialize_transfer_spec_rpc(bool& has_members, const TransferSpec& spec, Sink& sink) {
    return sink.write(transfer_spec_member(has_members, spec));
}
template <class Sink>
auto serialize_desktop_settings_rpc(bool& has_members, const DesktopSpec& desktop, Sink& sink) {
    return sink.write(desktop_settings_member(has_members, desktop));
}
}  // namespace TransferJson

}  // namespace transfer_exports
