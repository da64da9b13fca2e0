#pragma once
// The support bundle: a zip archive of the logs folder, written for the user to send to support.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "foundation/kind_error.hpp"

namespace commands::bundle {

// Why the archive could not be written. Fields: `path` (the file or folder concerned), `code` (the
// errno, or the archive writer's error number) and `message` (the system's or the writer's text).
// The debug form follows "Failed to create zip archive: " in the answer, such as
// `Io(Os { code: 13, message: "Permission denied", path: "/x/y.log" })`.
struct ZipErrorKinds {
    enum class Kind { Io, LargeFile, Zip };
    static constexpr std::string_view type_name = "ZipError";
    static constexpr foundation::ErrorKind<Kind> kinds[] = {
        {Kind::Io, "Io", "{message}: {path}", 0, "Io(Os {{ code: {code}, message: {message:?}, path: {path:?} }})"},
        // A file too large for an archive without 64-bit extensions.
        {Kind::LargeFile, "LargeFile", "Large file option has not been set: {path}", 0,
         "Io(Custom {{ message: \"Large file option has not been set\", path: {path:?} }})"},
        {Kind::Zip, "Zip", "{message}: {path}", 0, "Zip {{ code: {code}, message: {message:?}, path: {path:?} }}"},
    };
};
using ZipError = foundation::KindError<ZipErrorKinds>;

// Writes every directory and file under `logs_dir` (depth first, the folder itself not included)
// into a new zip archive at `archive_path`: deflate at the default level, every entry dated
// 1980-01-01 00:00:00, Unix modes 0644 and 0755, no 64-bit extensions. Symbolic links and other
// special entries are skipped and files are opened without following links. The archive is
// written to a temporary file beside `archive_path` and renamed into place once complete, so a
// failure leaves nothing behind. The archive file is created 0600 (it carries the user's logs); the
// entries' modes inside are as above. Blocking.
std::expected<void, ZipError> write_archive(const std::filesystem::path& logs_dir,
                                            const std::filesystem::path& archive_path);

}  // namespace commands::bundle
