/*
 * Opens an envelope with a passphrase and hands out its plain payload piece by piece. The payload
 * starts at the file's first byte, and a chain of blobs lies at the end; the open walks that chain
 * backwards to the main blob, recovers the content key from it and rewinds the file. Reads then
 * take pieces in file order and pass them to decrypt_chunked, which works out the key stream chunk
 * by chunk. A FileDecryptContext carries the file, the cipher, the position and the left-over
 * plain text between calls, so a successful open must come first and the reads must follow one
 * another on the same context.
 */
#include "csear/envelope.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/executor.hpp"

namespace csear {

std::string os_text(int error) { return std::error_code(error, std::system_category()).message(); }

namespace {

// Also the marker by which the open tells a wrong passphrase from a corrupt file, so the text of
// another failure must not contain it.
constexpr std::string_view kBadPassphraseText = "Passphrase doesn't match";

// A failure of the open operation: the status comes from the text (the derivation steps report
// only texts).
struct OpenFailure {
    CryptoStatus status;
    std::string text;
};

// An empty result means success: all n bytes were read. A file that ends sooner is a failure,
// since the caller took n from the file's size and the file must have shrunk since.
std::optional<OpenFailure> read_exact(int fd, std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, out + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return OpenFailure{CryptoStatus::FileRead, fmt::format("Cannot read file: {}", os_text(errno))};
        }
        if (r == 0) return OpenFailure{CryptoStatus::FileRead, "Cannot read file: failed to fill whole buffer"};
        got += static_cast<std::size_t>(r);
    }
    return std::nullopt;
}

// Reads the most significant byte first: six zero bytes followed by 01 02 give 258. Eight bytes
// must be readable at p.
std::uint64_t be64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

bool is_tag(const std::uint8_t* p) {
    return std::equal(kTagOne.begin(), kTagOne.end(), p) || std::equal(kTagTwo.begin(), kTagTwo.end(), p);
}

// Wipes key material when it goes.
template <std::size_t N>
struct KeyBytes {
    std::array<std::uint8_t, N> bytes{};
    // OPENSSL_cleanse rather than memset, which a compiler may drop for memory that is about to go
    // out of use.
    ~KeyBytes() { OPENSSL_cleanse(bytes.data(), N); }
};

Cipher new_cipher() {
    Cipher c(EVP_CIPHER_CTX_new());
    // Handled here so that callers can use the context without a null test.
    if (!c) core::executor::fatal("Cannot allocate a cipher context");
    return c;
}

// The first 16 bytes of H(a ‖ b).
bool digest16(const EVP_MD* md, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::uint8_t* out) {
    // MD5 yields exactly the 16 bytes needed, and SHA-256 yields 32, of which the second half is
    // dropped. `out` must have room for a block and is written only on success.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx) return false;
    KeyBytes<EVP_MAX_MD_SIZE> full;
    unsigned int len = 0;
    if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 || EVP_DigestUpdate(ctx.get(), a.data(), a.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), full.bytes.data(), &len) != 1 ||
        len < kBlockSize)
        return false;
    std::memcpy(out, full.bytes.data(), kBlockSize);
    return true;
}

// One AES-128 block, ECB, no padding.
bool aes_block(bool encrypt, const std::uint8_t* key, const std::uint8_t* in, std::uint8_t* out) {
    // With padding on, a decryption would hold back the last block and report a length of 0, so
    // padding is turned off and the length is checked. Failures are answered to the caller, except
    // that of allocating the context.
    Cipher c = new_cipher();
    int len = 0;
    if (EVP_CipherInit_ex(c.get(), EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) != 1) return false;
    EVP_CIPHER_CTX_set_padding(c.get(), 0);
    return EVP_CipherUpdate(c.get(), out, &len, in, static_cast<int>(kBlockSize)) == 1 && len == static_cast<int>(kBlockSize);
}

// The fields stand in the order of the blob's bytes: an 8-byte length, then four 16-byte blocks,
// 72 bytes in all.
struct MainBlob {
    std::uint64_t payload_length;
    Block initial_value;
    // The content key, encrypted with a key made from the salt and the passphrase.
    Block wrapped_key;
    // The first 16 bytes of the digest of the salt followed by the content key; it tells whether
    // the unwrapped key is the right one.
    Block key_verifier;
    Block salt;
};

