/*
 * Builds the file records given to a page and renders them as debug text. from_paths calls
 * from_path for each path, which makes one stat call and fills size, time and MIME type from it. A
 * path that cannot be queried still yields a record, so the answer has as many entries as paths.
 */
#include "rpc_api/dialog_types.hpp"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <sys/stat.h>

#include "foundation/mime.hpp"
#include "foundation/utf8.hpp"
#include "telemetry/telemetry.hpp"

namespace rpc_api {

namespace {

constexpr std::string_view kDialogTypesTarget = "rpc_api::types::dialog";

// Milliseconds since the epoch, rounded down; 0 for a time before it.
foundation::u128 millis_since_epoch(const struct timespec& t) {
    // Without this a negative tv_sec would wrap to a huge unsigned value. Otherwise 5 s and
    // 999999999 ns give 5000 + 999 = 5999.
    if (t.tv_sec < 0) return 0;
    return static_cast<foundation::u128>(t.tv_sec) * 1000 + static_cast<foundation::u128>(t.tv_nsec / 1000000);
}

}  // namespace

SelectedFile SelectedFile::from_path(std::filesystem::path path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Saved at once, since formatting the message may change errno.
        const int err = errno;
        OV_WARN(kDialogTypesTarget, fmt::format("Failed to get metadata for file: {} - {}", foundation::path_text(path),
                                     std::system_category().message(err)));
        return SelectedFile{std::move(path), 0, std::string(foundation::mime::octet_stream), 0};
    }
    SelectedFile out;
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.last_modified = millis_since_epoch(st.st_mtim);
    // Reads path, so it has to come before the move into out.name.
    out.mime_type = S_ISDIR(st.st_mode) ? std::string(foundation::mime::directory)
                                        : std::string(foundation::mime::type_for_path(path.native()));
    out.name = std::move(path);
    return out;
}

DataTransferResponse DataTransferResponse::from_paths(const std::vector<std::filesystem::path>& paths) {
    DataTransferResponse out;
    out.data_transfer.files.reserve(paths.size());
    // Duplicate paths are kept, each with its own record.
    for (const auto& p : paths) out.data_transfer.files.push_back(SelectedFile::from_path(p));
    return out;
}

}  // namespace rpc_api

namespace foundation::debug {

// Prints the member names mime_type and last_modified, where the JSON has type and lastModified.
void Debug<rpc_api::SelectedFile>::render(std::string& out, const rpc_api::SelectedFile& f) {
    out += "SelectedFile { name: ";
    quoted(out, foundation::path_text(f.name));
    out += fmt::format(", size: {}, mime_type: ", f.size);
    quoted(out, f.mime_type);
    out += ", last_modified: ";
    foundation::append_decimal(out, f.last_modified);
    out += " }";
}

void Debug<rpc_api::DataTransferResponse>::render(std::string& out, const rpc_api::DataTransferResponse& r) {
    out += "DataTransferResponse { data_transfer: SelectedFiles { files: ";
    // Qualified because the member render would otherwise hide the namespace function.
    foundation::debug::render(out, r.data_transfer.files);
    out += " } }";
}

}  // namespace foundation::debug
