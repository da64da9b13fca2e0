#pragma once
// How long one exchange with a service may take, and how many pages a package list may have. The
// shared HttpClient keeps no time-out of its own (an update download may rightly take long): each
// caller bounds its whole exchange, from connecting to the answer's last byte, so that a service that
// sends its head and then trickles its body ends with a text that says so.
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
    // One token refresh; the refresher works one account at a time, so this is also the most one
    // slow token service delays the others.
    static constexpr std::chrono::milliseconds kTokenRequest{30000};
    // One request of the cloud service or package server client (a package list may be long).
    static constexpr std::chrono::milliseconds kPackageRequest{120000};
    // The whole exchange of one inbox check with its service: every list page and specification.
    static constexpr std::chrono::milliseconds kInboxCheck{1800000};
    // Pages of one package server list (of kPageSize packages each when the server fills them).
    static constexpr std::uint64_t kPackagePages = 1000;

    std::chrono::milliseconds token_request = kTokenRequest;
    std::chrono::milliseconds package_request = kPackageRequest;
    std::chrono::milliseconds inbox_check = kInboxCheck;
    std::uint64_t package_pages = kPackagePages;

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
