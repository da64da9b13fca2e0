/*
 * Turns a transfer record into the JSON shown to its viewers: a value, a text with the same
 * members in name order, and a text in a fixed order. Each of these first works out the explorer
 * path, refuses it when it is not UTF-8, and then takes the title from that same path, so the path
 * is built once per view. Remaining time, timestamps, error labels and the file total come from
 * helpers that the forms share, which keeps their values equal. The member lists themselves are
 * written out by hand in each form, so a new member has to be added to all of them. Records are
 * only read, and nothing is kept between calls.
 */
#include "transfer_manager/view.hpp"

#include <time.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "foundation/json.hpp"
#include "foundation/utf8.hpp"
#include "transfer_exports/json_records.hpp"
#include "transfer_exports/path.hpp"

namespace transfer_manager {

namespace json = foundation::json;
using transfer_exports::Direction;
using transfer_exports::join_remote_path;
using transfer_exports::status_text;

namespace {

constexpr std::string_view kInvalidPath = "path contains invalid UTF-8 characters";

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The last name of a path in which both slashes separate: none for a root, "..", or a drive.
std::optional<std::string> last_name(std::string_view path) {
    // A view into `path`, overwritten by each later name, so the final one stands when the loop
    // ends.
    std::string_view last;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && is_separator(path[i])) ++i;
        std::size_t start = i;
        while (i < path.size() && !is_separator(path[i])) ++i;
        std::string_view part = path.substr(start, i - start);
        // The part is empty only when the path ends in separators; skipping it and "." lets
        // "/a/b/" and "/a/b/." both give "b". A ".." is kept on purpose, so that "/a/.." ends up
        // as no name below instead of as "a".
        if (!part.empty() && part != ".") last = part;
    }
    if (last.empty() || last == "..") return std::nullopt;
    // A drive such as "C:" is no usable name; the cast keeps isalpha defined for bytes above 127.
    if (last.size() == 2 && last[1] == ':' && std::isalpha(static_cast<unsigned char>(last[0]))) return std::nullopt;
    return std::string(last);
}

}  // namespace

// Example: 10,000,000 bytes expected, 2,000,000 written at 8,000 kbps after 5 s leave 64,000,000
// bits, which at 8,000,000 bits per second is 8 s, so the result is 8,000,000.
std::optional<std::int64_t> estimate_remaining_usec(const TransferProperties& t) {
    const std::int64_t rate = t.calc_rate_kbps;
    // All three conditions must hold; the test on the rate also keeps the division below from
    // dividing by zero.
    if (rate > 0 && t.bytes_written >= 1'048'576 && t.elapsed_usec >= 5'000'000) {
        // The daemon's counters can be anything: worked out in 128 bits (the bytes left are below
        // 2^63 as the bytes written are positive), an estimate too large for 64 bits is the largest one.
        using Wide = __int128;
        // When as many bytes were written as expected, or more, the estimate is 0 and not a
        // negative time.
        const Wide bits = t.bytes_expected > t.bytes_written ? (Wide(t.bytes_expected) - t.bytes_written) * 8 : 0;
        // Integer division drops the fraction of a second, so less than one second left gives 0.
        const Wide seconds = bits / (Wide(rate) * 1000);
        const Wide usec = seconds * 1'000'000;
        constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
        return usec > kLargest ? kLargest : static_cast<std::int64_t>(usec);
    }
    return std::nullopt;
}

// The text carries no zone offset, and the same instant gives another text when the process runs
// in another time zone.
std::string format_local_timestamp(std::int64_t millis) {
    // Rounded down; without negating, which the earliest instant cannot take.
    const std::int64_t seconds = millis / 1000 - (millis % 1000 < 0 ? 1 : 0);
    const time_t tt = static_cast<time_t>(seconds);
    struct tm local {};
    if (localtime_r(&tt, &local) == nullptr) return {};
    // The division by 1000 limits the year to some 292 million either way, so adding 1900 cannot
    // overflow an int. Within the years let through, the text has at most 20 characters and fits
    // the buffer; strftime would return 0 if it did not.
    if (local.tm_year + 1900 > 9999 || local.tm_year + 1900 < -9999) return {};
    char buffer[64];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
    return std::string(buffer, n);
}

std::optional<std::pair<std::string, std::optional<std::string>>> copy_transfer_labels(const TransferProperties& t) {
    // The description decides: a record with only an error code gives no labels, so the code is
    // not shown on its own.
    if (!t.error_desc) return std::nullopt;
    return std::pair{*t.error_desc, t.error_code};
}

