/*
 * Turns secret text into a self-describing encrypted string and back. Encryption decodes the key,
 * builds header, ciphertext and tag in one buffer and encodes that buffer as base64; decryption
 * undoes the steps in reverse, checking the header fields before it touches the cipher. Both
 * directions rely on the same length constants and the same byte positions, so a layout change
 * must be made in both. Keys and decrypted bytes are held in a wrapper that wipes them on every
 * return path, including the error returns.
 */
#include "secrets/crypto.hpp"

#include "foundation/utf8.hpp"

#include <memory>
#include <optional>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/executor.hpp"
#include "secrets/base64.hpp"

namespace secrets {

namespace {

// Bytes that are wiped when they go away (keys, plaintexts).
struct SecureBytes {
    // The destructor wipes only the current buffer, so size this vector once: growing it with a
    // secret inside would release the old buffer unwiped. Declaring the destructor also suppresses
    // the implicit move, so passing a SecureBytes on copies it, and each copy wipes itself.
    std::vector<std::uint8_t> data;
    ~SecureBytes() {
        if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
    }
};

// Frees the context on every early return; OpenSSL also clears the key state it holds.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The key text must decode strictly to exactly 32 bytes; anything else is refused, never used.
std::optional<SecureBytes> decode_key(std::string_view key) {
    auto bytes = base64::decode_unpadded_strict(key);
    if (!bytes) return std::nullopt;
    // Wrapped before the length check so that key bytes of the wrong length are wiped as well.
    SecureBytes out{std::move(*bytes)};
    if (out.data.size() != KEY_LENGTH) return std::nullopt;
    return out;
}

// There is no result for callers to check: a nonce or key must not be built from bytes the
// generator failed to fill, so failure goes to fatal.
void random_bytes(std::uint8_t* out, std::size_t n) {
    if (RAND_bytes(out, static_cast<int>(n)) != 1) core::executor::fatal("The system random generator failed.");
}

bool valid_utf8(const std::vector<std::uint8_t>& s) {
    return foundation::valid_utf8(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

}  // namespace

std::expected<std::string, EncryptError> encrypt_value(std::string_view plaintext, std::string_view key) {
    auto k = decode_key(key);
    if (!k) return std::unexpected(EncryptError{EncryptError::Kind::DecodingError});
    const auto cipher_error = std::unexpected(EncryptError{EncryptError::Kind::CipherError});
    // The EVP calls take lengths as int, so the cast further down depends on this bound.
    if (plaintext.size() > (std::uint64_t{1} << 36) || plaintext.size() > static_cast<std::size_t>(INT32_MAX) - 64)
        return cipher_error;

    // Layout: version (2 bytes), algorithm (2), nonce (12), ciphertext, tag (16). GCM ciphertext
    // is as long as the plaintext, so "abc" takes 16 + 3 + 16 = 35 bytes, or 47 base64 characters.
    std::vector<std::uint8_t> out(HEADER_LENGTH + plaintext.size() + TAG_LENGTH);
    // Low byte first, matching the reads in decrypt_value: 0xC4 | (0x01 << 8) = 452.
    out[0] = HEADER_VERSION & 0xFF;
    out[1] = HEADER_VERSION >> 8;
    out[2] = ALGORITHM_AES_256_GCM & 0xFF;
    out[3] = ALGORITHM_AES_256_GCM >> 8;
    std::uint8_t* nonce = out.data() + 4;
    // GCM breaks down if a nonce repeats under one key, so each call draws a new one; encrypting
    // the same text twice therefore gives different results.
    random_bytes(nonce, NONCE_LENGTH);

    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The cipher is chosen first without key or nonce, because the nonce length has to be set
    // before the nonce is supplied.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_LENGTH), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k->data.data(), nonce) != 1)
        return cipher_error;
    std::uint8_t* ct = out.data() + HEADER_LENGTH;
    // Empty text skips the update but still gets a tag, so its stored form is 32 bytes before
    // base64.
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx.get(), ct, &len, reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1)
        return cipher_error;
    int fin = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), ct + len, &fin) != 1) return cipher_error;
    // The tag is available only after the final call has succeeded.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_LENGTH), ct + plaintext.size()) != 1)
        return cipher_error;
    return base64::encode_unpadded(out);
}

