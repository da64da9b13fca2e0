#pragma once
// The secret store's text form: strict base64 without padding, standard alphabet.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base64.hpp"

namespace secrets::base64 {

inline std::string encode_unpadded(std::span<const std::uint8_t> bytes) {
    return foundation::base64::encode(bytes, foundation::base64::Padding::unpadded);
}
// Rejects characters outside the alphabet, any "=", an impossible length and non-zero unused bits.
inline std::optional<std::vector<std::uint8_t>> decode_unpadded_strict(std::string_view text) {
    auto r = foundation::base64::decode(text, foundation::base64::Padding::unpadded);
    if (!r) return std::nullopt;
    return std::move(*r);
}

}  // namespace secrets::base64
