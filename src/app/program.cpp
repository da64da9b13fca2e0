#include "app/program.hpp"

#include <fmt/format.h>

#include "app/lifecycle.hpp"
#include "core/app_state.hpp"
#include "telemetry/telemetry.hpp"

namespace app {

std::string user_agent(const core::AppVersion& version) {
    return fmt::format("Zelmora Orvane for desktop/{}", version.text());
}

void on_second_start(const std::shared_ptr<core::AppState>& app, const desktop::SecondStart& start) {
    auto link = desktop::deep_link_of(start.args);
    // Neither the arguments nor the link are logged: a link can carry session identifiers.
    OV_INFO(kTarget, "Second instance started", telemetry::field("args", start.args.size()),
            telemetry::field("deep_link", link.has_value()));
    if (link) app->platform()->emit_event(core::AppEvent{std::string(kDeepLinkEvent), nlohmann::ordered_json::array({*link})});
    app->platform()->show_main_window();
}

void StopRequests::post(Request r) {
    {
        std::lock_guard l(m_);
        if (first_) return;
        first_ = r;
    }
    cv_.notify_all();
}

StopRequests::Request StopRequests::wait() {
    std::unique_lock l(m_);
    cv_.wait(l, [this] { return first_.has_value(); });
    return *first_;
}

}  // namespace app
