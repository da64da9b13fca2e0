#pragma once
// The clients of the two package services, over the shared HttpClient: the cloud service
// (`NmxClient`: package lists, transfer specifications of many packages at once) and the package
// server (`EnterpriseClient`: paged package lists, one package's transfer specification). They keep
// no state between calls; every failure is a foundation::Error with its chain of causes. A request
// ends when it stalls (the shared HttpClient's rule); a package server list ends as well when its pace
// could not reach the count the server gives in time, or when it would hold too much (ServiceLimits).
// Identifiers from accounts and servers are percent-encoded wherever they enter a URL.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/executor.hpp"
#include "foundation/error.hpp"
#include "http_client/http_client.hpp"
#include "http_client/package_records.hpp"
#include "http_client/service_limits.hpp"
#include "transfer_exports/transfer_spec.hpp"

namespace http_client {

template <class T>
using ServiceResult = std::expected<T, foundation::Error>;

// A header value: every byte a tab or 0x20-0x7E or 0x80-0xFF.
bool valid_header_value(std::string_view value) noexcept;
// One path segment: unreserved characters as they are, everything else as %XX; "." and ".." are
// encoded too, so that no identifier can step out of its place in the path.
std::string encode_path_segment(std::string_view text);
// "HTTP status client error (404) for url (…)" for 400-499, "… server error …" for 500-599; none otherwise.
std::optional<foundation::Error> status_error(const Response& response);

// The signed-in user, as the user record of either service gives it: "id" is what the services
// write as a package's sender identifier.
struct ServiceUser {
    std::string id;
    std::optional<std::string> name;
    std::optional<std::string> email;
    std::optional<std::string> organization_id;  // the cloud service only
};

// The user record of an answer to a client's current_user_request(): its status's error, or the record.
ServiceResult<ServiceUser> user_of(const Response& response);

// ------------------------------------------------------------------ cloud service

struct NmxPackagesQuery {
    std::optional<std::string> workspace_id;
    std::optional<std::string> dropbox_id;
    std::optional<std::string> q;
    std::optional<bool> include_draft;
    std::optional<bool> archived;
    std::optional<bool> received;
    std::optional<bool> has_content;
    std::optional<bool> exclude_dropbox_packages;

    // Form-encoded, present members in declaration order.
    std::string encode() const;
};

struct PackageData {
    std::string package_id;
    std::string package_name;
    std::string clean_name;
    bool package_is_shared_inbox = false;
    bool package_watermarked = false;
    std::string package_operation = "download";
    std::string package_selection = "full";
    std::optional<PackageRecipient> first_recipient;
    std::optional<std::uint64_t> recipient_count;
};

struct TransferData {
    std::string transfer_type = "linkor";
    std::string app_name = "packages";
    std::string access_id;
    std::string user_name;
    std::string user_email;
    std::string workspace_id;
    std::string workspace_name;
    std::string organization_id;
};

// The request for one package's transfer specification.
struct PackageTransferRequest {
    std::string direction = "receive";
    std::string transfer_name;
    std::optional<std::string> files_transfer_action = std::string("download_package");
    std::string file_id;
    std::string node_id;
    std::optional<PackageData> package_data;
    std::vector<nlohmann::json> paths;
    TransferData transfer_data;
};

class NmxClient {
public:
    NmxClient(std::string base_url, std::string access_token, std::shared_ptr<HttpClient> http, ServiceLimits limits = {})
        : base_url_(std::move(base_url)), access_token_(std::move(access_token)), http_(std::move(http)), limits_(limits) {}

    // GET "{base}/api/v1/bulk/core_all/packages?{query}": the reply's packages in reply order.
    core::executor::Task<ServiceResult<std::vector<OrvanePackage>>> get_packages(NmxPackagesQuery query) const;
    // POST "{base}/api/v1/node/transfer_specs" with {"transfers": [...]}: the specifications in reply order.
    core::executor::Task<ServiceResult<std::vector<transfer_exports::TransferSpec>>> get_transfer_specs(
        std::vector<PackageTransferRequest> requests) const;
    // GET "{base}/api/v1/users/me": the user the access token belongs to.
    core::executor::Task<ServiceResult<ServiceUser>> get_current_user() const;
    // That request, built and checked but not sent.
    ServiceResult<Request> current_user_request() const;

private:
    std::string base_url_;
    std::string access_token_;
    std::shared_ptr<HttpClient> http_;
    ServiceLimits limits_;
};

// ------------------------------------------------------------------ package server

enum class Mailbox { InboxAll, Outbox, InboxAllHistory };
std::string_view mailbox_segment(Mailbox m) noexcept;  // "inbox_all", "outbox", "inbox_all_history"

struct SharedInbox {
    std::string id;
};
using InboxSelector = std::variant<Mailbox, SharedInbox>;

struct PackagesQuery {
    std::optional<std::string> upload_completion_time;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;

