#pragma once
// Control characters written as text, so that outside text keeps to one line.
#include <cstddef>
#include <string>
#include <string_view>

namespace foundation::debug {

// Appends the escape of a control character (C0 or DEL) as `quoted` writes it: \n \r \t \0, else \u{..}.
// False, with nothing appended, for any other byte.
bool control_escape(std::string& out, unsigned char c);

// Appends the escape \u{..} of the character starting at p when it is a C1 control (U+0080 to U+009F),
// a line or paragraph separator (U+2028, U+2029) or a bidirectional control (U+202A to U+202E, U+2066
// to U+2069, and the marks U+200E, U+200F and U+061C), and answers its length in bytes; 0, with
// nothing appended, for any other character.
std::size_t format_control_escape(std::string& out, const char* p, const char* end);

// The text unquoted on one line: control characters (C0, DEL and the characters above) escaped as
// `quoted` does, bytes that are not UTF-8 as \xNN; quotes and backslashes stay as they are.
void one_line(std::string& out, std::string_view s);

}  // namespace foundation::debug
