/*
 * Runs an inbox's package check from the request to the recorded outcome. check() claims the busy
 * flag and spawns a task; check_for_new_packages() reads the settings, asks the back end, prepares
 * the whole batch of specifications and only then starts the transfers. The task gives up the busy
 * flag before it writes the outcome to the issue list, the account and the status. One mutex
 * guards the status and another the busy flag with the task handle, and neither is held across an
 * await. The time helpers serve the status payload, the stored download date and the suffixes that
 * keep destinations apart.
 */
#include "packages/inbox.hpp"

#include <ctime>
#include <filesystem>
#include <unordered_set>

#include <fmt/format.h>

#include "accounts/account_provider.hpp"
#include "app_issues/app_issues.hpp"
#include "core/app_state.hpp"
#include "core/join_all.hpp"
#include "packages/automation.hpp"
#include "packages/transfer_start.hpp"
#include "telemetry/telemetry.hpp"

namespace packages {

namespace {

using core::executor::Task;
using transfer_exports::TransferSpec;
namespace fs = std::filesystem;

// std::tm ends at whole seconds, so the rest is kept beside it, from 0 to 999,999,999.
struct CivilTime {
    std::tm tm{};
    std::int64_t nanos = 0;
};

// The broken-down time of `t` shifted by `offset` (UTC fields of the shifted instant).
CivilTime civil(std::chrono::sys_time<std::chrono::nanoseconds> t, std::chrono::seconds offset) {
    using namespace std::chrono;
    auto shifted = t + offset;
    // floor, not a truncating cast: half a second before 1970 gives second -1 and 500,000,000 ns,
    // where truncation would leave a negative fraction.
    auto secs = floor<seconds>(shifted);
    CivilTime c;
    c.nanos = (shifted - secs).count();
    std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
    // The offset is already added, so the UTC conversion is the right one; a local conversion
    // would apply the zone twice.
    gmtime_r(&tt, &c.tm);
    return c;
}

// Picks the shortest of the three widths that loses nothing: 120,000,000 ns gives ".120",
// 1,500,000 ns gives ".001500" and 1,500 ns gives ".000001500".
std::string fraction(std::int64_t nanos) {
    if (nanos == 0) return {};
    if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
    if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
    return fmt::format(".{:09}", nanos);
}

// Years outside 0 to 9999 carry a sign: 12025 gives "+12025" and -5 gives "-0005".
std::string year_text(int year) {
    if (year >= 0 && year <= 9999) return fmt::format("{:04}", year);
    return fmt::format("{}{:04}", year < 0 ? "-" : "+", year < 0 ? -year : year);
}

// The local time now as "%Y-%m-%d-%H-%M-%S-%3f".
std::string unique_suffix_time() {
    LocalTime now = LocalTime::now();
    CivilTime c = civil(now.at, now.offset);
    // tm_year counts from 1900 and tm_mon from 0, hence the additions. Milliseconds are cut, not
    // rounded: 42,900,000 ns gives "042".
    return fmt::format("{}-{:02}-{:02}-{:02}-{:02}-{:02}-{:03}", year_text(c.tm.tm_year + 1900), c.tm.tm_mon + 1, c.tm.tm_mday,
                       c.tm.tm_hour, c.tm.tm_min, c.tm.tm_sec, c.nanos / 1'000'000);
}

std::string strip_leading_separators(std::string_view s) {
    const auto first = s.find_first_not_of("/\\");
    // A text of separators only gives the empty text; without the npos case substr would throw.
    return std::string(first == std::string_view::npos ? std::string_view() : s.substr(first));
}

// Looks in the batch's own names first, which saves a file system query. The leading separators go
// because joining a path with an absolute one would discard `root`.
bool taken(const fs::path& root, const std::string& name, const std::unordered_set<std::string>& names) {
    if (names.contains(name)) return true;
    std::error_code ec;
    // Any entry (or an error reading it) counts as there only when its metadata can be read.
    const auto st = fs::status(root / strip_leading_separators(name), ec);
    return !ec && fs::exists(st);
}

// Marks, folder and first destination of one specification.
void prepare_one(TransferSpec& spec, const std::optional<std::string>& folder, bool overwrite,
                 std::unordered_set<std::string>& names) {
    spec.create_dir = true;
    if (spec.tags) {
        auto orvane = spec.tags->find("orvane");
        if (orvane != spec.tags->end() && orvane->second.is_object()) {
            auto& o = orvane->second;
            auto desktop = o.find("desktop");
            if (desktop == o.end()) desktop = o.emplace("desktop", nlohmann::json::object()).first;
            // An existing "desktop" that is no object stays as it is, since indexing a string or
            // number by key throws. Packages without an "orvane" object get no marks.
            if (desktop->is_object()) (*desktop)["automated"] = true;
            auto ui = o.find("orvane_ui");
            if (ui != o.end() && ui->is_object()) ui->erase("transfer_id");
        }
    }
    // Must be set before the unique name is sought, which looks under this root.
    spec.destination_root = folder;
    // With overwrite the destination keeps its name even if it exists, and nothing is added to
    // `names`.
    if (overwrite || spec.paths.empty()) return;
    make_first_destination_unique(spec, names);
}

// Skipped ends the check without touching the account, the issues or the status.
enum class Outcome { Skipped, Succeeded, Failed };

// The check task holds its inbox for its whole life.
Task<void> run_check(std::shared_ptr<PackageInbox> inbox, std::shared_ptr<core::AppState> app, bool user_requested) {
    // The member coroutine itself holds only a plain `this`; the shared pointer in this frame is
    // what keeps it valid across suspensions.
    co_await inbox->check_for_new_packages(std::move(app), user_requested);
}

}  // namespace

// ------------------------------------------------------------------ times

LocalTime LocalTime::now() {
    using namespace std::chrono;
    LocalTime t;
    t.at = time_point_cast<nanoseconds>(system_clock::now());
    // to_time_t takes the clock's own duration, which may be coarser than nanoseconds, hence the
    // cast back.
    std::time_t tt = system_clock::to_time_t(system_clock::time_point(duration_cast<system_clock::duration>(t.at.time_since_epoch())));
    std::tm local{};
    localtime_r(&tt, &local);
    // The offset belongs to this very moment, daylight saving included, so it must be stored with
    // the time rather than looked up later.
    t.offset = seconds(local.tm_gmtoff);
    return t;
}

std::string LocalTime::text() const {
    CivilTime c = civil(at, offset);
    std::string out = fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}{}", year_text(c.tm.tm_year + 1900), c.tm.tm_mon + 1,
                                  c.tm.tm_mday, c.tm.tm_hour, c.tm.tm_min, c.tm.tm_sec, fraction(c.nanos));
    if (offset.count() == 0) return out + "Z";
    // The sign is written separately, so the division works on the absolute value: -12,600 s is
    // 210 minutes and gives "-03:30". Odd seconds of an offset are dropped.
    const auto minutes = std::abs(offset.count()) / 60;
    return out + fmt::format("{}{:02}:{:02}", offset.count() < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string download_date_text(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // A zero offset leaves the fields in UTC. The fraction has three digits even when it is zero,
    // unlike LocalTime::text().
    CivilTime c = civil(time_point_cast<nanoseconds>(t), seconds(0));
    return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year_text(c.tm.tm_year + 1900), c.tm.tm_mon + 1, c.tm.tm_mday,
                       c.tm.tm_hour, c.tm.tm_min, c.tm.tm_sec, c.nanos / 1'000'000);
}

