#include "file_checksum/file_checksum.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "foundation/utf8.hpp"
#include "telemetry/telemetry.hpp"

namespace file_checksum {
namespace {

constexpr std::string_view kTarget = "file_checksum";

foundation::Error os_error(int err) { return foundation::Error(std::system_category().message(err)); }

const EVP_MD* digest_of(ChecksumMethod m) {
    switch (m) {
        case ChecksumMethod::Md5: return EVP_md5();
        case ChecksumMethod::Sha1: return EVP_sha1();
        case ChecksumMethod::Sha256: return EVP_sha256();
        case ChecksumMethod::Sha512: return EVP_sha512();
    }
    return EVP_md5();
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct MdCtx {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~MdCtx() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::string_view debug_name(ChecksumMethod method) {
    switch (method) {
        case ChecksumMethod::Md5: return "Md5";
        case ChecksumMethod::Sha1: return "Sha1";
        case ChecksumMethod::Sha256: return "Sha256";
        case ChecksumMethod::Sha512: return "Sha512";
    }
    return "Md5";
}

std::expected<std::string, ChecksumError> calculate_checksum(const std::string& path, std::uint64_t offset,
                                                             std::uint64_t chunk_size, ChecksumMethod method) {
    using K = ChecksumError::Kind;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::unexpected(ChecksumError(K::Metadata, foundation::Error("Failed to get file metadata for " + path, os_error(errno))));
    const auto file_size = static_cast<std::uint64_t>(st.st_size);

    // Non-blocking open: a FIFO in the way must not hold the thread until some writer appears.
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0)
        return std::unexpected(ChecksumError(K::Open, foundation::Error("Failed to open file " + path, os_error(errno))));

    OV_INFO(kTarget, "Calculating checksum", telemetry::field("path", foundation::valid_utf8(path) ? path : std::string("<non-UTF-8 path>")),
            telemetry::field("file_size", file_size), telemetry::field("offset", offset),
            telemetry::field("chunk_size", chunk_size), telemetry::display("checksum_method", debug_name(method)));

    if (offset >= file_size)
        return std::unexpected(ChecksumError(K::OffsetPastEnd, foundation::Error("Unable to read file of size " + std::to_string(file_size) +
                                                                                 " at offset " + std::to_string(offset))));
    // Only once offset < size: the length is what is left, never offset + chunk_size.
    const std::uint64_t left = file_size - offset;
    const std::uint64_t length = (chunk_size == 0 || chunk_size > left) ? left : chunk_size;
    if (length != chunk_size)
        OV_INFO(kTarget, "Chunk size adjusted", telemetry::field("chunk_size", length), telemetry::field("file_size", file_size),
                telemetry::field("offset", offset));

    if (::lseek(file.fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return std::unexpected(ChecksumError(K::Seek, foundation::Error("Failed to seek to offset " + std::to_string(offset), os_error(errno))));
    // Back to blocking reads for a regular file; the FIFO case ended above (its size is 0).
    int flags = ::fcntl(file.fd, F_GETFL);
    if (flags >= 0) ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);
    ::posix_fadvise(file.fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_SEQUENTIAL);

    MdCtx md;
    if (md.ctx == nullptr || EVP_DigestInit_ex(md.ctx, digest_of(method), nullptr) != 1)
        return std::unexpected(ChecksumError(K::Digest, foundation::Error("Failed to start the digest")));
    std::vector<unsigned char> buffer(kReadBufferSize);
    std::uint64_t remaining = length;
    while (remaining > 0) {
        std::size_t want = remaining < kReadBufferSize ? static_cast<std::size_t>(remaining) : kReadBufferSize;
        ssize_t n = ::read(file.fd, buffer.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ChecksumError(K::Read, os_error(errno)));
        }
        if (n == 0) break;  // the file became shorter: hash what is there
        if (EVP_DigestUpdate(md.ctx, buffer.data(), static_cast<std::size_t>(n)) != 1)
            return std::unexpected(ChecksumError(K::Digest, foundation::Error("Failed to update the digest")));
        remaining -= static_cast<std::uint64_t>(n);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    if (EVP_DigestFinal_ex(md.ctx, digest, &digest_len) != 1)
        return std::unexpected(ChecksumError(K::Digest, foundation::Error("Failed to finish the digest")));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(digest_len * 2);
    for (unsigned int i = 0; i < digest_len; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xF];
    }
    if (hex.empty())
        return std::unexpected(ChecksumError(K::EmptyChecksum,
                                             foundation::Error("Empty checksum calculated from file of size " + std::to_string(file_size) +
                                                               " at offset " + std::to_string(offset) + " for length " +
                                                               std::to_string(length) + " using method " + std::string(debug_name(method)))));
    OV_INFO(kTarget, "Checksum calculated", telemetry::field("checksum", hex));
    return hex;
}

}  // namespace file_checksum
