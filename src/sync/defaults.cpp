/*
 * Turns a caller's partly filled sync spec into a complete one. User settings are first copied
 * into a SyncDefaults, which complete_sync_spec then reads to fill the members the caller left
 * empty. Filters and raw options are the exceptions: they are rebuilt or appended to even when
 * given, so a spec should pass through only once.
 */
#include "sync/defaults.hpp"

#include <algorithm>

#include "foundation/utf8.hpp"
#include "user_settings/types.hpp"

namespace ov::sync {

// Overwrites only the log level, session, restart and bandwidth fields; the directories and raw
// options in `d` keep their values.
void apply_settings(SyncDefaults& d, const user_settings::UserSettings& s) {
    using user_settings::LoggingLevel;
    d.log_level = s.logging.level == LoggingLevel::Debug   ? SyncLogLevel::Dbg1
                  : s.logging.level == LoggingLevel::Trace ? SyncLogLevel::Dbg2
                                                           : SyncLogLevel::Log;
    d.multi_session_enabled = s.multi_session.enabled;
    d.number_of_sessions = s.multi_session.number_of_sessions;
    d.restart_interval = s.sync_restart_interval;
    d.bg_download_rate = s.bandwidth.bg_download_target_kbps;
    d.bg_download_enabled = s.bandwidth.bg_download_target_kbps_enabled;
    d.bg_upload_rate = s.bandwidth.bg_upload_target_kbps;
    d.bg_upload_enabled = s.bandwidth.bg_upload_target_kbps_enabled;
}

namespace {

// The order of the result is the caller's excludes, the default excludes, the includes, then a
// closing exclude.
std::vector<Filter> rebuild_filters(const std::optional<std::vector<Filter>>& given) {
    std::vector<Filter> out;
    const auto& list = given ? *given : std::vector<Filter>{};
    for (const auto& f : list)
        if (f.rule == FilterRule::Exclude) out.push_back(f);
    for (auto pattern : kDefaultExcludes) out.push_back({FilterRule::Exclude, std::string(pattern)});
    bool included = false;
    for (const auto& f : list) {
        // An include of "/" is dropped and does not set `included`, so on its own it adds no
        // closing exclude and restricts nothing.
        if (f.rule != FilterRule::Include || f.value == "/") continue;
        std::string v = f.value;
        while (!v.empty() && v.back() == '/') v.pop_back();
        out.push_back({FilterRule::Include, v + "/**"});
        included = true;
    }
    if (included) out.push_back({FilterRule::Exclude, "/**"});
    return out;
}

// A disabled direction counts as 0. With both enabled, Bidi takes the lower rate: up 5000 and down
// 8000 give 5000.
std::uint64_t target_rate_kbps(SyncDirection direction, const SyncDefaults& d) {
    const std::uint64_t up = d.bg_upload_enabled ? d.bg_upload_rate : 0;
    const std::uint64_t down = d.bg_download_enabled ? d.bg_download_rate : 0;
    switch (direction) {
        case SyncDirection::Push: return up;
        case SyncDirection::Pull: return down;
        case SyncDirection::Bidi:
            if (d.bg_upload_enabled && d.bg_download_enabled) return std::min(up, down);
            if (d.bg_upload_enabled) return up;
            return down;
    }
    return 0;
}

// A value already present stays, even false or 0. Both arguments deduce T, so plain int literals
// need it spelled out for 64-bit members.
template <typename T>
void fill(std::optional<T>& member, T value) {
    if (!member) member = std::move(value);
}

}  // namespace

SyncSpec complete_sync_spec(SyncSpec spec, const SyncDefaults& d) {
    fill<std::int64_t>(spec.remote.port, 33001);
    spec.filters = rebuild_filters(spec.filters);
    // A given Resume is kept whole, whereas log and transport are completed member by member.
    fill(spec.resume, Resume{true, 1048576, std::nullopt});
    fill(spec.reset, false);
    fill(spec.ignore_delete, false);
    fill(spec.mode, SyncMode::OneTime);
    fill(spec.ignore_mode, true);
    fill<std::int64_t>(spec.cooloff_seconds, 3);
    fill(spec.create_dir, true);
    fill(spec.checksum, SyncChecksum::None);
    fill(spec.preserve_access_time, false);
    fill(spec.preserve_creation_time, false);
    fill(spec.preserve_gid, false);
    fill(spec.preserve_modification_time, false);
    fill(spec.preserve_uid, false);
    fill(spec.overwrite, spec.direction == SyncDirection::Bidi ? SyncOverwrite::Conflict : SyncOverwrite::Always);
    fill(spec.symbolic_links, SyncSymbolicLinks::Follow);
    fill(spec.scan_intensity, SyncIntensity::Medium);
    // Reading `*spec.mode` relies on the fill above.
    if (*spec.mode == SyncMode::Continuous && spec.direction != SyncDirection::Push)
        fill(spec.remote_scan_interval_milliseconds, d.restart_interval * 1000);
    fill(spec.local_db_dir, foundation::path_text(d.sync_dir));
    // Must come before the fills that reach through `spec.log`.
    fill(spec.log, Log{});
    fill(spec.log->local_dir, foundation::path_text(d.logs_dir));
    fill(spec.log->level, d.log_level);
    if (d.multi_session_enabled && d.number_of_sessions >= 2)
        fill(spec.transfer_threads, std::vector<TransferThread>{TransferThread{std::nullopt, d.number_of_sessions}});
    fill(spec.transport, Transport{});
    fill<std::int64_t>(spec.transport->udp_port, 33001);
    fill(spec.transport->cipher, SyncCipher::Aes128);
    // Appended after the caller's own options, not used in place of them.
    if (!d.raw_options.empty()) {
        fill(spec.transport->raw_options, std::vector<std::string>{});
        for (const auto& o : d.raw_options) spec.transport->raw_options->push_back(o);
    }
    fill(spec.transport->target_rate, target_rate_kbps(spec.direction, d) * 1000);
    return spec;
}

}  // namespace ov::sync
