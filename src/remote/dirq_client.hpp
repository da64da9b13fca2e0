#pragma once
// The remote command client: runs dirq commands on one SSH target, connecting on first use and
// reconnecting once after a failure. Every call blocks; run it on the blocking pool. Calls on one
// client (and its copies) take turns: each holds the client's command lock from its connection to
// its last retry, so concurrent callers wait, without a time limit of their own. No call has an
// overall time limit: each wait for the server is bound by 3 s and each reply by its progress
// (ssh_connection::ReplyProgress), and the time a host-key question is open counts for neither.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dirq/dirq.hpp"
#include "ssh_connection/ssh_connection.hpp"

namespace remote {

class DirqClient {
public:
    static constexpr std::uint16_t default_port = 33001;
    static constexpr std::chrono::seconds connect_timeout{20};

    DirqClient(std::string host, std::string username, std::optional<std::string> password,
               std::optional<std::filesystem::path> private_key_file, std::optional<std::uint16_t> port);

    const ssh_connection::SshConnection& settings() const noexcept { return settings_; }
    // The shared connection state (also what ssh_connection::connect brings up).
    ssh_connection::DirqConnectionState& state() const noexcept { return *state_; }
    // Connects the client without running a command (the accounts' connection check), in its turn.
    // Tries once more on a new connection only when the first attempt failed after waiting for the
    // person's answer to a host-key question (its own, or one another call had open) and the answer
    // let it go on; every other failure is returned as it is.
    std::expected<void, ssh_connection::DirqError> connect() const;

    // In its turn, connects when needed, sends the command and returns the decoded reply (an error
    // reply is a reply). No retry.
    std::expected<dirq::DirqReply, ssh_connection::DirqError> ensure_connected(const dirq::DirqCommand& command) const;

    // Like ensure_connected, but after a failure drops the connection and tries once more, all in one
    // turn. A command that changes files is tried again only when its line had not been sent: a lost
    // reply must not make a move or removal run twice. A server key the user declined (also while
    // this call waited for its turn), or one nobody could be asked about, ends the call at once, as
    // does a reply that stalled. Once a line was sent and its reply failed, the connection
    // is dropped even when no retry follows: a late reply must never answer the next command.
    std::expected<dirq::DirqReply, ssh_connection::DirqError> run(const dirq::DirqCommand& command) const;

private:
    struct Failure {
        ssh_connection::DirqError error;
        bool sent;  // the command line may have reached the server
    };
    std::expected<dirq::DirqReply, Failure> attempt(const dirq::DirqCommand& command, ssh_connection::CallStart started) const;
    void drop_connection() const;
    // Waits for the client's turn.
    std::unique_lock<std::mutex> take_turn() const;

    ssh_connection::SshConnection settings_;
    std::shared_ptr<ssh_connection::DirqConnectionState> state_;
    // Held for a whole call; never taken inside the state's lock.
    std::shared_ptr<std::mutex> command_mutex_;
};

}  // namespace remote
