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
