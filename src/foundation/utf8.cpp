/*
 * Checks UTF-8 and makes arbitrary bytes printable. utf8_sequence_length judges one sequence, and
 * valid_utf8 and append_escaped_utf8 step through text with it. lossy_utf8 returns valid text as
 * it is and otherwise uses sequence_prefix, which also tells how much of a broken sequence was
 * good, so that this part becomes a single replacement character.
 */
#include "foundation/utf8.hpp"

#include <utility>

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
    // Tested before the continuation bytes are read, so a sequence cut off by the end never causes
    // a read past it.
    if (static_cast<std::size_t>(end - p) < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        auto cc = static_cast<unsigned char>(p[k]);
        if ((cc & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong forms and surrogates, which have the right bit pattern but are not allowed.
    // Two-byte forms need no such test, because a lead of C2 or more already gives at least 0x80.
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

namespace {

// The number of bytes, from `i`, of the longest prefix of a well-formed sequence (0 when the byte at
// `i` cannot start one), and whether that prefix is the whole sequence.
struct Prefix {
    std::size_t length;
    bool complete;
};

// Needs i < s.size(). The narrowed second-byte ranges rule out overlong forms (E0, F0), surrogates
// (ED) and values past U+10FFFF (F4) without computing the code point.
Prefix sequence_prefix(std::string_view s, std::size_t i) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b = byte(i);
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) need = 2;
    else if (b >= 0xE0 && b <= 0xEF) {
        need = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else return {0, false};
    std::size_t got = 1;
    while (got < need && i + got < s.size()) {
        const unsigned char c = byte(i + got);
        const bool ok = got == 1 ? (c >= lo && c <= hi) : (c & 0xC0) == 0x80;
        if (!ok) break;
        ++got;
    }
    return {got, got == need};
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string lossy_utf8(std::string_view s) {
    if (valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            out.push_back(s[i++]);
            continue;
        }
        // For E2 82 41 the prefix is two bytes long and incomplete: one U+FFFD is written, and 41
        // is then copied as "A". For ED A0 80 the prefix is ED alone, and A0 and 80 follow as
        // errors of their own, giving three.
        const Prefix p = sequence_prefix(s, i);
        if (p.complete) out.append(s.substr(i, p.length));
        else out.append(kReplacement);
        // A length of 0 must still advance by one byte, or the loop would never end.
        i += p.length == 0 ? 1 : p.length;
    }
    return out;
}

std::string lossy_utf8(std::string&& s) {
    // Valid text is moved through, without a copy.
    if (valid_utf8(s)) return std::move(s);
    return lossy_utf8(std::string_view(s));
}

std::string lossy_utf8(const char* s) { return lossy_utf8(std::string_view(s)); }

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

void append_escaped_utf8(std::string& out, std::string_view s) {
    const char* p = s.data();
    const char* end = p + s.size();
    // `run` marks the start of the bytes not yet copied. Good text is appended in whole stretches,
    // when a bad byte or the end is reached.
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
        // Moves on by a single byte, so each byte of a broken sequence is judged anew: E2 82 41
        // becomes \xE2\x82A.
        run = ++p;
    }
    out.append(run, end);
}

}  // namespace foundation
