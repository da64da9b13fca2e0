#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <type_traits>

#include <fmt/format.h>
#include <libssh/libssh.h>
#include <openssl/evp.h>

#include "foundation/base64.hpp"
#include "foundation/bounded_file.hpp"
#include "foundation/deadline.hpp"
#include "foundation/secret_text.hpp"
#include "ssh_connection/host_keys.hpp"
#include "ssh_connection/ssh_connection.hpp"
#include "telemetry/telemetry.hpp"

namespace ssh_connection {

namespace {

constexpr std::string_view kSessionTarget = "ssh_connection";
// Each wait for the server (a step of the handshake, the login, the channel, a write, a read).
constexpr int kSessionTimeoutMs = 3000;

foundation::Error os_error(int e) { return foundation::Error(fmt::format("{} (os error {})", std::strerror(e), e)); }

LibraryError session_error(ssh_session s) {
    const int code = ssh_get_error_code(s);
    const char* msg = ssh_get_error(s);
    if (msg != nullptr && *msg != '\0') return LibraryError{code, msg};
    return LibraryError{code, "Unknown error"};
}

// "20 s", "1500 ms"
std::string span_text(std::chrono::nanoseconds span) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
    return ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
}

LibraryError timed_out() { return LibraryError{std::nullopt, "Timed out waiting for the server"}; }

struct FdCloser {
    int fd = -1;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

// A TCP connection to one address, given up after `timeout`.
std::expected<int, foundation::Error> tcp_connect(const sockaddr* addr, socklen_t len, std::chrono::nanoseconds timeout) {
    if (timeout <= std::chrono::nanoseconds::zero())
        return std::unexpected(foundation::Error("cannot set a 0 duration timeout"));
    FdCloser fd{::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (fd.fd < 0) return std::unexpected(os_error(errno));
    if (::connect(fd.fd, addr, len) != 0) {
        if (errno != EINPROGRESS) return std::unexpected(os_error(errno));
        const auto deadline = foundation::deadline_after(timeout);
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::unexpected(os_error(ETIMEDOUT));
            pollfd p{fd.fd, POLLOUT, 0};
            const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(os_error(errno));
            if (n == 0) return std::unexpected(os_error(ETIMEDOUT));
            break;
        }
        int err = 0;
        socklen_t elen = sizeof err;
        if (::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return std::unexpected(os_error(errno));
        if (err != 0) return std::unexpected(os_error(err));
    }
    const int one = 1;
    ::setsockopt(fd.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd.release();
}

struct AddrInfoDeleter {
    void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

std::expected<AddrInfoPtr, SshError> resolve(const SshConnection& settings) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string port = std::to_string(settings.port);
    const std::string host(bare_host(settings.host));
    if (host.find('\0') != std::string::npos || ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr)
        return std::unexpected(SshError::address_resolution(settings.address_text()));
    return AddrInfoPtr(res);
}

// Waits until the socket can take the library's pending exchange further, at most `limit_ms`;
// false when that time ran out. The library is non-blocking: it never waits itself.
bool wait_socket(ssh_session s, int fd, int limit_ms) {
    pollfd p{fd, POLLIN, 0};
    if ((ssh_get_poll_flags(s) & SSH_WRITE_PENDING) != 0) p.events |= POLLOUT;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left, 0)));
        if (n < 0 && errno == EINTR) continue;
        // A failed poll is left to the library's next call to find out.
        return n != 0;
    }
}

// Calls the library until it stops answering `again` (it needs the server), waiting for the socket
// in between: each wait ends after the session's 3 s, and none goes past `deadline` when one is
// given (an exchange bound as a whole, which a server sending a little at a time cannot stretch). The
// call's last answer, or nothing when a wait ran out; `overran`: at the deadline.
template <class Call>
std::optional<int> drive(ssh_session s, int fd, int again, Call&& call,
                         std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt, bool* overran = nullptr) {
    for (;;) {
        const int rc = call();
        if (rc != again) return rc;
        int limit_ms = kSessionTimeoutMs;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) {
                if (overran) *overran = true;
                return std::nullopt;
            }
            limit_ms = static_cast<int>(std::min<std::int64_t>(left, limit_ms));
        }
        if (!wait_socket(s, fd, limit_ms)) {
            if (overran && deadline && std::chrono::steady_clock::now() >= *deadline) *overran = true;
            return std::nullopt;
        }
    }
}

