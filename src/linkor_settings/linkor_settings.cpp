/*
 * Parses the settings text by instantiating the JSON reader for the outermost document type.
 */
#include "linkor_settings/linkor_settings.hpp"

namespace linkor_settings {

std::expected<LinkorSettingsFileContents, foundation::json::Error> read(std::string_view text) {
    return foundation::json::read<LinkorSettingsFileContents>(text);
}

}  // namespace linkor_settings
