#pragma once
// What the program presents to the cloud service and the package servers when it refreshes a token:
// its client identifiers, its client secret, and the cloud service's own domain. Built-in values,
// which an administrator may replace with the member "service_clients" of "defaults.json".
// The secret never reaches a log line.
#include <filesystem>
#include <string>

#include "foundation/json.hpp"

namespace accounts {

struct ServiceClients {
    // The desktop application at the cloud service.
    std::string nmx_client_id = "orvane.desktop";
    std::string nmx_client_secret =
        "N7MrEh5WPk7j4JsirlgIGydsP4N2YIkAMF9NKZFgVz2e0M2foiJxvy30UxBnzIqzskWFkdzQ-VE2bjeNkmAm-Apn-NPuknD4";
    // The desktop application at the package servers.
    std::string enterprise_client_id = "51fd6a33-b032-4127-84b9-a2ccd8e02340";
    // The cloud service's domain: organisations live at "<org>.<domain>", the API at "api.<domain>".
    std::string cloud_domain = "orvane.zelmora.net";
    // The scope asked for at the cloud service.
    std::string nmx_scope = "user:all";

    friend bool operator==(const ServiceClients&, const ServiceClients&) = default;

    // The built-in values overlaid with the administrator file's "service_clients" (each member
    // optional). A missing file keeps the built-in values; a member that cannot be read is logged
    // (without its value) and ignored.
    static ServiceClients load(const std::filesystem::path& administrator_file);
};

}  // namespace accounts

template <>
struct foundation::json::Record<accounts::ServiceClients> {
    using R = accounts::ServiceClients;
    static constexpr std::string_view name = "ServiceClients";
    static constexpr auto members = std::tuple{
        json::member("nmx_client_id", &R::nmx_client_id).defaulted([] { return R{}.nmx_client_id; }),
        json::member("nmx_client_secret", &R::nmx_client_secret).defaulted([] { return R{}.nmx_client_secret; }),
        json::member("enterprise_client_id", &R::enterprise_client_id).defaulted([] { return R{}.enterprise_client_id; }),
        json::member("cloud_domain", &R::cloud_domain).defaulted([] { return R{}.cloud_domain; }),
        json::member("nmx_scope", &R::nmx_scope).defaulted([] { return R{}.nmx_scope; }),
    };
};
