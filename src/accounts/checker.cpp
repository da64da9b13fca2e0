#include "accounts/checker.hpp"

#include <fmt/format.h>

#include "accounts/errors.hpp"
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
    // The person's own "No" to the key, or a question nobody could see, is told as such.
    if (connected.error().host_key_declined())
        return ConnectionCheckResult{false, AccountActionError(AccountActionErrorKinds::Kind::HostKeyDeclined).display()};
    if (connected.error().host_key_not_asked())
        return ConnectionCheckResult{false, AccountActionError(AccountActionErrorKinds::Kind::HostKeyNotAsked).display()};
    return ConnectionCheckResult{false, connected.error().display()};
}

}  // namespace accounts
