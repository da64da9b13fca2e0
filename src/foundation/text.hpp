#pragma once
// Unicode text helpers: case mapping and character classes, independent of the locale.
#include <string>
#include <string_view>

namespace foundation::text {

// Full Unicode lower/upper case mapping. Invalid UTF-8 is returned unchanged.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

// True when every code point is alphabetic or numeric in the Unicode sense, or one of `extra`.
// Returns false for invalid UTF-8.
bool all_alnum_or(std::string_view s, std::string_view extra);

// True when the text holds a control character: C0 (NUL included), DEL, or C1 (U+0080 to U+009F).
bool holds_control(std::string_view s);

}  // namespace foundation::text
