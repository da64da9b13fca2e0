/*
 * Turns the daemon's messages about a running transfer into changes of its record. apply_response
 * is the entry: it reads the next status from the message, lets the event number choose which
 * parts of the record change, and sets the status last, since an event may replace it and a final
 * status overrides the progress. The events that carry progress go through update_statistics,
 * which stores the file's entry and the byte totals, then derives rate, expected bytes and
 * progress from them. No lock is taken here, so the caller must keep other threads off the record
 * meanwhile.
 */
#include "transfer_manager/monitor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "foundation/json.hpp"
#include "telemetry/telemetry.hpp"

namespace transfer_manager {

namespace {

constexpr std::string_view kRecordTarget = "transfer_exports::transfer";
using transfer_exports::FileStatus;
using transfer_exports::TransferProperties;
using transfer_exports::TransferStatus;

// Clamps instead of wrapping: a count above the signed maximum would otherwise turn negative, and
// expected_bytes, which skips counts not above zero, would leave it out.
std::int64_t as_i64(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v);
}

// A fixed ASCII set, the space and the codes 9 to 13, so the locale plays no part. The unsigned
// parameter keeps bytes of UTF-8 text above 127 from comparing as negative numbers.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The result points into the caller's text and is valid only as long as that text is.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// The "Rate" of a rate-modified message: a decimal text (optional '+'), in an object or a one-element array.
std::expected<std::uint64_t, std::string> parse_rate_message(std::string_view text) {
    auto value = foundation::json::parse(text);
    if (!value) return std::unexpected(value.error().display());
    const nlohmann::json* rate = nullptr;
    if (value->is_object()) {
        auto it = value->find("Rate");
        if (it == value->end()) return std::unexpected(std::string("missing field `Rate`"));
        rate = &*it;
    } else if (value->is_array()) {
        if (value->empty()) return std::unexpected(std::string("invalid length 0, expected struct RateModifiedMessage with 1 element"));
        rate = &(*value)[0];
    } else {
        return std::unexpected(
            foundation::json::msg::invalid_type(foundation::json::msg::found_value(*value), "struct RateModifiedMessage"));
    }
    if (!rate->is_string())
        return std::unexpected(foundation::json::msg::invalid_type(foundation::json::msg::found_value(*rate), "a string"));
    // The view points into the string held by `value`, which must stay alive until the digits are
    // read.
    std::string_view digits = rate->get_ref<const std::string&>();
    // One sign at most is dropped: "+5" reads as 5, while "+", "++5" and "-5" fail the digit check
    // below.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::unexpected(std::string("invalid digit found in string"));
    std::uint64_t out = 0;
    for (char c : digits) {
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, because the unsigned product would wrap unnoticed. With out
        // at 1844674407370955161 a next digit 5 gives exactly the 64-bit maximum and passes; with
        // 6 the bound drops to 1844674407370955160 and the text is refused.
        if (out > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
            return std::unexpected(std::string("number too large to fit in target type"));
        out = out * 10 + d;
    }
    return out;
}

// Slope of the line fitted through bits over seconds, so bits per second. Pairs of 1,000,000 bytes
// at 1 s and 2,000,000 at 2 s give sx 3, sy 24e6, sxx 5, sxy 40e6, denominator 1 and a rate of
// 8e6. `pairs` must not be empty, as the fallback reads its last element.
double least_squares_rate(const std::deque<transfer_exports::MeasurementPair>& pairs, std::size_t first) {
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    std::size_t k = 0;
    double last_x = 0;
    for (std::size_t i = first; i < pairs.size(); ++i) {
        const double x = static_cast<double>(pairs[i].elapsed_usec) / 1'000'000.0;
        const double y = static_cast<double>(pairs[i].bytes_transferred) * 8.0;
        // Samples within a millisecond of the last one kept add almost no spread in time; alone
        // they would bring the denominator close to zero and the slope would be noise.
        if (k > 0 && std::fabs(x - last_x) < 0.001) continue;
        last_x = x;
        ++k;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const double kd = static_cast<double>(k);
    const double denominator = kd * sxx - sx * sx;
    // With fewer than two usable samples, or no spread between them, there is no slope: the
    // average since the start, taken from the newest pair, stands in, or 0 when no time has
    // passed.
    if (k >= 2 && std::fabs(denominator) >= 2.220446049250313e-16) return (kd * sxy - sx * sy) / denominator;
    const auto& newest = pairs.back();
    if (newest.elapsed_usec > 0)
        return static_cast<double>(newest.bytes_transferred) * 8.0 / (static_cast<double>(newest.elapsed_usec) / 1'000'000.0);
    return 0.0;
}

// Converting a double outside the integer's range is undefined behaviour, hence the tests first.
// The upper literal rounds to 2^63, the first value that no longer fits, so the comparison
// includes equality.
std::int64_t saturating_i64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9.223372036854775807e18) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9.223372036854775808e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// Looks only at the last path component, split at either slash, and is case-sensitive.
// "a/b.orvane-env" matches; "x.orvane-env/b" does not, nor does a file named just ".orvane-env",
// whose dot comes first.
bool has_encrypted_extension(std::string_view path) {
    const auto slash = path.find_last_of("/\\");
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "orvane-env";
}

}  // namespace

TransferStatus status_from_daemon(std::int32_t status) noexcept {
    switch (status) {
        case 1: return TransferStatus::Initiating;
        case 2: return TransferStatus::Running;
        case 3: return TransferStatus::Completed;
        case 4: return TransferStatus::Failed;
        case 5: return TransferStatus::Cancelled;
        case 6: return TransferStatus::Paused;
        case 7: return TransferStatus::Orphaned;
        default: return TransferStatus::Unknown;
    }
}

// Keeps the first occurrence of each trimmed line, in the order met: "x\ny\n x" becomes "x\ny".
// Blank lines count as equal too, so at most one remains.
std::string dedup_lines(std::string_view text) {
    std::vector<std::string_view> kept;
    std::set<std::string_view> seen;
    std::size_t start = 0;
    // The bound includes the size itself so that the piece after a last newline, or an empty text,
    // still counts as a line; start then becomes size + 1 and ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = trim(text.substr(start, end - start));
        if (seen.insert(line).second) kept.push_back(line);
        start = end + 1;
    }
    std::string out;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i) out += '\n';
        out += kept[i];
    }
    return out;
}