std::atomic<std::uint64_t> g_call_order{0};

}  // namespace

CallStart CallStart::now() noexcept { return CallStart{g_call_order.fetch_add(1, std::memory_order_relaxed) + 1}; }

// ───────────────────────────────────────── session ──────────────────────────────────────────

struct SshSession::Impl {
    SshConnection settings;
    ssh_session session = nullptr;
    // The program's socket, which the library works on too.
    int fd = -1;
    struct stat fd_identity {};
    // The library ended the session and freed its channels with it.
    bool disconnected = false;
    std::mutex mutex;  // one library call on the session at a time

    ~Impl() {
        if (session) ssh_free(session);
        // The socket is closed once: here, unless the library closed it already. Only the same socket
        // is closed: a number the library freed may be another thread's file by now.
        struct stat now {};
        if (fd >= 0 && ::fstat(fd, &now) == 0 && now.st_dev == fd_identity.st_dev && now.st_ino == fd_identity.st_ino)
            ::close(fd);
    }
};

SshSession::SshSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SshSession::~SshSession() = default;

SshConnection SshSession::settings() const { return impl_->settings; }

std::expected<void, SshError> SshSession::disconnect() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->disconnected) return std::unexpected(SshError::disconnect(LibraryError{std::nullopt, "The session has ended already"}));
    ssh_session s = impl_->session;
    const bool open = ssh_is_connected(s) != 0;
    // Sends the disconnect message (by application, reason 11) if the connection still stands. The
    // library writes its own description ("Bye Bye", no language tag) and reports nothing of it.
    (void)ssh_blocking_flush(s, 0);
    // The library writes straight to its socket only once a poll has found it writable since its
    // last write, and the disconnect drops what it could not write: one poll first lets the message out.
    if (ssh_event event = ssh_event_new()) {
        if (ssh_event_add_session(event, s) == SSH_OK) {
            (void)ssh_event_dopoll(event, 0);
            (void)ssh_event_remove_session(event, s);
        }
        ssh_event_free(event);
    }
    ssh_disconnect(s);
    impl_->disconnected = true;
    if (!open) return std::unexpected(SshError::disconnect(LibraryError{std::nullopt, "The connection has ended already"}));
    return {};
}

std::optional<std::string> SshSession::last_error() {
    std::lock_guard lock(impl_->mutex);
    if (ssh_get_error_code(impl_->session) == SSH_NO_ERROR) return std::nullopt;
    return session_error(impl_->session).text();
}

// ───────────────────────────────────────── channel ──────────────────────────────────────────

struct SshChannel::Impl {
    std::shared_ptr<SshSession> session;
    ssh_channel channel = nullptr;

    std::mutex& mutex() { return session->impl().mutex; }
    ssh_session raw_session() { return session->impl().session; }
    int fd() { return session->impl().fd; }
    // The disconnect freed the channel along with the session's others.
    bool gone() { return session->impl().disconnected; }
    foundation::Error error() { return foundation::Error(session_error(raw_session()).text()); }
    static foundation::Error ended() { return foundation::Error("The SSH session has ended."); }

    // Takes in what arrived and drops the server's error output, which nobody reads: left to pile up,
    // it would hold back the output that is read.
    void drop_error_output() {
        char scratch[4096];
        while (ssh_channel_read_nonblocking(channel, scratch, sizeof scratch, 1) > 0) {
        }
    }

