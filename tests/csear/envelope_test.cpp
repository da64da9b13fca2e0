// The decryption context over envelopes made by the test writer: every open failure with its status
// and text, both key derivations, stepped-over blobs, and reads of various output sizes.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "csear/envelope.hpp"
#include "support/envelope_writer.hpp"
#include "support/temp_dir.hpp"

using csear::CryptoStatus;
using csear::FileDecryptContext;

namespace {

// Google Test builds a new fixture object for each test, so every test gets its own folder. Files
// are written under it by put, and each context opens them again by path.
class Envelopes : public ::testing::Test {
protected:
    // Writes the bytes under the given name and returns the full path, which is what the open call
    // takes. The table tests reuse one file name for all their cases, so each case relies on this
    // write replacing the file of the case before.
    std::string put(const std::string& name, std::string_view bytes) {
        auto p = (dir_.path() / name).string();
        envelope::write_file(p, bytes);
        return p;
    }
    // Reads the whole payload with outputs of `out_size` bytes; stops at the first failure.
    static std::pair<CryptoStatus, std::string> read_all(FileDecryptContext& ctx, std::size_t out_size,
                                                         std::size_t* calls = nullptr) {
        // The same output buffer goes into every read, so what each call returned must be copied
        // out before the next one.
        std::string plain;
        std::vector<std::uint8_t> out(out_size);
        for (;;) {
            auto r = csear::ovcrypto_file_decrypt_read(ctx, out);
            // The bytes gathered before the failure are returned with the status, so a caller can
            // see how far decryption got.
            if (r.status != CryptoStatus::Ok) return {r.status, plain};
            // A count of 0 with status Ok means the end of the payload. Without this test the loop
            // would not end, since an exhausted context goes on answering 0.
            if (r.count == 0) return {CryptoStatus::Ok, plain};
            // Counts the reads that returned data; the final empty read and a failed read are left
            // out.
            if (calls) ++*calls;
            plain.append(reinterpret_cast<const char*>(out.data()), r.count);
        }
    }
    testutil::TempDir dir_;
};

TEST_F(Envelopes, OpenFailuresGiveTheirStatusAndText) {
    envelope::Spec base;
    const std::string plain = envelope::pattern(1000);
    // Builds an envelope from a copy of the base spec with one change applied, so a change made
    // for one case cannot leak into the next.
    auto with = [&](auto change) {
        envelope::Spec s = base;
        change(s);
        return envelope::make(s, plain);
    };
    // A trailer (type 0x1234, stated length, first tag) appended to other bytes.
    auto raw_trailer = [](std::size_t stated) {
        // The stated length goes into the trailer alone and the helper adds no blob body, so it
        // can disagree with the bytes in front of it.
        std::string t;
        envelope::detail::trailer(t, 0x1234, stated, false, false);
        return t;
    };
    struct Case {
        std::string name;
        std::string bytes;
        std::string passphrase;
        CryptoStatus status;
        std::string text;
    };
    // The table goes from outer checks to inner ones. 127 bytes fail on size, while 128 zero bytes
    // pass that check and fail on the missing blob. With 200 filler bytes in front, a stated
    // length of 300 reaches back past the start of the file, and 0 or 7 is too short to hold the
    // trailer itself. A main blob of 119 is one below the minimum of 120. A payload length of 1001
    // for 1000 bytes runs one byte into the blobs. The passphrase cases use well-formed envelopes,
    // so the passphrase is what fails.
    const std::vector<Case> cases = {
        {"127 bytes", std::string(127, 'x'), "p", CryptoStatus::Corrupt, "Input file is corrupt - too small"},
        {"128 zero bytes", std::string(128, '\0'), "p", CryptoStatus::Corrupt, "Input file is corrupt - no main blob found"},
        {"no tag in the window", envelope::pattern(20000), "p", CryptoStatus::Corrupt,
         "Input file is corrupt - no main blob found"},
        {"length beyond the window", std::string(200, 'a') + raw_trailer(300), "p", CryptoStatus::Corrupt,
         "Input file is corrupt"},
        {"length 0", std::string(200, 'a') + raw_trailer(0), "p", CryptoStatus::Corrupt, "Input file is corrupt"},
        {"length shorter than the trailer", std::string(200, 'a') + raw_trailer(7), "p", CryptoStatus::Corrupt,
         "Input file is corrupt"},
        {"main blob of 119", with([](auto& s) { s.main_length = 119; }), base.passphrase, CryptoStatus::Corrupt,
         "Input file is corrupt - blob too small: 119 < 120"},
        {"main blob outside the window",
         with([](auto& s) { s.after_main = {{.length = 8100}}; }), base.passphrase, CryptoStatus::Corrupt,
         "Input file is corrupt"},
        {"payload running into the blobs", with([&](auto& s) { s.payload_length = plain.size() + 1; }), base.passphrase,
         CryptoStatus::Corrupt, "Input file is corrupt"},
        {"payload longer than the file", with([&](auto& s) { s.payload_length = 1ull << 40; }), base.passphrase,
         CryptoStatus::Corrupt, "Input file is corrupt"},
        {"wrong passphrase", with([](auto&) {}), "Correct horse", CryptoStatus::BadPassphrase, "Passphrase doesn't match"},
        {"passphrase with a trailing space", with([](auto&) {}), base.passphrase + " ", CryptoStatus::BadPassphrase,
         "Passphrase doesn't match"},
        {"wrong passphrase, SHA-256", with([](auto& s) { s.derivation = envelope::Derivation::Sha256; }), "x",
         CryptoStatus::BadPassphrase, "Passphrase doesn't match"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new context per case, so an error text or an open input cannot carry over from the
        // previous case.
        FileDecryptContext ctx;
        EXPECT_EQ(csear::ovcrypto_file_decrypt_open(ctx, c.passphrase, put("e.orvane-env", c.bytes)), c.status);
        EXPECT_EQ(ctx.last_error, c.text);
        // A failed open must leave no input behind. The read below depends on this to answer that
        // no file is open.
        EXPECT_FALSE(ctx.input);
        // 128 bytes is the smallest output a read accepts, so the ArgInvalid below comes from the
        // missing file and not from the buffer size. The read replaces last_error, which is why
        // the text of the open is checked before it.
        std::vector<std::uint8_t> out(128);
        auto r = csear::ovcrypto_file_decrypt_read(ctx, out);
        EXPECT_EQ(r.status, CryptoStatus::ArgInvalid);
        EXPECT_EQ(ctx.last_error, "File not open - call ovcrypto_file_decrypt_open first");
    }

    // Arguments are checked before the file is touched; a missing file is a read failure.
    FileDecryptContext ctx;
    // The path does not exist, so ArgInvalid instead of FileRead shows that the empty passphrase
    // was noticed before any attempt to open the file.
    EXPECT_EQ(csear::ovcrypto_file_decrypt_open(ctx, "", "/nonexistent/x.orvane-env"), CryptoStatus::ArgInvalid);
    EXPECT_EQ(ctx.last_error, "Invalid arguments: passphrase and file_name cannot be empty");
    EXPECT_EQ(csear::ovcrypto_file_decrypt_open(ctx, "p", ""), CryptoStatus::ArgInvalid);
    // Here the folder exists and the file does not. The text checked next ends with the system's
    // own message for that error.
    EXPECT_EQ(csear::ovcrypto_file_decrypt_open(ctx, "p", (dir_.path() / "missing").string()), CryptoStatus::FileRead);
    EXPECT_EQ(ctx.last_error, "Cannot open file: No such file or directory");
}

TEST_F(Envelopes, OpensEveryWellFormedVariantAndDecryptsIt) {
    struct Case {
        std::string name;
        // Each change is a generic lambda; storing it in this type fixes its argument to Spec&.
        std::function<void(envelope::Spec&)> change;
        std::size_t payload;
    };
    // Payload sizes sit around the block, chunk and piece limits. 200 is one 128-byte chunk plus
    // 72 bytes, which ends in half a 16-byte block. 65,536 is exactly one piece. 200,000 is three
    // pieces plus 3,392 bytes, so the last piece is a short one.
    const std::vector<Case> cases = {
        {"MD5 derivation", [](auto&) {}, 1000},
        {"SHA-256 derivation", [](auto& s) { s.derivation = envelope::Derivation::Sha256; }, 1000},
        {"second tag", [](auto& s) { s.second_tag = true; }, 1000},
        {"length's top bit set", [](auto& s) { s.length_top_bit = true; }, 1000},
        {"long main blob", [](auto& s) { s.main_length = 4000; }, 1000},
        {"blobs before and after the main blob",
         [](auto& s) {
             // 0x8106 ^ 1 is 0x8107, one bit away from the type that the next case gives to its
             // earlier main blob. A search that compared types loosely would stop at the wrong
             // blob.
             s.before_main = {{.type = 0x8106 ^ 1, .length = 300}};
             // Two blobs follow the main one, 540 bytes together, and the first carries the second
             // tag. The search has to step over both kinds to reach the main blob.
             s.after_main = {{.type = 0x0001, .length = 40, .second_tag = true}, {.type = 0x7777, .length = 500}};
         },
         1000},
        {"an earlier main blob is not used",
         [](auto& s) { s.before_main = {{.type = 0x8106, .length = 8}}; s.after_main = {{.length = 8}}; }, 1000},
        {"payload 0 in a file of 128 bytes", [](auto&) {}, 0},
        {"payload 1", [](auto&) {}, 1},
        {"payload 200", [](auto&) {}, 200},
        {"payload 65,536", [](auto&) {}, 65536},
        {"payload 200,000", [](auto& s) { s.derivation = envelope::Derivation::Sha256; }, 200000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        envelope::Spec spec;
        c.change(spec);
        const std::string plain = envelope::pattern(c.payload, 3);
        const std::string file = put("e.orvane-env", envelope::make(spec, plain));
        // 128 is the smallest size allowed, 200 is no multiple of a chunk or a block, 65,536 holds
        // exactly one piece and 100,000 holds more than one. The plaintext must come out the same
        // for all four.
        for (std::size_t out_size : {std::size_t{128}, std::size_t{200}, std::size_t{65536}, std::size_t{100000}}) {
            SCOPED_TRACE(out_size);
            // The read position lives in the context, so each output size starts from a new one on
            // the same file.
            FileDecryptContext ctx;
            ASSERT_EQ(csear::ovcrypto_file_decrypt_open(ctx, spec.passphrase, file), CryptoStatus::Ok) << ctx.last_error;
            EXPECT_EQ(ctx.payload_length, c.payload);
            auto [status, got] = read_all(ctx, out_size);
            EXPECT_EQ(status, CryptoStatus::Ok) << ctx.last_error;
            // Compared as a bool, so a mismatch does not print two strings of up to 200,000 bytes.
            EXPECT_TRUE(got == plain);
            // Exhausted: reads keep answering 0 bytes.
            std::vector<std::uint8_t> out(out_size);
            EXPECT_EQ(csear::ovcrypto_file_decrypt_read(ctx, out).count, 0u);
        }
    }
}

TEST_F(Envelopes, ReadsFollowTheOutputSize) {
    envelope::Spec spec;
    // 127 bytes of output are refused on every read.
    {
        const std::string file = put("a.orvane-env", envelope::make(spec, envelope::pattern(500)));
        FileDecryptContext ctx;
        ASSERT_EQ(csear::ovcrypto_file_decrypt_open(ctx, spec.passphrase, file), CryptoStatus::Ok);
        // One byte below the minimum. The same text is expected three times, which also shows that
        // a refused read leaves the context open; otherwise the message would change to the one
        // about a file that is not open.
        std::vector<std::uint8_t> out(127);
        for (int i = 0; i < 3; ++i) {
            auto r = csear::ovcrypto_file_decrypt_read(ctx, out);
            EXPECT_EQ(r.status, CryptoStatus::ArgInvalid);
            EXPECT_EQ(r.count, 0u);
            EXPECT_EQ(ctx.last_error, "Output buffer too small - must be >= 128 bytes");
        }
    }
    // A 65,536-byte piece reaches an output of 128 bytes in 512 calls; the next piece starts afresh.
    {
        // One full piece followed by a short one of 300 bytes.
        const std::string plain = envelope::pattern(65536 + 300, 9);
        const std::string file = put("b.orvane-env", envelope::make(spec, plain));
        FileDecryptContext ctx;
        ASSERT_EQ(csear::ovcrypto_file_decrypt_open(ctx, spec.passphrase, file), CryptoStatus::Ok);
        std::vector<std::uint8_t> out(128);
        std::string got;
        for (int i = 0; i < 512; ++i) {
            auto r = csear::ovcrypto_file_decrypt_read(ctx, out);
            ASSERT_EQ(r.status, CryptoStatus::Ok);
            ASSERT_EQ(r.count, 128u) << i;
            got.append(reinterpret_cast<const char*>(out.data()), r.count);
        }
        // 512 × 128 = 65,536, so the first piece is used up exactly and none of the remaining 300
        // bytes has been counted yet.
        EXPECT_EQ(ctx.consumed, 65536u);
        EXPECT_TRUE(got == plain.substr(0, 65536));
        // The partial last piece: 300 bytes in three reads of 128, 128 and 44.
        std::vector<std::size_t> counts;
        for (;;) {
            auto r = csear::ovcrypto_file_decrypt_read(ctx, out);
            ASSERT_EQ(r.status, CryptoStatus::Ok);
            if (r.count == 0) break;
            counts.push_back(r.count);
            got.append(reinterpret_cast<const char*>(out.data()), r.count);
        }
        EXPECT_EQ(counts, (std::vector<std::size_t>{128, 128, 44}));
        EXPECT_TRUE(got == plain);
    }
    // With room for a piece, a 200-byte payload comes in one call of 200 (its last block is partial).
    {
        const std::string plain = envelope::pattern(200, 4);
        const std::string file = put("c.orvane-env", envelope::make(spec, plain));
        FileDecryptContext ctx;
        ASSERT_EQ(csear::ovcrypto_file_decrypt_open(ctx, spec.passphrase, file), CryptoStatus::Ok);
        // 200 bytes are twelve 16-byte blocks and 8 bytes more. The count must be 200 and not be
        // rounded up to the 208 of whole blocks.
        std::vector<std::uint8_t> out(65536);
        auto r = csear::ovcrypto_file_decrypt_read(ctx, out);
        ASSERT_EQ(r.status, CryptoStatus::Ok);
        ASSERT_EQ(r.count, 200u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), 200), plain);
        EXPECT_EQ(csear::ovcrypto_file_decrypt_read(ctx, out).count, 0u);
    }
}

TEST_F(Envelopes, AnotherAddendOpensButDecryptsToOtherBytes) {
    envelope::Spec spec;
    // The addition is done in int, so the cast brings the result back to one byte and wraps it if
    // the constant is 255.
    spec.addend = static_cast<std::uint8_t>(csear::kChainAddend + 1);
    const std::string plain = envelope::pattern(1000, 5);
    FileDecryptContext ctx;
    // The open must still succeed: it does not notice a different addend, so the difference shows
    // only in the decrypted bytes.
    ASSERT_EQ(csear::ovcrypto_file_decrypt_open(ctx, spec.passphrase, put("x.orvane-env", envelope::make(spec, plain))),
              CryptoStatus::Ok);
    auto [status, got] = read_all(ctx, 65536);
    EXPECT_EQ(status, CryptoStatus::Ok);
    ASSERT_EQ(got.size(), plain.size());
    // Each chunk's first block needs no mask; every other block differs.
    EXPECT_EQ(got.substr(0, 16), plain.substr(0, 16));
    EXPECT_NE(got.substr(16, 16), plain.substr(16, 16));
}

TEST(DecryptChunked, StartsAtTheOffsetsChunkAndAnswersTheNextIndex) {
    envelope::Spec spec;
    // Three full pieces and a tail of 208 bytes, which is one whole 128-byte chunk and 80 bytes of
    // a second.
    const std::string plain = envelope::pattern(3 * 65536 + 208, 6);
    std::string cipher(plain.size(), '\0');
    envelope::ChainEncryptor enc(spec.content_key, spec.initial_value);
    // Encrypts from offset 0 over the whole text, so the tail is produced as part of a longer run
    // while the decryption below enters in the middle.
    enc.encrypt(0, reinterpret_cast<const std::uint8_t*>(plain.data()), reinterpret_cast<std::uint8_t*>(cipher.data()),
                plain.size());

    csear::Cipher ctx(EVP_CIPHER_CTX_new());
    // The context passed to decrypt_chunked is set up in the encrypt direction, as plain ECB.
    // OpenSSL gets no initial value here; that goes to decrypt_chunked as a separate argument.
    ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, spec.content_key.data(), nullptr), 1);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    const std::uint64_t offset = 3 * 65536;
    std::vector<std::uint8_t> out(208);
    const auto in = std::span(reinterpret_cast<const std::uint8_t*>(cipher.data()) + offset, 208);
    // The input span already begins at the tail, so the offset is passed to tell which chunk that
    // is. 196,608 / 128 = 1536, and the 208 bytes touch chunks 1536 and 1537. The partial one
    // counts as used, so the answer is 1538.
    EXPECT_EQ(csear::decrypt_chunked(ctx.get(), spec.initial_value, offset, in, out), offset / 128 + 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), out.size()), plain.substr(offset));
}

}  // namespace
