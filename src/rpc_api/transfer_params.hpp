#pragma once
// The parameters of the transfer methods and the checks a web page's transfer start must pass.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.hpp"
#include "rpc_api/methods.hpp"
#include "rpc_api/rpc_api.hpp"
#include "transfer_exports/json_records.hpp"
#include "transfer_exports/transfer.hpp"
#include "transfer_exports/transfer_spec.hpp"
#include "transfer_manager/transfer_manager.hpp"
#include "transferd/requests.hpp"

namespace rpc_api {

// A page of a transfer's file list.
struct Pagination {
    std::uint64_t limit = 1000;
    std::uint64_t offset = 0;
};

// One file of a page as JSON-RPC answers it: a file without an error says so with "error": null (the
// front-end's own page leaves the member out).
struct RpcFileStat : transfer_exports::FileStat {
    explicit RpcFileStat(transfer_exports::FileStat stat) : FileStat(std::move(stat)) {}
};
// The answer of `get_files_list`.
struct RpcFilesPage {
    std::vector<RpcFileStat> entries;
    std::uint64_t total_count = 0;
    std::uint64_t limit = 0;
    std::uint64_t offset = 0;
};

struct AppIdParams {
    std::string app_id;
    static constexpr std::array<std::string_view, 1> types{"AppId"};
};
struct TransferIdParams {
    std::string transfer_id;
    static constexpr std::array<std::string_view, 1> types{"TransferId"};
};
struct StartTransferParams {
    transfer_exports::TransferSpec transfer_spec;
    transfer_exports::DesktopSpec desktop_spec;
    std::string app_id;
    static constexpr std::array<std::string_view, 3> types{"TransferSpec", "DesktopSpec", "AppId"};
};
struct ResumeParams {
    std::string transfer_id;
    std::optional<transfer_manager::ResumeTransferOptions> transfer_spec;
    static constexpr std::array<std::string_view, 2> types{"TransferId", "Option < ResumeTransferOptions >"};
};
struct ModifyParams {
    std::string transfer_id;
    transferd::ModifyTransferSpec transfer_spec;
    static constexpr std::array<std::string_view, 2> types{"TransferId", "ModifyTransferSpec"};
};
struct FilesListParams {
    std::string transfer_id;
    std::optional<Pagination> pagination;
    static constexpr std::array<std::string_view, 2> types{"TransferId", "Option < Pagination >"};
};

// What the path checks of a page's start found.
struct StartPaths {
    // The call came with this run's identifier: only the checks of the text were made.
    bool authorized = false;
    // An unauthorized upload's sources as checked, resolved, each with its destination.
    std::optional<std::vector<transfer_exports::Path>> sources;
};

// Refuses a start the user did not hand over: empty paths, a NUL in any path (-32602), ".." anywhere,
// an absolute download outside the folder of the last folder dialog or with a per-file destination
// that leaves it, an absolute per-file destination of any download, an upload of paths not picked or
// dropped (all judged by the path authority, links resolved). A matching run identifier from the
// discovery file skips all but the NUL and ".." checks. The per-file destinations of a download to the
// download folder are judged once that folder is known (`check_download_destinations`). Blocking: it
// resolves links and walks uploaded folders.
std::expected<StartPaths, RpcError> check_start_paths(const RpcContext& ctx, const PathOwner& owner,
                                                      const transfer_exports::TransferSpec& spec,
                                                      const transfer_exports::DesktopSpec& desktop);

// Judges an upload's sources for `owner` and answers them resolved, as the daemon is to read them;
// an entry without a destination gets the last name of its source as written, so the remote name
// does not follow a link. Blocking.
std::expected<std::vector<transfer_exports::Path>, RpcError> check_upload_sources(const RpcContext& ctx, const PathOwner& owner,
                                                                                  const transfer_exports::TransferSpec& spec);

// Every per-file destination of a download, written below `base` as the daemon will write it (an
// entry without one by the last name of its source), must stay inside `root` once links are resolved,
// a link leading nowhere by its target. Blocking.
std::expected<void, RpcError> check_download_destinations(const transfer_exports::TransferSpec& spec, std::string_view root,
                                                          std::string_view base);

// A download with `use_absolute_destination_path`, for the start and the resumption alike: its
// destination root must be present, granted to `owner` now (below the folder of its last folder dialog,
// as that folder was when picked), and every per-file destination must stay inside it. Blocking.
std::expected<void, RpcError> check_absolute_download(const RpcContext& ctx, const PathOwner& owner,
                                                      const transfer_exports::TransferSpec& spec);

// A download judged against the folder it writes to: one with `use_absolute_destination_path` as
// `check_absolute_download` judges it, else its per-file destinations below `download_folder` (a
// destination root placed below it). Blocking.
std::expected<void, RpcError> check_download_into(const RpcContext& ctx, const PathOwner& owner,
                                                  const transfer_exports::TransferSpec& spec,
                                                  const transfer_exports::DesktopSpec& desktop,
                                                  std::string_view download_folder);

// DesktopSpec { use_absolute_destination_path: None, … }
std::string desktop_spec_debug(const transfer_exports::DesktopSpec& d);
// Two-space indented, the rate left out when absent.
std::string modify_spec_text(const transferd::ModifyTransferSpec& spec);
// None / Some(Pagination { limit: 1000, offset: 0 })
std::string pagination_debug(const std::optional<Pagination>& p);

}  // namespace rpc_api

