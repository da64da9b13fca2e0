#pragma once
// The issues shown to the user: a list in memory, one issue per key, announced whole to the
// front-end ("zelmora-orvane://issues-updated") after every change and when the window is ready.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/uuid.hpp"

namespace core {
class AppState;
}

namespace app_issues {

enum class IssueSource { App, Account };
std::string_view source_text(IssueSource s) noexcept;  // "APP" / "ACCOUNT"

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// RFC 3339 in UTC with "Z": no fraction when it is zero, else the fewest of 3, 6 or 9 digits that
// represent the time exactly.
std::string rfc3339(Timestamp t);

struct AppIssue {
    IssueSource source = IssueSource::App;
    std::string primary_message;
    std::optional<std::string> secondary_message;
    std::map<std::string, nlohmann::json> metadata;  // sorted by key
    Timestamp created_at{};

    // A new issue of the application, no details, no metadata, created now.
    static AppIssue create(std::string primary_message);

    // The issue with `key` -> `value` (any JSON-writable value) added; a value that cannot be
    // written is logged and left out.
    template <typename T>
    AppIssue with_metadata(std::string key, const T& value) && {
        try {
            nlohmann::json v = to_metadata_value(value);
            (void)v.dump();  // text that is not UTF-8 cannot be written
            metadata.insert_or_assign(std::move(key), std::move(v));
        } catch (const std::exception& e) {
            log_metadata_failure(key, e.what());
        }
        return std::move(*this);
    }

    // "AppIssue { source: App, primary_message: \"…\", … }"
    std::string debug() const;
    // The member order of the front-end's record; "metadata" only when there is some.
    nlohmann::ordered_json to_json() const;

private:
    template <typename T>
    static nlohmann::json to_metadata_value(const T& value) {
        if constexpr (std::is_same_v<T, foundation::Uuid>) return value.to_string();
        else return nlohmann::json(value);
    }
    static void log_metadata_failure(const std::string& key, const std::string& error);
};

// The identity of an issue: its kind, and for issues about one subject (an account identifier, a
// sync session key) that subject. Never leaves the process.
struct IssueKey {
    foundation::Uuid kind;
    std::optional<std::string> subject;

    static IssueKey app(foundation::Uuid kind) { return {kind, std::nullopt}; }
    static IssueKey of(std::string subject, foundation::Uuid kind) { return {kind, std::move(subject)}; }
    friend bool operator==(const IssueKey&, const IssueKey&) = default;
};

// The four kinds of issue raised in the system.
inline constexpr foundation::Uuid kDatabaseIssue{{0x6f, 0x2c, 0x1b, 0x0e, 0x4d, 0x8a, 0x4f, 0x11, 0x9a, 0x31, 0x5e, 0x70, 0x0d, 0xb1, 0x00, 0x01}};
inline constexpr foundation::Uuid kTokenRefreshIssue{{0x6f, 0x2c, 0x1b, 0x0e, 0x4d, 0x8a, 0x4f, 0x11, 0x9a, 0x31, 0x5e, 0x70, 0x0d, 0xb1, 0x00, 0x02}};
inline constexpr foundation::Uuid kInboxCheckIssue{{0x6f, 0x2c, 0x1b, 0x0e, 0x4d, 0x8a, 0x4f, 0x11, 0x9a, 0x31, 0x5e, 0x70, 0x0d, 0xb1, 0x00, 0x03}};
inline constexpr foundation::Uuid kSyncIssue{{0x6f, 0x2c, 0x1b, 0x0e, 0x4d, 0x8a, 0x4f, 0x11, 0x9a, 0x31, 0x5e, 0x70, 0x0d, 0xb1, 0x00, 0x04}};

// The raisers' fixed messages.
inline constexpr std::string_view kDatabaseMessage =
    "Failed to load the database file. Restart the app. If the problem continues, make a backup before resetting the "
    "app, or contact support.";
inline constexpr std::string_view kTokenRefreshMessage =
    "Failed to refresh account credentials. Check the account URL or your network connection.";
inline constexpr std::string_view kInboxCheckMessage = "Failed to check for new packages";
inline constexpr std::string_view kSyncMessage = "Failed to sync files";

class AppIssues {
public:
    static constexpr std::string_view kTarget = "app_issues::store";

    explicit AppIssues(std::weak_ptr<core::AppState> app) : app_(std::move(app)) {}

    // Start-up: registers an empty store.
    static void start(const std::shared_ptr<core::AppState>& app);
    // The registered store; a missing one stops the program.
    static std::shared_ptr<AppIssues> global(const core::AppState& app);

    // Shows an issue: replaces any issue of an equal key (the new one goes to the end) and announces the list.
    static void add(const core::AppState& app, const IssueKey& key, AppIssue issue);
    // Removes every issue of an equal key; announces nothing.
    void remove_matching(const IssueKey& key);
    // Removes every issue; announces nothing.
    void clear();
    // Announces the current list, oldest first (equal times keep the store's order).
    void publish();

    // A copy of the list in the store's order.
    std::vector<AppIssue> issues() const;

private:
    std::weak_ptr<core::AppState> app_;
    mutable std::mutex m_;
    std::vector<std::pair<IssueKey, AppIssue>> issues_;
};

}  // namespace app_issues
