/*
 * Defines the error values that travel from the cipher code up to the secret store. Each struct is
 * a tagged record: kind says which of the other fields counts, and the rest stay at their
 * defaults. The static factories set both together, so prefer them to filling in fields by hand.
 */
#pragma once
// Errors of the secret value encryption, nested as the callers see them; each shows a fixed text.
#include <cstdint>
#include <string>
#include <vector>

#include "secrets/credential_entry.hpp"

namespace secrets {

// Listed in the order in which decrypt_value makes its checks.
enum class HeaderError { VersionReadError, UnknownVersion, HeaderReadError, UnknownAlgorithm };

struct DecryptionError {
    enum class Kind { HeaderError, CipherError };
    Kind kind = Kind::CipherError;
    secrets::HeaderError header = secrets::HeaderError::VersionReadError;  // for Kind::HeaderError

    static DecryptionError header_error(secrets::HeaderError h) { return {Kind::HeaderError, h}; }
    // The unused header is value-initialised, so two cipher errors compare equal under the
    // defaulted operator==.
    static DecryptionError cipher_error() { return {Kind::CipherError, {}}; }
    std::string display() const;
    friend bool operator==(const DecryptionError&, const DecryptionError&) = default;
};

struct DecryptError {
    enum class Kind { DecodingError, Decryption, FromUtf8 };
    // The default is itself an error kind; there is no "no error" state, and success is expressed
    // by std::expected.
    Kind kind = Kind::DecodingError;
    DecryptionError decryption;       // for Kind::Decryption
    std::vector<std::uint8_t> bytes;  // for Kind::FromUtf8: the decrypted bytes (never logged)

    // The factories initialise by position, so reordering the fields means changing them too.
    static DecryptError decoding_error() { return {Kind::DecodingError, {}, {}}; }
    static DecryptError from(DecryptionError e) { return {Kind::Decryption, e, {}}; }
    static DecryptError from_utf8(std::vector<std::uint8_t> b) { return {Kind::FromUtf8, {}, std::move(b)}; }
    std::string display() const;
};

struct EncryptError {
    enum class Kind { DecodingError, CipherError };
    Kind kind = Kind::DecodingError;
    std::string display() const;
};

struct SecretsError {
    enum class Kind { Keychain, Encryption, Decryption };
    Kind kind = Kind::Keychain;
    CredentialError keychain;  // for Kind::Keychain
    EncryptError encryption;   // for Kind::Encryption
    DecryptError decryption;   // for Kind::Decryption

    // The overloads pick the kind from the argument's type. get_secret_blocking relies on that
    // kind: it treats Decryption as an absent value.
    static SecretsError from(CredentialError e) { return {Kind::Keychain, std::move(e), {}, {}}; }
    static SecretsError from(EncryptError e) { return {Kind::Encryption, {}, e, {}}; }
    static SecretsError from(DecryptError e) { return {Kind::Decryption, {}, {}, std::move(e)}; }
    std::string display() const;
};

}  // namespace secrets
