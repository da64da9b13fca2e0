#include "accounts/checker.hpp"

#include <fmt/format.h>

#include "remote/dirq_client.hpp"
#include "telemetry/telemetry.hpp"

namespace accounts {

std::string ConnectionCheckResult::debug() const {
    return fmt::format("ConnectionCheckResult {{ result: {}, error: {} }}", result,
                       error ? fmt::format("Some({:?})", *error) : std::string("None"));
}

std::expected<ConnectionCheckResult, AccountError> check_connection(const Account& account) {
    if (account.type != AccountType::VsrvSsh) return ConnectionCheckResult{};
    auto host = host_from_url(account.url);
    if (!host) return std::unexpected(host.error());
    // A client of its own: the account's shared connection is left alone.
    remote::DirqClient client(*host, account.username, account.password, account.private_key_file, account.ssh_port);
    auto connected = client.connect();
    if (connected) return ConnectionCheckResult{};
    OV_WARN("accounts::checker", fmt::format("Failed to connect: {}", connected.error().debug()));
    return ConnectionCheckResult{false, connected.error().display()};
}

}  // namespace accounts
