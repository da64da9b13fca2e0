#pragma once
// MIME types by file-name extension, from a table compiled into the program (Debian's media-types
// list, see scripts/gen-mime-table.py). Several types per extension are possible; the first wins.
#include <optional>
#include <span>
#include <string_view>

namespace foundation::mime {

inline constexpr std::string_view octet_stream = "application/octet-stream";
inline constexpr std::string_view directory = "inode/directory";

struct Row {
    std::string_view extension;  // lower case, without the dot
    std::string_view type;
};

// Every type listed for the extension, first-listed first; empty when unknown. ASCII case is ignored.
std::span<const Row> rows_for_extension(std::string_view extension);
// The first type listed for the extension, ASCII case ignored.
std::optional<std::string_view> type_for_extension(std::string_view extension);
// The extension of a path text: what follows the last dot of the last "/"-separated component;
// none when that component has no dot, its only dot is its first character, or it is not UTF-8.
std::optional<std::string_view> extension_of(std::string_view path);
// The type that the path's extension suggests, "application/octet-stream" when it suggests none.
std::string_view type_for_path(std::string_view path);
// The whole table, sorted by extension.
std::span<const Row> table();

}  // namespace foundation::mime
