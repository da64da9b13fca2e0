/*
 * Turns the proxy section of the settings into the address, user name and password of the transfer
 * defaults, with proxy_defaults joining the address text and the secret read.
 */
#include "user_settings/dral_proxy.hpp"

#include <fmt/format.h>

#include "telemetry/telemetry.hpp"

namespace user_settings {

std::string proxy_url(const DralProxySettings& proxy) {
    return fmt::format("{}{}:{}", proxy.use_dnats ? "dnats://" : "dnat://", proxy.host, proxy.port);
}

core::executor::Task<std::string> load_password(const SecretGetter& get_secret) {
    std::string id(kProxyPasswordEntry);
    auto value = co_await get_secret(std::move(id));
    if (!value) {
        OV_ERROR("transfer_manager::manager",
                 fmt::format("Failed to get proxy password from the database: {}", value.error().display()));
        co_return std::string();
    }
    co_return value->value_or(std::string());
}

// The section is taken by value so that it survives a suspension, while get_secret is a reference
// the caller keeps alive until the task ends.
core::executor::Task<ProxyDefaults> proxy_defaults(DralProxySettings proxy, const SecretGetter& get_secret) {
    ProxyDefaults out;
    out.enabled = proxy.enabled;
    out.url = proxy_url(proxy);
    out.username = proxy.username;
    if (proxy.enabled && !proxy.username.empty()) out.password = co_await load_password(get_secret);
    co_return out;
}

}  // namespace user_settings
