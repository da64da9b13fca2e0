/*
 * Binds each parameter struct to the tables that describe it: a types array of type names, a
 * Record that maps its members to JSON keys and, for the option structs, a Fields table for debug
 * text. DialogParams pairs any of the option structs with an app_id and takes its type names from
 * DialogParamTypes, so a single Record template serves the open, folder and save dialogs. The
 * tables are separate lists, so a new member has to be entered in each one that should know it.
 */
#pragma once
// Parameters of the dialog and window methods: the options of the open, folder and save dialogs
// with their second names, the settings tab of open_preferences and the method parameter records.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform.hpp"
#include "foundation/debug.hpp"
#include "foundation/json.hpp"
#include "rpc_api/dialog_types.hpp"

namespace rpc_api {

using core::FileFilter;

struct FileDialogOptions {
    std::vector<FileFilter> filters;
    // The same default is written again in the Record's defaulted lambda. Change both together, or
    // an object built in C++ and one read from JSON without the key will differ.
    bool multiple = true;
    std::optional<std::string> title;  // accepted and logged, never shown
};

struct FolderDialogOptions {
    bool multiple = true;
    std::optional<std::string> title;
};

struct SaveFileDialogOptions {
    std::vector<FileFilter> filters;
    std::optional<std::string> title;
    // The JSON key is suggestedName, without an alias, while the debug text prints suggested_name.
    std::optional<std::string> suggested_name;
};

// The JSON texts are paired with these values by hand in Enum<SettingsTab> below, so a new tab
// needs an entry there as well as a route in settings_route.
enum class SettingsTab { General, Transfers, Proxies, Security };
// The front-end route of a tab (none: the general page).
std::string_view settings_route(std::optional<SettingsTab> tab) noexcept;

// Left undefined on purpose of lookup: only the specialisations below supply types, so
// DialogParams with another options struct does not compile once its types are used.
template <class Options>
struct DialogParamTypes;
template <>
struct DialogParamTypes<FileDialogOptions> {
    // Same order as the members of DialogParams: the options first, then app_id. Keep the two in
    // step.
    static constexpr std::array<std::string_view, 2> types{"FileDialogOptions", "AppId"};
};
template <>
struct DialogParamTypes<FolderDialogOptions> {
    static constexpr std::array<std::string_view, 2> types{"FolderDialogOptions", "AppId"};
};
template <>
struct DialogParamTypes<SaveFileDialogOptions> {
    static constexpr std::array<std::string_view, 2> types{"SaveFileDialogOptions", "AppId"};
};

// The dialogs differ only in Options; what they share is written once here and in the matching
// Record template.
template <class Options>
struct DialogParams {
    Options options;
    std::string app_id;
    static constexpr auto types = DialogParamTypes<Options>::types;
};

struct OpenPreferencesParams {
    std::optional<SettingsTab> tab;
    // The spaces inside the text are part of the type name as this API spells it;
    // DroppedFilesParams writes "Vec < SelectedFile >" the same way.
    static constexpr std::array<std::string_view, 1> types{"Option < SettingsTab >"};
};

struct ShowTransferMonitorParams {
    std::string transfer_id;
    static constexpr std::array<std::string_view, 1> types{"TransferId"};
};

}  // namespace rpc_api

