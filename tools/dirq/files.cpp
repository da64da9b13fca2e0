#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <unordered_map>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "standin.hpp"

namespace dirq_standin {

namespace fs = std::filesystem;
using dirq::DirqReply;

namespace {

std::string env_or_empty(const char* name) {
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string zmode(mode_t m) {
    // Starts with ten dashes and fills in what is set: mode 0755 on a folder gives drwxr-xr-x.
    std::string s(10, '-');
    switch (m & S_IFMT) {
        case S_IFDIR: s[0] = 'd'; break;
        case S_IFLNK: s[0] = 'l'; break;
        case S_IFCHR: s[0] = 'c'; break;
        case S_IFBLK: s[0] = 'b'; break;
        case S_IFIFO: s[0] = 'p'; break;
        case S_IFSOCK: s[0] = 's'; break;
        // Regular files land here and keep the dash.
        default: break;
    }
    const char rwx[] = "rwx";
    // The mask walks from the owner's read bit (i = 0, 0400) to the others' execute bit (i = 8,
    // 0001), and i % 3 picks the letter.
    for (int i = 0; i < 9; ++i)
        if (m & (0400 >> i)) s[1 + i] = rwx[i % 3];
    // Must follow the loop, because these marks replace the execute letters. Lower case means that
    // the execute bit is set too: 04755 gives -rwsr-xr-x, 04644 gives -rwSr--r--.
    if (m & S_ISUID) s[3] = (m & S_IXUSR) ? 's' : 'S';
    if (m & S_ISGID) s[6] = (m & S_IXGRP) ? 's' : 'S';
    if (m & S_ISVTX) s[9] = (m & S_IXOTH) ? 't' : 'T';
    return s;
}

std::string time_text(time_t t) {
    std::tm tm{};
    // The text is in UTC, so it doesn't depend on the machine's time zone: 0 gives 1970-01-01
    // 00:00:00.
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Names of users and groups, looked up once each; the number when there is no name.
template <class Id, class Lookup>
const std::string& cached_name(std::unordered_map<Id, std::string>& cache, Id id, Lookup lookup) {
    auto it = cache.find(id);
    if (it != cache.end()) return it->second;
    const char* name = lookup(id);
    // The name is copied at once, since the system lookups may reuse their buffer. A number used
    // for want of a name is cached as well. The returned reference stays valid as the map grows,
    // because its elements do not move.
    return cache.emplace(id, name ? std::string(name) : std::to_string(id)).first->second;
}
const std::string& user_name(uid_t uid) {
    // Users and groups have separate maps, as the same number can mean a user in one and a group
    // in the other.
    static std::unordered_map<uid_t, std::string> cache;
    return cached_name(cache, uid, [](uid_t u) -> const char* {
        const passwd* p = ::getpwuid(u);
        return p ? p->pw_name : nullptr;
    });
}
const std::string& group_name(gid_t gid) {
    static std::unordered_map<gid_t, std::string> cache;
    return cached_name(cache, gid, [](gid_t g) -> const char* {
        const group* gr = ::getgrgid(g);
        return gr ? gr->gr_name : nullptr;
    });
}

dirq::DirqFileStat stat_record(std::string name, const struct stat& st, std::string symlink) {
    dirq::DirqFileStat s;
    s.name = std::move(name);
    s.size = static_cast<std::uint64_t>(st.st_size);
    // Keeps the file type bits along with the permissions.
    s.mode = st.st_mode;
    s.zmode = zmode(st.st_mode);
    s.uid = st.st_uid;
    s.zuid = user_name(st.st_uid);
    s.gid = st.st_gid;
    s.zgid = group_name(st.st_gid);
    s.ctime = static_cast<std::uint64_t>(st.st_ctime);
    s.zctime = time_text(st.st_ctime);
    s.mtime = static_cast<std::uint64_t>(st.st_mtime);
    s.zmtime = time_text(st.st_mtime);
    s.atime = static_cast<std::uint64_t>(st.st_atime);
    s.zatime = time_text(st.st_atime);
    s.symlink = std::move(symlink);
    return s;
}

std::string read_link_at(int dirfd, const char* name) {
    char buf[4096];
    const ssize_t n = ::readlinkat(dirfd, name, buf, sizeof buf);
    // readlinkat adds no terminating zero, so the length must come from n. A failure gives an
    // empty target.
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The target of a copy or move: inside an existing folder, or the path itself.
fs::path target_for(const std::string& source, const std::string& destination) {
    std::error_code ec;
    // With /b an existing folder, copying /a/x.txt to /b targets /b/x.txt; if /b does not exist,
    // the target is /b itself. A link to a folder counts as a folder.
    fs::path d(destination);
    if (fs::is_directory(d, ec)) return d / fs::path(source).filename();
    return d;
}

// An error reply must not carry number 0, so EIO stands in for it.
DirqReply from_ec(const std::error_code& ec) { return error(ec.value() ? ec.value() : EIO); }

}  // namespace

DirqReply error(int err) { return DirqReply::Error{dirq::ErrorReply{static_cast<std::uint32_t>(err), std::strerror(err)}}; }

DirqReply info_reply() {
    dirq::DirqInfo info;
    utsname u{};
    ::uname(&u);
    info.platform = u.sysname;
    // Linux becomes linux. The unsigned char parameter matters, as tolower is undefined for
    // negative values.
    std::transform(info.platform.begin(), info.platform.end(), info.platform.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    info.version = "1.0.0 (stand-in)";
    info.lang = env_or_empty("LANG");
    info.codeset = "UTF-8";
    info.lc_ctype = env_or_empty("LC_CTYPE");
    info.lc_numeric = env_or_empty("LC_NUMERIC");
    info.lc_time = env_or_empty("LC_TIME");
    info.lc_all = env_or_empty("LC_ALL");
    info.dev = {"/"};
    info.browse_caps = "ls,cp,mv,mkdir,rm,du,df,md5sum";
    // Agrees with the protocol number that the session start command insists on.
    info.protocol = 2;
    return DirqReply::Info{std::move(info)};
}

DirqReply ls(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a link to a folder is answered with one record for the link,
    // not with the folder's content.
    if (::lstat(path.c_str(), &st) != 0) return error(errno);
    if (!S_ISDIR(st.st_mode)) {
        std::string link = S_ISLNK(st.st_mode) ? read_link_at(AT_FDCWD, path.c_str()) : std::string();
        return DirqReply::Stat{stat_record(fs::path(path).filename().string(), st, std::move(link))};
    }
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return error(errno);
    // This descriptor belongs to dir, so the folder has to stay open until the entries are
    // examined.
    const int dfd = ::dirfd(dir);
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    // readdir gives no fixed order; sorting by bytes makes the reply repeatable.
    std::sort(names.begin(), names.end());
    DirqReply::StatList list;
    list.stats.reserve(names.size());
    for (auto& n : names) {
        struct stat est {};
        // An entry that can't be examined, for example because it has just been deleted, keeps its
        // place with the error, and the listing goes on.
        if (::fstatat(dfd, n.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) {
            dirq::DirqFileStat failed;
            failed.name = n;
            failed.err_no = static_cast<std::uint32_t>(errno);
            failed.errstr = std::strerror(errno);
            list.stats.push_back(std::move(failed));
            continue;
        }
        // The link is read while n still holds the name; the next statement moves it away.
        std::string link = S_ISLNK(est.st_mode) ? read_link_at(dfd, n.c_str()) : std::string();
        list.stats.push_back(stat_record(std::move(n), est, std::move(link)));
    }
    ::closedir(dir);
    return list;
}

DirqReply cp(const std::string& source, const std::string& destination) {
    struct stat st {};
    // Checked first so that a missing source is reported with its own errno. A link whose target
    // is gone still counts as present.
    if (::lstat(source.c_str(), &st) != 0) return error(errno);
    std::error_code ec;
    fs::copy(source, target_for(source, destination),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing, ec);
    if (ec) return from_ec(ec);
    return DirqReply::Success{};
}

DirqReply mv(const std::string& source, const std::string& destination) {
    const fs::path target = target_for(source, destination);
    if (::rename(source.c_str(), target.c_str()) == 0) return DirqReply::Success{};
    // Only a move to another file system falls through to copying; other failures are final.
    if (errno != EXDEV) return error(errno);
    std::error_code ec;
    fs::copy(source, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) return from_ec(ec);
    // The source goes only after the whole copy has succeeded, so a failed copy loses nothing.
    fs::remove_all(source, ec);
    if (ec) return from_ec(ec);
    return DirqReply::Success{};
}

DirqReply mkdir(const std::string& path) {
    // The process umask narrows 0777. Parent folders are not created; if one is missing, the reply
    // is an error.
    if (::mkdir(path.c_str(), 0777) != 0) return error(errno);
    return DirqReply::Success{};
}

DirqReply rm(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return error(errno);
    std::error_code ec;
    // The type comes from lstat, so a link to a folder is unlinked and the folder behind it stays.
    if (S_ISDIR(st.st_mode)) fs::remove_all(path, ec);
    else if (::unlink(path.c_str()) != 0) return error(errno);
    if (ec) return from_ec(ec);
    return DirqReply::Success{};
}

DirqReply du(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return error(errno);
    dirq::DirqDu d;
    if (!S_ISDIR(st.st_mode)) {
        // This is the length of the content, not the disk blocks in use.
        d.size = static_cast<std::uint64_t>(st.st_size);
        d.fcount = 1;
        return DirqReply::Du{d};
    }
    std::error_code ec;
    // The walk yields what lies below path, not path itself. A folder holding a 10-byte file and a
    // subfolder with a 5-byte file gives size 15, two files and one folder.
    fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
    if (ec) return from_ec(ec);
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            ++d.failed_dcount;
            ec.clear();
            continue;
        }
        struct stat est {};
        if (::lstat(it->path().c_str(), &est) != 0) {
            ++d.failed_fcount;
            continue;
        }
        if (S_ISDIR(est.st_mode)) {
            ++d.dcount;
        } else {
            ++d.fcount;
            // A link lands here too and adds its own small size, not that of its target.
            d.size += static_cast<std::uint64_t>(est.st_size);
        }
    }
    return DirqReply::Du{d};
}

DirqReply df() {
    DirqReply::Df out;
    std::ifstream mounts("/proc/self/mounts");
    std::string fsname, dir, type, rest;
    // The first three words are taken and getline swallows the rest of the line, so the next round
    // starts at the next mount.
    while (mounts >> fsname >> dir >> type && std::getline(mounts, rest)) {
        dirq::DirqDfEntry e;
        e.fs = fsname;
        e.dir = dir;
        e.is_a = type;
        struct statvfs sv {};
        // A mount that can't be queried stays in the list with its error instead of ending the
        // reply.
        if (::statvfs(dir.c_str(), &sv) != 0) {
            e.err_no = static_cast<std::uint32_t>(errno);
            e.errstr = std::strerror(errno);
        } else {
            e.total = static_cast<std::uint64_t>(sv.f_blocks) * sv.f_frsize;
            // free counts the blocks open to ordinary users, while used is worked out from all
            // free blocks, so the two may add up to less than total. With 100 blocks of 4096
            // bytes, 10 free and 5 of them open to users, free is 20480 and used is 368640.
            e.free = static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
            e.used = e.total - static_cast<std::uint64_t>(sv.f_bfree) * sv.f_frsize;
            e.fcount = sv.f_files;
        }
        out.entries.push_back(std::move(e));
    }
    return out;
}

DirqReply md5sum(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return error(errno);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    // Reading in pieces keeps memory use the same for any file size.
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // Saved before the clean-up, as close may overwrite errno. A folder also ends up here:
            // it opens for reading, but read refuses it.
            const int e = errno;
            ::close(fd);
            EVP_MD_CTX_free(ctx);
            return error(e);
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx, buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    // Two digits per byte keep leading zeros, so 0x0a gives 0a and the 16 bytes give 32
    // characters.
    for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
    return DirqReply::Md5sum{hex};
}

}  // namespace dirq_standin
