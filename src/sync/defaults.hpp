#pragma once
// The settings a new session's specification takes (`SyncDefaults`) and the completion of a
// specification with the fixed defaults, the default excludes and those settings.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sync/spec.hpp"

namespace user_settings {
struct UserSettings;
}

namespace ov::sync {

struct SyncDefaults {
    std::filesystem::path sync_dir;
    std::filesystem::path logs_dir;
    std::vector<std::string> raw_options;  // "-f" and the path of "orvane.conf", or nothing
    bool multi_session_enabled = false;
    std::uint64_t number_of_sessions = 0;
    std::uint64_t restart_interval = 900;  // seconds
    std::uint64_t bg_download_rate = 0;    // kilobits per second
    bool bg_download_enabled = false;
    std::uint64_t bg_upload_rate = 0;
    bool bg_upload_enabled = false;
    SyncLogLevel log_level = SyncLogLevel::Log;
};

// The refreshable members from the settings (the folders are left as they are).
void apply_settings(SyncDefaults& defaults, const user_settings::UserSettings& settings);

// The seven patterns every session excludes, in order.
inline constexpr std::array<std::string_view, 7> kDefaultExcludes = {
    "desktop.ini", ".DS_Store", "*.conflict-mine*", "~$*", "~*.tmp", "._*", ".*.orv-lnk"};

// Fills what the specification leaves open; a present member is never changed, except `filters`,
// which is always rebuilt (excludes, the default excludes, includes as "<value>/**", a final "/**").
SyncSpec complete_sync_spec(SyncSpec spec, const SyncDefaults& defaults);

}  // namespace ov::sync