std::string_view InboxStatus::text() const noexcept {
    switch (state) {
        case State::Idle: return "idle";
        case State::Checking: return "checking";
        case State::Downloading: return "downloading";
        case State::Errored: return "errored";
    }
    return "idle";
}

// ------------------------------------------------------------------ inbox

std::expected<std::shared_ptr<PackageInbox>, foundation::Error> PackageInbox::create(const accounts::Account& account) {
    std::shared_ptr<const InboxBackend> backend;
    if (account.type == accounts::AccountType::Nmx) backend = std::make_shared<NmxInboxBackend>();
    else if (account.type == accounts::AccountType::Enterprise) backend = std::make_shared<EnterpriseInboxBackend>();
    else return std::unexpected(foundation::Error(fmt::format("Unsupported inbox: {}", accounts::display_name(account.type))));
    // The inbox has to be owned by a shared_ptr, because check() calls shared_from_this(), which
    // throws on an object that is not.
    return std::make_shared<PackageInbox>(std::move(backend), account.id);
}

// Returns a copy made under the lock, so state, message and times belong together.
InboxStatus PackageInbox::status() const {
    std::lock_guard lock(status_m_);
    return status_;
}

// Turns false before the final status is set, so an inbox that is no longer busy can briefly still
// report "checking" or "downloading".
bool PackageInbox::busy() const {
    std::lock_guard lock(task_m_);
    return busy_;
}

