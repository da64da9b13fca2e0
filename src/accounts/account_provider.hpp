#pragma once
// The one register of configured accounts: the map in memory, filled from the settings file and the
// secret store at start-up; every change stores the secrets first, then the map, then the whole list
// in the settings file's "accounts", then tells the subscribers of a new or removed account.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/account.hpp"
#include "accounts/errors.hpp"
#include "core/executor.hpp"

namespace core {
class AppState;
}

namespace accounts {

struct UuidHash {
    std::size_t operator()(const foundation::Uuid& u) const noexcept;
};

// Lives in its own namespace so that its registry name reads "accounts::account_provider::AccountProvider".
namespace account_provider {

class AccountProvider : public std::enable_shared_from_this<AccountProvider> {
public:
    // An insert of a new identifier is refused once this many accounts are held.
    static constexpr std::size_t kMaxAccounts = 101;

    explicit AccountProvider(std::weak_ptr<core::AppState> app);

    // Start-up: creates the provider, registers it and loads the stored accounts before returning.
    static std::shared_ptr<AccountProvider> start(const std::shared_ptr<core::AppState>& app);
    // The registered provider; a missing one stops the program.
    static std::shared_ptr<AccountProvider> global(const core::AppState& app);

    // Reads the settings file's "accounts" and each account's secrets. A record that cannot be read or
    // converted, or that exceeds the limit, is kept as it is and written back with every save (one warn
    // line each). Never fails.
    core::executor::Task<void> load_accounts();

    std::vector<Account> all_accounts() const;
    std::optional<Account> get_account(const foundation::Uuid& id) const;
    std::size_t size() const;

    // Stores the account's password and token, puts it into the map (replacing one of the same id)
    // and saves the list; subscribers hear of a new id. An account without password or token keeps
    // the one stored for its id.
    core::executor::Task<std::expected<void, AccountError>> insert_account(Account account);
    // Writes the whole list into the settings file; a failure is logged, never returned.
    core::executor::Task<void> save_accounts();
    // Takes the account out, deletes its secrets, saves and tells the subscribers; true. Unknown ids:
    // nothing, false.
    core::executor::Task<bool> remove_account(foundation::Uuid id);
    // Saves, then emits "zelmora-orvane://accounts-updated" with every account.
    core::executor::Task<void> save_and_announce();
    // Changes the account in place under the lock; when it exists, a task of its own saves and
    // announces the list. False when no account has the id.
    bool modify_account(const foundation::Uuid& id, const std::function<void(Account&)>& change);
    // What a token request was made from: the account's kind, its address and the token it held.
    struct TokenBasis {
        AccountType type = AccountType::Nmx;
        std::string url;
        std::optional<std::string> token;
        static TokenBasis of(const Account& a) { return {a.type, a.url, a.token}; }
        bool held_by(const Account& a) const { return a.type == type && a.url == url && a.token == token; }
    };
    // Sets only the token of the account as it is now (map, secret, file). The check and the change of
    // the map are one step under the lock: false, with nothing stored, when the account is gone or
    // holds no token of its kind, or, with `basis`, no longer holds that token at that address. Also
    // false when a change saved meanwhile replaced the stored token again (that change is kept).
    core::executor::Task<bool> store_token(foundation::Uuid id, std::string token,
                                           std::optional<TokenBasis> basis = std::nullopt);

    // Serialises the token refreshes of one account: held while a refresh runs.
    class RefreshGuard {
    public:
        RefreshGuard(std::shared_ptr<AccountProvider> owner, foundation::Uuid id) : owner_(std::move(owner)), id_(id) {}
        RefreshGuard(RefreshGuard&& o) noexcept : owner_(std::move(o.owner_)), id_(o.id_) {}
        RefreshGuard(const RefreshGuard&) = delete;
        ~RefreshGuard();

    private:
        std::shared_ptr<AccountProvider> owner_;
        foundation::Uuid id_;
    };
    core::executor::Task<RefreshGuard> lock_refresh(foundation::Uuid id);

    // The elements of "accounts" that were kept as they are.
    std::vector<nlohmann::json> kept_records() const;

private:
    std::shared_ptr<core::AppState> app() const;
    void notify();
    // The member "accounts" as the map and the kept records hold it now.
    nlohmann::json file_list() const;

    std::weak_ptr<core::AppState> app_;
    mutable std::mutex m_;
    std::unordered_map<foundation::Uuid, Account, UuidHash> accounts_;
    std::vector<nlohmann::json> kept_;

    std::mutex refresh_m_;
    std::set<foundation::Uuid> refreshing_;
    core::executor::detail::WaitList refresh_waiters_;
};

}  // namespace account_provider

using account_provider::AccountProvider;

}  // namespace accounts
