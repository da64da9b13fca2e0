// The package commands: check one inbox (or all) now, and start the download of one package whose
// transfer specification the caller holds, with the account's automation settings applied and, unless
// they say to overwrite, under a name that is not in use yet.
#include "commands/bodies.hpp"
#include "commands/transfer_spec_paths.hpp"
#include "core/app_state.hpp"
#include "packages/manager.hpp"
#include "packages/transfer_start.hpp"
#include "transfer_exports/json_records.hpp"
#include "transfer_manager/view.hpp"

namespace commands::packages {

namespace {
constexpr std::string_view kStartFailed = "Failed to start package transfer";
}  // namespace

core::executor::Task<Answer> check_packages(App app, Args args) {
    auto account = args.optional<foundation::Uuid>("accountId");
    if (!account) co_return fail_text(account.error());
    if (*account) ::packages::PackageInboxManager::check_inbox(app, **account);
    else ::packages::PackageInboxManager::check_all(app);
    co_return ok_null();
}

core::executor::Task<Answer> start_package_transfer(App app, Args args) {
    auto spec = args.required<transfer_exports::TransferSpec>("transferSpec");
    if (!spec) co_return fail_text(spec.error());
    auto account = args.required<foundation::Uuid>("accountId");
    if (!account) co_return fail_text(account.error());
    // The specific failure is in the log; the answer names only the context.
    auto started = co_await ::packages::start_package_transfer_by_hand(app, *account, std::move(*spec));
    if (!started) co_return fail_object(kGeneralErrorCode, kStartFailed);
    auto text = transfer_manager::serialize_transfer(*started);
    if (!text) co_return fail_object(kGeneralErrorCode, kStartFailed);
    co_return ok_json(std::move(*text));
}

}  // namespace commands::packages
