#pragma once
// The file area of the server: read_as_array_buffer, read_chunk_as_array_buffer, get_checksum and
// read_directory, with the one path check they share.
#include <expected>
#include <string>
#include <string_view>

#include "rpc_api/rpc_api.hpp"

namespace rpc_api {

// The path authority's answer for the caller's grants (authorize_local_path): the resolved path, which
// the method then opens or walks. The refusal is -32003 "The specified path has not been allowed by
// the user: {}", with a final full stop when `full_stop`.
std::expected<std::string, RpcError> authorize_path(const RpcContext& context, const PathOwner& owner, std::string_view path,
                                                    bool full_stop);

void add_file_methods(MethodTable& table, const AreaHandles& handles);

}  // namespace rpc_api
