/*
 * Encrypts and decrypts values with a key that is fetched from the credential entry anew for each
 * call. Both directions go through key(), which makes and stores a key when the entry holds none.
 * Start-up sets a long call limit, tries one encryption, sets the short limit and then registers
 * the outcome and the provider with the app.
 */
#include "secrets/provider.hpp"

#include "core/app_state.hpp"

#include <charconv>

#include <openssl/crypto.h>

#include "core/executor.hpp"
#include "foundation/xdg.hpp"
#include "secrets/base64.hpp"
#include "secrets/crypto.hpp"
#include "secrets/libsecret_credential_entry.hpp"

namespace secrets {

namespace {
// Key text is wiped from memory once a call is done with it.
struct KeyText {
    std::string text;
    ~KeyText() {
        if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    }
};
}  // namespace

// A failed read is returned as an error and never leads to a new key; only a successful read
// without a value does. Otherwise a store that is briefly out of reach could get a second key,
// which cannot decrypt the values made with the first.
std::expected<std::string, CredentialError> KeychainCryptoProvider::key() const {
    auto stored = entry_->read();
    if (!stored) return std::unexpected(stored.error());
    if (*stored) {
        // A key edited by hand may decode to another length; refuse it instead of using it.
        if (auto bytes = base64::decode_unpadded_strict(**stored); bytes && bytes->size() != KEY_LENGTH) {
            OPENSSL_cleanse(bytes->data(), bytes->size());
            KeyText wipe{std::move(**stored)};
            return std::unexpected(CredentialError{"the stored key is not a 32-byte key"});
        }
        return std::move(**stored);
    }
    std::string fresh = generate_key();
    // The key is handed out only once it is stored: the next call reads the entry again, and a
    // value encrypted with an unstored key could not be decrypted.
    if (auto w = entry_->write(fresh); !w) {
        KeyText wipe{std::move(fresh)};
        return std::unexpected(w.error());
    }
    return fresh;
}

std::expected<std::string, SecretsError> KeychainCryptoProvider::encrypt(std::string_view plaintext) const {
    auto k = key();
    if (!k) return std::unexpected(SecretsError::from(k.error()));
    // From here the key is wiped on the error return as well as on success.
    KeyText key_text{std::move(*k)};
    auto r = encrypt_value(plaintext, key_text.text);
    if (!r) return std::unexpected(SecretsError::from(r.error()));
    return std::move(*r);
}

std::expected<std::string, SecretsError> KeychainCryptoProvider::decrypt(std::string_view stored) const {
    auto k = key();
    if (!k) return std::unexpected(SecretsError::from(k.error()));
    KeyText key_text{std::move(*k)};
    auto r = decrypt_value(stored, key_text.text);
    if (!r) return std::unexpected(SecretsError::from(std::move(r.error())));
    return std::move(*r);
}

std::chrono::milliseconds start_time_limit() {
    if (auto text = foundation::env_text("ORVANE_SECRET_STORE_START_LIMIT")) {
        unsigned seconds = 0;
        auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), seconds);
        // The whole text must be a number that fits: "5" gives 5 seconds, while "5s" and "-1" fall
        // back to kStartTimeLimit.
        if (ec == std::errc() && end == text->data() + text->size() && !text->empty()) return std::chrono::seconds(seconds);
    }
    return kStartTimeLimit;
}

GlobalCryptoProvider::Created GlobalCryptoProvider::create(std::shared_ptr<CredentialEntry> entry, std::stop_token stop) {
    if (!entry) entry = make_key_credential_entry();
    if (!entry) core::executor::fatal("Should initialize keychain entry.");
    entry->limit_calls(start_time_limit(), std::move(stop));
    auto provider = std::make_shared<const KeychainCryptoProvider>(entry);
    // On a first start this creates the key; the result itself is not needed.
    const bool ok = provider->encrypt("test").has_value();
    // Runs whether or not the encryption worked, so later calls do not keep the long limit.
    entry->limit_calls(kCallTimeLimit);
    return Created{KeychainSettings{ok}, GlobalCryptoProvider{std::move(provider)}};
}

namespace {
core::executor::Task<GlobalCryptoProvider::Created> create_on_pool(std::shared_ptr<CredentialEntry> entry,
                                                                    std::stop_token stop) {
    auto job = [e = std::move(entry), stop]() mutable { return GlobalCryptoProvider::create(std::move(e), stop); };
    co_return co_await core::executor::run_blocking(std::move(job));
}
}  // namespace

void GlobalCryptoProvider::start(const std::shared_ptr<core::AppState>& app, std::shared_ptr<CredentialEntry> entry,
                                 std::stop_token stop) {
    // Blocks until the self-test has ended, so both globals exist when start returns.
    auto created = app->block_on(
        [&entry, &stop](std::shared_ptr<core::AppState>) { return create_on_pool(std::move(entry), stop); });
    app->insert_global<KeychainSettings>(std::make_shared<KeychainSettings>(created.settings));
    app->insert_global<GlobalCryptoProvider>(std::make_shared<GlobalCryptoProvider>(std::move(created.provider)));
}

std::shared_ptr<GlobalCryptoProvider> GlobalCryptoProvider::global(const core::AppState& app) {
    return app.require_global<GlobalCryptoProvider>();
}

}  // namespace secrets
