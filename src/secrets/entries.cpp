/*
 * Reads, writes and deletes encrypted secrets in the entries table. The blocking functions do the
 * work: they pair one SQL statement on a pooled connection with a call to the crypto provider, and
 * wrap either side's failure in SecretStoreError. The coroutine versions move their arguments into
 * a job, run the blocking function through run_blocking and return its result. The remaining
 * functions build row identifiers and assemble the store handle from the application state.
 */
#include "secrets/entries.hpp"

#include "core/app_state.hpp"
#include "db/database.hpp"
#include "secrets/provider.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "db/pool.hpp"

namespace secrets {

// Works for both alternatives because each error type has its own display().
std::string SecretStoreError::display() const {
    return std::visit([](const auto& e) { return e.display(); }, error_);
}

// Keeps three outcomes apart: a value, no value, and an error. The statement selects one column,
// so the stored text is column 0.
std::expected<std::optional<std::string>, SecretStoreError> get_secret_blocking(const SecretStore& store,
                                                                                std::string_view id) {
    auto row = store.pool->with_connection([&](db::Connection& c) {
        return c.fetch_optional(GET_SECRET_SQL, {db::Value{std::string(id)}});
    });
    if (!row) return std::unexpected(SecretStoreError(row.error()));
    // The outer layer reports whether the query worked, the inner one whether a row was found.
    if (!*row) return std::optional<std::string>();
    auto stored = (*row)->text(0);
    if (!stored) return std::unexpected(SecretStoreError(stored.error()));
    auto plain = store.provider->decrypt(*stored);
    if (plain) return std::optional<std::string>(std::move(*plain));
    // A value that can no longer be decrypted reads as absent; the row stays as it is.
    if (plain.error().kind == SecretsError::Kind::Decryption) return std::optional<std::string>();
    // Other kinds, such as a keychain failure, say nothing about the row, so they are reported as
    // errors and not as an absent secret.
    return std::unexpected(SecretStoreError(std::move(plain.error())));
}

std::expected<void, SecretStoreError> set_secret_blocking(const SecretStore& store, std::string_view id,
                                                          std::string_view value) {
    // Encrypting before a connection is taken keeps the provider's work out of the database call
    // and leaves an existing row untouched on failure.
    auto stored = store.provider->encrypt(value);
    if (!stored) return std::unexpected(SecretStoreError(std::move(stored.error())));
    auto r = store.pool->with_connection([&](db::Connection& c) {
        return c.execute(SET_SECRET_SQL, {db::Value{std::string(id)}, db::Value{std::move(*stored)}});
    });
    if (!r) return std::unexpected(SecretStoreError(r.error()));
    return {};
}

std::expected<void, SecretStoreError> remove_secret_blocking(const SecretStore& store, std::string_view id) {
    // The number of deleted rows is not looked at, so removing an unknown id counts as success.
    auto r = store.pool->with_connection(
        [&](db::Connection& c) { return c.execute(REMOVE_SECRET_SQL, {db::Value{std::string(id)}}); });
    if (!r) return std::unexpected(SecretStoreError(r.error()));
    return {};
}

// Parameters are taken by value and moved into the job, since views into the caller's strings
// could dangle while the task is suspended.
core::executor::Task<std::expected<std::optional<std::string>, SecretStoreError>> get_secret(SecretStore store, std::string id) {
    auto job = [store = std::move(store), id = std::move(id)] { return get_secret_blocking(store, id); };
    co_return co_await core::executor::run_blocking(std::move(job));
}

core::executor::Task<std::expected<void, SecretStoreError>> set_secret(SecretStore store, std::string id, std::string value) {
    // The lambda is mutable so that it can wipe its own copy of the value, which it does whether
    // or not the write succeeded.
    auto job = [store = std::move(store), id = std::move(id), value = std::move(value)]() mutable {
        auto r = set_secret_blocking(store, id, value);
        OPENSSL_cleanse(value.data(), value.size());
        return r;
    };
    co_return co_await core::executor::run_blocking(std::move(job));
}

core::executor::Task<std::expected<void, SecretStoreError>> remove_secret(SecretStore store, std::string id) {
    auto job = [store = std::move(store), id = std::move(id)] { return remove_secret_blocking(store, id); };
    co_return co_await core::executor::run_blocking(std::move(job));
}

// These strings are the keys of rows kept between runs: account "42" gives "account_42_password".
// Changing a format would leave existing rows unreachable under the new name.
std::string account_password_id(std::string_view account_id) { return fmt::format("account_{}_password", account_id); }
std::string account_token_id(std::string_view account_id) { return fmt::format("account_{}_token", account_id); }
std::string account_decrypt_password_id(std::string_view account_id) {
    return fmt::format("account_{}_decrypt_password", account_id);
}
std::string transfer_host_password_id(std::string_view transfer_id) {
    return fmt::format("transfer_{}_host_password", transfer_id);
}
std::string transfer_token_id(std::string_view transfer_id) { return fmt::format("transfer_{}_token", transfer_id); }
std::string transfer_ear_password_id(std::string_view transfer_id) {
    return fmt::format("transfer_{}_ear_password", transfer_id);
}

// The handle shares ownership of the pool and the provider, so a task that carries it keeps both
// alive.
SecretStore secret_store(const core::AppState& app) {
    auto database = db::Database::global(app);
    auto provider = app.require_global<GlobalCryptoProvider>();
    return SecretStore{database->pool(), provider->provider};
}

}  // namespace secrets
