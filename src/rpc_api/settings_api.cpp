// The settings method: a web page adds or replaces a branding theme of the user settings.
#include "core/app_state.hpp"
#include "core/lock_app.hpp"
#include "foundation/json.hpp"
#include "rpc_api/areas.hpp"
#include "telemetry/telemetry.hpp"
#include "user_settings/user_settings_store.hpp"

namespace rpc_api {

struct UpdateBrandingRequest {
    std::string id;
    std::string name;
    nlohmann::json theme;  // any JSON value, null included
};

struct UpdateBrandingParams {
    UpdateBrandingRequest branding;
    static constexpr std::array<std::string_view, 1> types{"UpdateBrandingRequest"};
};

}  // namespace rpc_api

template <>
struct foundation::json::Record<rpc_api::UpdateBrandingRequest> {
    using R = rpc_api::UpdateBrandingRequest;
    static constexpr std::string_view name = "UpdateBrandingRequest";
    static constexpr auto members = std::tuple{member("id", &R::id), member("name", &R::name), member("theme", &R::theme)};
};

template <>
struct foundation::json::Record<rpc_api::UpdateBrandingParams> {
    using R = rpc_api::UpdateBrandingParams;
    static constexpr std::string_view name = "ParamsObject";
    static constexpr RecordOptions options{.array_form = false};
    static constexpr auto members = std::tuple{member("branding", &R::branding)};
};

namespace rpc_api {

namespace {

constexpr std::string_view kSettingsApiTarget = "rpc_api::settings_api";

}  // namespace

void add_settings_methods(MethodTable& table, const AreaHandles& handles) {
    std::weak_ptr<core::AppState> weak_app = handles.app;
    add_method<UpdateBrandingParams>(table, "update_branding", {.kind = MethodKind::Async, .open = false},
                                     [weak_app](UpdateBrandingParams p, const CallInfo&) -> Task<Outcome<std::monostate>> {
        telemetry::Span span(telemetry::Level::Info, kSettingsApiTarget, "update_branding");
        auto app = core::lock_app(weak_app);
        auto store = user_settings::UserSettingsStore::global(*app);
        Outcome<std::monostate> out = std::monostate{};
        if (store->branding().can_change_branding) {
            // Compact text of the value form: objects with their members sorted by name.
            user_settings::Branding theme{std::move(p.branding.id), std::move(p.branding.name), foundation::json::dump(p.branding.theme)};
            // Stores (replacing a theme of the same id in place), saves, and tells the front-end only
            // after a successful save.
            auto saved = co_await store->set_branding_theme(std::move(theme));
            if (!saved)
                out = std::unexpected(RpcError::internal(foundation::Error("Failed to update branding settings.", saved.error().to_error())));
        }
        record_outcome(span, Traced{kSettingsApiTarget, true, true}, out, [](std::monostate) { return std::string("()"); });
        co_return out;
    });
}

}  // namespace rpc_api
