// Run by hand: build/bench/bench_transfer_manager. Goals: the full list view of 10,000 transfers (and the
// window's `get_transfers` answer with them) under 50 ms, one monitor message applied and published
// under 50 µs, and the row saves of one transfer's status changes under 10% of a 1 GiB stand-in
// transfer's time.
#include <benchmark/benchmark.h>

#include "commands/dispatcher.hpp"
#include "foundation/uuid.hpp"
#include "transfer_manager/monitor.hpp"
#include "transfer_manager/persistence.hpp"
#include "transfer_manager/support.hpp"

using namespace tmsupport;

namespace {

constexpr std::size_t kTransfers = 10'000;

te::TransferProperties sample(std::size_t i, const fs::path& local) {
    auto spec = upload(local / fmt::format("file-{}.bin", i), 8000);
    te::TransferProperties t;
    t.id = foundation::Uuid::new_v4().to_string();
    t.app_id = "bench";
    t.destination_root = "/home/user/Downloads";
    t.input_spec = std::move(spec);
    t.input_spec.remote_password = std::string(te::kRedacted);
    t.input_spec.token = std::string(te::kRedacted);
    t.status = i % 3 == 0 ? TransferStatus::Completed : TransferStatus::Queued;
    t.bytes_expected = 1 << 30;
    t.bytes_written = static_cast<std::int64_t>(i) << 10;
    t.progress = 0.5;
    for (int f = 0; f < 3; ++f) {
        te::FileStat stat;
        stat.file = fmt::format("/data/dir/{}/f{}.bin", i, f);
        stat.bytes_expected = 1 << 20;
        t.file_stats.insert(stat.file, stat);
    }
    t.session_data["session-1"] = {1 << 30};
    return t;
}

// One application (no daemon) holding 10,000 transfers, shared by the list benchmarks.
struct Fixture {
    Home home;
    std::unique_ptr<App> app;
    std::vector<std::string> ids;
    Fixture() {
        app = std::make_unique<App>(AppOptions{.daemon = false});
        std::vector<te::TransferProperties> all;
        for (std::size_t i = 0; i < kTransfers; ++i) all.push_back(sample(i, home.local()));
        for (const auto& t : all) ids.push_back(t.id);
        app->manager().set_transfers(std::move(all));
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_FullListView(benchmark::State& state) {
    auto& f = fixture();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = f.app->manager().serialize_all();
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FullListView)->Unit(benchmark::kMillisecond);

// For comparison: the same view made from full copies of the records (the older way of listing).
void BM_FullListViewFromCopies(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(transfer_manager::serialize_transfers(f.app->manager().all_transfers()));
}
BENCHMARK(BM_FullListViewFromCopies)->Unit(benchmark::kMillisecond);

// The UI command `get_transfers` as the window calls it: its answer's text for 10,000 transfers.
void BM_GetTransfersAnswer(benchmark::State& state) {
    auto& f = fixture();
    commands::Answer answer;
    for (auto _ : state) {
        commands::invoke_handler(f.app->shared_app(), {"get_transfers", nlohmann::json::object(),
                                                        [&answer](commands::Answer a) { answer = std::move(a); }});
        benchmark::DoNotOptimize(answer);
    }
    if (!answer.ok) state.SkipWithError("get_transfers failed");
    state.counters["bytes"] = static_cast<double>(answer.json.size());
}
BENCHMARK(BM_GetTransfersAnswer)->Unit(benchmark::kMillisecond);

// Copying every record out of the list, and writing the views of records already copied.
void BM_ListCopyOnly(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(f.app->manager().all_transfers());
}
BENCHMARK(BM_ListCopyOnly)->Unit(benchmark::kMillisecond);

void BM_ListWriteOnly(benchmark::State& state) {
    auto& f = fixture();
    auto all = f.app->manager().all_transfers();
    for (auto _ : state) benchmark::DoNotOptimize(transfer_manager::serialize_transfers(all));
}
BENCHMARK(BM_ListWriteOnly)->Unit(benchmark::kMillisecond);

// The monitor's step for one message: under the lock apply it to a new copy of the record and put
// the copy in its place, then send it on the broadcast and emit the window event with its view.
void apply_and_publish(Fixture& f, const std::string& id, std::uint64_t n) {
    transferd::msg::TransferResponse m;
    m.transfer_id = id;
    m.status = 2;
    m.transfer_event = 8;
    m.transfer_info.emplace();
    m.transfer_info->bytes_written = n * 65536;
    m.transfer_info->elapsed_usec = n * 10'000;
    f.app->manager().update_transfer(id, [&](te::TransferProperties& t) {
        transfer_manager::apply_response(t, m);
        return true;
    });
}

// Measured in the steady state: the headless platform keeps the latest 4096 events, so the warm-up
// fills its history first (until then every event takes fresh memory from the system).
constexpr std::uint64_t kWarmUp = 5000;

// As in the program, the window keeps no history of the events (a kept event would be read back
// into a value, which the program never does).
void BM_MonitorMessageAppliedAndPublished(benchmark::State& state) {
    auto& f = fixture();
    f.app->platform().keep_events(0);
    const std::string id = f.ids[kTransfers / 2];
    std::uint64_t n = 0;
    for (; n < kWarmUp; ++n) apply_and_publish(f, id, n);
    for (auto _ : state) apply_and_publish(f, id, ++n);
    f.app->platform().keep_events(4096);
}
BENCHMARK(BM_MonitorMessageAppliedAndPublished)->Unit(benchmark::kMicrosecond);

// Parts of the step above: the view's value form, and the window event made from it.
void BM_ViewValueOfOneRecord(benchmark::State& state) {
    auto& f = fixture();
    auto t = *f.app->manager().get_transfer(f.ids[kTransfers / 2]);
    for (auto _ : state) benchmark::DoNotOptimize(transfer_manager::to_json_value(t));
}
BENCHMARK(BM_ViewValueOfOneRecord)->Unit(benchmark::kMicrosecond);

void BM_WindowEventOfOneRecord(benchmark::State& state) {
    auto& f = fixture();
    auto value = *transfer_manager::to_json_value(*f.app->manager().get_transfer(f.ids[kTransfers / 2]));
    for (std::uint64_t n = 0; n < kWarmUp; ++n) f.app->app().emit_transfers_updated(value);
    for (auto _ : state) f.app->app().emit_transfers_updated(value);
}
BENCHMARK(BM_WindowEventOfOneRecord)->Unit(benchmark::kMicrosecond);

// Reference for the step above: the same message applied to a copy, nothing published.
void BM_MonitorMessageAppliedOnly(benchmark::State& state) {
    auto& f = fixture();
    auto t = *f.app->manager().get_transfer(f.ids[kTransfers / 2]);
    std::uint64_t n = 0;
    for (auto _ : state) {
        ++n;
        transferd::msg::TransferResponse m;
        m.transfer_id = t.id;
        m.status = 2;
        m.transfer_event = 8;
        m.transfer_info.emplace();
        m.transfer_info->bytes_written = n * 65536;
        m.transfer_info->elapsed_usec = n * 10'000;
        transfer_manager::apply_response(t, m);
        benchmark::DoNotOptimize(t);
    }
}
BENCHMARK(BM_MonitorMessageAppliedOnly)->Unit(benchmark::kMicrosecond);

// One status change's row write into the database file (the secrets are not rewritten).
void BM_SaveOfOneStatusChange(benchmark::State& state) {
    auto& f = fixture();
    auto t = *f.app->manager().get_transfer(f.ids[0]);
    transfer_manager::persistence::Stores stores;
    stores.pool = db::Database::global(f.app->app())->pool();
    stores.secrets = secrets::secret_store(f.app->app());
    for (auto _ : state) {
        t.status = t.status == TransferStatus::Running ? TransferStatus::Queued : TransferStatus::Running;
        auto saved = transfer_manager::persistence::save_transfer(stores, t, false);
        if (!saved) state.SkipWithError("save failed");
    }
}
BENCHMARK(BM_SaveOfOneStatusChange)->Unit(benchmark::kMicrosecond);

// A 1 GiB upload through the whole manager and the stand-in daemon, with its row saved at each of
// its status changes (New, Queued, Initiating, Running, Completed).
void BM_Upload1GiBWithStatusSaves(benchmark::State& state) {
    Home home;
    const auto file = home.local() / "big.bin";
    make_file(file, std::size_t(1) << 30, 9);
    for (auto _ : state) {
        App app;
        auto start = std::chrono::steady_clock::now();
        auto id = add(app, upload(file)).id;
        app.wait_status(id, TransferStatus::Completed, std::chrono::minutes(5));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        state.counters["status_changes"] = static_cast<double>(app.told_statuses(id).size());
    }
}
BENCHMARK(BM_Upload1GiBWithStatusSaves)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
