#include "foundation/private_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace foundation::private_files {

namespace fs = std::filesystem;

namespace {

Error os_error(std::string what, const fs::path& p, int err) {
    return Error(what + " " + p.string(), Error(std::strerror(err)));
}

bool inside(const fs::path& p, const std::vector<fs::path>& keep) {
    for (const auto& k : keep) {
        if (k.empty()) continue;
        auto rel = p.lexically_relative(k);
        if (!rel.empty() && *rel.begin() != "..") return true;
    }
    return false;
}

}  // namespace

std::expected<void, Error> ensure_dir(const fs::path& dir) {
    if (dir.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(dir.parent_path(), ec);
        if (ec) return std::unexpected(Error("Failed to create " + dir.parent_path().string(), Error(ec.message())));
    }
    if (::mkdir(dir.c_str(), kDirMode) == 0) return {};
    if (errno != EEXIST) return std::unexpected(os_error("Failed to create", dir, errno));
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return std::unexpected(os_error("Failed to inspect", dir, errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error("Failed to create", dir, ENOTDIR));
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0)
        return std::unexpected(os_error("Failed to restrict", dir, errno));
    return {};
}

int open(const fs::path& file, int flags) { return ::open(file.c_str(), flags | O_CLOEXEC, kFileMode); }

std::expected<std::string, int> read(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::expected<void, Error> precreate(const fs::path& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    if (fd >= 0) {
        ::close(fd);
        return {};
    }
    if (errno == EEXIST) return {};
    return std::unexpected(os_error("Failed to create", file, errno));
}

std::vector<fs::path> narrow_tree(const fs::path& root, const std::vector<fs::path>& keep) {
    std::vector<fs::path> narrowed;
    auto narrow = [&](const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return false;
        if (S_ISLNK(st.st_mode) || st.st_uid != ::geteuid()) return false;
        bool dir = S_ISDIR(st.st_mode);
        if ((dir || S_ISREG(st.st_mode)) && (st.st_mode & 077) != 0 && ::chmod(p.c_str(), st.st_mode & 07700) == 0)
            narrowed.push_back(p);
        return dir;
    };
    if (!narrow(root)) return narrowed;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        if (inside(p, keep) || std::find(keep.begin(), keep.end(), p) != keep.end()) {
            it.disable_recursion_pending();
            continue;
        }
        narrow(p);
    }
    return narrowed;
}

}  // namespace foundation::private_files
