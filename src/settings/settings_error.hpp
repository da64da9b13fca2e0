#pragma once
// Errors of the settings file: a kind plus the message chain that the writer logs.
#include <string>

#include "foundation/error.hpp"

namespace settings {

class SettingsError {
public:
    enum class Kind {
        OpenFile,        // the file could not be opened for reading
        ReadFile,        // the file could not be read
        Parse,           // the file's content is not one JSON value
        NoParent,        // the path has no parent folder
        TempDir,         // the temporary folder could not be made
        TempFile,        // the temporary file could not be written
        Replace,         // the final rename failed
        Serialize,       // the document could not be turned into text
        CreateFolder,    // the parent folder could not be created
        Backup,          // an unparsable file could not be moved aside
        Update,          // context of a failed member update
    };

    SettingsError(Kind kind, foundation::Error error) : kind_(kind), error_(std::move(error)) {}

    Kind kind() const noexcept { return kind_; }
    const foundation::Error& error() const noexcept { return error_; }
    std::string display() const { return error_.display(); }
    std::string long_form() const { return error_.long_form(); }

    // Wraps this error under a new context message, keeping the kind.
    SettingsError context(std::string message) const { return {kind_, error_.context(std::move(message))}; }

private:
    Kind kind_;
    foundation::Error error_;
};

}  // namespace settings
