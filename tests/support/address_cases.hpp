#pragma once
// The table of addresses (address_cases.json beside this header) that the program's address check and
// the window's check are both tested with, so that the two read every address the same way.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace testutil {

struct AddressCase {
    std::string address;
    std::optional<std::string> password;  // what the check takes out whole; none for an address it takes
    std::string clean;                    // the address without the password, the user name kept
};

inline std::filesystem::path address_cases_file() {
    if (const char* root = std::getenv("OV_SOURCE_DIR"); root && *root)
        return std::filesystem::path(root) / "tests" / "support" / "address_cases.json";
    return std::filesystem::path(__FILE__).parent_path() / "address_cases.json";
}

// The table as JSON (an empty list when it cannot be read: a test then finds no case and says so).
inline nlohmann::json address_cases_json() {
    auto doc = nlohmann::json::parse(read_file(address_cases_file()), nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object() || !doc.contains("addresses") || !doc["addresses"].is_array()) return nlohmann::json::array();
    return doc["addresses"];
}

inline std::vector<AddressCase> address_cases() {
    std::vector<AddressCase> out;
    for (const auto& c : address_cases_json()) {
        AddressCase a{c.value("address", ""), std::nullopt, c.value("clean", "")};
        if (c.contains("password")) a.password = c["password"].get<std::string>();
        out.push_back(std::move(a));
    }
    return out;
}

inline std::vector<AddressCase> addresses_with_passwords() {
    std::vector<AddressCase> out;
    for (auto& c : address_cases())
        if (c.password) out.push_back(std::move(c));
    return out;
}

}  // namespace testutil
