#pragma once
// The method areas of the server, merged into its table in this order: base, activity, dialog and
// window, file, info, settings, transfer, drag and drop. A new area is one builder function added to the list in
// areas.cpp.
#include <cstdint>
#include <memory>
#include <vector>

#include "rpc_api/rpc_api.hpp"
#include "transfer_exports/transfer_properties.hpp"

namespace rpc_api {

// The report lines `test_panic` writes in a minute at most; the calls beyond them are counted only.
inline constexpr std::uint32_t kTestPanicLines = 10;

MethodTable base_area(const AreaHandles& handles);
const std::vector<AreaBuilder>& builtin_areas();

void add_activity_methods(MethodTable& table, const AreaHandles& handles);
void add_dialog_methods(MethodTable& table, const AreaHandles& handles);
void add_settings_methods(MethodTable& table, const AreaHandles& handles);
void add_info_methods(MethodTable& table, const AreaHandles& handles);
void add_file_methods(MethodTable& table, const AreaHandles& handles);
void add_transfer_methods(MethodTable& table, const AreaHandles& handles);
void add_drop_methods(MethodTable& table, const AreaHandles& handles);

// The application a method was built for; stops the program when it is gone (methods never outlive it).
std::shared_ptr<core::AppState> app_of(const std::weak_ptr<core::AppState>& weak);

// Sends the front-end to the transfer list ("zelmora-orvane://update-route" with the route "/").
void navigate_to_transfer_manager(core::AppState& app);
// Transfer { properties: TransferProperties { id: …, status: Running, … } } with the secrets masked.
std::string transfer_debug(const transfer_exports::TransferProperties& t);

// Registers with the server what carries the transfer manager's updates to its activity channel
// while at least one subscription reads it (none without a manager).
void register_activity_forwarding(const std::shared_ptr<core::AppState>& app, const std::shared_ptr<JsonRpcServer>& server);

}  // namespace rpc_api
