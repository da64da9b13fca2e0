#pragma once
// A credential entry of the desktop's Secret Service, reached through libsecret.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "secrets/credential_entry.hpp"

namespace secrets {

// The names under which the secret key is kept.
inline constexpr std::string_view KEY_SERVICE_NAME = "Zelmora Orvane Key";
inline constexpr std::string_view KEY_USER_NAME = "Zelmora Orvane";

// How long a call of the Secret Service may take: at start long enough for a person to answer an
// unlock prompt, later short. A call that takes longer makes the store unusable for the run.
inline constexpr std::chrono::seconds kStartTimeLimit{60};
inline constexpr std::chrono::seconds kCallTimeLimit{5};

class LibsecretCredentialEntry final : public CredentialEntry {
public:
    // The entry is found by the attributes "service", "username" and "target" ("<user>.<service>").
    LibsecretCredentialEntry(std::string service, std::string user);

    std::expected<std::optional<std::string>, CredentialError> read() override;
    std::expected<void, CredentialError> write(std::string_view secret) override;
    void limit_calls(std::chrono::milliseconds limit, std::stop_token stop = {}) override;
    bool usable() const override { return !unusable_.load(); }

    const std::string& service() const noexcept { return service_; }
    const std::string& user() const noexcept { return user_; }
    const std::string& target() const noexcept { return target_; }

private:
    struct Pending;
    // Runs one libsecret call on a thread of its own and waits for it within the limit; a call that
    // does not end in time is cancelled and left behind, and the store is unusable from then on.
    std::expected<std::optional<std::string>, CredentialError> bounded(std::function<void(Pending&)> call);

    std::string service_;
    std::string user_;
    std::string target_;
    std::mutex m_;
    std::chrono::milliseconds limit_ = kCallTimeLimit;  // under m_
    std::stop_token stop_;                             // under m_
    std::atomic<bool> unusable_{false};
};

// The entry of the secret key: service "Zelmora Orvane Key", user "Zelmora Orvane".
std::shared_ptr<CredentialEntry> make_key_credential_entry();

}  // namespace secrets
