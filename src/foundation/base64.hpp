#pragma once
// Base64 with the standard alphabet (A-Z a-z 0-9 + /), padded or unpadded. Decoding is strict:
// characters outside the alphabet, wrong padding and non-zero unused bits are refused.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace foundation::base64 {

enum class Padding { padded, unpadded };

std::string encode(std::span<const std::uint8_t> bytes, Padding padding = Padding::padded);
std::string encode(std::string_view bytes, Padding padding = Padding::padded);
// Appends to out, for large inputs encoded in one pass.
void encode_to(std::string& out, std::span<const std::uint8_t> bytes, Padding padding = Padding::padded);

// padded: length a multiple of 4, "=" only as the last one or two characters as needed.
// unpadded: no "=" at all, length mod 4 never 1.
std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text, Padding padding = Padding::padded);

inline std::size_t encoded_length(std::size_t n, Padding padding = Padding::padded) {
    return padding == Padding::padded ? 4 * ((n + 2) / 3) : (4 * n + 2) / 3;
}

}  // namespace foundation::base64
