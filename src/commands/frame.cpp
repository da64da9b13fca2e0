/*
 * Renders an RpcError by way of its error object, as JSON for a rejection and as debug text for
 * log fields.
 */
#include "commands/frame.hpp"

namespace commands {

Answer fail_rpc(rpc_api::RpcError error) { return {false, std::move(error).into_error_object().to_json()}; }

std::string error_debug(const rpc_api::RpcError& error) { return error.to_error_object().debug(); }

std::string ok_debug(std::string_view value) { return "Ok(" + std::string(value) + ")"; }

std::string err_debug(const rpc_api::RpcError& error) { return "Err(" + error_debug(error) + ")"; }

}  // namespace commands
