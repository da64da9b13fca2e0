#pragma once
// Files only the user may read: the application's configuration folder and runtime folder are 0700,
// the files the program writes there 0600, and every descriptor is close-on-exec so no child inherits
// one. User content (downloads, sync folders) is not created through these and keeps the umask.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"
#include "foundation/unique_fd.hpp"

namespace foundation::private_files {

constexpr unsigned kDirMode = 0700;
constexpr unsigned kFileMode = 0600;

// Creates the folder 0700 (missing ancestors get the usual mode) or narrows an existing one that
// others may use. Fails when the path is not a folder.
std::expected<void, Error> ensure_dir(const std::filesystem::path& dir);

// open(2) with O_CLOEXEC added and mode 0600 for a file it creates; -1 with errno on failure.
int open(const std::filesystem::path& file, int flags);

// What open_judged opened: the descriptor (close-on-exec, blocking), whether a link led there, and
// where it was found (the folders without links, then the name; for a stream of the process's own,
// the path as named).
struct Opened {
    UniqueFd fd;
    bool through_link = false;
    bool own_stream = false;  // a copy of the process's own standard output or error
    std::filesystem::path real;
};

// Why open_judged opened nothing: errno's value, or 0 when a link was refused; the reason as said.
struct OpenFailure {
    int code = 0;
    std::string reason;
};

// Opens `path` with `flags` (access and O_APPEND) walking it one component at a time from opened
// folders, so that what is opened is what was judged, however the names change meanwhile. Every link
// on the way is judged before it is followed: a program run as root follows only root's links; another
// user follows their own and those of the folder's owner, but not another user's link in a folder
// others may write to (their link in /tmp). The last name is opened without following a link, and with
// `create` a missing file is created 0600 only where no name exists (never through a link). A FIFO
// without a reader fails at once (ENXIO) instead of waiting; a link to the process's own standard
// error or output (/dev/stderr) gives a copy of that descriptor, whatever it is (a socket included).
// Blocking.
std::expected<Opened, OpenFailure> open_judged(const std::filesystem::path& path, int flags, bool create);

// The whole content of a file, read through a close-on-exec descriptor; the error is the errno value.
std::expected<std::string, int> read(const std::filesystem::path& file);

// Creates the file empty and 0600 when it does not exist yet (so that a library that creates it
// later, and the side files that copy its mode, stay private); an existing file is left as it is.
std::expected<void, Error> precreate(const std::filesystem::path& file);

// Clears the group and other bits of every folder and file below root (root included), never
// following links and leaving the `keep` subtrees (user content) alone. Returns what was narrowed.
std::vector<std::filesystem::path> narrow_tree(const std::filesystem::path& root,
                                               const std::vector<std::filesystem::path>& keep = {});

}  // namespace foundation::private_files
