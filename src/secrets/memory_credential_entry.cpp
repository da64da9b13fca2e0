/*
 * Holds one secret behind a mutex that guards both the mode and the secret; read and write obey
 * the mode, while the helpers that set or return the secret bypass it.
 */
#include "secrets/memory_credential_entry.hpp"

namespace secrets {

std::expected<std::optional<std::string>, CredentialError> MemoryCredentialEntry::read() {
    // Counted before the mode is checked, so refused calls count too.
    ++reads_;
    std::lock_guard lock(m_);
    if (mode_ == Mode::Unavailable) return std::unexpected(CredentialError{"the credential service is not available"});
    return secret_;
}

std::expected<void, CredentialError> MemoryCredentialEntry::write(std::string_view secret) {
    ++writes_;
    std::lock_guard lock(m_);
    // A refused write leaves the old secret in place.
    if (mode_ != Mode::Available) return std::unexpected(CredentialError{"the credential could not be written"});
    secret_ = std::string(secret);
    return {};
}

void MemoryCredentialEntry::set_mode(Mode mode) {
    std::lock_guard lock(m_);
    mode_ = mode;
}

void MemoryCredentialEntry::set_secret(std::optional<std::string> secret) {
    std::lock_guard lock(m_);
    secret_ = std::move(secret);
}

std::optional<std::string> MemoryCredentialEntry::secret() const {
    std::lock_guard lock(m_);
    return secret_;
}

}  // namespace secrets
