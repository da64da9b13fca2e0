#include "user_settings/json.hpp"

#include <unicode/utf8.h>

#include "user_settings/records.hpp"

namespace user_settings {

namespace records {

void clamp_max_concurrent(std::uint16_t& v) {
    if (v == 0) v = 1;
    if (v > kMaxConcurrentTransfersMax) v = kMaxConcurrentTransfersMax;
}

void clamp_interval(std::uint64_t& v) {
    if (v < kIntervalMin) v = kIntervalMin;
    if (v > kIntervalMax) v = kIntervalMax;
}

}  // namespace records

namespace {

bool valid_utf8(const std::string& s) {
    int32_t i = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    auto n = static_cast<int32_t>(s.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0) return false;
    }
    return true;
}

std::expected<void, foundation::Error> check_paths(const UserSettings& s) {
    if (!valid_utf8(s.download_dir.native()) || (s.orvane_conf_path && !valid_utf8(s.orvane_conf_path->native())))
        return std::unexpected(foundation::Error("path contains invalid UTF-8 characters"));
    return {};
}

}  // namespace

std::expected<std::string, foundation::Error> to_json_text(const UserSettings& settings) {
    if (auto ok = check_paths(settings); !ok) return std::unexpected(ok.error());
    return foundation::json::write(settings);
}

std::expected<nlohmann::json, foundation::Error> to_json_value(const UserSettings& settings) {
    if (auto ok = check_paths(settings); !ok) return std::unexpected(ok.error());
    return foundation::json::to_value(settings);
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
