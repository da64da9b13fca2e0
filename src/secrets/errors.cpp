/*
 * Maps each error to its display text. The outer types pass the request down to the nested error
 * that their kind selects, so a header problem surfaces unchanged through all three levels. Only a
 * keychain error adds variable text, namely the store's own description.
 */
#include "secrets/errors.hpp"

namespace secrets {

std::string DecryptionError::display() const {
    // Tested first because header holds a meaningful value only for Kind::HeaderError.
    if (kind == Kind::CipherError) return "Failed to decrypt the specified ciphertext value.";
    switch (header) {
        case HeaderError::VersionReadError: return "Failed to read header version bytes.";
        case HeaderError::UnknownVersion: return "Unknown header version.";
        case HeaderError::HeaderReadError: return "Failed to read full header bytes.";
        case HeaderError::UnknownAlgorithm: return "Unknown algorithm.";
    }
    // Reached only if header holds a value outside the enumerators handled above.
    return {};
}

std::string DecryptError::display() const {
    switch (kind) {
        case Kind::DecodingError: return "Failed to decode the data.";
        case Kind::Decryption: return decryption.display();
        // The offending bytes stay out of the text because they are decrypted data.
        case Kind::FromUtf8: return "Failed to convert the decrypted data to a UTF-8 string.";
    }
    return {};
}

std::string EncryptError::display() const {
    return kind == Kind::DecodingError ? "Failed to decode the encryption key."
                                       : "Failed to encrypt the specified plaintext value.";
}

std::string SecretsError::display() const {
    switch (kind) {
        case Kind::Keychain: return "System keychain error: " + keychain.description;
        case Kind::Encryption: return encryption.display();
        case Kind::Decryption: return decryption.display();
    }
    return {};
}

}  // namespace secrets
