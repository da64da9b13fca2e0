#include "ssh_connection/host_keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cctype>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/app_state.hpp"
#include "core/executor.hpp"
#include "core/platform.hpp"
#include "foundation/base64.hpp"
#include "foundation/bounded_file.hpp"
#include "foundation/unique_fd.hpp"
#include "ssh_connection/ssh_connection.hpp"
#include "telemetry/telemetry.hpp"

namespace ssh_connection {

namespace {

constexpr std::string_view kHostKeysTarget = "ssh_connection::host_keys";

// Far above the known_hosts files people keep (a hashed RSA entry takes about 600 bytes): a path
// that names a device or a huge file by mistake costs no more than this.
constexpr std::size_t kMaxKnownHostsBytes = 16 * 1024 * 1024;

// '*' stands for any run of characters, '?' for any one, as in OpenSSH's patterns.
bool match_pattern(std::string_view text, std::string_view pattern) {
    std::size_t t = 0, p = 0;
    std::size_t star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++t;
            ++p;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A comma-separated list of patterns as OpenSSH reads it, the name already in lower case: a negated
// pattern ("!name") that matches rules the name out whatever else matches; otherwise any pattern
// that matches names it.
bool names_by_patterns(std::string_view patterns, std::string_view name) {
    bool named = false;
    while (!patterns.empty()) {
        const auto comma = patterns.find(',');
        std::string_view one = patterns.substr(0, comma);
        const bool negated = one.starts_with('!');
        if (negated) one.remove_prefix(1);
        if (!one.empty() && match_pattern(name, lower(one))) {
            if (negated) return false;
            named = true;
        }
        if (comma == std::string_view::npos) break;
        patterns.remove_prefix(comma + 1);
    }
    return named;
}

// "|1|salt|hash": the hash is the HMAC-SHA1 of the name keyed with the salt.
bool names_by_hash(std::string_view field, std::string_view name) {
    std::string_view rest = field.substr(3);
    const auto bar = rest.find('|');
    if (bar == std::string_view::npos) return false;
    auto salt = foundation::base64::decode(rest.substr(0, bar));
    auto hash = foundation::base64::decode(rest.substr(bar + 1));
    if (!salt || !hash || hash->size() != 20) return false;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()), reinterpret_cast<const unsigned char*>(name.data()),
              name.size(), mac, &len) ||
        len != hash->size())
        return false;
    return CRYPTO_memcmp(mac, hash->data(), len) == 0;
}

// Whether a line's names field names the host: OpenSSH takes the name in lower case, for plain
// patterns and hashes alike.
bool names_host(std::string_view field, const std::string& lower_name) {
    if (field.starts_with("|1|")) return names_by_hash(field, lower_name);
    return names_by_patterns(field, lower_name);
}

// An OpenSSH known_hosts file as far as this program reads it: lines "names type base64-key", a name
// field either a comma-separated list of patterns or one hashed name ("|1|salt|hash"), and lines
// marked "@revoked" (a key never to be accepted). Comments, blank lines, lines marked
// "@cert-authority" (no certificate is accepted) and lines it cannot read are skipped.
class KnownHosts {
public:
    enum class Check { None, Match, Mismatch };

    // The file read through the bounded reader: one that is refused holds no entry.
    static KnownHosts read(const std::filesystem::path& path) {
        KnownHosts known;
        if (path.empty()) return known;
        auto text = foundation::bounded_file::read(path, kMaxKnownHostsBytes);
        if (!text) {
            // A file not there yet is no entry, as usual.
            if (text.error().kind != foundation::bounded_file::Refusal::Kind::Os || text.error().os_error != ENOENT)
                OV_WARN(kHostKeysTarget, "known_hosts file refused", telemetry::field("path", path.string()),
                        telemetry::field("reason", text.error().text()));
            return known;
        }
        std::string_view rest = *text;
        while (!rest.empty()) {
            const auto nl = rest.find('\n');
            known.add_line(rest.substr(0, nl));
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
        return known;
    }

    // A key of the same type for the same name that differs is a mismatch; a key of another type
    // says nothing about this one.
    Check check(const HostKey& key) const {
        const std::string name = lower(key.known_hosts_name());
        Check result = Check::None;
        for (const auto& e : entries_) {
            if (e.revoked || e.type != key.type_name || !names_host(e.names, name)) continue;
            if (e.blob == key.blob) return Check::Match;
            result = Check::Mismatch;
        }
        return result;
    }

    // Whether a line marked "@revoked" for the host holds this key.
    bool revoked(const HostKey& key) const {
        const std::string name = lower(key.known_hosts_name());
        for (const auto& e : entries_)
            if (e.revoked && e.blob == key.blob && names_host(e.names, name)) return true;
        return false;
    }

    // The key types recorded for the host name, in the file's order.
    void types_for(const std::string& host_name, std::vector<std::string>& out) const {
        const std::string name = lower(host_name);
        for (const auto& e : entries_)
            if (!e.revoked && names_host(e.names, name) && std::find(out.begin(), out.end(), e.type) == out.end())
                out.push_back(e.type);
    }

private:
    struct Entry {
        std::string names;
        std::string type;
        std::string blob;
        bool revoked = false;
    };

    void add_line(std::string_view line) {
        auto fields = split_fields(line);
        if (fields.empty() || fields[0].starts_with('#')) return;
        bool revoked = false;
        if (fields[0].starts_with('@')) {
            if (fields[0] != "@revoked") return;
            revoked = true;
            fields.erase(fields.begin());
        }
        if (fields.size() < 3) return;
        auto blob = foundation::base64::decode(fields[2]);
        if (!blob || blob->empty()) return;
        Entry e{std::string(fields[0]), std::string(fields[1]), std::string(blob->begin(), blob->end()), revoked};
        // The key's own type name opens its blob: an entry whose two disagree is not read.
        if (blob_type(e.blob) != e.type) return;
        entries_.push_back(std::move(e));
    }

    static std::vector<std::string_view> split_fields(std::string_view line) {
        std::vector<std::string_view> out;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
            const std::size_t b = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
            if (i > b) out.push_back(line.substr(b, i - b));
        }
        return out;
    }

