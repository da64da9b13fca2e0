#pragma once
// The limits of the exchanges with the services. An exchange is judged by its progress: the shared
// HttpClient fails one that stalls (LoggingHttpClient::kLowSpeedBytes within kLowSpeedTime) and lets one
// that keeps moving take as long as it needs. Only the token request keeps a limit in all (the
// refresher works one account at a time), and a package server list a bound on its progress in packages.
#include <chrono>
#include <cstdint>
#include <string>

#include "core/executor.hpp"
#include "foundation/error.hpp"
#include "http_client/http_client.hpp"

namespace core {
class AppState;
}

namespace http_client {

struct ServiceLimits {
    // One token refresh in all; the refresher works one account at a time, so this is also the most
    // one slow token service delays the others.
    static constexpr std::chrono::milliseconds kTokenRequest{30000};
    // A package server list that has run longer than kPackageListTime ends once its last
    // kPackageListPages pages brought fewer than kPackageListAverage packages a page on average: a
    // server that counts more packages than it sends would otherwise be asked without end, while a
    // long list of full pages loads whatever its length.
    static constexpr std::chrono::milliseconds kPackageListTime{120000};
    static constexpr std::uint64_t kPackageListPages = 20;
    static constexpr std::uint64_t kPackageListAverage = 10;

    std::chrono::milliseconds token_request = kTokenRequest;
    std::chrono::milliseconds package_list_time = kPackageListTime;

    // The limits the application's registry holds (tests register shorter ones), else the defaults.
    static ServiceLimits of(const core::AppState& app);
};

// "30 s", or "1500 ms" for a limit that is no whole number of seconds.
std::string limit_text(std::chrono::milliseconds limit);
// "the service gave no complete answer within {limit}"
foundation::Error no_answer_within(std::chrono::milliseconds limit);
// The exchange, for at most `limit` in all: past it the exchange is dropped (its connection closed)
// and the result is no_answer_within(limit).
core::executor::Task<Result> within(std::chrono::milliseconds limit, core::executor::Task<Result> exchange);

}  // namespace http_client
