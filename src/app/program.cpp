#include "app/program.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/lifecycle.hpp"
#include "core/app_state.hpp"
#include "telemetry/telemetry.hpp"

namespace app {

std::string user_agent(const core::AppVersion& version) {
    return fmt::format("Zelmora Orvane for desktop/{}", version.text());
}

bool deliver_deep_link(const std::shared_ptr<core::AppState>& app, const std::vector<std::string>& args) {
    auto link = desktop::deep_link_of(args);
    if (!link) return false;
    app->platform()->emit_event(core::AppEvent{std::string(kDeepLinkEvent), std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json::array({*link}))});
    return true;
}

void on_second_start(const std::shared_ptr<core::AppState>& app, const desktop::SecondStart& start) {
    // Neither the arguments nor the link are logged: a link can carry session identifiers.
    OV_INFO(kTarget, "Second instance started", telemetry::field("args", start.args.size()),
            telemetry::field("deep_link", desktop::deep_link_of(start.args).has_value()));
    deliver_deep_link(app, start.args);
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
