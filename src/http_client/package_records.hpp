/*
 * Maps the JSON of package lists to plain C++ values and back. The upper part holds the value
 * types; the lower part specialises foundation::json's Enum and Record for them, so no type here
 * has parsing code of its own. A page is described from the outside in: PackagesResponse leads to
 * EnterprisePackage, and that to Sender, Recipient and StorageLocation, each through its own
 * table. A type and its table have to change together, because a member or enumerator added above
 * is unknown to the JSON side until it has an entry below.
 */
#pragma once
// The package records of the two package services as their clients read them: the package server's
// pages (`PackagesResponse` of `EnterprisePackage`) and the cloud service's `OrvanePackage` lists.
// Reading is strict about kinds, required members and enumeration spellings, lenient about members a
// record does not name (an `OrvanePackage` keeps them). Every record writes all its members, absent
// ones as null, in its declaration order: the form the packages inbox logs.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/json.hpp"
#include "telemetry/telemetry.hpp"

namespace http_client {

// ------------------------------------------------------------------ package server

enum class ReleasePolicy { Now, Later, OnDate };
// Other is the one enumerator without a spelling in the table below. A plain enum has no room for
// text, so a value held as Other no longer tells what the server wrote.
enum class PackageState { Held, Released, Expired, Deleted, Other };
// Separate from PackageStatus although some spellings are shared: "completed" under
// `upload_status` is PackageUploadStatus::Completed and under `status` PackageStatus::Completed.
// As scoped enums of different types the two cannot be compared by mistake.
enum class PackageUploadStatus {
    WillRetry, TimedOut, Transferring, Submitted, Stopped, Queued, Paused, Error, Completed, Failed, Other
};
// Unknown and Other are different cases: Unknown is the server's own word "unknown" and has a
// table entry with that spelling, while Other is the entry for what the table does not spell.
enum class PackageStatus {
    Starting, Uploading, Transferring, Paused, Failed, PreInitiation, UploadedForProcessing,
    UploadedForFileProcessing, Unknown, Processing, CheckingRelays, Relaying, Completed, Expiring, Deleting,
    Deleted, FileProcessingFailed, FileProcessingInProgress, FileProcessingTimedOut, IncorrectTransferSpec, Other
};
enum class DownloadAvailability { Full, Partial, NotAvailable, Other };
// A closed set without Other: a further kind of user at the server needs an enumerator here and an
// entry in the table before a sender of that kind can be read.
enum class UserType { LocalUser, SamlUser, SelfRegisteredUser, ExternalUser };
enum class UserStatus { Active, Inactive, Deleted };
enum class RecipientType { User, SharedInbox, Workgroup, ExternalUser, DistributionList };

// The kind of a sender is a UserType under the key "type", while a Recipient has a RecipientType
// under "recipient_type". "external_user" is a spelling of both, but "local_user" only fits a
// sender and "user" only a recipient.
struct Sender {
    std::string id;
    std::string name;
    // The initial value gives an object built in code a defined state. It is no fallback for JSON,
    // since the member is not marked defaulted() in the table.
    UserType type = UserType::LocalUser;
    std::optional<UserStatus> status;
    friend bool operator==(const Sender&, const Sender&) = default;
};

struct Recipient {
    std::string id;
    std::string name;
    RecipientType recipient_type = RecipientType::User;
    std::optional<UserStatus> status;
    friend bool operator==(const Recipient&, const Recipient&) = default;
};

struct StorageLocation {
    std::string id;
    std::string name;
    std::string share_id;
    RecipientType recipient_type = RecipientType::User;
    friend bool operator==(const StorageLocation&, const StorageLocation&) = default;
};

// Most members are optional so that an absent member stays distinct from an empty one. With
// `recipients` absent in one package and an empty list in another, the two compare unequal:
// nullopt against an optional that holds a vector of size 0.
struct EnterprisePackage {
    std::optional<std::string> id;
    std::optional<std::string> package_uuid;
    std::optional<std::string> title;
    std::optional<std::string> message;
    std::optional<Sender> sender;
    std::optional<std::vector<Recipient>> recipients;
    std::optional<std::vector<Recipient>> private_recipients;
    // The only enumeration directly in this record that has no Other. The optional covers a
    // missing member, not a new spelling: "later" gives Later and no member gives nullopt, but an
    // unlisted word makes the reading fail.
    std::optional<ReleasePolicy> release_policy;
    std::optional<PackageState> state;
    std::optional<PackageUploadStatus> upload_status;
    std::optional<PackageStatus> status;
    // The two totals are not optional, so a package in JSON has to give them; a 0 read from the
    // server is a real 0, not a sign that the number was missing.
    std::uint64_t total_bytes = 0;
    std::uint64_t total_files = 0;
    // Times stay the text the server sent; nothing here parses or checks them, so equality
    // compares spellings and not moments.
    std::optional<std::string> created_time;
    std::optional<std::string> upload_completion_time;
    std::optional<std::string> error_desc;
    std::optional<std::string> error_code;
    std::optional<DownloadAvailability> download_availability;
    // Unlike the recipient lists this one is not optional: the member has to be there, and a
    // package without locations has an empty list.
    std::vector<StorageLocation> storage_locations;
    friend bool operator==(const EnterprisePackage&, const EnterprisePackage&) = default;
};

// One page of a package list.
struct PackagesResponse {
    // The server's count for the whole list, not the size of `packages` on this page. A page of 50
    // packages can carry a total of 120, and the time limits of a package list are judged against
    // this larger number.
    std::uint64_t total_count = 0;
    std::uint64_t offset = 0;
    std::uint64_t limit = 0;
    std::vector<EnterprisePackage> packages;
};

// ------------------------------------------------------------------ cloud service

enum class PackageRecipientType { User, Group, Email, Dropbox, DistributionList };

// With every member optional, an empty JSON object is a valid recipient. Code that needs an email
// or an identifier has to check for it first.
struct PackageRecipient {
    std::optional<std::string> email;
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<PackageRecipientType> type;
    friend bool operator==(const PackageRecipient&, const PackageRecipient&) = default;
};

// `sender` is a PackageRecipient and not optional: the object itself is required, though each of
// its members may be absent.
struct OrvanePackage {
    PackageRecipient sender;
    std::optional<std::string> contents_file_id;
    std::optional<std::string> file_id;
    std::optional<std::string> name;
    std::optional<std::string> node_id;
    std::optional<std::string> id;
    // This flag and the ones below have three states. Testing the optional itself asks whether the
    // member was given, not whether it is true: an optional holding false still converts to true.
    std::optional<bool> watermark;
    std::vector<PackageRecipient> recipients;
    std::vector<PackageRecipient> bcc_recipients;
    std::optional<bool> has_content;
    std::optional<bool> expired;
    std::optional<bool> deleted;
    std::optional<bool> archived;
    std::optional<bool> complete;
    std::optional<std::string> contents_folder_name;
    std::optional<std::string> completed_at;
    // Every member the record does not name, as its text: a list of any length costs its own length.
    std::map<std::string, foundation::json::RawJson> extra_fields;
    // Takes in extra_fields as well, so two packages alike in all named members are unequal when
    // one of them carries an additional member that the record does not name.
    friend bool operator==(const OrvanePackage&, const OrvanePackage&) = default;
};

// Two-space indented JSON of a record or a list of records, in declaration order, cut at
// telemetry::kMaxTextInLine with its whole length said; empty when it cannot be written. For log lines only.
template <class T>
std::string pretty_text(const T& value) {
    // Needs the Record or Enum descriptions further down only when it is instantiated, which is
    // why it can stand above them. A new description has to be visible before the first call with
    // its type.
    auto text = foundation::json::try_write_pretty_cut(value, telemetry::kMaxTextInLine);
    // A failed write gives an empty string instead of an error, so that a log line cannot make its
    // caller fail.
    return text ? std::move(*text) : std::string();
}

}  // namespace http_client

