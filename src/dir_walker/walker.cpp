/*
 * Walks a directory tree through open descriptors and collects its entries in one vector.
 * walk_directory checks the root and the pattern and caps the limits; Walk::folder then lists one
 * folder and calls itself for each subfolder, with the result vector and the path prefix shared by
 * all levels. Reaching the entry limit returns false through every level and ends the walk, while
 * a folder that cannot be opened just adds no children.
 */
#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dir_walker/dir_walker.hpp"
#include "dir_walker/glob.hpp"
#include "foundation/utf8.hpp"
#include "telemetry/telemetry.hpp"

namespace dir_walker {
namespace {

constexpr std::string_view kTarget = "dir_walker";


// 12 s and 345,678,901 ns give 12,345 ms. Times before 1970 become 0, because the unsigned result
// cannot hold a negative value.
foundation::u128 millis(const struct timespec& t) {
    if (t.tv_sec < 0) return 0;
    return static_cast<foundation::u128>(t.tv_sec) * 1000 + static_cast<foundation::u128>(t.tv_nsec / 1000000);
}

// Holds the options by reference and the glob by pointer (null without a pattern), so both must
// outlive the walk.
struct Walk {
    const WalkOptions& options;
    std::uint64_t limit;
    std::uint64_t deepest;
    const Glob* glob;
    std::vector<DirectoryEntry> out;
    std::string prefix;  // relative path of the folder being listed, with a trailing "/" below the root

    // Reads the names of the folder (the fd is taken over) and lists them. False once the limit is hit.
    bool folder(int fd, std::uint64_t level) {
        // On success the stream owns fd and closedir closes it; on failure fd is still ours to
        // close. Returning true then lets the walk go on with the next entry.
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            ::close(fd);
            return true;
        }
        struct Name {
            std::string name;
            unsigned char type;
        };
        std::vector<Name> names;
        errno = 0;
        while (dirent* e = ::readdir(dir)) {
            std::string_view n(e->d_name);
            if (n == "." || n == "..") continue;
            names.push_back({std::string(n), e->d_type});
        }
        // The order is by unsigned byte value, so "B" comes before "a", and it does not depend on
        // the locale.
        std::sort(names.begin(), names.end(), [](const Name& a, const Name& b) { return a.name < b.name; });
        int dfd = ::dirfd(dir);
        bool go_on = true;
        for (auto& [name, dtype] : names) {
            if (out.size() >= limit) {
                go_on = false;
                break;
            }
            if (!options.include_hidden && name.front() == '.' && foundation::valid_utf8(name)) continue;
            // The kind from the listing decides what is entered; metadata is read only for listed entries.
            bool is_dir;
            struct stat st {};
            bool have_stat = false;
            // Some file systems do not report a type, so the entry itself is asked.
            // AT_SYMLINK_NOFOLLOW keeps a link to a folder a File here too.
            if (dtype == DT_UNKNOWN) {
                if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                have_stat = true;
                is_dir = S_ISDIR(st.st_mode);
            } else {
                is_dir = dtype == DT_DIR;
            }
            EntryType kind = is_dir ? EntryType::Directory : EntryType::File;
            std::string shown = foundation::lossy_utf8(name);
            // The filters decide only what is listed: a folder they leave out is still entered
            // below. The glob sees the repaired name, the system calls get the raw bytes.
            bool listed = (!options.type_filter || *options.type_filter == kind) && (!glob || glob->matches(shown));
            if (listed && (have_stat || ::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)) {
                // The listing and the metadata disagree only when the entry was replaced meanwhile.
                bool now_dir = S_ISDIR(st.st_mode);
                if (now_dir == is_dir) {
                    out.push_back(DirectoryEntry{prefix + shown, kind, is_dir ? 0 : static_cast<std::uint64_t>(st.st_size),
                                                 millis(st.st_mtim)});
                }
            }
            if (is_dir && level < deepest) {
                // Opening relative to the parent's descriptor keeps the walk in the folder being
                // listed even if its path is renamed. O_NOFOLLOW makes the open fail if the folder
                // has been replaced by a link.
                int child = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child < 0) continue;
                // The prefix is shared by all levels, so it is cut back to this length after the
                // subfolder: "a/" grows to "a/b/" and returns to "a/".
                std::size_t keep = prefix.size();
                prefix += shown;
                prefix += '/';
                go_on = folder(child, level + 1);
                prefix.resize(keep);
                if (!go_on) break;
            }
        }
        ::closedir(dir);
        return go_on;
    }
};

}  // namespace

std::expected<std::vector<DirectoryEntry>, WalkError> walk_directory(const std::string& root, const WalkOptions& options) {
    struct stat st {};
    // stat follows links, so the root itself may be a link to a folder; the open below follows it
    // as well.
    if (::stat(root.c_str(), &st) != 0)
        return std::unexpected(WalkError(WalkError::Kind::PathNotFound, foundation::Error("Path does not exist: " + foundation::lossy_utf8(root))));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(WalkError(WalkError::Kind::NotADirectory, foundation::Error("Path is not a directory: " + foundation::lossy_utf8(root))));
    const std::uint64_t depth = std::min(options.max_depth, kMaxDepth);
    const std::uint64_t limit = std::min(options.max_entries, kMaxEntries);

    std::optional<Glob> glob;
    if (options.name_pattern) {
        auto g = Glob::compile(*options.name_pattern);
        if (!g)
            return std::unexpected(WalkError(WalkError::Kind::InvalidPattern,
                                             foundation::Error("Invalid glob pattern: " + *options.name_pattern,
                                                               foundation::Error(g.error()))));
        glob = std::move(*g);
    }

    OV_INFO(kTarget, "Enumerating directory", telemetry::field("root", foundation::lossy_utf8(root)), telemetry::field("max_depth", depth),
            telemetry::field("max_entries", limit), telemetry::field("include_hidden", options.include_hidden),
            telemetry::field("has_type_filter", options.type_filter.has_value()),
            telemetry::field("has_name_filter", glob.has_value()));

    // Levels count from 1 for the root's children, hence the + 1: max_depth 0 gives deepest 1 and
    // enters no subfolder, 100 gives 101 levels.
    Walk walk{options, limit, depth + 1, glob ? &*glob : nullptr, {}, {}};
    if (limit > 0) {
        int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) walk.folder(fd, 1);
    }

    OV_INFO(kTarget, "Directory enumeration complete", telemetry::field("count", walk.out.size()));
    // out is a member, which a plain return would copy; the move hands the vector over.
    return std::move(walk.out);
}

}  // namespace dir_walker
