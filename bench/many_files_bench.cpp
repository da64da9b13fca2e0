// Run by hand: build/bench/bench_many_files. Uploads of 1,000, 10,000 and 100,000 files of 1 KB:
//  - through the program: the JSON-RPC method `start_transfer` over HTTP, the transfer manager with its
//    monitor, publishing and row saves, the stand-in daemon as a real process;
//  - the same daemon driven alone over gRPC (start, then its monitor stream read to the end) on the same
//    files in the same run, as the reference.
// Goals: program / daemon alone at most 1.3 at every size; time per file flat (100,000 files at most
// 120 times the time of 1,000); the program's peak resident memory at most 100 MiB above its idle size
// at 100,000 files, and back near idle once the transfer is removed.
// Both sides notice the end as it is announced: the daemon alone by the end of its monitor stream, the
// program by the window's event that tells the transfer's final status.
// On a busy machine one run of either side varies by tens of per cent, so each size below 100,000 is
// run MANY_FILES_ROUNDS times (default 3), the two sides taking turns at going first; the counters
// give the medians, and the ratio is the median of the rounds' ratios.
// MANY_FILES_DIR chooses the file system (default: the temporary folder); MANY_FILES_MAX caps the sizes.
// Figures on a quiet 8-core machine (load average 2 to 4), five rounds at 1,000 and 10,000, medians:
//   on cores 6-7 only (the program, its client and the daemon share two cores):
//     1,000 files: daemon alone 0.046 s, program 0.051 s, ratio 1.10 (worst round 1.12);
//     10,000 files: daemon alone 0.425 s, program 0.497 s, ratio 1.21 (worst 1.38);
//     100,000 files: daemon alone 3.99 s, program 4.25 s, ratio 1.06, peak 44 MiB above idle, 12.7 MiB above
//     idle after the removal; 100,000 files took 83 times the time of 1,000;
//     CPU seconds at 100,000 files: the program 4.4, the client alone 3.1, the daemon about 3 to 3.5;
//   on all eight cores: ratios 0.98, 1.01 and 1.01, peak 38 MiB; 100,000 files took 94 times the time of 1,000.
// Before the window's event of each message was written as text (it was built as a value, then printed), the
// same machine gave, on cores 6-7: ratios 1.45 to 1.8 at 1,000, 1.5 to 2.1 at 10,000 and 1.5 to 2.7 at 100,000,
// the program taking 6.8 to 9.7 CPU seconds at 100,000 files. Under load (cores 6-7, three stressed test suites
// on the other cores, load average 43 to 46) the ratio at 10,000 was 1.27 before that change.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "daemon_upload.hpp"
#include "rpc_api/client.hpp"
#include "rpc_api/rpc_api.hpp"
#include "transfer_manager/support.hpp"
#include "transferd/requests.hpp"

using namespace tmsupport;
using Clock = std::chrono::steady_clock;

namespace {

double rss_mib() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// CPU seconds (user and system) used so far by this process, and by another one.
double own_cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return sec(u.ru_utime) + sec(u.ru_stime);
}

