#pragma once
// The settings file "settings.json": one JSON object with the members "settings" and "accounts"
// (plus any other member, kept as it is). Read freely; written only by SettingsStore.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings/settings_error.hpp"

namespace settings {

class SettingsFile {
public:
    // The document of the file; a JSON value that is not an object reads as an empty object.
    static std::expected<nlohmann::json, SettingsError> read(const std::filesystem::path& path);

    // Replaces `member` of the document with `value` and rewrites the file atomically.
    // A file whose content cannot be parsed is first moved aside (it may hold the accounts).
    static std::expected<void, SettingsError> write_section(const std::filesystem::path& path,
                                                            std::string_view member, nlohmann::json value);

    // Writes `text` to a temporary file in a fresh ".tmpXXXXXX" folder beside `path`, syncs it and
    // renames it over `path`. The temporary folder is removed whatever the outcome.
    static std::expected<void, SettingsError> replace(const std::filesystem::path& path, std::string_view text);

    // As replace, drawing the six-character folder suffixes from `draw` (tests use it to force collisions).
    static std::expected<void, SettingsError> replace_with(const std::filesystem::path& path, std::string_view text,
                                                           const std::function<std::string()>& draw);

    // The file's text form: two-space indentation, members sorted by name, no final line break.
    static std::expected<std::string, SettingsError> to_text(const nlohmann::json& document);
    // Removes what an interrupted replacement left beside the file: folders named ".tmp" and six
    // letters or digits that are this user's real folders and hold nothing but "temp_file". Anything
    // else is left alone. Returns the folders removed.
    static std::vector<std::filesystem::path> remove_leftovers(const std::filesystem::path& path);
};

}  // namespace settings
