#include "transfer_exports/path.hpp"

#include <cstdint>

namespace transfer_exports {

std::string join_remote_path(std::string_view base, std::string_view name) {
    auto is_sep = [](char c) { return c == '/' || c == '\\'; };
    std::string joined;
    joined.reserve(base.size() + name.size() + 1);
    if (base.empty()) {
        joined.assign(name);
    } else {
        joined.assign(base);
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

std::string utf8_lossy(std::string_view s) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    bool ascii = true;
    for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return std::string(s);
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    const std::size_t n = s.size();
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    auto cont = [&](std::size_t k) { return k < n && (byte(k) & 0xC0) == 0x80; };
    while (i < n) {
        const std::uint8_t b = byte(i);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        // Length of the longest valid prefix of a sequence starting here (0: invalid lead byte).
        std::size_t len = 0, valid = 0;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
            valid = cont(i + 1) ? 2 : 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            valid = 1;
            if (i + 1 < n) {
                const std::uint8_t b1 = byte(i + 1);
                const bool ok1 = (b == 0xE0)   ? (b1 >= 0xA0 && b1 <= 0xBF)
                                 : (b == 0xED) ? (b1 >= 0x80 && b1 <= 0x9F)
                                               : (b1 & 0xC0) == 0x80;
                if (ok1) valid = cont(i + 2) ? 3 : 2;
            }
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            valid = 1;
            if (i + 1 < n) {
                const std::uint8_t b1 = byte(i + 1);
                const bool ok1 = (b == 0xF0)   ? (b1 >= 0x90 && b1 <= 0xBF)
                                 : (b == 0xF4) ? (b1 >= 0x80 && b1 <= 0x8F)
                                               : (b1 & 0xC0) == 0x80;
                if (ok1) valid = !cont(i + 2) ? 2 : (cont(i + 3) ? 4 : 3);
            }
        }
        if (len != 0 && valid == len) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            // A maximal invalid prefix is replaced by one U+FFFD.
            out.append(replacement);
            i += (valid == 0 ? 1 : valid);
        }
    }
    return out;
}

std::string utf8_lossy_owned(std::string&& s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return utf8_lossy(std::string_view(s));
    return std::move(s);
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

bool destination_root_stays_inside(std::string_view root) {
    auto is_sep = [](char c) { return c == '/' || c == '\\'; };
    // A share ("\\server\share", "//server") or a drive ("C:", "C:\x") names a root of its own.
    if (root.size() >= 2 && is_sep(root[0]) && is_sep(root[1])) return false;
    if (root.size() >= 2 && root[1] == ':' &&
        ((root[0] >= 'A' && root[0] <= 'Z') || (root[0] >= 'a' && root[0] <= 'z')))
        return false;
    std::size_t start = 0;
    while (start <= root.size()) {
        std::size_t end = start;
        while (end < root.size() && !is_sep(root[end])) ++end;
        if (root.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace transfer_exports
