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
#include "transferd/errors.hpp"

namespace rpc_api {

namespace {

using transfer_exports::TransferProperties;
using transfer_manager::TransferManager;
namespace tel = telemetry;

constexpr std::string_view kTransferApiTarget = "rpc_api::transfer_api";

// Turns a transfer into ready JSON text, which travels on as RawJson instead of being parsed
// again. A failed serialization becomes an internal error for the caller.
Outcome<RawJson> transfer_json(const TransferProperties& t) {
    auto text = transfer_manager::serialize_transfer(t);
    if (!text) return std::unexpected(RpcError::internal(text.error()));
    return RawJson{std::move(*text)};
}

// A fixed word stands for the transfer in the recorded outcome, so its contents do not reach the
// trace.
std::string raw_debug(const RawJson&) { return "Transfer"; }

// A download judged against the folder it writes to (an absolute one against the caller's grants now),
// on the blocking pool (it resolves links).
Task<std::expected<void, RpcError>> judge_download(std::shared_ptr<RpcContext> ctx, PathOwner owner, transfer_exports::TransferSpec spec,
                                                   transfer_exports::DesktopSpec desktop, std::string folder) {
    // The job takes ownership of everything it needs, the context included, because it runs on
    // another thread and must not lean on the caller's variables.
    auto judge = [ctx = std::move(ctx), owner = std::move(owner), spec = std::move(spec), desktop = std::move(desktop),
                  folder = std::move(folder)] { return check_download_into(*ctx, owner, spec, desktop, folder); };
    co_return co_await core::executor::run_blocking(std::move(judge));
}

// A new transfer that could not be added: the dialog answers keep their codes, anything else is the
// one failure text a page sees.
RpcError added_error(const transfer_manager::TransferManagerError& error) {
    using Kind = transfer_manager::TransferManagerError::Kind;
    // An open dialog and a canceled one are outcomes a page can act on, so they stay distinct.
    // Other kinds lose their detail here.
    if (error.kind() == Kind::Dialog) return RpcError::dialog_already_open();
    if (error.kind() == Kind::DialogCanceled) return RpcError::dialog_canceled();
    return RpcError::internal("Failed to start new transfer.");
}

}  // namespace

// Registers the transfer methods. Each handler finds the manager, does its work, and maps the
// manager's errors to RPC errors. start_transfer and resume_transfer also judge the paths involved
// before the manager is asked to add or resume anything.
void add_transfer_methods(MethodTable& table, const AreaHandles& handles) {
    // Held weakly because the handlers live in the table of a server the application itself
    // registers; a strong reference would keep both alive in a cycle.
    std::weak_ptr<core::AppState> weak_app = handles.app;
    std::shared_ptr<RpcContext> ctx = handles.context;
    // Looked up at each call instead of being stored, so the handlers do not own the manager.
    auto manager = [weak_app]() -> std::shared_ptr<TransferManager> {
        return TransferManager::global(*core::lock_app(weak_app));
    };

    add_method<AppIdParams>(table, "get_all_transfers", {}, [manager](AppIdParams p, const CallInfo&) -> Task<Outcome<RawJson>> {
        tel::Span span(tel::Level::Info, kTransferApiTarget, "get_all_transfers", {tel::field("app_id", p.app_id)});
        // Chosen under the list's lock, then written from the shared records: nothing is copied.
        co_return RawJson{manager()->serialize_of(p.app_id)};
    });

    add_method<TransferIdParams>(table, "get_transfer", {}, [manager](TransferIdParams p, const CallInfo&) -> Task<Outcome<RawJson>> {
        tel::Span span(tel::Level::Info, kTransferApiTarget, "get_transfer", {tel::field("transfer_id", p.transfer_id)});
        auto t = manager()->get_transfer(p.transfer_id);
        // An identifier the manager does not know gives an empty result, answered as not found
        // together with that identifier.
        Outcome<RawJson> out = t ? transfer_json(*t) : std::unexpected(RpcError::transfer_not_found(p.transfer_id));
        record_outcome(span, {kTransferApiTarget, false, true}, out, raw_debug);
        co_return out;
    });

    // Starts in a fixed order: judge the named paths, fetch the settings, ask for the download
    // folder if needed, judge the destinations below that folder, add the transfer, then show the
    // window. A refusal at any step ends the call before the transfer is added.
    add_method<StartTransferParams>(table, "start_transfer", {}, [manager, ctx, weak_app](StartTransferParams p, const CallInfo& call)
                                                                     -> Task<Outcome<RawJson>> {
        tel::Span span(tel::Level::Info, kTransferApiTarget, "Start new transfer", {tel::field("app_id", p.app_id)});
        {
            // The span is entered only for this block. The guard must not live across a co_await,
            // since the coroutine may resume on another thread.
            auto entered = span.enter();
            // The specification is logged in its redacted form, because the full one can carry
            // secrets.
            OV_INFO(kTransferApiTarget, "", tel::Field{"spec.transfer", tel::Display{p.transfer_spec.redacted_text()}},
                    tel::Field{"spec.desktop", tel::Display{desktop_spec_debug(p.desktop_spec)}});
        }
        // Resolving links and walking uploaded folders block: on the pool, with copies the job owns.
        auto check = [ctx, owner = call.owner(p.app_id), spec = p.transfer_spec, desktop = p.desktop_spec] {
            return check_start_paths(*ctx, owner, spec, desktop);
        };
        auto checked = co_await core::executor::run_blocking(std::move(check));
        // A refused path ends the call here, before any dialog can open.
        if (!checked) {
            Outcome<RawJson> out = std::unexpected(std::move(checked.error()));
            record_outcome(span, {kTransferApiTarget, false, true}, out, raw_debug);
            co_return out;
        }
        // Dialogs count as allowed when the page says nothing. Read now because desktop_spec is
        // moved into the new transfer further down, while the choice is needed after that.
        const bool show_window = p.desktop_spec.allow_dialogs.value_or(true);
        auto m = manager();
        // This one settings object goes through the folder question, the destination check and the
        // final add, so the folder judged is the folder the transfer gets.
        auto settings = co_await m->apply_proxy_settings();
        // The download-folder picker is a dialog like the others: it closes when its caller goes, and
        // nothing starts (a choice made in it is taken by nobody).
        auto asking = m->ask_download_folder(p.transfer_spec, p.desktop_spec, settings);
        auto asked = co_await while_caller_waits(std::move(asking), call);
        // Two layers of result: the outer one is empty when the caller went away, the inner one
        // tells how the question itself ended and is looked at next.
        if (!asked) {
            auto entered = span.enter();
            OV_INFO(kTransferApiTarget, "The caller went while the download folder was asked for: nothing started");
            co_return std::unexpected(RpcError::caller_gone());
        }
        Outcome<RawJson> out = std::unexpected(RpcError::internal("Failed to start new transfer."));
        if (!*asked) {
            out = std::unexpected(added_error(asked->error()));
            record_outcome(span, {kTransferApiTarget, false, true}, out, raw_debug);
            co_return out;
        }
        // A download to the download folder: its per-file destinations are judged below the folder
        // this transfer gets (the one just chosen, when the user was asked).
        if (p.transfer_spec.direction == transfer_exports::Direction::Receive && !checked->authorized &&
            !p.desktop_spec.use_absolute_destination_path.value_or(false)) {
            // Reached only by a download that is neither authorized by the first check nor
            // absolute. Its folder is not settled until the question above is answered, so this
            // judgement cannot be made earlier. The specs are passed as copies because the add
            // below still needs them.
            auto judging = judge_download(ctx, call.owner(p.app_id), p.transfer_spec, p.desktop_spec,
                                          transfer_exports::path_text(settings.download_dir));
            auto inside = co_await std::move(judging);
            if (!inside) {
                // The refusal comes after the folder dialog but before the add, so no transfer
                // exists to be undone.
                out = std::unexpected(std::move(inside.error()));
                record_outcome(span, {kTransferApiTarget, false, true}, out, raw_debug);
                co_return out;
            }
        }
        // Carries the result of the first check to the manager: the upload sources as they were
        // judged, and whether the start was authorized.
        transfer_manager::PathsJudgement judged{std::move(checked->sources), checked->authorized};
        // Both specs and the settings are moved away here, so nothing below may read them;
        // show_window was saved for that reason.
        auto adding = m->add_prepared_transfer(std::move(p.transfer_spec), std::move(p.desktop_spec), p.app_id,
                                               std::move(settings), std::move(judged));
        auto added = co_await std::move(adding);
        if (added) {
            out = transfer_json(*added);
            // The window comes up only for a transfer that was really added and only when dialogs
            // are allowed. If the application is already gone, the page still gets its answer.
            if (show_window) {
                if (auto app = weak_app.lock()) {
                    app->platform()->show_main_window();
                    app->emit(core::events::kUpdateRoute, nlohmann::ordered_json{{"route", "/"}});
                }
            }
        } else {
            // The same mapping as for the folder question, so a dialog that is open or canceled at
            // this stage gives the page the same codes.
            out = std::unexpected(added_error(added.error()));
        }
        record_outcome(span, {kTransferApiTarget, false, true}, out, raw_debug);
        co_return out;
    });

    add_method<TransferIdParams>(table, "remove_transfer", {}, [manager](TransferIdParams p, const CallInfo&) -> Task<Outcome<std::monostate>> {
        tel::Span span(tel::Level::Info, kTransferApiTarget, "Remove transfer", {tel::field("transfer_id", p.transfer_id)});
        auto removed = co_await manager()->remove_transfer(p.transfer_id);
        // An unsuccessful removal is answered as not found, with the identifier the page sent.
        Outcome<std::monostate> out = removed ? Outcome<std::monostate>(std::monostate{})
                                              : std::unexpected(RpcError::transfer_not_found(p.transfer_id));
        record_outcome(span, {kTransferApiTarget, true, true}, out, [](std::monostate) { return std::string("()"); });
        co_return out;
    });

    add_method<TransferIdParams>(table, "stop_transfer", {}, [manager](TransferIdParams p, const CallInfo&) -> Task<Outcome<std::monostate>> {
        tel::Span span(tel::Level::Info, kTransferApiTarget, "Stop transfer", {tel::field("transfer_id", p.transfer_id)});
        auto stopped = co_await manager()->stop_transfer(p.transfer_id);
        if (stopped) co_return std::monostate{};
        // Only an unknown transfer gets its own code. Other stop errors share one general text,
        // without the underlying detail.
        if (stopped.error().kind() == transferd::StopTransferError::Kind::TransferNotFound)
            co_return std::unexpected(RpcError::transfer_not_found(p.transfer_id));
        co_return std::unexpected(RpcError::internal("Failed to stop the transfer."));
    });

    // Resumes a transfer in two stages: the paths are judged again for the calling site, then the
    // manager resumes it. A refusal in the first stage returns before the manager is asked to
    // resume, so the transfer is left as it was.
    add_method<ResumeParams>(table, "resume_transfer", {}, [manager, ctx](ResumeParams p, const CallInfo& call) -> Task<Outcome<RawJson>> {
        // The options hold secrets: only the identifier is recorded.
        tel::Span span(tel::Level::Info, kTransferApiTarget, "Resume transfer", {tel::field("transfer_id", p.transfer_id)});
        // Without a transfer_spec in the call these stay at their defaults.
        transfer_manager::ResumeTransferOptions options;
        if (p.transfer_spec) options = std::move(*p.transfer_spec);
        auto m = manager();
        // The answer for each failure that is not singled out below: resume errors other than
        // NotFound and NotResumable leave it untouched.
        Outcome<RawJson> out = std::unexpected(RpcError::internal("Failed to resume the transfer."));
        // Judged again as a start is, since what the earlier start checked may have changed (and a
        // restart forgets every grant): an upload for the calling site, and sent as judged now; an
        // absolute download's root against the calling site's grants now; a download's destinations
        // below the folder this resumption writes to. One started with this run's identifier is not.
        std::optional<std::vector<transfer_exports::Path>> checked;
        auto t = m->get_transfer(p.transfer_id);
        // An unknown transfer or one in a state that cannot be resumed skips the checks on
        // purpose: resume_transfer() reports both itself, with the matching error. A
        // run-authorized transfer skips them too and goes straight to the manager.
        if (t && !t->run_authorized && transfer_exports::is_resumable(t->status)) {
            if (t->input_spec.direction == transfer_exports::Direction::Send) {
                // The owner is built from the application stored with the transfer, combined with
                // the present call, so the grants looked at belong to whoever resumes now and not
                // to whoever started it.
                auto check = [ctx, owner = call.owner(t->app_id), spec = t->input_spec] {
                    return check_upload_sources(*ctx, owner, spec);
                };
                auto sources = co_await core::executor::run_blocking(std::move(check));
                if (!sources) {
                    out = std::unexpected(std::move(sources.error()));
                    record_outcome(span, {kTransferApiTarget, false, true}, out, raw_debug);
                    co_return out;
                }
                // Only an upload fills this. It stays empty for a download and for a transfer that
                // skipped the checks, and the manager receives it in that form.
                checked = std::move(*sources);
            } else {
                // The folder the resumption will write to: the root of an absolute download, granted to the
                // calling site now as its start required, else the download folder a new transfer gets now.
                const auto settings = co_await m->apply_proxy_settings();
                // The stored desktop settings go along because they tell whether the download is
                // absolute; the folder passed here matters for one that is not.
                auto judging = judge_download(ctx, call.owner(t->app_id), t->input_spec, t->desktop_settings,
                                              transfer_exports::path_text(settings.download_dir));
                // The judgement resolves links on the blocking pool, so the coroutine waits here
                // instead of blocking its thread.
                auto inside = co_await std::move(judging);
                if (!inside) {
                    out = std::unexpected(std::move(inside.error()));
                    record_outcome(span, {kTransferApiTarget, false, true}, out, raw_debug);
                    co_return out;
                }
            }
        }
        // Prepared as a new transfer is: a download goes to the download folder of the settings now.
        auto resumed = co_await m->resume_transfer(p.transfer_id, std::move(options),
                                                   transfer_manager::TransferManager::ResumeFolder::NewTransfer,
                                                   std::move(checked));
        if (resumed) {
            out = transfer_json(*resumed);
        } else if (resumed.error().kind() == transfer_manager::ResumeTransferError::Kind::NotFound) {
            out = std::unexpected(RpcError::transfer_not_found(p.transfer_id));
        } else if (resumed.error().kind() == transfer_manager::ResumeTransferError::Kind::NotResumable) {
            // The error may come without a status field, which gives a null pointer; the page then
            // gets the state error with an empty status.
            const std::string* status = resumed.error().field("status");
            out = std::unexpected(RpcError::invalid_transfer_state(status ? *status : std::string()));
        }
        record_outcome(span, {kTransferApiTarget, false, true}, out, raw_debug);
        co_return out;
    });

    add_method<ModifyParams>(table, "modify_transfer", {}, [manager](ModifyParams p, const CallInfo&) -> Task<Outcome<RawJson>> {
        tel::Span span(tel::Level::Info, kTransferApiTarget, "Modify transfer",
                       {tel::field("transfer_id", p.transfer_id),
                        tel::Field{"transfer_spec", tel::Display{modify_spec_text(p.transfer_spec)}}});
        auto m = manager();
        // The specification is passed without being moved, and the manager's answer serves only to
        // tell success from failure. The transfer sent back is read afresh below.
        auto modified = co_await m->modify_transfer(p.transfer_id, p.transfer_spec);
        Outcome<RawJson> out = std::unexpected(RpcError::internal("Failed to modify the transfer."));
        // Filled only on success and read by the recording lambda through a reference. It is
        // needed because the outcome itself holds nothing but JSON text by then.
        std::string rendered;
        if (!modified) {
            // The actual reason goes to the log alone, while the page receives the general text
            // set above.
            auto entered = span.enter();
            OV_ERROR(kTransferApiTarget,
                     fmt::format("Failed to modify the transfer: {}", transferd::modify_failure_log_text(modified.error())));
        } else if (auto t = m->get_transfer(p.transfer_id)) {
            // Taken from the record read after the change, so the page sees the transfer as it now
            // stands.
            out = transfer_json(*t);
            rendered = transfer_debug(*t);
        } else {
            // The change succeeded, but the transfer was removed before it could be read back.
            out = std::unexpected(RpcError::transfer_not_found(p.transfer_id));
        }
        record_outcome(span, {kTransferApiTarget, true, true}, out, [&](const RawJson&) { return rendered; });
        co_return out;
    });

    add_method<TransferIdParams>(table, "show_directory", {.kind = MethodKind::Sync},
                                 [manager, weak_app](TransferIdParams p, const CallInfo&) -> Task<Outcome<std::monostate>> {
        tel::Span span(tel::Level::Info, kTransferApiTarget, "Show in folder", {tel::field("transfer_id", p.transfer_id)});
        auto t = manager()->get_transfer(p.transfer_id);
        // Starts as success and only an unknown transfer changes it. If the application is already
        // gone, nothing is revealed and the call still succeeds.
        Outcome<std::monostate> out = std::monostate{};
        if (!t) {
            out = std::unexpected(RpcError::transfer_not_found(p.transfer_id));
        } else if (auto app = weak_app.lock()) {
            app->platform()->reveal_in_file_manager(transfer_manager::transfer_explorer_path(*t));
        }
        record_outcome(span, {kTransferApiTarget, true, true}, out, [](std::monostate) { return std::string("()"); });
        co_return out;
    });

    add_method<FilesListParams>(table, "get_files_list", {.kind = MethodKind::Sync},
                                [manager](FilesListParams p, const CallInfo&) -> Task<Outcome<RpcFilesPage>> {
        tel::Span span(tel::Level::Info, kTransferApiTarget, "Get files list",
                       {tel::field("transfer_id", p.transfer_id), tel::Field{"pagination", tel::Display{pagination_debug(p.pagination)}}});
        // A call without pagination uses the default limit and offset of Pagination.
        const Pagination page = p.pagination.value_or(Pagination{});
        auto taken = manager()->files_page(p.transfer_id, page.limit, page.offset);
        // Prepared as not found and replaced only when the manager returns a page, since an empty
        // result means it has no such transfer.
        Outcome<RpcFilesPage> out = std::unexpected(RpcError::transfer_not_found(p.transfer_id));
        if (taken) {
            // The total, limit and offset are those the manager reports with the page, not the
            // values the page asked for.
            RpcFilesPage answer{{}, taken->total_count, taken->limit, taken->offset};
            answer.entries.reserve(taken->entries.size());
            // The entries are moved out of the manager's result, which is not used again, so their
            // strings need not be copied.
            for (auto& entry : taken->entries) answer.entries.emplace_back(std::move(entry));
            out = std::move(answer);
        }
        // The recorded outcome gets an empty text, which keeps file names and long lists out of
        // the trace.
        record_outcome(span, {kTransferApiTarget, false, true}, out, [](const RpcFilesPage&) { return std::string(); });
        co_return out;
    });
}

}  // namespace rpc_api
