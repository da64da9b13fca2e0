#pragma once
// The limits of the exchanges with the services. An exchange is judged by its progress: the shared
// HttpClient fails one that stalls (LoggingHttpClient::kLowSpeedBytes within kLowSpeedTime) and lets one
// that keeps moving take as long as it needs. Only the token request keeps a limit in all (the
// refresher works one account at a time), and a package server list bounds on the way to its end and on
// what it holds.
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
    // A package server list is judged by the way to its end, the count the server gives. Once it has
    // run longer than kPackageListTime it ends as soon as neither its pace of new packages over the last
    // kPackageListPace (duplicates bring nothing new) nor its pace since it began could bring the rest
    // of that count before it had run kPackageListBound in all: a long list that comes steadily loads,
    // also when one of its pages takes longer than the window, and one whose count it will never reach
    // at its pace ends. What it holds is bounded apart from time: it ends before it would
    // hold more than kPackageListMost packages or kPackageListBytes of their text.
    static constexpr std::chrono::milliseconds kPackageListTime{120000};
    static constexpr std::chrono::milliseconds kPackageListPace{60000};
    static constexpr std::chrono::milliseconds kPackageListBound{3600000};
    static constexpr std::uint64_t kPackageListMost = 100000;
    static constexpr std::uint64_t kPackageListBytes = std::uint64_t{128} << 20;

    std::chrono::milliseconds token_request = kTokenRequest;
    std::chrono::milliseconds package_list_time = kPackageListTime;
    std::chrono::milliseconds package_list_pace = kPackageListPace;
    std::chrono::milliseconds package_list_bound = kPackageListBound;
    std::uint64_t package_list_most = kPackageListMost;
    std::uint64_t package_list_bytes = kPackageListBytes;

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
