#pragma once
// Host-key checks of SSH sessions: known keys from the user's "~/.ssh/known_hosts" (read only) and
// from the application's own "known_hosts" file; a changed key is refused, an unknown one is shown
// to the user and remembered only when the user accepts it.
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ssh_connection/ssh_connection.hpp"

namespace core {
class AppState;
class Platform;
}

namespace ssh_connection {

// The key a server presented.
struct HostKey {
    std::string host;  // as configured: an IPv6 address in brackets
    std::uint16_t port = 22;
    std::string type_name;   // "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256": the type its blob names
    std::string blob;        // the key as sent on the wire
    std::string fingerprint; // "SHA256:" and the unpadded base64 of the key's SHA-256

    // "host:port"
    std::string address_text() const;
    // The host as known_hosts files name it: "host" for port 22, else "[host]:port" (an IPv6
    // address without the brackets of its URL form: "::1", "[::1]:2222").
    std::string known_hosts_name() const;
};

// Why a key was not accepted.
struct HostKeyRefusal {
    enum class Reason {
        Unverifiable,  // the known keys could not be checked or the key not recorded
        Changed,       // another key is known for this host and port
        Unknown,       // not known, and nobody to ask
        Declined,      // the user was asked and did not trust it
        NotAsked,      // the question could not be shown (another dialog is open): no answer
        Revoked,       // a known_hosts file marks the key "@revoked": never accepted, never asked about
    };
    Reason reason = Reason::Unverifiable;
    std::string message;
};

// A key accepted. `waited`: only after the call waited for the person's answer to a question about
// it (its own question, or one another call had open), during which the server may have given up on
// the login.
struct HostKeyAccepted {
    bool waited = false;
};

class HostKeyVerifier {
public:
    virtual ~HostKeyVerifier() = default;
    // Accepts the key, or says why it is refused. Called before any credential is sent; may block.
    // `started`: when the call that met the key began.
    virtual std::expected<HostKeyAccepted, HostKeyRefusal> verify(const HostKey& key, CallStart started) = 0;
    // The key types ("ssh-rsa", "ssh-ed25519", …) already known for the host and port, so that the
    // connection asks the server for one of those first: a server with several keys then shows the
    // one known, and nobody is asked about another of its keys. None by default.
    virtual std::vector<std::string> known_key_types(const std::string& host, std::uint16_t port) {
        (void)host;
        (void)port;
        return {};
    }
};

// Asks the user about an unknown key; true: trust it; nothing: the question could not be shown,
// which is no answer at all.
using HostKeyPrompt = std::function<std::optional<bool>(const HostKey& key)>;

struct KnownHostsOptions {
    std::optional<std::filesystem::path> user_file;  // read only; usually ~/.ssh/known_hosts
    std::filesystem::path app_file;                  // read and extended (0600)
    HostKeyPrompt prompt;                            // none: unknown keys are refused
};

// One question per key at a time: while the user is asked about a key, other connections that meet
// the same key at the same address wait for that answer instead of asking again, and a call that
// began before an answer was given takes that answer (a "No" fails it, a "Yes" lets it go on). A
// call begun after the answer is judged afresh. Questions about different keys come one after
// another. A question that could not be shown answers nothing: its call fails as not asked, and the
// calls waiting on it ask for themselves.
class KnownHostsVerifier final : public HostKeyVerifier {
public:
    explicit KnownHostsVerifier(KnownHostsOptions options);
    std::expected<HostKeyAccepted, HostKeyRefusal> verify(const HostKey& key, CallStart started) override;
    std::vector<std::string> known_key_types(const std::string& host, std::uint16_t port) override;

private:
    struct Answer {
        std::uint64_t given_at = 0;  // a CallStart order
        bool trusted = false;
    };
    // The answers kept for calls still waiting on them; the oldest go first beyond this.
    static constexpr std::size_t kept_answers = 256;

    KnownHostsOptions options_;
    // The questions under way and the answers; the files are read without it, so that a slow file
    // holds up no other connection.
    std::mutex mutex_;
    std::condition_variable answered_;
    std::set<std::string> asking_;         // keys being asked about ("name blob")
    std::map<std::string, Answer> answers_;  // the latest answer per key
    std::mutex dialog_mutex_;              // one question on screen at a time
};

// The key type a key's wire form names first ("ssh-ed25519"); empty when it names none.
std::string blob_type(std::string_view blob);

// The user's own known_hosts file: $HOME/.ssh/known_hosts, or nothing without a home folder.
std::optional<std::filesystem::path> user_known_hosts_file();

// A prompt that asks through the platform's message dialog (Yes/No). Runs on the blocking pool of
// the shared runtime; another dialog already open is no answer, a call from outside the runtime
// counts as "no".
HostKeyPrompt platform_prompt(std::shared_ptr<core::Platform> platform);

// The verifier every connection of this process uses. Until one is set, keys are checked against the
// user's known_hosts only and unknown keys are refused.
void set_host_key_verifier(std::shared_ptr<HostKeyVerifier> verifier);
std::shared_ptr<HostKeyVerifier> host_key_verifier();

// The program's verifier: the user's known_hosts, then "known_hosts" in the configuration folder,
// then the platform's dialog.
std::shared_ptr<HostKeyVerifier> make_app_verifier(std::shared_ptr<core::Platform> platform);

// The program's start and stop steps: the verifier above is set at start and removed at shutdown
// (a connection made after that trusts only the user's known_hosts).
struct HostKeys {
    static void start(const std::shared_ptr<core::AppState>& app);
    static void shutdown(const std::shared_ptr<core::AppState>& app, bool reset);
};

}  // namespace ssh_connection
