// The command interface's entry for SSH key creation. Nothing settles where a key would live and the
// front-end never calls it: it checks its argument, records the request and makes no key.
#include "commands/support_bodies.hpp"
#include "telemetry/telemetry.hpp"

namespace commands::ssh {

namespace {
constexpr std::string_view kTarget = "orvane_desktop::orvane_desktop::commands::ssh";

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
    telemetry::Span span(telemetry::Level::Info, kTarget, "Create SSH key",
                         {telemetry::field("algorithm", algorithm_name(*algorithm))});
    auto entered = span.enter();
    co_return ok_null();
}

}  // namespace commands::ssh
