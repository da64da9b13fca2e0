#pragma once
// The one path authority for what a page names on this computer: the file methods' paths, upload
// sources and absolute download destinations are judged alike.
#include <optional>
#include <string>
#include <string_view>

#include "rpc_api/allowed_paths.hpp"

namespace rpc_api {

// The path must have no ".." component, be covered by one of the owner's entries as written, and
// still lie inside one once links are resolved (the entries resolved too). A path that does not exist
// yet is judged by its longest existing prefix, resolved, with the rest appended; a final "/" must
// name a folder. Answers the resolved path; nullopt refuses. Blocking: it resolves links.
std::optional<std::string> authorize_local_path(const SharedAllowedPathStore& store, const PathOwner& owner,
                                                std::string_view path);

// An upload source: as above, and when it is a folder no link below it may lead out of the owner's
// entries (the reader would follow it). Blocking: walks the folder.
std::optional<std::string> authorize_upload_source(const SharedAllowedPathStore& store, const PathOwner& owner,
                                                   std::string_view path);

}  // namespace rpc_api
