#include "telemetry/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/private_files.hpp"

#include <cerrno>
#include <optional>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace telemetry {

namespace fs = std::filesystem;

namespace {

int (*g_change_mode)(int, mode_t) = ::fchmod;

// Whether others may put entries into the folder (a shared folder such as /tmp).
bool others_may_write(const fs::path& folder, struct stat& st) {
    return ::stat(folder.empty() ? "." : folder.c_str(), &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Why the log path may not be followed, or nothing. A link that another user put into a folder others
// may write to (their link in /tmp, say) decides which file is written and made private: such a link
// is never followed, however it points, and neither is one it leads to. A link of the user's, or one of
// the folder's owner (/dev/stderr of root in /dev), is followed.
std::optional<std::string> foreign_link(const fs::path& path, bool& is_link) {
    is_link = false;
    fs::path at = path;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
        is_link = true;
        struct stat folder {};
        const fs::path parent = at.parent_path();
        if (st.st_uid != ::geteuid() && others_may_write(parent, folder) && st.st_uid != folder.st_uid)
            return fmt::format(
                "{} is a link of another user (uid {}) in a folder others may write to, and is not followed; "
                "name a file of your own in ORVANE_LOG_FILE",
                at.string(), st.st_uid);
        std::error_code ec;
        const fs::path target = fs::read_symlink(at, ec);
        if (ec) return std::nullopt;
        at = target.is_absolute() ? target : parent / target;
    }
    return std::nullopt;
}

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
    // Judged before anything is opened: a foreign link's target is neither written nor made private.
    if (auto refused = foreign_link(path_, link_)) {
        error = std::move(*refused);
        return false;
    }
    // Private to the user and never inherited by a child process.
    int fd = foundation::private_files::open(path_, O_WRONLY | O_APPEND | O_CREAT);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    // A regular file holds hosts, paths and transfers: the user's alone, whatever its mode was. One of
    // another user is not written (the user could not make it private); other kinds of file (/dev/null,
    // a terminal) are written as they are, their modes left alone.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = std::strerror(errno);
        ::close(fd);
        return false;
    }
    regular_ = S_ISREG(st.st_mode);
    if (regular_ && st.st_uid != ::geteuid()) {
        error = fmt::format(
            "the file belongs to another user (uid {}), as after a start with sudo; give it back to yourself "
            "(chown) or remove it, or set ORVANE_LOG_FILE to a file of your own",
            st.st_uid);
        ::close(fd);
        return false;
    }
    // A file system without Unix modes (vfat, some CIFS mounts) cannot narrow it: written all the same,
    // as before such a check, and said so in the log once it runs.
    if (regular_ && (st.st_mode & 07777) != 0600 && g_change_mode(fd, 0600) != 0)
        mode_note_ = fmt::format("could not make it private to the user: {}", std::strerror(errno));
    file_ = ::fdopen(fd, "ab");
    if (file_ == nullptr) {
        error = std::strerror(errno);
        ::close(fd);
        return false;
    }
    std::setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());
    size_ = regular_ ? static_cast<std::uint64_t>(st.st_size) : 0;
    return true;
}

void RotatingFile::rotate() {
    // The path is renamed only while it is the regular file itself: a link put there since the start
    // (or a stream) is left alone and written through as it is.
    struct stat st {};
    const bool present = ::lstat(path_.c_str(), &st) == 0;
    if (present && !S_ISREG(st.st_mode)) {
        rotate_at_ = size_ + max_bytes_;
        return;
    }
    std::string error;
    if (file_ != nullptr) {
        if (std::fflush(file_) != 0) error = std::strerror(errno);
        std::fclose(file_);
        file_ = nullptr;
    }
    auto numbered = [&](int i) { return fs::path(path_.string() + "." + std::to_string(i)); };
    std::error_code ec;
    fs::remove(numbered(keep_), ec);  // a failure here is ignored
    for (int i = keep_ - 1; i >= 1; --i) {
        if (!fs::exists(fs::symlink_status(numbered(i), ec))) continue;
        fs::rename(numbered(i), numbered(i + 1), ec);
        if (ec && error.empty()) error = ec.message();
    }
    if (present) {  // removed meanwhile: only made anew
        fs::rename(path_, numbered(1), ec);
        if (ec && error.empty()) error = ec.message();
    }
    std::string open_error;
    if (!reopen(open_error) && error.empty()) error = open_error;
    // A rotation that failed is tried again once as much more has been written, not for every line.
    rotate_at_ = error.empty() ? max_bytes_ : size_ + max_bytes_;
    if (!error.empty())
        std::fprintf(stderr, "WARNING: Failed to rotate logfile %s: %s\n", path_.c_str(), error.c_str());
}

void RotatingFile::write(std::string_view line) {
    // Only a regular file named by its own path is rotated: /dev/null, a terminal, or a link (to a
    // stream such as /dev/stderr, or to a file the person keeps elsewhere) is never renamed or replaced.
    if (regular_ && !link_ && size_ >= rotate_at_) rotate();
    // Counted also while no file is open (a reopen after a rotation failed): it is tried again once as
    // much more has come.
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
