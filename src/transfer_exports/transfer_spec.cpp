/*
 * Connects the specification record to its JSON forms and produces the masked text used for
 * logging. Values built elsewhere pass a nesting check before conversion, while text goes straight
 * to the reader. Masking works on a freshly built JSON value, so the record itself keeps its
 * secrets.
 */
#include "transfer_exports/transfer_spec.hpp"

#include <array>
#include <vector>

#include "transfer_exports/json_records.hpp"
#include <nlohmann/json.hpp>

namespace transfer_exports {

namespace {

namespace json = foundation::json;

// The same bound the text reader applies, for values that were built elsewhere.
constexpr std::size_t kMaxDepth = 127;

// Walks with its own stack instead of recursion, so deep input cannot exhaust the call stack here.
// Only arrays and objects count, with the root at depth 1: 127 nested arrays pass, 128 do not.
bool deeper_than(const nlohmann::json& root, std::size_t limit) {
    std::vector<std::pair<const nlohmann::json*, std::size_t>> stack{{&root, 1}};
    while (!stack.empty()) {
        auto [v, depth] = stack.back();
        stack.pop_back();
        if (!v->is_structured()) continue;
        if (depth > limit) return true;
        for (const auto& child : *v) stack.emplace_back(&child, depth + 1);
    }
    return false;
}

constexpr std::array<std::string_view, 6> kSecretMembers = {
    "remote_password", "token", "content_protection_password", "ssh_private_key", "ssh_private_key_passphrase",
    "cookie",
};

void redact_at_every_depth(nlohmann::json& v) {
    if (v.is_array()) {
        for (auto& e : v) redact_at_every_depth(e);
        return;
    }
    if (!v.is_object()) return;
    for (auto it = v.begin(); it != v.end(); ++it) {
        bool secret = false;
        for (auto name : kSecretMembers) secret = secret || it.key() == name;
        // The whole value is replaced whatever its type, even null or an object, so nothing
        // beneath it needs a visit.
        if (secret) *it = kRedacted;
        else redact_at_every_depth(*it);
    }
}

}  // namespace

json::Result<TransferSpec> TransferSpec::from_value(const nlohmann::json& value) {
    if (deeper_than(value, kMaxDepth)) return std::unexpected(json::Error("recursion limit exceeded"));
    return json::from_value<TransferSpec>(value);
}

json::Result<TransferSpec> TransferSpec::deserialize(std::string_view text) { return json::read<TransferSpec>(text); }

std::string TransferSpec::serialize() const { return json::write(*this); }

void TransferSpec::serialize(std::string& out) const { json::write_to(out, *this); }

std::expected<nlohmann::json, foundation::Error> TransferSpec::to_value() const {
    try {
        return json::to_value(*this);
    } catch (const std::exception& e) {
        return std::unexpected(foundation::Error(e.what()));
    }
}

void redact_value(nlohmann::json& value) {
    redact_at_every_depth(value);
    if (!value.is_object()) return;
    // "password" is not in the general list, so it is masked only inside the top-level proxy
    // object.
    auto proxy = value.find("dral_proxy");
    if (proxy != value.end() && proxy->is_object()) {
        auto password = proxy->find("password");
        if (password != proxy->end()) *password = kRedacted;
    }
}

std::string TransferSpec::redacted_text() const {
    auto value = to_value();
    // Failures yield a fixed text that carries nothing from the specification.
    if (!value) return "failed to serialize";
    redact_value(*value);
    try {
        return json::pretty(*value);
    } catch (const std::exception&) {
        return "failed to serialize";
    }
}

}  // namespace transfer_exports