namespace foundation::json {

// Used for each element of filters in both the open and the save options, so a changed key affects
// both dialogs. The extensions key has no alias.
template <>
struct Record<core::FileFilter> {
    using R = core::FileFilter;
    static constexpr std::string_view name = "FileFilter";
    static constexpr auto members = std::tuple{
        member("name", &R::name).alias("filter_name"),
        member("extensions", &R::extensions),
    };
};

// Either spelling of a key fills the same member: {"allowMultipleSelection": false} gives multiple
// = false, and the missing filters become an empty list.
template <>
struct Record<rpc_api::FileDialogOptions> {
    using R = rpc_api::FileDialogOptions;
    static constexpr std::string_view name = "FileDialogOptions";
    static constexpr auto members = std::tuple{
        member("filters", &R::filters).alias("allowedFileTypes").defaulted(),
        member("multiple", &R::multiple).alias("allowMultipleSelection").defaulted([] { return true; }),
        member("title", &R::title),
    };
};

template <>
struct Record<rpc_api::FolderDialogOptions> {
    using R = rpc_api::FolderDialogOptions;
    static constexpr std::string_view name = "FolderDialogOptions";
    static constexpr auto members = std::tuple{
        member("multiple", &R::multiple).alias("allowMultipleSelection").defaulted([] { return true; }),
        member("title", &R::title),
    };
};

template <>
struct Record<rpc_api::SaveFileDialogOptions> {
    using R = rpc_api::SaveFileDialogOptions;
    static constexpr std::string_view name = "SaveFileDialogOptions";
    static constexpr auto members = std::tuple{
        member("filters", &R::filters).alias("allowedFileTypes").defaulted(),
        member("title", &R::title),
        member("suggestedName", &R::suggested_name),
    };
};

// Ties each lower-case JSON text to its enumerator, so "proxies" stands for E::Proxies.
template <>
struct Enum<rpc_api::SettingsTab> {
    using E = rpc_api::SettingsTab;
    static constexpr std::string_view name = "SettingsTab";
    static constexpr auto variants = std::array{
        variant("general", E::General, "General"),
        variant("transfers", E::Transfers, "Transfers"),
        variant("proxies", E::Proxies, "Proxies"),
        variant("security", E::Security, "Security"),
    };
};

// Partial specialisation for every Options type; the nested options object is read through that
// type's own Record. For example {"options": {"multiple": false}, "appId": "a"} sets
// options.multiple to false and app_id to "a".
template <class Options>
struct Record<rpc_api::DialogParams<Options>> {
    using R = rpc_api::DialogParams<Options>;
    static constexpr std::string_view name = "ParamsObject";
    // Set for the parameter records only; the option records above carry no such setting.
    static constexpr RecordOptions options{.array_form = false};
    static constexpr auto members = std::tuple{
        member("options", &R::options),
        member("app_id", &R::app_id).alias("appId"),
    };
};

template <>
struct Record<rpc_api::OpenPreferencesParams> {
    using R = rpc_api::OpenPreferencesParams;
    // The parameter records share this name, so it does not tell which method a message came from.
    static constexpr std::string_view name = "ParamsObject";
    static constexpr RecordOptions options{.array_form = false};
    static constexpr auto members = std::tuple{member("tab", &R::tab)};
};

template <>
struct Record<rpc_api::ShowTransferMonitorParams> {
    using R = rpc_api::ShowTransferMonitorParams;
    static constexpr std::string_view name = "ParamsObject";
    static constexpr RecordOptions options{.array_form = false};
    static constexpr auto members = std::tuple{member("transfer_id", &R::transfer_id).alias("transferId")};
};

}  // namespace foundation::json

namespace foundation::debug {

// Fields tables name the C++ members, not the JSON keys, and list no aliases.
template <>
struct Fields<core::FileFilter> {
    static constexpr std::string_view name = "FileFilter";
    static constexpr auto fields = std::tuple{field("name", &core::FileFilter::name), field("extensions", &core::FileFilter::extensions)};
};
template <>
struct Fields<rpc_api::FileDialogOptions> {
    using R = rpc_api::FileDialogOptions;
    static constexpr std::string_view name = "FileDialogOptions";
    static constexpr auto fields = std::tuple{field("filters", &R::filters), field("multiple", &R::multiple), field("title", &R::title)};
};
template <>
struct Fields<rpc_api::FolderDialogOptions> {
    using R = rpc_api::FolderDialogOptions;
    static constexpr std::string_view name = "FolderDialogOptions";
    static constexpr auto fields = std::tuple{field("multiple", &R::multiple), field("title", &R::title)};
};
// A member left out of this tuple would still be read from JSON but would be missing from the
// debug text.
template <>
struct Fields<rpc_api::SaveFileDialogOptions> {
    using R = rpc_api::SaveFileDialogOptions;
    static constexpr std::string_view name = "SaveFileDialogOptions";
    static constexpr auto fields = std::tuple{field("filters", &R::filters), field("title", &R::title),
                                              field("suggested_name", &R::suggested_name)};
};

}  // namespace foundation::debug
