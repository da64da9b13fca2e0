#pragma once
// Showing a local file or folder in the desktop's file manager.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"

namespace desktop {

// Where a reveal of `path` lands: a missing encrypted envelope ("x.bin.orvane-env") stands for the
// file it decrypts to; a missing path for its nearest existing ancestor among its first nine (the
// tenth is used unchecked). Nothing (logged "Failed to get parent for path: {}") when the walk runs
// out of parents.
std::optional<std::filesystem::path> reveal_target(std::string_view path);

// Shows `target` selected in the file manager: org.freedesktop.FileManager1.ShowItems on the
// session bus, else "xdg-open" of the folder that holds it (an argument vector, never a shell; not
// waited for). A failure is logged "Failed to reveal path: {}".
void show_in_file_manager(const std::filesystem::path& target);

// The file: URI of an absolute path, every byte outside the unreserved set percent-encoded.
std::string file_uri(const std::filesystem::path& absolute);

// The argument vector of the fallback for `target`.
std::vector<std::string> xdg_open_argv(const std::filesystem::path& target);

}  // namespace desktop
