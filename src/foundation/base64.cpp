/*
 * Converts bytes to base64 text and back by regrouping bits: three 8-bit bytes equal four 6-bit
 * symbols. Both encode overloads end in encode_to, which sizes the output once and fills it
 * through a pointer. The decoder uses a reverse table built from the same alphabet at compile
 * time, so the two directions cannot disagree. It stops at the first fault and returns a message
 * instead of partial bytes.
 */
#include "foundation/base64.hpp"

#include <array>

namespace foundation::base64 {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> t{};
    // -1 marks bytes outside the alphabet; 0 would not do, as it is the value of 'A'.
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto kTable = make_table();

std::string invalid_symbol(unsigned char c, std::size_t offset) {
    return "Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(offset) + ".";
}
}  // namespace

// Existing text in out is kept. The input must not point into out, because the resize may move its
// storage.
void encode_to(std::string& out, std::span<const std::uint8_t> in, Padding padding) {
    std::size_t start = out.size();
    // encoded_length must match exactly what is written below: one byte takes 4 characters padded
    // or 2 unpadded, two bytes take 4 or 3.
    out.resize(start + encoded_length(in.size(), padding));
    char* o = out.data() + start;
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = kAlphabet[v & 63];
    }
    std::size_t rest = in.size() - i;
    // One byte fills two symbols, the second ending in four zero bits: 0x41 splits into 16 and 16,
    // giving "QQ==".
    if (rest == 1) {
        std::uint32_t v = std::uint32_t{in[i]} << 16;
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        if (padding == Padding::padded) {
            *o++ = '=';
            *o++ = '=';
        }
    } else if (rest == 2) {
        // Two bytes are 16 bits, so three symbols carry them with two zero bits at the end.
        std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        if (padding == Padding::padded) *o++ = '=';
    }
}

std::string encode(std::span<const std::uint8_t> bytes, Padding padding) {
    std::string out;
    encode_to(out, bytes, padding);
    return out;
}

std::string encode(std::string_view bytes, Padding padding) {
    return encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                  padding);
}

std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text, Padding padding) {
    std::size_t n = text.size();
    std::size_t pad = 0;
    if (padding == Padding::padded) {
        if (n % 4 != 0) return std::unexpected(std::string("Invalid padding"));
        // At most two "=" are taken off here; a further one stays in the data and is refused in
        // the loop.
        if (n >= 1 && text[n - 1] == '=') ++pad;
        if (n >= 2 && text[n - 2] == '=') ++pad;
    }
    std::size_t data_len = n - pad;
    // A single left-over symbol holds 6 bits, too few for a byte.
    if (data_len % 4 == 1) {
        return std::unexpected(std::string("Invalid input length"));
    }
    std::vector<std::uint8_t> out;
    out.reserve(data_len / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_len; ++i) {
        // Unsigned, so that bytes from 0x80 up index the table's upper half rather than becoming
        // negative.
        unsigned char c = static_cast<unsigned char>(text[i]);
        int v = kTable[c];
        if (v < 0) {
            if (c == '=') return std::unexpected(std::string("Invalid padding"));
            return std::unexpected(invalid_symbol(c, i));
        }
        // Each symbol adds 6 bits at the low end, and a byte leaves from the top once 8 are there.
        // After four symbols the count of waiting bits has gone 6, 4, 2, 0, with three bytes
        // written.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            // Keeps only the bits not yet written out, which the check after the loop relies on.
            acc &= (1u << bits) - 1;
        }
    }
    // Left-over bits must be zero, so that one byte string has one encoding: "QQ==" gives 0x41,
    // while "QR==" leaves 0001 and is refused at offset 1.
    if (bits > 0 && acc != 0) {
        return std::unexpected("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[data_len - 1])) +
                               ", offset " + std::to_string(data_len - 1) + ".");
    }
    if (padding == Padding::padded && pad > 0) {
        // The number of "=" must match the data: two for one byte, one for two bytes.
        std::size_t rem = data_len % 4;
        if ((rem == 2 && pad != 2) || (rem == 3 && pad != 1) || rem == 0) {
            return std::unexpected(std::string("Invalid padding"));
        }
    }
    return out;
}

}  // namespace foundation::base64
