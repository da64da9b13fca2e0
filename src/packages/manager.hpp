#pragma once
// The packages inbox's long-lived object: one inbox per "nmx" and "enterprise" account, the polling
// task that checks them all every `package_check_interval` seconds (restarted when the setting
// changes), the inbox set kept in step with the account list, and the checks the user asks for.
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "accounts/account_provider.hpp"
#include "core/executor.hpp"
#include "packages/inbox.hpp"
#include "packages/transfer_start.hpp"

namespace core {
class AppState;
}

namespace packages {

// In its own namespace so that its registry name reads "packages::manager::PackageInboxManager".
namespace manager {

inline constexpr std::string_view kManagerTarget = "packages::manager";

class PackageInboxManager {
public:
    PackageInboxManager(std::uint64_t interval_secs,
                        std::unordered_map<foundation::Uuid, std::shared_ptr<PackageInbox>, accounts::UuidHash> inboxes)
        : interval_secs_(interval_secs), inboxes_(std::move(inboxes)) {}

    // Start-up: the inboxes of the current accounts, the polling task, the registration and the two
    // listeners (user settings, account list). Nothing is checked before the first interval.
    static std::shared_ptr<PackageInboxManager> start(const std::shared_ptr<core::AppState>& app);
    // Exit: looks the manager up inside the span "shutdown"; nothing is cancelled.
    static void shutdown(const std::shared_ptr<core::AppState>& app, bool reset);
    static std::shared_ptr<PackageInboxManager> global(const core::AppState& app);

    void start_polling(const std::shared_ptr<core::AppState>& app);
    static void check_all(const std::shared_ptr<core::AppState>& app);
    static void check_inbox(const std::shared_ptr<core::AppState>& app, const foundation::Uuid& account_id);
    static void on_settings_changed(const std::shared_ptr<core::AppState>& app);
    static void update_inboxes(const std::shared_ptr<core::AppState>& app);

    std::uint64_t interval_secs() const;
    std::shared_ptr<PackageInbox> inbox(const foundation::Uuid& account_id) const;
    std::size_t inbox_count() const;

private:
    mutable std::mutex timer_m_;
    core::executor::JoinHandle<void> timer_;
    mutable std::mutex interval_m_;
    std::uint64_t interval_secs_;
    mutable std::mutex inboxes_m_;
    std::unordered_map<foundation::Uuid, std::shared_ptr<PackageInbox>, accounts::UuidHash> inboxes_;
};

}  // namespace manager

using manager::PackageInboxManager;

}  // namespace packages
