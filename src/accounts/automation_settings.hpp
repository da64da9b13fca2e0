/*
 * Defines the settings as plain structs, followed by the tables that tie each field to its JSON
 * name. The reader and writer behind from_value and to_value work from these tables, going from
 * the settings down into the two operation lists and their nested records. Members without an
 * entry are gathered in extra_fields, which is how they survive a read and a write. A field and
 * its table entry therefore have to change together.
 */
#pragma once
// The per-account automation record, kept as a JSON object in the account's `automation_settings`:
// which inboxes are watched and where their packages go (package automation), which remote folders
// are synchronised (file automation). Members it does not name are kept and written back unchanged.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/json.hpp"

namespace accounts {

// Stored as "UP", "DOWN" or "BOTH"; a new enumerator needs an entry in the table below.
enum class AutomationDirection { Up, Down, Both };

struct RootFileData {
    std::string file_id;
    std::string node_id;
    friend bool operator==(const RootFileData&, const RootFileData&) = default;
};

// One synchronised folder. The id and path are plain strings, while the workspace, the directory
// name and the root may be unset.
struct AutomationFileOperation {
    std::string id;
    std::optional<std::string> workspace_id;
    std::optional<std::string> workspace_name;
    std::optional<std::string> directory_name;
    std::string path;
    std::optional<RootFileData> root;
    friend bool operator==(const AutomationFileOperation&, const AutomationFileOperation&) = default;
};

// One watched inbox; `inbox_id` "MY" is the user's own inbox, anything else a shared inbox.
struct AutomationPackageOperation {
    std::optional<std::string> workspace_id;
    std::optional<std::string> workspace_name;
    std::string inbox_id;
    std::optional<std::string> inbox_name;
    std::optional<bool> enabled;
    friend bool operator==(const AutomationPackageOperation&, const AutomationPackageOperation&) = default;
};

// An unset optional differs from a set default: false is written as false, while an unset flag is
// left out of the object. Code that changes a flag should keep the two apart, since equality does
// so too.
struct AutomationSettings {
    std::optional<bool> files_auto_start;
    std::optional<bool> packages_auto_start;
    std::optional<std::string> files_local_directory;
    std::optional<std::string> packages_local_directory;
    std::optional<bool> packages_passphrase_enabled;
    std::optional<std::string> files_error_data;
    // update_account carries this member and last_package_download_date over by their JSON names,
    // so renaming either means changing its list as well.
    std::optional<std::string> packages_error_data;
    std::optional<bool> overwrite;
    std::optional<std::string> last_package_download_date;
    std::optional<std::string> user_id;
    std::optional<std::string> user_name;
    std::optional<std::string> user_email;
    std::optional<std::string> org_id;
    std::optional<bool> skip_my_packages;
    std::optional<bool> continuous_mode;
    std::optional<AutomationDirection> direction;
    // A plain list, so unlike the optionals it has no separate state for "not set"; the same goes
    // for the package operations.
    std::vector<AutomationFileOperation> file_operations;
    std::vector<AutomationPackageOperation> package_operations;
    std::optional<bool> remove_deleted_items_from_target;
    std::optional<std::string> local_mount_signature;
    std::optional<std::string> remote_mount_signature;
    // Held as raw JSON, so the record imposes no shape on the arguments.
    std::optional<nlohmann::json> packages_custom_transfer_args;
    std::optional<nlohmann::json> files_custom_transfer_args;
    // Keyed by member name: a stored "x": 1 that no table entry names is kept here as x with the
    // value 1 and written back.
    std::map<std::string, nlohmann::json> extra_fields;

    // Reads the stored object; the first error ends the reading.
    static foundation::json::Result<AutomationSettings> from_value(const nlohmann::json& value);
    // The object to store: present members only, unknown members as they were read.
    nlohmann::json to_value() const;

    // Compares extra_fields too, so records that differ only in an unknown member are unequal. The
    // order of the operations also counts.
    friend bool operator==(const AutomationSettings&, const AutomationSettings&) = default;
};

}  // namespace accounts

namespace foundation::json {

template <>
struct Enum<accounts::AutomationDirection> {
    using E = accounts::AutomationDirection;
    static constexpr std::string_view name = "AutomationDirection";
    static constexpr auto variants =
        std::array{variant("UP", E::Up, "Up"), variant("DOWN", E::Down, "Down"), variant("BOTH", E::Both, "Both")};
};

template <>
struct Record<accounts::RootFileData> {
    using R = accounts::RootFileData;
    static constexpr std::string_view name = "RootFileData";
    static constexpr auto members = std::tuple{member("file_id", &R::file_id), member("node_id", &R::node_id)};
};

// The nested root is read through its own Record above.
template <>
struct Record<accounts::AutomationFileOperation> {
    using R = accounts::AutomationFileOperation;
    static constexpr std::string_view name = "AutomationFileOperation";
    static constexpr auto members = std::tuple{
        member("id", &R::id),
        member("workspace_id", &R::workspace_id),
        member("workspace_name", &R::workspace_name),
        member("directory_name", &R::directory_name),
        member("path", &R::path),
        member("root", &R::root),
    };
};

template <>
struct Record<accounts::AutomationPackageOperation> {
    using R = accounts::AutomationPackageOperation;
    static constexpr std::string_view name = "AutomationPackageOperation";
    static constexpr auto members = std::tuple{
        member("workspace_id", &R::workspace_id), member("workspace_name", &R::workspace_name),
        member("inbox_id", &R::inbox_id),         member("inbox_name", &R::inbox_name),
        member("enabled", &R::enabled),
    };
};

// A field left out of this table is neither filled nor written; its stored value would land in
// extra_fields instead.
template <>
struct Record<accounts::AutomationSettings> {
    using R = accounts::AutomationSettings;
    static constexpr std::string_view name = "AutomationSettings";
    static constexpr RecordOptions options{.null_text = "unit value"};
    static constexpr auto members = std::tuple{
        member("files_auto_start", &R::files_auto_start),
        member("packages_auto_start", &R::packages_auto_start),
        member("files_local_directory", &R::files_local_directory),
        member("packages_local_directory", &R::packages_local_directory),
        member("packages_passphrase_enabled", &R::packages_passphrase_enabled),
        member("files_error_data", &R::files_error_data),
        member("packages_error_data", &R::packages_error_data),
        member("overwrite", &R::overwrite),
        member("last_package_download_date", &R::last_package_download_date),
        member("user_id", &R::user_id),
        member("user_name", &R::user_name),
        member("user_email", &R::user_email),
        member("org_id", &R::org_id),
        member("skip_my_packages", &R::skip_my_packages),
        member("continuous_mode", &R::continuous_mode),
        member("direction", &R::direction),
        member("file_operations", &R::file_operations),
        member("package_operations", &R::package_operations),
        member("remove_deleted_items_from_target", &R::remove_deleted_items_from_target),
        member("local_mount_signature", &R::local_mount_signature),
        member("remote_mount_signature", &R::remote_mount_signature),
        member("packages_custom_transfer_args", &R::packages_custom_transfer_args),
        member("files_custom_transfer_args", &R::files_custom_transfer_args),
    };
    // Names the map that takes the members not listed above.
    static constexpr auto rest = &R::extra_fields;
};

}  // namespace foundation::json
