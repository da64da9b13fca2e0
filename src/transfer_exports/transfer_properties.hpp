#pragma once
// The transfer record made from a prepared draft: the request as the caller gave it, with its
// secrets set aside so that the kept request never holds them.
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.hpp"

#include "transfer_exports/draft_transfer.hpp"
#include "foundation/secret_text.hpp"
#include "transfer_exports/transfer.hpp"
#include "transfer_exports/transfer_spec.hpp"

namespace transfer_exports {

enum class TransferStatus { Cancelled, Completed, Failed, Initiating, New, Orphaned, Paused, Queued, Running, Unknown, WillRetry };

// The lower-case text form ("initiating" for New as well).
std::string_view status_text(TransferStatus status) noexcept;
// Exact, case-sensitive; "new" reads as New; any other text as Unknown.
TransferStatus status_from_text(std::string_view text) noexcept;
// New, Initiating and Running fill the parallel slots.
bool is_active(TransferStatus status) noexcept;
// Cancelled, Completed and Failed end a transfer.
bool is_final(TransferStatus status) noexcept;
// Cancelled and Failed can be resumed.
bool is_resumable(TransferStatus status) noexcept;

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

// One progress sample of a running transfer.
struct MeasurementPair {
    std::int64_t bytes_transferred = 0;
    std::int64_t elapsed_usec = 0;
    friend bool operator==(const MeasurementPair&, const MeasurementPair&) = default;
};

// A queue of computed rates, oldest first, whose copies share their storage in blocks: a copy costs
// a few pointer copies, and a change copies at most one block.
class RateHistory {
public:
    static constexpr std::size_t kBlock = 128;

    void push_back(double value);
    void pop_front();
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    double operator[](std::size_t i) const;
    double front() const { return (*this)[0]; }
    double back() const { return (*this)[size_ - 1]; }

    friend bool operator==(const RateHistory& a, const RateHistory& b);

private:
    std::vector<std::shared_ptr<std::vector<double>>> blocks_;
    std::size_t head_ = 0;  // values already dropped from the first block
    std::size_t size_ = 0;
};

struct TransferProperties {
    std::string id;
    TransferSpec input_spec;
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
    std::optional<std::string> error_code;
    std::optional<std::string> error_desc;
    std::optional<bool> has_encrypted_files;
    FileStats file_stats;
    SessionStats session_data;

    TransferSecrets secrets;

    // Run-time only: the rate samples and the computed rates of this run (never persisted).
    std::deque<MeasurementPair> measurement_pairs;
    RateHistory bitrate_history;
    // Run-time only: the files the daemon announced per session before it ran, also for a session
    // that announced no bytes (which gets no entry in `session_data`).
    SessionFiles session_files;
    // Run-time only: an upload's sources as a page's start had them checked, resolved, each with the
    // destination the request gives it (or the last name of its source), so that a link changed after
    // the check cannot redirect the read; a start sends these in place of the request's paths.
    std::optional<std::vector<Path>> checked_paths;
    // Run-time only: the start came with this run's identifier, so its paths were not judged.
    bool run_authorized = false;

    // Consumes a prepared draft. A draft without its transfer identifier is a broken invariant.
    static TransferProperties from_draft(DraftTransfer draft);

    // A copy of the stored request with every secret put back, ready to be prepared again.
    TransferSpec spec_with_secrets() const;

    // A change of status: the old one becomes previous_status when it differs; a first final status
    // sets end_time_usec to now (whole milliseconds, in microseconds).
    void set_status(TransferStatus next);
    void set_status(TransferStatus next, std::int64_t now_usec);
    // Both error fields together: a description with an optional code, or neither.
    void set_error(std::optional<std::string> description, std::optional<std::string> code);

    // The stored form: 22 members, compact, absent options as null; New is written "initiating" and
    // add_time_usec in microseconds. Secrets and run-time fields are not part of it.
    std::string to_persisted_json() const;
    // The strict reader of a stored row: exact messages with line and column, nothing but whitespace
    // after the value. Secrets and run-time fields come back empty.
    static foundation::json::Result<TransferProperties> from_persisted_json(std::string_view text);
};

// Now as microseconds since the epoch, whole milliseconds.
std::int64_t now_usec_millis() noexcept;

}  // namespace transfer_exports
