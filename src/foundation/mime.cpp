/*
 * Answers which MIME type a file name suggests, by searching a table that is compiled in and
 * sorted by extension. A path is first cut down to its extension, which is then looked up by
 * binary search, and any step that finds nothing ends in the generic octet-stream type. Nothing is
 * allocated or changed, so results are views into the static table or into the caller's own path.
 */
#include "foundation/mime.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "foundation/utf8.hpp"

namespace foundation::mime {
namespace {

constexpr Row kRows[] = {
#include "foundation/mime_types.inc"
};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares a table extension (lower case) with a lookup key under ASCII case folding.
int compare_folded(std::string_view row, std::string_view key) {
    std::size_t n = std::min(row.size(), key.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Compared as unsigned, so that bytes above 127 sort after ASCII whether or not char is
        // signed.
        auto a = static_cast<unsigned char>(row[i]);
        auto b = static_cast<unsigned char>(ascii_lower(key[i]));
        if (a != b) return a < b ? -1 : 1;
    }
    if (row.size() == key.size()) return 0;
    return row.size() < key.size() ? -1 : 1;
}

}  // namespace

std::span<const Row> table() { return kRows; }

std::span<const Row> rows_for_extension(std::string_view extension) {
    // The binary search holds only while the rows are in the order compare_folded defines; equal
    // extensions must be neighbours for the scan below to collect them.
    auto lo = std::lower_bound(std::begin(kRows), std::end(kRows), extension,
                               [](const Row& r, std::string_view k) { return compare_folded(r.extension, k) < 0; });
    auto hi = lo;
    while (hi != std::end(kRows) && compare_folded(hi->extension, extension) == 0) ++hi;
    return {lo, hi};
}

std::optional<std::string_view> type_for_extension(std::string_view extension) {
    auto rows = rows_for_extension(extension);
    if (rows.empty()) return std::nullopt;
    return rows.front().type;
}

std::optional<std::string_view> extension_of(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    // A name like ".profile" has no extension, while "notes." has an empty one.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    // The last dot of ".." is at index 1, so the test above lets it through.
    if (name == "..") return std::nullopt;
    if (!valid_utf8(name)) return std::nullopt;
    return name.substr(dot + 1);
}

std::string_view type_for_path(std::string_view path) {
    auto ext = extension_of(path);
    if (!ext) return octet_stream;
    return type_for_extension(*ext).value_or(octet_stream);
}

}  // namespace foundation::mime
