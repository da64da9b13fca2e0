#pragma once
// A credential entry of the desktop's Secret Service, reached through libsecret.
#include <memory>
#include <string>

#include "secrets/credential_entry.hpp"

namespace secrets {

// The names under which the secret key is kept.
inline constexpr std::string_view KEY_SERVICE_NAME = "Zelmora Orvane Key";
inline constexpr std::string_view KEY_USER_NAME = "Zelmora Orvane";

class LibsecretCredentialEntry final : public CredentialEntry {
public:
    // The entry is found by the attributes "service", "username" and "target" ("<user>.<service>").
    LibsecretCredentialEntry(std::string service, std::string user);

    std::expected<std::optional<std::string>, CredentialError> read() override;
    std::expected<void, CredentialError> write(std::string_view secret) override;

    const std::string& service() const noexcept { return service_; }
    const std::string& user() const noexcept { return user_; }
    const std::string& target() const noexcept { return target_; }

private:
    std::string service_;
    std::string user_;
    std::string target_;
};

// The entry of the secret key: service "Zelmora Orvane Key", user "Zelmora Orvane".
std::shared_ptr<CredentialEntry> make_key_credential_entry();

}  // namespace secrets
