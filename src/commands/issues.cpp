// The front-end's window is up, and the user clears the issues.
#include "app_issues/app_issues.hpp"
#include "commands/bodies.hpp"
#include "core/app_state.hpp"
#include "db/database.hpp"

namespace commands::issues {

core::executor::Task<Answer> window_ready(App app, Args) {
    // A database that fell back to memory is shown again at every start of the window.
    if (db::DATABASE_FALLBACK.load())
        app_issues::AppIssues::add(*app, app_issues::IssueKey::app(app_issues::kDatabaseIssue),
                                   app_issues::AppIssue::create(std::string(app_issues::kDatabaseMessage)));
    app_issues::AppIssues::global(*app)->publish();
    co_return ok_null();
}

core::executor::Task<Answer> dismiss_app_issues(App app, Args) {
    auto store = app_issues::AppIssues::global(*app);
    store->clear();
    store->publish();
    co_return ok_null();
}

}  // namespace commands::issues
