// One page of a transfer's per-file records for the file view of the transfer list.
#include "commands/bodies.hpp"
#include "commands/frame.hpp"
#include "core/app_state.hpp"
#include "rpc_api/transfer_params.hpp"
#include "transfer_manager/transfer_manager.hpp"
#include "transfer_manager/view.hpp"

namespace commands::files_list {

// Arguments that don't parse are rejected as plain text, an id the manager doesn't know as an
// error object, so the caller meets two failure shapes.
core::executor::Task<Answer> get_files_list(App app, Args args) {
    auto id = args.required<std::string>("transferId");
    if (!id) co_return fail_text(id.error());
    auto pagination = args.optional<rpc_api::Pagination>("pagination");
    if (!pagination) co_return fail_text(pagination.error());
    // Two layers are unwrapped: a malformed pagination was rejected above, and an absent one falls
    // back to a default-constructed Pagination for its limit and offset.
    const rpc_api::Pagination page = pagination->value_or(rpc_api::Pagination{});
    auto manager = transfer_manager::TransferManager::global(*app);
    auto taken = manager->files_page(*id, page.limit, page.offset);
    if (!taken) co_return fail_rpc(rpc_api::RpcError::transfer_not_found(*id));
    co_return ok_json(transfer_manager::serialize_files_page(*taken));
}

}  // namespace commands::files_list