void PackageInbox::check(const std::shared_ptr<core::AppState>& app, bool user_requested) {
    {
        std::lock_guard lock(task_m_);
        if (busy_) {
            OV_INFO(kInboxTarget, fmt::format("Inbox[{}] currently polling, skipping", account_id_.to_string()));
            return;
        }
        // Busy before the task exists: a task that ends at once clears it after this.
        busy_ = true;
    }
    // Spawned outside the lock, since the task takes the same non-recursive mutex when it
    // finishes.
    auto handle = core::executor::spawn(run_check(shared_from_this(), app->strong(), user_requested));
    std::lock_guard lock(task_m_);
    // A task that has already ended has cleared the flag, and its handle is then not kept.
    if (busy_) task_ = std::move(handle);
}

void PackageInbox::set_status(core::AppState& app, InboxStatus status) {
    {
        std::lock_guard lock(status_m_);
        status_ = std::move(status);
    }
    // The lock must be gone by now: building the payload calls status(), which locks the same
    // mutex.
    emit_status(app);
}

nlohmann::ordered_json PackageInbox::status_payload() const {
    // One snapshot serves all fields, so a change meanwhile cannot mix two states in one payload.
    InboxStatus s = status();
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["account_id"] = account_id_.to_string();
    payload["status"] = std::string(s.text());
    if (s.state == InboxStatus::State::Idle && s.last_checked) payload["last_checked"] = s.last_checked->text();
    if (s.state == InboxStatus::State::Downloading) payload["packages"] = s.packages;
    if (s.state == InboxStatus::State::Errored) {
        nlohmann::ordered_json error = nlohmann::ordered_json::object();
        error["message"] = s.message;
        error["at"] = s.at.text();
        payload["error"] = std::move(error);
    }
    return payload;
}

void PackageInbox::emit_status(core::AppState& app) const {
    // The payload is read when the callable runs, so it shows the status of that moment.
    app.emit_built(kInboxEvent, [this] { return status_payload(); });
}

CheckResult packages_folder_refusal(const std::optional<std::string>& folder) {
    if (auto checked = check_packages_folder(folder); !checked) return std::unexpected(std::move(checked.error()));
    // The empty list only means "go on"; the check replaces it with the back end's answer.
    return CheckResult{};
}