// Only the first path of the request counts. A receive points below the destination, at the path's
// own destination name or else the last name of its source; for the other direction it is the
// source itself, below the source root if there is one.
std::string transfer_explorer_path(const TransferProperties& t) {
    const auto& spec = t.input_spec;
    // Must come before front(), which is undefined on an empty list.
    if (spec.paths.empty()) return t.destination_root;
    const auto& first = spec.paths.front();
    // Local paths on this platform keep their forward slashes: the file manager needs them.
    if (spec.direction == Direction::Receive) {
        // A setting that is absent counts as off, so the request's root is then taken as relative
        // to the record's root.
        const bool absolute = t.desktop_settings.use_absolute_destination_path.value_or(false);
        std::string base = absolute && spec.destination_root && !spec.destination_root->empty()
                               ? *spec.destination_root
                               : join_remote_path(t.destination_root, spec.destination_root.value_or(std::string()));
        if (first.destination && !first.destination->empty()) return join_remote_path(base, *first.destination);
        if (auto name = last_name(first.source)) return join_remote_path(base, *name);
        // Reached when the source has no last name, for example "/" or "..": the record's own root
        // is shown, without the request's root.
        return t.destination_root;
    }
    return join_remote_path(spec.source_root.value_or(std::string()), first.source);
}

namespace {

// The title from an explorer path already made (the views need both).
std::string title_for(const TransferProperties& t, std::string_view explorer) {
    // A title given in the request is returned as it is, without the count of further paths.
    const auto& spec = t.input_spec;
    if (spec.title && !spec.title->empty()) return *spec.title;
    std::string name = last_name(explorer).value_or("Untitled");
    // With three paths and an explorer path ending in "a.txt" the title is "a.txt (+2)"; a single
    // path gets no suffix.
    if (spec.paths.size() >= 2) name += fmt::format(" (+{})", spec.paths.size() - 1);
    return name;
}

}  // namespace

std::int64_t expected_files(const TransferProperties& t) {
    // Saturated: each count is at most the largest 64-bit value, and several sessions could pass it.
    std::int64_t sum = 0;
    // Counts of zero or below are skipped, so the sum only grows and an overflow can only be
    // upwards. The builtin leaves a wrapped value in `sum` then, which is why the function returns
    // at once.
    for (const auto& [key, files] : t.session_files)
        if (files > 0 && __builtin_add_overflow(sum, files, &sum)) return std::numeric_limits<std::int64_t>::max();
    return sum;
}

std::string transfer_title(const TransferProperties& t) {
    const auto& spec = t.input_spec;
    // Tested here as well as in title_for, so that no explorer path is built when the request's
    // title settles it.
    if (spec.title && !spec.title->empty()) return *spec.title;
    return title_for(t, transfer_explorer_path(t));
}

std::expected<nlohmann::json, foundation::Error> to_json_value(const TransferProperties& t) {
    const std::string explorer = transfer_explorer_path(t);
    if (!foundation::valid_utf8(explorer)) return std::unexpected(foundation::Error(std::string(kInvalidPath)));
    auto spec = t.input_spec.to_value();
    if (!spec) return std::unexpected(spec.error());
    nlohmann::json v = nlohmann::json::object();
    v["bytes_expected"] = t.bytes_expected;
    v["bytes_written"] = t.bytes_written;
    v["calculated_rate_kbps"] = t.calc_rate_kbps;
    // JSON has no NaN or infinity; the member is still written, as null, so readers find it in
    // every view.
    v["percentage"] = std::isfinite(t.progress) ? nlohmann::json(t.progress) : nlohmann::json(nullptr);
    v["current_file"] = t.current_file;
    v["elapsed_usec"] = t.elapsed_usec;
    // 0 stands both for "no estimate yet" and for less than a second left; a reader cannot tell
    // them apart.
    v["remaining_usec"] = estimate_remaining_usec(t).value_or(0);
    v["add_time"] = format_local_timestamp(t.add_time_usec);
    // An end time of zero or below means no end and becomes null. The division turns microseconds
    // into the milliseconds the formatter takes.
    v["end_time"] = t.end_time_usec > 0 ? nlohmann::json(format_local_timestamp(t.end_time_usec / 1000))
                                        : nlohmann::json(nullptr);
    v["explorer_path"] = explorer;
    v["file_counts"] = json::to_value(t.file_counts);
    if (const auto files = expected_files(t); files > 0) v["files_expected"] = files;
    v["title"] = title_for(t, explorer);
    v["uuid"] = t.id;
    v["transfer_spec"] = std::move(*spec);
    v["target_rate_cap_kbps"] = t.bandwidth_rate.target_rate_cap_kbps;
    v["target_rate_kbps"] = t.bandwidth_rate.target_rate_kbps;
    v["lock_target_rate"] = t.bandwidth_rate.lock_target_rate_kbps;
    v["orvane_desktop_settings"] = t.desktop_settings.to_value();
    v["previous_status"] = std::string(status_text(t.previous_status));
    v["status"] = std::string(status_text(t.status));
    // Left out altogether when the record does not say, unlike the members above that become null.
    if (t.has_encrypted_files) v["has_encrypted_files"] = *t.has_encrypted_files;
    if (auto labels = copy_transfer_labels(t)) {
        if (labels->second) v["error_code"] = *labels->second;
        v["error_desc"] = labels->first;
    }
    return v;
}

