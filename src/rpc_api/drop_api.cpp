// The drag-and-drop methods: a page prepares the browser windows for drops (init_drag_drop), then
// claims the paths dropped on them by their file names (dropped_files). The claimed paths become
// readable for the calling site and application, like the picks of the dialogs.
#include <array>

#include "core/app_state.hpp"
#include "drag_drop/drag_drop.hpp"
#include "foundation/utf8.hpp"
#include "rpc_api/areas.hpp"
#include "rpc_api/dialog_types.hpp"
#include "telemetry/telemetry.hpp"

namespace rpc_api {

struct DroppedFilesParams {
    std::vector<SelectedFile> files;  // as the page received them; only the names are read
    std::string app_id;
    static constexpr std::array<std::string_view, 2> types{"Vec < SelectedFile >", "AppId"};
    std::vector<std::string_view> local_paths() const {
        std::vector<std::string_view> out;
        for (const auto& f : files) out.emplace_back(f.name.native());
        return out;
    }
};

}  // namespace rpc_api

namespace foundation::json {

template <>
struct Record<rpc_api::DroppedFilesParams> {
    using R = rpc_api::DroppedFilesParams;
    static constexpr std::string_view name = "ParamsObject";
    static constexpr auto members = std::tuple{
        member("files", &R::files),
        member("app_id", &R::app_id).alias("appId"),
    };
};

}  // namespace foundation::json

namespace rpc_api {

namespace {

namespace fs = std::filesystem;
namespace tel = telemetry;

constexpr std::string_view kDropApiTarget = "rpc_api::file_api";

}  // namespace

void add_drop_methods(MethodTable& table, const AreaHandles& handles) {
    std::weak_ptr<core::AppState> weak_app = handles.app;
    std::shared_ptr<RpcContext> ctx = handles.context;
    // Both sit behind the host filter like the other methods that touch local files: any page could
    // otherwise start the helper, drain the one queue of dropped paths before the page the user dropped
    // on claims them, and learn absolute paths by guessing names.
    const MethodOptions guarded{.kind = MethodKind::Async, .open = false};

    add_method<NoParams>(table, "init_drag_drop", guarded, [weak_app](NoParams, const CallInfo&) -> Task<Outcome<bool>> {
        tel::Span span(tel::Level::Info, kDropApiTarget, "Setup drag drop");
        auto bridge = drag_drop::DragDrop::global(*app_of(weak_app));
        // Making the message endpoint waits for the main thread: not on a worker.
        auto job = [bridge] { return bridge->initialize(); };
        std::expected<void, foundation::Error> done = co_await core::executor::run_blocking(std::move(job));
        if (!done) co_return std::unexpected(RpcError::internal(std::move(done.error()).context("Failed to initialize drag drop")));
        co_return true;
    });

    add_method<DroppedFilesParams>(table, "dropped_files", guarded,
                                   [weak_app, ctx](DroppedFilesParams p, const CallInfo& call) -> Task<Outcome<DataTransferResponse>> {
        tel::Span span(tel::Level::Info, kDropApiTarget, "dropped_files",
                       {tel::display("files", foundation::debug::to_string(p.files)),
                        tel::display("app_id", foundation::debug::to_string(p.app_id))});
        std::vector<std::string> reported;
        reported.reserve(p.files.size());
        for (const auto& f : p.files) reported.push_back(foundation::path_text(f.name));
        auto bridge = drag_drop::DragDrop::global(*app_of(weak_app));
        std::vector<fs::path> paths;
        for (auto& matched : bridge->match_dropped_files(reported)) paths.emplace_back(std::move(matched));
        // Granting resolves each path's links, and the records query each one: on the pool.
        auto job = [ctx, owner = call.owner(p.app_id), paths = std::move(paths)] {
            JsonRpcServer::allow_paths(ctx->allowed_paths, owner, paths);
            return DataTransferResponse::from_paths(paths);
        };
        DataTransferResponse response = co_await core::executor::run_blocking(std::move(job));
        {
            auto entered = span.enter();
            OV_INFO(kDropApiTarget, "", tel::Field{"return", tel::Display{foundation::debug::to_string(response)}});
        }
        co_return response;
    });
}

}  // namespace rpc_api
