#pragma once
// Keeps the OAuth tokens of cloud-service ("nmx") and package-server ("enterprise") accounts fresh:
// one background task that refreshes every token expiring within the margin, one second after start
// and then a pause after the end of each pass; the same refresh of one account serves the UI command
// `refresh_token`. Refreshes of one account never overlap (pass and command included).
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "accounts/account.hpp"
#include "accounts/errors.hpp"
#include "accounts/service_clients.hpp"
#include "core/executor.hpp"
#include "foundation/error.hpp"
#include "http_client/service_limits.hpp"

namespace core {
class AppState;
}
namespace accounts {

// A refused token request: its status and the reply's text.
TokenRefreshError token_http_error(std::uint16_t status, std::string body);
// Any other failure of a token request.
TokenRefreshError token_unknown_error(const foundation::Error& error);
// The status of a refused request.
std::optional<std::uint16_t> refused_status(const TokenRefreshError& error);

struct RefresherOptions {
    std::chrono::nanoseconds first_delay = std::chrono::seconds(1);
    std::chrono::nanoseconds interval = std::chrono::seconds(300);
    std::chrono::nanoseconds margin = std::chrono::seconds(600);
    ServiceClients clients;
};

// RFC 3339 in UTC with exactly three fraction digits: "2031-05-04T11:20:30.250Z".
std::string rfc3339_millis(std::chrono::system_clock::time_point t);

// Lives in its own namespace so that its registry name reads "accounts::token_refresher::TokenRefresher".
namespace token_refresher {

class TokenRefresher {
public:
    TokenRefresher(core::executor::JoinHandle<void> task, RefresherOptions options)
        : task_(std::move(task)), options_(std::move(options)) {}

    // Start-up: spawns the task (the service clients from the administrator file) and registers it.
    static std::shared_ptr<TokenRefresher> start(const std::shared_ptr<core::AppState>& app);
    static std::shared_ptr<TokenRefresher> start(const std::shared_ptr<core::AppState>& app, RefresherOptions options);
    // Shutdown: aborts the task; a refresh waiting for its answer keeps the old token.
    static void shutdown(const std::shared_ptr<core::AppState>& app, bool reset);

    const ServiceClients& clients() const noexcept { return options_.clients; }
    bool is_running() const { return !task_.is_finished(); }

    // One pass: every account whose token qualifies, one at a time.
    static core::executor::Task<void> refresh_all(std::shared_ptr<core::AppState> app, RefresherOptions options);
    // Refreshes one account; the new token text, or nothing (another type, a failure, a removed account,
    // or one that no longer holds the token or address the request was made from: its outcome is dropped).
    // A refresh that waited for another one of the same account and finds the token changed answers
    // the new token without a request.
    static core::executor::Task<std::optional<std::string>> refresh_account(std::shared_ptr<http_client::HttpClient> client,
                                                                            std::shared_ptr<core::AppState> app,
                                                                            Account account, ServiceClients clients);
    // POSTs the body as JSON to the token URL; the reply's JSON value. The exchange takes `limit` at
    // most in all (one slow token service holds up a pass no longer).
    static core::executor::Task<std::expected<nlohmann::json, TokenRefreshError>> post_token_request(
        std::shared_ptr<http_client::HttpClient> client, std::string token_url, nlohmann::json body,
        std::chrono::milliseconds limit = http_client::ServiceLimits::kTokenRequest);

    // The application's shared HTTP client (none when the application has none).
    static std::shared_ptr<http_client::HttpClient> shared_client(const core::AppState& app);
    // The service clients of the registered refresher, else those of the administrator file.
    static ServiceClients clients_of(const core::AppState& app);

private:
    core::executor::JoinHandle<void> task_;
    RefresherOptions options_;
};

}  // namespace token_refresher

using token_refresher::TokenRefresher;

}  // namespace accounts
