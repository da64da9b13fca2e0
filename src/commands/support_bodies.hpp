#pragma once
// The support commands: the front-end's log lines, the troubleshooting menu, paths, installation
// information and the SSH key entry.
#include <array>
#include <string_view>

#include "commands/args.hpp"
#include "foundation/json.hpp"

namespace commands {

namespace log {
core::executor::Task<Answer> log(App app, Args args);
}  // namespace log

namespace troubleshoot {
core::executor::Task<Answer> save_logs(App app, Args args);
core::executor::Task<Answer> restart(App app, Args args);
core::executor::Task<Answer> open_devtools(App app, Args args);
}  // namespace troubleshoot

namespace path {
core::executor::Task<Answer> open_path(App app, Args args);
core::executor::Task<Answer> exists(App app, Args args);
}  // namespace path

namespace info {
core::executor::Task<Answer> get_info(App app, Args args);
// The automatic updater's flag that hides automatic updates.
bool should_hide_auto_updates(const App& app);
}  // namespace info

namespace ssh {
enum class SshKeyAlgorithm { Rsa, Ed25519, EcdsaP521 };
core::executor::Task<Answer> create_ssh_key(App app, Args args);
}  // namespace ssh

}  // namespace commands

template <>
struct foundation::json::Enum<commands::ssh::SshKeyAlgorithm> {
    static constexpr std::string_view name = "SshKeyAlgorithm";
    static constexpr auto variants = std::array{
        json::variant("ssh-rsa", commands::ssh::SshKeyAlgorithm::Rsa, "Rsa"),
        json::variant("ssh-ed25519", commands::ssh::SshKeyAlgorithm::Ed25519, "Ed25519"),
        json::variant("ecdsa-sha2-nistp521", commands::ssh::SshKeyAlgorithm::EcdsaP521, "EcdsaP521"),
    };
};
