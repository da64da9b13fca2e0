#include "foundation/debug.hpp"

#include <charconv>
#include <cstdio>

#include "foundation/escape.hpp"
#include "foundation/utf8.hpp"

namespace foundation::debug {

bool control_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '\n': out += "\\n"; return true;
        case '\r': out += "\\r"; return true;
        case '\t': out += "\\t"; return true;
        case '\0': out += "\\0"; return true;
        default:
            if (c >= 0x20 && c != 0x7f) return false;
            char buf[12];
            std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            out += buf;
            return true;
    }
}

std::size_t format_control_escape(std::string& out, const char* p, const char* end) {
    // C1 controls are C2 80 to C2 9F; the Arabic letter mark D8 9C (U+061C); the implicit direction
    // marks E2 80 8E and E2 80 8F (U+200E, U+200F); the separators and bidirectional controls
    // E2 80 A8 to E2 80 AE (U+2028 to U+202E) and E2 81 A6 to E2 81 A9 (U+2066 to U+2069).
    const auto at = [&](std::size_t i) { return p + i < end ? static_cast<unsigned char>(p[i]) : 0u; };
    unsigned cp = 0;
    std::size_t n = 0;
    if (at(0) == 0xc2 && at(1) >= 0x80 && at(1) <= 0x9f) {
        cp = at(1);
        n = 2;
    } else if (at(0) == 0xd8 && at(1) == 0x9c) {
        cp = 0x61c;
        n = 2;
    } else if (at(0) == 0xe2 && at(1) == 0x80 && (at(2) == 0x8e || at(2) == 0x8f)) {
        cp = 0x2000 + (at(2) - 0x80);
        n = 3;
    } else if (at(0) == 0xe2 && at(1) == 0x80 && at(2) >= 0xa8 && at(2) <= 0xae) {
        cp = 0x2000 + (at(2) - 0x80);
        n = 3;
    } else if (at(0) == 0xe2 && at(1) == 0x81 && at(2) >= 0xa6 && at(2) <= 0xa9) {
        cp = 0x2040 + (at(2) - 0x80);
        n = 3;
    } else {
        return 0;
    }
    char buf[12];
    std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
    out += buf;
    return n;
}

void one_line(std::string& out, std::string_view s) {
    // Control characters are never inside another multi-byte sequence (C2, D8 and E2 are no
    // continuation bytes): the runs between them are checked as UTF-8 on their own.
    const char* end = s.data() + s.size();
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != 0x7f && c != 0xc2 && c != 0xd8 && c != 0xe2) continue;
        std::string escaped;
        std::size_t n = 1;
        if (c >= 0x80) {
            n = format_control_escape(escaped, s.data() + i, end);
            if (n == 0) continue;
        } else {
            control_escape(escaped, c);
        }
        append_escaped_utf8(out, s.substr(run, i - run));
        out += escaped;
        i += n - 1;
        run = i + 1;
    }
    append_escaped_utf8(out, s.substr(run));
}

void quoted(std::string& out, std::string_view s) {
    out += '"';
    const char* end = s.data() + s.size();
    for (const char* p = s.data(); p < end; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c >= 0x80) {
            // Well-formed sequences are copied; a byte that is not one shows as \xNN.
            std::size_t n = utf8_sequence_length(p, end);
            if (n == 0) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02X", c);
                out += buf;
            } else {
                if (format_control_escape(out, p, end) == 0) out.append(p, n);
                p += n - 1;
            }
            continue;
        }
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (!control_escape(out, c)) out += static_cast<char>(c);
    }
    out += '"';
}

void floating(std::string& out, double v) {
    double a = std::fabs(v);
    if (std::isfinite(v) && a != 0 && (a < 1e-4 || a >= 1e16)) {
        // Exponent form without "+" and without leading zeros in the exponent: "1e20", "1.5e-7".
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
        std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
        auto e = text.find('e');
        out += text.substr(0, e);
        out += 'e';
        std::string_view exp = text.substr(e + 1);
        if (!exp.empty() && exp[0] == '-') {
            out += '-';
            exp.remove_prefix(1);
        } else if (!exp.empty() && exp[0] == '+') {
            exp.remove_prefix(1);
        }
        while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
        out += exp;
        return;
    }
    out += json::display_double(v);
}

}  // namespace foundation::debug
