/*
 * Renders log events as text, with or without terminal colours. line puts together a whole event:
 * time, level, span prefix, target, message and fields, each piece appended to one growing string.
 * The span prefix arrives already rendered, and append_span writes a single span in the matching
 * style. The only state kept between calls is the per-thread time text in append_time.
 */
#include "telemetry/format.hpp"

#include "foundation/debug.hpp"
#include "foundation/escape.hpp"

#include <cmath>
#include <ctime>

#include <fmt/format.h>

namespace telemetry::format {

namespace {
// Reset ends all active styles, not just the latest, so styles cannot be nested: after each reset
// the next piece must switch its own style on again.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level l) {
    switch (l) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        case Level::Trace: return "\x1b[35m";
    }
    return "";
}

void dim(std::string& out, std::string_view text, bool colour) {
    if (colour) {
        out += kDim;
        out += text;
        out += kReset;
    } else {
        out += text;
    }
}
}  // namespace

void append_time(std::string& out, std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto since = t.time_since_epoch();
    auto secs = duration_cast<seconds>(since);
    auto ms = duration_cast<milliseconds>(since - secs).count();
    // duration_cast truncates toward zero, so times before the epoch leave a negative remainder.
    // For -1.25 s, secs is -1 and ms is -250; borrowing a second gives -2 and 750, the same
    // instant.
    if (ms < 0) {
        ms += 1000;
        secs -= seconds(1);
    }
    std::time_t tt = static_cast<std::time_t>(secs.count());
    // Converting to local time is the costly part of a line; each thread keeps its last second.
    thread_local std::time_t cached_second = -1;
    thread_local char cached_text[32];
    thread_local std::size_t cached_len = 0;
    if (tt != cached_second) {
        std::tm tm{};
        if (localtime_r(&tt, &tm) == nullptr) {
            out += "<unknown time>";
            return;
        }
        cached_len = std::strftime(cached_text, sizeof cached_text, "%Y-%m-%d %H:%M:%S", &tm);
        // Stored only after a successful conversion, so a failure leaves the earlier second and
        // its text paired.
        cached_second = tt;
    }
    out.append(cached_text, cached_len);
    // ms is 0 to 999 here and is padded by hand: 47 gives ".047". The array has no terminator,
    // hence the explicit length in the append.
    char frac[4] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                    static_cast<char>('0' + ms % 10)};
    out.append(frac, 4);
}

// Every text is five characters wide, with WARN and INFO padded on the left, so the columns after
// it line up.
std::string_view level_text(Level level) noexcept {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return " WARN";
        case Level::Info: return " INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "?????";
}

void append_quoted(std::string& out, std::string_view text) { foundation::debug::quoted(out, text); }

// Strings are quoted, while Display text goes in without quotes but still passes through one_line,
// so a field cannot break the line.
void append_value(std::string& out, const FieldValue& value) {
    std::visit([&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
            append_quoted(out, v);
        } else if constexpr (std::is_same_v<V, Display>) {
            foundation::debug::one_line(out, v.text);
        } else if constexpr (std::is_same_v<V, bool>) {
            out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, double>) {
            // NaN and infinities are handled first, as the ".0" rule below would otherwise turn
            // them into texts like "inf.0".
            if (std::isnan(v)) out += "NaN";
            else if (std::isinf(v)) out += v > 0 ? "inf" : "-inf";
            else {
                // The search starts at the new text, so a dot written earlier in the line is not
                // mistaken for this number's. 3.0 ends up as "3.0", while 1e+20 stays as it is.
                auto before = out.size();
                fmt::format_to(std::back_inserter(out), "{}", v);
                // Whole numbers keep a fractional part so they read as floats.
                if (out.find_first_of(".eE", before) == std::string::npos) out += ".0";
            }
        } else {
            fmt::format_to(std::back_inserter(out), "{}", v);
        }
    }, value);
}

// The tests run in sequence, each working on the value left by the one before: 1500000 ns becomes
// 1500 µs, then 1.5 ms, and prints as "1.50ms". Seconds are the largest unit, so 90 s prints as
// "90.0s".
std::string duration(std::chrono::nanoseconds d) {
    double v = static_cast<double>(d.count());
    std::string_view unit = "ns";
    if (v >= 1000.0) { v /= 1000.0; unit = "µs"; }
    if (v >= 1000.0) { v /= 1000.0; unit = "ms"; }
    if (v >= 1000.0) { v /= 1000.0; unit = "s"; }
    int places = v < 10.0 ? 2 : v < 100.0 ? 1 : 0;
    return fmt::format("{:.{}f}{}", v, places, unit);
}

// Pass leading as true when text directly precedes the fields and a separating space is needed;
// fields are always separated from each other.
void append_fields(std::string& out, std::initializer_list<Field> fields, bool colour, bool leading) {
    bool first = !leading;
    for (const auto& f : fields) {
        if (!first) out += ' ';
        first = false;
        if (colour) {
            out += kItalic;
            out += f.name;
            out += kReset;
            dim(out, "=", true);
        } else {
            out += f.name;
            out += '=';
        }
        append_value(out, f.value);
    }
}

// rendered_fields is copied as it stands, so it must already be escaped and coloured. Empty fields
// leave out the braces: "load:" against "load{id=7}:".
void append_span(std::string& out, std::string_view name, const std::string& rendered_fields, bool colour) {
    if (colour) {
        out += kBold;
        out += name;
        out += kReset;
    } else {
        out += name;
    }
    if (!rendered_fields.empty()) {
        if (colour) {
            out += kBold;
            out += '{';
            out += kReset;
            out += rendered_fields;
            out += kBold;
            out += '}';
            out += kReset;
        } else {
            out += '{';
            out += rendered_fields;
            out += '}';
        }
    }
    dim(out, ":", colour);
}

std::string line(std::chrono::system_clock::time_point t, Level level, std::string_view span_prefix,
                 std::string_view target, std::string_view message, std::initializer_list<Field> fields,
                 bool colour) {
    std::string out;
    // An estimate that saves reallocations; a longer line still grows as needed.
    out.reserve(64 + span_prefix.size() + target.size() + message.size() + fields.size() * 24);
    if (colour) {
        out += kDim;
        append_time(out, t);
        out += kReset;
    } else {
        append_time(out, t);
    }
    out += ' ';
    if (colour) {
        out += level_colour(level);
        out += level_text(level);
        out += kReset;
    } else {
        out += level_text(level);
    }
    out += ' ';
    if (!span_prefix.empty()) {
        out += span_prefix;
        out += ' ';
    }
    dim(out, target, colour);
    dim(out, ":", colour);
    out += ' ';
    // Messages often carry outside text (paths, file contents): control characters and invalid bytes
    // are written escaped, so one event is one line and no outside text can forge another.
    foundation::debug::one_line(out, message);
    // With an empty message the space after the target's colon already separates the fields, so no
    // second one is added.
    append_fields(out, fields, colour, !message.empty());
    out += '\n';
    return out;
}

}  // namespace telemetry::format
