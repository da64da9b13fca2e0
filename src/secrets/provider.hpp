#pragma once
// The provider through which every secret value is encrypted and decrypted, with its key kept
// in the operating system's credential store, and the two long-lived objects built at start-up.
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/executor.hpp"
#include "secrets/credential_entry.hpp"
#include "secrets/errors.hpp"

namespace core {
class AppState;
}

namespace secrets {

class CryptoProvider {
public:
    virtual ~CryptoProvider() = default;
    virtual std::expected<std::string, SecretsError> encrypt(std::string_view plaintext) const = 0;
    virtual std::expected<std::string, SecretsError> decrypt(std::string_view stored) const = 0;
    // False once the key's store became unusable for the run (see CredentialEntry::usable).
    virtual bool usable() const { return true; }
};

// Reads the key from the credential entry on every call (never cached); creates it on first use.
class KeychainCryptoProvider final : public CryptoProvider {
public:
    explicit KeychainCryptoProvider(std::shared_ptr<CredentialEntry> entry) : entry_(std::move(entry)) {}

    // The key text, created and stored when the entry does not exist yet. A stored key that is
    // not 32 bytes of base64 is reported as a credential store error, never used.
    std::expected<std::string, CredentialError> key() const;

    std::expected<std::string, SecretsError> encrypt(std::string_view plaintext) const override;
    std::expected<std::string, SecretsError> decrypt(std::string_view stored) const override;
    bool usable() const override { return entry_->usable(); }

private:
    std::shared_ptr<CredentialEntry> entry_;
};

// Whether the start-up self-test could encrypt, i.e. the key in the credential store is usable.
struct KeychainSettings {
    bool keychain_access = false;
};

// The shared provider every secret operation uses.
struct GlobalCryptoProvider {
    std::shared_ptr<const CryptoProvider> provider;

    struct Created;
    // Builds the provider on the key's credential entry (the system's Secret Service entry when
    // none is given) and self-tests it by encrypting "test"; a failure only clears keychain_access.
    // The self-test's calls may take start_time_limit() each and end at once when `stop` is
    // requested; later calls are held to kCallTimeLimit.
    static Created create(std::shared_ptr<CredentialEntry> entry = nullptr, std::stop_token stop = {});

    // Start-up: creates the provider (self-test included, on the blocking pool: the credential store
    // is a D-Bus call) and registers KeychainSettings and GlobalCryptoProvider in the registry.
    static void start(const std::shared_ptr<core::AppState>& app, std::shared_ptr<CredentialEntry> entry = nullptr,
                      std::stop_token stop = {});
    // The registered provider; a missing one stops the program.
    static std::shared_ptr<GlobalCryptoProvider> global(const core::AppState& app);
};

// The limit of each credential store call of the start-up self-test: kStartTimeLimit, or the
// whole seconds of ORVANE_SECRET_STORE_START_LIMIT when that is set (tests shorten the wait).
std::chrono::milliseconds start_time_limit();

struct GlobalCryptoProvider::Created {
    KeychainSettings settings;
    GlobalCryptoProvider provider;
};


}  // namespace secrets
