#include "rpc_api/areas.hpp"

#include <chrono>
#include <memory>
#include <source_location>

#include "core/app_state.hpp"
#include "core/lock_app.hpp"
#include "core/executor.hpp"
#include "core/panic_report.hpp"

#include "telemetry/telemetry.hpp"
#include "telemetry/throttle.hpp"

namespace rpc_api {

MethodTable base_area(const AreaHandles& handles) {
    MethodTable table;
    // Ends only the call that asked for it: nothing answers it, everything else goes on. Reported
    // like every other panic.
    MethodEntry panic;
    panic.options = {.kind = MethodKind::Async, .open = true};
    std::weak_ptr<core::AppState> weak = handles.app;
    // Any site may call it, as often as it likes: its report lines are bounded, so that a page cannot
    // push the user's history out of the rotating log. The first line written after some were left
    // out says how many.
    auto lines = std::make_shared<telemetry::Throttle>(kTestPanicLines, std::chrono::minutes(1));
    panic.handler = [weak, lines](CallInfo, std::optional<std::string>, std::string) -> Task<Reply> {
        constexpr const char* kMessage = "Test panic!";
        const auto where = std::source_location::current();
        if (const auto admitted = lines->admit(); admitted.write)
            if (auto app = weak.lock())
                core::log_panic(core::panic_context_from(*app->platform()), kMessage, &where, admitted.skipped);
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
