#pragma once
// An account in its three forms: the stored record (settings file, no secrets), the front-end's record
// (with password and token in clear) and the in-memory Account held by the provider; the conversions
// between them, and the accessors of the token that the refresh and the packages inbox read.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/errors.hpp"
#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "foundation/json_path.hpp"
#include "foundation/uuid.hpp"

namespace remote {
class RemoteHost;
}

namespace accounts {

enum class AccountType : std::uint8_t { Nmx, Enterprise, Vaultry, Vsrv, VsrvSsh };

// "nmx", "enterprise", "vaultry", "vsrv", "vsrv_ssh".
std::string_view json_text(AccountType t) noexcept;
// The name in log lines: "nmx", "enterprise", "vaultry", "vsrv (node)", "vsrv (ssh)".
std::string_view display_name(AccountType t) noexcept;
// Accounts that sign in with OAuth and carry a refreshable token.
inline bool is_bearer(AccountType t) noexcept { return t == AccountType::Nmx || t == AccountType::Enterprise; }
// Accounts that log in with a user name.
inline bool has_login(AccountType t) noexcept { return !is_bearer(t); }

inline constexpr std::uint16_t kDefaultSshPort = 33001;

struct AccountIdentity {
    std::optional<std::string> user_id;
    std::optional<std::string> user_name;
    std::optional<std::string> user_email;
    std::optional<std::string> org_id;
    friend bool operator==(const AccountIdentity&, const AccountIdentity&) = default;
};

// One element of the settings file's "accounts": never a password or a token.
struct AccountFileContent {
    foundation::Uuid id;
    std::string name;
    std::string url;
    std::optional<std::string> username;
    std::optional<std::uint16_t> ssh_port;
    std::optional<std::filesystem::path> private_key_file;
    std::optional<std::filesystem::path> image_path;
    AccountType type = AccountType::Nmx;
    std::optional<AccountIdentity> identity;
    std::optional<nlohmann::json> automation_settings;
    std::optional<nlohmann::json> client_settings;
    friend bool operator==(const AccountFileContent&, const AccountFileContent&) = default;
};

// The record the front-end sends and receives, secrets in clear.
struct FfiAccount {
    std::optional<foundation::Uuid> id;
    std::string name;
    std::string url;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> token;
    std::optional<std::filesystem::path> private_key_file;
    std::optional<std::uint16_t> ssh_port;
    std::optional<std::filesystem::path> image_path;
    AccountType type = AccountType::Nmx;
    std::optional<nlohmann::json> automation_settings;
    std::optional<nlohmann::json> client_settings;
    friend bool operator==(const FfiAccount&, const FfiAccount&) = default;
};

// The account in memory. Only the conversions below fill it, and they keep per type only what that
// type uses: token, image path and identity for "nmx"/"enterprise"; username and password for the
// other three; SSH port, private key file and the remote client for "vsrv_ssh" (whose url is the host).
// Copies are independent but share the remote client, and with it its connection.
struct Account {
    AccountType type = AccountType::Nmx;
    foundation::Uuid id;
    std::string name;
    std::string url;
    std::string username;
    std::optional<std::string> password;
    std::optional<std::string> token;
    std::uint16_t ssh_port = 0;
    std::optional<std::filesystem::path> private_key_file;
    std::optional<std::filesystem::path> image_path;
    std::optional<AccountIdentity> identity;
    std::optional<nlohmann::json> automation_settings;
    std::optional<nlohmann::json> client_settings;
    std::shared_ptr<remote::RemoteHost> remote_client;

    // From the front-end's record: its id or a fresh one; "Missing username." for the login types;
    // the host of a "vsrv_ssh" url (port 33001 when none is given).
    static std::expected<Account, AccountError> from_ffi(FfiAccount record);
    // From a stored record and the two secrets read for it.
    static std::expected<Account, AccountError> from_stored_record(AccountFileContent record,
                                                                         std::optional<std::string> password,
                                                                         std::optional<std::string> token);
    AccountFileContent to_file_content() const;
    FfiAccount to_ffi() const;

