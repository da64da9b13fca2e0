// Run by hand: build/bench/bench_rpc_api. The JSON-RPC server's throughput:
//  - requests per second of a cheap method (verify_session) over HTTP keep-alive with 16 connections,
//    driven by `wrk`, against aria2's JSON-RPC `aria2.getVersion` (aria2c started here on another
//    loopback port) in the same run; goal: at least aria2's rate;
//  - transfer activity notifications per second over one WebSocket subscription (a transfer's view
//    as payload, at most 64 on their way at a time so the subscriber never lags).
// WRK_SECONDS sets the length of each wrk run (default 5).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "foundation/process.hpp"
#include "rpc_api/client.hpp"
#include "rpc_bench_server.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Measures two HTTP request rates and one WebSocket notification rate. The HTTP benchmarks hand a
// URL and a body to wrk_rate, which runs wrk as a child process and reads its figures from a file;
// report_rate then turns them into a counter or an error. The WebSocket benchmark is sender and
// subscriber at once, calling notify on the server object and reading from a client in the same
// thread. All three share one Fixture, built on first use, which owns the temporary directory and
// the server.
constexpr int kConnections = 16;

int wrk_seconds() {
    const char* v = std::getenv("WRK_SECONDS");
    // atoi gives 0 for text that is not a number, so "abc", "0" and "-3" all fall back to 5
    // seconds.
    int s = v ? std::atoi(v) : 5;
    return s > 0 ? s : 5;
}

