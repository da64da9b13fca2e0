// The window's transfer list with 10,000 transfers, in the program's test build in its real window
// (Xvfb, openbox, a private bus and keyring):
// - the time from the page's start to the first rows of the list (goal: 300 ms), against the page's
//   own load (its DOMContentLoaded) in the same run;
// - the time the page takes to apply one "transfers-updated" to its row (goal: one frame, 16 ms),
//   against the event's whole trip from the page's emit back to its listener.
// The 10,000 transfers are queued once through the bridge (one slow transfer keeps the rest queued),
// written to the database when the program stops, and read from there by the measured start.
#include <algorithm>
#include <cstdio>
#include <vector>

#include <benchmark/benchmark.h>

#include "e2e/e2e_harness.hpp"

namespace {

using namespace e2e;

constexpr int kTransfers = 10000;

App& app() {
    static App* a = [] {
        auto& desk = Desktop::get();
        if (!desk.ok()) {
            std::fprintf(stderr, "%s\n", desk.problem().c_str());
            std::exit(1);
        }
        auto* app = new App();
        app->options.env.push_back("ORVANE_LOG=warn");
        if (!app->start()) std::exit(1);
        const auto ready = [app] {
            return eventually([app] { return app->eval("return document.body.dataset.ready === 'true';") == json(true); },
                              std::chrono::seconds(120));
        };
        if (!ready()) std::exit(1);
        const fs::path slow = app->root() / "home" / "slow.bin";
        std::ofstream(slow, std::ios::binary) << std::string(8 << 20, 's');
        const fs::path small = app->root() / "home" / "small.bin";
        std::ofstream(small, std::ios::binary) << "x";
        // One transfer at a time, and the first one never ends during the run.
        app->invoke("save", {{"preferences", [&] {
                                 json s = *app->invoke("config");
                                 s["max_concurrent_transfers"] = 1;
                                 return s;
                             }()}});
        auto spec = [&](const fs::path& f, int rate) {
            return json{{"direction", "send"}, {"paths", json::array({{{"source", f.string()}, {"destination", f.filename().string()}}})},
                        {"remote_host", "localhost"}, {"remote_user", "user"}, {"remote_password", "pw"},
                        {"destination_root", (app->root() / "dest").string()}, {"target_rate_kbps", rate}};
        };
        app->eval("await window.orvane.invoke('queue_transfer', {transferSpec: " + spec(slow, 8).dump() +
                  ", desktopSpec: {}, appId: 'bench'}); return true;");
        const std::string queue_rest = "const spec = " + spec(small, 100000).dump() +
                                       "; for (let i = 1; i < " + std::to_string(kTransfers) +
                                       "; i += 100) { const batch = []; for (let j = i; j < Math.min(i + 100, " +
                                       std::to_string(kTransfers) +
                                       "); j++) batch.push(window.orvane.invoke('queue_transfer', {transferSpec: {...spec, "
                                       "title: 'bench ' + j}, desktopSpec: {}, appId: 'bench'})); await Promise.all(batch); }"
                                       " return true;";
        if (app->eval(queue_rest) != json(true)) std::exit(1);
        if (!app->stop()) std::exit(1);
        if (!app->start() || !ready()) std::exit(1);
        return app;
    }();
    return *a;
}

double page_number(const std::string& body) {
    auto v = app().eval(body);
    return v && v->is_number() ? v->get<double>() : -1;
}

// From the page's start (time origin) to the first rows of the list, on a fresh load of the page.
void BM_ListFirstShown(benchmark::State& state) {
    for (auto _ : state) {
        app().eval("location.reload(); return true;");
        eventually([] { return app().eval("return document.body.dataset.ready === 'true' && "
                                          "performance.getEntriesByName('orvane-list-shown').length === 1;") == json(true); },
                   std::chrono::seconds(120));
        const double ms = page_number("return performance.getEntriesByName('orvane-list-shown')[0].startTime;");
        state.SetIterationTime(ms / 1000.0);
        state.counters["rows"] = page_number("return document.querySelectorAll('.trow').length;");
        // The list's answer alone, asked for again from the loaded page.
        state.counters["get_transfers_ms"] =
            page_number("const t0 = performance.now(); await window.orvane.invoke('get_transfers'); return performance.now() - t0;");
        state.counters["transfers"] = page_number(
            "return Number((document.querySelector('.toolbar .count') || {textContent: '0'}).textContent.split(' ')[0]);");
    }
}
BENCHMARK(BM_ListFirstShown)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Reference: the page's own load, to DOMContentLoaded, in the same runs.
void BM_PageLoaded(benchmark::State& state) {
    for (auto _ : state) {
        app().eval("location.reload(); return true;");
        eventually([] { return app().eval("return document.body && document.body.dataset.ready === 'true';") == json(true); },
                   std::chrono::seconds(120));
        const double ms = page_number("return performance.getEntriesByType('navigation')[0].domContentLoadedEventEnd;");
        state.SetIterationTime(ms / 1000.0);
    }
}
BENCHMARK(BM_PageLoaded)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// One "transfers-updated" for a transfer in the middle of the list: the page's own work applying it.
// The iteration time is the mean over 200 events; the counter "trip_ms" is the mean of the whole trip
// from the emit through the program back to the patched row.
void BM_ApplyOneUpdate(benchmark::State& state) {
    const std::string js = R"(
      const list = await window.orvane.invoke('get_transfers');
      const rec = list[Math.floor(list.length / 2)];
      // The page's clock is coarse (about a millisecond): the 200 events are timed together.
      let apply = 0;
      const t0 = performance.now();
      for (let i = 0; i < 200; i++) {
        rec.bytes_written = i;
        rec.calculated_rate_kbps = 1000 + i;
        const seen = new Promise((resolve) => {
          const off = window.orvane.listen('zelmora-orvane://transfers-updated', () => { off.then((f) => f()); resolve(); });
        });
        await window.orvane.emit('zelmora-orvane://transfers-updated', {transfers: [rec]});
        await seen;
        const m = performance.getEntriesByName('orvane-apply-update');
        if (!m.length) throw new Error('no measure of the update');
        apply += m[m.length - 1].duration;
      }
      return {apply: apply / 200, trip: (performance.now() - t0) / 200};)";
    app().eval("location.reload(); return true;");
    eventually([] { return app().eval("return document.body.dataset.ready === 'true' && "
                                      "performance.getEntriesByName('orvane-list-shown').length === 1;") == json(true); },
               std::chrono::seconds(120));
    for (auto _ : state) {
        auto v = app().eval(js);
        if (!v || !v->is_object()) {
            state.SkipWithError(app().last_error().c_str());
            return;
        }
        state.SetIterationTime((*v)["apply"].get<double>() / 1000.0);
        state.counters["trip_ms"] = (*v)["trip"].get<double>();
    }
}
BENCHMARK(BM_ApplyOneUpdate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    app();
    benchmark::RunSpecifiedBenchmarks();
    app().stop();
    benchmark::Shutdown();
    return 0;
}
