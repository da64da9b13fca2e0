#include "telemetry/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/private_files.hpp"

#include <cerrno>
#include <chrono>
#include <optional>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace telemetry {

namespace fs = std::filesystem;

namespace {

int (*g_change_mode)(int, mode_t) = ::fchmod;

// A reopen refused or failed is tried again once this much time has passed (or a rotation's worth of
// lines has come), so that the log goes on once the path is free again.
constexpr auto kReopenRetry = std::chrono::seconds(1);

fs::path numbered(const fs::path& name, int i) { return fs::path(name.string() + "." + std::to_string(i)); }

}  // namespace

void set_mode_change_for_tests(int (*change)(int, mode_t)) { g_change_mode = change ? change : ::fchmod; }

RotatingFile::RotatingFile(fs::path path, std::uint64_t max_bytes, int keep)
    : path_(std::move(path)), max_bytes_(max_bytes), rotate_at_(max_bytes), keep_(keep), buffer_(kWriteBuffer) {}

RotatingFile::~RotatingFile() {
    if (file_ != nullptr) {
        if (std::fflush(file_) != 0)
            std::fprintf(stderr, "WARNING: Failed to flush logfile %s: %s\n", path_.c_str(), std::strerror(errno));
        std::fclose(file_);
    }
}

std::expected<std::unique_ptr<RotatingFile>, foundation::Error> RotatingFile::open(fs::path path, std::uint64_t max_bytes,
                                                                                   int keep) {
    std::unique_ptr<RotatingFile> f(new RotatingFile(std::move(path), max_bytes, keep));
    std::string error;
    if (!f->reopen(error))
        return std::unexpected(foundation::Error(fmt::format("Failed to open log file {}: {}", f->path_.string(), error)));
    return f;
}

bool RotatingFile::reopen(std::string& error) {
    // Every link on the way is judged before it is followed, the last name is opened without following
    // one, and a new file is made only where no name is: a link put there meanwhile decides nothing.
    auto opened = foundation::private_files::open_judged(path_, O_WRONLY | O_APPEND, /*create=*/true);
    if (!opened) {
        error = opened.error().reason;
        if (opened.error().code == 0) error += "; name a file of your own in ORVANE_LOG_FILE";
        return false;
    }
    const int fd = opened->fd.release();
    // A regular file holds hosts, paths and transfers: the user's alone, whatever its mode was. One of
    // another user is not written (the user could not make it private); other kinds of file (/dev/null,
    // a terminal) are written as they are, their modes left alone.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = std::strerror(errno);
        ::close(fd);
        return false;
    }
    const bool regular = S_ISREG(st.st_mode);
    // The process's own standard error or output is written as it was given, whoever's file it is.
    const bool own_stream = opened->own_stream;
    if (regular && !own_stream && st.st_uid != ::geteuid()) {
        error = fmt::format(
            "the file belongs to another user (uid {}), as after a start with sudo; give it back to yourself "
            "(chown) or remove it, or set ORVANE_LOG_FILE to a file of your own",
            st.st_uid);
        ::close(fd);
        return false;
    }
    // A file system without Unix modes (vfat, some CIFS mounts) cannot narrow it: written all the same,
    // as before such a check, and said so in the log once it runs.
    if (regular && !own_stream && (st.st_mode & 07777) != 0600 && g_change_mode(fd, 0600) != 0)
        mode_note_ = fmt::format("could not make it private to the user: {}", std::strerror(errno));
    // A copy of a stream shares its state with the stream: it is not switched to appending.
    file_ = ::fdopen(fd, own_stream ? "wb" : "ab");
    if (file_ == nullptr) {
        error = std::strerror(errno);
        ::close(fd);
        return false;
    }
    std::setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());
    regular_ = regular;
    link_ = opened->through_link;
    size_ = regular_ ? static_cast<std::uint64_t>(st.st_size) : 0;
    return true;
}

