#pragma once
// Lists a local directory tree as one flat list: pre-order, each folder's names sorted by their bytes,
// no link followed below the root, hidden names pruned on request, at most 101 levels and 100,000 entries.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"
#include "foundation/kind_error.hpp"
#include "foundation/json.hpp"
#include "foundation/json_u128.hpp"

namespace dir_walker {

// Directory: a plain folder. File: everything else, links to folders included.
enum class EntryType { File, Directory };

struct DirectoryEntry {
    std::string relative_path;  // components joined by "/", invalid UTF-8 replaced by U+FFFD
    EntryType entry_type = EntryType::File;
    std::uint64_t size = 0;            // 0 for a directory
    foundation::u128 last_modified = 0;  // milliseconds since 1970-01-01 UTC, 0 before it
};

inline constexpr std::uint64_t kMaxDepth = 100;
inline constexpr std::uint64_t kMaxEntries = 100000;

struct WalkOptions {
    std::uint64_t max_depth = kMaxDepth;      // levels below the direct children; capped at 100
    std::uint64_t max_entries = kMaxEntries;  // capped at 100,000
    bool include_hidden = false;              // false: names starting with "." are neither listed nor entered
    std::optional<EntryType> type_filter;
    std::optional<std::string> name_pattern;  // glob matched against each entry's own name
};

enum class WalkErrorKind { PathNotFound, NotADirectory, InvalidPattern };
using WalkError = foundation::TaggedError<WalkErrorKind>;

// Blocks until the walk ends; run it on the blocking pool. Errors only come before the walk starts.
std::expected<std::vector<DirectoryEntry>, WalkError> walk_directory(const std::string& root, const WalkOptions& options);

}  // namespace dir_walker

template <>
struct foundation::json::Enum<dir_walker::EntryType> {
    static constexpr std::string_view name = "EntryType";
    static constexpr auto variants = std::array{
        json::variant("file", dir_walker::EntryType::File, "File"),
        json::variant("directory", dir_walker::EntryType::Directory, "Directory"),
    };
};

template <>
struct foundation::json::Record<dir_walker::DirectoryEntry> {
    static constexpr std::string_view name = "DirectoryEntry";
    static constexpr auto members = std::tuple{
        json::member("relativePath", &dir_walker::DirectoryEntry::relative_path),
        json::member("type", &dir_walker::DirectoryEntry::entry_type),
        json::member("size", &dir_walker::DirectoryEntry::size),
        json::member("lastModified", &dir_walker::DirectoryEntry::last_modified),
    };
};