double process_cpu_seconds(std::optional<int> pid) {
    if (!pid) return 0;
    std::ifstream in(fmt::format("/proc/{}/stat", *pid));
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    // Fields 3 onwards; utime and stime are fields 14 and 15, in clock ticks.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The highest resident size seen while it runs (sampled every 5 ms).
class PeakSampler {
public:
    PeakSampler() : thread_([this] {
        while (!stop_) {
            const double now = rss_mib();
            double seen = peak_.load();
            while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }) {}
    ~PeakSampler() { finish(); }
    double finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return std::max(peak_.load(), rss_mib());
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<double> peak_{0};
    std::thread thread_;
};

struct Result {
    double seconds = 0;
    double engine_seconds = 0;  // the daemon's own time for the transfer, as it reported it
    // CPU seconds spent meanwhile by this process (the program, or the client alone) and by the daemon.
    double own_cpu = 0, daemon_cpu = 0;
    double idle_mib = 0, peak_mib = 0, after_removal_mib = 0;
};

class Fixture {
public:
    Fixture() : base_(std::getenv("MANY_FILES_DIR") ? fs::path(std::getenv("MANY_FILES_DIR")) : fs::temp_directory_path()) {
        auto tmpl = (base_ / "ov-many-files-XXXXXX").string();
        home_.emplace(fs::path(::mkdtemp(tmpl.data())));
        app_.emplace(AppOptions{.max_parallel = 2});
        rpc_api::RpcServerConfig config;
        config.port = 0;
        config.host_filter_enabled = false;
        core::executor::block_on(rpc_api::JsonRpcServer::run(app_->app().strong(), config));
        server_ = rpc_api::JsonRpcServer::global(app_->app());
        port_ = *server_->port();
        const std::string text = read_file(server_->discovery_file());
        run_id_ = text.substr(text.find('\n') + 1);
        // The program's window keeps no history of the events it was sent (as in the program).
        app_->platform().keep_events(0);
        // The window's view of the end: the event that tells the awaited transfer's final status, read
        // from the text the window's page is sent (the page's own reading is the web process's work).
        app_->platform().on_frontend_text([this](std::string_view name, std::string_view text) {
            if (name != "zelmora-orvane://transfers-updated") return;
            const bool final = text.find(",\"status\":\"completed\"") != std::string_view::npos ||
                               text.find(",\"status\":\"failed\"") != std::string_view::npos ||
                               text.find(",\"status\":\"cancelled\"") != std::string_view::npos;
            if (!final) return;
            std::lock_guard lock(end_m_);
            if (text.find(",\"uuid\":\"" + awaited_ + "\"") == std::string_view::npos) return;
            ended_ = true;
            end_cv_.notify_all();
        });
    }
    ~Fixture() {
        server_->stop();
        server_.reset();
        app_.reset();
        std::error_code ec;
        fs::remove_all(home_->path(), ec);
    }

    // A folder of `count` files of 1 KB in folders of 1,000, made once per count.
    fs::path tree(std::size_t count) {
        auto it = trees_.find(count);
        if (it != trees_.end()) return it->second;
        const fs::path root = home_->local() / fmt::format("tree-{}", count);
        const std::string content(1024, 'k');
        for (std::size_t i = 0; i < count; ++i) {
            const fs::path dir = root / fmt::format("d{:03}", i / 1000);
            if (i % 1000 == 0) fs::create_directories(dir);
            std::ofstream(dir / fmt::format("file-{:06}.bin", i), std::ios::binary) << content;
        }
        trees_[count] = root;
        return root;
    }

    // The daemon alone: start over gRPC, read the monitor stream to its end.
    Result daemon_alone(const fs::path& tree) {
        const std::string id = foundation::Uuid::new_v4().to_string();
        const std::string destination = "alone-" + id;
        json spec = {{"direction", "send"},
                     {"paths", json::array({{{"source", tree.string()}, {"destination", destination}}})},
                     {"remote_host", "localhost"},
                     {"remote_user", "bench"},
                     {"tags", {{"orvane", {{"xfer_id", id}}}}}};
        auto client = transferd::transferd_client(app_->app());
        const double cpu0 = own_cpu_seconds(), daemon0 = daemon_cpu();
        const auto t0 = Clock::now();
        std::uint64_t engine_usec = 0;
        int status = benchsupport::upload_through_daemon(client, spec.dump(), id, &engine_usec);
        Result r;
        r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        r.engine_seconds = static_cast<double>(engine_usec) / 1e6;
        r.own_cpu = own_cpu_seconds() - cpu0;
        r.daemon_cpu = daemon_cpu() - daemon0;
        if (status != 3) std::fprintf(stderr, "daemon alone: transfer ended with status %d\n", status);
        remove_uploaded(destination);
        return r;
    }

    // The program: `start_transfer` over JSON-RPC, then the transfer's status until "completed";
    // afterwards `remove_transfer` and the resident size once the removal is done.
    Result program(const fs::path& tree, std::size_t count) {
        const std::string destination = fmt::format("program-{}", ++runs_);
        json spec{{"direction", "send"},
                  {"paths", json::array({{{"source", tree.string()}, {"destination", destination}}})},
                  {"remote_host", "localhost"},
                  {"remote_user", "bench"}};
        json desktop{{"authorization_id", run_id_}, {"allow_dialogs", false}};
        malloc_trim(0);
        Result r;
        r.idle_mib = rss_mib();
        // The transfer's identifier is chosen here, so that the end is awaited from the start on.
        const std::string id = foundation::Uuid::new_v4().to_string();
        spec["tags"] = {{"orvane", {{"xfer_id", id}}}};
        {
            std::lock_guard lock(end_m_);
            awaited_ = id;
            ended_ = false;
        }
        PeakSampler sampler;
        const double cpu0 = own_cpu_seconds(), daemon0 = daemon_cpu();
        const auto t0 = Clock::now();
        auto answer = call("start_transfer", {spec, desktop, "bench"});
        if (answer["result"].value("uuid", "") != id) {
            std::fprintf(stderr, "start_transfer failed: %s\n", answer.dump().c_str());
            sampler.finish();
            return r;
        }
        {
            std::unique_lock lock(end_m_);
            end_cv_.wait(lock, [&] { return ended_; });
        }
        r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        r.own_cpu = own_cpu_seconds() - cpu0;
        r.daemon_cpu = daemon_cpu() - daemon0;
        std::optional<te::TransferProperties> last;
        if (auto t = app_->manager().get_transfer(id)) last = std::move(*t);
        r.peak_mib = sampler.finish();
        r.engine_seconds = static_cast<double>(last->elapsed_usec) / 1e6;
        if (!last || last->status != TransferStatus::Completed || last->file_stats.size() != count) {
            std::fprintf(stderr, "program: transfer %s did not complete\n", id.c_str());
            if (!last) return r;
        }
        if (last->status != TransferStatus::Completed || last->file_stats.size() != count)
            std::fprintf(stderr, "program: status %s with %zu files\n", std::string(te::status_text(last->status)).c_str(),
                         last->file_stats.size());
        last.reset();
        call("remove_transfer", {id});
        run(app_->manager().flush_saves());
        r.after_removal_mib = rss_mib();
        remove_uploaded(destination);
        return r;
    }

private:
    double daemon_cpu() { return process_cpu_seconds(app_->app().require_global<transferd::TransferD>()->pid()); }
    json call(const std::string& method, const json& params) {
        json body{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
        return json::parse(rpctest::post(port_, body.dump(), "https://bench.example").body);
    }
    void remove_uploaded(const std::string& destination) {
        std::error_code ec;
        fs::remove_all(home_->remote() / destination, ec);
    }

    fs::path base_;
    std::optional<Home> home_;
    std::optional<App> app_;
    std::shared_ptr<rpc_api::JsonRpcServer> server_;
    std::uint16_t port_ = 0;
    std::string run_id_;
    std::map<std::size_t, fs::path> trees_;
    int runs_ = 0;
    std::mutex end_m_;
    std::condition_variable end_cv_;
    std::string awaited_;
    bool ended_ = false;
};

std::unique_ptr<Fixture> g_fixture;

Fixture& fixture() {
    if (!g_fixture) g_fixture = std::make_unique<Fixture>();
    return *g_fixture;
}

std::map<std::size_t, double> g_program_seconds;

void BM_UploadManyFiles(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    if (const char* max = std::getenv("MANY_FILES_MAX"); max && count > std::strtoull(max, nullptr, 10)) {
        state.SkipWithError("above MANY_FILES_MAX");
        return;
    }
    auto& f = fixture();
    const auto tree = f.tree(count);
    std::size_t rounds = 3;
    if (const char* r = std::getenv("MANY_FILES_ROUNDS")) rounds = std::max<std::size_t>(1, std::strtoull(r, nullptr, 10));
    if (count >= 100000) rounds = 1;
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    for (auto _ : state) {
        std::vector<double> alone, program, ratio, engine_alone, engine_program;
        std::vector<double> cpu_alone, cpu_program, daemon_cpu_alone, daemon_cpu_program;
        Result last;
        double peak_over_idle = 0;
        for (std::size_t round = 0; round < rounds; ++round) {
            // The same files for both; the side that goes first changes from round to round.
            Result daemon, r;
            if (round % 2 == 0) {
                daemon = f.daemon_alone(tree);
                r = f.program(tree, count);
            } else {
                r = f.program(tree, count);
                daemon = f.daemon_alone(tree);
            }
            alone.push_back(daemon.seconds);
            program.push_back(r.seconds);
            ratio.push_back(r.seconds / daemon.seconds);
            engine_alone.push_back(daemon.engine_seconds);
            engine_program.push_back(r.engine_seconds);
            cpu_alone.push_back(daemon.own_cpu);
            cpu_program.push_back(r.own_cpu);
            daemon_cpu_alone.push_back(daemon.daemon_cpu);
            daemon_cpu_program.push_back(r.daemon_cpu);
            peak_over_idle = std::max(peak_over_idle, r.peak_mib - r.idle_mib);
            std::fprintf(stderr, "round %zu of %zu files: daemon alone %.3f s, program %.3f s, ratio %.2f\n", round + 1,
                         count, daemon.seconds, r.seconds, r.seconds / daemon.seconds);
            last = r;
        }
        const double program_s = median(program);
        state.SetIterationTime(program_s);
        state.counters["rounds"] = static_cast<double>(rounds);
        state.counters["daemon_alone_s"] = median(alone);
        state.counters["program_s"] = program_s;
        state.counters["ratio"] = median(ratio);
        state.counters["ratio_worst"] = *std::max_element(ratio.begin(), ratio.end());
        // The daemon's own time in each run: a program that slows the daemon down shows here.
        state.counters["daemon_engine_alone_s"] = median(engine_alone);
        state.counters["daemon_engine_program_s"] = median(engine_program);
        // CPU seconds: this process as the client alone and as the program, and the daemon in each run.
        state.counters["cpu_client_alone_s"] = median(cpu_alone);
        state.counters["cpu_program_s"] = median(cpu_program);
        state.counters["cpu_daemon_alone_s"] = median(daemon_cpu_alone);
        state.counters["cpu_daemon_program_s"] = median(daemon_cpu_program);
        state.counters["us_per_file"] = program_s / static_cast<double>(count) * 1e6;
        state.counters["idle_MiB"] = last.idle_mib;
        state.counters["peak_over_idle_MiB"] = peak_over_idle;
        state.counters["after_removal_over_idle_MiB"] = last.after_removal_mib - last.idle_mib;
        g_program_seconds[count] = program_s;
    }
}
BENCHMARK(BM_UploadManyFiles)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_fixture.reset();  // the daemon stopped and the files removed
    if (g_program_seconds.count(1000) && g_program_seconds.count(100000))
        std::printf("100,000 files took %.1f times the time of 1,000 (goal: at most 120)\n",
                    g_program_seconds[100000] / g_program_seconds[1000]);
    return 0;
}
