#pragma once
// Test-only envelope writer (never linked into the program, which only reads envelopes): the payload
// encrypted block by block in the chained mode, other blobs and the main blob after it. Written
// straight from the format, one block at a time, so it checks the reader's one-pass decryption.
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "csear/envelope.hpp"

namespace envelope {

using Bytes = std::string;
using csear::Block;

enum class Derivation { Md5, Sha256 };

// A blob of another type: `length` bytes in all, trailer included; its trailer states `stated`
// instead when given (a length that lies).
struct OtherBlob {
    std::uint16_t type = 0x1234;
    std::size_t length = 32;
    bool second_tag = false;
    std::optional<std::size_t> stated;
};

struct Spec {
    std::string passphrase = "correct horse";
    Derivation derivation = Derivation::Md5;
    Block content_key = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    Block initial_value = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
    Block salt = {0x5A, 0x17, 0x5A, 0x17, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B};
    std::size_t main_length = 128;      // the main blob's length, trailer included
    std::uint16_t main_type = csear::kMainBlobType;
    bool second_tag = false;            // B2 0B B2 0B instead of B1 0B B1 0B
    bool length_top_bit = false;        // set the ignored top bit of the main blob's length
    std::optional<std::uint64_t> payload_length;  // what the main blob states (default: the payload's size)
    std::vector<OtherBlob> before_main;  // between the payload and the main blob
    std::vector<OtherBlob> after_main;   // after the main blob, nearer the end of the file
    std::uint8_t addend = csear::kChainAddend;
};

namespace detail {
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
inline void aes(bool encrypt, const Block& key, const std::uint8_t* in, std::uint8_t* out) {
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> c(EVP_CIPHER_CTX_new());
    int len = 0;
    if (EVP_CipherInit_ex(c.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1)
        throw std::runtime_error("aes init");
    EVP_CIPHER_CTX_set_padding(c.get(), 0);
    if (EVP_CipherUpdate(c.get(), out, &len, in, 16) != 1 || len != 16) throw std::runtime_error("aes");
}
inline Block digest16(Derivation d, const Block& salt, std::string_view rest) {
    std::string data(reinterpret_cast<const char*>(salt.data()), salt.size());
    data += rest;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, d == Derivation::Md5 ? EVP_md5() : EVP_sha256(), nullptr);
    Block out;
    std::memcpy(out.data(), md, 16);
    return out;
}
inline void trailer(Bytes& out, std::uint16_t type, std::size_t length, bool second_tag, bool top_bit) {
    out.push_back(static_cast<char>(type >> 8));
    out.push_back(static_cast<char>(type & 0xFF));
    out.push_back(static_cast<char>(((length >> 8) & 0x7F) | (top_bit ? 0x80 : 0)));
    out.push_back(static_cast<char>(length & 0xFF));
    const auto& tag = second_tag ? csear::kTagTwo : csear::kTagOne;
    out.append(reinterpret_cast<const char*>(tag.data()), tag.size());
}
inline void other_blob(Bytes& out, const OtherBlob& b) {
    for (std::size_t i = 0; i + 8 < b.length; ++i) out.push_back(static_cast<char>(0xC0 + i % 7));
    trailer(out, b.type, b.stated.value_or(b.length), b.second_tag, false);
}
}  // namespace detail

// Encrypts payload bytes that start `offset` bytes into the payload (a multiple of 128) in the
// chained mode, one block at a time; a partial last block keeps its length.
class ChainEncryptor {
public:
    ChainEncryptor(const Block& key, const Block& iv, std::uint8_t addend = csear::kChainAddend)
        : key_(key), iv_(iv), addend_(addend), ctx_(EVP_CIPHER_CTX_new()) {
        EVP_EncryptInit_ex(ctx_.get(), EVP_aes_128_ecb(), nullptr, key_.data(), nullptr);
        EVP_CIPHER_CTX_set_padding(ctx_.get(), 0);
    }
    void encrypt(std::uint64_t offset, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
        Block f{}, m{};
        for (std::size_t pos = 0; pos < n; pos += 16) {
            const std::uint64_t at = offset + pos;
            if (at % csear::kChunkSize == 0) {
                f = iv_;
                const std::uint64_t index = at / csear::kChunkSize;
                for (int i = 0; i < 8; ++i) f[i] ^= static_cast<std::uint8_t>(index >> (56 - 8 * i));
                m = {};
            }
            Block k{};
            int len = 0;
            EVP_EncryptUpdate(ctx_.get(), k.data(), &len, f.data(), 16);
            Block s;
            for (int i = 0; i < 16; ++i) s[i] = k[i] ^ m[i];
            const std::size_t take = std::min<std::size_t>(16, n - pos);
            Block c{};
            for (std::size_t i = 0; i < take; ++i) c[i] = in[pos + i] ^ s[i];
            std::memcpy(out + pos, c.data(), take);
            f = c;
            for (int i = 0; i < 16; ++i) m[i] = static_cast<std::uint8_t>(s[i] + addend_);
        }
    }

private:
    Block key_, iv_;
    std::uint8_t addend_;
    std::unique_ptr<EVP_CIPHER_CTX, detail::CtxFree> ctx_;
};

// Everything after the payload: the other blobs and the main blob.
inline Bytes blobs(const Spec& s, std::uint64_t payload_size) {
    Bytes out;
    for (const auto& b : s.before_main) detail::other_blob(out, b);
    const Block kek = detail::digest16(s.derivation, s.salt, s.passphrase);
    Block wrapped;
    detail::aes(true, kek, s.content_key.data(), wrapped.data());
    const Block verifier =
        detail::digest16(s.derivation, s.salt, std::string_view(reinterpret_cast<const char*>(s.content_key.data()), 16));
    Bytes main;
    const std::uint64_t stated = s.payload_length.value_or(payload_size);
    for (int i = 7; i >= 0; --i) main.push_back(static_cast<char>(stated >> (8 * i)));
    for (const Block* b : std::array<const Block*, 4>{&s.initial_value, &wrapped, &verifier, &s.salt})
        main.append(reinterpret_cast<const char*>(b->data()), 16);
    const std::size_t body = s.main_length >= 8 ? s.main_length - 8 : 0;
    if (main.size() > body) main.resize(body);
    while (main.size() < body) main.push_back(static_cast<char>(0xEE));
    detail::trailer(main, s.main_type, s.main_length, s.second_tag, s.length_top_bit);
    out += main;
    for (const auto& b : s.after_main) detail::other_blob(out, b);
    return out;
}

// A whole envelope in memory.
inline Bytes make(const Spec& s, std::string_view plain) {
    Bytes out(plain.size(), '\0');
    ChainEncryptor enc(s.content_key, s.initial_value, s.addend);
    enc.encrypt(0, reinterpret_cast<const std::uint8_t*>(plain.data()), reinterpret_cast<std::uint8_t*>(out.data()),
                plain.size());
    return out + blobs(s, plain.size());
}

// Deterministic plain bytes.
inline Bytes pattern(std::size_t n, std::uint32_t seed = 1) {
    Bytes out(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

inline void write_file(const std::string& path, std::string_view bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace envelope
