#pragma once
// The accounts' errors on the shared error template.
#include <string_view>

#include "foundation/kind_error.hpp"

namespace accounts {

struct AccountErrorKinds {
    enum class Kind {
        MissingUsername,
        EmptyHost,
        InvalidUrl,
        SavePassword,
        SaveToken,
        MaximumAccounts,
        ParseAccountInfo,
        InsertAccount,
        NoAccountId,
        AutomationSettings,
        PasswordInUrl,
        PasswordInTokenUrl,
        AmbiguousUrl,
        LookAlikeInUrl,
    };
    static constexpr std::string_view type_name = "AccountError";
    static constexpr foundation::ErrorKind<Kind> kinds[] = {
        {Kind::MissingUsername, "MissingUsername", "Missing username."},
        {Kind::EmptyHost, "EmptyHost", "Empty host"},
        {Kind::InvalidUrl, "InvalidUrl", "{message}", 0, "InvalidUrl({message:?})"},
        {Kind::SavePassword, "SavePassword", "Failed to save account password"},
        {Kind::SaveToken, "SaveToken", "Failed to save account token"},
        {Kind::MaximumAccounts, "MaximumAccounts", "Maximum number of accounts reached."},
        {Kind::ParseAccountInfo, "ParseAccountInfo", "Failed to parse account info."},
        {Kind::InsertAccount, "InsertAccount", "Failed to insert account into provider."},
        {Kind::NoAccountId, "NoAccountId", "No account id specified."},
        {Kind::AutomationSettings, "AutomationSettings", "Automation settings are not an object."},
        // The settings file never holds a password: the form has its own field for it.
        {Kind::PasswordInUrl, "PasswordInUrl", "The address must not contain a password: enter it in the Password field."},
        {Kind::PasswordInTokenUrl, "PasswordInTokenUrl",
         "The address must not contain a password: this account signs in with its token."},
        // Read one way the address holds a password, read another it names another host: the person
        // says which.
        {Kind::AmbiguousUrl, "AmbiguousUrl",
         "The address can be read as holding a password: write each \"@\" after the host as \"%40\"."},
        {Kind::LookAlikeInUrl, "LookAlikeInUrl",
         "The address must not contain \"{char}\", which only looks like \"@\" or \":\": type \"@\" or \":\" itself."},
    };
};
using AccountError = foundation::KindError<AccountErrorKinds>;
using AccountErrorKind = AccountErrorKinds::Kind;

// A remote file action that failed: the text is what the front-end receives; the cause goes to the log.
struct AccountActionErrorKinds {
    enum class Kind { AuthenticationFailed, HostKeyDeclined, HostKeyNotAsked, ConnectionFailed, Disconnected, ActionFailed, Other };
    static constexpr std::string_view type_name = "AccountActionError";
    static constexpr foundation::ErrorKind<Kind> kinds[] = {
        {Kind::AuthenticationFailed, "AuthenticationFailed", "Authentication failed."},
        {Kind::HostKeyDeclined, "HostKeyDeclined", "The server's host key was declined, so no connection was made."},
        {Kind::HostKeyNotAsked, "HostKeyNotAsked",
         "The server's host key could not be confirmed because another dialog is open. Close it and try again."},
        {Kind::ConnectionFailed, "ConnectionFailed", "Failed to connect to {addr}. Check the server or your SSH port setting."},
        {Kind::Disconnected, "Disconnected", "Disconnected from the server."},
        {Kind::ActionFailed, "ActionFailed", "Requested action failed: {reply}"},
        {Kind::Other, "Other", "Failed to perform the requested action."},
    };
};
using AccountActionError = foundation::KindError<AccountActionErrorKinds>;

// A token request that failed: refused by the server (its status and body), or anything else.
struct TokenRefreshErrorKinds {
    enum class Kind { HttpError, Unknown };
    static constexpr std::string_view type_name = "TokenRefreshError";
    static constexpr foundation::ErrorKind<Kind> kinds[] = {
        {Kind::HttpError, "HttpError", "The server refused the token request with status {status}", 0,
         "HttpError {{ status: {status}, body: {body:?} }}"},
        {Kind::Unknown, "Unknown", "{message}", 0, "Unknown({chain})"},
    };
};
using TokenRefreshError = foundation::KindError<TokenRefreshErrorKinds>;

}  // namespace accounts
