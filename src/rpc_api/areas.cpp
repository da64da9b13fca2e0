#include "rpc_api/areas.hpp"

#include "core/app_state.hpp"
#include "core/lock_app.hpp"
#include "core/executor.hpp"
#include "core/panic_report.hpp"

#include "telemetry/telemetry.hpp"

namespace rpc_api {

MethodTable base_area(const AreaHandles& handles) {
    MethodTable table;
    // Ends only the call that asked for it: nothing answers it, everything else goes on. Reported
    // like every other panic.
    MethodEntry panic;
    panic.options = {.kind = MethodKind::Async, .open = true};
    std::weak_ptr<core::AppState> weak = handles.app;
    panic.handler = [weak](CallInfo, std::optional<std::string>, std::string) -> Task<Reply> {
        constexpr const char* kMessage = "Test panic!";
        const auto where = std::source_location::current();
        if (auto app = weak.lock()) core::log_panic(core::panic_context_from(*app->platform()), kMessage, &where);
        co_return std::unexpected(ErrorObject{kAbandonCall, kMessage, std::nullopt});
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
