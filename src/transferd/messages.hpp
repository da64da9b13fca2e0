/*
 * Aggregates without constructors or methods, which lets Boost.PFR walk them and the request
 * builders fill them with designated initializers. Position decides which field a member goes to:
 * adding or removing a member stops the program at the count check in convert.hpp, and swapping
 * two of different types stops it at the type check. Swapping two of the same type passes both
 * checks and silently exchanges their values. Scalars start at zero or false, so a member that a
 * builder leaves alone has a defined value.
 */
#pragma once
// The daemon's messages as plain records: one struct per message of proto/transferd.proto, members in
// the order the service declares its fields, with the same names. A message member is a
// std::optional (present or not), a repeated one a std::vector; the one-of of RetryPolicy is two
// optionals of which at most one is sent. The client converts them to and from the wire form.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace transferd::msg {

// The transfer statuses the daemon reports in `status`.
enum class DaemonTransferStatus : std::int32_t {
    // The records carry status as a plain int32, so a number outside this list still arrives
    // unchanged, and comparing needs a cast. Zero is also what a status member holds before
    // anything is assigned.
    UnknownStatus = 0,
    Queued = 1,
    Running = 2,
    Completed = 3,
    Failed = 4,
    Canceled = 5,
    Paused = 6,
    Orphaned = 7,
};

// Failure is signalled by the presence of the optional that holds this, not by the code:
// request_start treats an Error with code 0 as a failure too.
struct Error {
    std::int32_t code = 0;
    std::string description;
};

// transfer_config fills this by position, attempts first. Both members have the same type, so
// exchanging them would still compile and would pass the conversion checks.
struct IntervalRetry {
    std::uint64_t attempts = 0;
    std::uint64_t interval = 0;
};

struct BackoffRetry {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::uint64_t third = 0;
    std::uint64_t fourth = 0;
};

// to_message writes interval before backoff. Setting one member of a protobuf one-of clears the
// other, so if both were filled only backoff would be sent. transfer_config fills interval alone.
struct RetryPolicy {
    std::optional<IntervalRetry> interval;
    std::optional<BackoffRetry> backoff;
};

struct TransferConfig {
    std::optional<RetryPolicy> retry_policy;
    // This and the next two members hold positions 2 to 4, which keeps debug_level fifth and
    // conf_path sixth. transfer_config does not set them, but removing one would make check_shape
    // stop the program.
    std::string reserved_text_2;
    std::string reserved_text_3;
    std::string reserved_text_4;
    std::uint32_t debug_level = 0;
    std::string conf_path;
};

struct StartTransferRequest {
    std::int32_t transfer_type = 0;
    // Filled by start_request even with default settings, and left absent by sync_start_request,
    // so the daemon can see the difference.
    std::optional<TransferConfig> config;
    std::string transfer_spec;
};

struct StartTransferResponse {
    std::string api_version;
    std::string transfer_id;
    std::string title;
    std::int32_t transfer_type = 0;
    std::int32_t status = 0;
    std::optional<Error> error;
};

struct StopTransferRequest {
    std::vector<std::string> transfer_ids;
    // stop_request names only the identifiers, so this goes out as 0.
    std::uint64_t mode = 0;
};

struct StopInfo {
    std::string transfer_id;
    bool stopped = false;
    std::optional<Error> error;
};

// There is no error for the whole reply, only one per entry. request_stop therefore searches the
// entries, and an empty list counts as success.
struct StopTransferResponse {
    std::string api_version;
    std::vector<StopInfo> stop_result;
};

struct TransferModificationRequest {
    std::string transfer_id;
    // Unlike the member of the same name in StartTransferRequest, this holds the small JSON object
    // written by serialize_modify_spec.
    std::string transfer_spec;
};

struct TransferModificationResponse {
    std::string api_version;
    std::string transfer_id;
    std::int32_t status = 0;
    std::optional<Error> error;
};

// The number at the end of a name is the member's place counted from one: texts_3 is third and
// values_9 ninth. Neighbours such as texts_3 and texts_4 share a type, so the conversion would not
// notice an exchange.
struct MonitorFilter {
    std::int32_t kind = 0;
    std::vector<std::int32_t> statuses;
    std::vector<std::string> texts_3;
    std::vector<std::string> texts_4;
    std::vector<std::string> texts_5;
    std::string text_6;
    std::string text_7;
    std::vector<std::int32_t> values_8;
    std::vector<std::int32_t> values_9;
};

// monitor_request puts a single identifier here and leaves the filters empty.
struct MonitorTransfersRequest {
    std::vector<std::string> transfer_ids;
    std::vector<MonitorFilter> filters;
};

struct TransferInfo {
    std::uint64_t average_rate_kbps = 0;
    std::uint64_t bytes_lost = 0;
    std::uint64_t bytes_transferred = 0;
    std::uint64_t bytes_written = 0;
    std::uint64_t directories_completed = 0;
    std::uint64_t start_time_usec = 0;
    std::uint64_t elapsed_usec = 0;
    std::uint64_t end_time_usec = 0;
    // Text here, but an unsigned integer in the file and session records, so the value cannot be
    // copied across without conversion.
    std::string error_code;
    std::string error_description;
    std::uint64_t files_completed = 0;
    std::uint64_t target_rate_kbps = 0;
    std::uint64_t min_rate_kbps = 0;
    std::uint64_t arg_transfers_attempted = 0;
    std::uint64_t arg_transfers_passed = 0;
    std::uint64_t arg_transfers_skipped = 0;
    std::uint64_t arg_transfers_failed = 0;
    std::string file_checksum_type;
    std::string cookie;
    std::string direction;
    std::string operation;
    std::string tags64;
};

