#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <libssh2.h>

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
constexpr long kSessionTimeoutMs = 3000;

void init_library() {
    static std::once_flag once;
    std::call_once(once, [] { libssh2_init(0); });
}

foundation::Error os_error(int e) { return foundation::Error(fmt::format("{} (os error {})", std::strerror(e), e)); }

LibraryError last_library_error(LIBSSH2_SESSION* s, int rc) {
    char* msg = nullptr;
    int len = 0;
    const int code = libssh2_session_last_error(s, &msg, &len, 0);
    if (code != 0 && msg != nullptr) return LibraryError{code, std::string(msg, static_cast<std::size_t>(len))};
    return LibraryError{rc, "Unknown error"};
}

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

std::string_view key_type_name(int type) {
    switch (type) {
        case LIBSSH2_HOSTKEY_TYPE_RSA: return "ssh-rsa";
        case LIBSSH2_HOSTKEY_TYPE_DSS: return "ssh-dss";
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return "ecdsa-sha2-nistp256";
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return "ecdsa-sha2-nistp384";
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return "ecdsa-sha2-nistp521";
        case LIBSSH2_HOSTKEY_TYPE_ED25519: return "ssh-ed25519";
        default: return "unknown";
    }
}

std::atomic<std::uint64_t> g_call_order{0};

}  // namespace

CallStart CallStart::now() noexcept { return CallStart{g_call_order.fetch_add(1, std::memory_order_relaxed) + 1}; }

// ───────────────────────────────────────── session ──────────────────────────────────────────

struct SshSession::Impl {
    SshConnection settings;
    LIBSSH2_SESSION* session = nullptr;
    int fd = -1;
    std::mutex mutex;  // one library call on the session at a time

    ~Impl() {
        if (session) libssh2_session_free(session);
        if (fd >= 0) ::close(fd);
    }
};

SshSession::SshSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SshSession::~SshSession() = default;

SshConnection SshSession::settings() const { return impl_->settings; }

std::expected<void, SshError> SshSession::disconnect() {
    std::lock_guard lock(impl_->mutex);
    const int rc = libssh2_session_disconnect_ex(impl_->session, SSH_DISCONNECT_BY_APPLICATION, "", "English");
    if (rc != 0) return std::unexpected(SshError::disconnect(last_library_error(impl_->session, rc)));
    return {};
}

std::optional<std::string> SshSession::last_error() {
    std::lock_guard lock(impl_->mutex);
    char* msg = nullptr;
    int len = 0;
    const int code = libssh2_session_last_error(impl_->session, &msg, &len, 0);
    if (code == 0) return std::nullopt;
    return LibraryError{code, msg ? std::string(msg, static_cast<std::size_t>(len)) : std::string()}.text();
}

// ───────────────────────────────────────── channel ──────────────────────────────────────────

struct SshChannel::Impl {
    std::shared_ptr<SshSession> session;
    LIBSSH2_CHANNEL* channel = nullptr;

    std::mutex& mutex() { return session->impl().mutex; }
    LIBSSH2_SESSION* raw_session() { return session->impl().session; }
    foundation::Error error(int rc) { return foundation::Error(last_library_error(raw_session(), rc).text()); }

    ~Impl() {
        if (!channel) return;
        std::lock_guard lock(mutex());
        libssh2_channel_free(channel);
    }
};

SshChannel::SshChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SshChannel::~SshChannel() = default;

std::expected<void, foundation::Error> SshChannel::write_all(std::string_view bytes) {
    std::lock_guard lock(impl_->mutex());
    while (!bytes.empty()) {
        const ssize_t rc = libssh2_channel_write(impl_->channel, bytes.data(), bytes.size());
        if (rc < 0) return std::unexpected(impl_->error(static_cast<int>(rc)));
        if (rc == 0) return std::unexpected(foundation::Error("failed to write whole buffer"));
        bytes.remove_prefix(static_cast<std::size_t>(rc));
    }
    return {};
}

std::expected<void, foundation::Error> SshChannel::flush() {
    std::lock_guard lock(impl_->mutex());
    const int rc = libssh2_channel_flush_ex(impl_->channel, 0);
    if (rc < 0) return std::unexpected(impl_->error(rc));
    return {};
}

