#pragma once
// The files handed to a web page (picked in a dialog or dropped on it): one record per path with its
// size, MIME type and modification time, and the answer {"dataTransfer": {"files": [...]}} of the
// dialog methods, the drop matching and the front-end's own pickers.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/debug.hpp"
#include "foundation/json.hpp"
#include "foundation/json_path.hpp"
#include "foundation/json_u128.hpp"

namespace rpc_api {

struct SelectedFile {
    std::filesystem::path name;  // as the dialog or the drop delivered it, not normalised
    std::uint64_t size = 0;
    std::string mime_type;
    foundation::u128 last_modified = 0;  // whole milliseconds since 1970-01-01 UTC

    // Reads the metadata of the path (links followed); never fails: unreadable metadata gives a
    // zero record of type "application/octet-stream" and one warn line.
    static SelectedFile from_path(std::filesystem::path path);
    friend bool operator==(const SelectedFile&, const SelectedFile&) = default;
};

struct SelectedFiles {
    std::vector<SelectedFile> files;
    friend bool operator==(const SelectedFiles&, const SelectedFiles&) = default;
};

struct DataTransferResponse {
    SelectedFiles data_transfer;

    // One record per path, in order.
    static DataTransferResponse from_paths(const std::vector<std::filesystem::path>& paths);
    friend bool operator==(const DataTransferResponse&, const DataTransferResponse&) = default;
};

}  // namespace rpc_api

namespace foundation::json {

template <>
struct Record<rpc_api::SelectedFile> {
    using R = rpc_api::SelectedFile;
    static constexpr std::string_view name = "SelectedFile";
    static constexpr auto members = std::tuple{
        member("name", &R::name),
        member("size", &R::size),
        member("type", &R::mime_type),
        member("lastModified", &R::last_modified),
    };
};

template <>
struct Record<rpc_api::SelectedFiles> {
    static constexpr std::string_view name = "SelectedFiles";
    static constexpr auto members = std::tuple{member("files", &rpc_api::SelectedFiles::files)};
};

template <>
struct Record<rpc_api::DataTransferResponse> {
    static constexpr std::string_view name = "DataTransferResponse";
    static constexpr auto members = std::tuple{member("dataTransfer", &rpc_api::DataTransferResponse::data_transfer)};
};

}  // namespace foundation::json

namespace foundation::debug {

// SelectedFile { name: "/a/b.pdf", size: 12, mime_type: "application/pdf", last_modified: 1700000000000 }
template <>
struct Debug<rpc_api::SelectedFile> {
    static void render(std::string& out, const rpc_api::SelectedFile& f);
};

// DataTransferResponse { data_transfer: SelectedFiles { files: [SelectedFile { … }, …] } }
template <>
struct Debug<rpc_api::DataTransferResponse> {
    static void render(std::string& out, const rpc_api::DataTransferResponse& r);
};

}  // namespace foundation::debug
