#pragma once
// One entry of the operating system's credential store, reduced to what the secret store needs.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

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
};

}  // namespace secrets
