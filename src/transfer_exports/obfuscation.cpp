#include "transfer_exports/obfuscation.hpp"

#include "foundation/utf8.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "core/executor.hpp"
#include "foundation/base64.hpp"
#include "telemetry/telemetry.hpp"
#include "transfer_exports/path.hpp"

namespace transfer_exports {

namespace {

constexpr std::string_view kObfuscationTarget = "transfer_exports::obfuscation";

std::string os_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

struct Components {
    std::string root;  // "" for a relative path; "/" or "C:\" style prefix otherwise
    // These views point into the text passed to components, so that text must outlive the result.
    std::vector<std::string_view> names;
};

// Splits a path text into its names, dropping empty and "." names as the path library does.
Components components(std::string_view text, PathStyle style) {
    auto is_sep = [style](char c) { return c == '/' || (style == PathStyle::Windows && c == '\\'); };
    Components out;
    std::size_t i = 0;
    if (style == PathStyle::Windows && text.size() >= 2 && text[1] == ':') {
        out.root.assign(text.substr(0, 2));
        i = 2;
    }
    if (i < text.size() && is_sep(text[i])) {
        // One backslash marks an absolute path in both styles, however many separators lead it.
        // The root is only compared with other roots and never written out, so its spelling does
        // not matter.
        out.root.push_back('\\');
        while (i < text.size() && is_sep(text[i])) ++i;
    }
    while (i < text.size()) {
        std::size_t end = i;
        while (end < text.size() && !is_sep(text[end])) ++end;
        std::string_view name = text.substr(i, end - i);
        // ".." stays a name here: nothing is resolved, so a path and its base must spell their
        // common part alike.
        if (!name.empty() && name != ".") out.names.push_back(name);
        i = end;
        while (i < text.size() && is_sep(text[i])) ++i;
    }
    return out;
}

// Device and inode together identify a folder whatever path led to it; inode numbers alone repeat
// between file systems.
struct FolderId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FolderId&) const = default;
};

// Walks a folder depth-first. Each folder's disguised name is computed once and carried down as
// the destination prefix of everything below it.
class Walker {
public:
    // On failure out keeps the entries found so far, so the caller has to discard it. One
    // directory stream stays open for each level of depth until its walk returns.
    std::expected<void, ObfuscationError> walk(const std::string& folder, const std::string& prefix,
                                               std::vector<Path>& out) {
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) return std::unexpected(ObfuscationError::read_path(foundation::lossy_utf8(folder), os_error_text(errno)));
        struct Closer {
            DIR* d;
            ~Closer() { ::closedir(d); }
        } closer{dir};

        // A link back to a folder that is being walked would never end: it is left out.
        struct stat st {};
        if (::fstat(::dirfd(dir), &st) == 0) {
            const FolderId id{st.st_dev, st.st_ino};
            for (const auto& a : ancestors_) {
                if (a == id) {
                    OV_WARN(kObfuscationTarget, "Skipping a folder link that leads back to a folder being walked",
                            telemetry::field("path", foundation::lossy_utf8(folder)));
                    return {};
                }
            }
            ancestors_.push_back(id);
        } else {
            // An entry is pushed even without a known identity, so that the pop_back after
            // walk_items removes this folder and not its parent.
            ancestors_.push_back(FolderId{0, 0});
        }
        auto result = walk_items(dir, folder, prefix, out);
        ancestors_.pop_back();
        return result;
    }

private:
    std::expected<void, ObfuscationError> walk_items(DIR* dir, const std::string& folder, const std::string& prefix,
                                                     std::vector<Path>& out) {
        const bool folder_ends_with_sep = !folder.empty() && folder.back() == '/';
        std::string p;
        for (;;) {
            // readdir returns null both at the end and on failure; only an errno cleared
            // beforehand tells the two apart.
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (entry == nullptr) {
                if (errno != 0) return std::unexpected(ObfuscationError::read_path(foundation::lossy_utf8(folder), os_error_text(errno)));
                return {};
            }
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;

            p.assign(folder);
            if (!folder_ends_with_sep) p.push_back('/');
            p.append(name);

            const bool regular = is_regular(entry->d_type, p);
            // Only files are left out for a leading dot; a folder such as ".git" is still walked.
            if (regular && is_dot_file_name(name)) continue;
            std::string destination;
            destination.reserve(prefix.size() + 1 + name.size() * 4 / 3 + 4);
            destination.append(prefix);
            destination.push_back('/');
            destination.append(obfuscate_name(name));

            if (regular) {
                out.push_back(Path{foundation::lossy_utf8(std::string(p)), foundation::lossy_utf8(std::move(destination))});
            } else {
                if (auto r = walk(p, destination, out); !r) return r;
            }
        }
    }

    // Neither a folder nor a link, after following links; what can't be examined is not one.
    static bool is_regular(unsigned char type, const std::string& p) {
        switch (type) {
            case DT_DIR: return false;
            case DT_LNK:
            case DT_UNKNOWN: {
                struct stat st {};
                // A dangling link ends up here as not regular, so it is walked, opendir fails and
                // the whole expansion returns a ReadPath error.
                if (::stat(p.c_str(), &st) != 0) return false;
                return !S_ISDIR(st.st_mode);
            }
            default: return true;
        }
    }

    // Holds the folders on the current path from the top down, not every folder visited: two
    // sibling links to one folder outside this path are both expanded.
    std::vector<FolderId> ancestors_;
};

