#include "rpc_api/transfer_params.hpp"
#include "rpc_api/areas.hpp"
#include "rpc_api/path_authority.hpp"

#include <fmt/format.h>

#include "foundation/debug.hpp"
#include "transfer_exports/path.hpp"

namespace rpc_api {

namespace {

std::string opt_bool(const std::optional<bool>& b) { return b ? fmt::format("Some({})", *b) : "None"; }

std::string opt_text(const std::optional<std::string>& s) {
    if (!s) return "None";
    std::string out = "Some(";
    foundation::debug::quoted(out, *s);
    return out + ")";
}

std::string_view status_debug(transfer_exports::TransferStatus s) {
    using S = transfer_exports::TransferStatus;
    switch (s) {
        case S::Cancelled: return "Canceled";
        case S::Completed: return "Completed";
        case S::Failed: return "Failed";
        case S::Initiating: return "Initiating";
        case S::New: return "New";
        case S::Orphaned: return "Orphaned";
        case S::Paused: return "Paused";
        case S::Queued: return "Queued";
        case S::Running: return "Running";
        case S::Unknown: return "Unknown";
        case S::WillRetry: return "WillRetry";
    }
    return "Unknown";
}

}  // namespace

// Its identity and state, never its secrets.
std::string transfer_debug(const transfer_exports::TransferProperties& t) {
    std::string out = "Transfer { properties: TransferProperties { id: ";
    foundation::debug::quoted(out, t.id);
    out += ", app_id: ";
    foundation::debug::quoted(out, t.app_id);
    out += fmt::format(", status: {}, bytes_written: {}, bytes_expected: {}, host_password: {}, token: {}, "
                       "content_protection_password: {} }} }}",
                       status_debug(t.status), t.bytes_written, t.bytes_expected,
                       t.secrets.remote_password ? "Some(<redacted>)" : "None", t.secrets.token ? "Some(<redacted>)" : "None",
                       t.secrets.content_protection_password ? "Some(<redacted>)" : "None");
    return out;
}

std::expected<void, RpcError> check_start_paths(const RpcContext& ctx, const PathOwner& owner,
                                                const transfer_exports::TransferSpec& spec,
                                                const transfer_exports::DesktopSpec& desktop) {
    auto refuse = [](PathTraversal reason) {
        return std::unexpected(RpcError::validation(ValidationError::path_not_allowed(reason)));
    };
    if (spec.paths.empty()) return std::unexpected(RpcError::validation(ValidationError::empty_paths()));
    if (!is_traversal_free(spec.source_root.value_or(""))) return refuse(PathTraversal::SourceRoot);
    if (!is_traversal_free(spec.destination_root.value_or(""))) return refuse(PathTraversal::DestinationRoot);
    for (const auto& p : spec.paths) {
        if (!is_traversal_free(p.destination.value_or(""))) return refuse(PathTraversal::DestinationPath);
        if (!is_traversal_free(p.source)) return refuse(PathTraversal::SourcePath);
    }
    const bool authorized = desktop.authorization_id && ctx.is_run_id(*desktop.authorization_id);
    if (spec.direction == transfer_exports::Direction::Receive) {
        if (desktop.use_absolute_destination_path.value_or(false)) {
            const std::string root = spec.destination_root.value_or("");
            if (root.empty()) return std::unexpected(RpcError::validation(ValidationError::missing_destination_root()));
            if (!authorized && !authorize_local_path(ctx.allowed_destinations, owner, root))
                return std::unexpected(RpcError::validation(ValidationError::path_not_allowed_by_user(root)));
        }
    } else if (!authorized) {
        for (const auto& p : spec.paths) {
            std::string local = transfer_exports::join_remote_path(spec.source_root.value_or(""), p.source);
            // Judged as the reader will open it: a source named with a final "/" must be a folder.
            const bool as_folder = p.source.ends_with('/') || p.source.ends_with('\\');
            if (!authorize_upload_source(ctx.allowed_paths, owner, as_folder ? local + "/" : local))
                return std::unexpected(RpcError::validation(ValidationError::path_not_allowed_by_user(local)));
        }
    }
    return {};
}

std::string desktop_spec_debug(const transfer_exports::DesktopSpec& d) {
    return fmt::format(
        "DesktopSpec {{ use_absolute_destination_path: {}, preview_base64: {}, skip_ws_broadcast: false, authorization_id: "
        "{}, background_transfer: None, allow_dialogs: {} }}",
        opt_bool(d.use_absolute_destination_path), opt_text(d.preview_base64),
        // Only whether one was given: a matching identifier is the per-run secret of the discovery file.
        d.authorization_id ? "Some(<redacted>)" : "None", opt_bool(d.allow_dialogs));
}

std::string modify_spec_text(const transferd::ModifyTransferSpec& spec) { return foundation::json::write_pretty(spec); }

std::string pagination_debug(const std::optional<Pagination>& p) {
    if (!p) return "None";
    return fmt::format("Some(Pagination {{ limit: {}, offset: {} }})", p->limit, p->offset);
}

}  // namespace rpc_api
