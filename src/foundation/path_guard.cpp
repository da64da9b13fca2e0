/*
 * Decides where a path really leads and whether that place lies inside a set of granted folders.
 * The core is a loop that asks realpath for the longest existing part of the path, moves missing
 * names aside one by one, and joins them on again at the end. Containment is then judged on the
 * resolved texts, name by name. The tree walk applies the same two steps to each link it meets.
 * Answers describe the file system at the moment of the call, and a failed resolution gives
 * nullopt.
 */
#include "foundation/path_guard.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace foundation::path_guard {
namespace {

// Empty pieces are dropped, so "/a//b/" gives "a" and "b"; "." and ".." are kept as names. The
// views point into `path`, which must outlive them.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// `err` is set only on failure; the caller needs it to tell a missing name (ENOENT) from the
// failures that end the search.
std::optional<std::string> real_path(const std::string& p, int& err) {
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf) == nullptr) {
        err = errno;
        return std::nullopt;
    }
    return std::string(buf);
}

constexpr int kMaxLinkHops = 40;

std::optional<std::string> link_target(const std::string& link) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    // readlink cuts a long target without an error, so a result that fills the buffer may be
    // incomplete and is refused.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

// Looks for whole components: "a/../b" and "a\..\b" match, "a..b" does not.
bool has_parent_component(std::string_view path) {
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find_first_of("/\\", i);
        if (j == std::string_view::npos) j = path.size();
        if (path.substr(i, j - i) == "..") return true;
        i = j + 1;
    }
    return false;
}

bool lies_within(std::string_view path, std::string_view base) {
    // The split below loses the leading "/", so without this test "data/x" would seem to lie
    // within "/data".
    if (path.empty() || base.empty() || (path.front() == '/') != (base.front() == '/')) return false;
    auto p = components(path);
    auto b = components(base);
    if (b.size() > p.size()) return false;
    for (std::size_t i = 0; i < b.size(); ++i)
        if (p[i] != b[i]) return false;
    return true;
}

namespace {

// A link that leads nowhere either refuses the path, or (`follow_dangling`) is replaced by its target,
// as creating a file through it would do.
std::optional<std::string> resolve_path(std::string_view path, bool follow_dangling) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::string cur(path);
    int hops = 0;
    // Missing names taken off the end of `cur`, in path order. With only "/data" existing,
    // "/data/new/a.txt" gives up "a.txt", then "new", and "/data" resolves; joining gives
    // "/data/new/a.txt".
    std::deque<std::string> tail;
    // A final "/" or "/." names a folder: the file "a.txt" is not "a.txt/" (opening that fails).
    const bool names_folder = path.ends_with('/') || path.ends_with("/.");
    while (true) {
        while (cur.size() > 1 && cur.back() == '/') cur.pop_back();
        int err = 0;
        if (auto r = real_path(cur, err)) {
            struct stat st {};
            // The loop has stripped the trailing "/" from `cur`, so realpath accepts a plain file
            // here and the folder test has to be made separately.
            if (tail.empty() && names_folder && (::stat(r->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) return std::nullopt;
            std::string out = std::move(*r);
            for (const auto& name : tail) {
                // Only the root already ends in "/"; this avoids "//name".
                if (out.back() != '/') out += '/';
                out += name;
            }
            return out;
        }
        // ENOTDIR: a component that is no folder; nothing can exist below it.
        if (err != ENOENT) return std::nullopt;
        struct stat st {};
        // lstat does not follow the last name, so success after ENOENT points to a link whose
        // target is missing rather than to a missing name.
        if (::lstat(cur.c_str(), &st) == 0) {
            // The missing part must start below a real folder, unless a link leading nowhere is followed.
            if (!follow_dangling || !S_ISLNK(st.st_mode) || ++hops > kMaxLinkHops) return std::nullopt;
            auto target = link_target(cur);
            if (!target || target->empty()) return std::nullopt;
            // A relative target counts from the link's own folder: "/d/l" leading to "new" becomes
            // "/d/new". The next turn resolves it afresh, with `tail` still to be added.
            if (target->front() != '/') {
                auto slash = cur.rfind('/');
                *target = cur.substr(0, slash == 0 ? 1 : slash) + "/" + *target;
            }
            cur = std::move(*target);
            continue;
        }
        auto slash = cur.rfind('/');
        if (slash == std::string::npos || cur == "/") return std::nullopt;
        std::string name = cur.substr(slash + 1);
        // What ".." means below a missing folder cannot be looked up, and joining it as text could
        // climb out of the resolved part.
        if (name == "..") return std::nullopt;
        if (!name.empty() && name != ".") tail.push_front(std::move(name));
        // Keeps the "/" when the parent is the root, so "/x" shortens to "/" and not to an empty
        // path.
        cur.resize(slash == 0 ? 1 : slash);
    }
}

}  // namespace

std::optional<std::string> resolve(std::string_view path) { return resolve_path(path, false); }

std::optional<std::string> resolve_for_create(std::string_view path) { return resolve_path(path, true); }

std::optional<std::string> resolve_within(std::string_view requested, std::span<const std::string> granted) {
    // Has to look at the text as given, since realpath would resolve the ".." away.
    if (has_parent_component(requested)) return std::nullopt;
    auto target = resolve(requested);
    if (!target) return std::nullopt;
    for (const auto& entry : granted) {
        // An unusable entry, with ".." or not resolvable, grants nothing but does not stop the
        // others from being tried.
        if (has_parent_component(entry)) continue;
        auto base = resolve(entry);
        if (base && lies_within(*target, *base)) return target;
    }
    return std::nullopt;
}

// Entries that cannot be resolved are dropped; if none remain, any link found below the folder
// counts as leading out.
std::optional<std::string> link_leading_out(const std::string& resolved, std::span<const std::string> granted) {
    std::vector<std::string> bases;
    for (const auto& entry : granted)
        if (!has_parent_component(entry))
            if (auto base = resolve(entry)) bases.push_back(std::move(*base));
    return link_leading_out_of(resolved, bases);
}

std::optional<std::string> link_leading_out_of(const std::string& resolved, std::span<const std::string> bases) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // symlink_status does not follow a link, so a `resolved` that is itself a link is not walked.
    if (!fs::is_directory(fs::symlink_status(resolved, ec))) return std::nullopt;
    auto inside = [&](const std::string& target) {
        for (const auto& base : bases)
            if (lies_within(target, base)) return true;
        return false;
    };
    // A folder this user cannot list is one the reader (the same user) cannot list either.
    fs::recursive_directory_iterator it(resolved, fs::directory_options::skip_permission_denied, ec);
    if (ec) return resolved;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) return resolved;
        // The type comes from the listing itself: no extra call for the ordinary entries.
        if (!it->is_symlink(ec)) continue;
        const std::string link = it->path().string();
        // Plain `resolve` also follows chains of links, so it is the final place that is compared
        // with the bases.
        auto target = resolve(link);
        if (!target || !inside(*target)) return link;
    }
    // A failed increment can leave the iterator at its end, which stops the loop before the check
    // inside it is reached.
    if (ec) return resolved;
    return std::nullopt;
}

}  // namespace foundation::path_guard