    // Hands what the library still holds to the connection.
    std::expected<void, foundation::Error> send_pending() {
        ssh_session s = raw_session();
        const auto rc = drive(s, fd(), SSH_AGAIN, [&] { return ssh_blocking_flush(s, 0); });
        if (!rc) return std::unexpected(foundation::Error(timed_out().text()));
        if (*rc == SSH_ERROR) return std::unexpected(error());
        return {};
    }

    ~Impl() {
        if (!channel) return;
        std::lock_guard lock(mutex());
        if (!gone()) ssh_channel_free(channel);
    }
};

SshChannel::SshChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SshChannel::~SshChannel() = default;

std::expected<void, foundation::Error> SshChannel::write_all(std::string_view bytes) {
    std::lock_guard lock(impl_->mutex());
    if (impl_->gone()) return std::unexpected(Impl::ended());
    ssh_session s = impl_->raw_session();
    while (!bytes.empty()) {
        const auto chunk = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), 1 << 20));
        const int rc = ssh_channel_write(impl_->channel, bytes.data(), chunk);
        if (rc == SSH_ERROR) return std::unexpected(impl_->error());
        if (rc > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(rc));
            continue;
        }
        // The server takes no more for now: wait for it to open its window again.
        if (!wait_socket(s, impl_->fd(), kSessionTimeoutMs)) return std::unexpected(foundation::Error(timed_out().text()));
    }
    return impl_->send_pending();
}

std::expected<void, foundation::Error> SshChannel::flush() {
    std::lock_guard lock(impl_->mutex());
    if (impl_->gone()) return std::unexpected(Impl::ended());
    // Only the way out: a reply may already have come in, and is the caller's to read.
    return impl_->send_pending();
}

std::expected<std::size_t, foundation::Error> SshChannel::read(char* data, std::size_t size,
                                                            std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::lock_guard lock(impl_->mutex());
    if (impl_->gone()) return std::unexpected(Impl::ended());
    if (size == 0) return 0;
    ssh_session s = impl_->raw_session();
    // The read waits at most the session's time-out; near the deadline, only up to it.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSessionTimeoutMs);
    if (deadline) {
        if (*deadline <= std::chrono::steady_clock::now()) return std::unexpected(foundation::Error(timed_out().text()));
        until = std::min(until, *deadline);
    }
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(size, 1u << 30));
    for (;;) {
        int rc = ssh_channel_read_nonblocking(impl_->channel, data, count, 0);
        if (rc == 0) {
            // Nothing yet: the error output is dropped, and taking it in may bring output too, which
            // is read before waiting for a socket that already gave it.
            impl_->drop_error_output();
            rc = ssh_channel_read_nonblocking(impl_->channel, data, count, 0);
        }
        if (rc > 0) return static_cast<std::size_t>(rc);
        if (rc == SSH_EOF) return 0;
        if (rc < 0) return std::unexpected(impl_->error());
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !wait_socket(s, impl_->fd(), static_cast<int>(left)))
            return std::unexpected(foundation::Error(timed_out().text()));
    }
}

bool SshChannel::server_gone() {
    std::lock_guard lock(impl_->mutex());
    if (impl_->gone()) return true;
    char scratch[4096];
    int rc;
    while ((rc = ssh_channel_read_nonblocking(impl_->channel, scratch, sizeof scratch, 0)) > 0) {
    }
    impl_->drop_error_output();
    return rc < 0 || ssh_channel_is_eof(impl_->channel) != 0 || ssh_channel_is_closed(impl_->channel) != 0;
}

namespace {
// Nanoseconds of the handshake's limit; 0: the standard one.
std::atomic<std::int64_t> g_handshake_limit_for_tests{0};
}  // namespace

std::chrono::nanoseconds handshake_limit() noexcept {
    if (const auto l = g_handshake_limit_for_tests.load(std::memory_order_relaxed); l > 0) return std::chrono::nanoseconds(l);
    return standard_handshake_limit;
}