transfer_exports::FileStat file_stat_from_info(const transferd::msg::FileTransferInformation& info) {
    transfer_exports::FileStat stat;
    stat.file = info.path;
    stat.dral_file_id = info.file_id;
    stat.bytes_written = as_i64(info.bytes_written);
    stat.bytes_expected = as_i64(info.size);
    stat.elapsed_usec = as_i64(info.elapsed_usec);
    // An error is recorded only when both a text and a nonzero code came; either one alone leaves
    // the entry without error.
    if (!info.error_description.empty() && info.error_code != 0)
        stat.error = transfer_exports::FileError{as_i64(info.error_code), info.error_description};
    // The status text is matched without regard to case, and anything but the three known words
    // counts as running.
    std::string status = info.status;
    std::transform(status.begin(), status.end(), status.begin(), [](unsigned char c) { return std::tolower(c); });
    stat.status = status == "failed"     ? FileStatus::Failed
                  : status == "skipped"  ? FileStatus::Skipped
                  : status == "finished" ? FileStatus::Finished
                                         : FileStatus::Running;
    return stat;
}

std::int64_t expected_bytes(const TransferProperties& t) {
    // Saturated: each count is at most the largest 64-bit value, and several sessions could pass it.
    std::int64_t sum = 0;
    // On overflow the builtin has already stored the wrapped sum, so it is replaced by the
    // maximum. Any further positive count overflows again, which keeps the sum there.
    for (const auto& [key, session] : t.session_data)
        if (session.pre_transfer_bytes > 0 && __builtin_add_overflow(sum, session.pre_transfer_bytes, &sum))
            sum = std::numeric_limits<std::int64_t>::max();
    // Totals announced by the sessions win over the sum of the files' sizes, which covers only the
    // files reported so far.
    if (sum != 0) return sum;
    return t.file_stats.bytes_expected_sum();
}

