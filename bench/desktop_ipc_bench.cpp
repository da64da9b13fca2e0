// The window's IPC against bare WebKit script calls, in one run on a private X server:
// - a `config` round trip from the page (invoke -> dispatcher -> answer) against a bare
//   webkit_web_view_evaluate_javascript round trip from the program;
// - delivery of 10,000 events to a page listener against 10,000 bare evaluate calls.
// The goal: each at most twice its reference.
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "core/app_state.hpp"
#include "desktop/gtk_platform.hpp"
#include "settings/settings_store.hpp"
#include "support/desktop_session.hpp"
#include "support/temp_dir.hpp"
#include "user_settings/user_settings_store.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kPage = R"(<!doctype html><script>
let count = 0, target = 0;
window.benchInvoke = async (cmd, n) => {
  const t0 = performance.now();
  for (let i = 0; i < n; i++) await orvane.invoke(cmd).catch(() => null);
  return performance.now() - t0;
};
window.benchExpect = (n) => { count = 0; target = n; return true; };
orvane.listen('bench://event', () => { if (++count === target) orvane.emit('bench://events-done', count); })
  .then(() => orvane.emit('bench://ready', 1));
</script>)";

// The window on the process's main thread, as in the program; the benchmarks drive it from another.
struct Ui {
    // Members are destroyed in reverse order, so the app and platform go before the runtime, and
    // the X server and this folder go last.
    testutil::TempDir dir;
    testutil::Xvfb x;
    std::unique_ptr<core::executor::Runtime> runtime =
        std::make_unique<core::executor::Runtime>(core::executor::RuntimeOptions{.worker_threads = 2});
    // Initialised from `runtime`, so it must stay declared after it.
    core::executor::Runtime::EnterGuard entered = runtime->enter();  // the main thread's, for its whole run
    std::shared_ptr<desktop::GtkPlatform> platform;
    std::shared_ptr<core::AppState> app;
    std::promise<void> ready;
    std::shared_future<void> page_ready = ready.get_future().share();
    // Points at a promise on the stack of the benchmark now waiting, or null when none waits.
    std::atomic<std::promise<void>*> events_done{nullptr};

