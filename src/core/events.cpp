/*
 * Builds the JSON payloads of front-end events. The two to_payload overloads turn a sync status
 * and a decrypt task record into objects, while to_ordered copies a finished JSON value, level by
 * level, into the insertion-ordered type. The functions share no state and each result is a new
 * value, independent of its input.
 */
#include "core/events.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace core::events {

std::string_view event_type_text(DecryptTaskInfo::EventType t) noexcept {
    switch (t) {
        case DecryptTaskInfo::EventType::TaskStarted: return "task_started";
        case DecryptTaskInfo::EventType::FileProgress: return "file_progress";
        case DecryptTaskInfo::EventType::FileComplete: return "file_complete";
        case DecryptTaskInfo::EventType::TaskComplete: return "task_complete";
    }
    // Reached only by a value outside the four enumerators, such as one cast from an integer.
    return "task_started";
}

// Keys appear in the order they are assigned here, so moving a line changes the serialized text.
// An optional field without a value leaves its key out instead of writing null.
nlohmann::ordered_json to_payload(const SyncUpdated& s) {
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    v["uuid"] = s.uuid;
    v["account_id"] = s.account_id;
    v["status"] = s.status;
    if (s.current_file) {
        nlohmann::ordered_json f = nlohmann::ordered_json::object();
        f["path"] = s.current_file->path;
        f["bytes_written"] = s.current_file->bytes_written;
        f["bytes_expected"] = s.current_file->bytes_expected;
        v["current_file"] = std::move(f);
    }
    if (s.error_code) v["error_code"] = *s.error_code;
    if (s.error_description) v["error_description"] = *s.error_description;
    if (s.total_paths) v["total_paths"] = *s.total_paths;
    if (s.total_bytes) v["total_bytes"] = *s.total_bytes;
    return v;
}

nlohmann::ordered_json to_payload(const DecryptTaskInfo& d) {
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    v["task_id"] = d.task_id;
    v["event_type"] = event_type_text(d.event_type);
    if (d.file) {
        nlohmann::ordered_json f = nlohmann::ordered_json::object();
        f["path"] = d.file->path;
        if (d.file->progress) {
            // JSON has no NaN or infinity, so such a progress is sent as null; the key is missing
            // only when no progress was set.
            if (std::isfinite(*d.file->progress)) f["progress"] = *d.file->progress;
            else f["progress"] = nullptr;
        }
        if (d.file->bytes_processed) f["bytes_processed"] = *d.file->bytes_processed;
        if (d.file->total_bytes) f["total_bytes"] = *d.file->total_bytes;
        if (d.file->error) f["error"] = *d.file->error;
        v["file"] = std::move(f);
    }
    if (d.summary) {
        nlohmann::ordered_json s = nlohmann::ordered_json::object();
        s["total_files"] = d.summary->total_files;
        s["successful"] = d.summary->successful;
        s["failed"] = d.summary->failed;
        s["total_bytes_processed"] = d.summary->total_bytes_processed;
        v["summary"] = std::move(s);
    }
    if (d.total_files) v["total_files"] = *d.total_files;
    return v;
}

// The value form keeps its members sorted and unique, so they go straight to the end of the ordered
// object instead of through its look-up by key (a linear search per member).
nlohmann::ordered_json to_ordered(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::object: {
            nlohmann::ordered_json o = nlohmann::ordered_json::object();
            auto& members = o.get_ref<nlohmann::ordered_json::object_t&>();
            members.reserve(v.size());
            // Members arrive in key order, not in the order they were first inserted: an object
            // built as b, then a, comes out as a, b.
            for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), to_ordered(it.value()));
            return o;
        }
        case nlohmann::json::value_t::array: {
            nlohmann::ordered_json a = nlohmann::ordered_json::array();
            auto& items = a.get_ref<nlohmann::ordered_json::array_t&>();
            items.reserve(v.size());
            for (const auto& e : v) items.push_back(to_ordered(e));
            return a;
        }
        case nlohmann::json::value_t::string: return v.get_ref<const std::string&>();
        case nlohmann::json::value_t::boolean: return v.get<bool>();
        // Signed and unsigned integers are read apart so that both ranges survive: -1 stays
        // negative, and 18446744073709551615, too large for int64_t, is kept exactly.
        case nlohmann::json::value_t::number_integer: return v.get<std::int64_t>();
        case nlohmann::json::value_t::number_unsigned: return v.get<std::uint64_t>();
        case nlohmann::json::value_t::number_float: return v.get<double>();
        case nlohmann::json::value_t::null: return nullptr;
        // Binary and discarded values end here and become a JSON string holding their dumped text,
        // not a nested structure.
        default: return nlohmann::ordered_json(v.dump());
    }
}

}  // namespace core::events
