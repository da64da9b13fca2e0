// The front-end's own pickers: a native file or folder dialog, answered with one record per
// picked path. Unlike the web pages' dialogs they pass no host filter and record nothing about
// the pick: the paths do not become readable through the JSON-RPC file methods.
#include "commands/bodies.hpp"
#include "commands/frame.hpp"
#include "core/app_state.hpp"
#include "foundation/debug.hpp"
#include "rpc_api/dialog_params.hpp"
#include "rpc_api/dialog_types.hpp"
#include "telemetry/telemetry.hpp"

namespace commands::dialog {

namespace {

using core::executor::Task;
using rpc_api::RpcError;
namespace tel = telemetry;

Task<Answer> pick(App app, std::string_view name, core::OpenDialogRequest request) {
    tel::Span span(tel::Level::Info, kDialogTarget, name);
    auto record = [&span](std::string rendering) {
        auto entered = span.enter();
        OV_INFO(kDialogTarget, "", tel::Field{"return", tel::Display{std::move(rendering)}});
    };
    auto answer = co_await app->show_open_dialog(std::move(request));
    std::optional<RpcError> refused;
    if (std::holds_alternative<core::DialogBusy>(answer)) refused = RpcError::dialog_already_open();
    if (std::holds_alternative<core::NoSelection>(answer)) refused = RpcError::dialog_canceled();
    if (refused) {
        record(err_debug(*refused));
        co_return fail_rpc(std::move(*refused));
    }
    auto job = [paths = std::get<std::vector<std::filesystem::path>>(std::move(answer))] {
        return rpc_api::DataTransferResponse::from_paths(paths);
    };
    // Reading the metadata of the picks is file-system work: the blocking pool does it.
    rpc_api::DataTransferResponse response = co_await core::executor::run_blocking(std::move(job));
    // A path the platform allows but JSON cannot carry answers the writer's plain text.
    auto text = foundation::json::try_write(response);
    if (!text) {
        record("Err(" + foundation::debug::quote(text.error().message()) + ")");
        co_return fail_text(text.error().message());
    }
    record(ok_debug(foundation::debug::to_string(response)));
    co_return ok_json(std::move(*text));
}

}  // namespace

Task<Answer> show_file_dialog(App app, Args args) {
    auto options = args.required<rpc_api::FileDialogOptions>("options");
    if (!options) co_return fail_text(options.error());
    // Required, and not used: the pick belongs to no site.
    auto app_id = args.required<std::string>("appId");
    if (!app_id) co_return fail_text(app_id.error());
    // The title is the shell's own: the options' one is dropped here.
    core::OpenDialogRequest request{std::move(options->filters), true, false, options->multiple};
    co_return co_await pick(std::move(app), "show_file_dialog", std::move(request));
}

Task<Answer> show_folder_dialog(App app, Args args) {
    auto options = args.required<rpc_api::FolderDialogOptions>("options");
    if (!options) co_return fail_text(options.error());
    auto app_id = args.required<std::string>("appId");
    if (!app_id) co_return fail_text(app_id.error());
    core::OpenDialogRequest request{{}, false, true, options->multiple};
    co_return co_await pick(std::move(app), "show_folder_dialog", std::move(request));
}

}  // namespace commands::dialog