    std::string encode() const;
};

class EnterpriseClient {
public:
    static constexpr std::uint64_t kPageSize = 50;

    // `base_url`: the account's URL followed by "/api/v5"; `authorization`: the Authorization header as is.
    EnterpriseClient(std::string base_url, std::string authorization, std::shared_ptr<HttpClient> http,
                     ServiceLimits limits = {})
        : base_url_(std::move(base_url)), authorization_(std::move(authorization)), http_(std::move(http)), limits_(limits) {}

    // Every package of one package list, in server order, each once (a package listed again under its
    // identifier is dropped). Only `upload_completion_time` of the query is used. A list that has run
    // longer than `limits.package_list_time` fails once its recent pace of new packages could not reach
    // the server's count within `limits.package_list_bound` in all, and any list fails before it would
    // hold more than `limits.package_list_most` packages or `package_list_bytes` of their text (a server
    // that counts more packages than it sends would otherwise be asked without end).
    core::executor::Task<ServiceResult<std::vector<EnterprisePackage>>> get_packages(PackagesQuery query,
                                                                                   InboxSelector selector) const;
    // POST ".../packages/{id}/transfer_spec/download?…&recipient_…={id}" with no body: one specification.
    core::executor::Task<ServiceResult<transfer_exports::TransferSpec>> get_transfer_spec(
        const EnterprisePackage& package) const;
    // GET "{base}/users/me": the user the access token belongs to.
    core::executor::Task<ServiceResult<ServiceUser>> get_current_user() const;
    // That request, built and checked but not sent.
    ServiceResult<Request> current_user_request() const;

private:
    std::string base_url_;
    std::string authorization_;
    std::shared_ptr<HttpClient> http_;
    ServiceLimits limits_;
};

}  // namespace http_client

namespace foundation::json {

template <>
struct Record<http_client::ServiceUser> {
    using R = http_client::ServiceUser;
    static constexpr std::string_view name = "ServiceUser";
    static constexpr RecordOptions options{.array_form = false};
    static constexpr auto members = std::tuple{
        member("id", &R::id),
        member("name", &R::name),
        member("email", &R::email),
        member("organization_id", &R::organization_id),
    };
};

template <>
struct Record<http_client::PackageData> {
    using R = http_client::PackageData;
    static constexpr std::string_view name = "PackageData";
    static constexpr RecordOptions options{.write_nulls = true};
    static constexpr auto members = std::tuple{
        member("package_id", &R::package_id),
        member("package_name", &R::package_name),
        member("clean_name", &R::clean_name),
        member("package_is_shared_inbox", &R::package_is_shared_inbox),
        member("package_watermarked", &R::package_watermarked),
        member("package_operation", &R::package_operation),
        member("package_selection", &R::package_selection),
        member("first_recipient", &R::first_recipient),
        member("recipient_count", &R::recipient_count),
    };
};

template <>
struct Record<http_client::TransferData> {
    using R = http_client::TransferData;
    static constexpr std::string_view name = "TransferData";
    static constexpr auto members = std::tuple{
        member("transfer_type", &R::transfer_type), member("app_name", &R::app_name),
        member("access_id", &R::access_id),         member("user_name", &R::user_name),
        member("user_email", &R::user_email),       member("workspace_id", &R::workspace_id),
        member("workspace_name", &R::workspace_name), member("organization_id", &R::organization_id),
    };
};

template <>
struct Record<http_client::PackageTransferRequest> {
    using R = http_client::PackageTransferRequest;
    static constexpr std::string_view name = "PackageTransferRequest";
    static constexpr RecordOptions options{.write_nulls = true};
    static constexpr auto members = std::tuple{
        member("direction", &R::direction),
        member("transfer_name", &R::transfer_name),
        member("files_transfer_action", &R::files_transfer_action),
        member("fileId", &R::file_id),
        member("nodeId", &R::node_id),
        member("packageData", &R::package_data),
        member("paths", &R::paths),
        member("transferData", &R::transfer_data),
    };
};

}  // namespace foundation::json
