/*
 * Replaces a target file by writing the new text into a private temporary folder in the target's
 * parent, then renaming it over the target. The order in atomic_write matters: the data and its
 * permission bits are complete and synced before the rename makes them visible. The guard then
 * removes the folder on success as on failure. System errors travel as errno values, captured
 * right after the failing call.
 */
#include "foundation/atomic_file.hpp"

#include <cerrno>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace foundation {

namespace fs = std::filesystem;

std::string random_temp_suffix() {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One generator per thread, so concurrent callers share no state and need no lock.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    // Both bounds are inclusive, hence size minus one: indexes run from 0 to 61.
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string out;
    for (int i = 0; i < 6; ++i) out.push_back(alphabet[pick(rng)]);
    return out;
}

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Removes the temporary folder on every exit path; its errors do not matter.
struct FolderGuard {
    // Empty means nothing was created, so the destructor removes nothing.
    fs::path folder;
    ~FolderGuard() {
        std::error_code ignored;
        if (!folder.empty()) fs::remove_all(folder, ignored);
    }
};

std::error_code write_all(int fd, std::string_view text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            // A signal interrupted the call before any byte was written, so the same range is
            // tried again.
            if (errno == EINTR) continue;
            return last_error();
        }
        // write may accept only part of the text; the next round continues after the accepted
        // bytes.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

std::expected<void, AtomicWriteFailure> atomic_write(const fs::path& target, std::string_view text,
                                                     const std::function<std::string()>& draw) {
    fs::path parent = target.parent_path();
    // A bare name such as "a.txt" has an empty parent and ends here.
    if (parent.empty()) return std::unexpected(AtomicWriteFailure{AtomicWriteFailure::Stage::NoParent, {}, {}});
    std::error_code ec;
    fs::path folder = fs::absolute(parent, ec);
    if (ec) return std::unexpected(AtomicWriteFailure{AtomicWriteFailure::Stage::TempDir, ec, parent});

    FolderGuard guard;
    for (int attempt = 0; attempt < 65536; ++attempt) {
        fs::path candidate = folder / (".tmp" + draw());
        // mkdir fails if the name exists, so success means this call made the folder; only then
        // may the guard own and delete it.
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            guard.folder = candidate;
            break;
        }
        if (errno != EEXIST) return std::unexpected(AtomicWriteFailure{AtomicWriteFailure::Stage::TempDir, last_error(), folder});
    }
    if (guard.folder.empty()) return std::unexpected(AtomicWriteFailure{AtomicWriteFailure::Stage::TooMany, {}, folder});

    // The temporary file is private from its first byte (a crash can leave it behind); it takes the
    // permission bits of the file being replaced, and a new file stays 0600.
    mode_t mode = 0600;
    struct stat st {};
    bool keep_mode = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    // Drops the file type bits and keeps the permissions: 0100644 becomes 0644.
    if (keep_mode) mode = st.st_mode & 07777;

    fs::path temp_file = guard.folder / "temp_file";
    int fd = ::open(temp_file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(AtomicWriteFailure{AtomicWriteFailure::Stage::TempFile, last_error(), folder});
    std::error_code werr = write_all(fd, text);
    // fchmod sets the exact bits, since the umask affects only the mode given to open.
    if (!werr && keep_mode && ::fchmod(fd, mode) != 0) werr = last_error();
    if (!werr && ::fsync(fd) != 0) werr = last_error();
    // The descriptor is closed even after a failure, and the first error is the one reported.
    if (::close(fd) != 0 && !werr) werr = last_error();
    if (werr) return std::unexpected(AtomicWriteFailure{AtomicWriteFailure::Stage::TempFile, werr, folder});

    // Must stay after the fsync: otherwise a crash could leave the target's name on incomplete
    // data.
    if (::rename(temp_file.c_str(), target.c_str()) != 0)
        return std::unexpected(AtomicWriteFailure{AtomicWriteFailure::Stage::Replace, last_error(), folder});

    // Make the rename itself durable; a failure here does not undo the replacement.
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace foundation