void make_first_destination_unique(TransferSpec& spec, std::unordered_set<std::string>& names) {
    if (spec.paths.empty()) return;
    auto& first = spec.paths.front();
    const std::string base = first.destination ? *first.destination : last_component(first.source);
    const fs::path root = spec.destination_root.value_or("");
    std::string chosen;
    if (!taken(root, base, names)) {
        chosen = base;
    } else {
        // Taken once, so all candidates share the time and differ by the counter alone. The suffix
        // follows the extension: "a.txt" becomes "a.txt_" and the time.
        const std::string time = unique_suffix_time();
        for (int i = 0; i < 50 && chosen.empty(); ++i) {
            std::string candidate = i == 0 ? fmt::format("{}_{}", base, time) : fmt::format("{}_{}_{}", base, time, i);
            if (!taken(root, candidate, names)) chosen = std::move(candidate);
        }
        // Reached when all 50 candidates are taken; this name is not tested again.
        if (chosen.empty()) chosen = fmt::format("{}_{}", base, foundation::Uuid::new_v4().to_string());
    }
    // Nothing of this batch is on disk yet, so the set is what separates two packages that are
    // both named "data": the second one gets the time suffix.
    names.insert(chosen);
    first.destination = std::move(chosen);
}

void strip_leading_destination_separators(TransferSpec& spec) {
    for (auto& p : spec.paths)
        if (p.destination) p.destination = strip_leading_separators(*p.destination);
}

std::expected<void, foundation::Error> prepare_package_specs(std::vector<TransferSpec>& specs,
                                                             const std::optional<std::string>& folder, bool overwrite) {
    // Shared by the whole batch, so that names are unique among its packages too.
    std::unordered_set<std::string> names;
    for (auto& spec : specs) {
        // Destinations are relative to the download folder, also for the unique-name tests.
        strip_leading_destination_separators(spec);
        prepare_one(spec, folder, overwrite, names);
        // The first refusal ends the preparation. No transfer of the batch has been started at
        // this point, so one bad specification holds back all of them.
        if (auto checked = check_package_spec(spec); !checked)
            return std::unexpected(std::move(checked.error()).context("Failed to start package download"));
    }
    return {};
}

Task<std::expected<void, foundation::Error>> PackageInbox::start_package_download(std::shared_ptr<core::AppState> app,
                                                                                  foundation::Uuid account_id,
                                                                                  TransferSpec spec) {
    // The parameters are held by value in the coroutine's frame, so a start does not depend on the
    // list its specification came from.
    auto started = co_await start_package_transfer(std::move(app), account_id, std::move(spec));
    if (!started) co_return std::unexpected(std::move(started.error()).context("Failed to start package download"));
    co_return std::expected<void, foundation::Error>{};
}