template <>
struct foundation::json::Codec<foundation::SecretText> {
    template <class In>
    static void read(In& in, foundation::SecretText& out) {
        out = foundation::SecretText(in.string());
    }
    static void write(Writer& w, const foundation::SecretText&) { w.string("{REDACTED}"); }
    static nlohmann::json to_value(const foundation::SecretText&) { return "{REDACTED}"; }
};

template <>
struct foundation::json::Record<rpc_api::Pagination> {
    using T = rpc_api::Pagination;
    static constexpr std::string_view name = "Pagination";
    static constexpr auto members = std::tuple{
        member("limit", &T::limit).defaulted([] { return std::uint64_t{1000}; }),
        member("offset", &T::offset).defaulted(),
    };
};

template <>
struct foundation::json::Record<rpc_api::RpcFileStat> {
    static constexpr std::string_view name = "FileStat";
    // Its one optional member is "error".
    static constexpr RecordOptions options{.write_nulls = true};
    static constexpr auto members = Record<transfer_exports::FileStat>::members;
};

template <>
struct foundation::json::Record<rpc_api::RpcFilesPage> {
    using T = rpc_api::RpcFilesPage;
    static constexpr std::string_view name = "FilesPage";
    static constexpr auto members = std::tuple{
        member("entries", &T::entries),
        member("total_count", &T::total_count),
        member("limit", &T::limit),
        member("offset", &T::offset),
    };
};

template <>
struct foundation::json::Record<transferd::ModifyTransferSpec> {
    using T = transferd::ModifyTransferSpec;
    static constexpr std::string_view name = "ModifyTransferSpec";
    static constexpr auto members = std::tuple{member("target_rate_kbps", &T::target_rate_kbps)};
};

template <>
struct foundation::json::Record<transfer_manager::ResumeTransferOptions> {
    using T = transfer_manager::ResumeTransferOptions;
    static constexpr std::string_view name = "ResumeTransferOptions";
    static constexpr auto members = std::tuple{
        member("remote_user", &T::remote_user),
        member("remote_password", &T::remote_password),
        member("token", &T::token),
        member("content_protection_password", &T::content_protection_password).alias("content_protection_passphrase"),
    };
};

#define OV_RPC_PARAMS_RECORD(Type, ...)                                  \
    template <>                                                          \
    struct foundation::json::Record<rpc_api::Type> {                     \
        using T = rpc_api::Type;                                         \
        static constexpr std::string_view name = "ParamsObject";        \
        static constexpr RecordOptions options{.array_form = false};\
        static constexpr auto members = std::tuple{__VA_ARGS__};         \
    };

OV_RPC_PARAMS_RECORD(AppIdParams, member("app_id", &T::app_id).alias("appId"))
OV_RPC_PARAMS_RECORD(TransferIdParams, member("transfer_id", &T::transfer_id).alias("transferId"))
OV_RPC_PARAMS_RECORD(StartTransferParams, member("transfer_spec", &T::transfer_spec).alias("transferSpec"),
                     member("desktop_spec", &T::desktop_spec).alias("desktopSpec"),
                     member("app_id", &T::app_id).alias("appId"))
OV_RPC_PARAMS_RECORD(ResumeParams, member("transfer_id", &T::transfer_id).alias("transferId"),
                     member("transfer_spec", &T::transfer_spec).alias("transferSpec"))
OV_RPC_PARAMS_RECORD(ModifyParams, member("transfer_id", &T::transfer_id).alias("transferId"),
                     member("transfer_spec", &T::transfer_spec).alias("transferSpec"))
OV_RPC_PARAMS_RECORD(FilesListParams, member("transfer_id", &T::transfer_id).alias("transferId"),
                     member("pagination", &T::pagination))

#undef OV_RPC_PARAMS_RECORD
