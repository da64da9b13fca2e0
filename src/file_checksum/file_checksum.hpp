#pragma once
// Checksums of a local file or of a byte range of it, as lower-case hex text.
#include <cstdint>
#include <expected>
#include <string>

#include "foundation/error.hpp"
#include "foundation/kind_error.hpp"
#include "foundation/json.hpp"

namespace file_checksum {

enum class ChecksumMethod { Md5, Sha1, Sha256, Sha512 };

// "Md5", "Sha1", "Sha256", "Sha512": the form log records use.
std::string_view debug_name(ChecksumMethod method);

enum class ChecksumErrorKind { Metadata, Open, OffsetPastEnd, Seek, Read, Digest, EmptyChecksum };
using ChecksumError = foundation::TaggedError<ChecksumErrorKind>;

inline constexpr std::size_t kReadBufferSize = 1048576;

// Hashes `chunk_size` bytes from `offset` (0, or more than is left: up to the end of the file).
// Blocks the calling thread: run it on the blocking pool. An offset at or past the end fails.
std::expected<std::string, ChecksumError> calculate_checksum(const std::string& path, std::uint64_t offset,
                                                             std::uint64_t chunk_size, ChecksumMethod method);

}  // namespace file_checksum

template <>
struct foundation::json::Enum<file_checksum::ChecksumMethod> {
    static constexpr std::string_view name = "ChecksumMethod";
    static constexpr auto variants = std::array{
        json::variant("md5", file_checksum::ChecksumMethod::Md5, "Md5"),
        json::variant("sha1", file_checksum::ChecksumMethod::Sha1, "Sha1"),
        json::variant("sha256", file_checksum::ChecksumMethod::Sha256, "Sha256"),
        json::variant("sha512", file_checksum::ChecksumMethod::Sha512, "Sha512"),
    };
};