std::expected<void, foundation::Error> serialize_transfer_value(std::string& out, const TransferProperties& t) {
    // Marks where this record's text begins, as `out` may already hold other text that the check
    // at the end must not judge.
    const std::size_t start = out.size();
    const std::string explorer = transfer_explorer_path(t);
    if (!foundation::valid_utf8(explorer)) return std::unexpected(foundation::Error(std::string(kInvalidPath)));
    // Both steps that can fail early come before the writer is made, so these failures leave `out`
    // as it was.
    auto spec = t.input_spec.to_value();
    if (!spec) return std::unexpected(spec.error());
    json::ObjectWriter o(out);
    o.begin();
    // In ascending order of the names, as the value form writes them.
    o.member("add_time", format_local_timestamp(t.add_time_usec));
    o.member("bytes_expected", t.bytes_expected);
    o.member("bytes_written", t.bytes_written);
    o.member("calculated_rate_kbps", t.calc_rate_kbps);
    o.member("current_file", t.current_file);
    o.member("elapsed_usec", t.elapsed_usec);
    if (t.end_time_usec > 0) o.member("end_time", format_local_timestamp(t.end_time_usec / 1000));
    else o.raw_member("end_time", "null");
    // The optional members stand at their sorted places too; a new member goes where its name
    // falls, not at the end.
    if (auto labels = copy_transfer_labels(t)) {
        if (labels->second) o.member("error_code", *labels->second);
        o.member("error_desc", labels->first);
    }
    o.member("explorer_path", explorer);
    o.member("file_counts", t.file_counts);
    if (const auto files = expected_files(t); files > 0) o.member("files_expected", files);
    if (t.has_encrypted_files) o.member("has_encrypted_files", *t.has_encrypted_files);
    o.member("lock_target_rate", t.bandwidth_rate.lock_target_rate_kbps);
    o.raw_member("orvane_desktop_settings", json::dump(t.desktop_settings.to_value()));
    if (std::isfinite(t.progress)) o.member("percentage", t.progress);
    else o.raw_member("percentage", "null");
    o.member("previous_status", std::string(status_text(t.previous_status)));
    o.member("remaining_usec", estimate_remaining_usec(t).value_or(0));
    o.member("status", std::string(status_text(t.status)));
    o.member("target_rate_cap_kbps", t.bandwidth_rate.target_rate_cap_kbps);
    o.member("target_rate_kbps", t.bandwidth_rate.target_rate_kbps);
    o.member("title", title_for(t, explorer));
    o.raw_member("transfer_spec", json::dump(*spec));
    o.member("uuid", t.id);
    o.end();
    // The writers copy texts as they are; a value made of them could not be printed either.
    if (!foundation::valid_utf8(std::string_view(out).substr(start)))
        return std::unexpected(foundation::Error("text contains invalid UTF-8 characters"));
    return {};
}

std::expected<nlohmann::ordered_json, foundation::Error> to_ordered_json_value(const TransferProperties& t) {
    std::string text;
    if (auto r = serialize_transfer_value(text, t); !r) return std::unexpected(r.error());
    // parse throws on bad text instead of returning an error, so it relies on the UTF-8 check made
    // by the call above. The ordered type keeps members as they were read, where the plain one
    // would sort them.
    return nlohmann::ordered_json::parse(text);
}

