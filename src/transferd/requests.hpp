#pragma once
// The request messages the program sends to the daemon, and the three one-shot daemon requests of the
// transfer manager (start, stop, rate change) with their spans and log events.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/executor.hpp"
#include "transfer_exports/transfer_spec.hpp"
#include "transferd/client.hpp"
#include "transferd/errors.hpp"

namespace transferd {

// The transfer types the program sends.
inline constexpr std::int32_t kTransferTypeTransfer = 1;
inline constexpr std::int32_t kTransferTypeSync = 7;

// The settings a start request carries (a subset of the draft's preparation settings).
struct StartSettings {
    struct Retry {
        bool enabled = false;
        std::uint64_t attempts = 0;
        std::uint64_t interval = 0;
    } retry;
    std::uint8_t debug_level = 0;                     // 1 debug, 2 trace, else 0
    std::optional<std::filesystem::path> conf_path;   // the daemon's XML configuration file in use
};

// 1 for "debug", 2 for "trace", 0 for every other level name.
std::uint8_t debug_level_for(std::string_view level_name);

struct ModifyTransferSpec {
    std::optional<std::uint64_t> target_rate_kbps;
};

// {"target_rate_kbps":N} or {"target_rate_kbps":null}.
std::string serialize_modify_spec(const ModifyTransferSpec& spec);

msg::TransferConfig transfer_config(const StartSettings& settings);
// A transfer of the transfer manager: type 1, the options always present, the specification's JSON text.
msg::StartTransferRequest start_request(std::string transfer_spec_json, const StartSettings& settings);
// The same with the specification written in declaration order.
msg::StartTransferRequest start_request(const transfer_exports::TransferSpec& spec, const StartSettings& settings);
// A sync session: type 7 and no options.
msg::StartTransferRequest sync_start_request(std::string spec_json);
msg::StopTransferRequest stop_request(std::string_view transfer_id);
msg::TransferModificationRequest modify_request(std::string_view transfer_id, const ModifyTransferSpec& spec);
msg::MonitorTransfersRequest monitor_request(std::string_view transfer_id);
msg::PeerCheckRequest peer_check_request(std::string transfer_spec_json);
msg::PeerCheckRequest peer_check_request(const transfer_exports::TransferSpec& spec);

// The daemon requests. Each runs in its INFO span of target "transfer_manager::transfer" and logs an
// ERROR event with the field `error` when it fails.
core::executor::Task<std::expected<void, TransferServiceError>> request_start(TransferServiceClient client,
                                                                        std::string transfer_spec_json,
                                                                        StartSettings settings);
core::executor::Task<std::expected<void, TransferServiceError>> request_start(TransferServiceClient client,
                                                                        const transfer_exports::TransferSpec& spec,
                                                                        StartSettings settings);
core::executor::Task<std::expected<void, TransferServiceError>> request_stop(TransferServiceClient client,
                                                                       std::string transfer_id);
core::executor::Task<std::expected<void, TransferServiceError>> request_modify(TransferServiceClient client,
                                                                         std::string transfer_id,
                                                                         ModifyTransferSpec spec);

// The description a transfer record gets for a failed start request.
std::string start_failure_text(const TransferServiceError& error);

}  // namespace transferd
