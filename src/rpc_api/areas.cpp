#include "rpc_api/areas.hpp"

#include "telemetry/telemetry.hpp"

namespace rpc_api {

struct VerifySessionParams {
    std::string app_id;
    std::string session_id;
    static constexpr std::array<std::string_view, 2> types{"AppId", "SessionId"};
};

}  // namespace rpc_api

template <>
struct foundation::json::Record<rpc_api::VerifySessionParams> {
    using P = rpc_api::VerifySessionParams;
    static constexpr std::string_view name = "ParamsObject";
    static constexpr RecordOptions options{.array_form = false};
    static constexpr auto members = std::tuple{
        member("app_id", &P::app_id).alias("appId"),
        member("session_id", &P::session_id).alias("sessionId"),
    };
};

namespace rpc_api {

MethodTable base_area(const AreaHandles&) {
    MethodTable table;
    // Ends only the call that asked for it: nothing answers it, everything else goes on.
    MethodEntry panic;
    panic.options = {.kind = MethodKind::Async, .open = true};
    panic.handler = [](CallInfo, std::optional<std::string>, std::string) -> Task<Reply> {
        OV_ERROR("rpc_api", "Uncaught panic", telemetry::field("message", std::string_view("Test panic!")));
        co_return std::unexpected(ErrorObject{kAbandonCall, "Test panic!", std::nullopt});
    };
    table.add("test_panic", std::move(panic));
    return table;
}

void add_info_methods(MethodTable& table, const AreaHandles& handles) {
    std::weak_ptr<JsonRpcServer> server = handles.server;
    add_method<VerifySessionParams>(table, "verify_session", {.kind = MethodKind::Async, .open = true},
                                    [server](VerifySessionParams p, const CallInfo&) -> Task<Outcome<bool>> {
                                        auto s = server.lock();
                                        co_return s && s->has_session(p.app_id, p.session_id);
                                    });
}

const std::vector<AreaBuilder>& builtin_areas() {
    static const std::vector<AreaBuilder> areas = {
        add_activity_methods,
        // dialog and window methods
        add_file_methods,
        add_info_methods,
        // settings method
        add_transfer_methods,
    };
    return areas;
}

}  // namespace rpc_api
