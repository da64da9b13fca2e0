#pragma once
// Turning events into lines: time, padded level, span prefix, target, message and fields.
#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include "telemetry/telemetry.hpp"

namespace telemetry::format {

// "%Y-%m-%d %H:%M:%S%.3f" in local time.
void append_time(std::string& out, std::chrono::system_clock::time_point t);
// "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_text(Level level) noexcept;
// Quoted with escapes (\" \\ \n \r \t \0 and \u{..} for other control characters).
void append_quoted(std::string& out, std::string_view text);
void append_value(std::string& out, const FieldValue& value);
// Two decimals under 10, one under 100, none from 100; units ns, µs, ms, s.
std::string duration(std::chrono::nanoseconds d);

// Appends "name=value" pairs separated by single blanks (with a leading blank when `leading`).
void append_fields(std::string& out, std::initializer_list<Field> fields, bool colour, bool leading);
// "name{fields}:" of one span.
void append_span(std::string& out, std::string_view name, const std::string& rendered_fields, bool colour);

// One whole line ending in a line feed.
std::string line(std::chrono::system_clock::time_point t, Level level, std::string_view span_prefix,
                 std::string_view target, std::string_view message, std::initializer_list<Field> fields,
                 bool colour);

}  // namespace telemetry::format
