#pragma once
// Reading a file that a person named, where any path may be given: only a regular file, up to a bound,
// is read, so a device that never ends, a FIFO nobody writes to or a huge file costs nothing.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace foundation::bounded_file {

// Why a file was not read.
struct Refusal {
    enum class Kind { NotRegular, TooLarge, Os };
    Kind kind = Kind::Os;
    int os_error = 0;  // for Os
    std::size_t max_bytes = 0;
    // "it is not a regular file", "it is larger than 16 MiB", "No such file or directory (os error 2)"
    std::string text() const;
};

// The whole content of `path` when it names a regular file (links followed) of at most `max_bytes`.
// The path is looked at first, so that no FIFO or device is ever opened; then the file is opened
// without blocking and looked at again through the descriptor, in case the path was swapped meanwhile,
// and read once, one byte past the bound telling that it grew.
std::expected<std::string, Refusal> read(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace foundation::bounded_file
