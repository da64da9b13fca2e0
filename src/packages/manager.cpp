/*
 * Keeps one inbox per eligible account and runs a background loop that checks them all at a
 * configured interval. Start-up builds the inbox map, spawns the loop, registers the manager and
 * then subscribes to settings and account changes. The callbacks and the loop find the manager
 * again through the application's registry, so none of them holds it between runs. Timer handle,
 * interval and inbox map each have their own mutex, and the methods here release one before taking
 * the next.
 */
#include "packages/manager.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "core/app_state.hpp"
#include "foundation/deadline.hpp"
#include "telemetry/telemetry.hpp"
#include "user_settings/user_settings_store.hpp"

namespace packages::manager {

namespace {

using core::executor::Task;

// The polling task. It holds the application only for a pass: a task that kept it while waiting
// would keep every registered object alive past the end of the runtime, and the program would not exit.
Task<void> run_timer(std::weak_ptr<core::AppState> weak, std::uint64_t interval_secs) {
    // The wait comes first, and the interval is fixed for the life of the task, so a changed
    // setting needs a new task.
    while (true) {
        co_await core::executor::sleep(foundation::saturating_seconds(interval_secs));
        auto app = weak.lock();
        if (!app) co_return;
        PackageInboxManager::check_all(app);
    }
}

// Decides in update_inboxes which accounts keep an inbox; start leaves that choice to
// PackageInbox::create.
bool has_inbox(accounts::AccountType t) {
    return t == accounts::AccountType::Nmx || t == accounts::AccountType::Enterprise;
}

}  // namespace

std::shared_ptr<PackageInboxManager> PackageInboxManager::start(const std::shared_ptr<core::AppState>& app) {
    std::unordered_map<foundation::Uuid, std::shared_ptr<PackageInbox>, accounts::UuidHash> inboxes;
    for (const auto& account : accounts::AccountProvider::global(*app)->all_accounts())
        if (auto inbox = PackageInbox::create(account)) inboxes.insert_or_assign(account.id, std::move(*inbox));
    const std::uint64_t interval = user_settings::UserSettingsStore::global(*app)->get().package_check_interval;
    auto manager = std::make_shared<PackageInboxManager>(interval, std::move(inboxes));
    manager->start_polling(app);
    // Registered before the two subscriptions, because their callbacks look the manager up with
    // global().
    app->insert_global<PackageInboxManager>(manager);
    auto settings = app->subscribe<user_settings::UserSettingsStore>([](const std::shared_ptr<core::AppState>& a) {
        on_settings_changed(a);
        return true;
    });
    settings.activate();
    auto accounts_list = app->subscribe<accounts::AccountProvider>([](const std::shared_ptr<core::AppState>& a) {
        update_inboxes(a);
        return true;
    });
    accounts_list.activate();
    return manager;
}

void PackageInboxManager::shutdown(const std::shared_ptr<core::AppState>& app, bool) {
    telemetry::Span span(telemetry::Level::Info, kPackagesTarget, "shutdown");
    auto entered = span.enter();
    (void)global(*app);
}

std::shared_ptr<PackageInboxManager> PackageInboxManager::global(const core::AppState& app) {
    return app.require_global<PackageInboxManager>();
}

// Spawns the loop without stopping an earlier one, so a caller that restarts polling must abort
// the old task first, as on_settings_changed does.
void PackageInboxManager::start_polling(const std::shared_ptr<core::AppState>& app) {
    std::uint64_t interval = 0;
    {
        std::lock_guard lock(interval_m_);
        interval = interval_secs_;
    }
    std::weak_ptr<core::AppState> weak = app->strong();
    auto handle = core::executor::spawn(run_timer(std::move(weak), interval));
    std::lock_guard lock(timer_m_);
    timer_ = std::move(handle);  // a handle left here is released without cancelling its task
}

void PackageInboxManager::check_all(const std::shared_ptr<core::AppState>& app) {
    auto manager = global(*app);
    // Held for the whole pass: the map cannot change under the loop, and since the mutex is not
    // recursive, check() must not call back on this thread into a method that locks it.
    std::lock_guard lock(manager->inboxes_m_);
    for (auto& [id, inbox] : manager->inboxes_) inbox->check(app, false);
}

// An account without an inbox is passed over silently.
void PackageInboxManager::check_inbox(const std::shared_ptr<core::AppState>& app, const foundation::Uuid& account_id) {
    auto manager = global(*app);
    std::lock_guard lock(manager->inboxes_m_);
    auto it = manager->inboxes_.find(account_id);
    if (it != manager->inboxes_.end()) it->second->check(app, true);
}

void PackageInboxManager::on_settings_changed(const std::shared_ptr<core::AppState>& app) {
    const std::uint64_t interval = user_settings::UserSettingsStore::global(*app)->get().package_check_interval;
    auto manager = global(*app);
    {
        std::lock_guard lock(manager->interval_m_);
        // Other settings changes end here, with the running wait undisturbed. Going from 300 to
        // 600 stores 600 and starts a full new wait of 600 seconds, whatever part of the old one
        // had passed. Comparing and storing under one lock lets only one of two simultaneous
        // notifications restart the timer.
        if (interval == manager->interval_secs_) return;
        manager->interval_secs_ = interval;
    }
    OV_INFO(kManagerTarget, fmt::format("Package polling interval changed[{}s], restarting timer", interval));
    {
        std::lock_guard lock(manager->timer_m_);
        // Dropping the handle alone would leave the old loop running beside the new one, and every
        // inbox would be checked by both.
        manager->timer_.abort();
        manager->timer_ = {};
    }
    // Called after the lock is released, since start_polling takes the same mutex.
    manager->start_polling(app);
}

// Brings the map in line with the account list: with inboxes for A and B and accounts B and C, A
// is erased, B keeps its object and C gets a new one.
void PackageInboxManager::update_inboxes(const std::shared_ptr<core::AppState>& app) {
    OV_INFO(kManagerTarget, "Updating inboxes from account changes");
    std::vector<accounts::Account> kept;
    std::unordered_set<foundation::Uuid, accounts::UuidHash> ids;
    for (auto& account : accounts::AccountProvider::global(*app)->all_accounts()) {
        if (!has_inbox(account.type)) continue;
        // The id is stored before the account is moved from.
        ids.insert(account.id);
        kept.push_back(std::move(account));
    }
    auto manager = global(*app);
    std::lock_guard lock(manager->inboxes_m_);
    std::erase_if(manager->inboxes_, [&](const auto& entry) { return !ids.contains(entry.first); });
    for (const auto& account : kept) {
        // An inbox that exists is not rebuilt, so whatever state it has gathered survives the
        // update.
        if (manager->inboxes_.contains(account.id)) continue;
        auto inbox = PackageInbox::create(account);
        if (!inbox) continue;
        OV_INFO(kManagerTarget, fmt::format("Adding new package inbox[{}]", account.id.to_string()));
        manager->inboxes_.emplace(account.id, std::move(*inbox));
    }
}

std::uint64_t PackageInboxManager::interval_secs() const {
    std::lock_guard lock(interval_m_);
    return interval_secs_;
}

// Returns null for an unknown account. The shared pointer stays valid for the caller even if
// update_inboxes erases the entry afterwards.
std::shared_ptr<PackageInbox> PackageInboxManager::inbox(const foundation::Uuid& account_id) const {
    std::lock_guard lock(inboxes_m_);
    auto it = inboxes_.find(account_id);
    return it == inboxes_.end() ? nullptr : it->second;
}

std::size_t PackageInboxManager::inbox_count() const {
    std::lock_guard lock(inboxes_m_);
    return inboxes_.size();
}

}  // namespace packages::manager
