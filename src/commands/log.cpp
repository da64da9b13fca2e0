// The front-end's log lines: one event each under the target "ui", in the program's own log.
#include <array>
#include <string>
#include <string_view>

#include "commands/bodies.hpp"
#include "telemetry/telemetry.hpp"
#include "foundation/text.hpp"

namespace commands::log {

namespace {

constexpr std::string_view kLogTarget = "ui";

// A message the front-end sends on every start for a condition that is no fault.
constexpr std::string_view kIgnoredMessage = "Orvane Error: DataService: Unable to parse system issue";

constexpr std::string_view kMask = "*****";

// Names whose values are never written, compared with the lower-cased member name.
constexpr std::array<std::string_view, 9> kSensitiveNames = {
    "password", "code", "token", "access_token", "assertion", "nmx-public-token", "refresh_token", "authorization",
    "image_data",
};
// Any lower-cased member name holding one of these is masked too: front-end data carries names
// such as "remote_password" or "proxyPassword" that the whole names above miss.
constexpr std::array<std::string_view, 6> kSensitiveParts = {
    "password", "passphrase", "secret", "token", "cookie", "private_key",
};

bool sensitive(std::string_view name) {
    const std::string lower = foundation::text::to_lower(name);
    for (auto n : kSensitiveNames)
        if (lower == n) return true;
    for (auto p : kSensitiveParts)
        if (lower.find(p) != std::string::npos) return true;
    return false;
}

telemetry::Level level_of(const std::optional<std::string>& level) {
    if (!level) return telemetry::Level::Info;
    const std::string lower = foundation::text::to_lower(*level);
    if (lower == "trace") return telemetry::Level::Trace;
    if (lower == "debug") return telemetry::Level::Debug;
    if (lower == "warn") return telemetry::Level::Warn;
    if (lower == "error") return telemetry::Level::Error;
    return telemetry::Level::Info;
}

// The value of a sensitive member is replaced whole, whatever it holds; only member names count.
void mask(nlohmann::json& value) {
    if (value.is_array()) {
        for (auto& element : value) mask(element);
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (sensitive(it.key())) *it = std::string(kMask);
            else mask(*it);
        }
    }
}

void write_line(std::optional<std::string> level_text, const std::string& message, std::optional<nlohmann::json> data) {
    const telemetry::Level level = level_of(level_text);
    if (message == kIgnoredMessage) return;
    if (!data) {
        OV_LOG(level, kLogTarget, message);
        return;
    }
    if (!telemetry::enabled(level, kLogTarget)) return;
    mask(*data);
    // Members come out in ascending order of their names (the value keeps them sorted).
    std::string text;
    try {
        text = data->dump();
    } catch (const nlohmann::json::exception&) {
        text.clear();
    }
    telemetry::emit(level, kLogTarget, message, {telemetry::Field{"data", telemetry::Display{std::move(text)}}});
}

}  // namespace

core::executor::Task<Answer> log(App, Args args) {
    auto level = args.optional<std::string>("level");
    if (!level) co_return fail_text(level.error());
    auto message = args.required<std::string>("message");
    if (!message) co_return fail_text(message.error());
    auto data = args.optional<nlohmann::json>("data");
    if (!data) co_return fail_text(data.error());
    write_line(std::move(*level), *message, std::move(*data));
    co_return ok_null();
}

}  // namespace commands::log
