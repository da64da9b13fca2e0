/*
 * Judges the paths of a transfer before it starts and renders transfer records as one-line debug
 * text. check_start_paths is the entry for a start: it tests the text of the paths first, then
 * looks at the run identifier, and only then turns to the checks that touch the disk. Uploads go
 * through check_upload_sources, which answers the resolved sources. Downloads end in
 * check_download_destinations, reached through check_absolute_download or, once the download
 * folder is known, check_download_into. No state is kept between calls: the results travel in the
 * returned values, and the first failure ends a check with its error.
 */
#include "rpc_api/transfer_params.hpp"
#include "rpc_api/areas.hpp"
#include "rpc_api/path_authority.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "foundation/debug.hpp"
#include "foundation/path_guard.hpp"
#include "foundation/path_input.hpp"
#include "transfer_exports/path.hpp"

namespace rpc_api {

namespace {

// An empty optional and one holding false stay distinct: "None" against "Some(false)".
std::string opt_bool(const std::optional<bool>& b) { return b ? fmt::format("Some({})", *b) : "None"; }

std::string opt_text(const std::optional<std::string>& s) {
    if (!s) return "None";
    std::string out = "Some(";
    foundation::debug::quoted(out, *s);
    return out + ")";
}

// Cancelled is spelled "Canceled" here, with one l, so the text does not always match the
// enumerator's name.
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
    // Reached only by a value outside the enumerators listed above; the switch has no default.
    return "Unknown";
}

}  // namespace

// Its identity and state, never its secrets.
std::string transfer_debug(const transfer_exports::TransferProperties& t) {
    std::string out = "Transfer { properties: TransferProperties { id: ";
    foundation::debug::quoted(out, t.id);
    out += ", app_id: ";
    foundation::debug::quoted(out, t.app_id);
    // Doubled braces are fmt's escape for a single one, so this piece closes both records opened
    // in the plain string above. For each secret the text tells only whether one is present.
    out += fmt::format(", status: {}, bytes_written: {}, bytes_expected: {}, host_password: {}, token: {}, "
                       "content_protection_password: {} }} }}",
                       status_debug(t.status), t.bytes_written, t.bytes_expected,
                       t.secrets.remote_password ? "Some(<redacted>)" : "None", t.secrets.token ? "Some(<redacted>)" : "None",
                       t.secrets.content_protection_password ? "Some(<redacted>)" : "None");
    return out;
}

namespace {

using foundation::path_input::holds_nul;

RpcError refused_path(std::string path) {
    return RpcError::validation(ValidationError::path_not_allowed_by_user(std::move(path)));
}

// The name the daemon gives an entry without a destination: the last name of its source as written
// (empty for a source ending in "/", whose contents go straight into the destination root).
std::string source_name(std::string_view source) { return std::filesystem::path(source).filename().string(); }

// A per-file destination is always placed below its root: one with a root of its own would leave it.
bool is_rooted(const std::optional<std::string>& destination) {
    return destination && (destination->starts_with('/') || destination->starts_with('\\'));
}

// Covers both roots and both names of every entry. An absent optional is tested as an empty string
// and so passes.
bool any_nul(const transfer_exports::TransferSpec& spec) {
    if (holds_nul(spec.source_root.value_or("")) || holds_nul(spec.destination_root.value_or(""))) return true;
    for (const auto& p : spec.paths)
        if (holds_nul(p.source) || holds_nul(p.destination.value_or(""))) return true;
    return false;
}

}  // namespace

// Works entry by entry and stops at the first refusal, so the caller gets either a checked path
// for every entry, in the order of the spec, or only an error.
std::expected<std::vector<transfer_exports::Path>, RpcError> check_upload_sources(const RpcContext& ctx, const PathOwner& owner,
                                                                                  const transfer_exports::TransferSpec& spec) {
    std::vector<transfer_exports::Path> checked;
    checked.reserve(spec.paths.size());
    for (const auto& p : spec.paths) {
        std::string local = transfer_exports::join_remote_path(spec.source_root.value_or(""), p.source);
        // Judged as the reader will open it: a source named with a final "/" must be a folder.
        const bool as_folder = p.source.ends_with('/') || p.source.ends_with('\\');
        auto real = authorize_upload_source(ctx.allowed_paths, owner, as_folder ? local + "/" : local);
        // The refusal quotes the joined path as the page wrote it, not what its links resolve to.
        if (!real) return std::unexpected(refused_path(std::move(local)));
        transfer_exports::Path entry{std::move(*real), p.destination};
        // The remote name stays the one the page's text gives, whatever a link in it resolved to. An
        // obfuscated upload takes no destination: its names are made from the page's text too.
        if (spec.obfuscate_file_names) {
            entry.named_as = local;
        } else if (!entry.destination) {
            // With no destination given, "/data/report.txt" gets the destination "report.txt".
            // "/data/docs/" has no last name, so its destination stays empty and the resolved
            // source must end in "/" to keep meaning the folder's contents; a source of "/"
            // already does.
            if (std::string name = source_name(p.source); !name.empty()) entry.destination = std::move(name);
            else if (entry.source != "/") entry.source += '/';
        }
        checked.push_back(std::move(entry));
    }
    return checked;
}

