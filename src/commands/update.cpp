// The update commands: they only decide from the updater's status whether to start something.
#include "commands/bodies.hpp"
#include "core/app_state.hpp"
#include "telemetry/telemetry.hpp"
#include "updater/updater.hpp"

namespace commands::update {

namespace {
constexpr std::string_view kUpdateTarget = "orvane_desktop::orvane_desktop::commands::update";
}

core::executor::Task<Answer> check_update(App app, Args) {
    telemetry::Span span(telemetry::Level::Info, kUpdateTarget, "Check for updates");
    // The span stays entered until the function ends. Nothing below suspends; a co_await added
    // here would carry the entered span across the suspension.
    auto entered = span.enter();
    auto updater = updater::AutoUpdater::global(*app);
    auto status = updater->current_status();
    // In these four states an update is already known or under way, so the present status is
    // emitted again instead of another check being started.
    if (std::holds_alternative<updater::UpdateFound>(status) || std::holds_alternative<updater::Downloading>(status) ||
        std::holds_alternative<updater::Installing>(status) || std::holds_alternative<updater::Updated>(status)) {
        updater->emit_update_status();
    } else {
        updater->check_for_updates(app);
    }
    OV_INFO(kUpdateTarget, "", telemetry::display("return", "null"));
    co_return ok_null();
}

// Answers null without waiting for the installation: whatever comes of start_install is not part
// of this answer.
core::executor::Task<Answer> install_update(App app, Args) {
    updater::AutoUpdater::global(*app)->start_install(app);
    co_return ok_null();
}

}  // namespace commands::update
