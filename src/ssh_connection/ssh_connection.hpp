#pragma once
// SSH sessions to transfer servers (libssh): connecting a dirq client's session with its host-key
// check, the exec channel that runs the remote command server, and the SSH port test.
// Every call here blocks; callers run them on the blocking pool.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "dirq/dirq.hpp"
#include "foundation/error.hpp"

namespace ssh_connection {

// An IPv6 address as written in a URL ("[::1]") without its brackets, as the resolver and the
// known_hosts files take it; any other host unchanged.
std::string_view bare_host(std::string_view host) noexcept;

// Where a call stands in the order in which calls begin and host-key questions are answered: an
// answer given after a call began counts for that call too, so nobody is asked again on its behalf.
struct CallStart {
    std::uint64_t order = 0;
    // A mark later than every one taken before.
    static CallStart now() noexcept;
};

// Where and as whom to connect. The password doubles as the key file's passphrase when a key is set.
struct SshConnection {
    // As configured (an IPv6 address in brackets), also as the session start names it.
    std::string host;
    std::string username;
    std::optional<std::string> password;
    std::optional<std::filesystem::path> private_key_file;
    std::chrono::nanoseconds timeout{std::chrono::seconds(20)};  // limit of the TCP connect
    std::uint16_t port = 22;

    // "host:port" ("[::1]:22")
    std::string address_text() const;
    // `SshConnection { host: "h", username: "u", password: Some(<redacted>), … }`
    std::string debug() const;
};

// A failure of the SSH library: "[code] message", or the message alone for refusals made here.
struct LibraryError {
    std::optional<int> code;
    std::string message;
    std::string text() const;
};

class SshError {
public:
    enum class Kind {
        AddressResolution,
        ConnectionRefused,
        SshPreAuthError,
        SshAuthenticationFailed,
        WriteFailed,
        CommandFailed,
        ChannelOpenError,
        Disconnect,
    };

    static SshError address_resolution(std::string addr);
    static SshError connection_refused(std::string addr, foundation::Error io_error);
    static SshError pre_auth(LibraryError e);
    // The user was asked about the server's key and did not trust it: a SshPreAuthError that asking
    // again cannot change.
    static SshError host_key_declined(std::string message);
    // The question about the server's key could not be shown (another dialog is open): nobody
    // answered, so nothing is known about the key; a later call asks again.
    static SshError host_key_not_asked(std::string message);
    // The server did not complete the handshake within its limit (it sent too little, or nothing but
    // other lines): a SshPreAuthError that a new connection would only wait out again.
    static SshError handshake_overran(LibraryError e);
    static SshError authentication_failed(LibraryError e);
    static SshError write_failed(foundation::Error io_error);
    static SshError command_failed(LibraryError e);
    static SshError channel_open(LibraryError e);
    static SshError disconnect(LibraryError e);

    Kind kind() const noexcept { return kind_; }
    std::string_view kind_name() const noexcept;
    bool host_key_declined() const noexcept { return declined_; }
    bool host_key_not_asked() const noexcept { return not_asked_; }
    bool handshake_overran() const noexcept { return overran_; }
    // The address text of AddressResolution and ConnectionRefused.
    const std::string& addr() const noexcept { return addr_; }
    // "Failed to connect to 127.0.0.1:9: Connection refused (os error 111)", …
    std::string display() const;
    // The cause exposed by WriteFailed (the I/O error) and the library-error variants after
    // authentication; none for the others.
    std::optional<foundation::Error> cause() const;
    // The message with its cause as a chain.
    foundation::Error to_error() const;
    std::string long_form() const { return to_error().long_form(); }
    // `ConnectionRefused { addr: "…", error: "…" }`, `SshAuthenticationFailed("[-18] …")`.
    std::string debug() const;

private:
    SshError(Kind k, std::string addr, std::string detail, std::optional<foundation::Error> io)
        : kind_(k), addr_(std::move(addr)), detail_(std::move(detail)), io_(std::move(io)) {}
    Kind kind_;
    std::string addr_;
    std::string detail_;  // the library error's text, or the I/O error's message
    std::optional<foundation::Error> io_;
    bool declined_ = false;
    bool not_asked_ = false;
    bool overran_ = false;
};

class DirqError {
public:
    enum class Kind { AuthenticationFailed, ConnectionRefused, Disconnected, ErrorResponse, UnexpectedError };

