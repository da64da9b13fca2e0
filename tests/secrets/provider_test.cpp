/*
 * Tests how the encryption key is fetched from a credential entry, created on first use and judged
 * when it is unusable. An in-memory entry stands in for the system store; it counts reads and
 * writes and can be told to fail. The provider goes to the entry on each call, so a test changes
 * the entry between calls and watches the next one. The error kind tells the stages apart:
 * Keychain for the entry or a key of the wrong length, Encryption or Decryption for what fails in
 * the cipher functions.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "secrets/base64.hpp"
#include "secrets/crypto.hpp"
#include "secrets/memory_credential_entry.hpp"
#include "secrets/provider.hpp"

using secrets::MemoryCredentialEntry;

TEST(KeychainProvider, FirstUseCreatesTheKeyAndLaterCallsReuseIt) {
    auto entry = std::make_shared<MemoryCredentialEntry>();
    secrets::KeychainCryptoProvider provider(entry);
    // The entry is empty, so this call generates a key and writes it before encrypting.
    auto stored = provider.encrypt("pw");
    ASSERT_TRUE(stored) << stored.error().display();
    ASSERT_TRUE(entry->secret().has_value());
    EXPECT_EQ(entry->secret()->size(), 43u);
    EXPECT_EQ(entry->writes(), 1);
    const auto key = *entry->secret();

    EXPECT_EQ(provider.decrypt(*stored).value(), "pw");
    EXPECT_TRUE(provider.encrypt("again"));
    EXPECT_EQ(entry->writes(), 1);
    EXPECT_EQ(*entry->secret(), key);
    // The three reads are the first encrypt, the decrypt and the second encrypt. The
    // entry->secret() calls of this test do not count.
    EXPECT_EQ(entry->reads(), 3);  // read on every call, never cached
    // Another provider on the same entry (a later run) reads what the first one stored.
    secrets::KeychainCryptoProvider later(entry);
    EXPECT_EQ(later.decrypt(*stored).value(), "pw");
}

TEST(KeychainProvider, CredentialStoreFailuresAreKeychainErrors) {
    auto entry = std::make_shared<MemoryCredentialEntry>();
    secrets::KeychainCryptoProvider provider(entry);
    entry->set_mode(MemoryCredentialEntry::Mode::Unavailable);
    auto e = provider.encrypt("x");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, secrets::SecretsError::Kind::Keychain);
    EXPECT_EQ(e.error().display(), "System keychain error: the credential service is not available");
    // This text was never produced by encrypt, yet the error is Keychain: the key is fetched
    // before the text is looked at.
    auto d = provider.decrypt("anything");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind, secrets::SecretsError::Kind::Keychain);

    // No entry and the write fails: the write's failure is returned, nothing is kept.
    entry->set_mode(MemoryCredentialEntry::Mode::FailWrites);
    auto w = provider.encrypt("x");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().display(), "System keychain error: the credential could not be written");
    EXPECT_FALSE(entry->secret().has_value());
}

TEST(KeychainProvider, AStoredKeyOfTheWrongLengthIsAnErrorNotACrash) {
    // 31 and 33 sit right beside the one accepted length, and 16 is a valid size for other AES
    // variants. Each text is proper base64, so only the length can be at fault.
    for (std::size_t n : {0u, 1u, 16u, 31u, 33u, 64u}) {
        auto entry = std::make_shared<MemoryCredentialEntry>(
            secrets::base64::encode_unpadded(std::vector<std::uint8_t>(n, 0x5A)));
        secrets::KeychainCryptoProvider provider(entry);
        auto e = provider.encrypt("x");
        ASSERT_FALSE(e) << n;
        EXPECT_EQ(e.error().display(), "System keychain error: the stored key is not a 32-byte key") << n;
        auto d = provider.decrypt("xQEKAQ");
        ASSERT_FALSE(d) << n;
        EXPECT_EQ(d.error().kind, secrets::SecretsError::Kind::Keychain);
        EXPECT_EQ(entry->writes(), 0);  // the hand-edited key is left for the user to see, not replaced
    }
}

TEST(KeychainProvider, ACredentialThatIsNotBase64FailsWithTheDecodingTexts) {
    // The spaces are outside the base64 alphabet. Such a key passes through to the cipher
    // functions and gets their texts, while a decodable key of the wrong length is stopped earlier
    // as a Keychain error.
    auto entry = std::make_shared<MemoryCredentialEntry>("this is not a key");
    secrets::KeychainCryptoProvider provider(entry);
    auto e = provider.encrypt("x");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, secrets::SecretsError::Kind::Encryption);
    EXPECT_EQ(e.error().display(), "Failed to decode the encryption key.");
    // A well-formed value, so the complaint about decoding can only come from the stored key.
    auto d = provider.decrypt(secrets::encrypt_value("x", secrets::generate_key()).value());
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind, secrets::SecretsError::Kind::Decryption);
    EXPECT_EQ(d.error().display(), "Failed to decode the data.");
}

TEST(KeychainProvider, AValueUnderAnotherKeyFailsToDecrypt) {
    auto entry = std::make_shared<MemoryCredentialEntry>();
    secrets::KeychainCryptoProvider provider(entry);
    auto stored = provider.encrypt("pw").value();
    entry->set_secret(std::nullopt);  // the credential was deleted; a new key is made
    // With the entry empty, decrypt too creates a key. It is valid but not the one used for this
    // value, so the failure comes from the tag check and not from a missing key.
    auto d = provider.decrypt(stored);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind, secrets::SecretsError::Kind::Decryption);
    EXPECT_EQ(d.error().display(), "Failed to decrypt the specified ciphertext value.");
}

TEST(GlobalCryptoProvider, SelfTestCreatesTheKeyAndSetsKeychainAccess) {
    auto entry = std::make_shared<MemoryCredentialEntry>();
    auto created = secrets::GlobalCryptoProvider::create(entry);
    EXPECT_TRUE(created.settings.keychain_access);
    ASSERT_TRUE(created.provider.provider);
    // No encrypt was called by the test yet, so the key was made by the self-test within create.
    EXPECT_TRUE(entry->secret().has_value());
    EXPECT_EQ(created.provider.provider->decrypt(created.provider.provider->encrypt("v").value()).value(), "v");
}

TEST(GlobalCryptoProvider, UnusableStoreClearsKeychainAccessButKeepsTheProvider) {
    auto entry = std::make_shared<MemoryCredentialEntry>();
    entry->set_mode(MemoryCredentialEntry::Mode::Unavailable);
    auto created = secrets::GlobalCryptoProvider::create(entry);
    // The failed self-test only clears this flag; create still returns a provider, which callers
    // can use without a null check.
    EXPECT_FALSE(created.settings.keychain_access);
    ASSERT_TRUE(created.provider.provider);
    EXPECT_FALSE(created.provider.provider->encrypt("v"));
    // The provider works once the store answers again.
    entry->set_mode(MemoryCredentialEntry::Mode::Available);
    // Works without calling create again, because the provider asks the entry anew each time and
    // now can store a key.
    EXPECT_TRUE(created.provider.provider->encrypt("v"));
}
