#pragma once
// Small text helpers of the settings: Unicode case mapping and the derived debug quoting.
#include <string>
#include <string_view>

namespace user_settings::text {

// Full Unicode lower/upper case mapping, locale-independent. Invalid UTF-8 is returned unchanged.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

// A quoted debug string: quotes and backslashes escaped with a backslash, control characters escaped.
std::string debug_quote(std::string_view s);

// True when every code point is alphabetic or numeric in the Unicode sense, or one of `extra`.
// Returns false for invalid UTF-8.
bool all_alnum_or(std::string_view s, std::string_view extra);

}  // namespace user_settings::text
