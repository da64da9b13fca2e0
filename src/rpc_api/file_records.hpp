/*
 * Describes the data that the file methods take and return, and ties the structs to their JSON and
 * debug forms. FileParams pairs a request with the application identifier; Record specialisations
 * name the members on the wire, and Fields specialisations name them for the trace. The structs
 * check nothing themselves: limits such as kMaxReadSize are applied by the handlers. A new request
 * type needs its struct, a FileParamTypes entry and a Record, plus Fields if its span is to show
 * the request.
 */
#pragma once
// Requests and answers of the file methods (whole and chunked reads, checksums, directory listings),
// each declared once on the JSON toolkit; the debug renderings name the members as the code does.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dir_walker/dir_walker.hpp"
#include "file_checksum/file_checksum.hpp"
#include "foundation/debug.hpp"
#include "foundation/json.hpp"

namespace rpc_api {

// The most a read answers: 50 MiB.
inline constexpr std::uint64_t kMaxReadSize = 52428800;
// Stands in the refusal messages, so it has to change together with kMaxReadSize: 52428800 is 50 *
// 1024 * 1024.
inline constexpr std::string_view kMaxReadSizeText = "50 MiB";

struct ReadAsArrayBufferRequest {
    std::string path;
};

// The handler keeps no position between calls, so the page moves the offset forward itself. An
// offset at or past the end gives empty data.
struct ReadChunkAsArrayBufferRequest {
    std::string path;
    std::uint64_t offset = 0;
    // Counts raw bytes, before base64. The handler refuses 0 and values above kMaxReadSize.
    std::uint64_t chunk_size = 0;
};

// The answer of both reads: the bytes in base64 and the MIME type of the path.
struct ArrayBufferResponse {
    // About a third longer than the bytes read, since base64 writes four characters for every
    // three bytes.
    std::string data;
    std::string type;
};

struct ReadDirectoryFilters {
    // This and the name pattern are handed to the walk options as they are, absent values
    // included.
    std::optional<dir_walker::EntryType> entry_type;
    std::optional<std::string> name_pattern;
    bool hidden = false;
};

struct ReadDirectoryContentsRequest {
    std::string path;
    // When absent, the handler puts dir_walker::kMaxDepth in its place.
    std::optional<std::uint32_t> depth;
    ReadDirectoryFilters filters;
};

struct ListDirectoryContentsResponse {
    std::vector<dir_walker::DirectoryEntry> entries;
    // Set from entries.size() by the handler, so the two agree.
    std::uint64_t total_count = 0;
};

struct FileChecksumRequest {
    std::string path;
    std::uint64_t offset = 0;
    std::uint64_t chunk_size = 0;
    file_checksum::ChecksumMethod checksum_method = file_checksum::ChecksumMethod::Md5;
};

struct FileChecksumResponse {
    std::string checksum;
    // Repeats the method of the request, so a page that left it out learns which one was used.
    file_checksum::ChecksumMethod checksum_method = file_checksum::ChecksumMethod::Md5;
};

// The parameters of the four methods: the request, then the page's application identifier.
template <class Request>
struct FileParamTypes;
// The primary template has no body, so a request without a specialisation fails to compile in
// FileParams. The two names follow the order of its members: the request, then the application
// identifier.
template <>
struct FileParamTypes<ReadAsArrayBufferRequest> {
    static constexpr std::array<std::string_view, 2> types{"ReadAsArrayBufferRequest", "AppId"};
};
template <>
struct FileParamTypes<ReadChunkAsArrayBufferRequest> {
    static constexpr std::array<std::string_view, 2> types{"ReadChunkAsArrayBufferRequest", "AppId"};
};
template <>
struct FileParamTypes<ReadDirectoryContentsRequest> {
    static constexpr std::array<std::string_view, 2> types{"ReadDirectoryContentsRequest", "AppId"};
};
template <>
struct FileParamTypes<FileChecksumRequest> {
    static constexpr std::array<std::string_view, 2> types{"FileChecksumRequest", "AppId"};
};

template <class Request>
struct FileParams {
    Request request;
    std::string app_id;
    static constexpr auto types = FileParamTypes<Request>::types;
    // The view points into request.path, so it is valid only while this object lives and its path
    // is unchanged. Calling this on a temporary would leave the view dangling.
    std::array<std::string_view, 1> local_paths() const { return {request.path}; }
};

}  // namespace rpc_api

