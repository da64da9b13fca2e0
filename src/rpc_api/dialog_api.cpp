// The dialog and window methods: native open, folder and save dialogs whose picks become readable
// for the calling page, and the methods that bring the main window forward at a chosen view.
#include <fmt/format.h>

#include "core/app_state.hpp"
#include "core/events.hpp"
#include "foundation/utf8.hpp"
#include "rpc_api/areas.hpp"
#include "rpc_api/dialog_params.hpp"
#include "telemetry/telemetry.hpp"
#include "transfer_manager/transfer_manager.hpp"

namespace rpc_api {

namespace {

namespace fs = std::filesystem;
namespace tel = telemetry;

constexpr std::string_view kDialogApiTarget = "rpc_api::dialog_api";

// The `return` event of a dialog method: the result or the error object, always at info level.
void log_return(tel::Span& span, const Outcome<DataTransferResponse>& outcome) {
    auto entered = span.enter();
    std::string text = outcome ? "Ok(" + foundation::debug::to_string(*outcome) + ")" : "Err(" + outcome.error().to_error_object().debug() + ")";
    OV_INFO(kDialogApiTarget, "", tel::Field{"return", tel::Display{std::move(text)}});
}

// Grants the paths to their owner (each with where it leads now; a folder dialog's first pick also
// becomes its one download destination), then builds the records: on the blocking pool, since both
// resolve links or query metadata per path.
Task<DataTransferResponse> grant_and_describe(std::shared_ptr<RpcContext> ctx, PathOwner owner, std::vector<fs::path> paths,
                                              bool folders) {
    auto job = [ctx = std::move(ctx), owner = std::move(owner), paths = std::move(paths), folders] {
        JsonRpcServer::allow_paths(ctx->allowed_paths, owner, paths);
        if (folders && !paths.empty()) ctx->allowed_destinations.replace(owner, foundation::path_text(paths.front()));
        return DataTransferResponse::from_paths(paths);
    };
    co_return co_await core::executor::run_blocking(std::move(job));
}

// Shows the open dialog and hands the picks to the caller: recorded for its site and application
// (for folders the first also becomes its one download destination), then described.
Task<Outcome<DataTransferResponse>> open_dialog(std::weak_ptr<core::AppState> weak_app, std::shared_ptr<RpcContext> ctx,
                                                PathOwner owner, core::OpenDialogRequest request) {
    const bool folders = !request.pick_files;
    auto answer = co_await app_of(weak_app)->show_open_dialog(std::move(request));
    if (std::holds_alternative<core::DialogBusy>(answer)) co_return std::unexpected(RpcError::dialog_already_open());
    if (std::holds_alternative<core::NoSelection>(answer)) co_return std::unexpected(RpcError::dialog_canceled());
    auto paths = std::get<std::vector<fs::path>>(std::move(answer));
    app_of(weak_app)->platform()->hide_main_window();
    co_return co_await grant_and_describe(std::move(ctx), std::move(owner), std::move(paths), folders);
}

// Sends the route event first, then brings the window forward.
void show_at(const std::shared_ptr<core::AppState>& app, std::string_view event, nlohmann::ordered_json payload) {
    app->emit(event, std::move(payload));
    app->platform()->show_main_window();
}

}  // namespace

std::string_view settings_route(std::optional<SettingsTab> tab) noexcept {
    switch (tab.value_or(SettingsTab::General)) {
        case SettingsTab::General: return "/settings";
        case SettingsTab::Transfers: return "/settings/transfers";
        case SettingsTab::Proxies: return "/settings/network";
        case SettingsTab::Security: return "/settings/security";
    }
    return "/settings";
}

void navigate_to_transfer_manager(core::AppState& app) {
    app.emit(core::events::kUpdateRoute, nlohmann::ordered_json{{"route", "/"}});
}

void add_dialog_methods(MethodTable& table, const AreaHandles& handles) {
    std::weak_ptr<core::AppState> weak_app = handles.app;
    std::shared_ptr<RpcContext> ctx = handles.context;
    // The user's pick travels only in the answer: a dialog sent as a notification is not shown.
    const MethodOptions guarded{.kind = MethodKind::Async, .open = false, .needs_answer = true};
    const MethodOptions open_sync{.kind = MethodKind::Sync, .open = true};

    using FileParams = DialogParams<FileDialogOptions>;
    add_method<FileParams>(table, "show_file_dialog", guarded,
                           [weak_app, ctx](FileParams p, const CallInfo& call) -> Task<Outcome<DataTransferResponse>> {
        tel::Span span(tel::Level::Info, kDialogApiTarget, "Show file dialog",
                       {tel::display("options", foundation::debug::to_string(p.options)),
                        tel::display("app_id", foundation::debug::to_string(p.app_id))});
        core::OpenDialogRequest request{std::move(p.options.filters), true, false, p.options.multiple};
        auto outcome = co_await open_dialog(weak_app, ctx, call.owner(p.app_id), std::move(request));
        log_return(span, outcome);
        co_return outcome;
    });

    using FolderParams = DialogParams<FolderDialogOptions>;
    add_method<FolderParams>(table, "show_folder_dialog", guarded,
                             [weak_app, ctx](FolderParams p, const CallInfo& call) -> Task<Outcome<DataTransferResponse>> {
        tel::Span span(tel::Level::Info, kDialogApiTarget, "Show folder dialog",
                       {tel::display("options", foundation::debug::to_string(p.options)),
                        tel::display("app_id", foundation::debug::to_string(p.app_id))});
        core::OpenDialogRequest request{{}, false, true, p.options.multiple};
        auto outcome = co_await open_dialog(weak_app, ctx, call.owner(p.app_id), std::move(request));
        log_return(span, outcome);
        co_return outcome;
    });

    using SaveParams = DialogParams<SaveFileDialogOptions>;
    add_method<SaveParams>(table, "show_save_file_dialog", guarded,
                           [weak_app, ctx](SaveParams p, const CallInfo& call) -> Task<Outcome<DataTransferResponse>> {
        tel::Span span(tel::Level::Info, kDialogApiTarget, "Show save file dialog");
        auto body = [&]() -> Task<Outcome<DataTransferResponse>> {
            auto answer = co_await app_of(weak_app)->show_save_dialog(std::move(p.options.filters), std::move(p.options.suggested_name));
            if (std::holds_alternative<core::DialogBusy>(answer)) co_return std::unexpected(RpcError::dialog_already_open());
            // Hidden again after a choice and after a cancel alike.
            app_of(weak_app)->platform()->hide_main_window();
            if (std::holds_alternative<core::NoSelection>(answer)) co_return DataTransferResponse{};
            std::vector<fs::path> paths{std::get<fs::path>(std::move(answer))};
            co_return co_await grant_and_describe(ctx, call.owner(p.app_id), std::move(paths), false);
        };
        auto outcome = co_await body();
        log_return(span, outcome);
        co_return outcome;
    });

    add_method<NoParams>(table, "show_transfer_manager", open_sync, [weak_app](NoParams, const CallInfo&) -> Task<Outcome<std::monostate>> {
        tel::Span span(tel::Level::Info, kDialogApiTarget, "Show transfer manager");
        auto app = app_of(weak_app);
        navigate_to_transfer_manager(*app);
        app->platform()->show_main_window();
        co_return std::monostate{};
    });

    add_method<NoParams>(table, "show_about", open_sync, [weak_app](NoParams, const CallInfo&) -> Task<Outcome<std::monostate>> {
        tel::Span span(tel::Level::Info, kDialogApiTarget, "Show about");
        show_at(app_of(weak_app), core::events::kUpdateRoute, nlohmann::ordered_json{{"route", "/about"}});
        co_return std::monostate{};
    });

    add_method<OpenPreferencesParams>(table, "open_preferences", open_sync,
                                      [weak_app](OpenPreferencesParams p, const CallInfo&) -> Task<Outcome<std::monostate>> {
        tel::Span span(tel::Level::Info, kDialogApiTarget, "Open preferences");
        show_at(app_of(weak_app), core::events::kUpdateRoute, nlohmann::ordered_json{{"route", settings_route(p.tab)}});
        Outcome<std::monostate> out = std::monostate{};
        record_outcome(span, Traced{kDialogApiTarget, true, false}, out, [](std::monostate) { return std::string("()"); });
        co_return out;
    });

    // Guarded: it tells a page whether a transfer of that identifier exists.
    add_method<ShowTransferMonitorParams>(table, "show_transfer_monitor", {.kind = MethodKind::Sync, .open = false},
                                          [weak_app](ShowTransferMonitorParams p, const CallInfo&) -> Task<Outcome<std::monostate>> {
        tel::Span span(tel::Level::Info, kDialogApiTarget, "Show transfer monitor");
        auto app = app_of(weak_app);
        if (!transfer_manager::TransferManager::global(*app)->get_transfer(p.transfer_id))
            co_return std::unexpected(RpcError::transfer_not_found(p.transfer_id, false));
        show_at(app, core::events::kShowTransferMonitor, nlohmann::ordered_json{{"transfer_id", p.transfer_id}});
        co_return std::monostate{};
    });
}

}  // namespace rpc_api
