/*
 * Copies build and system values out of the platform into a PanicContext, and writes such a
 * context as one error line to the log. log_panic makes no platform call: it reads only its
 * arguments, the clock and constants.
 */
#include "core/panic_report.hpp"

#include <chrono>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "telemetry/telemetry.hpp"

namespace core {

// The string views are copied into owned strings, so the context stays usable without the
// platform. The channel is not set here and keeps its default.
PanicContext panic_context_from(Platform& platform) {
    PanicContext c;
    c.version = platform.app_version();
    c.build = std::string(platform.build_number());
    c.commit = std::string(platform.build_commit());
    c.os_name = std::string(platform.os_name());
    // A failed version query is no error here: the value stays empty and log_panic leaves the
    // field out.
    if (auto v = platform.os_version()) c.os_version = *v;
    return c;
}

void log_panic(const PanicContext& c, const char* payload, const std::source_location* where, std::uint64_t left_out) {
    using telemetry::Level;
    std::vector<telemetry::Field> f;
    if (payload != nullptr) f.push_back(telemetry::field("payload", std::string_view(payload)));
    if (where != nullptr)
        f.push_back(telemetry::field("location", fmt::format("{}:{}:{}", where->file_name(), where->line(), where->column())));
    // Version 1.4.2 with build "0042" gives "1.4.2 (0042)".
    f.push_back(telemetry::field("app_version", fmt::format("{} ({})", c.version.text(), c.build)));
    f.push_back(telemetry::field("app_commit_sha", c.commit));
    f.push_back(telemetry::field("release_channel", release_channel_name(c.channel)));
    f.push_back(telemetry::field("os_name", c.os_name));
    if (c.os_version)
        f.push_back(telemetry::field("os_version",
                                     fmt::format("{}.{}.{}", c.os_version->major, c.os_version->minor, c.os_version->build)));
    f.push_back(telemetry::field("architecture", std::string_view("x86_64")));
    // Milliseconds since the Unix epoch, taken when the line is written and not when the context
    // was captured.
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    f.push_back(telemetry::field("timestamp", static_cast<std::int64_t>(now)));
    // Zero means no reports were dropped, and the field is then absent instead of logged as 0.
    if (left_out > 0) f.push_back(telemetry::field("left_out", left_out));
    constexpr std::string_view target = "orvane_desktop";
    constexpr std::string_view m = "Uncaught panic";
    switch (f.size()) {
        case 7: telemetry::emit(Level::Error, target, m, {f[0], f[1], f[2], f[3], f[4], f[5], f[6]}); break;
        case 8: telemetry::emit(Level::Error, target, m, {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]}); break;
        case 9: telemetry::emit(Level::Error, target, m, {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]}); break;
        default: telemetry::emit(Level::Error, target, m, {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9]}); break;
    }
}

}  // namespace core
