/*
 * Splits a query string into decoded pairs and encodes single values for one. The split at "&" and
 * "=" comes before decoding, so an escaped %26 or %3D ends up inside a name or value and does not
 * separate anything.
 */
#include "foundation/form.hpp"

#include <cctype>

#include "foundation/utf8.hpp"

namespace foundation::form {

namespace {

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, the letter A; "%4" lacks a digit, so its "%" is copied
            // as it is.
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    // The bytes are read as UTF-8, each ill-formed part becoming U+FFFD, as a browser reads a form.
    return lossy_utf8(std::move(out));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        if (!pair.empty()) {
            // The first "=" splits the pair, so "a=b=c" gives "a" and "b=c".
            auto eq = pair.find('=');
            out.emplace_back(decode(pair.substr(0, eq)), eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1)));
        }
        // Without this break npos + 1 would wrap to 0 and the loop would never end.
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

std::string encode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are unsigned because isalnum must not get a negative value and the shift below has
    // to stay within digits.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

}  // namespace foundation::form
