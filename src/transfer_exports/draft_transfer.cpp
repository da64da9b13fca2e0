#include "transfer_exports/draft_transfer.hpp"

#include <limits>

#include <fmt/format.h>

#include "foundation/uuid.hpp"
#include "telemetry/telemetry.hpp"
#include "transfer_exports/path.hpp"
#include <nlohmann/json.hpp>

namespace transfer_exports {

namespace {

constexpr std::string_view kDraftTransferTarget = "transfer_exports::draft_transfer";

// Gives the request its transfer identifier unless it has one; refuses tags that can't hold it.
std::expected<void, DraftError> ensure_transfer_id(TransferSpec& request) {
    if (!request.tags) request.tags.emplace();
    // try_emplace leaves an existing "orvane" entry as it stands, so the caller's other members
    // under it survive and a non-object there is refused rather than overwritten.
    auto orvane = request.tags->try_emplace("orvane", nlohmann::json::object()).first;
    if (!orvane->second.is_object()) return std::unexpected(DraftError::invalid_transfer_id());
    auto id = orvane->second.find("xfer_id");
    if (id == orvane->second.end()) {
        orvane->second.emplace("xfer_id", Uuid::new_v4().to_string());
    } else if (!id->is_string()) {
        return std::unexpected(DraftError::invalid_transfer_id());
    }
    return {};
}

TransferSpec apply_custom_args(const TransferSpec& request, const std::optional<nlohmann::json>& custom_args) {
    if (!custom_args) return request;
    auto value = request.to_value();
    if (!value) {
        OV_WARN(kDraftTransferTarget, fmt::format("Failed to serialize transfer spec: {}", value.error().display()));
        return request;
    }
    // The custom arguments are the merge target and the request the source, so the request wins
    // wherever both set a plain value. Custom {"title":"a","ssh_port":1} under a request with
    // title "b" gives title "b" and ssh_port 1. Arrays join instead, the custom elements first.
    nlohmann::json merged = *custom_args;
    merge_json(merged, std::move(*value));
    auto spec = TransferSpec::from_value(merged);
    if (!spec) {
        OV_WARN(kDraftTransferTarget, fmt::format("Failed to apply global custom transfer parameters: {}", spec.error().display()));
        return request;
    }
    return std::move(*spec);
}

void apply_multi_session(TransferSpec& spec, const DraftSettings& s) {
    if (!s.multi_session_enabled) {
        spec.multi_session.reset();
        spec.multi_session_threshold.reset();
        return;
    }
    // This has to run before the setting fills an absent count below: a zero found here came with
    // the request or the custom arguments and switches the feature off.
    if (spec.multi_session && *spec.multi_session == 0) {
        OV_INFO(kDraftTransferTarget, "Multi-session is disabled by server.");
        spec.multi_session.reset();
        spec.multi_session_threshold.reset();
        return;
    }
    if (!spec.multi_session) spec.multi_session = s.number_of_sessions;
    if (s.split_files_enabled) {
        // Thousands of bytes to bytes; a setting too large for that saturates instead of wrapping.
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
        // A threshold already present is taken as bytes and kept. Otherwise a setting of 5000
        // becomes 5,000,000. Comparing with kMax / 1000 first detects the overflow without
        // performing it.
        if (!spec.multi_session_threshold)
            spec.multi_session_threshold = s.file_size_threshold > kMax / 1000 ? kMax : s.file_size_threshold * 1000;
    } else {
        spec.multi_session_threshold.reset();
    }
}

void apply_target_rates(TransferSpec& spec, const DraftSettings& s) {
    const bool send = spec.direction == Direction::Send;
    const bool enabled = send ? s.upload_target_kbps_enabled : s.download_target_kbps_enabled;
    const std::uint64_t limit = send ? s.upload_target_kbps : s.download_target_kbps;
    auto within = [](std::uint64_t v, std::uint64_t hi) { return v >= 1 && v <= hi; };

    const std::uint64_t requested = spec.target_rate_kbps.value_or(0);
    std::uint64_t target = requested;
    bool cap_in_force = false;
    std::uint64_t cap = 0;
    if (enabled) {
        // A cap of the specification's own survives only from 1 up to the limit. With a limit of
        // 100, a cap of 80 stays, while 0, 500 or no cap becomes 100.
        if (!(spec.target_rate_cap_kbps && within(*spec.target_rate_cap_kbps, limit))) spec.target_rate_cap_kbps = limit;
        cap = *spec.target_rate_cap_kbps;
        target = within(requested, limit) ? requested : limit;
        cap_in_force = cap != 0;
    } else if (spec.target_rate_cap_kbps) {
        cap = *spec.target_rate_cap_kbps;
        cap_in_force = cap != 0;
    }
    // Continuing with limit 100 and cap 80: a requested 90 passes the limit but not the cap and
    // ends at 80, and a requested 50 stays. With a cap in force, an absent target counts as 0, is
    // out of range and becomes the cap.
    const std::uint64_t next = cap_in_force ? (within(target, cap) ? target : cap) : target;
    // Writing only on a difference keeps an absent target absent when no cap or limit applies.
    if (next != requested) spec.target_rate_kbps = next;
}

}  // namespace

std::string DraftError::display() const {
    switch (kind_) {
        case Kind::Obfuscation: return obfuscation_ ? obfuscation_->display() : std::string();
        case Kind::DestinationOutside:
            return "The destination_root must stay inside the download folder: it may not hold \"..\" or a root of "
                   "its own.";
        case Kind::InvalidTransferId:
            return "The transfer identifier can't be set: `tags.orvane` must be an object and `tags.orvane.xfer_id` "
                   "a string.";
    }
    return {};
}

// Recurses only where both sides are objects; a null or a value of another kind in source replaces
// what target held. {"a":[1],"b":2} merged with {"a":[3],"b":null} gives {"a":[1,3],"b":null}.
void merge_json(nlohmann::json& target, nlohmann::json source) {
    if (target.is_array() && source.is_array()) {
        for (auto& element : source) target.push_back(std::move(element));
        return;
    }
    if (!(target.is_object() && source.is_object())) {
        target = std::move(source);
        return;
    }
    for (auto& [key, value] : source.items()) {
        auto it = target.find(key);
        if (it != target.end()) {
            merge_json(*it, std::move(value));
        } else {
            target.emplace(key, std::move(value));
        }
    }
}

std::expected<DraftTransfer, DraftError> prepare_transfer_spec(TransferSpec request, DesktopSpec desktop,
                                                               std::string app_id, DraftSettings settings) {
    // Must precede the derivation of spec, so that request and specification carry the same
    // identifier.
    if (auto r = ensure_transfer_id(request); !r) return std::unexpected(std::move(r.error()));

    TransferSpec spec = apply_custom_args(request, settings.custom_transfer_args);

    if (spec.direction == Direction::Receive) {
        if (spec.content_protection == ContentProtection::Decrypt && !spec.fail_bad_filepass)
            spec.fail_bad_filepass = true;
        if (desktop.use_absolute_destination_path != true) {
            std::string base = path_text(settings.download_dir);
            if (!spec.destination_root) {
                spec.destination_root = std::move(base);
            } else {
                // The check sees the merged value, so a root that came from the custom arguments
                // is held to the same rule as the caller's.
                if (!destination_root_stays_inside(*spec.destination_root))
                    return std::unexpected(DraftError::destination_outside());
                spec.destination_root = join_remote_path(base, *spec.destination_root);
            }
        }
    } else if (spec.obfuscate_file_names) {
        if (auto r = obfuscate_destination_paths(spec); !r) return std::unexpected(DraftError::obfuscation(std::move(r.error())));
    }

    // An enabled proxy setting replaces the request's proxy outright, unlike the defaults below,
    // which only fill gaps.
    if (settings.dral_proxy_enabled)
        spec.dral_proxy = DralProxy{settings.dral_proxy_url, settings.dral_proxy_username,
                                    settings.dral_proxy_password.expose()};

    if (!spec.resume_policy) spec.resume_policy = ResumePolicy::SparseChecksum;
    apply_multi_session(spec, settings);
    if (desktop.ignore_rate_settings != true) apply_target_rates(spec, settings);
    if (!spec.precalculate_job_size) spec.precalculate_job_size = true;

    return DraftTransfer{std::move(request), std::move(spec), std::move(settings), std::move(app_id),
                         std::move(desktop)};
}

}  // namespace transfer_exports
