/*
 * Reads minisign public keys and signatures and checks data against them with libsodium. Both
 * parsers bring their input to trimmed, non-blank lines through file_text and lines_of, then
 * decode the base64 fields and split them at fixed offsets. A Verifier holds one parsed pair:
 * chunks go in through update, then finish compares the key identifiers, checks the data's
 * signature and last the trusted comment's. The running hash serves prehashed signatures only; the
 * other form needs the complete data at finish.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/base64.hpp"

namespace updater::minisign {

namespace {

// The static local makes sodium_init run once per process however many verifiers are built, and
// C++ guards that first run against concurrent callers.
void ensure_sodium() {
    static const int ok = sodium_init();
    (void)ok;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// The views point into the caller's text, so that string must outlive them; both parsers keep
// `body` alive for this reason.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = trim(text.substr(0, nl));
        if (!line.empty()) out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// A text that starts with "untrusted comment:" as it is, else its base64 decoding when that reads as one.
std::string file_text(std::string_view text) {
    auto t = trim(text);
    if (t.starts_with("untrusted comment:")) return std::string(t);
    if (auto d = foundation::base64::decode(t); d) {
        std::string s(d->begin(), d->end());
        if (trim(s).starts_with("untrusted comment:")) return s;
    }
    return std::string(t);
}

}  // namespace

std::expected<PublicKey, std::string> PublicKey::parse(std::string_view text) {
    std::string body = file_text(text);
    auto lines = lines_of(body);
    std::string_view key_line;
    // A bare key line arrives unchanged, since its decoding does not begin with the comment
    // prefix. With a comment line in front, lines after the second are ignored.
    if (lines.size() == 1 && !lines[0].starts_with("untrusted comment:")) key_line = lines[0];
    else if (lines.size() >= 2 && lines[0].starts_with("untrusted comment:")) key_line = lines[1];
    else return std::unexpected("invalid public key: expected a comment line and a key line");
    auto raw = foundation::base64::decode(key_line);
    if (!raw) return std::unexpected("invalid public key: " + raw.error());
    // 2 bytes of algorithm, 8 of key identifier and 32 of key make 42; the fixed-offset copies
    // below rely on this size.
    if (raw->size() != 42) return std::unexpected("invalid public key: wrong length");
    if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return std::unexpected("invalid public key: unsupported algorithm");
    PublicKey k;
    std::copy_n(raw->begin() + 2, 8, k.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, k.key.begin());
    return k;
}

std::expected<Signature, std::string> Signature::parse(std::string_view text) {
    std::string body = file_text(text);
    auto lines = lines_of(body);
    if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
        return std::unexpected("invalid signature: expected four lines");
    auto raw = foundation::base64::decode(lines[1]);
    // 2 + 8 + 64 = 74, the same layout with a signature in place of the key.
    if (!raw || raw->size() != 74) return std::unexpected("invalid signature: bad signature line");
    Signature s;
    if ((*raw)[0] == 'E' && (*raw)[1] == 'd') s.prehashed = false;
    else if ((*raw)[0] == 'E' && (*raw)[1] == 'D') s.prehashed = true;
    else return std::unexpected("invalid signature: unsupported algorithm");
    std::copy_n(raw->begin() + 2, 8, s.key_id.begin());
    std::copy_n(raw->begin() + 10, 64, s.signature.begin());
    s.trusted_comment = std::string(lines[2].substr(std::strlen("trusted comment: ")));
    auto global = foundation::base64::decode(lines[3]);
    if (!global || global->size() != 64) return std::unexpected("invalid signature: bad trusted comment signature");
    std::copy_n(global->begin(), 64, s.global_signature.begin());
    return s;
}

struct Verifier::State {
    crypto_generichash_state hash;
};

Verifier::Verifier(PublicKey key, Signature signature)
    : key_(key), sig_(std::move(signature)), state_(std::make_unique<State>()) {
    ensure_sodium();
    // Unkeyed, with the same output length that finish asks for; the two must agree.
    crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}

// Defined here because unique_ptr can delete State only where that type is complete.
Verifier::~Verifier() = default;

void Verifier::update(std::string_view chunk) {
    if (!sig_.prehashed) return;
    crypto_generichash_update(&state_->hash, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
}

// Call once, after the last chunk, because finalising ends the hash state.
std::expected<void, std::string> Verifier::finish(std::string_view whole) {
    if (sig_.key_id != key_.key_id) return std::unexpected("signature was made with another key");
    int ok;
    if (sig_.prehashed) {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash_final(&state_->hash, digest, sizeof digest);
        ok = crypto_sign_verify_detached(sig_.signature.data(), digest, sizeof digest, key_.key.data());
    } else {
        ok = crypto_sign_verify_detached(sig_.signature.data(), reinterpret_cast<const unsigned char*>(whole.data()),
                                         whole.size(), key_.key.data());
    }
    if (ok != 0) return std::unexpected("signature verification failed");
    // The second signature covers the 64 signature bytes followed by the comment text. That ties
    // the comment to this signature, so one copied from another release fails.
    std::string global(reinterpret_cast<const char*>(sig_.signature.data()), sig_.signature.size());
    global += sig_.trusted_comment;
    if (crypto_sign_verify_detached(sig_.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                    global.size(), key_.key.data()) != 0)
        return std::unexpected("trusted comment signature verification failed");
    return {};
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature, std::string_view data) {
    Verifier v(key, signature);
    v.update(data);
    return v.finish(data);
}

}  // namespace updater::minisign
