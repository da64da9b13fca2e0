/*
 * Creates, parses and prints 16-byte UUIDs and encodes bytes as Base64. Parsing and printing both
 * take the high half of each byte first, so what to_string writes, parse reads back to an equal
 * value.
 */
#include "transfer_exports/interim.hpp"

#include <openssl/rand.h>

#include <cstdlib>

namespace transfer_exports::interim {

namespace {
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

Uuid Uuid::new_v4() {
    Uuid u;
    // RAND_bytes reports success only with 1. Going on after a failure could hand out identifiers
    // that repeat, so the process ends instead.
    if (RAND_bytes(u.bytes_.data(), static_cast<int>(u.bytes_.size())) != 1) std::abort();
    // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 become the
    // variant, binary 10: 0xA7 turns into 0x47 and 0xFF into 0xBF.
    u.bytes_[6] = static_cast<std::uint8_t>((u.bytes_[6] & 0x0F) | 0x40);
    u.bytes_[8] = static_cast<std::uint8_t>((u.bytes_[8] & 0x3F) | 0x80);
    return u;
}

std::expected<Uuid, std::string> Uuid::parse(std::string_view t) {
    // The two wrappers exclude each other: a braced text behind the prefix keeps its 38 characters
    // and fails the length check. Positions in later messages count from the stripped text.
    if (t.starts_with("urn:uuid:")) t.remove_prefix(9);
    else if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
    bool hyphenated = t.size() == 36;
    if (t.size() != 32 && !hyphenated) return std::unexpected("invalid length: expected 32 or 36 characters, found " + std::to_string(t.size()));
    Uuid u;
    std::size_t digit = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (t[i] != '-') return std::unexpected("invalid group separator at " + std::to_string(i + 1));
            continue;
        }
        const int h = hex(t[i]);
        if (h < 0) return std::unexpected(std::string("invalid character: found `") + t[i] + "` at " + std::to_string(i + 1));
        // The bytes start at zero, so each digit can be OR-ed in: "a7" gives 0xA0, then 0xA7.
        u.bytes_[digit / 2] = static_cast<std::uint8_t>(u.bytes_[digit / 2] | (digit % 2 == 0 ? h << 4 : h));
        ++digit;
    }
    return u;
}

std::string Uuid::to_string() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[bytes_[i] >> 4]);
        out.push_back(digits[bytes_[i] & 0x0F]);
    }
    return out;
}

std::string base64_encode(std::string_view in) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into the
    // neighbouring bits.
    auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k])); };
    for (; i + 3 <= in.size(); i += 3) {
        const std::uint32_t n = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    if (const std::size_t rest = in.size() - i; rest > 0) {
        // One or two bytes are left, padded with zero bits: "M" gives "TQ==" and "Ma" gives
        // "TWE=".
        std::uint32_t n = b(i) << 16;
        if (rest == 2) n |= b(i + 1) << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace transfer_exports::interim
