#pragma once
// Remote hosts: the RemoteHost interface handed out for SSH transfer-server accounts and its dirq
// implementation DirqHost (list, copy, move, create, remove, size and counts of remote paths).
// Every operation blocks; run it on the blocking pool. One operation at a time per host.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dirq/dirq.hpp"
#include "foundation/json.hpp"
#include "remote/dirq_client.hpp"
#include "ssh_connection/ssh_connection.hpp"

namespace remote {

struct RemoteEntry {
    std::string file_type;  // "file", "folder", "special" or "link"
    std::string name;
    std::string mode;           // permissions: "rwxr-xr-x"
    std::string modified_time;  // "1970-01-01T00:00:00.000Z"
    std::optional<std::string> path;
    std::uint64_t size = 0;
    bool operator==(const RemoteEntry&) const = default;
};

struct RemoteProperties {
    std::uint64_t size = 0;
    std::uint32_t file_count = 0;
    std::uint32_t dir_count = 0;
    bool operator==(const RemoteProperties&) const = default;
};

class RemoteHostError {
public:
    enum class Kind { AuthenticationFailed, ConnectionRefused, Disconnected, ErrorResponse, UnexpectedError };

    static RemoteHostError from(ssh_connection::DirqError e);
    static RemoteHostError error_response(std::string text);
    static RemoteHostError unexpected(foundation::Error error);

    Kind kind() const noexcept { return kind_; }
    std::string_view kind_name() const noexcept;
    const ssh_connection::DirqError* dirq_error() const noexcept { return dirq_ ? &*dirq_ : nullptr; }
    const std::string& addr() const noexcept { return addr_; }

    // "dirq client failed to authenticate.", "Remote host refused the connection.", "File exists [17]", …
    std::string display() const;
    foundation::Error to_error() const;
    std::string long_form() const { return to_error().long_form(); }
    // `ConnectionRefused { source: …, addr: "…" }`, `ErrorResponse("…")`.
    std::string debug() const;

private:
    explicit RemoteHostError(Kind k) : kind_(k) {}
    Kind kind_;
    std::optional<ssh_connection::DirqError> dirq_;
    std::string addr_;
    std::string text_;
    std::optional<foundation::Error> general_;
};

class RemoteHost {
public:
    virtual ~RemoteHost() = default;
    virtual std::string username() const = 0;
    virtual std::string browse_caps() const = 0;
    virtual std::expected<std::vector<RemoteEntry>, RemoteHostError> ls(const std::filesystem::path& path) = 0;
    virtual std::expected<void, RemoteHostError> cp(const std::filesystem::path& source,
                                                    const std::filesystem::path& destination) = 0;
    virtual std::expected<void, RemoteHostError> mv(const std::filesystem::path& source,
                                                    const std::filesystem::path& destination) = 0;
    virtual std::expected<void, RemoteHostError> mkdir(const std::filesystem::path& path) = 0;
    virtual std::expected<void, RemoteHostError> rm(const std::filesystem::path& path) = 0;
    virtual std::expected<RemoteProperties, RemoteHostError> du(const std::filesystem::path& path) = 0;
};

// A transfer server reached over SSH with the dirq protocol. Made disconnected; its client connects
// on the first operation and keeps the connection.
class DirqHost final : public RemoteHost {
public:
    DirqHost(std::string host, std::string username, std::optional<std::string> password,
             std::optional<std::filesystem::path> private_key_file, std::optional<std::uint16_t> port);

    std::string username() const override { return settings_.username; }
    std::string browse_caps() const override { return browse_caps_; }
    std::expected<std::vector<RemoteEntry>, RemoteHostError> ls(const std::filesystem::path& path) override;
    std::expected<void, RemoteHostError> cp(const std::filesystem::path& source,
                                            const std::filesystem::path& destination) override;
    std::expected<void, RemoteHostError> mv(const std::filesystem::path& source,
                                            const std::filesystem::path& destination) override;
    std::expected<void, RemoteHostError> mkdir(const std::filesystem::path& path) override;
    std::expected<void, RemoteHostError> rm(const std::filesystem::path& path) override;
    std::expected<RemoteProperties, RemoteHostError> du(const std::filesystem::path& path) override;

    DirqClient& client() noexcept { return client_; }
    const ssh_connection::SshConnection& settings() const noexcept { return settings_; }

private:
    std::expected<void, RemoteHostError> expect_success(const dirq::DirqCommand& command);

    ssh_connection::SshConnection settings_;
    std::string browse_caps_;
    DirqClient client_;
};

// Listing entries from stat records, in order. Fails with "Invalid timestamp." for an mtime whose
// date cannot be written.
std::expected<std::vector<RemoteEntry>, RemoteHostError> parse_remote_entries(
    const std::vector<dirq::DirqFileStat>& stats);

// An mtime (seconds since 1970, read as signed) as "YYYY-MM-DDTHH:MM:SS.000Z"; nothing when out of range.
std::optional<std::string> rfc3339_millis(std::uint64_t mtime);

}  // namespace remote

template <>
struct foundation::json::Record<remote::RemoteEntry> {
    using R = remote::RemoteEntry;
    static constexpr std::string_view name = "RemoteEntry";
    static constexpr auto members = std::tuple{
        json::member("file_type", &R::file_type),         json::member("name", &R::name),
        json::member("mode", &R::mode),                   json::member("modified_time", &R::modified_time),
        json::member("path", &R::path),                   json::member("size", &R::size),
    };
};

template <>
struct foundation::json::Record<remote::RemoteProperties> {
    using R = remote::RemoteProperties;
    static constexpr std::string_view name = "RemoteProperties";
    static constexpr auto members = std::tuple{
        json::member("size", &R::size),
        json::member("file_count", &R::file_count),
        json::member("dir_count", &R::dir_count),
    };
};
