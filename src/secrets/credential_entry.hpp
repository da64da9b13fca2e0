#pragma once
// One entry of the operating system's credential store, reduced to what the secret store needs.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <stop_token>

namespace secrets {

// The credential store's own description of a failure.
struct CredentialError {
    std::string description;
};

class CredentialEntry {
public:
    virtual ~CredentialEntry() = default;
    // The entry's secret text, no value when there is no such entry, or the store's failure.
    virtual std::expected<std::optional<std::string>, CredentialError> read() = 0;
    // Creates or replaces the entry's secret text.
    virtual std::expected<void, CredentialError> write(std::string_view secret) = 0;
    // From now on each call waits at most `limit`, and gives up at once when `stop` is requested;
    // an entry without a time limit of its own ignores it.
    virtual void limit_calls(std::chrono::milliseconds /*limit*/, std::stop_token /*stop*/ = {}) {}
    // False once the store failed in a way that holds for the whole run (no answer in time, no
    // session bus): every later call then fails at once.
    virtual bool usable() const { return true; }
};

}  // namespace secrets
