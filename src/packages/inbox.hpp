#pragma once
// The inbox of one "nmx" or "enterprise" account: its back end, the status the front-end is told
// ("zelmora-orvane://inbox") and at most one check at a time. A check reads the account's automation
// settings, asks the back end for the packages to download now, prepares and starts their downloads
// and records the outcome in the account, the inbox status and the issue list.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "accounts/account.hpp"
#include "core/executor.hpp"
#include "foundation/error.hpp"
#include "foundation/uuid.hpp"
#include "packages/backends.hpp"

namespace core {
class AppState;
}

namespace packages {

inline constexpr std::string_view kInboxTarget = "packages::inbox";
inline constexpr std::string_view kInboxEvent = "zelmora-orvane://inbox";

// A moment of the system clock with the local zone's offset at that moment.
struct LocalTime {
    std::chrono::sys_time<std::chrono::nanoseconds> at{};
    std::chrono::seconds offset{0};
    static LocalTime now();
    // RFC 3339: fraction only when not zero (3, 6 or 9 digits), "Z" for a zero offset.
    std::string text() const;
};

struct InboxStatus {
    enum class State { Idle, Checking, Downloading, Errored };
    State state = State::Idle;
    std::optional<LocalTime> last_checked;  // Idle
    std::uint64_t packages = 0;             // Downloading
    std::string message;                    // Errored
    LocalTime at;                           // Errored

    static InboxStatus idle(std::optional<LocalTime> last_checked) { return {State::Idle, last_checked}; }
    static InboxStatus checking() { return {State::Checking}; }
    static InboxStatus downloading(std::uint64_t n) { return {State::Downloading, std::nullopt, n}; }
    static InboxStatus errored(std::string message, LocalTime at) {
        return {State::Errored, std::nullopt, 0, std::move(message), at};
    }
    std::string_view text() const noexcept;  // "idle", "checking", "downloading", "errored"
};

class PackageInbox : public std::enable_shared_from_this<PackageInbox> {
public:
    PackageInbox(std::shared_ptr<const InboxBackend> backend, foundation::Uuid account_id)
        : backend_(std::move(backend)), account_id_(account_id) {}

    // "Unsupported inbox: {}" for the kinds without packages.
    static std::expected<std::shared_ptr<PackageInbox>, foundation::Error> create(const accounts::Account& account);

    const foundation::Uuid& account_id() const noexcept { return account_id_; }
    InboxStatus status() const;
    // Whether a check task holds the inbox.
    bool busy() const;

    // Starts a check task unless one runs ("Inbox[{}] currently polling, skipping").
    void check(const std::shared_ptr<core::AppState>& app, bool user_requested);
    void set_status(core::AppState& app, InboxStatus status);
    void emit_status(core::AppState& app) const;
    // The event payload of the current status.
    nlohmann::ordered_json status_payload() const;

    // The whole check: the body of the check task.
    core::executor::Task<void> check_for_new_packages(std::shared_ptr<core::AppState> app, bool user_requested);
    // One package's download: "Failed to start package download" over the start's failure.
    static core::executor::Task<std::expected<void, foundation::Error>> start_package_download(
        std::shared_ptr<core::AppState> app, foundation::Uuid account_id, transfer_exports::TransferSpec spec);

private:
    std::shared_ptr<const InboxBackend> backend_;
    foundation::Uuid account_id_;
    mutable std::mutex status_m_;
    InboxStatus status_;
    mutable std::mutex task_m_;
    bool busy_ = false;
    core::executor::JoinHandle<void> task_;
};

// An empty list when the download folder of a check is absolute; otherwise check_packages_folder's
// failure that names it.
CheckResult packages_folder_refusal(const std::optional<std::string>& folder);

// Prepares the back end's specifications for unattended downloads (marks, download folder, unique
// first destinations) and checks each with check_package_spec; "Failed to start package download"
// over the first refusal.
std::expected<void, foundation::Error> prepare_package_specs(std::vector<transfer_exports::TransferSpec>& specs,
                                                             const std::optional<std::string>& packages_local_directory,
                                                             bool overwrite);

// Gives the first path of `spec` a destination that names nothing yet under its destination root
// and is not among `taken`: its own name when free, else that name with the local time
// ("%Y-%m-%d-%H-%M-%S-%3f"), then with the time and 1 to 49, then with a new UUID. The name chosen is
// added to `taken`. Reads the file system (at most 51 status queries).
void make_first_destination_unique(transfer_exports::TransferSpec& spec, std::unordered_set<std::string>& taken);

// Drops the leading separators of every destination: they are relative to the destination root.
void strip_leading_destination_separators(transfer_exports::TransferSpec& spec);

// UTC "%Y-%m-%dT%H:%M:%S%.3fZ".
std::string download_date_text(std::chrono::system_clock::time_point t);

}  // namespace packages
