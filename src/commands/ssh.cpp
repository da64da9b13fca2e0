// The command interface's entry for SSH key creation. Nothing settles where a key would live and the
// front-end never calls it: it checks its argument, records the request and makes no key.
#include <array>

#include "commands/bodies.hpp"
#include "foundation/json.hpp"
#include "telemetry/telemetry.hpp"

namespace commands::ssh {
enum class SshKeyAlgorithm { Rsa, Ed25519, EcdsaP521 };
}  // namespace commands::ssh

template <>
struct foundation::json::Enum<commands::ssh::SshKeyAlgorithm> {
    static constexpr std::string_view name = "SshKeyAlgorithm";
    static constexpr auto variants = std::array{
        json::variant("ssh-rsa", commands::ssh::SshKeyAlgorithm::Rsa, "Rsa"),
        json::variant("ssh-ed25519", commands::ssh::SshKeyAlgorithm::Ed25519, "Ed25519"),
        json::variant("ecdsa-sha2-nistp521", commands::ssh::SshKeyAlgorithm::EcdsaP521, "EcdsaP521"),
    };
};

namespace commands::ssh {

namespace {
constexpr std::string_view kSshTarget = "orvane_desktop::orvane_desktop::commands::ssh";

std::string_view algorithm_name(SshKeyAlgorithm a) {
    switch (a) {
        case SshKeyAlgorithm::Rsa: return "ssh-rsa";
        case SshKeyAlgorithm::Ed25519: return "ssh-ed25519";
        case SshKeyAlgorithm::EcdsaP521: return "ecdsa-sha2-nistp521";
    }
    return "";
}
}  // namespace

core::executor::Task<Answer> create_ssh_key(App, Args args) {
    auto algorithm = args.required<SshKeyAlgorithm>("algorithm");
    if (!algorithm) co_return fail_text(algorithm.error());
    telemetry::Span span(telemetry::Level::Info, kSshTarget, "Create SSH key",
                         {telemetry::field("algorithm", algorithm_name(*algorithm))});
    auto entered = span.enter();
    co_return ok_null();
}

}  // namespace commands::ssh
