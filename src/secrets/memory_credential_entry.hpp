#pragma once
// A credential entry kept in memory, for tests: it can be made unavailable or made to fail writes.
#include <atomic>
#include <mutex>

#include "secrets/credential_entry.hpp"

namespace secrets {

class MemoryCredentialEntry final : public CredentialEntry {
public:
    enum class Mode {
        Available,    // reads and writes work
        Unavailable,  // every call fails, as when no credential service answers
        FailWrites,   // reads work, writes fail
    };

    MemoryCredentialEntry() = default;
    explicit MemoryCredentialEntry(std::string secret) : secret_(std::move(secret)) {}

    std::expected<std::optional<std::string>, CredentialError> read() override;
    std::expected<void, CredentialError> write(std::string_view secret) override;

    void set_mode(Mode mode);
    void set_secret(std::optional<std::string> secret);  // writes behind the back of the provider
    std::optional<std::string> secret() const;
    int reads() const noexcept { return reads_.load(); }
    int writes() const noexcept { return writes_.load(); }

private:
    mutable std::mutex m_;
    Mode mode_ = Mode::Available;
    std::optional<std::string> secret_;
    std::atomic<int> reads_{0};
    std::atomic<int> writes_{0};
};

}  // namespace secrets
