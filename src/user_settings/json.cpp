/*
 * Wraps the JSON library calls for UserSettings so that callers get either the result or a
 * foundation::Error, not the library's own error type. The specialisations in records.hpp describe
 * the members; the two clamps defined here are attached there to the count and the intervals.
 */
#include "user_settings/json.hpp"

#include "user_settings/records.hpp"
#include <nlohmann/json.hpp>

namespace user_settings {

namespace records {

// Zero becomes 1 and a count above the maximum becomes the maximum, so an out-of-range number is
// corrected rather than refused.
void clamp_max_concurrent(std::uint16_t& v) {
    if (v == 0) v = 1;
    if (v > kMaxConcurrentTransfersMax) v = kMaxConcurrentTransfersMax;
}

void clamp_interval(std::uint64_t& v) {
    if (v < kIntervalMin) v = kIntervalMin;
    if (v > kIntervalMax) v = kIntervalMax;
}

}  // namespace records

std::expected<std::string, foundation::Error> to_json_text(const UserSettings& settings) {
    auto r = foundation::json::try_write(settings);
    if (!r) return std::unexpected(r.error().to_error());
    return std::move(*r);
}

std::expected<nlohmann::json, foundation::Error> to_json_value(const UserSettings& settings) {
    auto r = foundation::json::try_to_value(settings);
    if (!r) return std::unexpected(r.error().to_error());
    return std::move(*r);
}

std::expected<UserSettings, foundation::Error> from_json_value(const nlohmann::json& value) {
    auto r = foundation::json::from_value<UserSettings>(value);
    if (!r) return std::unexpected(r.error().to_error());
    return std::move(*r);
}

std::expected<UserSettings, foundation::Error> from_json_text(std::string_view text) {
    auto r = foundation::json::read<UserSettings>(text);
    if (!r) return std::unexpected(r.error().to_error());
    return std::move(*r);
}

}  // namespace user_settings
