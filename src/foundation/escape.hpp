#pragma once
// Control characters written as text, so that outside text keeps to one line.
#include <string>
#include <string_view>

namespace foundation::debug {

// Appends the escape of a control character (C0 or DEL) as `quoted` writes it: \n \r \t \0, else \u{..}.
// False, with nothing appended, for any other byte.
bool control_escape(std::string& out, unsigned char c);

// The text unquoted on one line: control characters escaped as `quoted` does, bytes that are not
// UTF-8 as \xNN; quotes and backslashes stay as they are.
void one_line(std::string& out, std::string_view s);

}  // namespace foundation::debug
