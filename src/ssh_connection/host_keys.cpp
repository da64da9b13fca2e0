#include "ssh_connection/host_keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include <fmt/format.h>
#include <libssh2.h>

#include "core/app_state.hpp"
#include "core/executor.hpp"
#include "core/platform.hpp"
#include "ssh_connection/ssh_connection.hpp"
#include "telemetry/telemetry.hpp"

namespace ssh_connection {

namespace {

constexpr std::string_view kHostKeysTarget = "ssh_connection::host_keys";

int known_host_key_bits(int type) {
    switch (type) {
        case LIBSSH2_HOSTKEY_TYPE_RSA: return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
        case LIBSSH2_HOSTKEY_TYPE_DSS: return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
        case LIBSSH2_HOSTKEY_TYPE_ED25519: return LIBSSH2_KNOWNHOST_KEY_ED25519;
        default: return LIBSSH2_KNOWNHOST_KEY_UNKNOWN;
    }
}

// A known-hosts collection of the library; it needs a session object, which never connects.
class KnownHosts {
public:
    KnownHosts() {
        static std::once_flag once;
        std::call_once(once, [] { libssh2_init(0); });
        session_ = libssh2_session_init();
        if (session_) hosts_ = libssh2_knownhost_init(session_);
    }
    ~KnownHosts() {
        if (hosts_) libssh2_knownhost_free(hosts_);
        if (session_) libssh2_session_free(session_);
    }
    KnownHosts(const KnownHosts&) = delete;
    KnownHosts& operator=(const KnownHosts&) = delete;
    bool ok() const { return hosts_ != nullptr; }

    // Reads an OpenSSH known_hosts file line by line; lines the library cannot read are skipped.
    void read_file(const std::filesystem::path& path) {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            libssh2_knownhost_readline(hosts_, line.data(), line.size(), LIBSSH2_KNOWNHOST_FILE_OPENSSH);
        }
    }

    int check(const HostKey& key) {
        const std::string name = key.known_hosts_name();
        libssh2_knownhost* entry = nullptr;
        // The port is part of the name already, so only that exact name is looked up.
        return libssh2_knownhost_checkp(hosts_, name.c_str(), -1, key.blob.data(), key.blob.size(),
                                        LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW |
                                            known_host_key_bits(key.type),
                                        &entry);
    }

    // The OpenSSH line for a new entry, with its line feed.
    std::optional<std::string> line_for(const HostKey& key) {
        const std::string name = key.known_hosts_name();
        libssh2_knownhost* entry = nullptr;
        if (libssh2_knownhost_addc(hosts_, name.c_str(), nullptr, key.blob.data(), key.blob.size(), nullptr, 0,
                                   LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW |
                                       known_host_key_bits(key.type),
                                   &entry) != 0)
            return std::nullopt;
        std::string buf(16384, '\0');
        std::size_t len = 0;
        if (libssh2_knownhost_writeline(hosts_, entry, buf.data(), buf.size(), &len, LIBSSH2_KNOWNHOST_FILE_OPENSSH) != 0)
            return std::nullopt;
        buf.resize(len);
        if (buf.empty() || buf.back() != '\n') buf.push_back('\n');
        return buf;
    }

private:
    LIBSSH2_SESSION* session_ = nullptr;
    LIBSSH2_KNOWNHOSTS* hosts_ = nullptr;
};

// Appends one line to the application's file, creating it (and its folder) private to the user.
std::expected<void, std::string> append_line(const std::filesystem::path& file, const std::string& line) {
    std::error_code ec;
    if (file.has_parent_path()) {
        std::filesystem::create_directories(file.parent_path(), ec);
        if (ec) return std::unexpected(fmt::format("cannot create {}: {}", file.parent_path().string(), ec.message()));
    }
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(fmt::format("cannot open {}: {}", file.string(), std::strerror(errno)));
    ::fchmod(fd, 0600);
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int e = errno;
            ::close(fd);
            return std::unexpected(fmt::format("cannot write {}: {}", file.string(), std::strerror(e)));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::fsync(fd);
    ::close(fd);
    return {};
}

std::mutex g_verifier_mutex;
std::shared_ptr<HostKeyVerifier> g_verifier;

}  // namespace