struct FileTransferInformation {
    std::string file_id;
    std::string path;
    std::uint64_t start_time_usec = 0;
    std::uint64_t elapsed_usec = 0;
    std::string status;
    std::uint64_t error_code = 0;
    std::string error_description;
    std::uint64_t size = 0;
    std::string file_type;
    std::string file_checksum_type;
    std::string checksum;
    std::uint64_t start_byte = 0;
    std::uint64_t bytes_written = 0;
    std::uint64_t bytes_contiguous = 0;
    std::string session_id;
    std::uint64_t dral_file_arg_index = 0;
};

// Long runs of members share a type, which makes the order here easy to break unnoticed; compare
// it with the service declaration after any edit. Several members that read like switches, such as
// use_proxy and keepalive, are strings, and turning one into a bool would fail the type check.
struct SessionTransferInformation {
    std::string id;
    std::string session_id;
    std::string user;
    std::string client_user;
    std::string client_node_id;
    std::string client_cluster_id;
    std::string server_node_id;
    std::string server_cluster_id;
    std::string client_ip_address;
    std::string server_ip_address;
    std::uint64_t port = 0;
    std::uint64_t tcp_port = 0;
    std::string status;
    std::uint64_t start_time_usec = 0;
    std::uint64_t end_time_usec = 0;
    std::uint64_t elapsed_usec = 0;
    std::uint64_t bytes_transferred = 0;
    std::uint64_t bytes_written = 0;
    std::uint64_t bytes_lost = 0;
    std::uint64_t files_completed = 0;
    std::uint64_t files_failed = 0;
    std::uint64_t files_skipped = 0;
    std::uint64_t directories_completed = 0;
    std::uint64_t target_rate_kbps = 0;
    std::uint64_t min_rate_kbps = 0;
    std::uint64_t calc_rate_kbps = 0;
    std::uint64_t network_delay_usec = 0;
    std::uint64_t error_code = 0;
    std::string error_desc;
    std::string manifest_file_path;
    std::uint64_t source_paths_scan_excluded = 0;
    std::uint64_t source_paths_scan_irregular = 0;
    std::uint64_t source_paths_scan_failed = 0;
    std::uint64_t source_paths_scan_attempted = 0;
    std::uint64_t transfers_skipped = 0;
    std::uint64_t transfers_passed = 0;
    std::uint64_t transfers_failed = 0;
    std::uint64_t transfers_attempted = 0;
    std::string cookie;
    std::string direction;
    std::string file_checksum_type;
    std::string operation;
    std::string tags;
    std::uint64_t arg_transfers_attempted = 0;
    std::uint64_t arg_transfers_passed = 0;
    std::uint64_t arg_transfers_skipped = 0;
    std::uint64_t arg_transfers_failed = 0;
    std::string encryption;
    std::string adaptive;
    std::string remote;
    std::string destination;
    std::uint64_t priority = 0;
    std::string transfer_id;
    std::uint64_t rate_cap = 0;
    std::uint64_t min_rate_cap = 0;
    std::string policy_cap;
    std::string rate_lock;
    std::string min_rate_lock;
    std::string policy_lock;
    std::string server_hostname;
    std::string remote_address;
    std::string cipher;
    std::string resume_policy;
    std::uint64_t create_policy = 0;
    std::string manifest_policy;
    std::string precalc;
    std::string overwrite_policy;
    std::string rtt_autocorrect;
    std::uint64_t time_policy = 0;
    std::string manifest_inprogress;
    std::string files_encrypt;
    std::string files_decrypt;
    std::uint64_t datagram_size = 0;
    std::uint64_t v_link_version = 0;
    std::uint64_t peer_v_link_version = 0;
    std::string v_link_local_enabled;
    std::string v_link_remote_enabled;
    std::uint64_t read_block_size = 0;
    std::uint64_t write_block_size = 0;
    std::uint64_t cluster_num_nodes = 0;
    std::uint64_t cluster_node_id = 0;
    std::string move_range;
    std::string keepalive;
    std::string test_login;
    std::string use_proxy;
    std::string rate_control_algorithm;
    std::uint64_t pmtu = 0;
    std::uint64_t pre_transfer_files = 0;
    std::uint64_t pre_transfer_bytes = 0;
    std::uint64_t pre_transfer_dirs = 0;
    std::uint64_t pre_transfer_special = 0;
    std::uint64_t source_paths_scan_completed = 0;
    std::uint64_t arg_scans_attempted = 0;
    std::uint64_t arg_scans_completed = 0;
    std::uint64_t arg_dral_file_arg_index = 0;
    std::uint64_t dir_creates_attempted = 0;
    std::uint64_t dir_creates_failed = 0;
    std::uint64_t dir_creates_passed = 0;
    std::uint64_t dir_scans_completed = 0;
};

// The four optionals are independent of one another as far as the conversion goes, so a reader
// must test each before use.
struct TransferResponse {
    std::string api_version;
    std::string transfer_id;
    std::string title;
    std::int32_t transfer_type = 0;
    std::int32_t status = 0;
    std::optional<Error> error;
    std::int32_t transfer_event = 0;
    std::optional<TransferInfo> transfer_info;
    std::string message;
    std::optional<SessionTransferInformation> session_info;
    std::optional<FileTransferInformation> file_info;
};

struct PeerCheckRequest {
    std::string transfer_spec;
};

struct PeerCheckResponse {
    std::string api_version;
    // False is also the value this has when the reply did not set it, whereas error has a real
    // absent state.
    bool reachable = false;
    std::optional<Error> error;
};

}  // namespace transferd::msg
