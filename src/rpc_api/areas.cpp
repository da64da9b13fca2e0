#include "rpc_api/areas.hpp"

#include "core/app_state.hpp"
#include "core/lock_app.hpp"
#include "core/executor.hpp"

#include "telemetry/telemetry.hpp"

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

const std::vector<AreaBuilder>& builtin_areas() {
    static const std::vector<AreaBuilder> areas = {
        add_activity_methods,
        add_dialog_methods,
        add_file_methods,
        add_info_methods,
        add_settings_methods,
        add_transfer_methods,
        add_drop_methods,
    };
    return areas;
}

std::shared_ptr<core::AppState> app_of(const std::weak_ptr<core::AppState>& weak) { return core::lock_app(weak); }

}  // namespace rpc_api
