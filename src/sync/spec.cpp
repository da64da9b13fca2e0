/*
 * Turns front-end start requests into full session specifications and converts both from JSON, and
 * the specification back to it. The conversions delegate to foundation::json, driven by the Record
 * tables in the header, and return failures as values. The real mapping is in to_sync_spec, from
 * flat fields to nested ones, while merge_json and redact_secrets work on plain JSON values.
 */
#include "sync/spec.hpp"

#include "transfer_exports/draft_transfer.hpp"

namespace foundation::json {
std::string Record<ov::sync::StartSyncSpec>::fresh_name() { return foundation::Uuid::new_v4().to_string(); }
}  // namespace foundation::json

namespace ov::sync {

namespace json = foundation::json;

std::expected<SyncSpec, json::Error> SyncSpec::deserialize(const nlohmann::json& value) {
    return json::from_value<SyncSpec>(value);
}

std::expected<nlohmann::json, json::Error> SyncSpec::to_value() const { return json::try_to_value(*this); }

std::expected<std::string, json::Error> SyncSpec::serialize() const { return json::try_write(*this); }

std::expected<StartSyncSpec, json::Error> StartSyncSpec::deserialize(const nlohmann::json& value) {
    return json::from_value<StartSyncSpec>(value);
}

SyncSpec StartSyncSpec::to_sync_spec() const {
    SyncSpec s;
    s.name = name;
    s.account_id = account_id;
    s.direction = direction;
    s.mode = mode;
    s.reset = reset;
    s.ignore_delete = ignore_delete;
    s.local_mount_signature = local_mount_signature;
    s.remote_mount_signature = remote_mount_signature;
    s.local_db_dir = local_db_dir;
    s.client_pubkey = client_pubkey;
    s.tags = tags;
    s.local.path = local_dir;
    s.remote.host = remote_host;
    s.remote.user = remote_user;
    s.remote.path = remote_dir;
    s.remote.pass = remote_password;
    s.remote.token = token;
    s.remote.port = tcp_port;
    // The request names one key file but the specification takes a list, so it becomes a list of
    // one.
    if (remote_private_key) s.remote.private_key_paths = std::vector<KeyPath>{KeyPath{*remote_private_key}};
    // Includes go in before excludes: include ["a"] with exclude ["b", "c"] gives three filters,
    // "a" first. If both lists are absent or empty, filters stays absent instead of holding an
    // empty list.
    std::vector<Filter> filters;
    for (const auto& v : include.value_or(std::vector<std::string>{})) filters.push_back({FilterRule::Include, v});
    for (const auto& v : exclude.value_or(std::vector<std::string>{})) filters.push_back({FilterRule::Exclude, v});
    if (!filters.empty()) s.filters = std::move(filters);
    // Set even when dral_port is absent; the Transport then has no field filled in.
    s.transport = Transport{};
    s.transport->udp_port = dral_port;
    return s;
}

void merge_json(nlohmann::json& target, nlohmann::json overlay) { transfer_exports::merge_json(target, std::move(overlay)); }

// Works on its own copy. Names must match exactly, and a match is replaced whole, whatever its
// type: {"pass":"x","port":22} becomes {"pass":"<redacted>","port":22}.
nlohmann::json redact_secrets(nlohmann::json value) {
    if (value.is_object()) {
        for (auto& [key, member] : value.items()) {
            if (key == "pass" || key == "token" || key == "cookie") member = "<redacted>";
            else member = redact_secrets(std::move(member));
        }
    } else if (value.is_array()) {
        for (auto& element : value) element = redact_secrets(std::move(element));
    }
    return value;
}

}  // namespace ov::sync
