#pragma once
// Transfer path rules: joining paths as forward-slash text, and the checks a download's
// destination root must pass before it is placed under the download folder.
#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/utf8.hpp"

namespace transfer_exports {

// Joins base and name as text in forward-slash form: backslashes become "/", doubled slashes
// collapse (a leading "//" is kept), trailing slashes go. Never fails, never touches the disk.
std::string join_remote_path(std::string_view base, std::string_view name);

using foundation::path_text;

// Whether a destination root from a request stays inside the folder it is joined under:
// no ".." name (either separator) and no root of its own (a drive letter or a "\\server" share).
// A single leading separator is fine: the join places it below the base folder.
bool destination_root_stays_inside(std::string_view destination_root);

}  // namespace transfer_exports