    // The stored token parsed as JSON; null when there is none or it is not JSON.
    nlohmann::json token_json() const;
    // The token's "refresh_token" when it is a string; empty otherwise.
    std::string refresh_token() const;
    // Replaces the token of a bearer account; other types keep nothing.
    void set_token(std::string text);
    // The organisation: the first label of the url's host, unless reserved or the service's own.
    std::optional<std::string> nmx_org_name(std::string_view cloud_domain) const;
    // The cloud service's API base for an "nmx" account.
    std::optional<std::string> nmx_api_url(std::string_view cloud_domain) const;
    // True when a bearer account's token has a refresh token and expires within `margin` of `now`;
    // logs why an account is skipped.
    bool should_refresh_token(std::chrono::nanoseconds margin,
                              std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
};

// The host of a URL: "ssh://" is put in front of a text without "://"; "Empty host" when there is none.
// An IPv6 address keeps its square brackets, and is handed on to the SSH connection with them.
std::expected<std::string, AccountError> host_from_url(std::string_view url);

// The settings file's "accounts" read record by record: the good ones, and every element that is not
// a readable record, verbatim, with the reader's message.
struct StoredRecords {
    struct Item {
        AccountFileContent record;
        nlohmann::json original;
    };
    std::vector<Item> records;
    struct Unreadable {
        nlohmann::json value;
        std::string error;
    };
    std::vector<Unreadable> unreadable;
};
std::expected<StoredRecords, foundation::Error> read_stored_records(const nlohmann::json& accounts);

}  // namespace accounts

template <>
struct foundation::json::Enum<accounts::AccountType> {
    static constexpr std::string_view name = "AccountType";
    static constexpr auto variants = std::array{
        json::variant("nmx", accounts::AccountType::Nmx, "Nmx"),
        json::variant("enterprise", accounts::AccountType::Enterprise, "Enterprise"),
        json::variant("vaultry", accounts::AccountType::Vaultry, "Vaultry"),
        json::variant("vsrv", accounts::AccountType::Vsrv, "Vsrv"),
        json::variant("vsrv_ssh", accounts::AccountType::VsrvSsh, "VsrvSsh"),
    };
};

template <>
struct foundation::json::Record<accounts::AccountIdentity> {
    using R = accounts::AccountIdentity;
    static constexpr std::string_view name = "AccountIdentity";
    static constexpr RecordOptions options{.write_nulls = true};
    static constexpr auto members = std::tuple{
        json::member("user_id", &R::user_id),
        json::member("user_name", &R::user_name),
        json::member("user_email", &R::user_email),
        json::member("org_id", &R::org_id),
    };
};

namespace accounts::detail {
inline foundation::Uuid fresh_id() { return foundation::Uuid::new_v4(); }
}  // namespace accounts::detail

template <>
struct foundation::json::Record<accounts::AccountFileContent> {
    using R = accounts::AccountFileContent;
    static constexpr std::string_view name = "AccountFileContent";
    static constexpr auto members = std::tuple{
        json::member("id", &R::id).defaulted(&accounts::detail::fresh_id),
        json::member("name", &R::name),
        json::member("url", &R::url),
        json::member("username", &R::username),
        json::member("ssh_port", &R::ssh_port),
        json::member("private_key_file", &R::private_key_file),
        json::member("image_path", &R::image_path).write_null(),
        json::member("type", &R::type),
        json::member("identity", &R::identity),
        json::member("automation_settings", &R::automation_settings),
        json::member("client_settings", &R::client_settings),
    };
};

template <>
struct foundation::json::Record<accounts::FfiAccount> {
    using R = accounts::FfiAccount;
    static constexpr std::string_view name = "FfiAccount";
    static constexpr auto members = std::tuple{
        json::member("id", &R::id).write_null(),
        json::member("name", &R::name),
        json::member("url", &R::url),
        json::member("username", &R::username),
        json::member("password", &R::password),
        json::member("token", &R::token),
        json::member("private_key_file", &R::private_key_file),
        json::member("ssh_port", &R::ssh_port),
        json::member("image_path", &R::image_path),
        json::member("type", &R::type),
        json::member("automation_settings", &R::automation_settings),
        json::member("client_settings", &R::client_settings),
    };
};
