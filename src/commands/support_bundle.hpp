#pragma once
// The support bundle: a zip archive of the logs folder, written for the user to send to support.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace commands::bundle {

// Why the archive could not be written.
struct ZipError {
    enum class Kind { Io, Zip };
    Kind kind = Kind::Io;
    int code = 0;         // errno (Io) or libzip's error number (Zip); 0 for the size limit
    std::string message;  // the system's or the archive writer's text
    std::string path;     // the file or folder concerned, when there is one

    // The debug rendering shown after "Failed to create zip archive: ", such as
    // `Io(Os { code: 13, message: "Permission denied", path: "/x/y.log" })`.
    std::string debug() const;
};

// The message of a file too large for an archive without 64-bit extensions.
inline constexpr std::string_view kLargeFileMessage = "Large file option has not been set";

// Writes every directory and file under `logs_dir` (depth first, the folder itself not included)
// into a new zip archive at `archive_path`: deflate at the default level, every entry dated
// 1980-01-01 00:00:00, Unix modes 0644 and 0755, no 64-bit extensions. Symbolic links and other
// special entries are skipped and files are opened without following links. The archive is
// written to a temporary file beside `archive_path` and renamed into place once complete, so a
// failure leaves nothing behind. Blocking.
std::expected<void, ZipError> write_archive(const std::filesystem::path& logs_dir,
                                            const std::filesystem::path& archive_path);

}  // namespace commands::bundle