void update_statistics(TransferProperties& t, const transferd::msg::TransferResponse& message) {
    if (message.file_info.has_value()) {
        const auto& info = (*message.file_info);
        // A report without a path keeps the file shown before.
        if (!info.path.empty()) t.current_file = info.path;
        t.file_stats.insert(info.path, file_stat_from_info(info));
    }
    if (message.transfer_info.has_value()) {
        const auto& info = (*message.transfer_info);
        t.bytes_written = as_i64(info.bytes_written);
        t.elapsed_usec = as_i64(info.elapsed_usec);
        // A progress report carries the session's file counts as well: taken at once, a resumed
        // transfer counts the complete files it skipped before the next counts message, which comes
        // only after a file is transferred. A report without counts leaves those known.
        if (info.arg_transfers_attempted != 0 || info.arg_transfers_passed != 0 || info.arg_transfers_failed != 0 ||
            info.arg_transfers_skipped != 0)
            t.file_counts = {as_i64(info.arg_transfers_attempted), as_i64(info.arg_transfers_passed),
                             as_i64(info.arg_transfers_failed), as_i64(info.arg_transfers_skipped)};
        t.measurement_pairs.push_back({t.bytes_written, t.elapsed_usec});
        // Trimmed in batches: the 101st pair drops the oldest 50 and leaves 51, so the list stays
        // bounded without an erase on each report.
        if (t.measurement_pairs.size() >= 101)
            t.measurement_pairs.erase(t.measurement_pairs.begin(), t.measurement_pairs.begin() + 50);
        const std::int64_t newest = t.measurement_pairs.back().elapsed_usec;
        // The window is the elapsed time rounded up past the next full second, at most ten. At 3.4
        // s it is 4 s and covers the whole run; at 25 s it is 10 s, so only pairs from 15 s on
        // count.
        const std::int64_t window = std::min<std::int64_t>((newest / 1'000'000 + 1) * 1'000'000, 10'000'000);
        std::size_t first = t.measurement_pairs.size();
        while (first > 0 && newest - t.measurement_pairs[first - 1].elapsed_usec <= window) --first;
        // A slope needs two pairs; until the window holds them the daemon's own average is shown,
        // and nothing enters the bitrate history.
        if (t.measurement_pairs.size() - first < 2) {
            t.calc_rate_kbps = as_i64(info.average_rate_kbps);
        } else {
            t.bitrate_history.push_back(least_squares_rate(t.measurement_pairs, first));
            while (t.bitrate_history.size() > 2560) t.bitrate_history.pop_front();
            t.calc_rate_kbps = saturating_i64(t.bitrate_history.back() / 1000.0);
        }
    }
    t.bytes_expected = expected_bytes(t);
    // Rounded to five decimals, so 1 of 3 bytes gives 0.33333; an unknown total gives 0 instead of
    // a division by zero.
    t.progress = t.bytes_expected > 0
                     ? std::round(static_cast<double>(t.bytes_written) / static_cast<double>(t.bytes_expected) * 100000.0) /
                           100000.0
                     : 0.0;
}