    // Main thread.
    Ui() {
        ::setenv("DISPLAY", x.display().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        // The temporary stream closes at the end of this statement, so the page is complete on
        // disk before the platform is created.
        std::ofstream(dir.path() / "bench.html") << kPage;
        int argc = 0;
        char** argv = nullptr;
        // DISPLAY must already name the private server here, so the environment is set first.
        if (!desktop::gtk_display_available(argc, argv)) std::abort();
        desktop::GtkOptions o;
        o.frontend_dir = dir.path();
        o.start_page = "bench.html";
        platform = desktop::GtkPlatform::create(std::move(o));
        app = core::AppState::create(platform, nullptr);
        settings::SettingsStore::start(app);
        user_settings::UserSettingsStore::start(app);
        app->listen("bench://ready", [this](std::string_view, const std::shared_ptr<core::AppState>&) { ready.set_value(); });
        app->listen("bench://events-done", [this](std::string_view, const std::shared_ptr<core::AppState>&) {
            // The exchange takes the pointer out as it reads it, so one promise can't be fulfilled
            // twice.
            if (auto* p = events_done.exchange(nullptr)) p->set_value();
        });
        platform->set_ipc_handler([a = app](commands::Call call) { commands::invoke(a, std::move(call)); });
    }

    WebKitWebView* view() const { return static_cast<WebKitWebView*>(platform->native_web_view()); }

    // Runs a script function body in the page and waits for its value (as JSON text).
    std::string call(const std::string& body) {
        auto done = std::make_shared<std::promise<std::string>>();
        auto result = done->get_future();
        platform->main_thread_runner()->run_on_main_thread([this, body, done] {
            // The C callback carries only one raw pointer, so a heap-allocated shared_ptr keeps
            // the promise alive until the callback deletes it.
            auto* p = new std::shared_ptr<std::promise<std::string>>(done);
            webkit_web_view_call_async_javascript_function(
                view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                [](GObject* source, GAsyncResult* res, gpointer data) {
                    auto* p = static_cast<std::shared_ptr<std::promise<std::string>>*>(data);
                    JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
                    char* json = v != nullptr ? jsc_value_to_json(v, 0) : nullptr;
                    (*p)->set_value(json != nullptr ? json : "null");
                    g_free(json);
                    if (v != nullptr) g_object_unref(v);
                    delete p;
                },
                p);
        });
        return result.get();
    }

    // `n` bare evaluate calls from the program; `chained`: each waits for the one before.
    void bare_evaluations(int n, bool chained) {
        // `left` counts calls not yet started and `pending` those started but unfinished; the run
        // is over when both are zero. After setup, only main-thread code changes them.
        struct Run {
            WebKitWebView* view;
            int left;
            int pending;
            bool chained;
            std::promise<void> done;
        };
        auto* run = new Run{view(), n, 0, chained, {}};
        auto finished = run->done.get_future();
        platform->main_thread_runner()->run_on_main_thread([run] {
            // Static storage lets the lambda name itself without a capture, which it needs both to
            // convert to a C callback and to pass itself on for the next call.
            static GAsyncReadyCallback on_done = [](GObject* source, GAsyncResult* res, gpointer data) {
                auto* r = static_cast<Run*>(data);
                JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
                if (v != nullptr) g_object_unref(v);
                --r->pending;
                // With n = 500 chained, one call starts and leaves 499; each completion starts one
                // more, until the 500th finds left and pending both 0.
                if (r->chained && r->left > 0) {
                    --r->left;
                    ++r->pending;
                    webkit_web_view_evaluate_javascript(r->view, "1", -1, nullptr, nullptr, nullptr, on_done, r);
                } else if (r->left == 0 && r->pending == 0) {
                    r->done.set_value();
                }
            };
            // Copied before the loop because `left` falls with each start; comparing `i` against
            // the falling value would stop about halfway through.
            const int first = run->chained ? 1 : run->left;
            for (int i = 0; i < first; ++i) {
                --run->left;
                ++run->pending;
                webkit_web_view_evaluate_javascript(run->view, "window.__c = (window.__c || 0) + 1", -1, nullptr, nullptr,
                                                    nullptr, on_done, run);
            }
        });
        // The callbacks use `run` through a raw pointer, so it is freed only after the last one
        // has signalled.
        finished.wait();
        delete run;
    }
};

Ui* g_ui = nullptr;

// Benchmark thread: the window once its page listens.
Ui& ui() {
    // A shared future can be waited on again, so each benchmark may call this; later waits return
    // at once.
    g_ui->page_ready.wait();
    return *g_ui;
}

constexpr int kRoundTrips = 500;
constexpr int kEvents = 10'000;

// The page measures the time itself, so the call that carries the script in and the result out
// isn't counted. A page time of 250 ms is reported as 0.25 s for 500 items, or 0.5 ms per round
// trip.
void invoke_round_trips(benchmark::State& state, const std::string& command) {
    auto& u = ui();
    for (auto _ : state) {
        const double ms = std::stod(
            u.call("return await window.benchInvoke('" + command + "', " + std::to_string(kRoundTrips) + ");"));
        state.SetIterationTime(ms / 1000.0);
    }
    state.SetItemsProcessed(state.iterations() * kRoundTrips);
}

void BM_ConfigRoundTripFromThePage(benchmark::State& state) { invoke_round_trips(state, "config"); }
BENCHMARK(BM_ConfigRoundTripFromThePage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The IPC alone: a name the dispatcher answers at once with "Command {} not found".
void BM_UnknownCommandRoundTrip(benchmark::State& state) { invoke_round_trips(state, "no_such_command"); }
// The page turns the rejected promise into null, so the error answer counts as a normal round
// trip.
BENCHMARK(BM_UnknownCommandRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BareEvaluateRoundTrip(benchmark::State& state) {
    auto& u = ui();
    for (auto _ : state) u.bare_evaluations(kRoundTrips, true);
    state.SetItemsProcessed(state.iterations() * kRoundTrips);
}
// Real time is needed because the work happens on the main thread and in WebKit while this thread
// only waits.
BENCHMARK(BM_BareEvaluateRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Deliver10000Events(benchmark::State& state) {
    auto& u = ui();
    for (auto _ : state) {
        // Waits for the page's answer, so the counter is reset before the first event is sent.
        u.call("return window.benchExpect(" + std::to_string(kEvents) + ");");
        std::promise<void> done;
        auto finished = done.get_future();
        // Set before the first emit; otherwise the page's closing event could find no promise and
        // the wait below would never end.
        u.events_done = &done;
        const auto t0 = Clock::now();
        for (int i = 0; i < kEvents; ++i)
            u.platform->emit_event({"bench://event", std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json{{"n", i}})});
        // The measured time also covers building each event's JSON and the page's one closing emit
        // back to the program.
        finished.wait();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_Deliver10000Events)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Bare10000Evaluations(benchmark::State& state) {
    auto& u = ui();
    // Unchained: one main-thread task starts all 10,000 calls, and their completions count
    // `pending` down to zero.
    for (auto _ : state) u.bare_evaluations(kEvents, false);
    state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_Bare10000Evaluations)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Checked before Ui is built, so a mistyped option ends the program without starting an X
    // server or a window.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Ui u;
    g_ui = &u;
    // Started only after g_ui is set, since the benchmarks reach the window through it.
    std::thread benchmarks([&u] {
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        // Ends run() below once the results are out, letting the main thread go on to the join.
        u.platform->quit();
    });
    u.platform->run();
    // The thread refers to `u`, so it must finish before `u` is destroyed on return.
    benchmarks.join();
    return 0;
}
