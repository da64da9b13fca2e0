/*
 * Keeps the issues in a vector guarded by a mutex and announces them to the front-end as one JSON
 * event. Adding an issue removes those with an equal key, appends the new one and publishes.
 * Publishing copies the list under the lock, then sorts and serializes the copy without it.
 * Removing and clearing do not publish, so their callers have to do it.
 */
#include "app_issues/app_issues.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/app_state.hpp"
#include "core/events.hpp"
#include "telemetry/telemetry.hpp"

namespace app_issues {

namespace {

// Quotes and escapes through JSON, so a quote or newline inside the text cannot break the debug
// line; dump() throws on text that is not UTF-8.
std::string dq(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

}  // namespace

std::string_view source_text(IssueSource s) noexcept { return s == IssueSource::App ? "APP" : "ACCOUNT"; }

std::string rfc3339(Timestamp t) {
    using namespace std::chrono;
    // floor rounds towards the past, so the time of day is never negative: one nanosecond before
    // 1970 gives 1969-12-31 and 23:59:59.999999999.
    auto day = floor<days>(t);
    year_month_day ymd{day};
    hh_mm_ss<nanoseconds> tod{t - day};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                  tod.hours().count(), tod.minutes().count(), tod.seconds().count());
    const auto ns = tod.subseconds().count();
    if (ns != 0) {
        // The coarsest unit is tried first: 120'000'000 ns gives ".120", 1'500'000 ns gives
        // ".001500" and 1'500 ns gives ".000001500".
        if (ns % 1'000'000 == 0) out += fmt::format(".{:03}", ns / 1'000'000);
        else if (ns % 1'000 == 0) out += fmt::format(".{:06}", ns / 1'000);
        else out += fmt::format(".{:09}", ns);
    }
    return out + "Z";
}

AppIssue AppIssue::create(std::string primary_message) {
    AppIssue issue;
    issue.primary_message = std::move(primary_message);
    issue.created_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    return issue;
}

void AppIssue::log_metadata_failure(const std::string& key, const std::string& error) {
    OV_ERROR("app_issues::issue", "Failed to serialize issue metadata", telemetry::field("key", key),
             telemetry::field("error", error));
}

std::string AppIssue::debug() const {
    std::string meta;
    for (const auto& [k, v] : metadata) meta += (meta.empty() ? "" : ", ") + dq(k) + ": " + v.dump();
    return fmt::format("AppIssue {{ source: {}, primary_message: {}, secondary_message: {}, metadata: {{{}}}, created_at: {} }}",
                       source == IssueSource::App ? "App" : "Account", dq(primary_message),
                       secondary_message ? "Some(" + dq(*secondary_message) + ")" : std::string("None"), meta,
                       rfc3339(created_at));
}

nlohmann::ordered_json AppIssue::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["created_at"] = rfc3339(created_at);
    if (!metadata.empty()) {
        nlohmann::ordered_json m = nlohmann::ordered_json::object();
        for (const auto& [k, v] : metadata) m[k] = nlohmann::ordered_json::parse(v.dump());
        j["metadata"] = std::move(m);
    }
    j["primary_message"] = primary_message;
    // Unlike the metadata, a missing secondary message is still written, as null.
    j["secondary_message"] = secondary_message ? nlohmann::ordered_json(*secondary_message) : nlohmann::ordered_json(nullptr);
    j["source"] = std::string(source_text(source));
    return j;
}

void AppIssues::start(const std::shared_ptr<core::AppState>& app) {
    app->insert_global(std::make_shared<AppIssues>(app));
}

std::shared_ptr<AppIssues> AppIssues::global(const core::AppState& app) { return app.require_global<AppIssues>(); }

void AppIssues::add(const core::AppState& app, const IssueKey& key, AppIssue issue) {
    auto store = global(app);
    OV_DEBUG(kTarget, "Showing app issue: " + issue.debug());
    // Has to run before the block below takes m_: it locks the same mutex, which is not recursive.
    store->remove_matching(key);
    {
        std::lock_guard l(store->m_);
        store->issues_.emplace_back(key, std::move(issue));
    }
    store->publish();
}

void AppIssues::remove_matching(const IssueKey& key) {
    std::lock_guard l(m_);
    std::erase_if(issues_, [&](const auto& p) { return p.first == key; });
}

void AppIssues::clear() {
    std::lock_guard l(m_);
    issues_.clear();
}

std::vector<AppIssue> AppIssues::issues() const {
    std::lock_guard l(m_);
    std::vector<AppIssue> out;
    out.reserve(issues_.size());
    for (const auto& [k, i] : issues_) out.push_back(i);
    return out;
}

void AppIssues::publish() {
    auto list = issues();
    // Only the copy is sorted. An issue created earlier but added later comes first in the event,
    // yet stays last in the store.
    std::stable_sort(list.begin(), list.end(), [](const AppIssue& a, const AppIssue& b) { return a.created_at < b.created_at; });
    // The application holds this store, so the store refers back only weakly; once the application
    // is gone there is nobody to tell.
    auto app = app_.lock();
    if (!app) return;
    app->emit_built(core::events::kIssuesUpdated, [&] {
        nlohmann::ordered_json arr = nlohmann::ordered_json::array();
        for (const auto& i : list) arr.push_back(i.to_json());
        nlohmann::ordered_json payload = nlohmann::ordered_json::object();
        payload["issues"] = std::move(arr);
        return payload;
    });
}

}  // namespace app_issues
