/*
 * Checks the unpadded base64 codec and the stored form of an encrypted secret, through round
 * trips, a known answer and deliberately damaged values. A stored value is base64 text over four
 * fixed header bytes, a 12-byte nonce, the ciphertext and a 16-byte tag, so the tests decode it
 * and cut at offsets 4 and 16 to reach the parts. Cases that need no special key share one random
 * key made at program start. Error cases compare the display texts as well, so a changed wording
 * fails here.
 */
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "secrets/base64.hpp"
#include "secrets/crypto.hpp"

namespace {

std::vector<std::uint8_t> bytes_of(std::initializer_list<int> v) {
    std::vector<std::uint8_t> out;
    for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

// Reads two digits per byte, so "cea7" gives 0xCE, 0xA7. A single digit left at the end is dropped
// by the loop condition, and std::stoi throws when a pair does not start with a hex digit.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string b64(const std::vector<std::uint8_t>& v) { return secrets::base64::encode_unpadded(v); }

// value() throws when the text is not strict unpadded base64, so a malformed stored value fails
// the calling test at once.
std::vector<std::uint8_t> decoded(const std::string& text) { return secrets::base64::decode_unpadded_strict(text).value(); }

// Made once during static initialisation and different in each run of the program, so no
// expectation may depend on its characters.
const std::string kKey = secrets::generate_key();

}  // namespace

TEST(Base64, EncodesWithoutPaddingAndDecodesStrictly) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    // The lengths cover each remainder modulo 3: one byte left over gives two characters, two
    // bytes give three. The last case reaches the two non-alphanumeric characters: 0xFB 0xFF
    // splits into 62, 63 and 60, which are '+', '/' and '8'.
    for (const auto& c : std::vector<Case>{{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"},
                                           {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8"}}) {
        std::vector<std::uint8_t> b(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(secrets::base64::encode_unpadded(b), c.text);
        EXPECT_EQ(secrets::base64::decode_unpadded_strict(c.text), std::optional(b)) << c.text;
    }
    // Padding, foreign characters, impossible lengths and non-zero unused bits are all refused.
    for (const char* bad : {"Zg==", "Zm8=", "Z", "Zm9vY", "Zh", "Zm9", "Zm-v", "Zm_v", "Zm9v\n", " Zm9v", "Zm9v====", "Zm\x80v"}) {
        // "Z" and "Zm9vY" leave one character over, six bits that cannot form a byte. In "Zh" the
        // 'h' is 33, binary 100001, whose low four bits belong to no byte and must be zero; "Zm9"
        // fails the same way on its low two bits.
        EXPECT_EQ(secrets::base64::decode_unpadded_strict(bad), std::nullopt) << bad;
    }
}

TEST(SecretFormat, KeyIs43CharactersOf32RandomBytes) {
    const auto a = secrets::generate_key();
    const auto b = secrets::generate_key();
    // 32 bytes are 256 bits, and at six bits per character that takes 42 full characters and a
    // 43rd for the last four bits.
    EXPECT_EQ(a.size(), 43u);
    EXPECT_EQ(decoded(a).size(), 32u);
    EXPECT_NE(a, b);
}

TEST(SecretFormat, LengthsAndHeaderBytes) {
    struct Case {
        std::string plain;
        std::size_t bytes;
        std::size_t chars;
    };
    // The overhead is 32 bytes: header and nonce take 16, the tag another 16. The ciphertext is as
    // long as the plain text in bytes, not characters, so the eight-letter word with two umlauts
    // counts as 10 and gives 42 bytes, or 56 characters.
    for (const auto& c : std::vector<Case>{{"", 32, 43}, {"test", 36, 48}, {"p\xc3\xa4ssw\xc3\xb6rd", 16 + 10 + 16, 56}}) {
        auto stored = secrets::encrypt_value(c.plain, kKey);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->size(), c.chars) << c.plain;
        const auto raw = decoded(*stored);
        ASSERT_EQ(raw.size(), c.bytes);
        EXPECT_EQ(std::vector<std::uint8_t>(raw.begin(), raw.begin() + 4), bytes_of({0xC4, 0x01, 0x0A, 0x01}));
        EXPECT_EQ(secrets::decrypt_value(*stored, kKey), std::optional(c.plain).value());
        EXPECT_EQ(stored->find('='), std::string::npos);
    }
}

TEST(SecretFormat, TwoEncryptionsDifferAndBothDecrypt) {
    auto a = secrets::encrypt_value("same text", kKey);
    auto b = secrets::encrypt_value("same text", kKey);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    const auto ra = decoded(*a);
    const auto rb = decoded(*b);
    // Bytes 4 to 15 are the nonce. Reusing one under the same key breaks the protection of GCM, so
    // equal plain texts must still get different nonces.
    EXPECT_NE(std::vector<std::uint8_t>(ra.begin() + 4, ra.begin() + 16),
              std::vector<std::uint8_t>(rb.begin() + 4, rb.begin() + 16));  // fresh nonces
    EXPECT_EQ(secrets::decrypt_value(*a, kKey).value(), "same text");
    EXPECT_EQ(secrets::decrypt_value(*b, kKey).value(), "same text");
    std::set<std::string> many;
    for (int i = 0; i < 200; ++i) many.insert(secrets::encrypt_value("x", kKey).value());
    EXPECT_EQ(many.size(), 200u);
}

TEST(SecretFormat, DecryptsAKnownAnswer) {
    // AES-256-GCM with an all-zero key and nonce over 16 zero bytes: a published test vector.
    std::vector<std::uint8_t> stored = bytes_of({0xC4, 0x01, 0x0A, 0x01});
    // Fills offsets 4 to 15, the nonce, so that the ciphertext appended next starts at offset 16.
    // The tag has to follow the ciphertext.
    stored.resize(16, 0);
    for (auto b : from_hex("cea7403d4d606b6e074ec5d3baf39d18")) stored.push_back(b);
    for (auto b : from_hex("d0d1c8a799996bf0265b98b5d48ab919")) stored.push_back(b);
    const std::string zero_key = b64(std::vector<std::uint8_t>(32, 0));
    auto plain = secrets::decrypt_value(b64(stored), zero_key);
    ASSERT_TRUE(plain) << plain.error().display();
    EXPECT_EQ(*plain, std::string(16, '\0'));

    // The empty text under the same key and nonce has only the tag.
    std::vector<std::uint8_t> empty = bytes_of({0xC4, 0x01, 0x0A, 0x01});
    empty.resize(16, 0);
    for (auto b : from_hex("530f8afbc74536b9a963b4f1c4cb738b")) empty.push_back(b);
    EXPECT_EQ(secrets::decrypt_value(b64(empty), zero_key).value(), "");
}

TEST(SecretFormat, EveryDecryptionErrorText) {
    // Six bytes of text make this 16 + 6 + 16 = 38 bytes. The table relies on that: index 5 lies
    // in the nonce, 16 is the first ciphertext byte and 37 the last tag byte.
    const auto good = decoded(secrets::encrypt_value("secret", kKey).value());
    auto with = [&](std::vector<std::uint8_t> v) { return b64(v); };
    // Changes one bit in a copy, so good stays intact for the other cases.
    auto flip = [&](std::size_t index) {
        auto v = good;
        v[index] ^= 0x01;
        return b64(v);
    };
    std::vector<std::uint8_t> header_only(good.begin(), good.begin() + 16);
    // One byte less than a tag follows the header and nonce, so there is too little left to
    // authenticate.
    std::vector<std::uint8_t> short_remainder(good.begin(), good.begin() + 16 + 15);
    std::vector<std::uint8_t> other_algorithm = good;
    other_algorithm[2] = 0x0B;
    std::vector<std::uint8_t> other_version = good;
    other_version[0] = 0xC5;
    const std::string other_key_value = secrets::encrypt_value("secret", secrets::generate_key()).value();

    struct Case {
        const char* name;
        std::string stored;
        std::string key;
        std::string message;
    };
    const std::string decode = "Failed to decode the data.";
    const std::string cipher = "Failed to decrypt the specified ciphertext value.";
    // The cases also fix the order of the checks: base64 first, then two version bytes, their
    // value, the full 16 bytes, the algorithm and last the cipher. Two wrong bytes therefore
    // report the version and not the length, while four bytes with a wrong algorithm report the
    // length. Swapping two checks changes which message appears.
    const std::vector<Case> cases = {
        {"padding appended", b64(good) + "=", kKey, decode},
        {"character outside the alphabet", "*" + b64(good).substr(1), kKey, decode},
        {"key not base64", b64(good), "not a key!", decode},
        {"empty", "", kKey, "Failed to read header version bytes."},
        {"one byte", with(bytes_of({0xC4})), kKey, "Failed to read header version bytes."},
        {"wrong version", b64(other_version), kKey, "Unknown header version."},
        {"two bytes wrong version", with(bytes_of({0x01, 0xC4})), kKey, "Unknown header version."},
        {"version only", with(bytes_of({0xC4, 0x01})), kKey, "Failed to read full header bytes."},
        {"fifteen bytes", with(std::vector<std::uint8_t>(good.begin(), good.begin() + 15)), kKey,
         "Failed to read full header bytes."},
        {"short header wrong algorithm", with(bytes_of({0xC4, 0x01, 0x0B, 0x01})), kKey, "Failed to read full header bytes."},
        {"other algorithm", b64(other_algorithm), kKey, "Unknown algorithm."},
        {"header only", with(header_only), kKey, cipher},
        {"remainder shorter than a tag", with(short_remainder), kKey, cipher},
        {"flipped nonce bit", flip(5), kKey, cipher},
        {"flipped ciphertext bit", flip(16), kKey, cipher},
        {"flipped tag bit", flip(good.size() - 1), kKey, cipher},
        {"other key", other_key_value, kKey, cipher},
    };
    for (const auto& c : cases) {
        auto r = secrets::decrypt_value(c.stored, c.key);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().display(), c.message) << c.name;
    }
}

TEST(SecretFormat, NotUtf8AfterDecryption) {
    // Encrypt raw bytes by going through a text that holds them (the cipher does not care).
    const std::string invalid = std::string("\xff\xfe", 2);
    auto stored = secrets::encrypt_value(invalid, kKey);
    ASSERT_TRUE(stored);
    auto r = secrets::decrypt_value(*stored, kKey);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, secrets::DecryptError::Kind::FromUtf8);
    EXPECT_EQ(r.error().display(), "Failed to convert the decrypted data to a UTF-8 string.");
    // The error carries the decrypted bytes, so the caller can still get at a value that is not
    // text.
    EXPECT_EQ(r.error().bytes, bytes_of({0xff, 0xfe}));
    // In turn an overlong form of U+0000, the surrogate U+D800, U+110000 just past the last code
    // point, and a three-byte sequence cut after two bytes.
    for (const char* bad : {"\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\xe2\x82"}) {
        EXPECT_FALSE(secrets::decrypt_value(secrets::encrypt_value(bad, kKey).value(), kKey)) << bad;
    }
}

TEST(SecretFormat, EncryptionKeyErrors) {
    // Sixteen bytes would be a valid AES-128 key, but here only 32 will do, so this is refused
    // like the 48-byte one.
    const std::string too_short = b64(std::vector<std::uint8_t>(16, 7));
    const std::string too_long = b64(std::vector<std::uint8_t>(48, 7));
    for (const std::string& key : {std::string("not base64!"), std::string(kKey + "="), std::string(""), too_short, too_long}) {
        auto e = secrets::encrypt_value("x", key);
        ASSERT_FALSE(e) << key;
        EXPECT_EQ(e.error().display(), "Failed to decode the encryption key.");
        // The value is sound and was made with kKey, so the key argument alone can cause the
        // failure. Decryption reports a bad key with the same text as bad data, unlike encryption,
        // which names the key.
        auto d = secrets::decrypt_value(secrets::encrypt_value("x", kKey).value(), key);
        ASSERT_FALSE(d) << key;
        EXPECT_EQ(d.error().display(), "Failed to decode the data.");
    }
}
