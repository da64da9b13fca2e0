/*
 * Joins transfer paths as plain text and tests whether a destination root would leave its folder,
 * reading both "/" and "\" as separators.
 */
#include "transfer_exports/path.hpp"


namespace transfer_exports {

std::string join_remote_path(std::string_view base, std::string_view name) {
    auto is_sep = [](char c) { return c == '/' || c == '\\'; };
    std::string joined;
    joined.reserve(base.size() + name.size() + 1);
    if (base.empty()) {
        joined.assign(name);
    } else {
        joined.assign(base);
        // An empty name still gets a separator, which the trimming at the end removes again. "a/"
        // with "/b" gives "a//b" here and "a/b" after the pass below.
        const bool no_sep = is_sep(base.back()) || (!name.empty() && is_sep(name.front()));
        if (!no_sep) joined.push_back('/');
        joined.append(name);
    }
    for (char& c : joined)
        if (c == '\\') c = '/';

    // One left-to-right pass without overlap: "///" becomes "//", "////" becomes "//".
    std::string out;
    out.reserve(joined.size());
    std::size_t i = 0;
    // Kept apart from the loop, which would turn the leading pair into one slash.
    if (joined.size() >= 2 && joined[0] == '/' && joined[1] == '/') {
        out.append("//");
        i = 2;
    }
    while (i < joined.size()) {
        if (joined[i] == '/' && i + 1 < joined.size() && joined[i + 1] == '/') {
            out.push_back('/');
            i += 2;
        } else {
            out.push_back(joined[i]);
            ++i;
        }
    }
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

bool destination_root_stays_inside(std::string_view root) {
    auto is_sep = [](char c) { return c == '/' || c == '\\'; };
    // A share ("\\server\share", "//server") or a drive ("C:", "C:\x") names a root of its own.
    if (root.size() >= 2 && is_sep(root[0]) && is_sep(root[1])) return false;
    if (root.size() >= 2 && root[1] == ':' &&
        ((root[0] >= 'A' && root[0] <= 'Z') || (root[0] >= 'a' && root[0] <= 'z')))
        return false;
    std::size_t start = 0;
    // The bound includes root.size() so that the piece after a last separator is read too, even
    // when empty. Only a whole ".." fails: "a/../b" does, "a..b" does not.
    while (start <= root.size()) {
        std::size_t end = start;
        while (end < root.size() && !is_sep(root[end])) ++end;
        if (root.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace transfer_exports
