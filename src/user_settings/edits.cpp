#include "user_settings/edits.hpp"

#include <algorithm>
#include <string_view>

#include "user_settings/json.hpp"

namespace user_settings {

namespace {

// Members compared and set apart from the rest: the allowlist entry by entry, the branding not at all.
constexpr std::string_view kAllowlist = "allowlist";
constexpr std::string_view kBranding = "branding";
// A member whose value is any JSON: a change replaces it whole, even when it is an object.
constexpr std::string_view kOpenValue = "custom_transfer_args";

// The value form without the themes, which can be megabytes and take no part here.
std::expected<nlohmann::json, foundation::Error> value_without_branding(const UserSettings& s) {
    UserSettings shell = s;
    shell.branding = {};
    return to_json_value(shell);
}

std::vector<std::string> texts_of(const TrustedHostSettings& list) { return list.to_texts(); }

bool holds(const std::vector<std::string>& texts, const std::string& t) {
    return std::find(texts.begin(), texts.end(), t) != texts.end();
}

}  // namespace

std::expected<SettingsEdits, foundation::Error> edits_between(const UserSettings& before, const UserSettings& after) {
    auto was = value_without_branding(before);
    if (!was) return std::unexpected(was.error());
    auto now = value_without_branding(after);
    if (!now) return std::unexpected(now.error());
    SettingsEdits edits;
    for (const auto& [name, value] : now->items()) {
        if (name == kAllowlist || name == kBranding) continue;
        const auto old = was->find(name);
        if (old == was->end()) {
            edits.changes.push_back({{name}, value});
            continue;
        }
        if (*old == value) continue;
        if (name != kOpenValue && value.is_object() && old->is_object()) {
            // A section: only its members that differ, so that the others keep what is held then.
            for (const auto& [field, v] : value.items()) {
                const auto o = old->find(field);
                if (o == old->end() || *o != v) edits.changes.push_back({{name, field}, v});
            }
            continue;
        }
        edits.changes.push_back({{name}, value});
    }
    const auto before_hosts = texts_of(before.allowlist);
    const auto after_hosts = texts_of(after.allowlist);
    for (const auto& t : after_hosts)
        if (!holds(before_hosts, t)) edits.hosts_added.push_back(t);
    for (const auto& t : before_hosts)
        if (!holds(after_hosts, t)) edits.hosts_withdrawn.push_back(t);
    if (after.language != before.language) edits.language = after.language;
    return edits;
}

std::expected<UserSettings, foundation::Error> apply_edits(const UserSettings& held, const SettingsEdits& edits) {
    auto value = value_without_branding(held);
    if (!value) return std::unexpected(value.error());
    for (const auto& c : edits.changes) {
        nlohmann::json* at = &*value;
        for (std::size_t i = 0; i + 1 < c.path.size(); ++i) {
            if (!at->is_object()) break;
            at = &(*at)[c.path[i]];
        }
        if (!at->is_object()) *at = nlohmann::json::object();
        (*at)[c.path.back()] = c.value;
    }
    auto made = from_json_value(*value);
    if (!made) return std::unexpected(made.error());
    made->branding = held.branding;
    made->allowlist = held.allowlist;
    auto& entries = made->allowlist.entries;
    std::erase_if(entries, [&](const TrustedHost& e) { return holds(edits.hosts_withdrawn, e.to_text()); });
    for (const auto& t : edits.hosts_added) made->allowlist.add(TrustedHostSettings::parse_entry(t));
    return std::move(*made);
}

}  // namespace user_settings
