// Run by hand: build/bench/bench_window_list. The transfer list of the real window (the program's test
// build under Xvfb and openbox) with 10,000 transfers seeded into its database. Goals: one
// "transfers-updated" applied by the page (its listener plus the frame that draws it, median) within
// 16 ms; the list first shown within 300 ms of the page's start.
//
// Environment: ORVANE_FRONTEND_DIR serves other pages (the program reads it); BENCH_ROW_SELECTOR is
// the CSS selector of one row of the list ("[data-uuid]" by default); BENCH_UPDATES the number of
// updates timed (200); BENCH_RELOADS the number of page starts timed (5).
//
// How it measures, through the program's test hook:
// - list shown: the page is reloaded and polled without pause until a row is in the document; the
//   figure is the page's performance.now() then (time since the page's navigation began), or the
//   page's own mark "transfers-list-shown" when it sets one. Polling adds at most one round trip.
// - one update: the event goes in by the very function the program calls for its events
//   (window.__orvane_receive), with a changed copy of a shown row's record; the figure is the
//   listener's synchronous time plus the work of the next frame (from its first animation-frame
//   callback to a forced layout after the page's own), without the wait for that frame.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "e2e/e2e_harness.hpp"
#include "e2e/stored_transfers.hpp"

namespace {

using namespace e2e;
constexpr std::size_t kTransfers = 10'000;

std::string env_or(const char* name, std::string fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Milliseconds from the page's start to its first shown row (nullopt when it never shows).
std::optional<double> list_shown(App& app, const std::string& row) {
    const std::string probe = "if (window.__bench_old) return null; const n = document.querySelectorAll(" + json(row).dump() +
                              ").length; if (!n) return null; const m = performance.getEntriesByName('transfers-list-shown')[0];"
                              " return m ? m.startTime : performance.now();";
    std::optional<double> at;
    eventually([&] {
        auto v = app.eval(probe);
        if (v && v->is_number()) at = v->get<double>();
        return at.has_value();
    }, 120s);
    return at;
}

int fail(const std::string& what, App& app) {
    std::fprintf(stderr, "bench_window_list: %s\n%s\n", what.c_str(), app.log_text().c_str());
    return 1;
}

}  // namespace

int main() {
    auto& desk = Desktop::get();
    if (!desk.ok()) {
        std::fprintf(stderr, "bench_window_list: %s\n", desk.problem().c_str());
        return 1;
    }
    const std::string row = env_or("BENCH_ROW_SELECTOR", "[data-uuid]");
    const int updates = std::stoi(env_or("BENCH_UPDATES", "200"));
    const int reloads = std::stoi(env_or("BENCH_RELOADS", "5"));

    // A first run makes the database; the transfers go in while the program is stopped.
    App app;
    if (!app.start() || !app.wait_log("Application setup finished", 120s)) return fail("the program did not start", app);
    if (!app.stop()) return fail("the program did not stop", app);
    if (!seed_transfers(app.config_dir() / "storage" / "orvane.db", kTransfers)) return fail("seeding failed", app);

    if (!app.start()) return fail("the program did not start again", app);
    const auto first = list_shown(app, row);
    if (!first) return fail("the list never showed a row " + row, app);
    app.screenshot("bench-window-list");
    std::vector<double> shown;
    for (int i = 0; i < reloads; ++i) {
        app.eval("window.__bench_old = true; setTimeout(() => location.reload(), 0); return true;");
        auto at = list_shown(app, row);
        if (!at) return fail("the list did not show after a reload", app);
        shown.push_back(*at);
    }

    // A shown row's record, changed a little for each update.
    auto record = app.eval("const uuid = document.querySelector(" + json(row).dump() + ").dataset.uuid;"
                           "const all = await window.orvane.invoke('get_transfers'); return all.find((t) => t.uuid === uuid);");
    if (!record || !record->is_object()) return fail("no record for a shown row: " + app.last_error(), app);
    const std::string measure = R"JS(
        const t = JSON.parse(args.record);
        const out = [];
        for (let i = 0; i < args.n; i++) {
          t.bytes_written = (t.bytes_written || 0) + 1024;
          t.progress = ((i % 100) + 0.5) / 100;
          const batch = JSON.stringify([[0, 'zelmora-orvane://transfers-updated', { transfers: [t] }]]);
          let frameStart = 0;
          requestAnimationFrame(() => { frameStart = performance.now(); });
          const t0 = performance.now();
          window.__orvane_receive(batch);
          const sync = performance.now() - t0;
          const frame = await new Promise((resolve) => requestAnimationFrame(() => {
            document.body.getBoundingClientRect();
            resolve(performance.now() - frameStart);
          }));
          out.push(sync + frame);
          await new Promise((resolve) => setTimeout(resolve, 5));
        }
        return out;)JS";
    auto times = app.eval("const args = " + json{{"record", record->dump()}, {"n", updates}}.dump() + ";" + measure);
    if (!times || !times->is_array()) return fail("the update run failed: " + app.last_error(), app);
    std::vector<double> apply;
    for (auto& v : *times) apply.push_back(v.get<double>());
    app.screenshot("bench-window-list-updated");
    app.stop();

    const double apply_median = median(apply);
    const double shown_median = median(shown);
    std::printf("transfers: %zu\n", kTransfers);
    std::printf("list first shown at program start: %.1f ms\n", *first);
    std::printf("list shown after a page start, median of %d: %.1f ms (goal 300 ms) %s\n", reloads, shown_median,
                shown_median <= 300 ? "met" : "MISSED");
    std::sort(apply.begin(), apply.end());
    std::printf("one transfers-updated applied, median of %d: %.2f ms, p90 %.2f ms (goal 16 ms) %s\n", updates,
                apply_median, apply[apply.size() * 9 / 10], apply_median <= 16 ? "met" : "MISSED");
    return 0;
}
