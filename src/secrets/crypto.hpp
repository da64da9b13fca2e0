#pragma once
// The stored form of a secret value: AES-256-GCM under a 32-byte key, with a 16-byte header
// (format version, algorithm, nonce) and the tag, as strict unpadded base64 text.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "secrets/errors.hpp"

namespace secrets {

inline constexpr std::uint16_t HEADER_VERSION = 452;  // bytes C4 01
inline constexpr std::uint16_t ALGORITHM_AES_256_GCM = 266;  // bytes 0A 01
inline constexpr std::size_t KEY_LENGTH = 32;
inline constexpr std::size_t NONCE_LENGTH = 12;
inline constexpr std::size_t TAG_LENGTH = 16;
inline constexpr std::size_t HEADER_LENGTH = 16;

// Encrypts the text under the key text (base64 of 32 bytes) with a fresh nonce.
std::expected<std::string, EncryptError> encrypt_value(std::string_view plaintext, std::string_view key);
// Decrypts a stored form under the key text.
std::expected<std::string, DecryptError> decrypt_value(std::string_view stored, std::string_view key);
// A new key: 32 random bytes as base64 text without padding (43 characters).
std::string generate_key();

}  // namespace secrets
