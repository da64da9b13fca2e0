#include "foundation/private_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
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

OpenFailure failed(int code, const fs::path& at) {
    if (code == ENXIO) {
        // Only to word the reason: nothing is opened through this name.
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
            return {code, at.string() + " is a FIFO that no process reads; start its reader first"};
    }
    return {code, std::strerror(code)};
}

// Why the link `link` (its own status) in the opened folder `folder` is not followed, or nothing.
std::optional<std::string> refused_link(int folder, const struct stat& link, const fs::path& at) {
    const uid_t me = ::geteuid();
    if (link.st_uid == me) return std::nullopt;
    // Root would write, and make private, whatever another user's link names.
    if (me == 0)
        return at.string() + " is a link of another user (uid " + std::to_string(link.st_uid) +
               "), and a program run as root follows only root's links";
    struct stat dir {};
    if (::fstat(folder, &dir) != 0) return std::string(std::strerror(errno));
    if ((dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 && link.st_uid != dir.st_uid)
        return at.string() + " is a link of another user (uid " + std::to_string(link.st_uid) +
               ") in a folder others may write to, and is not followed";
    return std::nullopt;
}

std::deque<std::string> components(const std::string& text) {
    std::deque<std::string> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find('/', at), text.size());
        if (end > at) out.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

bool same_file(const struct stat& a, int fd) {
    struct stat b {};
    return ::fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::expected<Opened, OpenFailure> open_judged(const fs::path& path, int flags, bool create) {
    const std::string text = path.string();
    if (text.empty()) return std::unexpected(OpenFailure{ENOENT, std::strerror(ENOENT)});
    Opened opened;
    UniqueFd dir(::open(text.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return std::unexpected(failed(errno, path));
    std::error_code ec;
    opened.real = text.front() == '/' ? fs::path("/") : fs::current_path(ec);
    std::deque<std::string> rest = components(text);
    // A path ending in "/" names a folder, never a file to write.
    const bool folder = (flags & O_PATH) != 0;
    if (!folder && (text.back() == '/' || rest.empty())) return std::unexpected(OpenFailure{EISDIR, std::strerror(EISDIR)});
    const int access = flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int links = 0;
    // Bounded: each turn takes a name, follows one of at most 40 links, or meets a name changed
    // under it (a racing link or file), which is judged again a bounded number of times.
    for (int turn = 0; !rest.empty(); ++turn) {
        if (turn > 4096) return std::unexpected(failed(ELOOP, path));
        std::string name = std::move(rest.front());
        rest.pop_front();
        if (name == ".") continue;
        const fs::path at = opened.real / name;
        if (name == "..") {
            const int up = ::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (up < 0) return std::unexpected(failed(errno, path));
            dir.reset(up);
            opened.real = opened.real.parent_path();
            continue;
        }
        const bool last = rest.empty();
        // A folder asked for (O_PATH) is taken below once it is known to be no link.
        if (last && (flags & O_PATH) == 0) {
            UniqueFd fd(::openat(dir.get(), name.c_str(), access));
            int err = errno;
            if (fd.get() < 0 && err == ENOENT && create) {
                fd.reset(::openat(dir.get(), name.c_str(), access | O_CREAT | O_EXCL, kFileMode));
                err = errno;
            }
            if (fd.get() >= 0) {
                // Written in turn with every other line, not given up when a reader lags.
                if (const int fl = ::fcntl(fd.get(), F_GETFL); fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
                opened.fd = std::move(fd);
                opened.real = at;
                return opened;
            }
            // A name made meanwhile (a racing link or file): judged again.
            if (err == EEXIST) {
                rest.push_front(std::move(name));
                continue;
            }
            if (err != ELOOP) return std::unexpected(failed(err, at));
        }
        UniqueFd node(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (node.get() < 0) return std::unexpected(failed(errno, at));
        struct stat st {};
        if (::fstat(node.get(), &st) != 0) return std::unexpected(failed(errno, at));
        if (S_ISDIR(st.st_mode) && !last) {
            dir.reset(node.release());
            opened.real = at;
            continue;
        }
        if (!S_ISLNK(st.st_mode)) {
            if (last && (flags & O_PATH) != 0) {
                if ((flags & O_DIRECTORY) != 0 && !S_ISDIR(st.st_mode)) return std::unexpected(failed(ENOTDIR, at));
                opened.fd = std::move(node);
                opened.real = at;
                return opened;
            }
            if (last) {  // a link there a moment ago, replaced since: opened anew
                rest.push_front(std::move(name));
                continue;
            }
            return std::unexpected(failed(ENOTDIR, at));
        }
        if (++links > 40) return std::unexpected(failed(ELOOP, path));
        if (auto refused = refused_link(dir.get(), st, at)) return std::unexpected(OpenFailure{0, std::move(*refused)});
        opened.through_link = true;
        struct statfs where {};
        if (last && ::fstatfs(node.get(), &where) == 0 && where.f_type == PROC_SUPER_MAGIC) {
            // A descriptor's link of /proc (/dev/stderr leads to /proc/self/fd/2) names an open file,
            // which may have no path at all (a socket, a pipe): the process's own standard error or
            // output is written through a copy of its descriptor; any other is opened by the kernel.
            struct stat target {};
            if (::fstatat(dir.get(), name.c_str(), &target, 0) == 0) {
                for (const int own : {STDERR_FILENO, STDOUT_FILENO}) {
                    if (!same_file(target, own)) continue;
                    opened.fd.reset(::fcntl(own, F_DUPFD_CLOEXEC, 3));
                    if (!opened.fd) return std::unexpected(failed(errno, at));
                    opened.own_stream = true;
                    opened.real = path;
                    return opened;
                }
            }
            UniqueFd fd(::openat(dir.get(), name.c_str(), (access & ~O_NOFOLLOW)));
            if (fd.get() < 0) return std::unexpected(failed(errno, at));
            if (const int fl = ::fcntl(fd.get(), F_GETFL); fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
            opened.fd = std::move(fd);
            opened.real = at;
            return opened;
        }
        // The link's own text, read from the link that was judged.
        std::string target(4096, '\0');
        const ssize_t n = ::readlinkat(node.get(), "", target.data(), target.size());
        if (n < 0) return std::unexpected(failed(errno, at));
        if (n == 0 || static_cast<std::size_t>(n) >= target.size()) return std::unexpected(failed(ENAMETOOLONG, at));
        target.resize(static_cast<std::size_t>(n));
        std::deque<std::string> more = components(target);
        // A link ending in "/" leads to a folder: as the last name it opens nothing to write.
        if (target.back() == '/' && last && !folder) return std::unexpected(failed(EISDIR, at));
        rest.insert(rest.begin(), more.begin(), more.end());
        if (target.front() == '/') {
            const int top = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (top < 0) return std::unexpected(failed(errno, path));
            dir.reset(top);
            opened.real = "/";
        }
        if (rest.empty() && !folder) return std::unexpected(failed(EISDIR, at));  // a link to "/"
    }
    if (!folder) return std::unexpected(failed(EISDIR, path));
    opened.fd = std::move(dir);
    return opened;
}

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
