// Run by hand: build/bench/bench_settings_writes. Thirty pages each call update_branding with a theme
// of THEME_KIB kibibytes (default 1024, distinct ids, so the settings grow to thirty times that) at
// once over HTTP, against the real JSON-RPC server with the host filter on. Reported: the time until
// every call is answered, the process's peak resident memory, and the longest guarded call
// (read_directory, which passes the trusted-host check) and get_info made one after another meanwhile.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "core/executor.hpp"
#include "desktop/headless_platform.hpp"
#include "rpc_api/rpc_api.hpp"
#include "settings/settings_store.hpp"
#include "support/peak_memory.hpp"
#include "support/rpc_page.hpp"
#include "user_settings/trusted_host.hpp"
#include "user_settings/user_settings_store.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Builds a headless application with its settings stores and a JSON-RPC server while the timer is
// paused, then starts one thread per page and measures how long the updates take. Meanwhile the
// benchmark's own thread keeps probing the same server and remembers the slowest answer to each
// kind of probe. The two sides meet in two atomic counters, and the count of answers ends the
// probing. Teardown has an order: the pages are joined, then the server stops, then the settings
// store shuts down.
constexpr int kPages = 30;
const std::string kOrigin = "http://127.0.0.1";

// Unset, zero, negative and non-numeric values all give 1024, because atol returns 0 for text it
// can't read.
std::size_t theme_kib() {
    const char* v = std::getenv("THEME_KIB");
    const long n = v ? std::atol(v) : 1024;
    return n > 0 ? static_cast<std::size_t>(n) : 1024;
}

// Reads the first number of /proc/loadavg, the one-minute average. The result stays 0 where that
// file can't be opened.
double load_average() {
    double one = 0;
    std::ifstream("/proc/loadavg") >> one;
    return one;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_LargeThemesAtOnce(benchmark::State& state) {
    // The process id keeps runs at the same time apart. XDG_CONFIG_HOME is pointed below this
    // folder before any store is created.
    const fs::path home = fs::temp_directory_path() / ("ov-bench-settings-" + std::to_string(::getpid()));
    fs::create_directories(home);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::unsetenv("ORVANE_SETTINGS_PATH");
    for (auto _ : state) {
        state.PauseTiming();
        core::executor::Runtime runtime{core::executor::RuntimeOptions{}};
        auto guard = runtime.enter();
        auto platform = std::make_shared<desktop::HeadlessPlatform>();
        // No event history is kept, so stored copies of events don't add to the peak memory
        // figure.
        platform->keep_events(0);
        auto app = core::AppState::create(platform, nullptr);
        settings::SettingsStore::start(app);
        auto store = user_settings::UserSettingsStore::install(app, user_settings::UserSettings{}, {});
        (void)core::executor::block_on(store->add_trusted_host(user_settings::validate_trusted_host_entry("127.0.0.1").value()));
        rpc_api::RpcServerConfig config;
        // Port 0 lets the system pick a free port; the real one is read back from the running
        // server below.
        config.port = 0;
        config.host_filter_enabled = true;
        core::executor::block_on(rpc_api::JsonRpcServer::run(app, config));
        const std::uint16_t port = rpc_api::JsonRpcServer::global(*app)->port().value_or(0);
        // The theme is one JSON string: at the default 1024 KiB it is 1,048,576 letters plus two
        // quotes. Each page parses it again into its own request.
        const std::string theme = json(std::string(theme_kib() << 10, 'x')).dump();
        const json listing = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "read_directory"},
                              {"params", {{"request", {{"path", (home / "unlisted").string()}}}, {"app_id", "bench"}}}};
        const json info = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "get_info"}};
        const double load_before = load_average();
        // Resetting after the setup keeps an earlier, higher peak out of the result. Memory still
        // in use at this point counts.
        testutil::reset_peak_memory();
        state.ResumeTiming();

        const auto start = Clock::now();
        std::atomic<int> answered{0}, failed{0};
        std::vector<std::thread> pages;
        for (int i = 0; i < kPages; ++i)
            pages.emplace_back([&, i] {
                json body = {{"jsonrpc", "2.0"}, {"id", i}, {"method", "update_branding"},
                             {"params", {{"branding", {{"id", "theme-" + std::to_string(i)}, {"name", "Big"}, {"theme", json::parse(theme)}}}}}};
                auto r = testutil::rpc_call(port, body, kOrigin);
                if (!r || !r->contains("result")) ++failed;
                // Counted last and also after a failure, so a failed call can't keep the probe
                // loop waiting.
                ++answered;
            });
        Clock::duration guarded{}, get_info{};
        int calls = 0;
        // The body runs before the test, so both probes are made at least once even if the pages
        // finish early.
        do {
            auto t0 = Clock::now();
            (void)testutil::rpc_call(port, listing, kOrigin);
            auto t1 = Clock::now();
            (void)testutil::rpc_call(port, info, kOrigin);
            guarded = std::max(guarded, t1 - t0);
            get_info = std::max(get_info, Clock::now() - t1);
            ++calls;
        } while (answered.load() < kPages);
        // Read when the last probe round has returned, so it includes the rest of the round during
        // which the final answer came.
        const auto all_answered = Clock::now() - start;
        // The threads hold references to locals of this iteration, so they must end before it
        // does.
        for (auto& t : pages) t.join();

        state.PauseTiming();
        state.counters["all_answered_s"] = ms(all_answered) / 1000;
        state.counters["peak_MiB"] = static_cast<double>(testutil::peak_memory()) / (1 << 20);
        state.counters["longest_guarded_ms"] = ms(guarded);
        state.counters["longest_get_info_ms"] = ms(get_info);
        state.counters["probe_rounds"] = calls;
        state.counters["failed"] = failed.load();
        state.counters["load_before"] = load_before;
        state.counters["load_after"] = load_average();
        if (auto s = app->global<rpc_api::JsonRpcServer>()) (*s)->stop();
        settings::SettingsStore::shutdown(app, false);
        state.ResumeTiming();
    }
    // With an error code, a failed removal doesn't throw.
    std::error_code ec;
    fs::remove_all(home, ec);
}
BENCHMARK(BM_LargeThemesAtOnce)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
