#pragma once
// What the command bodies whose failures are error objects share: the log targets, the error
// object of an RpcError as the rejection, and the debug rendering of an outcome for log fields.
#include <string>
#include <string_view>

#include "commands/args.hpp"
#include "rpc_api/errors.hpp"

namespace commands {

inline constexpr std::string_view kTransferTarget = "orvane_desktop::orvane_desktop::commands::transfer";
inline constexpr std::string_view kSettingsTarget = "orvane_desktop::orvane_desktop::commands::settings";
inline constexpr std::string_view kDialogTarget = "orvane_desktop::orvane_desktop::commands::dialog";

// The rejection {"code": …, "message": …}; never a "data" member.
Answer fail_rpc(rpc_api::RpcError error);

// The error object's debug form, as the `error` fields show it.
std::string error_debug(const rpc_api::RpcError& error);

// "Ok(…)" / "Err(ErrorObject { … })", as the `return` fields show an outcome.
std::string ok_debug(std::string_view value);
std::string err_debug(const rpc_api::RpcError& error);

}  // namespace commands
