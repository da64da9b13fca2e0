#pragma once
// UTF-8 helpers shared by every component.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace foundation {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool valid_utf8(std::string_view s) noexcept;

// The text with each ill-formed part replaced by U+FFFD: a sequence cut off before its end (by the
// end of the text or by a byte that cannot continue it) becomes one U+FFFD, and every byte that
// cannot start a sequence becomes one of its own. Well-formed text comes back unchanged.
std::string lossy_utf8(std::string_view s);
std::string lossy_utf8(std::string&& s);
std::string lossy_utf8(const char* s);
inline std::string lossy_utf8(const std::string& s) { return lossy_utf8(std::string_view(s)); }

// A local path as UTF-8 text (U+FFFD for what is not valid UTF-8).
std::string path_text(const std::filesystem::path& path);

// The one well-formedness check: the length of the sequence starting at p (1 for ASCII), or 0 when
// the bytes there are not a well-formed sequence (or p == end). Every reader goes through it.
std::size_t utf8_sequence_length(const char* p, const char* end) noexcept;

// Appends s, writing every byte that is not part of a well-formed sequence as \xNN (upper-case hex),
// so that outside bytes never reach a log line raw.
void append_escaped_utf8(std::string& out, std::string_view s);

inline void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace foundation