// A path that stat cannot examine also gives false, which sends a missing source on to the walk,
// where opendir reports the error.
bool is_regular_path(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return false;
    return !S_ISDIR(st.st_mode);
}

}  // namespace

std::string ObfuscationError::display() const {
    switch (kind_) {
        case Kind::DestinationSpecified: return "obfuscate_file_names is enabled, but destination is specified.";
        case Kind::ReadPath: return "Failed to read the specified path: " + path_ + " " + os_error_;
    }
    return {};
}

// Only the last dot counts: "archive.tar.gz" gives "archive.tar" and "gz", while "name." has an
// extension that is present but empty. Both parts are views into name.
NameParts split_name(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return NameParts{name, std::nullopt};
    return NameParts{name.substr(0, dot), name.substr(dot + 1)};
}

bool is_dot_file_name(std::string_view name) {
    const NameParts parts = split_name(name);
    return !parts.extension && !parts.stem.empty() && parts.stem.front() == '.';
}

bool is_dot_file(const std::filesystem::path& path) {
    const auto name = components(path.native(), PathStyle::Posix).names;
    return !name.empty() && is_dot_file_name(name.back());
}

std::string obfuscate_name(std::string_view name) {
    const NameParts parts = split_name(name);
    const std::string encoded = foundation::base64::encode(foundation::lossy_utf8(parts.stem));
    std::string out;
    out.reserve(encoded.size() + (parts.extension ? parts.extension->size() + 1 : 0));
    // A "/" would split the name into two path levels. For "a.txt" the stem encodes as "YQ==" and
    // the result is "YQ.txt".
    for (char c : encoded)
        if (c != '/' && c != '*' && c != '=') out.push_back(c);
    if (parts.extension) {
        out.push_back('.');
        out.append(*parts.extension);
    }
    return out;
}

// Compares whole names rather than characters, so "/data2" is not below "/data". With path
// "/data/in/a.txt" and base "/data" the result is "/aW4/YQ.txt"; a path equal to its base gives
// just the separator.
std::string obfuscate_path_text(std::string_view path, std::string_view base, PathStyle style) {
    const Components p = components(path, style);
    const Components b = components(base, style);
    bool below = p.root == b.root && b.names.size() <= p.names.size();
    for (std::size_t i = 0; below && i < b.names.size(); ++i) below = p.names[i] == b.names[i];
    if (!below) core::executor::fatal("Unable to strip path prefix");

    const char sep = style == PathStyle::Windows ? '\\' : '/';
    std::string out(1, sep);
    for (std::size_t i = b.names.size(); i < p.names.size(); ++i) {
        if (i != b.names.size()) out.push_back(sep);
        out.append(obfuscate_name(p.names[i]));
    }
    return out;
}

std::string obfuscate_file_destination(std::string_view source, PathStyle style) {
    const Components c = components(source, style);
    std::string out(1, style == PathStyle::Windows ? '\\' : '/');
    if (!c.names.empty()) out.append(obfuscate_name(c.names.back()));
    return foundation::lossy_utf8(out);
}

std::filesystem::path obfuscate_path(const std::filesystem::path& path, const std::filesystem::path& base) {
    return std::filesystem::path(obfuscate_path_text(path.native(), base.native(), PathStyle::Posix));
}

std::expected<std::vector<Path>, ObfuscationError> expand_obfuscated_dir(const std::filesystem::path& folder,
                                                                         const std::filesystem::path& base) {
    // The folder's own place below base: "" for the base itself.
    std::string prefix = obfuscate_path_text(folder.native(), base.native(), PathStyle::Posix);
    // walk_items puts a "/" before each name, so keeping this one would double it.
    if (prefix == "/") prefix.clear();
    std::vector<Path> out;
    Walker walker;
    if (auto r = walker.walk(folder.native(), prefix, out); !r) return std::unexpected(std::move(r.error()));
    return out;
}

std::expected<void, ObfuscationError> obfuscate_destination_paths(TransferSpec& spec) {
    telemetry::Span span(telemetry::Level::Info, kObfuscationTarget, "Obfuscate destination paths");
    auto entered = span.enter();

    auto fail = [](ObfuscationError e) -> std::expected<void, ObfuscationError> {
        OV_ERROR(kObfuscationTarget, "Failed to obfuscate destination paths", telemetry::field("error", e.display()));
        return std::unexpected(std::move(e));
    };

    std::vector<Path> collected;
    for (const Path& entry : spec.paths) {
        // One preset destination rejects the whole request, even when earlier entries were already
        // collected.
        if (entry.destination) return fail(ObfuscationError::destination_specified());
        const std::filesystem::path source(entry.source);
        if (is_regular_path(source)) {
            // Named after the caller's text: a source sent resolved would otherwise carry the name of
            // whatever a link in it led to.
            const std::string& name_text = entry.named_as.value_or(entry.source);
            if (is_dot_file(name_text)) continue;
            collected.push_back(Path{entry.source, obfuscate_file_destination(name_text, PathStyle::Posix)});
        } else {
            // With the source as its own base, destinations start below the folder, and the
            // folder's own name does not appear in them.
            auto entries = expand_obfuscated_dir(source, source);
            if (!entries) return fail(std::move(entries.error()));
            collected.insert(collected.end(), std::make_move_iterator(entries->begin()),
                             std::make_move_iterator(entries->end()));
        }
    }
    // Reached only when no source failed, so an error leaves spec.paths as it was. The new list
    // can be empty, for instance when each source was a dot-file.
    spec.paths = std::move(collected);
    return {};
}

}  // namespace transfer_exports