// Tries MD5, then SHA-256; the content key on success.
std::optional<OpenFailure> derive_key(const MainBlob& blob, std::string_view passphrase, KeyBytes<kBlockSize>& content_key) {
    // Each round makes a key from the salt and the passphrase, unwraps the content key with it and
    // digests the salt with the result. The digest in use is found by trial: if the MD5 round does
    // not match the stored verifier, the SHA-256 round runs. content_key holds a wrong candidate
    // after a round that did not match, so it may be used only when the result is empty.
    const std::span<const std::uint8_t> pass(reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size());
    for (const EVP_MD* md : {EVP_md5(), EVP_sha256()}) {
        KeyBytes<kBlockSize> kek;
        KeyBytes<kBlockSize> verifier;
        if (!digest16(md, blob.salt, pass, kek.bytes.data()) ||
            !aes_block(false, kek.bytes.data(), blob.wrapped_key.data(), content_key.bytes.data()) ||
            !digest16(md, blob.salt, content_key.bytes, verifier.bytes.data()))
            return OpenFailure{CryptoStatus::Corrupt, "Key derivation failed"};
        // CRYPTO_memcmp takes the same time wherever the first difference lies, unlike memcmp.
        if (CRYPTO_memcmp(verifier.bytes.data(), blob.key_verifier.data(), kBlockSize) == 0) return std::nullopt;
    }
    return OpenFailure{CryptoStatus::BadPassphrase, std::string(kBadPassphraseText)};
}

// Finds the main blob in the trailer window (steps 8 to 10 of the open) and checks it against the
// file: its payload must end before the main blob begins.
std::optional<OpenFailure> find_main_blob(std::span<const std::uint8_t> window, std::uint64_t window_offset, MainBlob& out) {
    const auto corrupt = [](std::string text) { return OpenFailure{CryptoStatus::Corrupt, std::move(text)}; };
    // p is the end of the blob being looked at. The eight bytes before it are a two-byte type, a
    // two-byte length and a four-byte tag, and the loop condition keeps them inside the window.
    std::size_t p = window.size();
    std::optional<std::size_t> start;
    std::size_t length = 0;
    while (p > kTrailerSize) {
        // Without a tag the scan moves back a single byte, so extra bytes after the last blob do
        // not hide it.
        if (!is_tag(window.data() + p - 4)) {
            --p;
            continue;
        }
        // The top bit is not part of the length: the bytes 81 10 (hex) give 0x110, or 272. The
        // length covers the whole blob, trailer included, and can reach 32767.
        length = (static_cast<std::size_t>(window[p - 6] & 0x7F) << 8) | window[p - 5];
        const std::uint16_t type = static_cast<std::uint16_t>((window[p - 8] << 8) | window[p - 7]);
        // A length shorter than its own trailer (0 included) would not move the scan back past it.
        if (length > p || length < kTrailerSize) return corrupt("Input file is corrupt");
        if (type == kMainBlobType) {
            // Relative to the window; the position in the file is window_offset more.
            start = p - length;
            break;
        }
        // Skips a blob of another type whole: with p at 300 and a length of 40, the search goes on
        // at 260.
        p -= length;
    }
    if (!start) return corrupt("Input file is corrupt - no main blob found");
    // The copies below reach up to byte 72 of the blob (offset 56 plus 16), so the minimum must
    // not be lowered beneath that.
    if (length < kMinMainBlobLength)
        return corrupt(fmt::format("Input file is corrupt - blob too small: {} < {}", length, kMinMainBlobLength));
    const std::uint8_t* b = window.data() + *start;
    out.payload_length = be64(b);
    std::memcpy(out.initial_value.data(), b + 8, kBlockSize);
    std::memcpy(out.wrapped_key.data(), b + 24, kBlockSize);
    std::memcpy(out.key_verifier.data(), b + 40, kBlockSize);
    std::memcpy(out.salt.data(), b + 56, kBlockSize);
    // A payload running into the blobs would decrypt them as content (or end in a late read failure).
    if (out.payload_length > window_offset + *start) return corrupt("Input file is corrupt");
    return std::nullopt;
}

CryptoStatus fail(FileDecryptContext& ctx, CryptoStatus status, std::string text) {
    ctx.last_error = std::move(text);
    return status;
}

// Bytes as a vector of 16 lanes: XOR and the per-byte addition (modulo 256) in one instruction each.
typedef std::uint8_t Lanes __attribute__((vector_size(16)));