void set_handshake_limit_for_tests(std::optional<std::chrono::nanoseconds> limit) noexcept {
    g_handshake_limit_for_tests.store(limit && limit->count() > 0 ? limit->count() : 0, std::memory_order_relaxed);
}

namespace {
constexpr ReplyProgress kStandardProgress{};
// Nanoseconds of the window; 0: the standard one.
std::atomic<std::int64_t> g_window_for_tests{0};
}  // namespace

std::string ReplyProgress::text() const {
    const std::string amount = min_bytes % 1024 == 0 ? fmt::format("{} KiB", min_bytes / 1024) : fmt::format("{} bytes", min_bytes);
    return fmt::format("less than {} in {}", amount, span_text(window));
}

ReplyProgress reply_progress() noexcept {
    ReplyProgress p = kStandardProgress;
    if (const auto w = g_window_for_tests.load(std::memory_order_relaxed); w > 0) p.window = std::chrono::nanoseconds(w);
    return p;
}

void set_reply_progress_window_for_tests(std::optional<std::chrono::nanoseconds> window) noexcept {
    g_window_for_tests.store(window && window->count() > 0 ? window->count() : 0, std::memory_order_relaxed);
}

ChannelReader::ChannelReader(std::shared_ptr<SshChannel> channel, std::optional<ReplyProgress> progress)
    : channel_(std::move(channel)),
      progress_(progress),
      window_start_(std::chrono::steady_clock::now()),
      buffer_(new char[capacity]) {}

std::expected<std::size_t, foundation::Error> ChannelReader::from_channel(char* into, std::size_t size) {
    if (!progress_) return channel_->read(into, size);
    // A wait ends at the session's time-out or at the end of the window, whichever comes first;
    // past the window's end the read fails at once.
    const auto window_end = foundation::deadline_after(window_start_, progress_->window);
    auto r = channel_->read(into, size, window_end);
    const auto now = std::chrono::steady_clock::now();
    if (!r) {
        if (now >= window_end) stalled_ = true;
        return r;
    }
    window_bytes_ += *r;
    if (window_bytes_ >= progress_->min_bytes) {
        window_start_ = now;
        window_bytes_ = 0;
    }
    return r;
}

std::expected<std::size_t, foundation::Error> ChannelReader::read(char* data, std::size_t size) {
    if (begin_ == end_) {
        // A large read with nothing buffered goes straight to the channel.
        if (size >= capacity) return from_channel(data, size);
        auto n = from_channel(buffer_.get(), capacity);
        if (!n) return n;
        begin_ = 0;
        end_ = *n;
        if (end_ == 0) return 0;
    }
    const std::size_t n = std::min(size, end_ - begin_);
    std::memcpy(data, buffer_.get() + begin_, n);
    begin_ += n;
    return n;
}

std::expected<ChannelReader, SshError> channel_send(const std::shared_ptr<SshChannel>& channel, std::string_view bytes,
                                                    bool* written, std::optional<ReplyProgress> progress) {
    if (auto w = channel->write_all(bytes); !w) return std::unexpected(SshError::write_failed(std::move(w.error())));
    if (written) *written = true;
    if (auto f = channel->flush(); !f) return std::unexpected(SshError::write_failed(std::move(f.error())));
    return ChannelReader(channel, progress);
}

foundation::Error reply_stalled(const ReplyProgress& progress, foundation::Error read_error) {
    return foundation::Error("The server stalled: it sent " + progress.text() + ".", std::move(read_error));
}

// ───────────────────────────────────────── connect ──────────────────────────────────────────

