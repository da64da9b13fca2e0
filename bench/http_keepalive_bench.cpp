// 2,000 keep-alive GETs of 1 KiB from a local Beast server: through the shared LoggingHttpClient
// (info logging into a file, as the program runs) against bare libcurl on one reused handle.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "core/executor.hpp"
#include "http_client/http_client.hpp"
#include "keepalive_server.hpp"
#include "telemetry/setup.hpp"

namespace {

constexpr int kRequests = 2000;
// The server sends this string and both benchmarks check the received length against its size, so
// a new length here keeps the two sides in step.
const std::string kBody(1024, 'x');

// Points at a server local to main's inner block, so it is valid only while the benchmarks run.
benchsupport::KeepAliveServer* g_server = nullptr;
core::executor::Runtime* g_runtime = nullptr;

// Takes each piece of the body from libcurl; returning a count other than size * n would make
// libcurl abort the transfer with a write error.
std::size_t sink(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// Reference: one curl handle, reused, so every request after the first rides the same connection.
void BM_Reference_BareCurl(benchmark::State& state) {
    CURL* h = curl_easy_init();
    std::string body;
    const std::string url = g_server->origin() + "/kib";
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Zelmora Orvane for desktop/0.1.0");
    for (auto _ : state) {
        for (int i = 0; i < kRequests; ++i) {
            // Without this the second response would bring the length to 2,048 and fail the check
            // below.
            body.clear();
            if (curl_easy_perform(h) != CURLE_OK || body.size() != kBody.size()) state.SkipWithError("request failed");
        }
    }
    curl_easy_cleanup(h);
    state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(BM_Reference_BareCurl)->Unit(benchmark::kMillisecond)->UseRealTime();

// Client and URL are taken by value, so the coroutine frame owns them across each co_await. A GET
// starts only after the one before has finished, as in the bare curl loop, and failures are
// counted without ending the run.
core::executor::Task<int> fetch_all(std::shared_ptr<http_client::HttpClient> client, std::string url) {
    int failures = 0;
    for (int i = 0; i < kRequests; ++i) {
        auto r = co_await client->get(url);
        if (!r || r->status != 200 || r->body.size() != kBody.size()) ++failures;
    }
    co_return failures;
}

void BM_LoggingHttpClient(benchmark::State& state) {
    auto client = std::make_shared<http_client::LoggingHttpClient>("Zelmora Orvane for desktop/0.1.0");
    for (auto _ : state) {
        if (core::executor::block_on(fetch_all(client, g_server->origin() + "/kib")) != 0) state.SkipWithError("request failed");
    }
    state.SetItemsProcessed(state.iterations() * kRequests);
}
// Wall time is measured because waiting for the server's threads would not show in this thread's
// CPU time.
BENCHMARK(BM_LoggingHttpClient)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/ov-httpbench-XXXXXX";
    const std::filesystem::path dir = mkdtemp(tmpl);
    unsetenv("ORVANE_LOG");
    telemetry::TelemetryConfig cfg;
    cfg.log_file = dir / "zelmora-orvane-desktop.log";
    auto handle = telemetry::init(cfg);
    if (!handle) return 1;
    // Runs before the server and runtime are created, because libcurl's global set-up is not
    // thread-safe in every release.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    {
        // Declared before the runtime, so it is destroyed after it. The handler ignores the
        // target, so "/kib" is only a label.
        benchsupport::KeepAliveServer server("application/octet-stream", [](std::string_view) { return kBody; });
        g_server = &server;
        core::executor::Runtime rt;
        auto guard = rt.enter();
        g_runtime = &rt;
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    (*handle)->stop_writer();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