std::expected<std::size_t, foundation::Error> SshChannel::read(char* data, std::size_t size,
                                                            std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::lock_guard lock(impl_->mutex());
    LIBSSH2_SESSION* s = impl_->raw_session();
    long limit_ms = kSessionTimeoutMs;
    if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            libssh2_session_set_last_error(s, LIBSSH2_ERROR_TIMEOUT, "API timeout expired");
            return std::unexpected(impl_->error(LIBSSH2_ERROR_TIMEOUT));
        }
        limit_ms = std::min<long>(limit_ms, static_cast<long>(left));
    }
    // The session's time-out bounds one wait; near the deadline the wait is shortened to it.
    if (limit_ms != kSessionTimeoutMs) libssh2_session_set_timeout(s, limit_ms);
    const ssize_t rc = libssh2_channel_read(impl_->channel, data, size);
    if (limit_ms != kSessionTimeoutMs) libssh2_session_set_timeout(s, kSessionTimeoutMs);
    if (rc < 0) return std::unexpected(impl_->error(static_cast<int>(rc)));
    return static_cast<std::size_t>(rc);
}

bool SshChannel::server_gone() {
    std::lock_guard lock(impl_->mutex());
    LIBSSH2_SESSION* s = impl_->raw_session();
    libssh2_session_set_blocking(s, 0);
    char scratch[4096];
    ssize_t rc;
    do rc = libssh2_channel_read(impl_->channel, scratch, sizeof scratch);
    while (rc > 0);
    libssh2_session_set_blocking(s, 1);
    return rc == 0 || (rc < 0 && rc != LIBSSH2_ERROR_EAGAIN) || libssh2_channel_eof(impl_->channel) == 1;
}

namespace {
constexpr ReplyProgress kStandardProgress{};
// Nanoseconds of the window; 0: the standard one.
std::atomic<std::int64_t> g_window_for_tests{0};
}  // namespace

std::string ReplyProgress::text() const {
    const std::string amount = min_bytes % 1024 == 0 ? fmt::format("{} KiB", min_bytes / 1024) : fmt::format("{} bytes", min_bytes);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(window).count();
    const std::string span = ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
    return fmt::format("less than {} in {}", amount, span);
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
    return std::unexpected(LibraryError{LIBSSH2_ERROR_FILE, "Unable to read private key file: " + why});
}

// Public-key authentication whose time-out bounds each wait on the socket only. The library's
// blocking call counts from its start, so the deliberately slow derivation of a passphrase-protected
// key's secret (done twice) would eat into the time-out on a busy machine without any wait at all.
int authenticate_with_key(LIBSSH2_SESSION* s, int fd, const std::string& user, const foundation::SecretText& key,
                          const char* passphrase) {
    libssh2_session_set_blocking(s, 0);
    const std::string& bytes = key.expose();
    int rc;
    // No public key is given: the library derives it from the private one.
    while ((rc = libssh2_userauth_publickey_frommemory(s, user.data(), user.size(), nullptr, 0, bytes.data(), bytes.size(),
                                                       passphrase)) == LIBSSH2_ERROR_EAGAIN) {
        const int directions = libssh2_session_block_directions(s);
        pollfd p{fd, 0, 0};
        if (directions & LIBSSH2_SESSION_BLOCK_INBOUND) p.events |= POLLIN;
        if (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) p.events |= POLLOUT;
        int n;
        do n = ::poll(&p, 1, static_cast<int>(kSessionTimeoutMs));
        while (n < 0 && errno == EINTR);
        if (n == 0) {
            // What the library itself reports when a blocking call runs out of time.
            rc = LIBSSH2_ERROR_TIMEOUT;
            libssh2_session_set_last_error(s, rc, "API timeout expired");
            break;
        }
        if (n < 0) {
            rc = LIBSSH2_ERROR_SOCKET_RECV;
            libssh2_session_set_last_error(s, rc, std::strerror(errno));
            break;
        }
    }
    libssh2_session_set_blocking(s, 1);
    return rc;
}