namespace {

// Far above any private key (an RSA key of 16384 bits is about 13 KiB): a key file named by mistake
// (a device, a huge file) costs no more than this.
constexpr std::size_t kMaxKeyFileBytes = 1024 * 1024;

// The private key's bytes, read here once and bounded, so that the library never reads the path
// itself: a device that never ends or a FIFO without a writer would hold it (and a core) for good.
// A file that is refused fails as a key the library cannot use does, and the log says why.
std::expected<foundation::SecretText, LibraryError> read_key_file(const std::filesystem::path& file) {
    auto bytes = foundation::bounded_file::read(file, kMaxKeyFileBytes);
    if (bytes) return foundation::SecretText(std::move(*bytes));
    const std::string why = bytes.error().text();
    OV_WARN(kSessionTarget, "Private key file refused", telemetry::field("path", file.string()), telemetry::field("reason", why));
    return std::unexpected(LibraryError{std::nullopt, "Unable to read private key file: " + why});
}

struct KeyDeleter {
    void operator()(ssh_key k) const { ssh_key_free(k); }
};
using OwnedKey = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyDeleter>;

// Asked for a passphrase when none was given: there is none, and nobody is prompted.
int no_passphrase(const char*, char*, std::size_t, int, int, void*) { return -1; }

// The key of a private key file (OpenSSH, PEM or PKCS#8 form, a passphrase from `password`),
// judged before any connection is made: a key that cannot log in costs no connection and no
// question about the server's key.
std::expected<OwnedKey, LibraryError> load_private_key(const std::filesystem::path& file,
                                                         const std::optional<std::string>& password) {
    auto bytes = read_key_file(file);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // Line ends written as CR LF are read as LF.
    std::string text;
    text.reserve(bytes->expose().size() + 1);
    const std::string& raw = bytes->expose();
    for (std::size_t i = 0; i < raw.size(); ++i)
        if (raw[i] != '\r' || i + 1 >= raw.size() || raw[i + 1] != '\n') text.push_back(raw[i]);
    const foundation::SecretText normalized(std::move(text));
    ssh_key key = nullptr;
    const int rc = ssh_pki_import_privkey_base64(normalized.expose().c_str(), password ? password->c_str() : nullptr,
                                                 password ? nullptr : no_passphrase, nullptr, &key);
    if (rc != SSH_OK || key == nullptr) {
        if (key) ssh_key_free(key);
        return std::unexpected(LibraryError{
            std::nullopt, "Unable to extract the private key from the file: wrong passphrase or unrecognized private key format"});
    }
    OwnedKey owned(key);
    // Only the types offered to the server log in (the library reads DSA keys too, which OpenSSH
    // refuses): another costs no connection.
    switch (ssh_key_type(key)) {
        case SSH_KEYTYPE_ED25519:
        case SSH_KEYTYPE_ECDSA_P256:
        case SSH_KEYTYPE_ECDSA_P384:
        case SSH_KEYTYPE_ECDSA_P521:
        case SSH_KEYTYPE_RSA: return owned;
        default: break;
    }
    const char* type = ssh_key_type_to_char(ssh_key_type(key));
    OV_WARN(kSessionTarget, "Private key of a type that is not offered", telemetry::field("path", file.string()),
            telemetry::field("key_type", type ? type : "unknown"));
    return std::unexpected(LibraryError{
        std::nullopt, fmt::format("The private key is of a type that is not offered ({})", type ? type : "unknown")});
}

// The host-key algorithms asked for, best first, as OpenSSH orders them; those that present a key
// type already known for the host come first, so that the server shows that key.
std::string host_key_algorithms(const std::vector<std::string>& known_types) {
    static constexpr std::string_view kAlgorithms[] = {"ssh-ed25519",  "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp384",
                                                       "ecdsa-sha2-nistp256", "rsa-sha2-512", "rsa-sha2-256",
                                                       "ssh-rsa",      "ssh-dss"};
    // The key type an algorithm presents: RSA keys are signed in three ways.
    const auto type_of = [](std::string_view algorithm) -> std::string_view {
        return algorithm.starts_with("rsa-sha2-") ? std::string_view("ssh-rsa") : algorithm;
    };
    const auto known = [&](std::string_view algorithm) {
        return std::find(known_types.begin(), known_types.end(), type_of(algorithm)) != known_types.end();
    };
    std::string out;
    for (const bool first : {true, false})
        for (const auto a : kAlgorithms)
            if (known(a) == first) {
                if (!out.empty()) out.push_back(',');
                out.append(a);
            }
    return out;
}

std::string sha256_fingerprint(std::string_view blob) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(blob.data(), blob.size(), digest, &len, EVP_sha256(), nullptr);
    return "SHA256:" + foundation::base64::encode(std::string_view(reinterpret_cast<const char*>(digest), len),
                                                  foundation::base64::Padding::unpadded);
}

