/*
 * Turns failures of an SSH connection into two layers of error values and renders them as text.
 * The SshError factories pack a library or I/O failure into a kind plus text, and DirqError::from
 * folds those kinds into the coarser ones of the dirq client, keeping the SshError inside where
 * the cause still matters. Both classes then offer display() for a message, debug() for a quoted
 * dump and to_error() for a chain of causes. What these read depends on the kind, so a factory
 * must fill the members that its kind's cases use.
 */
#include <fmt/format.h>

#include "foundation/debug.hpp"
#include "foundation/utf8.hpp"
#include "ssh_connection/ssh_connection.hpp"

namespace ssh_connection {

namespace {
std::string dq(std::string_view s) {
    std::string out;
    foundation::debug::quoted(out, s);
    return out;
}
}  // namespace

// "[::1]" gives "::1"; a host with a bracket on one side alone comes back unchanged, and "[]"
// gives an empty view. The result points into the caller's text and must not outlive it.
std::string_view bare_host(std::string_view host) noexcept {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

std::string SshConnection::address_text() const { return fmt::format("{}:{}", host, port); }

std::string SshConnection::debug() const {
    std::string out;
    foundation::debug::StructBuilder b(out, "SshConnection");
    b.field("host", host).field("username", username);
    // Tells whether a password is set, never its text, so the dump can go into a log.
    b.raw("password", password ? "Some(<redacted>)" : "None");
    if (private_key_file) b.raw("private_key_file", "Some(" + dq(foundation::path_text(*private_key_file)) + ")");
    else b.raw("private_key_file", "None");
    b.raw("timeout", fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
    b.field("port", port);
    b.finish();
    return out;
}

// With code 5 and message "denied" this gives "[5] denied"; without a code, the message alone.
std::string LibraryError::text() const { return code ? fmt::format("[{}] {}", *code, message) : message; }

SshError SshError::address_resolution(std::string addr) { return SshError(Kind::AddressResolution, std::move(addr), {}, {}); }
SshError SshError::connection_refused(std::string addr, foundation::Error io) {
    // The text is taken in a statement of its own because the next line moves `io` away, and the
    // order in which arguments are evaluated is not fixed.
    std::string detail = io.message();
    return SshError(Kind::ConnectionRefused, std::move(addr), std::move(detail), std::move(io));
}
SshError SshError::pre_auth(LibraryError e) { return SshError(Kind::SshPreAuthError, {}, e.text(), {}); }
// Shares its kind with pre_auth, so display() and DirqError::from treat both alike; the flag alone
// tells a declined key apart. The next two factories that set a flag work the same way.
SshError SshError::host_key_declined(std::string message) {
    SshError e(Kind::SshPreAuthError, {}, std::move(message), {});
    e.declined_ = true;
    return e;
}
SshError SshError::host_key_not_asked(std::string message) {
    SshError e(Kind::SshPreAuthError, {}, std::move(message), {});
    e.not_asked_ = true;
    return e;
}
SshError SshError::handshake_overran(LibraryError l) {
    SshError e(Kind::SshPreAuthError, {}, l.text(), {});
    e.overran_ = true;
    return e;
}
SshError SshError::authentication_failed(LibraryError e) { return SshError(Kind::SshAuthenticationFailed, {}, e.text(), {}); }
SshError SshError::write_failed(foundation::Error io) {
    std::string detail = io.message();
    return SshError(Kind::WriteFailed, {}, std::move(detail), std::move(io));
}
SshError SshError::command_failed(LibraryError e) { return SshError(Kind::CommandFailed, {}, e.text(), {}); }
SshError SshError::channel_open(LibraryError e) { return SshError(Kind::ChannelOpenError, {}, e.text(), {}); }
SshError SshError::disconnect(LibraryError e) { return SshError(Kind::Disconnect, {}, e.text(), {}); }

// Indexed by the enum's numeric value: the names must stay in the order in which Kind declares its
// values, and a new kind needs its name here.
std::string_view SshError::kind_name() const noexcept {
    static constexpr std::string_view names[] = {"AddressResolution", "ConnectionRefused", "SshPreAuthError",
                                                 "SshAuthenticationFailed", "WriteFailed", "CommandFailed",
                                                 "ChannelOpenError", "Disconnect"};
    return names[static_cast<int>(kind_)];
}

std::string SshError::display() const {
    switch (kind_) {
        case Kind::AddressResolution: return "Failed to resolve socket address from: " + addr_;
        case Kind::ConnectionRefused: return fmt::format("Failed to connect to {}: {}", addr_, detail_);
        case Kind::SshPreAuthError: return "SSH error occurred before authentication: " + detail_;
        case Kind::SshAuthenticationFailed: return "SSH authentication failed: " + detail_;
        // Leaves the detail out, since cause() hands on the I/O error itself.
        case Kind::WriteFailed: return "Failed to write to SSH channel.";
        case Kind::CommandFailed: return "Failed to execute command: " + detail_;
        case Kind::ChannelOpenError: return "Failed to open SSH channel: " + detail_;
        case Kind::Disconnect: return "SSH connection failed to disconnect: " + detail_;
    }
    return {};
}

// A refused connection yields no cause although it holds its I/O error: display() has already put
// that error's text into the message.
std::optional<foundation::Error> SshError::cause() const {
    switch (kind_) {
        case Kind::WriteFailed: return io_;
        case Kind::CommandFailed:
        case Kind::ChannelOpenError:
        case Kind::Disconnect: return foundation::Error(detail_);
        default: return std::nullopt;
    }
}

foundation::Error SshError::to_error() const {
    if (auto c = cause()) return foundation::Error(display(), std::move(*c));
    return foundation::Error(display());
}

std::string SshError::debug() const {
    switch (kind_) {
        case Kind::AddressResolution: return fmt::format("AddressResolution({})", dq(addr_));
        case Kind::ConnectionRefused:
            return fmt::format("ConnectionRefused {{ addr: {}, error: {} }}", dq(addr_), dq(detail_));
        default: return fmt::format("{}({})", kind_name(), dq(detail_));
    }
}

DirqError DirqError::from(SshError e) {
    switch (e.kind()) {
        case SshError::Kind::ConnectionRefused: {
            DirqError d(Kind::ConnectionRefused);
            // Read before the next line moves `e` away.
            d.addr_ = e.addr();
            d.ssh_ = std::move(e);
            return d;
        }
        case SshError::Kind::SshPreAuthError:
        case SshError::Kind::SshAuthenticationFailed: return authentication_failed(std::move(e));
        case SshError::Kind::WriteFailed: return disconnected(std::move(e));
        // The other kinds keep nothing but their display text: neither the SshError nor its cause
        // can be reached from the result.
        default: return unexpected(foundation::Error(e.display()));
    }
}

DirqError DirqError::authentication_failed(SshError e) {
    DirqError d(Kind::AuthenticationFailed);
    d.ssh_ = std::move(e);
    return d;
}

DirqError DirqError::disconnected(SshError e) {
    DirqError d(Kind::Disconnected);
    d.ssh_ = std::move(e);
    return d;
}

DirqError DirqError::error_response(dirq::ErrorReply reply) {
    DirqError d(Kind::ErrorResponse);
    d.reply_ = std::move(reply);
    return d;
}

DirqError DirqError::unexpected(foundation::Error error) {
    DirqError d(Kind::UnexpectedError);
    d.general_ = std::move(error);
    return d;
}

// The kind stays UnexpectedError, so the texts are those of any unexpected error and the flag is
// the sole difference.
DirqError DirqError::stalled(foundation::Error error) {
    DirqError d = unexpected(std::move(error));
    d.stalled_ = true;
    return d;
}

// Same rule as SshError::kind_name: the order follows this class's own Kind.
std::string_view DirqError::kind_name() const noexcept {
    static constexpr std::string_view names[] = {"AuthenticationFailed", "ConnectionRefused", "Disconnected",
                                                 "ErrorResponse", "UnexpectedError"};
    return names[static_cast<int>(kind_)];
}

std::string DirqError::display() const {
    switch (kind_) {
        case Kind::AuthenticationFailed: return "dirq client failed to authenticate.";
        case Kind::ConnectionRefused: return "dirq client failed to connect to the server.";
        case Kind::Disconnected: return "dirq client disconnected.";
        // Relies on error_response() having set reply_; the next case relies on unexpected() in
        // the same way for general_.
        case Kind::ErrorResponse: return reply_->text();
        case Kind::UnexpectedError: return general_->message();
    }
    return {};
}

// A failed write gives three levels: "dirq client disconnected.", then "Failed to write to SSH
// channel.", then the I/O error. An unexpected error is returned as it is, with no level added.
foundation::Error DirqError::to_error() const {
    switch (kind_) {
        case Kind::ErrorResponse: return foundation::Error(display());
        case Kind::UnexpectedError: return *general_;
        default: return foundation::Error(display(), ssh_->to_error());
    }
}

std::string DirqError::debug() const {
    switch (kind_) {
        case Kind::ConnectionRefused:
            return fmt::format("ConnectionRefused {{ addr: {}, source: {} }}", dq(addr_), ssh_->debug());
        case Kind::ErrorResponse: return "ErrorResponse(" + reply_->debug() + ")";
        case Kind::UnexpectedError: return "UnexpectedError(" + dq(general_->alternate()) + ")";
        default: return fmt::format("{}({})", kind_name(), ssh_->debug());
    }
}

}  // namespace ssh_connection