void RotatingFile::rotate() {
    // Renamed in the folder the log is in, found as the file is (never through another user's link);
    // the file itself only while it is the regular file: a link put there since the start (or a
    // stream) is left alone and written through as it is.
    auto folder = foundation::private_files::open_judged(path_.has_parent_path() ? path_.parent_path() : fs::path("."),
                                                         O_PATH | O_DIRECTORY, /*create=*/false);
    std::string error;
    if (!folder) {
        // The current file goes on being written; tried again once as much more has come.
        rotate_at_ = size_ + max_bytes_;
        std::fprintf(stderr, "WARNING: Failed to rotate logfile %s: %s\n", path_.c_str(), folder.error().reason.c_str());
        return;
    }
    const int dir = folder->fd.get();
    const fs::path name = path_.filename();
    struct stat st {};
    const bool present = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (present && !S_ISREG(st.st_mode)) {
        rotate_at_ = size_ + max_bytes_;
        return;
    }
    if (file_ != nullptr) {
        if (std::fflush(file_) != 0) error = std::strerror(errno);
        std::fclose(file_);
        file_ = nullptr;
    }
    ::unlinkat(dir, numbered(name, keep_).c_str(), 0);  // a failure here is ignored
    auto move = [&](const fs::path& from, const fs::path& to) {
        if (::renameat(dir, from.c_str(), dir, to.c_str()) != 0 && error.empty()) error = std::strerror(errno);
    };
    for (int i = keep_ - 1; i >= 1; --i) {
        struct stat older {};
        if (::fstatat(dir, numbered(name, i).c_str(), &older, AT_SYMLINK_NOFOLLOW) == 0) move(numbered(name, i), numbered(name, i + 1));
    }
    if (present) move(name, numbered(name, 1));  // removed meanwhile: only made anew
    std::string open_error;
    if (!reopen(open_error)) {
        if (error.empty()) error = open_error;
        retry_at_ = std::chrono::steady_clock::now() + kReopenRetry;
    }
    // A rotation that failed is tried again once as much more has been written, not for every line.
    rotate_at_ = error.empty() ? max_bytes_ : size_ + max_bytes_;
    if (!error.empty())
        std::fprintf(stderr, "WARNING: Failed to rotate logfile %s: %s\n", path_.c_str(), error.c_str());
}

void RotatingFile::write(std::string_view line) {
    // Only a regular file named by its own path is rotated: /dev/null, a terminal, or a link (to a
    // stream such as /dev/stderr, or to a file the person keeps elsewhere) is never renamed or replaced.
    if (file_ == nullptr) {
        // No file open since a reopen failed: opened again after a while, quietly (it was said once).
        if (size_ >= rotate_at_ || std::chrono::steady_clock::now() >= retry_at_) {
            std::string ignored;
            if (reopen(ignored)) {
                rotate_at_ = max_bytes_;
            } else {
                rotate_at_ = size_ + max_bytes_;
                retry_at_ = std::chrono::steady_clock::now() + kReopenRetry;
            }
        }
    } else if (regular_ && !link_ && size_ >= rotate_at_) {
        rotate();
    }
    // Counted also while no file is open: it is tried again once as much more has come.
    size_ += line.size();
    if (file_ == nullptr) return;
    std::fwrite(line.data(), 1, line.size(), file_);
}

bool RotatingFile::flush() { return file_ == nullptr || std::fflush(file_) == 0; }

bool LineQueue::push(std::string line) {
    bool wake;
    {
        std::lock_guard lock(m_);
        if (closed_ || lines_.size() >= capacity_) {
            ++dropped_;
            return false;
        }
        wake = lines_.empty();
        lines_.push_back(std::move(line));
    }
    if (wake) cv_.notify_one();
    return true;
}

bool LineQueue::pop_all(std::vector<std::string>& out) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return closed_ || !lines_.empty(); });
    if (lines_.empty()) return false;
    out.swap(lines_);
    lines_.clear();
    return true;
}

void LineQueue::close() {
    {
        std::lock_guard lock(m_);
        closed_ = true;
    }
    cv_.notify_all();
}

std::uint64_t LineQueue::dropped() const {
    std::lock_guard lock(m_);
    return dropped_;
}

}  // namespace telemetry