// Goes through memcpy because p need not be aligned to 16 bytes, which a cast to a vector pointer
// would demand.
inline Lanes load(const std::uint8_t* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store(std::uint8_t* p, Lanes v) { std::memcpy(p, &v, sizeof v); }

}  // namespace

void CipherFree::operator()(evp_cipher_ctx_st* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }

// The piece buffer lives as long as the context, so reopening and reading do not allocate it
// again.
FileDecryptContext::FileDecryptContext() : buffer(std::make_unique<std::uint8_t[]>(kPieceSize)) {}
FileDecryptContext::~FileDecryptContext() = default;

std::string_view status_name(CryptoStatus status) noexcept {
    switch (status) {
        case CryptoStatus::Ok: return "Ok";
        case CryptoStatus::BadPassphrase: return "BadPassphrase";
        case CryptoStatus::Corrupt: return "Corrupt";
        case CryptoStatus::FileRead: return "FileRead";
        case CryptoStatus::FileWrite: return "FileWrite";
        case CryptoStatus::NotProtected: return "NotProtected";
        case CryptoStatus::ArgInvalid: return "ArgInvalid";
        case CryptoStatus::NoMem: return "NoMem";
        case CryptoStatus::Eof: return "Eof";
        case CryptoStatus::UnwrapKeyError: return "UnwrapKeyError";
        case CryptoStatus::RetryableUnwrapError: return "RetryableUnwrapError";
    }
    // Reached by a value outside the enumerators. The switch has no default, so a compiler can
    // warn when a new status is not named above.
    return "Unknown";
}

CryptoStatus ovcrypto_file_decrypt_open(FileDecryptContext& ctx, std::string_view passphrase, std::string_view file_name) {
    // A context opened before forgets that envelope first: a failed open leaves no file open.
    ctx.input.reset();
    ctx.content_cipher.reset();
    ctx.remaining = ctx.consumed = ctx.payload_length = 0;
    // Equal values mean that no plain text is left over, so the first read fetches a piece.
    ctx.filled = ctx.position = 0;

    if (passphrase.empty() || file_name.empty())
        return fail(ctx, CryptoStatus::ArgInvalid, "Invalid arguments: passphrase and file_name cannot be empty");

    const std::string name(file_name);
    foundation::UniqueFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(ctx, CryptoStatus::FileRead, fmt::format("Cannot open file: {}", os_text(errno)));

    const off_t end = ::lseek(fd.get(), 0, SEEK_END);
    if (end < 0) return fail(ctx, CryptoStatus::FileRead, fmt::format("Cannot seek to end of file: {}", os_text(errno)));
    if (::lseek(fd.get(), 0, SEEK_SET) < 0)
        return fail(ctx, CryptoStatus::FileRead, fmt::format("Cannot seek to beginning of file: {}", os_text(errno)));
    const auto size = static_cast<std::uint64_t>(end);
    if (size < kMinFileSize) return fail(ctx, CryptoStatus::Corrupt, "Input file is corrupt - too small");

    // A file shorter than the window is read whole, and the window's offset in the file is then 0.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, kTrailerWindow));
    if (::lseek(fd.get(), static_cast<off_t>(size - n), SEEK_SET) < 0)
        return fail(ctx, CryptoStatus::FileRead, fmt::format("Cannot seek in file: {}", os_text(errno)));
    std::array<std::uint8_t, kTrailerWindow> window{};
    if (auto failure = read_exact(fd.get(), window.data(), n)) return fail(ctx, failure->status, std::move(failure->text));

    MainBlob blob{};
    KeyBytes<kBlockSize> content_key;
    std::optional<OpenFailure> failure = find_main_blob(std::span(window.data(), n), size - n, blob);
    // The key is derived only from a blob that was found and passed its checks.
    if (!failure) failure = derive_key(blob, passphrase, content_key);
    if (failure) {
        // The status carried by these two steps is not used: it is chosen anew from the text, and
        // whatever is not a wrong passphrase becomes Corrupt.
        const bool bad = failure->text.find(kBadPassphraseText) != std::string::npos;
        return fail(ctx, bad ? CryptoStatus::BadPassphrase : CryptoStatus::Corrupt, std::move(failure->text));
    }

    Cipher cipher = new_cipher();
    // Set up for encryption although it serves to decrypt: the payload is XORed with encrypted
    // feedback blocks, so the cipher runs in the same direction both ways. ECB is enough because
    // decrypt_chunked does the chaining itself. The context keeps its own key schedule, so
    // content_key can be wiped on return.
    if (EVP_EncryptInit_ex(cipher.get(), EVP_aes_128_ecb(), nullptr, content_key.bytes.data(), nullptr) != 1)
        return fail(ctx, CryptoStatus::Corrupt, "Cipher setup failed");
    EVP_CIPHER_CTX_set_padding(cipher.get(), 0);

    // Reading the window moved the file position, and the payload starts at byte 0.
    if (::lseek(fd.get(), 0, SEEK_SET) < 0)
        return fail(ctx, CryptoStatus::FileRead, fmt::format("Cannot seek to beginning of file: {}", os_text(errno)));

    // The context is filled only after the last step that can fail; until then the local
    // descriptor closes the file on each return.
    ctx.input = std::move(fd);
    ctx.content_cipher = std::move(cipher);
    ctx.initial_value = blob.initial_value;
    ctx.payload_length = blob.payload_length;
    ctx.remaining = blob.payload_length;
    return CryptoStatus::Ok;
}

