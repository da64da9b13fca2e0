#include "secrets/libsecret_credential_entry.hpp"

#include <libsecret/secret.h>
#include <openssl/crypto.h>

namespace secrets {

namespace {

const SecretSchema* key_schema() {
    // Matched by attributes only, so the schema name may change without losing the key.
    static const SecretSchema schema = {
        "org.zelmora.orvane.Credential",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

CredentialError take_error(GError* error, const char* fallback) {
    CredentialError e{error && error->message ? error->message : fallback};
    if (error) g_error_free(error);
    return e;
}

}  // namespace

LibsecretCredentialEntry::LibsecretCredentialEntry(std::string service, std::string user)
    : service_(std::move(service)), user_(std::move(user)), target_(user_ + "." + service_) {}

std::expected<std::optional<std::string>, CredentialError> LibsecretCredentialEntry::read() {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(key_schema(), nullptr, &error, "service", service_.c_str(), "username",
                                                user_.c_str(), "target", target_.c_str(), nullptr);
    if (error != nullptr) {
        if (secret) secret_password_free(secret);
        return std::unexpected(take_error(error, "lookup failed"));
    }
    if (secret == nullptr) return std::optional<std::string>();
    std::optional<std::string> out{std::string(secret)};
    secret_password_free(secret);  // wipes the buffer before freeing it
    return out;
}

std::expected<void, CredentialError> LibsecretCredentialEntry::write(std::string_view secret) {
    const std::string text(secret);
    const std::string label = service_;
    GError* error = nullptr;
    const gboolean ok =
        secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr,
                                   &error, "service", service_.c_str(), "username", user_.c_str(), "target",
                                   target_.c_str(), nullptr);
    OPENSSL_cleanse(const_cast<char*>(text.data()), text.size());
    if (!ok || error != nullptr) return std::unexpected(take_error(error, "the secret could not be stored"));
    return {};
}

std::shared_ptr<CredentialEntry> make_key_credential_entry() {
    return std::make_shared<LibsecretCredentialEntry>(std::string(KEY_SERVICE_NAME), std::string(KEY_USER_NAME));
}

}  // namespace secrets
