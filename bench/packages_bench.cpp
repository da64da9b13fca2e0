// One package-server inbox check over 10,000 packages (200 pages of 50, every one the user's own, so
// all are skipped) through the shared client with info logging into a file, against bare libcurl
// requests of the same 200 pages from the same local Beast server, each body parsed with nlohmann::json.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "accounts/account.hpp"
#include "keepalive_server.hpp"
#include "core/app_state.hpp"
#include "core/executor.hpp"
#include "desktop/headless_platform.hpp"
#include "http_client/http_client.hpp"
#include "packages/backends.hpp"
#include "telemetry/setup.hpp"

namespace {

// Builds the inbox pages once in memory, serves them from a local server, and times two ways of
// fetching and reading them. main sets up logging, libcurl, the pages and the server, then
// publishes the server through g_server, from which both benchmarks take the origin. page_for
// answers requests out of the prebuilt strings, so building the JSON stays out of the timings.
// Both benchmarks check their outcome inside the timed loop and count 10,000 items per iteration,
// which makes their item rates comparable.
constexpr int kPages = 200;
constexpr int kPageSize = 50;
constexpr int kPackages = kPages * kPageSize;
const std::string kListPath = "/api/v5/inbox_all/packages";

std::vector<std::string> make_pages() {
    std::vector<std::string> pages;
    for (int p = 0; p < kPages; ++p) {
        nlohmann::json packages = nlohmann::json::array();
        for (int i = 0; i < kPageSize; ++i) {
            // Running number across pages: page 3, index 7 gives 3 * 50 + 7 = 157. Ids therefore
            // do not repeat between pages.
            const int n = p * kPageSize + i;
            // Adding n to a twelve-digit base keeps the last uuid group at twelve digits, such as
            // 100000000157 for n = 157. In these initializer lists, a list of string-keyed pairs
            // becomes an object, and one more pair of braces around it makes an array with that
            // one object, as for recipients.
            packages.push_back({{"id", std::to_string(n)},
                                {"package_uuid", "5b1f0c3e-0000-4000-8000-" + std::to_string(100000000000 + n)},
                                {"title", "Quarterly figures " + std::to_string(n)},
                                {"message", "Please find the files attached."},
                                {"sender", {{"id", "me"}, {"name", "Me"}, {"type", "local_user"}, {"status", "active"}}},
                                {"recipients", {{{"id", "r1"}, {"name", "Team"}, {"recipient_type", "shared_inbox"}}}},
                                {"state", "released"},
                                {"status", "completed"},
                                {"total_bytes", 1048576},
                                {"total_files", 3},
                                {"created_time", "2024-05-01T10:00:00Z"},
                                {"upload_completion_time", "2024-05-01T10:05:00Z"},
                                {"download_availability", "full"},
                                {"storage_locations", {{{"id", "s1"}, {"name", "Main"}, {"share_id", "9"}, {"recipient_type", "user"}}}}});
        }
        // total_count is the size of the whole inbox, not of this page, while offset is the index
        // of the page's first package.
        pages.push_back(nlohmann::json{{"total_count", kPackages}, {"offset", p * kPageSize}, {"limit", kPageSize},
                                       {"packages", std::move(packages)}}
                            .dump());
    }
    return pages;
}

// The page is chosen by the "offset" of the query.
std::string page_for(const std::vector<std::string>& pages, std::string_view target) {
    // Stays 0 when the query has no offset or no digits follow it, so such a request gets the
    // first page.
    std::size_t offset = 0;
    if (auto at = target.find("offset="); at != std::string_view::npos) {
        auto digits = target.substr(at + 7);
        // Parsing stops at the first non-digit, so parameters after the offset do no harm:
        // "offset=150&x=1" gives 150, which is page 3.
        std::from_chars(digits.data(), digits.data() + digits.size(), offset);
    }
    const std::size_t page = offset / kPageSize;
    // An offset of 10,000 or more gets a valid page with an empty list instead of an index past
    // the end.
    return page < pages.size() ? pages[page] : R"({"total_count":0,"offset":0,"limit":50,"packages":[]})";
}

// Not owned. It points at the server local to main's inner block and is set before the benchmarks
// run.
benchsupport::KeepAliveServer* g_server = nullptr;

// libcurl may deliver one body in several pieces, so each is appended. Returning a count other
// than size * n would make libcurl abort the transfer.
std::size_t sink(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// Reference: the same 200 pages on one reused curl handle, each body parsed.
void BM_Reference_BarePagesParsed(benchmark::State& state) {
    // Created outside the timed loop, because the handle keeps its connection open between
    // requests.
    CURL* h = curl_easy_init();
    std::string body;
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Zelmora Orvane for desktop/0.1.0");
    for (auto _ : state) {
        std::size_t seen = 0;
        for (int p = 0; p < kPages; ++p) {
            const std::string url = g_server->origin() + kListPath + "?upload_completion_time=gte%3A&limit=50&offset=" +
                                    std::to_string(p * kPageSize);
            curl_easy_setopt(h, CURLOPT_URL, url.c_str());
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
            // The write callback appends, so the previous page has to be dropped before the next
            // request.
            body.clear();
            if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("request failed");
            seen += nlohmann::json::parse(body)["packages"].size();
        }
        // Adding up the parsed packages shows that the 200 offsets together covered the whole
        // inbox.
        if (seen != kPackages) state.SkipWithError("wrong package count");
    }
    curl_easy_cleanup(h);
    state.SetItemsProcessed(state.iterations() * kPackages);
}
// Wall time is used because much of the work is waiting for the server, which the CPU time of this
// thread would leave out.
BENCHMARK(BM_Reference_BarePagesParsed)->Unit(benchmark::kMillisecond)->UseRealTime();

// One inbox check: 200 page requests, strict reading, the logged package lists, the filter.
void BM_EnterpriseInboxCheck(benchmark::State& state) {
    // Client, app, account and backend are built once, outside the timing, and reused by all
    // iterations.
    auto http = std::make_shared<http_client::LoggingHttpClient>("Zelmora Orvane for desktop/0.1.0");
    auto app = core::AppState::create(std::make_shared<desktop::HeadlessPlatform>(), http);
    accounts::Account account;
    account.type = accounts::AccountType::Enterprise;
    account.url = g_server->origin();
    account.token = R"({"access_token":"t"})";
    // user_id equals the sender id "me" written by make_pages, and skip_my_packages is on, so the
    // filter has to drop all 10,000 packages.
    account.automation_settings = nlohmann::json{{"file_operations", nlohmann::json::array()},
                                                 {"package_operations", {{{"inbox_id", "MY"}, {"inbox_name", "Inbox"}}}},
                                                 {"skip_my_packages", true},
                                                 {"user_id", "me"}};
    packages::EnterpriseInboxBackend backend;
    for (auto _ : state) {
        auto result = core::executor::block_on(backend.check(app, account));
        // An empty list is the expected outcome. A package in the result means that the filter let
        // through one of the user's own.
        if (!result || !result->empty()) state.SkipWithError("check failed");
    }
    state.SetItemsProcessed(state.iterations() * kPackages);
}
BENCHMARK(BM_EnterpriseInboxCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/ov-packagesbench-XXXXXX";
    const std::filesystem::path dir = mkdtemp(tmpl);
    // Cleared before telemetry starts, so a value from the caller's shell cannot change what is
    // logged. PACKAGES_BENCH_FILTER is the setting read here instead.
    unsetenv("ORVANE_LOG");
    telemetry::TelemetryConfig cfg;
    cfg.log_file = dir / "zelmora-orvane-desktop.log";
    if (const char* f = getenv("PACKAGES_BENCH_FILTER")) cfg.default_filter = f;
    auto handle = telemetry::init(cfg);
    if (!handle) return 1;
    // Done before the server and runtime exist, as libcurl's global setup belongs ahead of other
    // threads using the library.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    {
        // Declared before the server, whose handler holds a reference to it: locals are destroyed
        // in reverse order, so the pages outlive the server. The block also ends the runtime and
        // server before the log writer is stopped.
        const std::vector<std::string> pages = make_pages();
        benchsupport::KeepAliveServer server("application/json", [&pages](std::string_view t) { return page_for(pages, t); });
        g_server = &server;
        core::executor::Runtime rt;
        auto guard = rt.enter();
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    (*handle)->stop_writer();
    std::error_code ec;
    // Runs after the writer has stopped, because the log file lies in this directory. The error
    // code overload keeps a failed cleanup from throwing.
    std::filesystem::remove_all(dir, ec);
    return 0;
}
