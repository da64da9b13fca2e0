#pragma once
// The transfer proxy: its address from the settings section and its password from the secret entry
// "dral.proxy.password" (never from the settings file).
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/executor.hpp"
#include "foundation/error.hpp"
#include "user_settings/types.hpp"

namespace user_settings {

inline constexpr std::string_view kProxyPasswordEntry = "dral.proxy.password";

// Reads one secret entry: a value, none (absent or no longer decryptable), or an error.
// Wired to secrets::get_secret at start-up.
using SecretGetter =
    std::function<core::executor::Task<std::expected<std::optional<std::string>, foundation::Error>>(std::string id)>;

// "dnats://host:port" when use_dnats is set, else "dnat://host:port".
std::string proxy_url(const DralProxySettings& proxy);

// The proxy password, empty when there is none; a failed read is logged (without the secret) and
// also gives the empty text.
core::executor::Task<std::string> load_password(const SecretGetter& get_secret);

// The proxy part of the transfer defaults.
struct ProxyDefaults {
    bool enabled = false;
    std::string url;
    std::string username;
    std::string password;
};

// Builds the proxy defaults; the secret store is read only when the proxy is enabled with a user name.
core::executor::Task<ProxyDefaults> proxy_defaults(DralProxySettings proxy, const SecretGetter& get_secret);

}  // namespace user_settings
