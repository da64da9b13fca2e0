#pragma once
// The records that travel beside a transfer specification or accumulate while it runs, and the
// transfer record made from a prepared draft.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/uuid.hpp"
#include "transfer_exports/secret_text.hpp"
#include "transfer_exports/transfer_spec.hpp"

namespace transfer_exports {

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

struct BandwidthRateProperties {
    std::uint64_t target_rate_cap_kbps = 0;
    std::uint64_t target_rate_kbps = 0;
    bool lock_target_rate_kbps = false;
    friend bool operator==(const BandwidthRateProperties&, const BandwidthRateProperties&) = default;
};

// The desktop client's own options for a transfer, beside its specification.
struct DesktopSpec {
    std::optional<bool> use_absolute_destination_path;
    std::optional<std::string> preview_base64;
    std::optional<foundation::Uuid> authorization_id;
    std::optional<bool> allow_dialogs;

    // In memory only: no reader sets them, no writer writes them.
    std::optional<bool> ignore_rate_settings;  // leave the target rate and cap as requested
    bool desktop_initiated = false;            // queued from the front-end or the packages inbox

    friend bool operator==(const DesktopSpec&, const DesktopSpec&) = default;
};

}  // namespace transfer_exports
