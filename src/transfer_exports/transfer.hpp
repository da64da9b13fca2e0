#pragma once
// The records that travel beside a transfer specification or accumulate while it runs: file and
// session statistics, rate settings and the desktop options, with their JSON forms.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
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
//
// A value with copy semantics whose copies share their storage: the entries sit in an immutable
// tree of 32-way nodes held by shared pointers, so a copy costs a few pointer copies whatever the
// number of files, and a change copies only the nodes on the path to the changed entry (the other
// copies keep seeing what they saw). The index from path to position is shared by the copies of
// one line of changes and only grows; a copy that adds a path after another copy did gets an index
// of its own. The expected bytes of all entries are kept as a running sum.
class FileStats {
public:
    // One entry as stored: its key and its statistics.
    using Entry = std::pair<const std::string&, const FileStat&>;

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using reference = Entry;
        const_iterator() = default;
        Entry operator*() const;
        const_iterator& operator++();
        const_iterator operator++(int) {
            auto old = *this;
            ++*this;
            return old;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }

    private:
        friend class FileStats;
        const_iterator(const FileStats* stats, std::size_t at);
        const FileStats* stats_ = nullptr;
        std::size_t at_ = 0;
        const void* leaf_ = nullptr;  // the leaf holding `at_`, looked up once per 32 entries
    };

    // The entries by position, for readers that index or page.
    class EntriesView {
    public:
        explicit EntriesView(const FileStats& stats) : stats_(&stats) {}
        Entry operator[](std::size_t i) const { return stats_->at(i); }
        Entry front() const { return stats_->at(0); }
        std::size_t size() const noexcept { return stats_->size(); }
        const_iterator begin() const { return stats_->begin(); }
        const_iterator end() const { return stats_->end(); }

    private:
        const FileStats* stats_;
    };

    FileStats() = default;
    FileStats(const FileStats&) = default;
    FileStats& operator=(const FileStats&) = default;
    FileStats(FileStats&& o) noexcept { *this = std::move(o); }
    FileStats& operator=(FileStats&& o) noexcept {
        root_ = std::exchange(o.root_, nullptr);
        size_ = std::exchange(o.size_, 0);
        shift_ = std::exchange(o.shift_, 0);
        bytes_expected_sum_ = std::exchange(o.bytes_expected_sum_, 0);
        index_ = std::exchange(o.index_, nullptr);
        return *this;
    }

    // A key already present keeps its place and takes the new value.
    void insert(std::string key, FileStat value);
    const FileStat* find(std::string_view key) const;
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // The entry at a position of the stored order; the position must be below size().
    Entry at(std::size_t i) const;
    EntriesView entries() const noexcept { return EntriesView(*this); }
    // The sum of bytes_expected over all entries.
    std::int64_t bytes_expected_sum() const noexcept { return bytes_expected_sum_; }

    static foundation::json::Result<FileStats> deserialize(std::string_view text);
    std::string serialize() const;
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, size_); }
    // From a position of the stored order (end() when past the last entry).
    const_iterator from(std::size_t i) const { return const_iterator(this, i < size_ ? i : size_); }

    // Same keys with the same values in the same order.
    friend bool operator==(const FileStats& a, const FileStats& b);

    struct Item;
    struct Node;
    struct Index;

private:
    const Item& item(std::size_t i) const;
    const Node& leaf_of(std::size_t i) const;
    void assign(std::size_t i, std::shared_ptr<const Item> item);
    std::size_t position_of(std::string_view key, std::uint64_t hash) const;  // size_ when absent
    void index_new_key(std::uint64_t hash);

    std::shared_ptr<Node> root_;
    std::size_t size_ = 0;
    unsigned shift_ = 0;  // bits of a position consumed above the leaves
    std::int64_t bytes_expected_sum_ = 0;
    std::shared_ptr<Index> index_;
};

struct SessionStat {
    std::int64_t pre_transfer_bytes = 0;
    friend bool operator==(const SessionStat&, const SessionStat&) = default;
};

// Per daemon session; the order of entries carries no meaning.
using SessionStats = std::unordered_map<std::string, SessionStat>;
// Per daemon session, the files the daemon announced for it before it ran (at least 1 each).
using SessionFiles = std::unordered_map<std::string, std::int64_t>;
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
