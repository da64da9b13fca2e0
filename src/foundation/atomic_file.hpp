#pragma once
// Atomic replacement of a small file: the new text goes to "temp_file" in a fresh ".tmpXXXXXX" folder
// beside the target, is synced, and is renamed over the target; the folder is removed in every case.
// Readers therefore see the old or the new content in full, never a truncated file.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace foundation {

struct AtomicWriteFailure {
    enum class Stage {
        NoParent,  // the target path has no parent folder
        TempDir,   // a temporary folder could not be created (code set)
        TooMany,   // every drawn folder name already existed
        TempFile,  // writing or syncing the temporary file failed (code set)
        Replace,   // the rename over the target failed (code set)
    };
    Stage stage;
    std::error_code code;
    std::filesystem::path folder;  // the parent folder (absolute) where the temporary folder was to be made
};

// Six characters from A-Z, a-z and 0-9.
std::string random_temp_suffix();

// `draw` supplies the six-character folder suffix; after 65,536 names that all exist it gives up.
std::expected<void, AtomicWriteFailure> atomic_write(const std::filesystem::path& target, std::string_view text,
                                                     const std::function<std::string()>& draw = random_temp_suffix);

}  // namespace foundation
