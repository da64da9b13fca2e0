#include "foundation/utf8.hpp"

namespace foundation {

std::size_t utf8_sequence_length(const char* p, const char* end) noexcept {
    if (p >= end) return 0;
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) return 1;
    std::size_t len;
    std::uint32_t cp;
    // C0/C1 can only start overlong forms; F5 and up only values past U+10FFFF.
    if (c < 0xC2) return 0;
    if (c < 0xE0) { len = 2; cp = c & 0x1F; }
    else if (c < 0xF0) { len = 3; cp = c & 0x0F; }
    else if (c < 0xF5) { len = 4; cp = c & 0x07; }
    else return 0;
    if (static_cast<std::size_t>(end - p) < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        auto cc = static_cast<unsigned char>(p[k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
    return len;
}

bool valid_utf8(std::string_view s) noexcept {
    const char* p = s.data();
    const char* end = p + s.size();
    while (p < end) {
        if (static_cast<unsigned char>(*p) < 0x80) {
            ++p;
            continue;
        }
        std::size_t n = utf8_sequence_length(p, end);
        if (n == 0) return false;
        p += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    bool ascii = true;
    for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return std::string(s);
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    const std::size_t n = s.size();
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    auto cont = [&](std::size_t k) { return k < n && (byte(k) & 0xC0) == 0x80; };
    while (i < n) {
        const std::uint8_t b = byte(i);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        // Length of the longest valid prefix of a sequence starting here (0: invalid lead byte).
        std::size_t len = 0, valid = 0;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
            valid = cont(i + 1) ? 2 : 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            valid = 1;
            if (i + 1 < n) {
                const std::uint8_t b1 = byte(i + 1);
                const bool ok1 = (b == 0xE0)   ? (b1 >= 0xA0 && b1 <= 0xBF)
                                 : (b == 0xED) ? (b1 >= 0x80 && b1 <= 0x9F)
                                               : (b1 & 0xC0) == 0x80;
                if (ok1) valid = cont(i + 2) ? 3 : 2;
            }
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            valid = 1;
            if (i + 1 < n) {
                const std::uint8_t b1 = byte(i + 1);
                const bool ok1 = (b == 0xF0)   ? (b1 >= 0x90 && b1 <= 0xBF)
                                 : (b == 0xF4) ? (b1 >= 0x80 && b1 <= 0x8F)
                                               : (b1 & 0xC0) == 0x80;
                if (ok1) valid = !cont(i + 2) ? 2 : (cont(i + 3) ? 4 : 3);
            }
        }
        if (len != 0 && valid == len) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            // A maximal invalid prefix is replaced by one U+FFFD.
            out.append(replacement);
            i += (valid == 0 ? 1 : valid);
        }
    }
    return out;
}

std::string utf8_lossy_owned(std::string&& s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return utf8_lossy(std::string_view(s));
    return std::move(s);
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }


void append_escaped_utf8(std::string& out, std::string_view s) {
    const char* p = s.data();
    const char* end = p + s.size();
    const char* run = p;
    while (p < end) {
        if (static_cast<unsigned char>(*p) < 0x80) {
            ++p;
            continue;
        }
        std::size_t n = utf8_sequence_length(p, end);
        if (n != 0) {
            p += n;
            continue;
        }
        static constexpr char hex[] = "0123456789ABCDEF";
        auto b = static_cast<unsigned char>(*p);
        out.append(run, p);
        const char esc[4] = {'\\', 'x', hex[b >> 4], hex[b & 15]};
        out.append(esc, 4);
        run = ++p;
    }
    out.append(run, end);
}

}  // namespace foundation