// ------------------------------------------------------------------ descriptions

namespace foundation::json {

// Has no Other and keeps the default style. In this header the untagged style and an other() entry
// go together: a table has both or neither.
template <>
struct Enum<http_client::ReleasePolicy> {
    using E = http_client::ReleasePolicy;
    static constexpr std::string_view name = "ReleasePolicy";
    static constexpr auto variants = std::array{
        variant("now", E::Now, "Now"), variant("later", E::Later, "Later"), variant("on_date", E::OnDate, "OnDate")};
};

template <>
struct Enum<http_client::PackageState> {
    using E = http_client::PackageState;
    static constexpr std::string_view name = "PackageState";
    static constexpr EnumStyle style = EnumStyle::untagged;
    // The array takes its size and element type from the entries, so adding one needs no count,
    // and other() has to yield the same type as variant().
    static constexpr auto variants = std::array{
        variant("held", E::Held, "Held"), variant("released", E::Released, "Released"),
        variant("expired", E::Expired, "Expired"), variant("deleted", E::Deleted, "Deleted"), other(E::Other, "Other")};
};

template <>
struct Enum<http_client::PackageUploadStatus> {
    using E = http_client::PackageUploadStatus;
    static constexpr std::string_view name = "PackageUploadStatus";
    static constexpr EnumStyle style = EnumStyle::untagged;
    static constexpr auto variants = std::array{
        variant("will_retry", E::WillRetry, "WillRetry"), variant("timed_out", E::TimedOut, "TimedOut"),
        variant("transferring", E::Transferring, "Transferring"), variant("submitted", E::Submitted, "Submitted"),
        variant("stopped", E::Stopped, "Stopped"), variant("queued", E::Queued, "Queued"),
        variant("paused", E::Paused, "Paused"), variant("error", E::Error, "Error"),
        variant("completed", E::Completed, "Completed"), variant("failed", E::Failed, "Failed"),
        other(E::Other, "Other")};
};

template <>
struct Enum<http_client::PackageStatus> {
    using E = http_client::PackageStatus;
    static constexpr std::string_view name = "PackageStatus";
    static constexpr EnumStyle style = EnumStyle::untagged;
    // The first argument is the spelling in JSON, the second the value. A misspelled first
    // argument still compiles, and the server's word would then no longer find its enumerator.
    static constexpr auto variants = std::array{
        variant("starting", E::Starting, "Starting"),
        variant("uploading", E::Uploading, "Uploading"),
        variant("transferring", E::Transferring, "Transferring"),
        variant("paused", E::Paused, "Paused"),
        variant("failed", E::Failed, "Failed"),
        variant("pre_initiation", E::PreInitiation, "PreInitiation"),
        variant("uploaded_for_processing", E::UploadedForProcessing, "UploadedForProcessing"),
        variant("uploaded_for_file_processing", E::UploadedForFileProcessing, "UploadedForFileProcessing"),
        variant("unknown", E::Unknown, "Unknown"),
        variant("processing", E::Processing, "Processing"),
        variant("checking_relays", E::CheckingRelays, "CheckingRelays"),
        variant("relaying", E::Relaying, "Relaying"),
        variant("completed", E::Completed, "Completed"),
        variant("expiring", E::Expiring, "Expiring"),
        variant("deleting", E::Deleting, "Deleting"),
        variant("deleted", E::Deleted, "Deleted"),
        variant("file_processing_failed", E::FileProcessingFailed, "FileProcessingFailed"),
        variant("file_processing_in_progress", E::FileProcessingInProgress, "FileProcessingInProgress"),
        variant("file_processing_timed_out", E::FileProcessingTimedOut, "FileProcessingTimedOut"),
        variant("incorrect_transfer_spec", E::IncorrectTransferSpec, "IncorrectTransferSpec"),
        other(E::Other, "Other")};
};

template <>
struct Enum<http_client::DownloadAvailability> {
    using E = http_client::DownloadAvailability;
    static constexpr std::string_view name = "DownloadAvailability";
    static constexpr EnumStyle style = EnumStyle::untagged;
    // "not_available" is an answer of the server's own. It differs from a missing
    // `download_availability`, which leaves the optional in EnterprisePackage empty.
    static constexpr auto variants = std::array{variant("full", E::Full, "Full"), variant("partial", E::Partial, "Partial"),
                                                variant("not_available", E::NotAvailable, "NotAvailable"),
                                                other(E::Other, "Other")};
};

template <>
struct Enum<http_client::UserType> {
    using E = http_client::UserType;
    static constexpr std::string_view name = "UserType";
    static constexpr auto variants = std::array{
        variant("local_user", E::LocalUser, "LocalUser"), variant("saml_user", E::SamlUser, "SamlUser"),
        variant("self_registered_user", E::SelfRegisteredUser, "SelfRegisteredUser"),
        variant("external_user", E::ExternalUser, "ExternalUser")};
};

template <>
struct Enum<http_client::UserStatus> {
    using E = http_client::UserStatus;
    static constexpr std::string_view name = "UserStatus";
    static constexpr auto variants = std::array{variant("active", E::Active, "Active"),
                                                variant("inactive", E::Inactive, "Inactive"),
                                                variant("deleted", E::Deleted, "Deleted")};
};

// Serves both Recipient and StorageLocation, so a spelling added here is accepted in either place.
template <>
struct Enum<http_client::RecipientType> {
    using E = http_client::RecipientType;
    static constexpr std::string_view name = "RecipientType";
    static constexpr auto variants = std::array{
        variant("user", E::User, "User"), variant("shared_inbox", E::SharedInbox, "SharedInbox"),
        variant("workgroup", E::Workgroup, "Workgroup"), variant("external_user", E::ExternalUser, "ExternalUser"),
        variant("distribution_list", E::DistributionList, "DistributionList")};
};

// The cloud service's set, not to be merged with RecipientType: "user" and "distribution_list" are
// in both, but "group", "email" and "dropbox" are only here, and "shared_inbox", "workgroup" and
// "external_user" only there.
template <>
struct Enum<http_client::PackageRecipientType> {
    using E = http_client::PackageRecipientType;
    static constexpr std::string_view name = "PackageRecipientType";
    static constexpr auto variants = std::array{
        variant("user", E::User, "User"), variant("group", E::Group, "Group"), variant("email", E::Email, "Email"),
        variant("dropbox", E::Dropbox, "Dropbox"), variant("distribution_list", E::DistributionList, "DistributionList")};
};

template <>
struct Record<http_client::Sender> {
    using R = http_client::Sender;
    static constexpr std::string_view name = "Sender";
    // `status` is the one optional member, so this option decides whether a sender without a
    // status is written with "status": null or without the key.
    static constexpr RecordOptions options{.write_nulls = true};
    static constexpr auto members = std::tuple{member("id", &R::id), member("name", &R::name),
                                               member("type", &R::type), member("status", &R::status)};
};

template <>
struct Record<http_client::Recipient> {
    using R = http_client::Recipient;
    static constexpr std::string_view name = "Recipient";
    static constexpr RecordOptions options{.write_nulls = true};
    static constexpr auto members = std::tuple{member("id", &R::id), member("name", &R::name),
                                               member("recipient_type", &R::recipient_type),
                                               member("status", &R::status)};
};

// Needs no write_nulls, because none of its members is optional; an optional member added later
// would need the option to be written as null like those of the other records.
template <>
struct Record<http_client::StorageLocation> {
    using R = http_client::StorageLocation;
    static constexpr std::string_view name = "StorageLocation";
    static constexpr auto members = std::tuple{member("id", &R::id), member("name", &R::name),
                                               member("share_id", &R::share_id),
                                               member("recipient_type", &R::recipient_type)};
};

template <>
struct Record<http_client::EnterprisePackage> {
    using R = http_client::EnterprisePackage;
    static constexpr std::string_view name = "EnterprisePackage";
    static constexpr RecordOptions options{.write_nulls = true};
    // The order of the entries is the order in the written text. Moving one changes the logged
    // form, though not what can be read.
    static constexpr auto members = std::tuple{
        member("id", &R::id),
        member("package_uuid", &R::package_uuid),
        member("title", &R::title),
        member("message", &R::message),
        member("sender", &R::sender),
        member("recipients", &R::recipients),
        member("private_recipients", &R::private_recipients),
        member("release_policy", &R::release_policy),
        member("state", &R::state),
        member("upload_status", &R::upload_status),
        member("status", &R::status),
        member("total_bytes", &R::total_bytes),
        member("total_files", &R::total_files),
        member("created_time", &R::created_time),
        member("upload_completion_time", &R::upload_completion_time),
        member("error_desc", &R::error_desc),
        member("error_code", &R::error_code),
        member("download_availability", &R::download_availability),
        member("storage_locations", &R::storage_locations),
    };
};

// Four required members and no `rest`: whatever else the server puts around a page is skipped.
template <>
struct Record<http_client::PackagesResponse> {
    using R = http_client::PackagesResponse;
    static constexpr std::string_view name = "PackagesResponse";
    static constexpr auto members = std::tuple{member("total_count", &R::total_count), member("offset", &R::offset),
                                               member("limit", &R::limit), member("packages", &R::packages)};
};

template <>
struct Record<http_client::PackageRecipient> {
    using R = http_client::PackageRecipient;
    static constexpr std::string_view name = "PackageRecipient";
    // Reaches beyond logs: PackageData::first_recipient is written with this table into the
    // request for a transfer specification. A recipient known only by email is sent with "id",
    // "name" and "type" as null.
    static constexpr RecordOptions options{.write_nulls = true};
    static constexpr auto members = std::tuple{member("email", &R::email), member("id", &R::id),
                                               member("name", &R::name), member("type", &R::type)};
};

template <>
struct Record<http_client::OrvanePackage> {
    using R = http_client::OrvanePackage;
    static constexpr std::string_view name = "OrvanePackage";
    static constexpr RecordOptions options{.write_nulls = true};
    // Only `bcc_recipients` is marked defaulted(): without it in the reply the list is empty.
    // `recipients`, a vector as well, lacks the mark and is required.
    static constexpr auto members = std::tuple{
        member("sender", &R::sender),
        member("contents_file_id", &R::contents_file_id),
        member("file_id", &R::file_id),
        member("name", &R::name),
        member("node_id", &R::node_id),
        member("id", &R::id),
        member("watermark", &R::watermark),
        member("recipients", &R::recipients),
        member("bcc_recipients", &R::bcc_recipients).defaulted(),
        member("has_content", &R::has_content),
        member("expired", &R::expired),
        member("deleted", &R::deleted),
        member("archived", &R::archived),
        member("complete", &R::complete),
        member("contents_folder_name", &R::contents_folder_name),
        member("completed_at", &R::completed_at),
    };
    // Names the map that receives the members not listed above. Adding an entry to the list
    // therefore moves that member out of extra_fields, and code that looked it up there no longer
    // finds it. The map sorts by name, so the order of the reply is not kept.
    static constexpr auto rest = &R::extra_fields;
};

}  // namespace foundation::json
