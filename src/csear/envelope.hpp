#pragma once
// Client-side encrypted envelopes ("….orvane-env"): the payload (the encrypted content) at the start
// of the file, then blobs laid end to end, each closed by an 8-byte trailer (type, length, tag). The
// main blob, found within the last 8192 bytes, carries the payload length, the initial value, the
// wrapped content key, its verifier and the salt of the key derivation.
//
// The decryption context has the calling style of a procedural library: every operation answers a
// status, and the context keeps the text of its last failure. Calling order: open once, read until a
// read answers 0 bytes or fails, then drop the context.
//
// The content is in a chained mode of the system's own over AES-128: the payload is cut into chunks
// of 128 bytes; each chunk starts from the initial value with the chunk index XORed into its first 8
// bytes as the feedback block; every block's keystream is AES(feedback) XOR a running mask, the
// ciphertext block becomes the next feedback and the mask becomes the keystream plus `kChainAddend`
// in each byte. The format carries no tag: an envelope made with another addend opens (the key check
// passes) but decrypts to wrong bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/unique_fd.hpp"

struct evp_cipher_ctx_st;

namespace csear {

// The system's text for an errno value.
std::string os_text(int error);

inline constexpr std::string_view kTarget = "csear";

// The one-byte addend of the chained mode's mask. The format leaves it open; this program uses 0x01
// (the mask steps by one in every byte). Envelopes made with another value do not decrypt correctly.
inline constexpr std::uint8_t kChainAddend = 0x01;

inline constexpr std::size_t kBlockSize = 16;
inline constexpr std::size_t kChunkSize = 128;            // 8 blocks; every chunk starts afresh
inline constexpr std::size_t kPieceSize = 65536;          // one file read per piece
inline constexpr std::size_t kTrailerWindow = 8192;       // where the main blob must lie
inline constexpr std::size_t kTrailerSize = 8;            // type (2), length (2), tag (4)
inline constexpr std::uint64_t kMinFileSize = 128;
inline constexpr std::size_t kMinMainBlobLength = 120;
inline constexpr std::uint16_t kMainBlobType = 0x8106;
inline constexpr std::size_t kMinReadOutput = 128;
// The two accepted tags, in file order (the little-endian values 0x0BB10BB1 and 0x0BB20BB2).
inline constexpr std::array<std::uint8_t, 4> kTagOne = {0xB1, 0x0B, 0xB1, 0x0B};
inline constexpr std::array<std::uint8_t, 4> kTagTwo = {0xB2, 0x0B, 0xB2, 0x0B};

using Block = std::array<std::uint8_t, kBlockSize>;

// The result of every operation; the names are also the texts callers print for a status.
enum class CryptoStatus : int {
    Ok = 0,
    BadPassphrase = 1,
    Corrupt = 2,
    FileRead = 3,
    FileWrite = 4,
    NotProtected = 5,
    ArgInvalid = 6,
    NoMem = 7,
    Eof = 8,
    UnwrapKeyError = 9,
    RetryableUnwrapError = 10,
};
std::string_view status_name(CryptoStatus status) noexcept;

struct CipherFree {
    void operator()(evp_cipher_ctx_st* ctx) const noexcept;
};
using Cipher = std::unique_ptr<evp_cipher_ctx_st, CipherFree>;

// One envelope being read, owned by one caller on one thread. Dropping it closes the file and frees
// the cipher.
struct FileDecryptContext {
    FileDecryptContext();
    ~FileDecryptContext();
    FileDecryptContext(const FileDecryptContext&) = delete;
    FileDecryptContext& operator=(const FileDecryptContext&) = delete;

    std::string last_error;            // the message of the last failure
    foundation::UniqueFd input;        // the envelope, after a successful open
    Cipher content_cipher;             // AES-128 ECB, encrypting with the content key, no padding
    Block initial_value{};
    std::uint64_t payload_length = 0;  // from the main blob
    std::uint64_t remaining = 0;       // payload bytes not yet read from the file
    std::uint64_t consumed = 0;        // payload bytes decrypted so far
    std::unique_ptr<std::uint8_t[]> buffer;  // kPieceSize bytes: ciphertext, or plaintext waiting
    std::size_t filled = 0;
    std::size_t position = 0;
    std::vector<std::uint8_t> scratch;  // the copy a piece is decrypted from when it goes through `buffer`
};

struct ReadResult {
    CryptoStatus status = CryptoStatus::Ok;
    std::size_t count = 0;
};

// Opens the envelope, finds the main blob, derives and checks the content key (MD5 first, then
// SHA-256) and prepares the chained mode. The passphrase enters the digests exactly as given.
CryptoStatus ovcrypto_file_decrypt_open(FileDecryptContext& ctx, std::string_view passphrase,
                                        std::string_view file_name);

// Writes up to output.size() (at least 128) decrypted payload bytes; 0 bytes with Ok: the payload is
// complete.
ReadResult ovcrypto_file_decrypt_read(FileDecryptContext& ctx, std::span<std::uint8_t> output);

// Decrypts `input` (a multiple of 16 bytes) that starts `offset` bytes into the payload (a multiple
// of 128) into `output` (at least as long, not overlapping the input); returns the index of the chunk
// after the last one touched. Every block's feedback is known beforehand, so the whole input goes
// through the block cipher in one pass before the masks are chained.
std::uint64_t decrypt_chunked(evp_cipher_ctx_st* cipher, const Block& initial_value, std::uint64_t offset,
                              std::span<const std::uint8_t> input, std::span<std::uint8_t> output);

}  // namespace csear