std::string HostKey::address_text() const { return fmt::format("{}:{}", host, port); }

std::string HostKey::known_hosts_name() const {
    const std::string_view bare = bare_host(host);
    return port == 22 ? std::string(bare) : fmt::format("[{}]:{}", bare, port);
}

KnownHostsVerifier::KnownHostsVerifier(KnownHostsOptions options) : options_(std::move(options)) {}

std::expected<HostKeyAccepted, HostKeyRefusal> KnownHostsVerifier::verify(const HostKey& key, CallStart started) {
    using Reason = HostKeyRefusal::Reason;
    const auto refuse = [](Reason reason, std::string message) {
        return std::unexpected(HostKeyRefusal{reason, std::move(message)});
    };
    const auto not_accepted = [&] {
        return refuse(options_.prompt ? Reason::Declined : Reason::Unknown,
                      fmt::format("Host key of {} was not accepted ({} {})", key.address_text(), key.type_name,
                                  key.fingerprint));
    };
    const std::string id = key.known_hosts_name() + ' ' + key.blob;
    bool waited = false;  // for the answer to another call's question
    std::unique_lock lock(mutex_);
    for (;;) {
        bool mismatch = false;
        std::vector<std::filesystem::path> files;
        if (options_.user_file) files.push_back(*options_.user_file);
        files.push_back(options_.app_file);
        for (const auto& f : files) {
            KnownHosts one;
            if (!one.ok()) return refuse(Reason::Unverifiable, "Host keys cannot be checked");
            one.read_file(f);
            const int r = one.check(key);
            if (r == LIBSSH2_KNOWNHOST_CHECK_MATCH) return HostKeyAccepted{waited};
            if (r == LIBSSH2_KNOWNHOST_CHECK_MISMATCH) mismatch = true;
        }
        if (mismatch)
            return refuse(Reason::Changed, fmt::format("Host key of {} does not match the known key ({} {})",
                                                       key.address_text(), key.type_name, key.fingerprint));
        if (!options_.prompt) return not_accepted();
        // Answered while this call was under way: that answer is this call's too.
        if (auto a = answers_.find(id); a != answers_.end() && started.order < a->second.given_at) {
            OV_INFO(kHostKeysTarget, a->second.trusted ? "Host key trusted by an answer given meanwhile"
                                                       : "Host key declined by an answer given meanwhile",
                    telemetry::field("address", key.address_text()), telemetry::field("fingerprint", key.fingerprint));
            if (a->second.trusted) return HostKeyAccepted{waited};
            return not_accepted();
        }
        if (!asking_.contains(id)) break;
        OV_DEBUG(kHostKeysTarget, "Waiting for the answer about this host key",
                 telemetry::field("address", key.address_text()), telemetry::field("fingerprint", key.fingerprint));
        waited = true;
        answered_.wait(lock, [&] { return !asking_.contains(id); });
    }

    // A key that cannot be recorded is not worth a question.
    KnownHosts hosts;
    auto line = hosts.ok() ? hosts.line_for(key) : std::nullopt;
    if (!line) return refuse(Reason::Unverifiable, "Host key cannot be recorded");

    // This call asks; the others meeting this key wait for its answer, which is given even if the
    // question fails.
    asking_.insert(id);
    std::optional<bool> trusted;
    {
        struct Answered {
            KnownHostsVerifier& v;
            const std::string& id;
            std::optional<bool>& trusted;
            // Runs after Relock has taken the lock again, also when the question failed.
            ~Answered() {
                v.asking_.erase(id);
                v.answered_.notify_all();
                // A question nobody saw is no answer: the waiting calls ask for themselves.
                if (!trusted) return;
                if (v.answers_.size() >= kept_answers && !v.answers_.contains(id)) {
                    auto oldest = v.answers_.begin();
                    for (auto it = v.answers_.begin(); it != v.answers_.end(); ++it)
                        if (it->second.given_at < oldest->second.given_at) oldest = it;
                    v.answers_.erase(oldest);
                }
                v.answers_[id] = Answer{CallStart::now().order, *trusted};
            }
        };
        lock.unlock();
        struct Relock {
            std::unique_lock<std::mutex>& lock;
            ~Relock() { lock.lock(); }
        };
        Answered answered{*this, id, trusted};
        Relock relock{lock};
        std::lock_guard one_dialog(dialog_mutex_);
        trusted = options_.prompt(key);
    }
    if (!trusted) {
        OV_INFO(kHostKeysTarget, "Host key question not shown: another dialog is open",
                telemetry::field("address", key.address_text()), telemetry::field("fingerprint", key.fingerprint));
        return refuse(Reason::NotAsked, fmt::format("Host key of {} could not be confirmed: another dialog is open ({} {})",
                                                    key.address_text(), key.type_name, key.fingerprint));
    }
    if (!*trusted) return not_accepted();
    if (auto w = append_line(options_.app_file, *line); !w) {
        // The user trusted the key for this connection; it is asked again next time.
        OV_WARN(kHostKeysTarget, "Failed to record a host key", telemetry::field("error", w.error()));
    }
    OV_INFO(kHostKeysTarget, "Host key accepted", telemetry::field("address", key.address_text()),
            telemetry::field("key_type", key.type_name), telemetry::field("fingerprint", key.fingerprint));
    return HostKeyAccepted{true};
}

