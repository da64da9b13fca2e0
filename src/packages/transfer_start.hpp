#pragma once
// The start of one package download: the account's automation settings (download folder, decryption
// password, custom parameters) and the user's background rate applied to a server-sent transfer
// specification, which then goes to the transfer manager under the packages' application identifier.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/executor.hpp"
#include "foundation/error.hpp"
#include "foundation/uuid.hpp"
#include "transfer_exports/transfer.hpp"
#include "transfer_exports/transfer_properties.hpp"
#include "transfer_exports/transfer_spec.hpp"
#include "user_settings/types.hpp"

namespace core {
class AppState;
}

namespace packages {

inline constexpr std::string_view kPackagesTarget = "packages";
inline constexpr std::string_view kPackagesAppId = "zelmora-orvane-desktop-packages";

struct PackageTransferOptions {
    std::string destination;
    std::optional<std::string> decryption_password;
    user_settings::BandwidthSettings bandwidth;
    std::optional<nlohmann::json> custom_transfer_args;
    bool passphrase_enabled = false;
};

// The desktop options of every package download: absolute destination, own target rate, started
// by the desktop itself.
transfer_exports::DesktopSpec package_desktop_spec();

// Applies the options to the specification; a failed merge of the custom parameters is logged and
// skipped, so this never fails.
std::pair<transfer_exports::TransferSpec, transfer_exports::DesktopSpec> merge_custom_package_parameters(
    transfer_exports::TransferSpec spec, const PackageTransferOptions& options);

// A server-sent specification must be a download whose destinations stay below its destination
// root: leading separators of each destination are dropped, a ".." name, a root of its own or a NUL
// is refused ("Package transfer specification is not a download.", "Package transfer destination
// leaves the download folder: {destination}").
std::expected<void, foundation::Error> check_package_spec(transfer_exports::TransferSpec& spec);

// A download folder must be an absolute path: a download into no folder or a relative one would land
// wherever the daemon's working folder is, where the person never finds it ("No folder is set for
// downloaded packages.", "The folder for downloaded packages is not an absolute path: {folder}").
std::expected<void, foundation::Error> check_packages_folder(const std::optional<std::string>& folder);

// The whole start, inside the span "Start package transfer": the final destination root (after the
// custom parameters) must pass check_packages_folder. Returns the new transfer (status New).
core::executor::Task<std::expected<transfer_exports::TransferProperties, foundation::Error>> start_package_transfer(
    std::shared_ptr<core::AppState> app, foundation::Uuid account_id, transfer_exports::TransferSpec spec);

// A download by hand of a package the window lists: unless the account's automation settings say
// `overwrite`, the first destination becomes a name that names nothing yet in the packages folder,
// nor the first destination of a package download into that folder that has not ended, by the inbox
// check's rule; then the start above.
core::executor::Task<std::expected<transfer_exports::TransferProperties, foundation::Error>> start_package_transfer_by_hand(
    std::shared_ptr<core::AppState> app, foundation::Uuid account_id, transfer_exports::TransferSpec spec);

}  // namespace packages
