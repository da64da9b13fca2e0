/*
 * Turns a transfer specification and an account's stored settings into a running download.
 * Settings and password are read first, then the options are merged into the specification, the
 * result is checked, and only then is it handed to the transfer manager. The checks come after the
 * merge because the custom parameters can replace almost any field. A download started by hand
 * first picks a free file name and then takes the same path. Errors travel back as values, and the
 * outermost coroutine logs them inside the span.
 */
#include "packages/transfer_start.hpp"

#include <algorithm>
#include <filesystem>
#include <unordered_set>
#include <limits>

#include <fmt/format.h>

#include "accounts/account_provider.hpp"
#include "core/app_state.hpp"
#include "foundation/json.hpp"
#include "packages/automation.hpp"
#include "packages/inbox.hpp"
#include "secrets/entries.hpp"
#include "telemetry/telemetry.hpp"
#include "transfer_exports/path.hpp"
#include "transfer_manager/transfer_manager.hpp"
#include "user_settings/user_settings_store.hpp"

namespace packages {

namespace {

using transfer_exports::TransferSpec;
using Started = std::expected<transfer_exports::TransferProperties, foundation::Error>;

// Goes through JSON so that the parameters can touch any field the specification serializes: it is
// written out, the parameters are merged over it, and the result is parsed back. The input is left
// untouched, so after a failure the caller still has a whole specification to go on with.
std::expected<TransferSpec, foundation::Error> merge_custom_args(const TransferSpec& spec, const nlohmann::json& args) {
    auto value = spec.to_value();
    if (!value) return std::unexpected(std::move(value.error()).context("Failed to serialize input"));
    transfer_exports::merge_json(*value, args);
    auto merged = TransferSpec::from_value(*value);
    if (!merged) return std::unexpected(merged.error().to_error().context("Failed to deserialize output"));
    return std::move(*merged);
}

// A database error with its causes; the crypto provider's errors have none.
std::string long_form(const secrets::SecretStoreError& e) {
    if (const auto* database = e.database()) return database->long_form();
    return e.display();
}

// Every step runs inside the span: it is entered for each stretch between two waits (never across
// one, so other tasks on this thread never log under it).
core::executor::Task<Started> start_steps(std::shared_ptr<core::AppState> app, foundation::Uuid account_id,
                                          TransferSpec spec, telemetry::Span& span) {
    // Declared outside the blocks because the values must outlive each span guard, which has to
    // end before the next co_await.
    PackageTransferOptions options;
    AutomationSettings settings;
    std::optional<secrets::SecretStore> store;
    {
        auto entered = span.enter();
        auto account = accounts::AccountProvider::global(*app)->get_account(account_id);
        if (!account)
            co_return Started(std::unexpected(foundation::Error(fmt::format("Failed to find account: {}", account_id.to_string()))));
        if (!account->automation_settings)
            co_return Started(std::unexpected(foundation::Error("Account has no automation settings.")));
        auto read = AutomationSettings::from_value(*account->automation_settings);
        if (!read)
            co_return Started(std::unexpected(read.error().to_error().context("Failed to deserialize automation settings.")));
        settings = std::move(*read);
        // Only an explicit true turns decryption on.
        options.passphrase_enabled = settings.packages_passphrase_enabled == true;
        store = secrets::secret_store(*app);
    }
    if (options.passphrase_enabled) {
        // A password that cannot be read does not stop the start: the error is logged and the
        // specification goes on asking for decryption with no password set.
        auto secret = co_await secrets::get_secret(*store, fmt::format("account_{}_decrypt_password", account_id.to_string()));
        auto entered = span.enter();
        if (secret) options.decryption_password = std::move(*secret);
        else OV_ERROR(kPackagesTarget, fmt::format("Failed to read decryption password: {}", long_form(secret.error())));
    }
    std::shared_ptr<transfer_manager::TransferManager> manager;
    transfer_exports::DesktopSpec desktop;
    {
        auto entered = span.enter();
        options.bandwidth = user_settings::UserSettingsStore::global(*app)->bandwidth();
        // A missing folder becomes an empty string, which check_packages_folder refuses below
        // unless the custom parameters supply one.
        options.destination = settings.packages_local_directory.value_or("");
        options.custom_transfer_args = std::move(settings.packages_custom_transfer_args);
        auto merged = merge_custom_package_parameters(std::move(spec), options);
        // The folder the download lands in, as the custom parameters left it: the inbox check's
        // downloads and those by hand pass the same check.
        if (auto folder = check_packages_folder(merged.first.destination_root); !folder)
            co_return Started(std::unexpected(std::move(folder.error())));
        // The custom parameters may have changed the destinations: checked again before the start.
        if (auto checked = check_package_spec(merged.first); !checked)
            co_return Started(std::unexpected(std::move(checked.error())));
        // Moved only after the checks, since check_package_spec also strips leading separators in
        // place and the manager must get the stripped paths.
        spec = std::move(merged.first);
        desktop = std::move(merged.second);
        manager = transfer_manager::TransferManager::state(*app);
    }
    auto added = co_await manager->add_transfer(std::move(spec), std::move(desktop), std::string(kPackagesAppId));
    // Entered again after the wait, so that a refusal by the transfer manager is logged under the
    // span.
    auto entered = span.enter();
    if (!added) {
        OV_ERROR(kPackagesTarget, "Failed to start package transfer", telemetry::field("error", added.error().display()));
        co_return Started(std::unexpected(added.error().to_error()));
    }
    co_return Started(std::move(*added));
}

}  // namespace

transfer_exports::DesktopSpec package_desktop_spec() {
    transfer_exports::DesktopSpec desktop;
    desktop.use_absolute_destination_path = true;
    desktop.ignore_rate_settings = true;
    desktop.desktop_initiated = true;
    return desktop;
}

// Order matters: folder and decryption are set first so that the custom parameters can override
// them, and the background limit comes last so that they cannot lift it.
std::pair<TransferSpec, transfer_exports::DesktopSpec> merge_custom_package_parameters(TransferSpec spec,
                                                                                      const PackageTransferOptions& options) {
    spec.destination_root = options.destination;
    if (options.passphrase_enabled) {
        spec.content_protection = transfer_exports::ContentProtection::Decrypt;
        spec.fail_bad_filepass = false;
        // Assigned even when no password was read, so a password that came with the specification
        // does not survive.
        spec.content_protection_password = options.decryption_password;
    }
    // Remembered before the merge, which may replace the rate.
    const std::optional<std::uint64_t> incoming_rate = spec.target_rate_kbps;
    if (options.custom_transfer_args) {
        OV_INFO(kPackagesTarget,
                fmt::format("Setting custom package parameters[{}]", foundation::json::dump(*options.custom_transfer_args)));
        auto merged = merge_custom_args(spec, *options.custom_transfer_args);
        if (merged) spec = std::move(*merged);
        else OV_WARN(kPackagesTarget, fmt::format("Failed to merge custom package transfer parameters: {}", merged.error().long_form()));
    }
    // The lowest of the rates wins. With 50000 sent, 80000 from the custom parameters and a limit
    // of 60000, the result is 50000; with a limit of 20000 it is 20000. If neither source sets a
    // rate, the maximum value stands in and the limit itself is used. With the limit off, the
    // merged rate stays as it is.
    if (options.bandwidth.bg_download_target_kbps_enabled) {
        std::uint64_t rate = spec.target_rate_kbps.value_or(std::numeric_limits<std::uint64_t>::max());
        if (incoming_rate) rate = std::min(rate, *incoming_rate);
        spec.target_rate_kbps = std::min(rate, options.bandwidth.bg_download_target_kbps);
    }
    return {std::move(spec), package_desktop_spec()};
}

std::expected<void, foundation::Error> check_packages_folder(const std::optional<std::string>& folder) {
    // Unset and empty count alike, because a missing setting arrives here as an empty string.
    if (!folder || folder->empty()) return std::unexpected(foundation::Error("No folder is set for downloaded packages."));
    // Absolute is judged by the platform's rules: on Windows a path needs both a drive and a root,
    // so "\packages" is refused there while "C:\packages" passes.
    if (!std::filesystem::path(*folder).is_absolute())
        return std::unexpected(
            foundation::Error(fmt::format("The folder for downloaded packages is not an absolute path: {}", *folder)));
    return {};
}

// Changes the specification as it checks it, and stops at the first bad path, so after an error
// some paths may already be stripped and the specification should be dropped.
std::expected<void, foundation::Error> check_package_spec(TransferSpec& spec) {
    if (spec.direction != transfer_exports::Direction::Receive)
        return std::unexpected(foundation::Error("Package transfer specification is not a download."));
    for (auto& path : spec.paths) {
        // Without a destination there is nothing to strip or check.
        if (!path.destination) continue;
        std::string& d = *path.destination;
        // Copied before the erase, so that the error shows the destination as it was received.
        const std::string original = d;
        const auto first = d.find_first_not_of("/\\");
        // "//a/b.txt" becomes "a/b.txt"; a destination made only of separators becomes empty.
        d.erase(0, first == std::string::npos ? d.size() : first);
        // The NUL is looked for separately because file calls that take C strings stop at it, and
        // would open a different name from the one checked.
        if (d.find('\0') != std::string::npos || !transfer_exports::destination_root_stays_inside(d))
            return std::unexpected(
                foundation::Error(fmt::format("Package transfer destination leaves the download folder: {}", original)));
    }
    return {};
}

// The name is chosen before the start, against the folder the start is going to use, so the folder
// is worked out here in the same way as there.
core::executor::Task<Started> start_package_transfer_by_hand(std::shared_ptr<core::AppState> app, foundation::Uuid account_id,
                                                             TransferSpec spec) {
    std::optional<AutomationSettings> settings;
    if (auto account = accounts::AccountProvider::global(*app)->get_account(account_id); account && account->automation_settings)
        if (auto read = AutomationSettings::from_value(*account->automation_settings)) settings = std::move(*read);
    // Without readable settings the start below refuses the download with its own message.
    if (settings && settings->overwrite != true && !spec.paths.empty()) {
        // The folder the download will land in: the account's custom parameters may name another one,
        // and a name free in the stored folder may be the person's file there.
        std::string folder = settings->packages_local_directory.value_or("");
        if (settings->packages_custom_transfer_args) {
            // A copy, used only to learn the final folder. If the merge fails the stored folder
            // stands, just as merge_custom_package_parameters skips a failed merge.
            TransferSpec probe = spec;
            probe.destination_root = folder;
            if (auto merged = merge_custom_args(probe, *settings->packages_custom_transfer_args); merged)
                folder = merged->destination_root.value_or("");
        }
        std::unordered_set<std::string> taken;
        // Downloads into the folder that have not written their files yet hold their names.
        for (const auto& t : transfer_manager::TransferManager::state(*app)->snapshot_of(kPackagesAppId)) {
            const auto& s = t->input_spec;
            // Passes over transfers that have ended, that go to another folder or that have no
            // first destination.
            if (transfer_exports::is_final(t->status) || s.destination_root.value_or("") != folder || s.paths.empty() ||
                !s.paths.front().destination)
                continue;
            std::string name = *s.paths.front().destination;
            // Brought to the same form as the new specification's destinations, which are stripped
            // below, so that "/a.txt" and "a.txt" count as one name.
            name.erase(0, name.find_first_not_of("/\\"));
            taken.insert(std::move(name));
        }
        strip_leading_destination_separators(spec);
        // The root is needed here for the name search; start_steps sets it again from the settings
        // it reads itself.
        spec.destination_root = folder;
        // Owns both values, because it runs apart from this coroutine; it is mutable so that the
        // specification can be changed and moved out again.
        auto choose = [spec = std::move(spec), taken = std::move(taken)]() mutable {
            make_first_destination_unique(spec, taken);
            return std::move(spec);
        };
        // The search looks at the disk, so it runs as blocking work instead of holding up the
        // executor. The specification was moved into the closure and is usable again only after
        // this assignment.
        spec = co_await core::executor::run_blocking(std::move(choose));
    }
    co_return co_await start_package_transfer(std::move(app), account_id, std::move(spec));
}

core::executor::Task<Started> start_package_transfer(std::shared_ptr<core::AppState> app, foundation::Uuid account_id,
                                                     TransferSpec spec) {
    // Lives in this coroutine's frame and is lent to start_steps by reference, which holds because
    // that task is awaited to its end here.
    telemetry::Span span(telemetry::Level::Info, kPackagesTarget, "Start package transfer");
    auto result = co_await start_steps(std::move(app), account_id, std::move(spec), span);
    if (!result) {
        auto entered = span.enter();
        // The single place where the early refusals in start_steps are logged; they only return
        // their error.
        OV_ERROR(kPackagesTarget, "", telemetry::field("error", result.error().long_form()));
    }
    co_return result;
}

}  // namespace packages