Task<void> PackageInbox::check_for_new_packages(std::shared_ptr<core::AppState> app, bool user_requested) {
    // Taken before the back end is asked. It becomes the stored download date, so a package that
    // arrives while the check runs is not older than that date.
    const auto started = std::chrono::system_clock::now();
    const std::string id = account_id_.to_string();
    Outcome outcome = Outcome::Skipped;
    std::optional<foundation::Error> failure;

    auto provider = accounts::AccountProvider::global(*app);
    std::optional<accounts::Account> account = provider->get_account(account_id_);
    std::optional<AutomationSettings> settings;
    if (account && account->automation_settings) {
        auto read = AutomationSettings::from_value(*account->automation_settings);
        if (read) settings = std::move(*read);
        else OV_ERROR(kInboxTarget, fmt::format("Failed to deserialize automation settings: {}", read.error().display()));
    }
    // The provider is not held during the long awaits below; it is fetched anew to record the
    // outcome.
    provider.reset();
    // A user's request overrides only packages_auto_start being false. Without readable settings
    // or with no package operations nothing runs, whoever asks.
    const bool runs = settings && !settings->package_operations.empty() &&
                      (user_requested || settings->packages_auto_start != false);
    if (runs) {
        OV_INFO(kInboxTarget, fmt::format("Checking inbox[{}] for new packages", id));
        set_status(*app, InboxStatus::checking());
        // Downloads into no folder, or a relative one, fail in the transfer list while the check
        // would move the date past their packages: such a check fails before it asks for any.
        auto specs = packages_folder_refusal(settings->packages_local_directory);
        // Each request of the back end ends when its service stalls, and a package server list when its
        // pages stop bringing packages: a check that moves takes as long as it needs.
        if (specs) {
            Task<CheckResult> asked = backend_->check(app, *account);
            specs = co_await std::move(asked);
        }
        if (!specs) {
            outcome = Outcome::Failed;
            failure = std::move(specs.error());
        } else if (specs->empty()) {
            OV_INFO(kInboxTarget, fmt::format("No new packages found for inbox[{}]", id));
            // Finding nothing is a success: the date moves on and an earlier error is cleared.
            outcome = Outcome::Succeeded;
        } else if (auto prepared = prepare_package_specs(*specs, settings->packages_local_directory, settings->overwrite == true);
                   !prepared) {
            outcome = Outcome::Failed;
            failure = std::move(prepared.error());
        } else {
            // The count is taken here, before the specifications are moved into their starts.
            set_status(*app, InboxStatus::downloading(specs->size()));
            // The starts run together; the first to fail ends the wait and the others are dropped.
            std::vector<Task<std::expected<void, foundation::Error>>> starts;
            starts.reserve(specs->size());
            // Leaves `specs` with moved-from elements, which must not be read afterwards.
            for (auto& spec : *specs) starts.push_back(start_package_download(app, account_id_, std::move(spec)));
            auto started_all = co_await core::executor::all_or_first_error(std::move(starts));
            if (started_all) {
                outcome = Outcome::Succeeded;
            } else {
                outcome = Outcome::Failed;
                failure = std::move(started_all.error());
            }
        }
    }

    {
        // This task's own handle goes; a new check may start from here on.
        std::lock_guard lock(task_m_);
        busy_ = false;
        task_ = {};
    }
    if (outcome == Outcome::Skipped) co_return;

    auto provider_now = accounts::AccountProvider::global(*app);
    // Built from the account and the kind of issue, so a later success finds and removes exactly
    // what a failure added.
    const app_issues::IssueKey key = app_issues::IssueKey::of(id, app_issues::kInboxCheckIssue);
    if (outcome == Outcome::Failed) {
        const std::string long_form = failure->long_form();
        OV_ERROR(kInboxTarget, fmt::format("Account[{}] failed to check for packages: {}", id, long_form));
        auto issue = app_issues::AppIssue::create(std::string(app_issues::kInboxCheckMessage));
        issue.source = app_issues::IssueSource::Account;
        issue.secondary_message = long_form;
        app_issues::AppIssues::add(*app, key, std::move(issue).with_metadata("account_id", account_id_));
        // The short form goes to the account and the status, the long form to the log and the
        // issue.
        const std::string text = failure->display();
        provider_now->modify_account(account_id_, [&](accounts::Account& a) {
            if (!a.automation_settings) return;
            // The settings are read again instead of writing back the copy from the start, which
            // would undo changes made during the check. The download date stays as it was, so it
            // does not move past packages whose download failed.
            auto s = AutomationSettings::from_value(*a.automation_settings);
            if (!s) return;
            s->packages_error_data = text;
            a.automation_settings = s->to_value();
        });
        // Comes last, so whoever reacts to the event finds the issue and the account already
        // updated.
        set_status(*app, InboxStatus::errored(text, LocalTime::now()));
    } else {
        OV_INFO(kInboxTarget, fmt::format("Inbox[{}] going idle", id));
        auto issues = app_issues::AppIssues::global(*app);
        issues->remove_matching(key);
        issues->publish();
        const std::string date = download_date_text(started);
        provider_now->modify_account(account_id_, [&](accounts::Account& a) {
            if (!a.automation_settings) return;
            auto s = AutomationSettings::from_value(*a.automation_settings);
            if (!s) return;
            // The start of the check, while the idle status below carries its end: a check from
            // 10:00:00 to 10:02:30 stores 10:00:00 and reports 10:02:30.
            s->last_package_download_date = date;
            s->packages_error_data.reset();
            a.automation_settings = s->to_value();
        });
        set_status(*app, InboxStatus::idle(LocalTime::now()));
    }
}

}  // namespace packages
