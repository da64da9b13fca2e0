// The sync commands: start a session from the front-end's request, stop an account's sessions.
#include <fmt/format.h>

#include "commands/bodies.hpp"
#include "core/app_state.hpp"
#include "sync/manager.hpp"
#include "telemetry/telemetry.hpp"

namespace commands {

// The decoder behind args.required<StartSyncSpec>: a request that does not deserialize yields the
// deserializer's own message, which start_sync_session answers as a plain text before the sync
// manager is involved.
template <>
struct ArgDecoder<ov::sync::StartSyncSpec> {
    static std::expected<ov::sync::StartSyncSpec, std::string> decode(const nlohmann::json& v) {
        auto r = ov::sync::StartSyncSpec::deserialize(v);
        if (!r) return std::unexpected(r.error().display());
        return std::move(*r);
    }
};

// Both directories are listed, the remote one too, so a path check on the argument covers the
// pair. The views point into the spec's own strings and must not outlive it.
template <>
struct LocalPaths<ov::sync::StartSyncSpec> {
    static std::vector<std::string_view> of(const ov::sync::StartSyncSpec& s) { return {s.local_dir, s.remote_dir}; }
};

namespace sync {

namespace {
constexpr std::string_view kSyncTarget = "orvane_desktop::orvane_desktop::commands::sync";
constexpr std::string_view kStartFailed = "Failed to start sync session.";
}  // namespace

// Only a request that does not decode tells the front-end why it was refused. Once the manager has
// the spec, a failure of whatever kind is answered with the one fixed code and message.
core::executor::Task<Answer> start_sync_session(App app, Args args) {
    auto request = args.required<ov::sync::StartSyncSpec>("startSyncSpec");
    if (!request) co_return fail_text(request.error());
    telemetry::Span span(telemetry::Level::Info, kSyncTarget, "Start sync session");
    auto manager = ov::sync::SyncManager::global(*app);
    auto spec = request->to_sync_spec();
    auto started = co_await manager->start_session(std::move(spec));
    if (started) co_return ok_null();
    // The failure beneath reaches neither the answer nor the log line.
    auto entered = span.enter();
    OV_ERROR(kSyncTarget, "",
             telemetry::display("error", fmt::format("ErrorObject {{ code: {}, message: \"{}\", data: None }}",
                                                     kGeneralErrorCode, kStartFailed)));
    co_return fail_object(kGeneralErrorCode, kStartFailed);
}

// An account id that does not decode is the one failure answered here. What stop_session yields is
// not looked at, so the answer is null as soon as it has finished.
core::executor::Task<Answer> stop_sync_session(App app, Args args) {
    auto account = args.required<foundation::Uuid>("accountId");
    if (!account) co_return fail_text(account.error());
    telemetry::Span span(telemetry::Level::Info, kSyncTarget, "Stop sync session",
                         {telemetry::field("account_id", account->to_string())});
    auto manager = ov::sync::SyncManager::global(*app);
    co_await manager->stop_session(*account);
    co_return ok_null();
}

}  // namespace sync

}  // namespace commands
