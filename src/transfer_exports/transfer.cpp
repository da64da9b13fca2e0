#include "transfer_exports/transfer.hpp"

#include "transfer_exports/json_records.hpp"
#include <nlohmann/json.hpp>

namespace transfer_exports {

namespace json = foundation::json;

void FileStats::insert(std::string key, FileStat value) {
    if (auto it = index_.find(key); it != index_.end()) {
        entries_[it->second].second = std::move(value);
        return;
    }
    index_.emplace(key, entries_.size());
    entries_.emplace_back(std::move(key), std::move(value));
}

const FileStat* FileStats::find(std::string_view key) const {
    auto it = index_.find(std::string(key));
    return it == index_.end() ? nullptr : &entries_[it->second].second;
}

std::string FileStat::serialize() const { return json::write(*this); }

json::Result<FileStats> FileStats::deserialize(std::string_view text) { return json::read<FileStats>(text); }
std::string FileStats::serialize() const { return json::write(*this); }

json::Result<SessionStats> deserialize_session_stats(std::string_view text) { return json::read<SessionStats>(text); }
std::string serialize_session_stats(const SessionStats& stats) { return json::write(stats); }

json::Result<BandwidthRateProperties> BandwidthRateProperties::deserialize(std::string_view text) {
    return json::read<BandwidthRateProperties>(text);
}
std::string BandwidthRateProperties::serialize() const { return json::write(*this); }

json::Result<DesktopSpec> DesktopSpec::deserialize(std::string_view text) { return json::read<DesktopSpec>(text); }
json::Result<DesktopSpec> DesktopSpec::from_value(const nlohmann::json& value) {
    return json::from_value<DesktopSpec>(value);
}
std::string DesktopSpec::serialize() const { return json::write(*this); }
nlohmann::json DesktopSpec::to_value() const { return json::to_value(*this); }

namespace TransferJson {

void serialize_uuid(json::ObjectWriter& object, std::string_view uuid) { object.member("uuid", uuid); }
void serialize_transfer_spec(json::ObjectWriter& object, const TransferSpec& spec) {
    object.member("transfer_spec", spec);
}
void serialize_desktop_settings(json::ObjectWriter& object, const DesktopSpec& desktop) {
    object.member("orvane_desktop_settings", desktop);
}

namespace {
template <class T>
std::string member_text(bool& has_members, std::string_view name, const T& value) {
    std::string out;
    if (has_members) out += ',';
    has_members = true;
    json::append_quoted(out, name);
    out += ':';
    json::write_to(out, value);
    return out;
}
}  // namespace

std::string uuid_member(bool& has_members, std::string_view uuid) { return member_text(has_members, "uuid", uuid); }
std::string transfer_spec_member(bool& has_members, const TransferSpec& spec) {
    return member_text(has_members, "transfer_spec", spec);
}
std::string desktop_settings_member(bool& has_members, const DesktopSpec& desktop) {
    return member_text(has_members, "orvane_desktop_settings", desktop);
}

}  // namespace TransferJson

}  // namespace transfer_exports
