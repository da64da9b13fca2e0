#pragma once
// The log writer: a bounded line queue drained by one thread into a size-rotated file or stdout.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <string_view>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/error.hpp"

namespace telemetry {

inline constexpr std::uint64_t kRotateBytes = 10ull * 1024 * 1024;
inline constexpr int kKeptFiles = 9;
inline constexpr std::size_t kQueueLines = 128'000;
inline constexpr std::size_t kWriteBuffer = 8 * 1024;

// Appends to `path`, rotating into path.1 … path.9 when the size has reached `max_bytes`. A regular file
// is made 0600 through the opened descriptor (where the file system cannot, it is written all the same
// and mode_note() says so), and one of another user is refused; another kind of file (/dev/null, a
// terminal) is written as it is and never rotated. A path that is a link is followed and never rotated
// (neither it nor its target is renamed); every link on the way is judged before it is followed (see
// private_files::open_judged), and what is written is the file so opened, at the start and at every
// rotation. A reopen that fails is tried again after a second or another `max_bytes` of lines.
class RotatingFile {
public:
    static std::expected<std::unique_ptr<RotatingFile>, foundation::Error> open(std::filesystem::path path,
                                                                                std::uint64_t max_bytes = kRotateBytes,
                                                                                int keep = kKeptFiles);
    ~RotatingFile();
    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;

    void write(std::string_view line);
    bool flush();
    std::uint64_t size() const noexcept { return size_; }
    // Why the file's mode could not be narrowed to 0600 (empty when it was, or needed not be).
    const std::string& mode_note() const noexcept { return mode_note_; }

private:
    RotatingFile(std::filesystem::path path, std::uint64_t max_bytes, int keep);
    void rotate();
    bool reopen(std::string& error);

    std::filesystem::path path_;
    std::uint64_t max_bytes_;
    std::uint64_t rotate_at_;  // the size that starts the next rotation
    int keep_;
    std::FILE* file_ = nullptr;
    std::uint64_t size_ = 0;
    bool regular_ = true;  // a regular file (rotated); else a device such as /dev/null or a terminal
    bool link_ = false;    // the path is a link: written through, never rotated
    std::chrono::steady_clock::time_point retry_at_{};  // when a failed reopen is tried again at the latest
    std::string mode_note_;
    std::vector<char> buffer_;
};

// Tests only: what narrows the log file's mode (fchmod when null), to stand for a file system without
// Unix modes.
void set_mode_change_for_tests(int (*change)(int, unsigned int));

// Bounded queue of finished lines; push never waits and drops when full or closed.
class LineQueue {
public:
    explicit LineQueue(std::size_t capacity = kQueueLines) : capacity_(capacity) {}
    bool push(std::string line);
    // Waits for lines (or close) and moves them all into `out`; false when closed and empty.
    bool pop_all(std::vector<std::string>& out);
    void close();
    std::uint64_t dropped() const;

private:
    std::size_t capacity_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool closed_ = false;
    std::uint64_t dropped_ = 0;
};

}  // namespace telemetry
