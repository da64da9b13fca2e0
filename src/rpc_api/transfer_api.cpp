// The transfer methods: list, read, start, stop, remove, modify, resume, reveal and page through the
// files of transfers, all on the transfer manager.
#include <fmt/format.h>

#include "core/app_state.hpp"
#include "core/lock_app.hpp"
#include "core/events.hpp"
#include "foundation/json.hpp"
#include "rpc_api/areas.hpp"
#include "rpc_api/transfer_params.hpp"
#include "telemetry/telemetry.hpp"
#include "transfer_exports/json_records.hpp"
#include "transfer_exports/path.hpp"
#include "transfer_manager/transfer_manager.hpp"
#include "transfer_manager/view.hpp"

namespace rpc_api {

namespace {

using transfer_exports::TransferProperties;
using transfer_manager::TransferManager;
namespace tel = telemetry;

constexpr std::string_view kTarget = "rpc_api::transfer_api";

Outcome<RawJson> transfer_json(const TransferProperties& t) {
    auto text = transfer_manager::serialize_transfer(t);
    if (!text) return std::unexpected(RpcError::internal(text.error()));
    return RawJson{std::move(*text)};
}

std::string raw_debug(const RawJson&) { return "Transfer"; }

}  // namespace

void add_transfer_methods(MethodTable& table, const AreaHandles& handles) {
    std::weak_ptr<core::AppState> weak_app = handles.app;
    std::shared_ptr<RpcContext> ctx = handles.context;
    auto manager = [weak_app]() -> std::shared_ptr<TransferManager> {
        return TransferManager::global(*core::lock_app(weak_app));
    };

    add_method<AppIdParams>(table, "get_all_transfers", {}, [manager](AppIdParams p, const CallInfo&) -> Task<Outcome<RawJson>> {
        tel::Span span(tel::Level::Info, kTarget, "get_all_transfers", {tel::field("app_id", p.app_id)});
        // Chosen under the list's lock, then written from the shared records: nothing is copied.
        co_return RawJson{manager()->serialize_of(p.app_id)};
    });

    add_method<TransferIdParams>(table, "get_transfer", {}, [manager](TransferIdParams p, const CallInfo&) -> Task<Outcome<RawJson>> {
        tel::Span span(tel::Level::Info, kTarget, "get_transfer", {tel::field("transfer_id", p.transfer_id)});
        auto t = manager()->get_transfer(p.transfer_id);
        Outcome<RawJson> out = t ? transfer_json(*t) : std::unexpected(RpcError::transfer_not_found(p.transfer_id));
        record_outcome(span, {kTarget, false, true}, out, raw_debug);
        co_return out;
    });

    add_method<StartTransferParams>(table, "start_transfer", {}, [manager, ctx, weak_app](StartTransferParams p, const CallInfo& call)
                                                                     -> Task<Outcome<RawJson>> {
        tel::Span span(tel::Level::Info, kTarget, "Start new transfer", {tel::field("app_id", p.app_id)});
        {
            auto entered = span.enter();
            OV_INFO(kTarget, "", tel::Field{"spec.transfer", tel::Display{p.transfer_spec.redacted_text()}},
                    tel::Field{"spec.desktop", tel::Display{desktop_spec_debug(p.desktop_spec)}});
        }
        // Resolving links and walking uploaded folders block: on the pool, with copies the job owns.
        auto check = [ctx, owner = call.owner(p.app_id), spec = p.transfer_spec, desktop = p.desktop_spec] {
            return check_start_paths(*ctx, owner, spec, desktop);
        };
        auto checked = co_await core::executor::run_blocking(std::move(check));
        if (!checked) {
            Outcome<RawJson> out = std::unexpected(std::move(checked.error()));
            record_outcome(span, {kTarget, false, true}, out, raw_debug);
            co_return out;
        }
        const bool show_window = p.desktop_spec.allow_dialogs.value_or(true);
        auto added = co_await manager()->add_transfer(std::move(p.transfer_spec), std::move(p.desktop_spec), p.app_id);
        Outcome<RawJson> out = std::unexpected(RpcError::internal("Failed to start new transfer."));
        if (added) {
            out = transfer_json(*added);
            if (show_window) {
                if (auto app = weak_app.lock()) {
                    app->platform()->show_main_window();
                    app->emit(core::events::kUpdateRoute, nlohmann::ordered_json{{"route", "/"}});
                }
            }
        } else if (added.error().kind() == transfer_manager::TransferManagerError::Kind::Dialog) {
            out = std::unexpected(RpcError::dialog_already_open());
        } else if (added.error().kind() == transfer_manager::TransferManagerError::Kind::DialogCanceled) {
            out = std::unexpected(RpcError::dialog_canceled());
        }
        record_outcome(span, {kTarget, false, true}, out, raw_debug);
        co_return out;
    });

    add_method<TransferIdParams>(table, "remove_transfer", {}, [manager](TransferIdParams p, const CallInfo&) -> Task<Outcome<std::monostate>> {
        tel::Span span(tel::Level::Info, kTarget, "Remove transfer", {tel::field("transfer_id", p.transfer_id)});
        auto removed = co_await manager()->remove_transfer(p.transfer_id);
        Outcome<std::monostate> out = removed ? Outcome<std::monostate>(std::monostate{})
                                              : std::unexpected(RpcError::transfer_not_found(p.transfer_id));
        record_outcome(span, {kTarget, true, true}, out, [](std::monostate) { return std::string("()"); });
        co_return out;
    });

    add_method<TransferIdParams>(table, "stop_transfer", {}, [manager](TransferIdParams p, const CallInfo&) -> Task<Outcome<std::monostate>> {
        tel::Span span(tel::Level::Info, kTarget, "Stop transfer", {tel::field("transfer_id", p.transfer_id)});
        auto stopped = co_await manager()->stop_transfer(p.transfer_id);
        if (stopped) co_return std::monostate{};
        if (stopped.error().kind() == transferd::StopTransferError::Kind::TransferNotFound)
            co_return std::unexpected(RpcError::transfer_not_found(p.transfer_id));
        co_return std::unexpected(RpcError::internal("Failed to stop the transfer."));
    });

    add_method<ResumeParams>(table, "resume_transfer", {}, [manager](ResumeParams p, const CallInfo&) -> Task<Outcome<RawJson>> {
        // The options hold secrets: only the identifier is recorded.
        tel::Span span(tel::Level::Info, kTarget, "Resume transfer", {tel::field("transfer_id", p.transfer_id)});
        transfer_manager::ResumeTransferOptions options;
        if (p.transfer_spec) options = std::move(*p.transfer_spec);
        // Prepared as a new transfer is: a download goes to the download folder of the settings now.
        auto resumed = co_await manager()->resume_transfer(p.transfer_id, std::move(options),
                                                           transfer_manager::TransferManager::ResumeFolder::NewTransfer);
        Outcome<RawJson> out = std::unexpected(RpcError::internal("Failed to resume the transfer."));
        if (resumed) {
            out = transfer_json(*resumed);
        } else if (resumed.error().kind() == transfer_manager::ResumeTransferError::Kind::NotFound) {
            out = std::unexpected(RpcError::transfer_not_found(p.transfer_id));
        } else if (resumed.error().kind() == transfer_manager::ResumeTransferError::Kind::NotResumable) {
            const std::string* status = resumed.error().field("status");
            out = std::unexpected(RpcError::invalid_transfer_state(status ? *status : std::string()));
        }
        record_outcome(span, {kTarget, false, true}, out, raw_debug);
        co_return out;
    });

    add_method<ModifyParams>(table, "modify_transfer", {}, [manager](ModifyParams p, const CallInfo&) -> Task<Outcome<RawJson>> {
        tel::Span span(tel::Level::Info, kTarget, "Modify transfer",
                       {tel::field("transfer_id", p.transfer_id),
                        tel::Field{"transfer_spec", tel::Display{modify_spec_text(p.transfer_spec)}}});
        auto m = manager();
        auto modified = co_await m->modify_transfer(p.transfer_id, p.transfer_spec);
        Outcome<RawJson> out = std::unexpected(RpcError::internal("Failed to modify the transfer."));
        std::string rendered;
        if (!modified) {
            auto entered = span.enter();
            OV_ERROR(kTarget, fmt::format("Failed to modify the transfer: {}", modified.error().display()));
        } else if (auto t = m->get_transfer(p.transfer_id)) {
            out = transfer_json(*t);
            rendered = transfer_debug(*t);
        } else {
            out = std::unexpected(RpcError::transfer_not_found(p.transfer_id));
        }
        record_outcome(span, {kTarget, true, true}, out, [&](const RawJson&) { return rendered; });
        co_return out;
    });

    add_method<TransferIdParams>(table, "show_directory", {.kind = MethodKind::Sync},
                                 [manager, weak_app](TransferIdParams p, const CallInfo&) -> Task<Outcome<std::monostate>> {
        tel::Span span(tel::Level::Info, kTarget, "Show in folder", {tel::field("transfer_id", p.transfer_id)});
        auto t = manager()->get_transfer(p.transfer_id);
        Outcome<std::monostate> out = std::monostate{};
        if (!t) {
            out = std::unexpected(RpcError::transfer_not_found(p.transfer_id));
        } else if (auto app = weak_app.lock()) {
            app->platform()->reveal_in_file_manager(transfer_manager::transfer_explorer_path(*t));
        }
        record_outcome(span, {kTarget, true, true}, out, [](std::monostate) { return std::string("()"); });
        co_return out;
    });

    add_method<FilesListParams>(table, "get_files_list", {.kind = MethodKind::Sync},
                                [manager](FilesListParams p, const CallInfo&) -> Task<Outcome<RawJson>> {
        tel::Span span(tel::Level::Info, kTarget, "Get files list",
                       {tel::field("transfer_id", p.transfer_id), tel::Field{"pagination", tel::Display{pagination_debug(p.pagination)}}});
        const Pagination page = p.pagination.value_or(Pagination{});
        auto taken = manager()->files_page(p.transfer_id, page.limit, page.offset);
        Outcome<RawJson> out = std::unexpected(RpcError::transfer_not_found(p.transfer_id));
        if (taken) out = RawJson{transfer_manager::serialize_files_page(*taken)};
        record_outcome(span, {kTarget, false, true}, out, raw_debug);
        co_return out;
    });
}

}  // namespace rpc_api
