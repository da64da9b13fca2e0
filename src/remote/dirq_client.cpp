#include "remote/dirq_client.hpp"

#include "telemetry/telemetry.hpp"

namespace remote {

namespace {
constexpr std::string_view kTarget = "dirq::client";

using ssh_connection::DirqError;
using ssh_connection::SshError;

// Quoting keeps spaces and quotes inside one argument, but a line break would end the command line
// and start another one, and a NUL cannot be sent at all.
std::expected<void, DirqError> check_paths(const dirq::DirqCommand& command) {
    for (const auto* p : command.paths()) {
        if (p->native().find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return std::unexpected(
                DirqError::unexpected(foundation::Error("Remote path contains a line break or NUL character")));
    }
    return {};
}

// Why a failed first attempt is not made again on a new connection; nothing when it is. A "No" to the
// server's key would only be asked again; a question nobody could see (another dialog is open) would
// meet that dialog again; a server that stopped sending, or never finished its handshake, would hold
// this caller, and those waiting behind it, as long again.
std::optional<std::string_view> no_retry_because(const DirqError& e) {
    if (e.host_key_declined()) return "the host key was declined";
    if (e.host_key_not_asked()) return "the host key question could not be shown";
    if (e.stalled()) return "the server stalled";
    if (e.handshake_overran()) return "the server did not complete the handshake in time";
    return std::nullopt;
}
}  // namespace

DirqClient::DirqClient(std::string host, std::string username, std::optional<std::string> password,
                       std::optional<std::filesystem::path> private_key_file, std::optional<std::uint16_t> port)
    : state_(std::make_shared<ssh_connection::DirqConnectionState>()), command_mutex_(std::make_shared<std::mutex>()) {
    settings_.host = std::move(host);
    settings_.username = std::move(username);
    settings_.password = std::move(password);
    settings_.private_key_file = std::move(private_key_file);
    settings_.port = port.value_or(default_port);
    settings_.timeout = connect_timeout;
}

std::unique_lock<std::mutex> DirqClient::take_turn() const {
    std::unique_lock turn(*command_mutex_, std::try_to_lock);
    if (!turn.owns_lock()) {
        OV_DEBUG(kTarget, "dirq command waits for the command in progress", telemetry::field("host", settings_.host));
        turn.lock();
    }
    return turn;
}

std::expected<void, DirqError> DirqClient::connect() const {
    const auto started = ssh_connection::CallStart::now();
    auto turn = take_turn();
    auto first = ssh_connection::connect(settings_, *state_, started);
    // Only a login that the server ended while the person's answer about its key was awaited is made
    // again (its login grace passed while the question was open): a new connection gets in, the key
    // now known. Any other failure is the answer: a second try would double the wait for a host that
    // never answers, and a password or key the server refused would cost a second failed login.
    if (first || !first.error().cut_after_key_question() || no_retry_because(first.error())) return first;
    OV_WARN(kTarget, "dirq connection failed (" + first.error().debug() + ") after the host key question, reconnecting and retrying");
    drop_connection();
    return ssh_connection::connect(settings_, *state_, started);
}

std::expected<dirq::DirqReply, DirqClient::Failure> DirqClient::attempt(const dirq::DirqCommand& command,
                                                                        ssh_connection::CallStart started) const {
    std::shared_ptr<ssh_connection::SshChannel> channel;
    {
        std::unique_lock lock(state_->mutex);
        if (!state_->connected) {
            lock.unlock();
            if (auto c = ssh_connection::connect(settings_, *state_, started); !c)
                return std::unexpected(Failure{std::move(c.error()), false});
            lock.lock();
            // Someone dropped the connection in between without taking a turn.
            if (!state_->connected)
                return std::unexpected(Failure{
                    DirqError::disconnected(SshError::write_failed(foundation::Error("Still not connected after connect()."))),
                    false});
        }
        channel = state_->connected->channel;
    }
    // A server that has already ended cannot have received this command.
    if (channel->server_gone())
        return std::unexpected(Failure{
            DirqError::disconnected(SshError::write_failed(foundation::Error("The remote command server has exited."))),
            false});
    bool written = false;
    const auto progress = ssh_connection::reply_progress();
    auto reader = ssh_connection::channel_send(channel, command.text() + "\n", &written, progress);
    if (!reader) return std::unexpected(Failure{DirqError::from(std::move(reader.error())), written});
    auto frame = dirq::read_frame(*reader);
    if (!frame && reader->stalled())
        return std::unexpected(Failure{DirqError::stalled(ssh_connection::reply_stalled(progress, std::move(frame.error()))), true});
    if (!frame) return std::unexpected(Failure{DirqError::unexpected(std::move(frame.error())), true});
    auto reply = dirq::DirqReply::parse(*frame);
    if (!reply) return std::unexpected(Failure{DirqError::unexpected(std::move(reply.error())), true});
    return std::move(*reply);
}

std::expected<dirq::DirqReply, DirqError> DirqClient::ensure_connected(const dirq::DirqCommand& command) const {
    if (auto c = check_paths(command); !c) return std::unexpected(std::move(c.error()));
    const auto started = ssh_connection::CallStart::now();
    auto turn = take_turn();
    auto r = attempt(command, started);
    if (!r) {
        if (r.error().sent) drop_connection();
        return std::unexpected(std::move(r.error().error));
    }
    return std::move(*r);
}

void DirqClient::drop_connection() const {
    std::optional<ssh_connection::Connected> old;
    {
        std::lock_guard lock(state_->mutex);
        old = std::exchange(state_->connected, std::nullopt);
    }
    if (!old) return;
    // Best effort: ask the server to end, then end the session; failures change nothing.
    (void)ssh_connection::channel_send(old->channel, dirq::DirqCommand::exit(true).text() + "\n");
    (void)old->session->disconnect();
    OV_INFO(kTarget, "Disconnected from host: " + settings_.host);
}

std::expected<dirq::DirqReply, DirqError> DirqClient::run(const dirq::DirqCommand& command) const {
    if (auto c = check_paths(command); !c) return std::unexpected(std::move(c.error()));
    // Taken before waiting: a host-key answer given while this call waits for its turn is its answer.
    const auto started = ssh_connection::CallStart::now();
    // The connection, the first attempt, the drop and the retry are one turn: a drop or a retry
    // between another caller's line and its reply would hand that caller a torn or foreign reply.
    auto turn = take_turn();
    auto first = attempt(command, started);
    if (first) return std::move(*first);
    if (auto why = no_retry_because(first.error().error)) {
        OV_WARN(kTarget, "dirq command failed (" + first.error().error.debug() + "); " + std::string(*why) + ", not retrying");
        if (first.error().error.stalled() && first.error().sent) drop_connection();
        return std::unexpected(std::move(first.error().error));
    }
    if (command.changes_files() && first.error().sent) {
        OV_WARN(kTarget, "dirq command failed (" + first.error().error.debug() + ") after it was sent; not retrying");
        drop_connection();
        return std::unexpected(std::move(first.error().error));
    }
    OV_WARN(kTarget, "dirq command failed (" + first.error().error.debug() + "), reconnecting and retrying");
    drop_connection();
    auto second = attempt(command, started);
    if (!second) {
        // Its reply may still come: it must not be read as the next command's.
        if (second.error().sent) drop_connection();
        return std::unexpected(std::move(second.error().error));
    }
    return std::move(*second);
}

}  // namespace remote