// Whether a failed login ended because the server closed (or reset) the connection under it, rather
// than refusing the password or key, after which a server keeps the connection open for another
// try. The library's code does not tell (a public-key login cut short reads as an unverified key), so
// the socket is asked: at its end a peek reads nothing, or the reset.
bool login_cut(int fd, int rc) {
    if (rc == LIBSSH2_ERROR_AUTHENTICATION_FAILED || rc == LIBSSH2_ERROR_FILE) return false;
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
std::expected<Opened, SshError> open_exec_channel(const SshConnection& settings, CallStart started, bool& cut_after_question) {
    auto addrs = resolve(settings);
    if (!addrs) return std::unexpected(std::move(addrs.error()));
    const addrinfo* first = addrs->get();
    auto fd = tcp_connect(first->ai_addr, first->ai_addrlen, settings.timeout);
    if (!fd) return std::unexpected(SshError::connection_refused(settings.address_text(), std::move(fd.error())));

    init_library();
    auto impl = std::make_unique<SshSession::Impl>();
    impl->settings = settings;
    impl->fd = *fd;
    impl->session = libssh2_session_init();
    if (!impl->session) return std::unexpected(SshError::pre_auth(LibraryError{-1, "Unable to create a session"}));
    auto session = std::make_shared<SshSession>(std::move(impl));
    LIBSSH2_SESSION* s = session->impl().session;
    // Only this thread knows the session until it is returned, so its lock is not taken here.
    libssh2_session_set_timeout(s, kSessionTimeoutMs);

    if (int rc = libssh2_session_handshake(s, *fd); rc != 0)
        return std::unexpected(SshError::pre_auth(last_library_error(s, rc)));

    // The server's key is checked before any credential is offered.
    bool waited = false;
    {
        std::size_t len = 0;
        int type = 0;
        const char* blob = libssh2_session_hostkey(s, &len, &type);
        const char* hash = libssh2_hostkey_hash(s, LIBSSH2_HOSTKEY_HASH_SHA256);
        if (!blob || !hash) return std::unexpected(SshError::pre_auth(last_library_error(s, LIBSSH2_ERROR_HOSTKEY_INIT)));
        HostKey key{settings.host,
                    settings.port,
                    type,
                    std::string(key_type_name(type)),
                    std::string(blob, len),
                    "SHA256:" + foundation::base64::encode(std::string_view(hash, 32), foundation::base64::Padding::unpadded)};
        auto v = host_key_verifier()->verify(key, started);
        if (v) waited = v->waited;
        if (!v) {
            OV_WARN(kSessionTarget, "Host key refused", telemetry::field("address", key.address_text()),
                    telemetry::field("key_type", key.type_name), telemetry::field("fingerprint", key.fingerprint),
                    telemetry::field("reason", v.error().message));
            if (v.error().reason == HostKeyRefusal::Reason::Declined)
                return std::unexpected(SshError::host_key_declined(std::move(v.error().message)));
            if (v.error().reason == HostKeyRefusal::Reason::NotAsked)
                return std::unexpected(SshError::host_key_not_asked(std::move(v.error().message)));
            return std::unexpected(SshError::pre_auth(LibraryError{std::nullopt, std::move(v.error().message)}));
        }
    }

    const std::string& user = settings.username;
    const auto login_failed = [&](int rc) {
        cut_after_question = waited && login_cut(*fd, rc);
        return std::unexpected(SshError::authentication_failed(last_library_error(s, rc)));
    };
    if (settings.private_key_file) {
        auto key = read_key_file(*settings.private_key_file);
        if (!key) return std::unexpected(SshError::authentication_failed(std::move(key.error())));
        const char* passphrase = settings.password ? settings.password->c_str() : nullptr;
        if (const int rc = authenticate_with_key(s, *fd, user, *key, passphrase); rc != 0) return login_failed(rc);
    } else {
        const std::string& pw = *settings.password;
        const int rc = libssh2_userauth_password_ex(s, user.data(), static_cast<unsigned>(user.size()), pw.data(),
                                                    static_cast<unsigned>(pw.size()), nullptr);
        if (rc != 0) return login_failed(rc);
    }

    LIBSSH2_CHANNEL* ch = libssh2_channel_open_ex(s, "session", 7, LIBSSH2_CHANNEL_WINDOW_DEFAULT,
                                                  LIBSSH2_CHANNEL_PACKET_DEFAULT, nullptr, 0);
    if (!ch) return std::unexpected(SshError::channel_open(last_library_error(s, LIBSSH2_ERROR_CHANNEL_FAILURE)));
    auto chimpl = std::make_unique<SshChannel::Impl>();
    chimpl->session = session;
    chimpl->channel = ch;
    auto channel = std::make_shared<SshChannel>(std::move(chimpl));
    constexpr std::string_view command = "dirq -V2";
    if (int rc = libssh2_channel_process_startup(ch, "exec", 4, command.data(), static_cast<unsigned>(command.size()));
        rc != 0)
        return std::unexpected(SshError::command_failed(last_library_error(s, rc)));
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

    // The host-key question, however long it stays open, is asked in here: nothing below counts it.
    auto opened = open_exec_channel(settings, since, cut_after_question);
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
