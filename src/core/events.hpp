#pragma once
// Names of the front-end events and the payload records whose member order is fixed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace core::events {

inline constexpr std::string_view kTransfersUpdated = "zelmora-orvane://transfers-updated";
inline constexpr std::string_view kTransferRemoved = "zelmora-orvane://transfer-removed";
inline constexpr std::string_view kSettingsUpdated = "zelmora-orvane://settings-updated";
inline constexpr std::string_view kAccountsUpdated = "zelmora-orvane://accounts-updated";
inline constexpr std::string_view kAccountUpdated = "zelmora-orvane://account-updated";
inline constexpr std::string_view kSyncUpdated = "zelmora-orvane://sync-updated";
inline constexpr std::string_view kDecryptTaskInfo = "zelmora-orvane://decrypt-task-info";
inline constexpr std::string_view kIssuesUpdated = "zelmora-orvane://issues-updated";
inline constexpr std::string_view kInbox = "zelmora-orvane://inbox";
inline constexpr std::string_view kDragDrop = "zelmora-orvane://drag-drop";
inline constexpr std::string_view kUpdater = "zelmora-orvane://updater";
inline constexpr std::string_view kUpdateRoute = "zelmora-orvane://update-route";
inline constexpr std::string_view kShowTransferMonitor = "zelmora-orvane://show-transfer-monitor";
inline constexpr std::string_view kProtocolHandler = "zelmora-orvane://protocol-handler";

// The announced state of one sync session; the sync component fills it from its own record.
struct SyncUpdated {
    struct CurrentFile {
        std::string path;
        std::uint64_t bytes_written = 0;
        std::uint64_t bytes_expected = 0;
    };
    std::string uuid;
    std::string account_id;
    std::string status;  // the status's text form
    std::optional<CurrentFile> current_file;
    std::optional<std::string> error_code;
    std::optional<std::string> error_description;
    std::optional<std::uint64_t> total_paths;
    std::optional<std::uint64_t> total_bytes;
};

// One step of a decryption task; the decryption component fills it from its own record.
struct DecryptTaskInfo {
    enum class EventType { TaskStarted, FileProgress, FileComplete, TaskComplete };
    struct File {
        std::string path;
        std::optional<double> progress;  // written as null when not finite
        std::optional<std::uint64_t> bytes_processed;
        std::optional<std::uint64_t> total_bytes;
        std::optional<std::string> error;
    };
    struct Summary {
        std::uint64_t total_files = 0;
        std::uint64_t successful = 0;
        std::uint64_t failed = 0;
        std::uint64_t total_bytes_processed = 0;
    };
    std::string task_id;  // 36-character hyphenated UUID
    EventType event_type = EventType::TaskStarted;
    std::optional<File> file;
    std::optional<Summary> summary;
    std::optional<std::uint64_t> total_files;
};

std::string_view event_type_text(DecryptTaskInfo::EventType t) noexcept;

// Payload values with the members in their fixed order; absent optional members are left out.
nlohmann::ordered_json to_payload(const SyncUpdated& s);
nlohmann::ordered_json to_payload(const DecryptTaskInfo& d);

// A sorted-value JSON tree as an order-keeping one (same members, same order).
nlohmann::ordered_json to_ordered(const nlohmann::json& v);

}  // namespace core::events