// Ok with a count of 0 means the end of the payload. If the whole piece, rounded up to blocks,
// fits into `output`, it is decrypted straight into it. Otherwise it is decrypted into the
// context's buffer and served over several calls: a piece of 1000 bytes read with a 400-byte
// output comes as 400, 400 and 200.
ReadResult ovcrypto_file_decrypt_read(FileDecryptContext& ctx, std::span<std::uint8_t> output) {
    const auto failed = [&](CryptoStatus s, std::string text) { return ReadResult{fail(ctx, s, std::move(text)), 0}; };
    if (output.size() < kMinReadOutput) return failed(CryptoStatus::ArgInvalid, "Output buffer too small - must be >= 128 bytes");
    if (!ctx.input) return failed(CryptoStatus::ArgInvalid, "File not open - call ovcrypto_file_decrypt_open first");
    if (!ctx.content_cipher) return failed(CryptoStatus::ArgInvalid, "Cipher not initialized");

    // A new piece is read only when the previous one was handed out completely.
    if (ctx.position == ctx.filled) {
        if (ctx.remaining == 0) return {CryptoStatus::Ok, 0};
        // Every piece but the last must be whole to keep the next one on a chunk boundary, so short
        // reads are continued until the piece is full or the file ends.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(ctx.remaining, kPieceSize));
        std::size_t got = 0;
        while (got < want) {
            const ssize_t r = ::read(ctx.input.get(), ctx.buffer.get() + got, want - got);
            if (r < 0) {
                if (errno == EINTR) continue;
                return failed(CryptoStatus::FileRead, fmt::format("Cannot read file: {}", os_text(errno)));
            }
            if (r == 0) break;
            got += static_cast<std::size_t>(r);
        }
        // A file that ends early first yields the bytes it still had. This failure comes on the
        // next call, when more bytes are due but none can be read.
        if (got == 0) return failed(CryptoStatus::FileRead, "Unexpected end of file");
        ctx.remaining -= got;
        ctx.filled = got;
        ctx.position = 0;
    }

    // A piece just read has position 0, so a larger position means the buffer holds plain text
    // from an earlier call.
    if (ctx.position > 0) {
        const std::size_t k = std::min(ctx.filled - ctx.position, output.size());
        std::memcpy(output.data(), ctx.buffer.get() + ctx.position, k);
        ctx.position += k;
        return {CryptoStatus::Ok, k};
    }

    const std::size_t f = ctx.filled;
    // Rounds up to whole blocks, since decrypt_chunked leaves out a partial one: 100 bytes become
    // 112, and 112 stays 112.
    const std::size_t m = (f + kBlockSize - 1) / kBlockSize * kBlockSize;
    // The bytes after the payload's end decrypt to nothing anyone reads; keep them defined.
    std::memset(ctx.buffer.get() + f, 0, m - f);
    if (m <= output.size()) {
        decrypt_chunked(ctx.content_cipher.get(), ctx.initial_value, ctx.consumed, std::span(ctx.buffer.get(), m),
                        output.first(m));
        // Counts the real bytes, not the padded ones. The two differ only where the piece ends
        // inside a block, so after a whole piece the offset is again on a chunk boundary.
        ctx.consumed += f;
        ctx.filled = ctx.position = 0;
        return {CryptoStatus::Ok, f};
    }
    // The encrypted bytes move to a separate buffer because decrypt_chunked writes feedback into
    // its output before it is done reading its input; the two must not overlap.
    ctx.scratch.assign(ctx.buffer.get(), ctx.buffer.get() + m);
    decrypt_chunked(ctx.content_cipher.get(), ctx.initial_value, ctx.consumed, ctx.scratch, std::span(ctx.buffer.get(), m));
    ctx.consumed += f;
    const std::size_t k = std::min(f, output.size());
    std::memcpy(output.data(), ctx.buffer.get(), k);
    ctx.position = k;
    return {CryptoStatus::Ok, k};
}

