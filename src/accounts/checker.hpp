#pragma once
// The connection check of an account: for "vsrv_ssh" an SSH login and the start of the remote command
// server with a client of its own; every other type passes at once.
#include <expected>
#include <optional>
#include <string>

#include "accounts/account.hpp"
#include "accounts/errors.hpp"

namespace accounts {

struct ConnectionCheckResult {
    bool result = true;
    std::optional<std::string> error;
    friend bool operator==(const ConnectionCheckResult&, const ConnectionCheckResult&) = default;
    std::string debug() const;
};

// Blocks for the whole attempt (TCP connect limited to 20 seconds): run it on the blocking pool.
// A failed connection is an answer (result false); only an account that cannot be checked is an error.
std::expected<ConnectionCheckResult, AccountError> check_connection(const Account& account);

}  // namespace accounts

template <>
struct foundation::json::Record<accounts::ConnectionCheckResult> {
    using R = accounts::ConnectionCheckResult;
    static constexpr std::string_view name = "ConnectionCheckResult";
    static constexpr auto members = std::tuple{
        json::member("result", &R::result),
        json::member("error", &R::error).write_null(),
    };
};
