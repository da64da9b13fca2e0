/*
 * Reads, creates and writes 128-bit identifiers. parse strips a known wrapper by its exact length,
 * then reads 32 plain digits or the 36-character hyphenated form into 16 bytes; new_v4 fills the
 * bytes at random, and the output methods turn them back into lower-case hex.
 */
#include "foundation/uuid.hpp"

#include <random>

#include <openssl/rand.h>

namespace foundation {

namespace {
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char kDigits[] = "0123456789abcdef";

std::string invalid_char(char c, std::size_t index) {
    std::string shown(1, c);
    // The index counts from zero and the message from one.
    return "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `" +
           shown + "` at " + std::to_string(index + 1);
}
}  // namespace

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
    std::string_view s = text;
    // The number of characters stripped in front, added back in errors so that positions refer to
    // the text as the caller gave it.
    std::size_t offset = 0;
    bool hyphens_required = false;
    if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") {
        s.remove_prefix(9);
        offset = 9;
        hyphens_required = true;
    } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
        s = s.substr(1, 36);
        offset = 1;
        hyphens_required = true;
    } else if (s.size() == 34 && s.front() == '{' && s.back() == '}') {
        s = s.substr(1, 32);
        offset = 1;
    }
    std::array<std::uint8_t, 16> bytes{};
    if (s.size() == 32 && !hyphens_required) {
        for (std::size_t i = 0; i < 32; ++i) {
            int h = hex(s[i]);
            if (h < 0) return std::unexpected(invalid_char(s[i], i + offset));
            // Two digits fill one byte, high half first: "a7" gives 0x0a, then 0xa7.
            bytes[i / 2] = static_cast<std::uint8_t>((bytes[i / 2] << 4) | h);
        }
        return Uuid(bytes);
    }
    if (s.size() == 36) {
        std::size_t b = 0;
        for (std::size_t i = 0; i < 36; ++i) {
            bool hyphen_pos = (i == 8 || i == 13 || i == 18 || i == 23);
            if (hyphen_pos) {
                if (s[i] != '-') {
                    // A hex digit in a hyphen's place means the group before it is too long;
                    // anything else there is a wrong character. Groups are numbered from 0, so a
                    // digit at index 13 is reported for group 1.
                    if (hex(s[i]) < 0) return std::unexpected(invalid_char(s[i], i + offset));
                    return std::unexpected("invalid group length in group " + std::to_string(i < 9 ? 0 : i < 14 ? 1 : i < 19 ? 2 : 3) +
                                           ": expected " + std::string(i == 8 ? "8" : i == 23 ? "4" : "4") + ", found more");
                }
                continue;
            }
            int h = hex(s[i]);
            if (h < 0) return std::unexpected(invalid_char(s[i], i + offset));
            // b counts digits only, because i also passes over the four hyphens. A hyphen in a
            // digit's place fails the test above as an invalid character.
            bytes[b / 2] = static_cast<std::uint8_t>((bytes[b / 2] << 4) | h);
            ++b;
        }
        return Uuid(bytes);
    }
    // No form has this length. A wrong character is reported in preference to the length, which is
    // given for the whole text with any wrapper included.
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '-' && hex(s[i]) < 0) return std::unexpected(invalid_char(s[i], i + offset));
    }
    return std::unexpected("invalid length: expected length 32 for simple format, found " + std::to_string(text.size()));
}

Uuid Uuid::new_v4() {
    std::array<std::uint8_t, 16> bytes{};
    // RAND_bytes returns 1 on success; otherwise the system's random device supplies the bytes one
    // by one.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        std::random_device rd;
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rd());
    }
    // The high half of byte 6 holds the version and the top two bits of byte 8 the variant, so
    // 0xFF becomes 0x4F and 0xBF. The other 122 bits stay random.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return Uuid(bytes);
}

std::string Uuid::simple() const {
    std::string out;
    out.reserve(32);
    for (auto b : bytes_) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::string Uuid::to_string() const {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, where parse
        // expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kDigits[bytes_[i] >> 4];
        out += kDigits[bytes_[i] & 15];
    }
    return out;
}

// Built by appending: g++ 12 falsely reports -Wrestrict for a literal + std::string temporary.
std::string Uuid::urn() const { return std::string("urn:uuid:").append(to_string()); }
std::string Uuid::braced() const { return std::string("{").append(to_string()).append("}"); }

bool Uuid::is_nil() const noexcept {
    for (auto b : bytes_)
        if (b != 0) return false;
    return true;
}

}  // namespace foundation