std::uint64_t decrypt_chunked(evp_cipher_ctx_st* cipher, const Block& initial_value, std::uint64_t offset,
                              std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
    // The offset must be a multiple of the chunk size, because chunk starts are found below by
    // counting from the start of the input. `output` must hold at least the whole blocks of the
    // input.
    const std::uint64_t first_chunk = offset / kChunkSize;
    const std::size_t n = input.size() / kBlockSize * kBlockSize;
    const std::uint8_t* in = input.data();
    std::uint8_t* out = output.data();
    // Slabs that stay in the first-level cache between the three passes over them.
    constexpr std::size_t kSlab = 8192;
    // The same byte in all 16 lanes; each lane wraps on its own, with no carry into its neighbour.
    const Lanes addend = {kChainAddend, kChainAddend, kChainAddend, kChainAddend, kChainAddend, kChainAddend,
                          kChainAddend, kChainAddend, kChainAddend, kChainAddend, kChainAddend, kChainAddend,
                          kChainAddend, kChainAddend, kChainAddend, kChainAddend};
    // A slab must be a whole number of chunks, since the third pass starts with a fresh mask at
    // the beginning of each slab.
    for (std::size_t slab = 0; slab < n; slab += kSlab) {
        const std::size_t len = std::min(kSlab, n - slab);
        // 1. The feedback of every block: the chunk's initial value at a chunk's start, else the
        //    ciphertext block before it.
        for (std::size_t pos = slab; pos < slab + len; pos += kBlockSize) {
            if (pos % kChunkSize == 0) {
                Block f = initial_value;
                const std::uint64_t index = first_chunk + pos / kChunkSize;
                // XORs the chunk's index, most significant byte first, into the first eight bytes.
                // Index 258 changes byte 6 by 01 and byte 7 by 02, so each chunk starts from a
                // different block.
                for (int i = 0; i < 8; ++i) f[i] ^= static_cast<std::uint8_t>(index >> (56 - 8 * i));
                std::memcpy(out + pos, f.data(), kBlockSize);
            } else {
                // Taken from the input, which stays unchanged, so this also holds for the first
                // block of a slab that does not start a chunk.
                std::memcpy(out + pos, in + pos - kBlockSize, kBlockSize);
            }
        }
        // 2. One pass of the block cipher over all of them.
        int produced = 0;
        // Encrypts in place, which the cipher permits when both pointers are equal. In ECB the
        // blocks are independent, so one call can handle the whole slab.
        if (EVP_EncryptUpdate(cipher, out + slab, &produced, out + slab, static_cast<int>(len)) != 1 ||
            produced != static_cast<int>(len))
            core::executor::fatal("AES block encryption failed");
        // 3. The masks, chained within each chunk.
        for (std::size_t chunk = slab; chunk < slab + len; chunk += kChunkSize) {
            // Starts at zero for each chunk, so a chunk can be decrypted without the result of the
            // one before it.
            Lanes mask = {};
            const std::size_t chunk_end = std::min(chunk + kChunkSize, slab + len);
            for (std::size_t pos = chunk; pos < chunk_end; pos += kBlockSize) {
                // s is the encrypted feedback XORed with the mask; the ciphertext XORed with s is
                // the plain text, and s plus the addend becomes the next block's mask. Each block
                // therefore needs the one before it, which is why this pass must run in order.
                const Lanes s = load(out + pos) ^ mask;
                store(out + pos, load(in + pos) ^ s);
                mask = s + addend;
            }
        }
    }
    // The index after the last chunk touched; a partial chunk counts as one. Two and a half chunks
    // from index 4 answer 7.
    return first_chunk + (n + kChunkSize - 1) / kChunkSize;
}

}  // namespace csear
