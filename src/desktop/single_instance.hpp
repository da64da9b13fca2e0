#pragma once
// One running instance per user. The first start holds an exclusive lock on "instance.lock" and
// listens on the Unix socket "instance.sock", both in a 0700 folder of this user; a later start finds
// the lock taken, hands its arguments and working folder to the running instance over the socket and
// ends. Arguments and folder travel byte for byte, also when they are not UTF-8; a message the running
// instance cannot read is answered with a refusal at once, and that start fails. The lock goes with
// the process, so after a crash the next start takes it over and replaces the stale socket.
// Connections from another user are refused.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "foundation/error.hpp"

namespace desktop {

// What a second start hands over.
struct SecondStart {
    std::vector<std::string> args;  // its whole argument vector, program path first
    std::string cwd;
};

class SingleInstance {
public:
    using Handler = std::function<void(SecondStart)>;

    struct Forwarded {};  // another instance runs and received the arguments
    using Outcome = std::variant<std::unique_ptr<SingleInstance>, Forwarded>;

    // Takes the instance lock in `folder` (created 0700; an existing one must be a folder of this user
    // and is narrowed to 0700), or forwards `start` to the instance that holds it.
    static std::expected<Outcome, foundation::Error> acquire(const std::filesystem::path& folder, const SecondStart& start);
    // The folder for an application identifier: $XDG_RUNTIME_DIR/<identifier> when the variable is
    // set, else <config folder>/run.
    static std::filesystem::path default_folder(const std::filesystem::path& app_config_dir);

    ~SingleInstance();  // stops listening, removes the socket, releases the lock
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Where second starts go; those that arrived before a handler was set are delivered to it then.
    void set_handler(Handler handler);
    const std::filesystem::path& socket_path() const noexcept { return socket_path_; }

    struct Impl;
    explicit SingleInstance(std::unique_ptr<Impl> impl, std::filesystem::path socket_path);

private:
    std::unique_ptr<Impl> impl_;
    std::filesystem::path socket_path_;
};

// When a second start carries exactly one argument after the program path and it is a link of the
// "orvane" scheme (any letter case) in UTF-8, that link.
std::optional<std::string> deep_link_of(const std::vector<std::string>& args);

}  // namespace desktop
