#pragma once
// The table of addresses (address_cases.json beside this header) that the program's address check and
// the window's check are both tested with, so that the two read every address the same way.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace testutil {

struct AddressCase {
    std::string address;
    std::optional<std::string> password;  // what the check takes out whole; none for an address it takes
    std::string clean;                    // the address without the password, the user name kept
    std::optional<std::string> host;      // the host an account takes from it, where the table says
    bool ambiguous = false;               // also an address without a password: refused in words of its own
};

inline constexpr std::string_view kAmbiguousRefusal =
    "The address can be read as holding a password: write each \"@\" after the host as \"%40\".";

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
        if (c.contains("host")) a.host = c["host"].get<std::string>();
        a.ambiguous = c.value("ambiguous", false);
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

// The password and each part of it between its "@" signs that could be found by chance nowhere else
// (four characters or more): none may stay where the address was cleaned ("pa@ss@host" must not leave
// "ss@host").
inline std::vector<std::string> parts_of(const std::string& password) {
    std::vector<std::string> out;
    if (password.size() >= 4) out.push_back(password);
    std::size_t from = 0;
    while (from <= password.size()) {
        const std::size_t at = std::min(password.find('@', from), password.size());
        if (at - from >= 4 && at - from < password.size()) out.push_back(password.substr(from, at - from));
        from = at + 1;
    }
    return out;
}

}  // namespace testutil
