/*
 * Exchanges refresh tokens for new ones and stores each reply in its account. A background loop
 * calls refresh_all, which awaits refresh_account for one due account after another; that method
 * locks the account, re-reads it, builds the request for its type and lets post_token_request send
 * it. Accounts can change during a wait, so a snapshot of what was sent is compared before an
 * outcome is stored or reported. Failures travel as TokenRefreshError values and end as a log
 * line, an issue and, for a refused token, the loss of the stored refresh token.
 */
#include "accounts/token_refresher.hpp"

#include <limits>

#include <fmt/format.h>

#include "accounts/account_provider.hpp"
#include "app_issues/app_issues.hpp"
#include "core/app_state.hpp"
#include "foundation/utf8.hpp"
#include "http_client/http_client.hpp"
#include "telemetry/telemetry.hpp"

namespace accounts {

namespace {

constexpr std::string_view kTokenRefresherTarget = "accounts::token_refresher";

// "expires_in" when it is an integer that fits a signed 64-bit number.
std::optional<std::int64_t> expires_in(const nlohmann::json& reply) {
    if (!reply.is_object()) return std::nullopt;
    auto it = reply.find("expires_in");
    if (it == reply.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(it->get<std::uint64_t>());
    return std::nullopt;
}

// now + seconds, when that instant can be represented with a four-digit year.
std::optional<std::chrono::system_clock::time_point> expiration(std::chrono::system_clock::time_point now, std::int64_t seconds) {
    using namespace std::chrono;
    // The bound is 6,307,200,000 seconds and must be checked before the addition: the clock counts
    // in finer ticks, so a huge count would overflow when converted. 3600 passes and
    // 10,000,000,000 gives nothing; a negative count such as -60 is accepted and yields an instant
    // in the past.
    constexpr std::int64_t kLimit = 200LL * 365 * 24 * 3600;  // far beyond any token's life, far inside the clock's range
    if (seconds > kLimit || seconds < -kLimit) return std::nullopt;
    auto t = now + std::chrono::seconds(seconds);
    // rfc3339_millis pads the year to four digits but does not cut a longer one, so the range is
    // enforced here.
    const auto y = year_month_day(floor<days>(t)).year();
    if (y < year(0) || y > year(9999)) return std::nullopt;
    return t;
}

// The key combines the account's id with the issue name, which keeps the issues of different
// accounts apart. The secondary text is the debug form, so for a refused request it includes the
// reply body as shortened by token_http_error.
void raise_issue(const core::AppState& app, const Account& account, const TokenRefreshError& error) {
    auto issue = app_issues::AppIssue::create(std::string(app_issues::kTokenRefreshMessage));
    issue.source = app_issues::IssueSource::Account;
    issue.secondary_message = error.debug();
    const std::string id = account.id.to_string();
    app_issues::AppIssues::add(app, app_issues::IssueKey::of(id, app_issues::kTokenRefreshIssue),
                               std::move(issue).with_metadata("account_id", account.id));
}

void dropped(const Account& account) {
    OV_WARN(kTokenRefresherTarget,
            fmt::format("Dropped the token refresh of account[{}]: the account was changed or removed while it ran",
                        account.name));
}

// Reads the account again so that the event carries the stored state and not the caller's older
// copy; call it after the store. An account that is gone yields no event, and a failed conversion
// is logged without undoing the store.
void announce(core::AppState& app, const AccountProvider& provider, const foundation::Uuid& id) {
    auto current = provider.get_account(id);
    if (!current) return;
    auto v = foundation::json::try_to_value(current->to_ffi());
    if (!v) {
        OV_ERROR("ov_core::app", fmt::format("Failed to create event: {}", core::events::kAccountUpdated));
        return;
    }
    app.emit_account_updated(*v);
}

}  // namespace

TokenRefreshError token_http_error(std::uint16_t status, std::string body) {
    // The body goes into a log line and an issue: a service's long error page is cut (at a
    // character's start), and says how long it was.
    constexpr std::size_t kShown = 1024;
    if (body.size() > kShown) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut steps back until it
        // stands on a first byte. If a three-byte character occupies bytes 1022 to 1024, the cut
        // moves from 1024 to 1022 and the character is left out whole.
        std::size_t cut = kShown;
        while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
        // Taken before the resize, which would otherwise make the note report the shortened
        // length.
        const std::size_t total = body.size();
        body.resize(cut);
        body += fmt::format("… ({} bytes in all)", total);
    }
    return TokenRefreshError(TokenRefreshErrorKinds::Kind::HttpError).with("status", std::to_string(status)).with("body", std::move(body));
}

// Fills both texts of the Unknown kind: "message" is what display shows, "chain" what the debug
// form shows. The cause is attached as well, when there is one.
TokenRefreshError token_unknown_error(const foundation::Error& error) {
    TokenRefreshError e(TokenRefreshErrorKinds::Kind::Unknown);
    e.with("message", error.message()).with("chain", error.alternate());
    if (error.cause()) e.because(*error.cause());
    return e;
}

std::optional<std::uint16_t> refused_status(const TokenRefreshError& error) {
    if (error.kind() != TokenRefreshErrorKinds::Kind::HttpError) return std::nullopt;
    const std::string* status = error.field("status");
    if (!status) return std::nullopt;
    // The field was written by token_http_error from a 16-bit number, so the text parses and the
    // narrowing loses nothing.
    return static_cast<std::uint16_t>(std::stoul(*status));
}

std::string rfc3339_millis(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // Rounds down instead of towards zero, which keeps the time of day non-negative before 1970
    // too: one millisecond before the epoch becomes 1969-12-31T23:59:59.999Z. Finer digits are
    // dropped, so 30.2509 seconds print as 30.250.
    const auto ms = floor<milliseconds>(t);
    const auto day = floor<days>(ms);
    const year_month_day ymd(day);
    const hh_mm_ss hms(ms - day);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

namespace token_refresher {

namespace {
// Holds the application weakly, so the sleeping loop does not keep it alive. Both parameters are
// taken by value because the coroutine outlives the call that created it.
core::executor::Task<void> run(std::weak_ptr<core::AppState> weak, RefresherOptions options) {
    co_await core::executor::sleep(options.first_delay);
    while (true) {
        {
            // The strong reference is confined to this block and handed to the pass, so none is
            // held through the pause below.
            auto app = weak.lock();
            if (!app) {
                OV_DEBUG(kTokenRefresherTarget, "app was released");
                co_return;
            }
            co_await TokenRefresher::refresh_all(std::move(app), options);
        }
        // With the default options a token skipped with just over 600 seconds left is looked at
        // again with about 300 left, less the time the pass took.
        co_await core::executor::sleep(options.interval);
    }
}
}  // namespace

std::shared_ptr<TokenRefresher> TokenRefresher::start(const std::shared_ptr<core::AppState>& app) {
    RefresherOptions options;
    options.clients = ServiceClients::load(app->platform()->settings_overrides_path());
    return start(app, std::move(options));
}

std::shared_ptr<TokenRefresher> TokenRefresher::start(const std::shared_ptr<core::AppState>& app, RefresherOptions options) {
    // The task receives a copy of the options before they are moved into the refresher on the next
    // line; swapping the two would start the loop with moved-from values.
    auto task = core::executor::spawn(run(app, options));
    auto refresher = std::make_shared<TokenRefresher>(std::move(task), std::move(options));
    app->insert_global(refresher);
    return refresher;
}

// Does nothing when no refresher is registered. Only the background loop is aborted; a
// refresh_account call awaited elsewhere does not belong to this task.
void TokenRefresher::shutdown(const std::shared_ptr<core::AppState>& app, bool) {
    auto refresher = app->global<TokenRefresher>();
    if (refresher) (*refresher)->task_.abort();
}

// The cast gives null both for a missing client and for one of another type; post_token_request
// turns null into an ordinary error.
std::shared_ptr<http_client::HttpClient> TokenRefresher::shared_client(const core::AppState& app) {
    return std::dynamic_pointer_cast<http_client::HttpClient>(app.http_client());
}

// A registered refresher answers with the values it was started with, so a later edit of the
// administrator file is not seen through it. Without one, the file is read on each call.
ServiceClients TokenRefresher::clients_of(const core::AppState& app) {
    if (auto refresher = app.global<TokenRefresher>(); refresher) return (*refresher)->clients();
    return ServiceClients::load(app.platform()->settings_overrides_path());
}

core::executor::Task<void> TokenRefresher::refresh_all(std::shared_ptr<core::AppState> app, RefresherOptions options) {
    // This list is a snapshot and may be out of date when an account's turn comes, which is why
    // refresh_account reads the account again under its lock.
    std::vector<Account> accounts = AccountProvider::global(*app)->all_accounts();
    std::shared_ptr<http_client::HttpClient> client = shared_client(*app);
    for (auto& account : accounts) {
        if (!account.should_refresh_token(options.margin)) continue;
        co_await refresh_account(client, app, std::move(account), options.clients);
    }
}

core::executor::Task<std::optional<std::string>> TokenRefresher::refresh_account(std::shared_ptr<http_client::HttpClient> client,
                                                                                std::shared_ptr<core::AppState> app,
                                                                                Account account, ServiceClients clients) {
    OV_INFO(kTokenRefresherTarget, fmt::format("Refreshing token for account[{}]", account.name));
    if (!is_bearer(account.type)) co_return std::nullopt;
    auto provider = AccountProvider::global(*app);

    // One refresh per account at a time; the one that waited works on the account as it is now.
    auto guard = co_await provider->lock_refresh(account.id);
    auto current = provider->get_account(account.id);
    if (!current) co_return std::nullopt;
    // If two callers arrive with token T1 and the first stores T2, the second returns T2 here. A
    // token that has meanwhile been removed is no answer, so that case goes on with the current
    // account.
    if (current->token != account.token && current->token) co_return current->token;
    account = std::move(*current);
    // What the request is made from: its outcome belongs to the account only while it still holds it.
    const std::optional<AccountProvider::TokenBasis> sent = AccountProvider::TokenBasis::of(account);
    const std::chrono::milliseconds limit = http_client::ServiceLimits::of(*app).token_request;

    // Starts as a failure because a default-constructed expected would hold a null JSON value and
    // count as success. Each branch below assigns it.
    std::expected<nlohmann::json, TokenRefreshError> reply = std::unexpected(token_unknown_error(foundation::Error()));
    if (account.type == AccountType::Enterprise) {
        nlohmann::json body = {{"client_id", clients.enterprise_client_id},
                               {"grant_type", "refresh_token"},
                               {"refresh_token", account.refresh_token()}};
        reply = co_await post_token_request(client, account.url + "/auth/token", std::move(body), limit);
    } else {
        auto org = account.nmx_org_name(clients.cloud_domain);
        auto api = account.nmx_api_url(clients.cloud_domain);
        if (!org) {
            // Nothing is sent in this case, but the error takes the same path as a failed request:
            // it is logged and raised as an issue. It has no status, so the refresh token is kept.
            reply = std::unexpected(token_unknown_error(foundation::Error(
                fmt::format("Failed to parse NMX org name from url[{}]", http_client::url_for_display(account.url)))));
        } else if (!api) {
            reply = std::unexpected(token_unknown_error(foundation::Error(
                fmt::format("Failed to get NMX API url from url[{}]", http_client::url_for_display(account.url)))));
        } else {
            nlohmann::json body = {{"client_id", clients.nmx_client_id},
                                   {"client_secret", clients.nmx_client_secret},
                                   {"grant_type", "refresh_token"},
                                   {"refresh_token", account.refresh_token()},
                                   {"scope", clients.nmx_scope}};
            reply = co_await post_token_request(client, fmt::format("{}/api/v1/oauth2/{}/token", *api, *org), std::move(body),
                                                limit);
        }
    }

    if (reply) {
        nlohmann::json value = std::move(*reply);
        if (account.type == AccountType::Nmx) {
            // The lifetime in the reply is relative to now, so it is turned into an absolute date
            // before saving: 3600 received at 11:20:30.250Z gives 12:20:30.250Z. Without a usable
            // lifetime the reply is stored with no date added.
            if (auto seconds = expires_in(value)) {
                if (auto at = expiration(std::chrono::system_clock::now(), *seconds))
                    value["expiration_date"] = rfc3339_millis(*at);
            }
        }
        std::string text;
        try {
            text = foundation::json::dump(value);
        } catch (...) {
            text.clear();
        }
        // Only the token changes, and only while the account still holds the token sent to that address:
        // a save made meanwhile (a new token, another address) is kept, and a removed account stays
        // removed. The page takes an answer as the account's token, so a dropped one answers nothing.
        if (!co_await provider->store_token(account.id, text, sent)) {
            dropped(account);
            co_return std::nullopt;
        }
        OV_INFO(kTokenRefresherTarget, fmt::format("Successfully updated token for account[{}]", account.name));
        announce(*app, *provider, account.id);
        co_return text;
    }

    const TokenRefreshError& error = reply.error();
    OV_ERROR(kTokenRefresherTarget, fmt::format("Failed to refresh token for account[{}] type[{}]: {}",
                                                http_client::url_for_display(account.url), display_name(account.type),
                                                error.debug()));
    // A failure of the old address or token says nothing about what the person saved meanwhile.
    if (auto now = provider->get_account(account.id); !now || !sent->held_by(*now)) {
        dropped(account);
        co_return std::nullopt;
    }
    raise_issue(*app, account, error);
    // Other failures, such as a 500 or a timeout, leave the refresh token in place for a later
    // attempt. An error without a status compares unequal to both numbers.
    if (auto status = refused_status(error); status == 401 || status == 403) {
        // The refused refresh token is forgotten, only from the token this request sent.
        nlohmann::json token = account.token_json();
        // Erasing by key throws on a JSON value that is not an object, hence the check.
        if (token.is_object()) token.erase("refresh_token");
        const std::string stripped = foundation::json::dump(token);
        // The store is conditional on the token that was sent, so a save made since the check
        // above is not overwritten, and no event is sent for a store that did not happen.
        if (co_await provider->store_token(account.id, stripped, sent)) announce(*app, *provider, account.id);
    }
    co_return std::nullopt;
}

core::executor::Task<std::expected<nlohmann::json, TokenRefreshError>> TokenRefresher::post_token_request(
    std::shared_ptr<http_client::HttpClient> client, std::string token_url, nlohmann::json body,
    std::chrono::milliseconds limit) {
    using R = std::expected<nlohmann::json, TokenRefreshError>;
    if (!client) co_return R(std::unexpected(token_unknown_error(foundation::Error("No HTTP client"))));
    std::string bytes;
    try {
        bytes = foundation::json::dump(body);
    } catch (...) {
        co_return R(std::unexpected(token_unknown_error(foundation::Error("Failed to serialize refresh token body"))));
    }
    // Checked before the request is built; the reason is attached as the cause beneath a general
    // message.
    if (auto why = http_client::unsendable_url(token_url)) {
        co_return R(std::unexpected(
            token_unknown_error(foundation::Error("Failed to build refresh token request", foundation::Error(std::move(*why))))));
    }
    http_client::Request request;
    request.method = "POST";
    request.uri = std::move(token_url);
    request.headers = {{"Content-Type", "application/json", false}, {"Accept", "application/json", false}};
    request.body = std::move(bytes);
    // A service that sends its head and then trickles its body would keep the refresh open for good.
    auto response = co_await http_client::within(limit, client->execute(std::move(request)));
    if (!response) co_return R(std::unexpected(token_unknown_error(std::move(response.error()))));
    // Statuses outside 400 to 599 go on to the parser, so a 204 with an empty body is reported as
    // a decoding error and not as a refusal.
    if (response->status >= 400 && response->status <= 599)
        co_return R(std::unexpected(token_http_error(static_cast<std::uint16_t>(response->status), response->text())));
    auto value = foundation::json::parse(response->body);
    if (!value) {
        co_return R(std::unexpected(token_unknown_error(
            foundation::Error("error decoding response body", foundation::Error(value.error().display())))));
    }
    co_return R(std::move(*value));
}

}  // namespace token_refresher
}  // namespace accounts
