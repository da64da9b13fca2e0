#pragma once
// JSON forms of the user settings: the compact text (declaration order), the value form (objects
// sorted by key, as the settings file and the settings-updated event carry it) and the readers.
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/error.hpp"
#include "user_settings/types.hpp"

namespace user_settings {

// Fails only for a path that is not valid UTF-8 ("path contains invalid UTF-8 characters").
std::expected<std::string, foundation::Error> to_json_text(const UserSettings& settings);
std::expected<nlohmann::json, foundation::Error> to_json_value(const UserSettings& settings);

// The JSON-value reader (the argument of the save command): every required member present, counts
// and intervals clamped, language and theme read leniently. Errors carry the reader's fixed texts.
std::expected<UserSettings, foundation::Error> from_json_value(const nlohmann::json& value);
// The same rules from JSON text.
std::expected<UserSettings, foundation::Error> from_json_text(std::string_view text);

}  // namespace user_settings
