#include "foundation/bounded_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "foundation/unique_fd.hpp"

namespace foundation::bounded_file {

std::string Refusal::text() const {
    switch (kind) {
        case Kind::NotRegular: return "it is not a regular file";
        case Kind::TooLarge: {
            constexpr std::size_t mib = 1024 * 1024;
            return max_bytes % mib == 0 ? fmt::format("it is larger than {} MiB", max_bytes / mib)
                                        : fmt::format("it is larger than {} bytes", max_bytes);
        }
        case Kind::Os: break;
    }
    return fmt::format("{} (os error {})", std::strerror(os_error), os_error);
}

std::expected<std::string, Refusal> read(const std::filesystem::path& path, std::size_t max_bytes) {
    const auto os = [&](int e) { return std::unexpected(Refusal{Refusal::Kind::Os, e, max_bytes}); };
    const auto judged = [&](const struct stat& st) -> std::optional<Refusal> {
        if (!S_ISREG(st.st_mode)) return Refusal{Refusal::Kind::NotRegular, 0, max_bytes};
        if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes)
            return Refusal{Refusal::Kind::TooLarge, 0, max_bytes};
        return std::nullopt;
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return os(errno);
    if (auto why = judged(st)) return std::unexpected(*why);
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return os(errno);
    if (::fstat(fd.get(), &st) != 0) return os(errno);
    if (auto why = judged(st)) return std::unexpected(*why);
    // Read straight into the text, sized for the file as it is: unless it grows meanwhile, no copy of
    // the content (which may be a secret) is left behind in memory let go.
    std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t size = 0;
    while (size < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + size, text.size() - size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os(errno);
        if (n == 0) {
            text.resize(size);
            return text;
        }
        size += static_cast<std::size_t>(n);
        // It grew while it was read: take up to one byte past the bound, no more.
        if (size == text.size() && size <= max_bytes) text.resize(std::min(max_bytes + 1, size * 2 + 4096));
    }
    return std::unexpected(Refusal{Refusal::Kind::TooLarge, 0, max_bytes});
}

}  // namespace foundation::bounded_file
