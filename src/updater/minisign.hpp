#pragma once
// Verification of minisign signatures with libsodium: the key identifier must match, "Ed" signs the
// data and "ED" its BLAKE2b-512 hash, and the trusted comment's own signature is checked too.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace updater::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
    // The text of a public-key file ("untrusted comment: …" then the base64 key line), or that text
    // in base64 as the build configuration carries it, or the bare base64 key line.
    static std::expected<PublicKey, std::string> parse(std::string_view text);
};

struct Signature {
    bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 hash of the data
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
    // The text of a ".minisig" file, or that text in base64 (as update manifests carry it).
    static std::expected<Signature, std::string> parse(std::string_view text);
};

// Hashes the data as it arrives, so a prehashed signature is checked without a second pass.
class Verifier {
public:
    Verifier(PublicKey key, Signature signature);
    ~Verifier();
    Verifier(const Verifier&) = delete;
    Verifier& operator=(const Verifier&) = delete;
    void update(std::string_view chunk);
    // `whole` is the complete data (read only for the legacy "Ed" form).
    std::expected<void, std::string> finish(std::string_view whole);

private:
    PublicKey key_;
    Signature sig_;
    struct State;
    std::unique_ptr<State> state_;
};

// One-shot verification of the complete data.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature, std::string_view data);

}  // namespace updater::minisign