// Whether a failed login ended because the server closed (or reset) the connection under it, rather
// than refusing the password or key, after which a server keeps the connection open for another
// try. The socket is asked: at its end a peek reads nothing, or the reset.
bool login_cut(int fd, int rc) {
    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) return false;
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Steps up to the started remote command server; the SSH errors of these steps.
struct Opened {
    std::shared_ptr<SshSession> session;
    std::shared_ptr<SshChannel> channel;
};

// `cut_after_question`: set when the login failed because the server ended the connection after the
// server's key was accepted on the person's answer, waited for (its login grace may have run out meanwhile).
std::expected<Opened, SshError> open_exec_channel(const SshConnection& settings, const OwnedKey* key, CallStart started,
                                                  bool& cut_after_question) {
    auto addrs = resolve(settings);
    if (!addrs) return std::unexpected(std::move(addrs.error()));
    const addrinfo* first = addrs->get();
    auto fd = tcp_connect(first->ai_addr, first->ai_addrlen, settings.timeout);
    if (!fd) return std::unexpected(SshError::connection_refused(settings.address_text(), std::move(fd.error())));

    auto impl = std::make_unique<SshSession::Impl>();
    impl->settings = settings;
    impl->fd = *fd;
    if (::fstat(*fd, &impl->fd_identity) != 0) impl->fd_identity = {};
    impl->session = ssh_new();
    if (!impl->session) return std::unexpected(SshError::pre_auth(LibraryError{std::nullopt, "Unable to create a session"}));
    auto session = std::make_shared<SshSession>(std::move(impl));
    ssh_session s = session->impl().session;
    const int sock = session->impl().fd;
    // Only this thread knows the session until it is returned, so its lock is not taken here.
    {
        const auto option_failed = [&](std::string_view which) {
            return std::unexpected(SshError::pre_auth(LibraryError{std::nullopt, fmt::format("Unable to set the session's {}", which)}));
        };
        const int quiet = SSH_LOG_NOLOG;
        // Neither the person's nor the system's SSH configuration is read: the account says it all.
        const bool process_config = false;
        const std::string host(bare_host(settings.host));
        const std::string algorithms = host_key_algorithms(host_key_verifier()->known_key_types(settings.host, settings.port));
        if (ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &quiet) != 0) return option_failed("log level");
        if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &process_config) != 0) return option_failed("configuration");
        // The host names the session in the library's messages only; the connection is made here.
        (void)ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str());
        if (ssh_options_set(s, SSH_OPTIONS_USER, settings.username.c_str()) != 0) return option_failed("user");
        // Host keys are checked by this program's own known hosts; the library's look-ups find nothing.
        if (ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") != 0 ||
            ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != 0)
            return option_failed("known hosts");
        if (ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, algorithms.c_str()) != 0) return option_failed("host-key algorithms");
        // The library keeps the socket's number in 16 bits: a larger one would name another file.
        if (sock > 0xffff) return option_failed("socket");
        socket_t library_fd = sock;
        if (ssh_options_set(s, SSH_OPTIONS_FD, &library_fd) != 0) return option_failed("socket");
        ssh_set_blocking(s, 0);
    }

    // The version lines and the key exchange up to the server's key, as a whole: a server that sends
    // a byte at a time, or line after line of anything but its version, never lets a 3 s wait run out.
    {
        const auto limit = handshake_limit();
        bool overran = false;
        const auto rc = drive(s, sock, SSH_AGAIN, [&] { return ssh_connect(s); }, foundation::deadline_after(limit), &overran);
        if (overran) {
            const std::string span = span_text(limit);
            OV_WARN(kSessionTarget, "SSH handshake not completed in time", telemetry::field("address", settings.address_text()),
                    telemetry::field("limit", span));
            return std::unexpected(SshError::handshake_overran(
                LibraryError{std::nullopt, fmt::format("The server did not complete the SSH handshake within {}", span)}));
        }
        if (!rc || *rc != SSH_OK) return std::unexpected(SshError::pre_auth(rc ? session_error(s) : timed_out()));
    }

    // The server's key is checked before any credential is offered.
    bool waited = false;
    {
        ssh_key server_key = nullptr;
        if (ssh_get_server_publickey(s, &server_key) != SSH_OK || server_key == nullptr)
            return std::unexpected(SshError::pre_auth(session_error(s)));
        const OwnedKey owned(server_key);
        // The key's wire form, as the library gives it: in base64.
        char* text = nullptr;
        const int exported = ssh_pki_export_pubkey_base64(server_key, &text);
        const std::string base64 = exported == SSH_OK && text != nullptr ? std::string(text) : std::string();
        if (text) ssh_string_free_char(text);
        auto decoded = foundation::base64::decode(base64);
        if (!decoded || decoded->empty())
            return std::unexpected(SshError::pre_auth(LibraryError{std::nullopt, "Unable to read the server's host key"}));
        std::string blob(decoded->begin(), decoded->end());
        HostKey host_key{settings.host, settings.port, blob_type(blob), std::move(blob), {}};
        host_key.fingerprint = sha256_fingerprint(host_key.blob);
        auto v = host_key_verifier()->verify(host_key, started);
        if (v) waited = v->waited;
        if (!v) {
            OV_WARN(kSessionTarget, "Host key refused", telemetry::field("address", host_key.address_text()),
                    telemetry::field("key_type", host_key.type_name), telemetry::field("fingerprint", host_key.fingerprint),
                    telemetry::field("reason", v.error().message));
            if (v.error().reason == HostKeyRefusal::Reason::Declined)
                return std::unexpected(SshError::host_key_declined(std::move(v.error().message)));
            if (v.error().reason == HostKeyRefusal::Reason::NotAsked)
                return std::unexpected(SshError::host_key_not_asked(std::move(v.error().message)));
            return std::unexpected(SshError::pre_auth(LibraryError{std::nullopt, std::move(v.error().message)}));
        }
    }

    // The login; each wait for the server is bound by the session's time-out, not the work between.
    std::optional<int> login;
    if (key) login = drive(s, sock, SSH_AUTH_AGAIN, [&] { return ssh_userauth_publickey(s, nullptr, key->get()); });
    else login = drive(s, sock, SSH_AUTH_AGAIN, [&] { return ssh_userauth_password(s, nullptr, settings.password->c_str()); });
    if (!login || *login != SSH_AUTH_SUCCESS) {
        const int rc = login.value_or(SSH_AUTH_ERROR);
        cut_after_question = waited && login_cut(sock, rc);
        return std::unexpected(SshError::authentication_failed(login ? session_error(s) : timed_out()));
    }

    ssh_channel ch = ssh_channel_new(s);
    if (!ch) return std::unexpected(SshError::channel_open(session_error(s)));
    auto chimpl = std::make_unique<SshChannel::Impl>();
    chimpl->session = session;
    chimpl->channel = ch;
    auto channel = std::make_shared<SshChannel>(std::move(chimpl));
    if (const auto rc = drive(s, sock, SSH_AGAIN, [&] { return ssh_channel_open_session(ch); }); !rc || *rc != SSH_OK)
        return std::unexpected(SshError::channel_open(rc ? session_error(s) : timed_out()));
    if (const auto rc = drive(s, sock, SSH_AGAIN, [&] { return ssh_channel_request_exec(ch, "dirq -V2"); }); !rc || *rc != SSH_OK)
        return std::unexpected(SshError::command_failed(rc ? session_error(s) : timed_out()));
    return Opened{std::move(session), std::move(channel)};
}

}  // namespace

