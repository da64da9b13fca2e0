#pragma once
// Applying one daemon monitor message to a transfer record: status, events 1 to 10, the rate from a
// least-squares fit over recent samples, progress, files, errors and encrypted-file detection.
#include <cstdint>
#include <string>
#include <string_view>

#include "transfer_exports/transfer_properties.hpp"
#include "transferd/messages.hpp"

namespace transfer_manager {


// The daemon's status number as a transfer status (1 reads as Initiating, anything unknown as Unknown).
transfer_exports::TransferStatus status_from_daemon(std::int32_t status) noexcept;

// Splits at line feeds, trims each line, keeps each distinct line once.
std::string dedup_lines(std::string_view text);

transfer_exports::FileStat file_stat_from_info(const transferd::msg::FileTransferInformation& info);

// The expected total: the sessions' pre-transfer bytes, else the files' expected bytes.
std::int64_t expected_bytes(const transfer_exports::TransferProperties& t);

// Progress samples, rate and progress from the message's transfer and file information.
void update_statistics(transfer_exports::TransferProperties& t, const transferd::msg::TransferResponse& message);

// Applies the whole message; problems with a part are logged and the rest is still applied.
void apply_response(transfer_exports::TransferProperties& t, const transferd::msg::TransferResponse& message);

}  // namespace transfer_manager
