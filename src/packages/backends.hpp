#pragma once
// The inbox back ends: what an inbox knows of the server behind its account. One operation looks for
// the packages to download now and hands back their transfer specifications; the back ends start
// nothing, change nothing and keep nothing between checks.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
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

// What a test of an account's server saw (the window's "Test" of an account not reached over SSH).
struct ServerTest {
    enum class Outcome : std::uint8_t {
        Unreached,  // no answer: `reason` says why as the transport tells it (http_client::kUnreached*), `detail` in its words
        Refused,    // the service answered its user record with 401 or 403: the token was refused
        Accepted,   // the service answered with the signed-in user's record: the token was taken
        Answered,   // an answer that proves nothing about credentials (`status`)
    };
    Outcome outcome = Outcome::Unreached;
    std::string reason;
    std::string detail;
    long status = 0;
};
// How long such a test may take in all; an answer whose head came in time is an answer.
inline constexpr std::chrono::milliseconds kServerTestLimit{20000};
// Another limit for it, when the application's registry holds one (tests use it).
struct ServerTestLimit {
    std::chrono::milliseconds limit = kServerTestLimit;
};

// Tests the server of a cloud-service or package-server account with its user record's request (the
// one signed_in_user sends, with the record's token, to the service's own address), and that of a
// file-sharing or node API server with one GET of its address without any credentials (its user
// information dropped; only its head counts). No redirect is followed: a redirect is an answer, and
// nothing goes where it leads. Bounded by kServerTestLimit in all. An SSH account, or a request that cannot be built (a
// token that cannot be a header, an address that is not a URL), fails with the reason.
core::executor::Task<std::expected<ServerTest, foundation::Error>> test_account_server(std::shared_ptr<core::AppState> app,
                                                                                      accounts::Account account);

// The access token of a bearer account: the stored token's "access_token" text, else empty.
std::string access_token_of(const accounts::Account& account);
// The last component of a server path ("/" and "\" separate, trailing ones and "." do not count);
// "content" when there is none or it is "..".
std::string last_component(std::string_view source);

}  // namespace packages