    // The conversion of a connection-layer failure.
    static DirqError from(SshError e);
    static DirqError authentication_failed(SshError e);
    static DirqError disconnected(SshError e);
    static DirqError error_response(dirq::ErrorReply reply);
    static DirqError unexpected(foundation::Error error);
    // An UnexpectedError: the reply stopped coming (see ReplyProgress).
    static DirqError stalled(foundation::Error error);

    Kind kind() const noexcept { return kind_; }
    std::string_view kind_name() const noexcept;
    // The connection failed because the user did not trust the server's key.
    bool host_key_declined() const noexcept { return ssh_ && ssh_->host_key_declined(); }
    // The connection failed because the question about the server's key could not be shown.
    bool host_key_not_asked() const noexcept { return ssh_ && ssh_->host_key_not_asked(); }
    // The server did not complete the handshake within its limit.
    bool handshake_overran() const noexcept { return ssh_ && ssh_->handshake_overran(); }
    // The server's reply stalled: it sent too little for too long.
    bool stalled() const noexcept { return stalled_; }
    // The server ended the connection under the login after its call waited for the person's answer
    // about the server's key (its own question or another call's): its login grace may have run out
    // while the question was open. A password or key the server refused is not this.
    bool cut_after_key_question() const noexcept { return cut_after_key_question_; }
    void mark_cut_after_key_question() noexcept { cut_after_key_question_ = true; }
    // The wrapped connection failure (AuthenticationFailed, ConnectionRefused, Disconnected).
    const SshError* ssh_error() const noexcept { return ssh_ ? &*ssh_ : nullptr; }
    // The address of ConnectionRefused.
    const std::string& addr() const noexcept { return addr_; }
    const dirq::ErrorReply* error_reply() const noexcept { return reply_ ? &*reply_ : nullptr; }
    // The general error of UnexpectedError.
    const foundation::Error* general() const noexcept { return general_ ? &*general_ : nullptr; }

    // "dirq client failed to authenticate.", …, the reply's text, the general error's message.
    std::string display() const;
    foundation::Error to_error() const;
    std::string long_form() const { return to_error().long_form(); }
    std::string debug() const;

private:
    explicit DirqError(Kind k) : kind_(k) {}
    Kind kind_;
    std::optional<SshError> ssh_;
    std::string addr_;
    std::optional<dirq::ErrorReply> reply_;
    std::optional<foundation::Error> general_;
    bool stalled_ = false;
    bool cut_after_key_question_ = false;
};

// An established SSH session, shared by its holders; the library session is freed with the last
// one (without a disconnect message).
class SshSession {
public:
    struct Impl;
    explicit SshSession(std::unique_ptr<Impl> impl);
    ~SshSession();
    SshSession(const SshSession&) = delete;
    SshSession& operator=(const SshSession&) = delete;

    SshConnection settings() const;
    // Sends the disconnect message (by application, reason 11) and ends the session: its channel
    // serves no more. Fails when the connection had ended already.
    std::expected<void, SshError> disconnect();
    // The library's last error, "[code] message", or nothing.
    std::optional<std::string> last_error();

