/*
 * Maps case and classifies characters in UTF-8 text. The case functions handle pure ASCII by byte
 * arithmetic and send other valid text through ICU, while all_alnum_or decodes code points and
 * holds_control gets by with a byte scan.
 */
#include "foundation/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "foundation/utf8.hpp"

namespace foundation::text {

namespace {

bool ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

std::string icu_map(std::string_view s, bool upper) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // The root locale keeps language-specific rules out, such as the Turkish dotless i. The result
    // can differ in length from the input: "ß" becomes "SS" in upper case.
    if (upper) u.toUpper(icu::Locale::getRoot());
    else u.toLower(icu::Locale::getRoot());
    std::string r;
    u.toUTF8String(r);
    return r;
}

}  // namespace

std::string to_lower(std::string_view s) {
    if (ascii(s)) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        return out;
    }
    // ICU would put U+FFFD in place of ill-formed bytes, so such text must not reach icu_map if it
    // is to come back unchanged.
    if (!valid_utf8(s)) return std::string(s);
    return icu_map(s, false);
}

std::string to_upper(std::string_view s) {
    if (ascii(s)) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        return out;
    }
    if (!valid_utf8(s)) return std::string(s);
    return icu_map(s, true);
}

bool all_alnum_or(std::string_view s, std::string_view extra) {
    int32_t i = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    auto n = static_cast<int32_t>(s.size());
    while (i < n) {
        UChar32 c;
        // U8_NEXT moves i past the sequence and sets c negative when it is ill-formed. Empty text
        // skips the loop and gives true.
        U8_NEXT(p, i, n, c);
        if (c < 0) return false;
        // Only ASCII characters of `extra` can match, since the search compares single bytes.
        if (c < 0x80 && extra.find(static_cast<char>(c)) != std::string_view::npos) continue;
        if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) continue;
        auto t = u_charType(c);
        if (t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER) continue;
        return false;
    }
    return true;
}

bool holds_control(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) return true;
        // C1 controls are the two-byte sequences C2 80 to C2 9F.
        if (c == 0xc2 && i + 1 < s.size()) {
            const auto next = static_cast<unsigned char>(s[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;
        }
    }
    return false;
}

}  // namespace foundation::text
