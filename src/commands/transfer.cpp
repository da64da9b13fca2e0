// The front-end's transfer commands: queue, start, stop, remove, resume and modify. The transfer
// manager does the work; the commands decide which failures reach the front-end, under which code
// and message, and what is logged.
#include <fmt/format.h>

#include "commands/bodies.hpp"
#include "commands/transfer_spec_paths.hpp"
#include "commands/frame.hpp"
#include "core/app_state.hpp"
#include "rpc_api/transfer_params.hpp"
#include "telemetry/telemetry.hpp"
#include "transfer_exports/json_records.hpp"
#include "transfer_manager/transfer_manager.hpp"
#include "transfer_manager/view.hpp"
#include "transferd/requests.hpp"
#include "transferd/server.hpp"
#include "user_settings/user_settings_store.hpp"

namespace commands::transfer {

namespace {

using core::executor::Task;
using rpc_api::RpcError;
using transfer_exports::TransferProperties;
using transfer_manager::TransferManager;
using transfer_manager::TransferManagerError;
namespace tel = telemetry;

// The record's view; a record that cannot be written answers the writer's message as a text.
Answer transfer_answer(const TransferProperties& t) {
    auto text = transfer_manager::serialize_transfer(t);
    if (!text) return fail_text(text.error().display());
    return ok_json(std::move(*text));
}

void record_error(tel::Span& span, const RpcError& error) {
    auto entered = span.enter();
    OV_ERROR(kTransferTarget, "", tel::Field{"error", tel::Display{error_debug(error)}});
}

void record_return(tel::Span& span, std::string rendering) {
    auto entered = span.enter();
    OV_INFO(kTransferTarget, "", tel::Field{"return", tel::Display{std::move(rendering)}});
}

// A general failure answers its context alone; what lies beneath stays in the log.
RpcError internal(std::string_view context, std::string beneath) {
    return RpcError::internal(foundation::Error(std::move(beneath)).context(std::string(context)));
}

// A failed preparation or start: the two dialog kinds keep their own codes.
template <class E>
RpcError start_failure(const E& error, std::string_view context) {
    if (error.kind() == E::Kind::Dialog) return RpcError::dialog_already_open();
    if (error.kind() == E::Kind::DialogCanceled) return RpcError::dialog_canceled();
    return internal(context, error.display());
}

}  // namespace

Task<Answer> queue_transfer(App app, Args args) {
    auto spec = args.required<transfer_exports::TransferSpec>("transferSpec");
    if (!spec) co_return fail_text(spec.error());
    auto desktop = args.required<transfer_exports::DesktopSpec>("desktopSpec");
    if (!desktop) co_return fail_text(desktop.error());
    auto app_id = args.required<std::string>("appId");
    if (!app_id) co_return fail_text(app_id.error());

    tel::Span span(tel::Level::Info, kTransferTarget, "Start new transfer");
    {
        // The specification's secrets and the desktop options' authorisation are never shown.
        auto entered = span.enter();
        OV_INFO(kTransferTarget, "", tel::Field{"spec.transfer", tel::Display{spec->redacted_text()}},
                tel::Field{"spec.desktop", tel::Display{rpc_api::desktop_spec_debug(*desktop)}});
    }
    auto manager = TransferManager::global(*app);
    auto added = co_await manager->add_transfer(std::move(*spec), std::move(*desktop), std::move(*app_id));
    if (added) co_return transfer_answer(*added);
    RpcError error = start_failure(added.error(), "Failed to start new transfer.");
    record_error(span, error);
    co_return fail_rpc(std::move(error));
}

Task<Answer> start_transfer(App app, Args args) {
    auto id = args.required<std::string>("transferId");
    if (!id) co_return fail_text(id.error());
    auto manager = TransferManager::global(*app);
    // The manager checks and claims the status in one step and logs the refusals and failures.
    auto started = co_await manager->start_transfer(*id);
    if (started) co_return ok_null();
    if (started.error().kind() == transfer_manager::StartError::Kind::TransferNotFound)
        co_return fail_rpc(RpcError::transfer_not_found(*id));
    co_return fail_rpc(start_failure(started.error(), "Failed to start transfer."));
}

Task<Answer> stop_transfer(App app, Args args) {
    auto id = args.required<std::string>("transferId");
    if (!id) co_return fail_text(id.error());
    tel::Span span(tel::Level::Info, kTransferTarget, "Stop transfer", {tel::field("transfer_id", *id)});
    auto manager = TransferManager::global(*app);
    auto stopped = co_await manager->stop_transfer(*id);
    if (stopped) {
        record_return(span, ok_debug("()"));
        co_return ok_null();
    }
    // An unknown transfer too: the front-end only learns that the request did not go through.
    RpcError error = internal("Failed to send stop transfer request to transferd.", stopped.error().display());
    record_return(span, err_debug(error));
    co_return fail_rpc(std::move(error));
}

Task<Answer> remove_transfer(App app, Args args) {
    auto id = args.required<std::string>("transferId");
    if (!id) co_return fail_text(id.error());
    tel::Span span(tel::Level::Info, kTransferTarget, "Remove transfer", {tel::field("transfer_id", *id)});
    auto manager = TransferManager::global(*app);
    auto removed = co_await manager->remove_transfer(*id);
    if (removed) {
        record_return(span, "()");
        co_return ok_null();
    }
    RpcError error = RpcError::transfer_not_found(*id);
    record_error(span, error);
    co_return fail_rpc(std::move(error));
}

Task<Answer> resume_transfer(App app, Args args) {
    auto id = args.required<std::string>("transferId");
    if (!id) co_return fail_text(id.error());
    auto given = args.optional<transfer_manager::ResumeTransferOptions>("transferSpec");
    if (!given) co_return fail_text(given.error());
    // The options carry secrets: only the identifier is recorded.
    tel::Span span(tel::Level::Info, kTransferTarget, "Resume transfer", {tel::field("transfer_id", *id)});
    transfer_manager::ResumeTransferOptions options;
    if (*given) options = std::move(**given);
    auto manager = TransferManager::global(*app);
    auto resumed = co_await manager->resume_transfer(*id, std::move(options));
    if (resumed) co_return transfer_answer(*resumed);
    using transfer_manager::ResumeTransferError;
    const auto& failure = resumed.error();
    RpcError error = [&]() -> RpcError {
        if (failure.kind() == ResumeTransferError::Kind::NotFound) return RpcError::transfer_not_found(*id);
        if (failure.kind() == ResumeTransferError::Kind::NotResumable) {
            const std::string* status = failure.field("status");
            return RpcError::invalid_transfer_state(status ? *status : std::string());
        }
        return internal("Failed to resume the transfer.", failure.display());
    }();
    record_error(span, error);
    co_return fail_rpc(std::move(error));
}

Task<Answer> modify_transfer(App app, Args args) {
    auto id = args.required<std::string>("transferId");
    if (!id) co_return fail_text(id.error());
    auto spec = args.required<transferd::ModifyTransferSpec>("transferSpec");
    if (!spec) co_return fail_text(spec.error());
    tel::Span span(tel::Level::Info, kTransferTarget, "Modify transfer",
                   {tel::field("transfer_id", *id), tel::Field{"transfer_spec", tel::Display{rpc_api::modify_spec_text(*spec)}}});
    auto fail = [&](std::string text) {
        {
            auto entered = span.enter();
            OV_ERROR(kTransferTarget, fmt::format("Failed to modify the transfer: {}", text));
        }
        RpcError error = internal("Failed to modify the transfer.", std::move(text));
        record_error(span, error);
        return fail_rpc(std::move(error));
    };

    auto manager = TransferManager::global(*app);
    auto record = manager->get_transfer(*id);
    if (!record) co_return fail(record.error().display());
    // The user's limit for the transfer's direction; an absent rate counts as 0 here and is sent absent.
    const auto bandwidth = user_settings::UserSettingsStore::global(*app)->bandwidth();
    const std::uint64_t rate = spec->target_rate_kbps.value_or(0);
    if (record->input_spec.direction == transfer_exports::Direction::Receive) {
        if (bandwidth.download_limit_enabled && rate > bandwidth.download_limit)
            co_return fail("Target Rate $0 > User download limit $1");
    } else if (bandwidth.upload_limit_enabled && rate > bandwidth.upload_limit) {
        co_return fail("Target Rate $0 > User upload limit $1");
    }
    auto client = transferd::transferd_client(*app);
    auto sent = co_await transferd::request_modify(std::move(client), *id, *spec);
    if (!sent) co_return fail(sent.error().display());

    // The record changes when the daemon reports the new rate; this is the record as it is now.
    auto now = manager->get_transfer(*id);
    if (!now) {
        RpcError error = RpcError::transfer_not_found(*id);
        record_error(span, error);
        co_return fail_rpc(std::move(error));
    }
    co_return transfer_answer(*now);
}

}  // namespace commands::transfer