// The path is checked before the first character is written, so a refusal leaves `out` unchanged.
std::expected<void, foundation::Error> serialize_transfer(std::string& out, const TransferProperties& t) {
    const std::string explorer = transfer_explorer_path(t);
    if (!foundation::valid_utf8(explorer)) return std::unexpected(foundation::Error(std::string(kInvalidPath)));
    json::ObjectWriter o(out);
    o.begin();
    o.member("bytes_expected", t.bytes_expected);
    o.member("bytes_written", t.bytes_written);
    o.member("calculated_rate_kbps", t.calc_rate_kbps);
    if (std::isfinite(t.progress)) o.member("percentage", t.progress);
    else o.raw_member("percentage", "null");
    o.member("current_file", t.current_file);
    o.member("elapsed_usec", t.elapsed_usec);
    o.member("remaining_usec", estimate_remaining_usec(t).value_or(0));
    o.member("add_time", format_local_timestamp(t.add_time_usec));
    if (t.end_time_usec > 0) o.member("end_time", format_local_timestamp(t.end_time_usec / 1000));
    else o.raw_member("end_time", "null");
    o.member("explorer_path", explorer);
    o.member("file_counts", t.file_counts);
    if (const auto files = expected_files(t); files > 0) o.member("files_expected", files);
    o.member("title", title_for(t, explorer));
    transfer_exports::TransferJson::serialize_uuid(o, t.id);
    transfer_exports::TransferJson::serialize_transfer_spec(o, t.input_spec);
    o.member("target_rate_cap_kbps", t.bandwidth_rate.target_rate_cap_kbps);
    o.member("target_rate_kbps", t.bandwidth_rate.target_rate_kbps);
    o.member("lock_target_rate", t.bandwidth_rate.lock_target_rate_kbps);
    transfer_exports::TransferJson::serialize_desktop_settings(o, t.desktop_settings);
    o.member("previous_status", std::string(status_text(t.previous_status)));
    o.member("status", std::string(status_text(t.status)));
    if (t.has_encrypted_files) o.member("has_encrypted_files", *t.has_encrypted_files);
    if (auto labels = copy_transfer_labels(t)) {
        if (labels->second) o.member("error_code", *labels->second);
        o.member("error_desc", labels->first);
    }
    o.end();
    return {};
}

std::expected<std::string, foundation::Error> serialize_transfer(const TransferProperties& t) {
    std::string out;
    out.reserve(1024);
    if (auto r = serialize_transfer(out, t); !r) return std::unexpected(r.error());
    return out;
}

namespace {
// `deref` turns a list element into a record reference, so one loop serves both records and shared
// pointers.
template <class List, class Deref>
std::string serialize_list(const List& list, Deref deref) {
    std::string out;
    out.reserve(list.size() * 1024 + 2);
    out += '[';
    for (const auto& t : list) {
        // Taken before the comma, so that cutting back to it removes the comma along with a failed
        // record. With A, B and C where B fails, the text goes from "[A" to "[A," and back, and
        // ends as "[A,C]".
        const std::size_t mark = out.size();
        // More than the opening bracket means a record was written; a loop index would put a comma
        // first when the first record failed.
        if (out.size() > 1) out += ',';
        if (!serialize_transfer(out, deref(t))) out.resize(mark);
    }
    out += ']';
    return out;
}
}  // namespace

std::string serialize_transfers(const std::vector<TransferProperties>& list) {
    // The spelled-out reference return type matters: without it the lambda would return a copy of
    // each record.
    return serialize_list(list, [](const TransferProperties& t) -> const TransferProperties& { return t; });
}

std::string serialize_transfers(const std::vector<std::shared_ptr<const TransferProperties>>& list) {
    // Every pointer in the list must be set, as it is dereferenced without a test.
    return serialize_list(list, [](const auto& t) -> const TransferProperties& { return *t; });
}

FilesPage files_page(const transfer_exports::FileStats& stats, std::uint64_t limit, std::uint64_t offset) {
    FilesPage page;
    page.total_count = stats.size();
    page.limit = limit;
    page.offset = offset;
    // Clamped before the subtraction, which is unsigned and would wrap for an offset past the end.
    // With 10 records, offset 8 and limit 5 give first 8 and count 2; offset 20 gives first 10 and
    // count 0. The page itself reports the limit and offset as asked.
    const std::uint64_t first = std::min<std::uint64_t>(offset, stats.size());
    const std::uint64_t count = std::min<std::uint64_t>(limit, stats.size() - first);
    page.entries.reserve(count);
    auto it = stats.from(first);
    for (std::uint64_t i = 0; i < count; ++i, ++it) page.entries.push_back((*it).second);
    return page;
}

std::string serialize_files_page(const FilesPage& page) {
    std::string out = "{\"entries\":[";
    for (std::size_t i = 0; i < page.entries.size(); ++i) {
        if (i > 0) out += ',';
        foundation::json::write_to(out, page.entries[i]);
    }
    // In the format string "}}" stands for one closing brace. A page past the end of 3 records,
    // with limit 5 and offset 9, reads {"entries":[],"total_count":3,"limit":5,"offset":9}.
    out += fmt::format("],\"total_count\":{},\"limit\":{},\"offset\":{}}}", page.total_count, page.limit, page.offset);
    return out;
}

}  // namespace transfer_manager
