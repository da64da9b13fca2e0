#pragma once
// The traced account operations behind the UI commands: insert, update, list, remove, connection
// test and remote file actions. Each logs its outcome under the target "accounts"; passwords and
// tokens never reach a log line or a span.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/account.hpp"
#include "accounts/checker.hpp"
#include "accounts/errors.hpp"
#include "core/executor.hpp"

namespace core {
class AppState;
}

namespace accounts {

using App = std::shared_ptr<core::AppState>;

// "Insert account": builds the account ("Failed to parse account info.") and inserts it ("Failed to
// insert account into provider."); answers its identifier.
core::executor::Task<std::expected<foundation::Uuid, AccountError>> insert_account(App app, FfiAccount record);
// Whether a failure of insert_account, update_account or test_connection is one the person fixes in the form: its text
// is then the answer (a password written into the address).
bool tells_the_person(const AccountError& e);
// Replaces an account, keeping the stored "last_package_download_date" and "packages_error_data" of
// its automation settings ("No account id specified." without an id).
core::executor::Task<std::expected<void, AccountError>> update_account(App app, FfiAccount record);
// "Get accounts": every account as the front-end's record, secrets included (for the window only).
std::vector<FfiAccount> get_accounts(const App& app);
// "Remove account": true when an account was removed.
core::executor::Task<bool> remove_account(App app, foundation::Uuid id);
// "Test connection": the check on the blocking pool.
core::executor::Task<std::expected<ConnectionCheckResult, AccountError>> test_connection(App app, FfiAccount record);

// A remote file action on a "vsrv_ssh" account.
struct AccountAction {
    enum class Kind : std::uint8_t { Ls, Cp, Mkdir, Mv, Properties, Rm };
    Kind kind = Kind::Ls;
    std::string path;         // ls, mkdir, properties, rm
    std::string source;       // cp, mv
    std::string destination;  // cp, mv
    std::string_view name() const noexcept;  // "ls", …
    std::string debug() const;               // Ls { path: "…" }
    // From {"action": …, "options": {…}} or ["action", {…}], with the JSON reader's messages.
    static std::expected<AccountAction, std::string> from_value(const nlohmann::json& v);
};

// "Account action": the answer object {"action", "result"}.
core::executor::Task<std::expected<nlohmann::ordered_json, AccountActionError>> account_action(App app, foundation::Uuid id,
                                                                                              AccountAction action);

}  // namespace accounts