// `root` is the boundary and `base` the folder the names are appended to. They differ when a
// destination root lies between them.
std::expected<void, RpcError> check_download_destinations(const transfer_exports::TransferSpec& spec, std::string_view root,
                                                          std::string_view base) {
    namespace guard = foundation::path_guard;
    // Resolved once for all entries. A root that cannot be resolved refuses the first entry in the
    // loop.
    const auto judged_root = guard::resolve_for_create(root);
    for (const auto& p : spec.paths) {
        if (is_rooted(p.destination)) return std::unexpected(refused_path(*p.destination));
        // Joined as the daemon joins them: the destination (or the source's name) below the root.
        std::string written(base);
        const std::string name = p.destination ? *p.destination : source_name(p.source);
        // With base "/dl", the destination "a/b.txt" is judged as "/dl/a/b.txt". A source ending
        // in "/" without a destination has no name, so "/dl" itself is judged.
        if (!name.empty()) written += "/" + name;
        const auto target = guard::resolve_for_create(written);
        if (!judged_root || !target || !guard::lies_within(*target, *judged_root))
            return std::unexpected(refused_path(p.destination.value_or(p.source)));
    }
    return {};
}

std::expected<void, RpcError> check_absolute_download(const RpcContext& ctx, const PathOwner& owner,
                                                      const transfer_exports::TransferSpec& spec) {
    const std::string root = spec.destination_root.value_or("");
    // An absent destination root and an empty one are refused alike, before the path authority is
    // asked.
    if (root.empty()) return std::unexpected(RpcError::validation(ValidationError::missing_destination_root()));
    if (!authorize_local_path(ctx.allowed_destinations, owner, root))
        return std::unexpected(RpcError::validation(ValidationError::path_not_allowed_by_user(root)));
    // The root is both boundary and base, since an absolute download places its entries directly
    // below it.
    return check_download_destinations(spec, root, root);
}

std::expected<void, RpcError> check_download_into(const RpcContext& ctx, const PathOwner& owner,
                                                  const transfer_exports::TransferSpec& spec,
                                                  const transfer_exports::DesktopSpec& desktop,
                                                  std::string_view download_folder) {
    if (desktop.use_absolute_destination_path.value_or(false)) return check_absolute_download(ctx, owner, spec);
    // Only the base moves down by the destination root. The boundary stays the download folder, so
    // a destination root that is a link leading out of it is refused too.
    const std::string base = spec.destination_root ? transfer_exports::join_remote_path(download_folder, *spec.destination_root)
                                                   : std::string(download_folder);
    return check_download_destinations(spec, download_folder, base);
}

std::expected<StartPaths, RpcError> check_start_paths(const RpcContext& ctx, const PathOwner& owner,
                                                      const transfer_exports::TransferSpec& spec,
                                                      const transfer_exports::DesktopSpec& desktop) {
    auto refuse = [](PathTraversal reason) {
        return std::unexpected(RpcError::validation(ValidationError::path_not_allowed(reason)));
    };
    // The order decides which error a start with several faults gets: empty paths, then NUL, then
    // traversal in the source root, the destination root and the entries, where a destination is
    // tested before its source.
    if (spec.paths.empty()) return std::unexpected(RpcError::validation(ValidationError::empty_paths()));
    if (any_nul(spec)) return std::unexpected(RpcError::invalid_params(std::string(foundation::path_input::kHoldsNul)));
    if (!is_traversal_free(spec.source_root.value_or(""))) return refuse(PathTraversal::SourceRoot);
    if (!is_traversal_free(spec.destination_root.value_or(""))) return refuse(PathTraversal::DestinationRoot);
    for (const auto& p : spec.paths) {
        if (!is_traversal_free(p.destination.value_or(""))) return refuse(PathTraversal::DestinationPath);
        if (!is_traversal_free(p.source)) return refuse(PathTraversal::SourcePath);
    }
    StartPaths out;
    // An identifier that does not match is no error by itself: the start goes on as an
    // unauthorized one and must pass the full checks.
    out.authorized = desktop.authorization_id && ctx.is_run_id(*desktop.authorization_id);
    if (spec.direction == transfer_exports::Direction::Receive) {
        const bool absolute = desktop.use_absolute_destination_path.value_or(false);
        const std::string root = spec.destination_root.value_or("");
        // Stands before the early return below, so even an authorized start needs a root for an
        // absolute download.
        if (absolute && root.empty())
            return std::unexpected(RpcError::validation(ValidationError::missing_destination_root()));
        if (out.authorized) return out;
        // Refused before the user is asked for a download folder.
        for (const auto& p : spec.paths)
            if (is_rooted(p.destination)) return std::unexpected(refused_path(*p.destination));
        // A download to the download folder passes here with only its text judged; its links can
        // be followed only after the folder is known.
        if (absolute)
            if (auto inside = check_absolute_download(ctx, owner, spec); !inside) return std::unexpected(std::move(inside.error()));
    } else if (!out.authorized) {
        auto sources = check_upload_sources(ctx, owner, spec);
        if (!sources) return std::unexpected(std::move(sources.error()));
        // Set only for an unauthorized upload. For downloads and authorized starts `sources` stays
        // empty, which is different from an empty list.
        out.sources = std::move(*sources);
    }
    return out;
}

std::string desktop_spec_debug(const transfer_exports::DesktopSpec& d) {
    // skip_ws_broadcast and background_transfer are fixed text, not read from `d`.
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