void apply_response(TransferProperties& t, const transferd::msg::TransferResponse& message) {
    TransferStatus next = status_from_daemon(message.status);
    switch (message.transfer_event) {
        case 1:
            if (message.session_info.has_value()) {
                const std::uint64_t cap = message.session_info->rate_cap;
                auto& current = t.bandwidth_rate.target_rate_cap_kbps;
                // The lowest nonzero cap seen wins, zero meaning none: caps of 0, 500, 800 and 300
                // in turn leave 0, 500, 500 and 300.
                if (current == 0 || (cap != 0 && cap < current)) current = cap;
            }
            break;
        case 2: {
            update_statistics(t, message);
            telemetry::Span span(telemetry::Level::Info, kRecordTarget, "Transfer session done");
            break;
        }
        case 3: {
            // The session's text takes precedence over the message's status number here, so a
            // failure that will be retried is not recorded under that number.
            if (message.session_info.has_value() && message.session_info->status == "WillRetry") next = TransferStatus::WillRetry;
            telemetry::Span span(telemetry::Level::Info, kRecordTarget, "Transfer session error");
            auto entered = span.enter();
            if (message.transfer_info.has_value()) {
                const auto& info = (*message.transfer_info);
                std::string description(trim(info.error_description));
                // The record gets the text without repeated lines, while the log keeps them.
                t.set_error(dedup_lines(description), info.error_code);
                OV_ERROR(kRecordTarget, fmt::format("Transfer failed: code[{}] desc[{}]", info.error_code, description));
            }
            break;
        }
        case 5:
            update_statistics(t, message);
            if (message.file_info.has_value()) {
                const auto& info = (*message.file_info);
                t.file_stats.insert(info.path, file_stat_from_info(info));
                if (t.input_spec.direction == transfer_exports::Direction::Receive && !t.has_encrypted_files &&
                    has_encrypted_extension(info.path))
                    t.has_encrypted_files = true;
            }
            break;
        case 6:
            // Only the file's entry changes; totals, rate and progress wait for the next message
            // that goes through update_statistics.
            if (message.file_info.has_value()) t.file_stats.insert(message.file_info->path, file_stat_from_info((*message.file_info)));
            break;
        case 7:
            if (message.session_info.has_value()) {
                const auto& s = (*message.session_info);
                // Replaces the counts even when all are zero, unlike a progress report.
                t.file_counts = {as_i64(s.arg_transfers_attempted), as_i64(s.arg_transfers_passed),
                                 as_i64(s.arg_transfers_failed), as_i64(s.arg_transfers_skipped)};
            }
            break;
        case 8: update_statistics(t, message); break;
        case 10: {
            auto rate = parse_rate_message(message.message);
            // An unreadable rate leaves the former target in place, and the session's announced
            // bytes and files below are still taken.
            if (rate) t.bandwidth_rate.target_rate_kbps = *rate;
            else OV_WARN(kRecordTarget, fmt::format("Failed to parse rate modified message: {}", rate.error()));
            if (message.session_info.has_value()) {
                const auto& s = (*message.session_info);
                // Only announced bytes make a session entry (the stored record has nothing else of it).
                if (as_i64(s.pre_transfer_bytes) >= 1)
                    t.session_data.insert_or_assign(s.session_id, transfer_exports::SessionStat{as_i64(s.pre_transfer_bytes)});
                // The file count announced with them is the transfer's total from its start on (the
                // counts of event 7 grow as files are attempted); kept for the run, also without bytes.
                // A later notice of the session (a rate change) may name its bytes alone: the count stays.
                if (as_i64(s.pre_transfer_files) >= 1) t.session_files.insert_or_assign(s.session_id, as_i64(s.pre_transfer_files));
            }
            break;
        }
        default: break;
    }
    t.set_status(next);
    // Tests the status the record holds after set_status, not the one the message asked for. It
    // must follow the switch: update_statistics would overwrite the 1.0 set here. A cancelled
    // transfer keeps the progress it had reached.
    if (transfer_exports::is_final(t.status)) {
        if (message.transfer_info) t.end_time_usec = as_i64(message.transfer_info->end_time_usec);
        if (t.status != TransferStatus::Cancelled) t.progress = 1.0;
    }
}

}  // namespace transfer_manager
