#pragma once
// The helpers both inbox back ends share: folder names from package and inbox names, the debug form
// of optional texts in log lines, and the two filters that decide which fetched packages go on.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_client/package_records.hpp"

namespace packages {

inline constexpr std::string_view kNmxTarget = "packages::inbox::nmx_backend";
inline constexpr std::string_view kEnterpriseTarget = "packages::inbox::enterprise_backend";

// Replaces each of `"*./:;=[\]|` with "_"; an absent text gives the empty text.
std::string clean_name(const std::optional<std::string>& text);
// None, or Some("text") with escapes.
std::string debug_text(const std::optional<std::string>& text);

// Drops packages without id and, when asked, the user's own; logs each decision.
std::vector<http_client::EnterprisePackage> filter_enterprise_packages(std::vector<http_client::EnterprisePackage> list,
                                                                       bool skip_own,
                                                                       const std::optional<std::string>& user_id);
// Drops incomplete, deleted and expired packages and, when asked, the user's own; logs each decision.
std::vector<http_client::OrvanePackage> filter_nmx_packages(std::vector<http_client::OrvanePackage> list, bool skip_own,
                                                            const std::optional<std::string>& user_id);

}  // namespace packages
