#pragma once
// The JSON view of a transfer record as the window and web pages see it: a text form with the
// members in their fixed order and a value form (objects sorted by name). Secrets are never in it:
// the record keeps them apart from its specification.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/error.hpp"
#include "transfer_exports/transfer_properties.hpp"

namespace transfer_manager {

using transfer_exports::TransferProperties;

// Whole seconds left at the current rate, in microseconds; none during the first 5 s and 1 MiB. An
// estimate past the 64-bit range (counters no transfer reaches) is the largest 64-bit value.
std::optional<std::int64_t> estimate_remaining_usec(const TransferProperties& t);

// Milliseconds since the epoch as local "%Y-%m-%dT%H:%M:%S"; empty when the calendar can't hold it.
std::string format_local_timestamp(std::int64_t millis);

// The error description with its optional code, when the record has a description.
std::optional<std::pair<std::string, std::optional<std::string>>> copy_transfer_labels(const TransferProperties& t);

// The local folder or file to show for the transfer.
std::string transfer_explorer_path(const TransferProperties& t);

// The display title: the request's title, else the explorer path's last name (or "Untitled"),
// followed by " (+N)" when the request has N more paths.
std::string transfer_title(const TransferProperties& t);

// The files the daemon announced for the transfer's sessions before they ran; 0 while none was.
// Written as "files_expected" when above 0: the total a view shows from the start, which
// "file_counts" (the files attempted so far) only reaches at the end.
std::int64_t expected_files(const TransferProperties& t);

// The value form; fails only with "path contains invalid UTF-8 characters".
std::expected<nlohmann::json, foundation::Error> to_json_value(const TransferProperties& t);
// The value form's compact text as the window's events carry it (members in ascending order of their
// names, as the value form writes them), written directly: the event of every monitor message. Appended
// to `out`. Fails like the value form, and with "text contains invalid UTF-8 characters" when a text
// of the record is not UTF-8; `out` may then hold part of it.
std::expected<void, foundation::Error> serialize_transfer_value(std::string& out, const TransferProperties& t);
// That text read back as a value, members in its order.
std::expected<nlohmann::ordered_json, foundation::Error> to_ordered_json_value(const TransferProperties& t);

// The compact text form, members in their fixed order; fails like the value form.
std::expected<std::string, foundation::Error> serialize_transfer(const TransferProperties& t);
std::expected<void, foundation::Error> serialize_transfer(std::string& out, const TransferProperties& t);

// One page of a transfer's per-file records, and the count of all of them.
struct FilesPage {
    std::vector<transfer_exports::FileStat> entries;
    std::uint64_t total_count = 0;
    std::uint64_t limit = 0;
    std::uint64_t offset = 0;
};

// Skips `offset` records in their stored order and copies at most `limit` (both saturating).
FilesPage files_page(const transfer_exports::FileStats& stats, std::uint64_t limit, std::uint64_t offset);

// {"entries":[…],"total_count":N,"limit":L,"offset":O}, each entry its file's own JSON.
std::string serialize_files_page(const FilesPage& page);

// The list of views as one JSON array text, in list order (records that fail are left out).
std::string serialize_transfers(const std::vector<TransferProperties>& list);
std::string serialize_transfers(const std::vector<std::shared_ptr<const TransferProperties>>& list);

}  // namespace transfer_manager
