#include "telemetry/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/private_files.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace telemetry {

namespace fs = std::filesystem;

RotatingFile::RotatingFile(fs::path path, std::uint64_t max_bytes, int keep)
    : path_(std::move(path)), max_bytes_(max_bytes), keep_(keep), buffer_(kWriteBuffer) {}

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
        error = fmt::format("the file belongs to another user (uid {}); name a file of your own", st.st_uid);
        ::close(fd);
        return false;
    }
    if (regular_ && (st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
        error = fmt::format("could not make it private to the user: {}", std::strerror(errno));
        ::close(fd);
        return false;
    }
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
        if (!fs::exists(numbered(i), ec)) continue;
        fs::rename(numbered(i), numbered(i + 1), ec);
        if (ec && error.empty()) error = ec.message();
    }
    if (fs::exists(path_, ec)) {
        fs::rename(path_, numbered(1), ec);
        if (ec && error.empty()) error = ec.message();
    }
    std::string open_error;
    if (!reopen(open_error) && error.empty()) error = open_error;
    if (!error.empty())
        std::fprintf(stderr, "WARNING: Failed to rotate logfile %s: %s\n", path_.c_str(), error.c_str());
}

void RotatingFile::write(std::string_view line) {
    // Only a regular file is rotated: /dev/null or a terminal is never renamed.
    if (regular_ && size_ >= max_bytes_) rotate();
    if (file_ == nullptr) return;
    std::fwrite(line.data(), 1, line.size(), file_);
    size_ += line.size();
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