std::optional<std::filesystem::path> user_known_hosts_file() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return std::filesystem::path(home) / ".ssh" / "known_hosts";
}

HostKeyPrompt platform_prompt(std::shared_ptr<core::Platform> platform) {
    return [platform = std::move(platform)](const HostKey& key) -> std::optional<bool> {
        std::string message = fmt::format(
            "The authenticity of host {} can't be established.\n{} key fingerprint is {}.\n"
            "Do you want to trust this host and continue connecting?",
            key.address_text(), key.type_name, key.fingerprint);
        // Outside the shared runtime there is no way to show the dialog: the key is not trusted.
        if (core::executor::detail::current_runtime() == nullptr) {
            OV_WARN(kHostKeysTarget, "Unknown host key refused: no runtime to ask the user from",
                    telemetry::field("address", key.address_text()));
            return false;
        }
        core::MessageButtons buttons;
        buttons.kind = core::MessageButtons::Kind::YesNo;
        // Busy (another dialog open) stays no answer: the person said nothing about this key.
        return core::executor::block_on(platform->show_message_dialog(
            core::MessageKind::Warning, "Unknown SSH host", std::move(message), std::move(buttons)));
    };
}

void set_host_key_verifier(std::shared_ptr<HostKeyVerifier> verifier) {
    std::lock_guard lock(g_verifier_mutex);
    g_verifier = std::move(verifier);
}

std::shared_ptr<HostKeyVerifier> host_key_verifier() {
    std::lock_guard lock(g_verifier_mutex);
    if (!g_verifier) {
        g_verifier = std::make_shared<KnownHostsVerifier>(
            KnownHostsOptions{user_known_hosts_file(), std::filesystem::path(), HostKeyPrompt{}});
    }
    return g_verifier;
}

std::shared_ptr<HostKeyVerifier> make_app_verifier(std::shared_ptr<core::Platform> platform) {
    auto app_file = platform->app_config_dir() / "known_hosts";
    return std::make_shared<KnownHostsVerifier>(
        KnownHostsOptions{user_known_hosts_file(), std::move(app_file), platform_prompt(std::move(platform))});
}

void HostKeys::start(const std::shared_ptr<core::AppState>& app) { set_host_key_verifier(make_app_verifier(app->platform())); }

void HostKeys::shutdown(const std::shared_ptr<core::AppState>&, bool) { set_host_key_verifier(nullptr); }

}  // namespace ssh_connection