std::uint16_t free_port() {
    // Binding to port 0 lets the system pick an unused port. The acceptor closes on return, which
    // frees the port for the program that is to listen on it.
    rpctest::asio::io_context io;
    rpctest::tcp::acceptor a(io, rpctest::tcp::endpoint(rpctest::asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

bool wait_for_port(std::uint16_t port) {
    // At most 500 attempts with 10 ms between them, so about five seconds of waiting before giving
    // up.
    for (int i = 0; i < 500; ++i) {
        rpctest::asio::io_context io;
        // A new socket per attempt, so none is reused after a failed connect.
        rpctest::tcp::socket s(io);
        boost::system::error_code ec;
        s.connect(rpctest::tcp::endpoint(rpctest::asio::ip::make_address("127.0.0.1"), port), ec);
        if (!ec) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

struct Fixture {
    fs::path dir;
    // Optional, so that the server can be built in the constructor body, after XDG_CONFIG_HOME has
    // been set.
    std::optional<benchsupport::RpcBenchServer> rpc;
    std::uint16_t port = 0;

    Fixture() {
        std::string tmpl = (fs::temp_directory_path() / "ov-rpc-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        // The program's runtime: one worker per core.
        rpc.emplace();
        port = rpc->port;
    }
    ~Fixture() {
        // The server is stopped before its configuration directory is deleted.
        rpc.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Runs wrk against the URL with a POST of the body and answers its requests per second; its script
// writes the figures to a file when the run is done.
std::optional<double> wrk_rate(const fs::path& dir, const std::string& url, const std::string& body, std::string& report) {
    const fs::path script = dir / "post.lua";
    const fs::path result = dir / "wrk-result.txt";
    // Removes the figures of an earlier run. Otherwise a wrk that fails early would be credited
    // with the old result.
    fs::remove(result);
    {
        // The inner block closes the script, and so flushes it, before wrk is started.
        std::ofstream out(script);
        // Dumping the body as a JSON string adds the quotes and escapes that the Lua literal
        // needs: {"id":1} is written as "{\"id\":1}".
        out << "wrk.method = \"POST\"\nwrk.body = " << json(body).dump()
            << "\nwrk.headers[\"Content-Type\"] = \"application/json\"\n"
            << "done = function(summary, latency, requests)\n"
            << "  local e = summary.errors\n"
            << "  local f = io.open(" << json(result.string()).dump() << ", \"w\")\n"
            << "  f:write(string.format(\"%d %d %d\\n\", summary.requests, summary.duration,\n"
            << "    e.connect + e.read + e.write + e.status + e.timeout))\n"
            << "  f:close()\nend\n";
    }
    foundation::process::Command command;
    command.program = "/usr/bin/wrk";
    // Four threads share the 16 connections, four each. wrk's -s option loads the script.
    command.arguments = {"-t4", "-c" + std::to_string(kConnections), "-d" + std::to_string(wrk_seconds()) + "s", "-s",
                         script.string(), url};
    command.capture_stderr = false;
    auto wrk = foundation::process::spawn(command);
    if (!wrk) {
        report = "wrk could not be started";
        return std::nullopt;
    }
    // The exit status is not looked at; the result file decides whether the run counts.
    wrk->wait();
    std::ifstream in(result);
    double requests = 0, duration_us = 0, errors = 0;
    // Covers a missing or incomplete file, and a zero duration that would break the division
    // below.
    if (!(in >> requests >> duration_us >> errors) || duration_us <= 0) {
        report = "wrk wrote no figures";
        return std::nullopt;
    }
    // A single failed request voids the run, so a rate is reported only for a run without errors.
    if (errors > 0) {
        report = std::to_string(static_cast<long long>(errors)) + " failed requests";
        return std::nullopt;
    }
    // wrk gives the duration in microseconds: 500,000 requests in 5,000,000 us are 100,000 per
    // second.
    return requests / (duration_us / 1e6);
}

void report_rate(benchmark::State& state, std::optional<double> rate, const std::string& report) {
    if (!rate) {
        state.SkipWithError(("wrk failed: " + report).c_str());
        return;
    }
    // Manual timing needs a time for the iteration. This is the requested run length; the rate
    // itself comes from wrk's own measured duration.
    state.SetIterationTime(wrk_seconds());
    state.counters["requests_per_s"] = *rate;
}

void BM_CheapMethodOverHttpWith16Connections(benchmark::State& state) {
    auto& f = fixture();
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"verify_session","params":["bench","session"]})";
    // One call first: the method answers.
    auto first = rpctest::post(f.port, body);
    // The made-up session must be answered with false. wrk judges replies by HTTP status, so a
    // JSON-RPC error sent with a success status would otherwise pass as a fast request.
    if (first.body.find("\"result\":false") == std::string::npos) {
        state.SkipWithError(first.body.c_str());
        return;
    }
    for (auto _ : state) {
        std::string report;
        auto rate = wrk_rate(f.dir, "http://127.0.0.1:" + std::to_string(f.port) + "/", body, report);
        report_rate(state, rate, report);
    }
}
// One iteration is one complete wrk run. The load is produced in a child process, hence the manual
// time.
BENCHMARK(BM_CheapMethodOverHttpWith16Connections)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_Aria2GetVersionWith16Connections(benchmark::State& state) {
    auto& f = fixture();
    // aria2c takes its port from the command line, so a free one has to be known before it starts.
    const auto port = free_port();
    const fs::path downloads = f.dir / "aria2";
    fs::create_directories(downloads);
    foundation::process::Command command;
    command.program = "/usr/bin/aria2c";
    command.arguments = {"--enable-rpc", "--rpc-listen-port=" + std::to_string(port), "--rpc-listen-all=false",
                         "--no-conf", "--quiet=true", "--dir=" + downloads.string()};
    command.capture_stderr = false;
    auto aria2 = foundation::process::spawn(command);
    // spawn can return before aria2c is listening, so wrk must not start until a connection
    // succeeds.
    if (!aria2 || !wait_for_port(port)) {
        state.SkipWithError("aria2c did not start");
        return;
    }
    const std::string body = R"({"jsonrpc":"2.0","id":"1","method":"aria2.getVersion"})";
    for (auto _ : state) {
        std::string report;
        auto rate = wrk_rate(f.dir, "http://127.0.0.1:" + std::to_string(port) + "/jsonrpc", body, report);
        report_rate(state, rate, report);
    }
}
BENCHMARK(BM_Aria2GetVersionWith16Connections)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// A transfer's view as the list writes it, the payload of one notification.
std::string transfer_payload() {
    // The sample is consistent in itself: 536870912 of 1073741824 bytes is the 0.5 given as
    // percentage.
    json t{{"bytes_expected", 1073741824}, {"bytes_written", 536870912}, {"calculated_rate_kbps", 812345},
           {"percentage", 0.5}, {"current_file", "/home/user/data/batch-17/part-0042.bin"}, {"elapsed_usec", 5283000},
           {"remaining_usec", 5000000}, {"add_time", "2026-12-14T10:00:00"}, {"end_time", nullptr},
           {"explorer_path", "/home/user/data/batch-17"}, {"title", "batch-17 (+3)"},
           {"uuid", "1b4e28ba-2fa1-41d2-883f-0016d3cca427"}, {"status", "running"}, {"previous_status", "initiating"}};
    t["file_counts"] = {{"attempted", 4}, {"completed", 1}, {"failed", 0}, {"skipped", 0}};
    t["transfer_spec"] = {{"direction", "send"}, {"remote_host", "transfer.example.com"}, {"remote_user", "user"},
                          {"paths", json::array({{{"source", "/home/user/data/batch-17"}, {"destination", "in/batch-17"}}})}};
    // The closing characters end the transfers array, the data object and the message, in that
    // order.
    return R"({"type":"transferUpdated","data":{"transfers":[)" + t.dump() + "]}}";
}

void BM_ActivityNotificationsOverWebSocket(benchmark::State& state) {
    auto& f = fixture();
    auto server = f.rpc->server();
    rpctest::WsClient ws(f.port, "https://bench.example");
    ws.send(R"({"jsonrpc":"2.0","id":1,"method":"subscribe_transfer_activity","params":["bench"]})");
    // Takes the reply to the subscribe call off the socket. Left there, it would be counted as the
    // first notification.
    if (!ws.recv()) {
        state.SkipWithError("no subscription");
        return;
    }
    while (server->activity().receiver_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    rpc_api::TransferActivity item;
    item.app_id = "bench";
    // Built once and held by shared pointer, so the text is not serialized again for each
    // notification. This measures delivery, not JSON writing.
    item.payload = std::make_shared<const std::expected<std::string, std::string>>(transfer_payload());
    constexpr std::int64_t kWindow = 64;
    const std::int64_t count = state.range(0);
    std::int64_t total = 0;
    for (auto _ : state) {
        std::int64_t sent = 0, received = 0;
        while (received < count) {
            // The first pass sends 64; after that, each receipt makes room for one more. Once all
            // 20,000 are sent, the outer loop drains the rest.
            while (sent < count && sent - received < kWindow) {
                server->notify(item);
                ++sent;
            }
            if (!ws.recv()) {
                state.SkipWithError("a notification did not arrive");
                return;
            }
            ++received;
        }
        total += count;
    }
    // kIsRate divides the total by the elapsed time, which is wall time here because of
    // UseRealTime.
    state.counters["notifications_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ActivityNotificationsOverWebSocket)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