// Checks run from the outside in, and the first failure decides the error. The version is judged
// before the full header length: one byte gives VersionReadError, the two bytes 00 00 give
// UnknownVersion, and C4 01 alone gives HeaderReadError.
std::expected<std::string, DecryptError> decrypt_value(std::string_view stored, std::string_view key) {
    auto data = base64::decode_unpadded_strict(stored);
    if (!data) return std::unexpected(DecryptError::decoding_error());
    auto k = decode_key(key);
    if (!k) return std::unexpected(DecryptError::decoding_error());
    const auto& d = *data;
    if (d.size() < 2) return std::unexpected(DecryptError::from(DecryptionError::header_error(HeaderError::VersionReadError)));
    if ((d[0] | (d[1] << 8)) != HEADER_VERSION)
        return std::unexpected(DecryptError::from(DecryptionError::header_error(HeaderError::UnknownVersion)));
    if (d.size() < HEADER_LENGTH)
        return std::unexpected(DecryptError::from(DecryptionError::header_error(HeaderError::HeaderReadError)));
    if ((d[2] | (d[3] << 8)) != ALGORITHM_AES_256_GCM)
        return std::unexpected(DecryptError::from(DecryptionError::header_error(HeaderError::UnknownAlgorithm)));

    const auto cipher_error = std::unexpected(DecryptError::from(DecryptionError::cipher_error()));
    const std::uint8_t* nonce = d.data() + 4;
    const std::size_t rest = d.size() - HEADER_LENGTH;
    // Exactly TAG_LENGTH bytes left is valid and means empty text. For the 35-byte example, rest
    // is 19 and ct_len is 3.
    if (rest < TAG_LENGTH) return cipher_error;
    const std::size_t ct_len = rest - TAG_LENGTH;
    const std::uint8_t* ct = d.data() + HEADER_LENGTH;
    // Copied because the control call takes a non-const pointer while the decoded data is const.
    std::uint8_t tag[TAG_LENGTH];
    std::copy(ct + ct_len, ct + rest, tag);

    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_LENGTH), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k->data.data(), nonce) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_LENGTH), tag) != 1)
        return cipher_error;
    SecureBytes plain{std::vector<std::uint8_t>(ct_len)};
    int len = 0;
    if (ct_len > 0 && EVP_DecryptUpdate(ctx.get(), plain.data.data(), &len, ct, static_cast<int>(ct_len)) != 1)
        return cipher_error;
    int fin = 0;
    std::uint8_t scratch[TAG_LENGTH];
    // With no ciphertext the vector's data pointer may be null, so the final call gets a real
    // buffer instead.
    std::uint8_t* tail = ct_len > 0 ? plain.data.data() + len : scratch;
    // The tag is checked here (in constant time); without a match the output is wiped, never returned.
    if (EVP_DecryptFinal_ex(ctx.get(), tail, &fin) != 1) return cipher_error;
    // Reached only after the tag matched, so this means the encrypted bytes were not text, not
    // that the key was wrong.
    if (!valid_utf8(plain.data)) return std::unexpected(DecryptError::from_utf8(plain.data));
    return std::string(plain.data.begin(), plain.data.end());
}

// The result is in the form decode_key accepts: ten groups of three bytes give 40 characters and
// the last two bytes give 3.
std::string generate_key() {
    SecureBytes key{std::vector<std::uint8_t>(KEY_LENGTH)};
    random_bytes(key.data.data(), key.data.size());
    return base64::encode_unpadded(key.data);
}

}  // namespace secrets
