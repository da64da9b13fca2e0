#pragma once
// Errors of the settings file.
#include <string_view>

#include "foundation/kind_error.hpp"

namespace settings {

struct SettingsErrorKinds {
    enum class Kind {
        OpenFile,      // the file could not be opened for reading
        ReadFile,      // the file could not be read
        Parse,         // the file's content is not one JSON value
        NoParent,      // the path has no parent folder
        TempDir,       // the temporary folder could not be made
        TempFile,      // the temporary file could not be written
        Replace,       // the final rename failed
        Serialize,     // the document could not be turned into text
        CreateFolder,  // the parent folder could not be created
        Backup,        // an unparsable file could not be moved aside
        Update,        // a member update failed
    };
    static constexpr std::string_view type_name = "SettingsError";
    static constexpr foundation::ErrorKind<Kind> kinds[] = {
        {Kind::OpenFile, "OpenFile", "Failed to open file: {path}"},
        {Kind::ReadFile, "ReadFile", "Failed to read file: {path}"},
        {Kind::Parse, "Parse", "Failed to read file: {path}"},
        {Kind::NoParent, "NoParent", "Failed to find parent directory {path}"},
        {Kind::TempDir, "TempDir", "Failed to create temp directory in {path}"},
        {Kind::TempFile, "TempFile", "{reason}"},
        {Kind::Replace, "Replace", "Failed to replace settings file"},
        {Kind::Serialize, "Serialize", "{reason}"},
        {Kind::CreateFolder, "CreateFolder", "Failed to create directory {path}"},
        {Kind::Backup, "Backup", "Failed to move unparsable settings file to {path}"},
        {Kind::Update, "Update", "Failed to update settings {member}"},
    };
};

using SettingsError = foundation::KindError<SettingsErrorKinds>;

}  // namespace settings
