#pragma once
// The support bundle: a zip archive of the logs folder (and of a log file written elsewhere), written
// for the user to send to support.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

// A name of the archive's top level kept for a text from memory (the window's support text): the
// logs folder's own entry of that name is never archived.
struct ReservedEntry {
    std::string name;
    std::optional<std::string> text;  // the entry's contents; none: no entry
};

// Writes the reserved entry's text (when given, as the first entry) and every directory and file
// under `logs_dir` (depth first, the folder itself not included, nor its entry of the reserved name)
// into a new zip archive, after the `log_files` written outside that folder (each at the top level
// under its own name, opened as the log writer opens it, every link on the way judged; one that is
// missing, is no regular file, is not the user's or lies behind another user's link is left out):
// deflate at the default level, every entry dated 1980-01-01 00:00:00, Unix modes 0644 and 0755, no
// 64-bit extensions. Symbolic links and other special entries are skipped and files are opened
// without following links. The archive's name is `archive_path`,
// or while that name is taken (by anything, a link included) the same with "_1", "_2", … before its
// extension: the name is taken with an exclusive create, so no earlier file is replaced and two
// writers at once never get one name. Answers the path written. The archive is written to a
// temporary file beside it and renamed over its own placeholder once complete, so a failure leaves
// nothing behind. The archive file is created 0600 (it carries the user's logs); the entries' modes
// inside are as above. Blocking.
std::expected<std::filesystem::path, ZipError> write_archive(const std::filesystem::path& logs_dir,
                                                             const std::filesystem::path& archive_path,
                                                             const std::optional<ReservedEntry>& reserved = std::nullopt,
                                                             const std::vector<std::filesystem::path>& log_files = {});

}  // namespace commands::bundle