namespace {

std::expected<void, DirqError> connect_once(const SshConnection& settings, DirqConnectionState& state, CallStart since,
                                            bool& cut_after_question) {
    {
        std::lock_guard lock(state.mutex);
        if (state.connected) return {};
    }
    if (!settings.private_key_file && !settings.password)
        return std::unexpected(DirqError::from(SshError::authentication_failed(
            LibraryError{std::nullopt, "Unable to determine SSH authentication mechanism."})));

    // The key file is judged first: a key that cannot log in needs no connection, nor a question
    // about the server's key.
    std::optional<OwnedKey> key;
    if (settings.private_key_file) {
        auto loaded = load_private_key(*settings.private_key_file, settings.password);
        if (!loaded) return std::unexpected(DirqError::from(SshError::authentication_failed(std::move(loaded.error()))));
        key = std::move(*loaded);
    }

    // The host-key question, however long it stays open, is asked in here: nothing below counts it.
    auto opened = open_exec_channel(settings, key ? &*key : nullptr, since, cut_after_question);
    if (!opened) return std::unexpected(DirqError::from(std::move(opened.error())));

    const ReplyProgress progress = reply_progress();
    auto reader = channel_send(opened->channel, dirq::DirqCommand::session_init(settings.host).text() + "\n", nullptr, progress);
    if (!reader) return std::unexpected(DirqError::from(std::move(reader.error())));
    auto frame = dirq::read_frame(*reader);
    if (!frame && reader->stalled()) return std::unexpected(DirqError::stalled(reply_stalled(progress, std::move(frame.error()))));
    if (!frame) return std::unexpected(DirqError::unexpected(std::move(frame.error())));
    auto reply = dirq::DirqReply::parse(*frame);
    if (!reply) return std::unexpected(DirqError::unexpected(std::move(reply.error())));
    if (const auto* e = reply->get<dirq::DirqReply::Error>()) return std::unexpected(DirqError::error_response(e->error));
    const auto* info = reply->get<dirq::DirqReply::Info>();
    if (!info) return std::unexpected(DirqError::unexpected(foundation::Error("Received unexpected server response.")));

    OV_DEBUG(kSessionTarget, "Connected to the remote command server", telemetry::field("address", settings.address_text()),
             telemetry::field("version", info->info.version));
    Connected connected{std::move(opened->session), std::move(opened->channel), info->info};
    std::optional<Connected> previous;
    {
        std::lock_guard lock(state.mutex);
        previous = std::exchange(state.connected, std::move(connected));
    }
    // An earlier connection made by a concurrent caller is released outside the lock.
    previous.reset();
    return {};
}

}  // namespace

std::expected<void, DirqError> connect(const SshConnection& settings, DirqConnectionState& state,
                                       std::optional<CallStart> started) {
    bool cut_after_question = false;
    auto connected = connect_once(settings, state, started.value_or(CallStart::now()), cut_after_question);
    if (!connected && cut_after_question) connected.error().mark_cut_after_key_question();
    return connected;
}

std::expected<void, SshError> check_port(const SshConnection& settings) {
    auto addrs = resolve(settings);
    if (!addrs) return std::unexpected(std::move(addrs.error()));
    std::optional<foundation::Error> last;
    for (const addrinfo* a = addrs->get(); a != nullptr; a = a->ai_next) {
        auto fd = tcp_connect(a->ai_addr, a->ai_addrlen, settings.timeout);
        if (fd) {
            ::close(*fd);
            return {};
        }
        last = std::move(fd.error());
    }
    return std::unexpected(SshError::connection_refused(settings.address_text(), std::move(*last)));
}

}  // namespace ssh_connection