    std::vector<Entry> entries_;
};

// Appends one line to the application's file, creating it (and its folder) private to the user. A
// file whose last line has no line feed (edited by hand) gets one first, so that the two entries stay
// apart (its last byte is read, hence read and write). Only a regular file is written: opening a
// FIFO nobody reads would wait without end.
std::expected<void, std::string> append_line(const std::filesystem::path& file, std::string_view line) {
    std::error_code ec;
    if (file.has_parent_path()) {
        std::filesystem::create_directories(file.parent_path(), ec);
        if (ec) return std::unexpected(fmt::format("cannot create {}: {}", file.parent_path().string(), ec.message()));
    }
    const foundation::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(fmt::format("cannot open {}: {}", file.string(), std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(fmt::format("cannot open {}: {}", file.string(), std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("cannot write {}: it is not a regular file", file.string()));
    ::fchmod(fd.get(), 0600);
    std::string text;
    if (st.st_size > 0) {
        char last = '\n';
        if (::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') text.push_back('\n');
    }
    text.append(line);
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(fmt::format("cannot write {}: {}", file.string(), std::strerror(errno)));
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::fsync(fd.get());
    return {};
}

// Both files as they are now: the user's, then the program's.
std::vector<KnownHosts> read_known_hosts(const KnownHostsOptions& options) {
    std::vector<KnownHosts> files;
    if (options.user_file) files.push_back(KnownHosts::read(*options.user_file));
    files.push_back(KnownHosts::read(options.app_file));
    return files;
}

std::mutex g_verifier_mutex;
std::shared_ptr<HostKeyVerifier> g_verifier;

}  // namespace

std::string blob_type(std::string_view blob) {
    if (blob.size() < 4) return {};
    const auto* b = reinterpret_cast<const unsigned char*>(blob.data());
    const std::size_t len = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
    if (len == 0 || len > blob.size() - 4) return {};
    return std::string(blob.substr(4, len));
}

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
    std::unique_lock lock(mutex_, std::defer_lock);
    for (;;) {
        // The files are read without the lock: a slow read holds up no other connection.
        const auto files = read_known_hosts(options_);
        if (std::any_of(files.begin(), files.end(), [&](const KnownHosts& f) { return f.revoked(key); })) {
            OV_WARN(kHostKeysTarget, "Revoked host key refused", telemetry::field("address", key.address_text()),
                    telemetry::field("key_type", key.type_name), telemetry::field("fingerprint", key.fingerprint));
            return refuse(Reason::Revoked, fmt::format("Host key of {} is revoked ({} {})", key.address_text(),
                                                       key.type_name, key.fingerprint));
        }
        bool mismatch = false;
        for (const auto& f : files) {
            const auto r = f.check(key);
            if (r == KnownHosts::Check::Match) return HostKeyAccepted{waited};
            if (r == KnownHosts::Check::Mismatch) mismatch = true;
        }
        if (mismatch)
            return refuse(Reason::Changed, fmt::format("Host key of {} does not match the known key ({} {})",
                                                       key.address_text(), key.type_name, key.fingerprint));
        if (!options_.prompt) return not_accepted();
        lock.lock();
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
        // The files may hold the key now: they are read again, without the lock.
        lock.unlock();
    }

    // A key that cannot be recorded is not worth a question.
    if (key.type_name.empty() || blob_type(key.blob) != key.type_name)
        return refuse(Reason::Unverifiable, "Host key cannot be recorded");
    const std::string line = fmt::format("{} {} {}\n", key.known_hosts_name(), key.type_name, foundation::base64::encode(key.blob));

    // This call asks; the others meeting this key wait for its answer, which is given even if the
    // question fails.
    asking_.insert(id);
    std::optional<bool> trusted;
    std::optional<std::string> not_recorded;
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
        // Recorded before the answer is given: a call begun after the answer finds the key in the file.
        if (trusted && *trusted)
            if (auto w = append_line(options_.app_file, line); !w) not_recorded = std::move(w.error());
    }
    lock.unlock();
    if (!trusted) {
        OV_INFO(kHostKeysTarget, "Host key question not shown: another dialog is open",
                telemetry::field("address", key.address_text()), telemetry::field("fingerprint", key.fingerprint));
        return refuse(Reason::NotAsked, fmt::format("Host key of {} could not be confirmed: another dialog is open ({} {})",
                                                    key.address_text(), key.type_name, key.fingerprint));
    }
    if (!*trusted) return not_accepted();
    // The user trusted the key for this connection; it is asked again next time.
    if (not_recorded) OV_WARN(kHostKeysTarget, "Failed to record a host key", telemetry::field("error", *not_recorded));
    OV_INFO(kHostKeysTarget, "Host key accepted", telemetry::field("address", key.address_text()),
            telemetry::field("key_type", key.type_name), telemetry::field("fingerprint", key.fingerprint));
    return HostKeyAccepted{true};
}

std::vector<std::string> KnownHostsVerifier::known_key_types(const std::string& host, std::uint16_t port) {
    HostKey probe;
    probe.host = host;
    probe.port = port;
    const std::string name = probe.known_hosts_name();
    std::vector<std::string> types;
    for (const auto& f : read_known_hosts(options_)) f.types_for(name, types);
    return types;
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
