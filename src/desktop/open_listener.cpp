#include "desktop/open_listener.hpp"

#include <map>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "core/events.hpp"
#include "foundation/form.hpp"
#include "foundation/json.hpp"
#include "foundation/web_url.hpp"
#include "rpc_api/rpc_api.hpp"
#include "telemetry/telemetry.hpp"

namespace desktop {

void register_open_listener(const std::shared_ptr<core::AppState>& app) {
    OV_INFO(kOpenListenerTarget, "Open listener triggered.");
    std::weak_ptr<core::AppState> weak = app;
    app->listen("deep-link://new-url", [weak](std::string_view data, const std::shared_ptr<core::AppState>&) {
        if (auto a = weak.lock()) handle_open_url(a, data);
    });
}

void handle_open_url(const std::shared_ptr<core::AppState>& app, std::string_view payload) {
    auto urls = foundation::json::read<std::vector<std::string>>(payload);
    if (!urls) return;
    std::vector<foundation::web_url::Url> parsed;
    for (const auto& u : *urls) {
        auto v = foundation::web_url::parse(u);
        if (!v) return;  // one invalid link drops the whole event
        parsed.push_back(std::move(*v));
    }
    if (parsed.empty()) return;
    const auto& url = parsed.front();
    std::map<std::string, std::string> params;  // the last value of a repeated name counts
    if (url.query)
        for (auto& [name, value] : foundation::form::parse(*url.query)) params[name] = value;
    auto session = params.find("session_id");
    auto app_id = params.find("app_id");
    if (session != params.end() && app_id != params.end()) {
        OV_INFO(kOpenListenerTarget, "Found session info parameters.");
        rpc_api::JsonRpcServer::global(*app)->add_session(app_id->second, session->second);
        return;
    }
    // The link as the parser writes it (scheme in lower case), as a browser would hand it on.
    app->emit(core::events::kProtocolHandler, nlohmann::ordered_json(url.href));
}

}  // namespace desktop
