#pragma once
// File-name obfuscation of uploads: every source is expanded into one entry per regular file,
// and each name below the source's folder is disguised as Base64 of its stem plus its extension.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "transfer_exports/transfer_spec.hpp"

namespace transfer_exports {

class ObfuscationError {
public:
    enum class Kind { DestinationSpecified, ReadPath };

    static ObfuscationError destination_specified() { return ObfuscationError(Kind::DestinationSpecified, {}, {}); }
    static ObfuscationError read_path(std::string path, std::string os_error) {
        return ObfuscationError(Kind::ReadPath, std::move(path), std::move(os_error));
    }

    Kind kind() const noexcept { return kind_; }
    const std::string& path() const noexcept { return path_; }
    const std::string& os_error() const noexcept { return os_error_; }
    std::string display() const;

    friend bool operator==(const ObfuscationError&, const ObfuscationError&) = default;

private:
    ObfuscationError(Kind kind, std::string path, std::string os_error)
        : kind_(kind), path_(std::move(path)), os_error_(std::move(os_error)) {}
    Kind kind_;
    std::string path_;
    std::string os_error_;
};

// How the pure path rules read and write separators. The local file system of this platform is
// Posix; Windows keeps the original rule ("\" written, both separators read) testable.
enum class PathStyle { Posix, Windows };

// Stem and extension of one name: no "." or only a leading "." means no extension.
struct NameParts {
    std::string_view stem;
    std::optional<std::string_view> extension;
};
NameParts split_name(std::string_view name);

// A name without extension whose stem begins with "." (".bashrc", not ".eslintrc.json").
bool is_dot_file_name(std::string_view name);
bool is_dot_file(const std::filesystem::path& path);

// One name disguised: Base64 of the stem without "/", "*" and "=", then "." and the extension.
std::string obfuscate_name(std::string_view name);

// The part of path below base, each name disguised, starting with the root separator.
// A path that is not below base is a broken invariant: "Unable to strip path prefix".
std::string obfuscate_path_text(std::string_view path, std::string_view base, PathStyle style);
// The destination of a single-file source: the root separator and the file's disguised name.
std::string obfuscate_file_destination(std::string_view source, PathStyle style);
std::filesystem::path obfuscate_path(const std::filesystem::path& path, const std::filesystem::path& base);

// The entries of the regular files below folder, destinations relative to base folder.
// Dot-files are left out; a link that leads back to a folder being walked is not walked again.
std::expected<std::vector<Path>, ObfuscationError> expand_obfuscated_dir(const std::filesystem::path& folder,
                                                                         const std::filesystem::path& base);

// Replaces the paths of an upload by their obfuscated per-file entries.
std::expected<void, ObfuscationError> obfuscate_destination_paths(TransferSpec& spec);

}  // namespace transfer_exports