    Impl& impl() noexcept { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// The exec channel on which the remote command server runs; keeps its session alive.
class SshChannel {
public:
    struct Impl;
    explicit SshChannel(std::unique_ptr<Impl> impl);
    ~SshChannel();
    SshChannel(const SshChannel&) = delete;
    SshChannel& operator=(const SshChannel&) = delete;

    // Writes all bytes to the server's input; the I/O error on failure.
    std::expected<void, foundation::Error> write_all(std::string_view bytes);
    // Hands every byte written to the connection. Output that arrived stays to be read (output left
    // over from an earlier exchange is dropped by server_gone()).
    std::expected<void, foundation::Error> flush();
    // Reads up to `size` bytes of the server's output; 0 at its end. A wait ends at the session's
    // time-out or at `deadline`, whichever comes first.
    std::expected<std::size_t, foundation::Error> read(char* data, std::size_t size,
                                                       std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    // Whether the server has ended its output, after taking in what already arrived (output left
    // unread is dropped). Never waits.
    bool server_gone();

private:
    std::unique_ptr<Impl> impl_;
};

// How a reply is judged: by its progress, not by the clock. Each single wait for the server is
// bound by the session's 3 s; besides, a reply must bring at least `min_bytes` within every
// `window`, counted from the moment its command was sent and afresh each time `min_bytes` have
// come. A reply that falls short has stalled and ends; one that keeps coming has no overall limit.
struct ReplyProgress {
    std::size_t min_bytes = 1024;
    std::chrono::nanoseconds window = std::chrono::seconds(30);
    // "less than 1 KiB in 30 s"
    std::string text() const;
};

// The rule every reply of a remote command server is judged by.
ReplyProgress reply_progress() noexcept;
// Tests only: a scaled-down window, so that no test paces a server over minutes; nothing restores
// the 30 s.
void set_reply_progress_window_for_tests(std::optional<std::chrono::nanoseconds> window) noexcept;

// The SSH handshake up to the server's key (the version lines and the key exchange) is bound as a
// whole by this limit, besides each wait's 3 s; the person's time at a question about the key comes
// after it and is not counted.
inline constexpr std::chrono::nanoseconds standard_handshake_limit = std::chrono::seconds(20);
std::chrono::nanoseconds handshake_limit() noexcept;
// Tests only: a scaled-down limit, so that no test waits 20 s for a server that never finishes.
void set_handshake_limit_for_tests(std::optional<std::chrono::nanoseconds> limit) noexcept;

// A buffered reader of 8192 bytes on a channel's output, made for one exchange. With a progress
// rule, a read fails once the reply has stalled, however slowly the bytes still come.
class ChannelReader final : public dirq::ByteReader {
public:
    static constexpr std::size_t capacity = 8192;
    explicit ChannelReader(std::shared_ptr<SshChannel> channel, std::optional<ReplyProgress> progress = std::nullopt);
    std::expected<std::size_t, foundation::Error> read(char* data, std::size_t size) override;
    // A read failed because the reply had stalled.
    bool stalled() const noexcept { return stalled_; }

private:
    std::expected<std::size_t, foundation::Error> from_channel(char* into, std::size_t size);

    std::shared_ptr<SshChannel> channel_;
    std::optional<ReplyProgress> progress_;
    std::chrono::steady_clock::time_point window_start_;
    std::size_t window_bytes_ = 0;
    bool stalled_ = false;
    std::unique_ptr<char[]> buffer_;
    std::size_t begin_ = 0, end_ = 0;
};

// Writes the bytes, flushes, and returns a reader of the channel's output. Failure: WriteFailed.
// `written`, when given, is set once every byte was handed to the connection.
// `progress` judges the reply's reads; its first window starts now, after the write.
std::expected<ChannelReader, SshError> channel_send(const std::shared_ptr<SshChannel>& channel, std::string_view bytes,
                                                    bool* written = nullptr,
                                                    std::optional<ReplyProgress> progress = std::nullopt);

// The failure of a reply that stalled: "The server stalled: it sent less than 1 KiB in 30 s.", with
// the read's failure as its cause.
foundation::Error reply_stalled(const ReplyProgress& progress, foundation::Error read_error);

// A dirq client's connection: Disconnected, or Connected with its session, channel and server information.
struct Connected {
    std::shared_ptr<SshSession> session;
    std::shared_ptr<SshChannel> channel;
    dirq::DirqInfo info;
};
struct DirqConnectionState {
    std::mutex mutex;
    std::optional<Connected> connected;  // empty: Disconnected
};

// Brings the client's connection up: TCP (limited by `timeout`), handshake, host-key check,
// authentication, exec "dirq -V2", session start. Returns at once when already connected.
// Refuses without connecting when neither a key file nor a password is given. `started`: when the
// call this connection serves began (by default, now); a host-key answer given since then is used
// without asking again. No step counts the time a host-key question is open: the session start's
// reply is judged by its progress from the moment it was asked for. A login that the server ended
// after the key was accepted on the person's answer, waited for, says so
// (DirqError::cut_after_key_question). A private key file is read here, never by the library: only a
// regular file of at most 1 MiB. It is read and its key taken out (with `password` as passphrase)
// before anything connects: a file refused, or no key it can use, fails the login at once, without
// a connection or a question about the server's key.
std::expected<void, DirqError> connect(const SshConnection& settings, DirqConnectionState& state,
                                       std::optional<CallStart> started = std::nullopt);

// Whether some address of host:port accepts a TCP connection within `timeout` (no SSH exchanged).
std::expected<void, SshError> check_port(const SshConnection& settings);

}  // namespace ssh_connection
