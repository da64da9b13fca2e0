#pragma once
// Secret entries: every password, token and passphrase kept between runs is one row of the
// table entries, keyed by an identifier, its value encrypted by the shared provider.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/executor.hpp"
#include "db/error.hpp"
#include "secrets/errors.hpp"
#include "secrets/provider.hpp"

namespace db {
class Pool;
}

namespace core {
class AppState;
}

namespace secrets {

// The statements, exactly as sent (always with bound parameters).
inline constexpr std::string_view GET_SECRET_SQL = "SELECT password FROM entries WHERE id = ?";
inline constexpr std::string_view SET_SECRET_SQL =
    "\nINSERT INTO entries (id, password) VALUES (? , ?)\nON CONFLICT (id) DO UPDATE SET password = excluded.password\n            ";
inline constexpr std::string_view REMOVE_SECRET_SQL = "\nDELETE FROM entries WHERE id = ?\n            ";

// The handle every operation takes: the database pool and the shared provider.
struct SecretStore {
    std::shared_ptr<db::Pool> pool;
    std::shared_ptr<const CryptoProvider> provider;
};

// A failed secret operation: the database's error or the provider's.
class SecretStoreError {
public:
    explicit SecretStoreError(db::Error e) : error_(std::move(e)) {}
    explicit SecretStoreError(SecretsError e) : error_(std::move(e)) {}

    bool is_database() const noexcept { return std::holds_alternative<db::Error>(error_); }
    const db::Error* database() const noexcept { return std::get_if<db::Error>(&error_); }
    const SecretsError* secrets() const noexcept { return std::get_if<SecretsError>(&error_); }
    std::string display() const;

private:
    std::variant<db::Error, SecretsError> error_;
};

// The decrypted value, or no value when there is none or it can no longer be decrypted.
// The store from the registered Database and GlobalCryptoProvider; a missing one stops the program.
SecretStore secret_store(const core::AppState& app);

core::executor::Task<std::expected<std::optional<std::string>, SecretStoreError>> get_secret(SecretStore store, std::string id);
// Encrypts and stores the value, replacing an existing one; nothing is written when encryption fails.
core::executor::Task<std::expected<void, SecretStoreError>> set_secret(SecretStore store, std::string id, std::string value);
// Deletes the entry; succeeds whether or not it existed.
core::executor::Task<std::expected<void, SecretStoreError>> remove_secret(SecretStore store, std::string id);

// The same on the calling thread.
std::expected<std::optional<std::string>, SecretStoreError> get_secret_blocking(const SecretStore& store, std::string_view id);
std::expected<void, SecretStoreError> set_secret_blocking(const SecretStore& store, std::string_view id, std::string_view value);
std::expected<void, SecretStoreError> remove_secret_blocking(const SecretStore& store, std::string_view id);

// Identifiers used across the system.
inline constexpr std::string_view PROXY_PASSWORD_ID = "dral.proxy.password";
std::string account_password_id(std::string_view account_id);
std::string account_token_id(std::string_view account_id);
std::string account_decrypt_password_id(std::string_view account_id);
std::string transfer_host_password_id(std::string_view transfer_id);
std::string transfer_token_id(std::string_view transfer_id);
std::string transfer_ear_password_id(std::string_view transfer_id);

}  // namespace secrets
