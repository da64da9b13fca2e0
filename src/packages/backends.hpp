#pragma once
// The inbox back ends: what an inbox knows of the server behind its account. One operation looks for
// the packages to download now and hands back their transfer specifications; the back ends start
// nothing, change nothing and keep nothing between checks.
#include <chrono>
#include <expected>
#include <memory>
#include <vector>

#include "accounts/account.hpp"
#include "core/executor.hpp"
#include "foundation/error.hpp"
#include "transfer_exports/transfer_spec.hpp"

namespace core {
class AppState;
}

namespace packages {

using CheckResult = std::expected<std::vector<transfer_exports::TransferSpec>, foundation::Error>;

class InboxBackend {
public:
    virtual ~InboxBackend() = default;
    // Missing or unreadable automation settings are no failure: an empty list.
    virtual core::executor::Task<CheckResult> check(std::shared_ptr<core::AppState> app, accounts::Account account) const = 0;
};

// The cloud service: all watched inboxes at once, then one request for every kept package's
// specification; the destinations are the service's.
class NmxInboxBackend final : public InboxBackend {
public:
    core::executor::Task<CheckResult> check(std::shared_ptr<core::AppState> app, accounts::Account account) const override;
};

// A package server: every watched inbox's pages at once, then one specification request per kept
// package, one after another; every file goes into a folder named after its inbox.
class EnterpriseInboxBackend final : public InboxBackend {
public:
    core::executor::Task<CheckResult> check(std::shared_ptr<core::AppState> app, accounts::Account account) const override;
};

// How long asking a service who is signed in may take in all (connecting, waiting, reading).
inline constexpr std::chrono::milliseconds kSignedInUserLimit{30000};
// Another limit for that question, when the application's registry holds one (tests use it).
struct SignedInUserLimit {
    std::chrono::milliseconds limit = kSignedInUserLimit;
};

// The signed-in user of a cloud-service or package-server account, from its service's user record
// (the cloud service's "/api/v1/users/me", the package server's "/api/v5/users/me"), as the four
// members the automation settings keep. Other kinds fail with "The account has no signed-in user.";
// a service that has not answered in full within the limit fails with a text that names it.
core::executor::Task<std::expected<accounts::AccountIdentity, foundation::Error>> signed_in_user(
    std::shared_ptr<core::AppState> app, accounts::Account account);

// The access token of a bearer account: the stored token's "access_token" text, else empty.
std::string access_token_of(const accounts::Account& account);
// The last component of a server path ("/" and "\" separate, trailing ones and "." do not count);
// "content" when there is none or it is "..".
std::string last_component(std::string_view source);

}  // namespace packages
