/*
 * Reads an optional JSON file and turns its service_clients object into a ServiceClients value,
 * falling back to the built-in values when a step on the way fails.
 */
#include "accounts/service_clients.hpp"

#include <fstream>
#include <sstream>

#include "telemetry/telemetry.hpp"

namespace accounts {

ServiceClients ServiceClients::load(const std::filesystem::path& administrator_file) {
    std::ifstream in(administrator_file, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    auto doc = foundation::json::parse(text.str());
    if (!doc || !doc->is_object() || !doc->contains("service_clients")) return {};
    auto clients = foundation::json::from_value_at<ServiceClients>(doc->at("service_clients"), "service_clients");
    // A failed read drops the whole object, its readable members too: the result is then built-in
    // values throughout.
    if (!clients) {
        // The reader's messages name members and types, never the values read.
        OV_WARN("accounts::service_clients", "Ignoring the administrator's service clients: " + clients.error().display());
        return {};
    }
    return *clients;
}

}  // namespace accounts
