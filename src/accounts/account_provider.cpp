/*
 * Keeps the accounts in one map, accounts_, and brings the settings file's "accounts" list and the
 * secret store in line with it. At start the records are read from the file, joined with their
 * password and token from the secret store, and put in the map; records that cannot be used wait
 * in kept_ so that a later save writes them back. Changes go through the map under m_, and
 * save_accounts then has the settings writer build the list from accounts_ and kept_ together. m_
 * is released before each wait on the store or the file, so the code looks an account up again
 * after such a wait. Token refreshes are serialised per account by a separate lock, refresh_m_,
 * and a wait list.
 */
#include "accounts/account_provider.hpp"

#include <cstring>

#include <fmt/format.h>

#include "core/app_state.hpp"
#include "core/lock_app.hpp"
#include "http_client/url_password.hpp"
#include "secrets/entries.hpp"
#include "settings/settings_file.hpp"
#include "settings/settings_store.hpp"
#include "telemetry/telemetry.hpp"

namespace accounts {

namespace {
constexpr std::string_view kAccountProviderTarget = "accounts::account_provider";

// A file that cannot be read counts as an empty object: the load then finds no "accounts" and
// returns before its save, so it does not write over that file.
nlohmann::json read_settings_document(std::filesystem::path path) {
    auto doc = settings::SettingsFile::read(path);
    if (!doc) return nlohmann::json::object();
    return std::move(*doc);
}

// A stored record written back as it was read (one this program cannot use) loses the password an
// older file may hold in its URL: the file is rewritten after the load and never holds one.
void drop_url_password(nlohmann::json& record) {
    if (!record.is_object()) return;
    auto url = record.find("url");
    if (url == record.end() || !url->is_string()) return;
    // The url is assigned only when a password was taken out of it, so a record without one stays
    // equal to its former value; the load compares the two to learn whether the file needs
    // rewriting.
    if (auto taken = http_client::take_url_password(url->get<std::string>())) *url = std::move(taken->url);
}
}  // namespace

// Folds the two 8-byte halves of the id into one number. The odd multiplier keeps equal halves
// from cancelling out: with 5 and 5 a plain XOR would give 0, as it would for every such pair. The
// copy by memcpy needs no alignment of the bytes.
std::size_t UuidHash::operator()(const foundation::Uuid& u) const noexcept {
    std::uint64_t a = 0, b = 0;
    std::memcpy(&a, u.bytes().data(), 8);
    std::memcpy(&b, u.bytes().data() + 8, 8);
    return std::hash<std::uint64_t>{}(a ^ (b * 0x9e3779b97f4a7c15ULL));
}

namespace account_provider {

// The provider is registered in the application state as a global, so it holds that state weakly;
// a strong pointer here would make the two keep each other alive.
AccountProvider::AccountProvider(std::weak_ptr<core::AppState> app) : app_(std::move(app)) {}

// Blocks until the stored accounts are loaded, so the caller gets a filled provider. The object
// has to be owned by a shared_ptr before the load, because the save at the load's end takes a weak
// pointer to it and would find the provider gone otherwise.
std::shared_ptr<AccountProvider> AccountProvider::start(const std::shared_ptr<core::AppState>& app) {
    auto provider = std::make_shared<AccountProvider>(app);
    app->insert_global(provider);
    core::executor::block_on(provider->load_accounts());
    return provider;
}

std::shared_ptr<AccountProvider> AccountProvider::global(const core::AppState& app) {
    return app.require_global<AccountProvider>();
}

std::shared_ptr<core::AppState> AccountProvider::app() const { return core::lock_app(app_); }

void AccountProvider::notify() { app()->publish<AccountProvider>(); }

core::executor::Task<void> AccountProvider::load_accounts() {
    auto app = this->app();
    auto path = app->platform()->settings_file_path();
    nlohmann::json doc = co_await core::executor::run_blocking(read_settings_document, path);
    auto it = doc.find("accounts");
    if (it == doc.end()) co_return;
    auto stored = read_stored_records(*it);
    if (!stored) {
        OV_WARN(kAccountProviderTarget, fmt::format("Ignoring the stored accounts: {}", stored.error().display()));
        co_return;
    }
    std::vector<nlohmann::json> kept;
    bool scrubbed = false;
    for (auto& bad : stored->unreadable) {
        OV_WARN(kAccountProviderTarget, fmt::format("Keeping an unreadable stored account as it is: {}", bad.error));
        const auto before = bad.value;
        drop_url_password(bad.value);
        scrubbed = scrubbed || bad.value != before;
        kept.push_back(std::move(bad.value));
    }
    auto store = secrets::secret_store(*app);
    std::size_t loaded = 0;
    for (auto& item : stored->records) {
        // Taken as text now because item.record is moved from further down, while the id is still
        // needed for the log line about the limit.
        const std::string id = item.record.id.to_string();
        std::optional<std::string> password, token;
        // A failed read of either secret is logged and leaves that secret unset; the load goes on
        // with the record.
        if (auto p = co_await secrets::get_secret(store, secrets::account_password_id(id)); p) password = std::move(*p);
        else OV_ERROR(kAccountProviderTarget, fmt::format("Failed to read account password: {}", p.error().display()));
        if (auto t = co_await secrets::get_secret(store, secrets::account_token_id(id)); t) token = std::move(*t);
        else OV_ERROR(kAccountProviderTarget, fmt::format("Failed to read account token: {}", t.error().display()));
        if (auto taken = http_client::take_url_password(item.record.url)) {
            // Out of the URL, into the secret store when the account signs in with a password and
            // has none there yet; dropped otherwise.
            item.record.url = taken->url;
            // The original is cleaned as well as the record, since it is what goes back to the
            // file if the account turns out unusable or over the limit.
            drop_url_password(item.original);
            scrubbed = true;
            bool kept_secret = false;
            // A "vaultry" account with a password in its URL and none read from the store gets it
            // saved there; for an "nmx" account, or when the store already gave a password, the
            // one in the URL is not used.
            if (has_login(item.record.type) && !password && !taken->password.empty()) {
                if (auto r = co_await secrets::set_secret(store, secrets::account_password_id(id), taken->password); r) {
                    password = std::move(taken->password);
                    kept_secret = true;
                } else {
                    OV_ERROR(kAccountProviderTarget, fmt::format("Failed to save account password: {}", r.error().display()));
                }
            }
            OV_WARN(kAccountProviderTarget, kept_secret ? "Moved the password of a stored account's URL to the secret store"
                                                        : "Dropped the password of a stored account's URL",
                    telemetry::field("id", id));
        }
        auto account = Account::from_stored_record(std::move(item.record), std::move(password), std::move(token));
        if (!account) {
            OV_WARN(kAccountProviderTarget, fmt::format("Keeping a stored account that cannot be used as it is: {}",
                                         account.error().display()));
            kept.push_back(std::move(item.original));
            continue;
        }
        // The secrets came from the store: only the map is filled here, and the list is saved once.
        std::lock_guard lock(m_);
        // A second record with the same id replaces the first and needs no free place, so it is
        // accepted even when the map is full; only an id not yet in the map is held to
        // kMaxAccounts.
        const bool is_new = !accounts_.contains(account->id);
        if (is_new && accounts_.size() >= kMaxAccounts) {
            OV_WARN(kAccountProviderTarget, fmt::format("Keeping a stored account over the limit as it is: {}", id));
            kept.push_back(std::move(item.original));
            continue;
        }
        accounts_.insert_or_assign(account->id, std::move(*account));
        ++loaded;
    }
    {
        // Has to come before the save below: file_list adds kept_ to the list it writes, and
        // without this step the records set aside would vanish from the file.
        std::lock_guard lock(m_);
        kept_ = std::move(kept);
    }
    // A list with nothing usable and nothing cleaned is left untouched. Saving after a load also
    // makes lasting the fresh id that a record stored without one gets while it is read; without
    // it the next start would make up another.
    if (loaded > 0 || scrubbed) co_await save_accounts();
}

// Returns copies taken under the lock, so changing one does not change the stored account; that
// takes modify_account or insert_account.
std::vector<Account> AccountProvider::all_accounts() const {
    std::lock_guard lock(m_);
    std::vector<Account> out;
    out.reserve(accounts_.size());
    for (const auto& [id, a] : accounts_) out.push_back(a);
    return out;
}

std::optional<Account> AccountProvider::get_account(const foundation::Uuid& id) const {
    std::lock_guard lock(m_);
    auto it = accounts_.find(id);
    if (it == accounts_.end()) return std::nullopt;
    return it->second;
}

std::size_t AccountProvider::size() const {
    std::lock_guard lock(m_);
    return accounts_.size();
}

std::vector<nlohmann::json> AccountProvider::kept_records() const {
    std::lock_guard lock(m_);
    return kept_;
}

core::executor::Task<std::expected<void, AccountError>> AccountProvider::insert_account(Account account) {
    auto app = this->app();
    const std::string id = account.id.to_string();
    // These two flags mean that the type uses the secret and the caller brought none. They choose
    // where the secret is looked for, and later keep a value that was only looked up from being
    // written back to the store.
    const bool wants_password = has_login(account.type) && !account.password;
    const bool wants_token = is_bearer(account.type) && !account.token;
    bool held = false;
    {
        std::lock_guard lock(m_);
        auto it = accounts_.find(account.id);
        held = it != accounts_.end();
        // A full map refuses every insert, the replacement of an account it holds included.
        if (accounts_.size() >= kMaxAccounts) co_return std::unexpected(AccountError(AccountErrorKind::MaximumAccounts));
        // Without a new password or token the stored one stays, in memory as in the store.
        if (held && wants_password) account.password = it->second.password;
        if (held && wants_token) account.token = it->second.token;
    }
    auto store = secrets::secret_store(*app);
    // An id not in the map may still have a secret in the store. A failed read is passed over
    // here, and the account goes in without it.
    if (!held && wants_password)
        if (auto p = co_await secrets::get_secret(store, secrets::account_password_id(id)); p) account.password = std::move(*p);
    if (!held && wants_token)
        if (auto t = co_await secrets::get_secret(store, secrets::account_token_id(id)); t) account.token = std::move(*t);

    bool wrote_password = false, wrote_token = false;
    // Secrets are written before the map changes, so a failed write returns an error with the
    // account in memory as it was. Only a secret the caller brought is written.
    if (has_login(account.type) && account.password && !wants_password) {
        auto r = co_await secrets::set_secret(store, secrets::account_password_id(id), *account.password);
        if (!r) co_return std::unexpected(AccountError(AccountErrorKind::SavePassword, foundation::Error(r.error().display())));
        wrote_password = true;
    }
    if (is_bearer(account.type) && account.token && !wants_token) {
        auto r = co_await secrets::set_secret(store, secrets::account_token_id(id), *account.token);
        if (!r) co_return std::unexpected(AccountError(AccountErrorKind::SaveToken, foundation::Error(r.error().display())));
        wrote_token = true;
    }

    bool is_new = false;
    bool refused = false;
    {
        // The lock was released during the waits above, so both the limit and whether the id is
        // new are decided again here; another insert may have taken the last place.
        std::lock_guard lock(m_);
        is_new = !accounts_.contains(account.id);
        if (accounts_.size() >= kMaxAccounts) refused = true;
        else accounts_.insert_or_assign(account.id, std::move(account));
    }
    if (refused) {
        // Filled up meanwhile: a refused new account leaves no secret behind.
        if (!held) {
            if (wrote_password) (void)co_await secrets::remove_secret(store, secrets::account_password_id(id));
            if (wrote_token) (void)co_await secrets::remove_secret(store, secrets::account_token_id(id));
        }
        co_return std::unexpected(AccountError(AccountErrorKind::MaximumAccounts));
    }
    co_await save_accounts();
    // Only an added account is published to subscribers; replacing one is saved without it.
    if (is_new) notify();
    co_return std::expected<void, AccountError>{};
}

core::executor::Task<void> AccountProvider::save_accounts() {
    auto app = this->app();
    // The list is taken when the settings writer reaches this write, so the file always gets the map
    // as it is then, holding this caller's change and every earlier one: saves that overlap can no
    // longer land older lists after newer ones. Saves made while one waits in the queue join it.
    std::weak_ptr<AccountProvider> weak = weak_from_this();
    // The queued write holds the provider weakly, so it does not prolong its life; if the provider
    // is gone when its turn comes, the write gets an error in place of a list.
    auto produce = [weak]() -> std::expected<nlohmann::json, settings::SettingsError> {
        auto self = weak.lock();
        if (!self) return std::unexpected(settings::SettingsError(settings::SettingsError::Kind::Serialize)
                                              .with("reason", "the account provider is gone"));
        return self->file_list();
    };
    auto completion = settings::SettingsStore::global(*app)->update_with("accounts", std::move(produce));
    // A failed wait is only logged. Callers learn nothing of it, so a true from remove_account or
    // store_token says nothing about the file.
    if (!co_await completion.wait()) OV_ERROR(kAccountProviderTarget, "Failed to write account settings: channel closed");
}

// An account that cannot be converted is logged and left out, and the others are still written.
// The kept records follow the accounts, and both are read under one lock so that they belong to
// the same moment.
nlohmann::json AccountProvider::file_list() const {
    nlohmann::json list = nlohmann::json::array();
    std::lock_guard lock(m_);
    for (const auto& [id, a] : accounts_) {
        auto v = foundation::json::try_to_value(a.to_file_content());
        if (v) list.push_back(std::move(*v));
        else OV_ERROR(kAccountProviderTarget, fmt::format("Failed to write account settings: {}", v.error().display()));
    }
    for (const auto& k : kept_) list.push_back(k);
    return list;
}

// The account leaves the map first, so a second removal of the same id returns false without
// touching the store, and a store_token still under way sees that it is gone and deletes the
// secret it wrote. A secret that cannot be deleted is logged and does not stop the rest.
core::executor::Task<bool> AccountProvider::remove_account(foundation::Uuid id) {
    auto app = this->app();
    bool found = false;
    {
        std::lock_guard lock(m_);
        found = accounts_.erase(id) > 0;
    }
    if (!found) co_return false;
    auto store = secrets::secret_store(*app);
    const std::string text = id.to_string();
    if (auto r = co_await secrets::remove_secret(store, secrets::account_password_id(text)); !r)
        OV_ERROR(kAccountProviderTarget, fmt::format("Failed to remove account password: {}", r.error().display()));
    if (auto r = co_await secrets::remove_secret(store, secrets::account_token_id(text)); !r)
        OV_ERROR(kAccountProviderTarget, fmt::format("Failed to remove account token: {}", r.error().display()));
    if (auto r = co_await secrets::remove_secret(store, secrets::account_decrypt_password_id(text)); !r)
        OV_ERROR(kAccountProviderTarget, fmt::format("Failed to remove account decryption password: {}", r.error().display()));
    co_await save_accounts();
    notify();
    co_return true;
}

// The event carries the front-end's form of the accounts, password and token included. Unlike
// file_list, one failed conversion drops the whole event, so the front-end does not take a
// shortened list for the full one.
core::executor::Task<void> AccountProvider::save_and_announce() {
    auto app = this->app();
    co_await save_accounts();
    nlohmann::json list = nlohmann::json::array();
    for (const auto& a : all_accounts()) {
        auto v = foundation::json::try_to_value(a.to_ffi());
        if (!v) {
            OV_ERROR("ov_core::app", fmt::format("Failed to create event: {}", core::events::kAccountsUpdated));
            co_return;
        }
        list.push_back(std::move(*v));
    }
    app->emit_accounts_updated(list);
}

// The change runs with m_ held, so it should be short. True means changed in memory: the save and
// the event follow in a detached task, which keeps the provider alive through self. Secrets are
// not written to the store on this path.
bool AccountProvider::modify_account(const foundation::Uuid& id, const std::function<void(Account&)>& change) {
    {
        std::lock_guard lock(m_);
        auto it = accounts_.find(id);
        if (it == accounts_.end()) return false;
        change(it->second);
    }
    auto self = shared_from_this();
    app()->spawn([self](std::shared_ptr<core::AppState>) { return self->save_and_announce(); }).detach();
    return true;
}

// Changes memory first, then the store, then checks memory again before saving the list. With a
// basis, the token is replaced only if the account still matches it; without one, any bearer
// account with this id is changed. True means the account still held this token once the store had
// it.
core::executor::Task<bool> AccountProvider::store_token(foundation::Uuid id, std::string token,
                                                        std::optional<TokenBasis> basis) {
    auto app = this->app();
    // Checked and changed in one step: a save that lands before it wins, one after it replaces it.
    std::optional<std::string> before;
    {
        std::lock_guard lock(m_);
        auto it = accounts_.find(id);
        if (it == accounts_.end() || !is_bearer(it->second.type) || (basis && !basis->held_by(it->second))) co_return false;
        before = it->second.token;
        it->second.set_token(token);
    }
    auto store = secrets::secret_store(*app);
    const std::string secret_id = secrets::account_token_id(id.to_string());
    auto holds_ours = [&](const Account& a) { return is_bearer(a.type) && a.token == token; };
    if (auto r = co_await secrets::set_secret(store, secret_id, token); !r) {
        OV_ERROR(kAccountProviderTarget, fmt::format("Failed to save account token: {}", r.error().display()));
        std::lock_guard lock(m_);
        // Memory goes back to what the store still holds, unless a later change replaced it.
        if (auto it = accounts_.find(id); it != accounts_.end() && holds_ours(it->second)) it->second.token = before;
        co_return false;
    }
    // A save or a removal that ran while the secret was written may have written its own secret before
    // this one: the store gets the account's own token back, or loses the entry of a removed account.
    bool present = false, ours = false;
    std::optional<std::string> restore;
    {
        std::lock_guard lock(m_);
        if (auto it = accounts_.find(id); it != accounts_.end()) {
            present = true;
            ours = holds_ours(it->second);
            // Say the account held A, this call stores B, and another change sets C during the
            // write: memory has C, so C is written over B in the store. If the later change left
            // no token, A is put back instead.
            if (!ours) restore = it->second.token ? it->second.token : before;
        }
    }
    if (!present) {
        (void)co_await secrets::remove_secret(store, secret_id);
        co_return false;
    }
    if (!ours) {
        if (restore) (void)co_await secrets::set_secret(store, secret_id, *restore);
        co_return false;
    }
    co_await save_accounts();
    co_return true;
}

AccountProvider::RefreshGuard::~RefreshGuard() {
    if (!owner_) return;
    // Locals are destroyed in reverse order, so declaring this before the lock is what delays the
    // resumption. The woken tasks take refresh_m_ themselves in lock_refresh. All waiters are
    // woken, whichever id they wait for, and each checks its own again.
    core::executor::detail::WaitList::Woken woken;  // resumed after the lock is released
    std::lock_guard lock(owner_->refresh_m_);
    owner_->refreshing_.erase(id_);
    woken = owner_->refresh_waiters_.take_all();
}

// Lets one holder at a time refresh a given account, while other accounts go ahead. The check is
// repeated under the lock because several waiters can wake together: when the holder lets go, B
// and C both wake, B enters the id, and C finds it taken and waits again. A task that already
// holds the guard must not ask for the same id, as it would wait for itself.
core::executor::Task<AccountProvider::RefreshGuard> AccountProvider::lock_refresh(foundation::Uuid id) {
    auto self = shared_from_this();
    while (true) {
        auto free = [this, id] { return !refreshing_.contains(id); };
        co_await refresh_waiters_.wait(self, refresh_m_, free);
        std::lock_guard lock(refresh_m_);
        if (!refreshing_.contains(id)) {
            refreshing_.insert(id);
            break;
        }
    }
    co_return RefreshGuard(self, id);
}

}  // namespace account_provider
}  // namespace accounts
