/*
 * Connects the sync manager's issue interface to the application's issue store. Raising and
 * clearing build the same key from the session name and the sync kind, so a clear removes just
 * what a raise under that name left.
 */
#include "app/sync_issues.hpp"

#include "app_issues/app_issues.hpp"
#include "core/app_state.hpp"
#include "sync/manager.hpp"

namespace app {

namespace {

app_issues::IssueKey key_of(const std::string& name) { return app_issues::IssueKey::of(name, app_issues::kSyncIssue); }

class StoreSyncIssues final : public ov::sync::SyncIssues {
public:
    void clear(const std::shared_ptr<core::AppState>& app, const std::string& name) override {
        auto store = app_issues::AppIssues::global(*app);
        store->remove_matching(key_of(name));
        // Published whether or not anything was removed.
        store->publish();
    }
    void raise(const std::shared_ptr<core::AppState>& app, const std::string& name, const std::string& text,
               const foundation::Uuid& account_id) override {
        auto issue = app_issues::AppIssue::create(std::string(app_issues::kSyncMessage));
        issue.secondary_message = text;
        // add() drops an earlier issue with this key and publishes by itself, so repeated failures
        // of one session leave one entry.
        app_issues::AppIssues::add(*app, key_of(name), std::move(issue).with_metadata("account_id", account_id));
    }
};

}  // namespace

std::shared_ptr<ov::sync::SyncIssues> sync_issue_store() { return std::make_shared<StoreSyncIssues>(); }

}  // namespace app
