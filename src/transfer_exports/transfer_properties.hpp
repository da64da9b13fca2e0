#pragma once
// The transfer record made from a prepared draft: the request as the caller gave it, with its
// secrets set aside so that the kept request never holds them.
#include <cstdint>
#include <optional>
#include <string>

#include "transfer_exports/draft_transfer.hpp"
#include "foundation/secret_text.hpp"
#include "transfer_exports/transfer.hpp"
#include "transfer_exports/transfer_spec.hpp"

namespace transfer_exports {

enum class TransferStatus { New, Initiating, Queued, Running, Paused, Cancelled, Completed, Failed, Orphaned, WillRetry, Unknown };

struct FileCounts {
    std::int64_t attempted = 0;
    std::int64_t completed = 0;
    std::int64_t failed = 0;
    std::int64_t skipped = 0;
    friend bool operator==(const FileCounts&, const FileCounts&) = default;
};

// The secrets of a request, kept apart from the stored request; zeroed when released.
struct TransferSecrets {
    std::optional<foundation::SecretText> remote_password;
    std::optional<foundation::SecretText> token;
    std::optional<foundation::SecretText> content_protection_password;
    std::optional<foundation::SecretText> ssh_private_key;
    std::optional<foundation::SecretText> ssh_private_key_passphrase;
    std::optional<foundation::SecretText> dral_proxy_password;
};

struct TransferProperties {
    std::string id;
    std::optional<TransferSpec> input_spec;
    std::string app_id;
    DesktopSpec desktop_settings;
    std::string destination_root;
    BandwidthRateProperties bandwidth_rate;
    std::int64_t add_time_usec = 0;  // milliseconds since the epoch, despite the name
    TransferStatus status = TransferStatus::New;
    TransferStatus previous_status = TransferStatus::New;
    std::string current_file;
    std::int64_t bytes_expected = 0;
    std::int64_t bytes_written = 0;
    std::int64_t calc_rate_kbps = 0;
    std::int64_t elapsed_usec = 0;
    std::int64_t end_time_usec = 0;
    double progress = 0;
    FileCounts file_counts;
    std::optional<std::int64_t> error_code;
    std::optional<std::string> error_desc;
    std::optional<bool> has_encrypted_files;
    FileStats file_stats;
    SessionStats session_data;

    TransferSecrets secrets;

    // Consumes a prepared draft. A draft without its transfer identifier is a broken invariant.
    static TransferProperties from_draft(DraftTransfer draft);

    // A copy of the stored request with every secret put back, ready to be prepared again.
    TransferSpec spec_with_secrets() const;
};

}  // namespace transfer_exports
