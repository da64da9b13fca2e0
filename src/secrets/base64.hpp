#pragma once
// Strict base64 without padding (standard alphabet), as the secret store writes and reads it.
// Kept local until the shared toolkit's codec is available.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace secrets::base64 {

std::string encode_unpadded(std::span<const std::uint8_t> bytes);
// Rejects characters outside the alphabet, any "=", an impossible length and non-zero unused bits.
std::optional<std::vector<std::uint8_t>> decode_unpadded_strict(std::string_view text);

}  // namespace secrets::base64