namespace foundation::json {

template <>
struct Record<rpc_api::ReadAsArrayBufferRequest> {
    static constexpr std::string_view name = "ReadAsArrayBufferRequest";
    static constexpr auto members = std::tuple{member("path", &rpc_api::ReadAsArrayBufferRequest::path)};
};

template <>
struct Record<rpc_api::ReadChunkAsArrayBufferRequest> {
    using R = rpc_api::ReadChunkAsArrayBufferRequest;
    static constexpr std::string_view name = "ReadChunkAsArrayBufferRequest";
    // The strings are the wire names, camelCase where the C++ members use underscores; renaming
    // one changes what pages must send. Neither offset nor chunkSize is marked defaulted, unlike
    // in the checksum request.
    static constexpr auto members = std::tuple{
        member("path", &R::path),
        member("offset", &R::offset),
        member("chunkSize", &R::chunk_size),
    };
};

template <>
struct Record<rpc_api::ArrayBufferResponse> {
    static constexpr std::string_view name = "ArrayBufferResponse";
    static constexpr auto members = std::tuple{
        member("data", &rpc_api::ArrayBufferResponse::data),
        member("type", &rpc_api::ArrayBufferResponse::type),
    };
};

template <>
struct Record<rpc_api::ReadDirectoryFilters> {
    using R = rpc_api::ReadDirectoryFilters;
    static constexpr std::string_view name = "ReadDirectoryFilters";
    // The filter sent as "type" lands in entry_type. Only hidden is marked defaulted, the other
    // two being optionals already.
    static constexpr auto members = std::tuple{
        member("type", &R::entry_type),
        member("namePattern", &R::name_pattern),
        member("hidden", &R::hidden).defaulted(),
    };
};

template <>
struct Record<rpc_api::ReadDirectoryContentsRequest> {
    using R = rpc_api::ReadDirectoryContentsRequest;
    static constexpr std::string_view name = "ReadDirectoryContentsRequest";
    static constexpr auto members = std::tuple{
        member("path", &R::path),
        member("depth", &R::depth),
        member("filters", &R::filters).defaulted(),
    };
};

template <>
struct Record<rpc_api::ListDirectoryContentsResponse> {
    using R = rpc_api::ListDirectoryContentsResponse;
    static constexpr std::string_view name = "ListDirectoryContentsResponse";
    static constexpr auto members = std::tuple{
        member("entries", &R::entries),
        member("totalCount", &R::total_count),
    };
};

template <>
struct Record<rpc_api::FileChecksumRequest> {
    using R = rpc_api::FileChecksumRequest;
    static constexpr std::string_view name = "FileChecksumRequest";
    // Only the path lacks the defaulted mark; the struct's own initialisers for the rest are 0, 0
    // and Md5.
    static constexpr auto members = std::tuple{
        member("path", &R::path),
        member("offset", &R::offset).defaulted(),
        member("chunkSize", &R::chunk_size).defaulted(),
        member("checksumMethod", &R::checksum_method).defaulted(),
    };
};

template <>
struct Record<rpc_api::FileChecksumResponse> {
    using R = rpc_api::FileChecksumResponse;
    static constexpr std::string_view name = "FileChecksumResponse";
    static constexpr auto members = std::tuple{
        member("checksum", &R::checksum),
        member("checksumMethod", &R::checksum_method),
    };
};

// One partial specialisation serves all four parameter objects, since they differ only in the type
// of the request, which has a Record of its own.
template <class Request>
struct Record<rpc_api::FileParams<Request>> {
    using R = rpc_api::FileParams<Request>;
    static constexpr std::string_view name = "ParamsObject";
    static constexpr RecordOptions options{.array_form = false};
    // The identifier is spelled app_id here with appId as an alias, whereas the members inside the
    // requests have their camelCase name alone.
    static constexpr auto members = std::tuple{
        member("request", &R::request),
        member("app_id", &R::app_id).alias("appId"),
    };
};

}  // namespace foundation::json

namespace foundation::debug {

template <>
struct Fields<rpc_api::ReadAsArrayBufferRequest> {
    static constexpr std::string_view name = "ReadAsArrayBufferRequest";
    static constexpr auto fields = std::tuple{field("path", &rpc_api::ReadAsArrayBufferRequest::path)};
};
template <>
struct Fields<rpc_api::ReadChunkAsArrayBufferRequest> {
    using R = rpc_api::ReadChunkAsArrayBufferRequest;
    static constexpr std::string_view name = "ReadChunkAsArrayBufferRequest";
    // Debug names follow the C++ members, so the trace shows chunk_size where the wire has
    // chunkSize.
    static constexpr auto fields = std::tuple{field("path", &R::path), field("offset", &R::offset),
                                              field("chunk_size", &R::chunk_size)};
};
template <>
struct Fields<rpc_api::ReadDirectoryFilters> {
    using R = rpc_api::ReadDirectoryFilters;
    static constexpr std::string_view name = "ReadDirectoryFilters";
    static constexpr auto fields = std::tuple{field("entry_type", &R::entry_type), field("name_pattern", &R::name_pattern),
                                              field("hidden", &R::hidden)};
};
template <>
struct Fields<rpc_api::ReadDirectoryContentsRequest> {
    using R = rpc_api::ReadDirectoryContentsRequest;
    static constexpr std::string_view name = "ReadDirectoryContentsRequest";
    // The filters have their own Fields specialisation above, which supplies the names for the
    // nested part.
    static constexpr auto fields = std::tuple{field("path", &R::path), field("depth", &R::depth), field("filters", &R::filters)};
};

}  // namespace foundation::debug
