// The UI command dispatcher's overhead: a round trip of the inline command `config` (name lookup,
// argument object, answer through the reply channel) against a bare call of the same work (copy of
// the current settings written as their compact text).
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "commands/dispatcher.hpp"
#include "core/app_state.hpp"
#include "desktop/headless_platform.hpp"
#include "settings/settings_store.hpp"
#include "user_settings/json.hpp"
#include "user_settings/user_settings_store.hpp"

namespace {

struct Setup {
    std::filesystem::path dir;
    core::executor::Runtime runtime{{.worker_threads = 2}};
    core::executor::Runtime::EnterGuard guard{runtime.enter()};
    std::shared_ptr<core::AppState> app;

    Setup() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ov-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir = tmpl;
        ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
        ::unsetenv("ORVANE_SETTINGS_PATH");
        ::unsetenv("ORVANE_SETTINGS_OVERRIDES_PATH");
        app = core::AppState::create(std::make_shared<desktop::HeadlessPlatform>(), nullptr);
        settings::SettingsStore::start(app);
        user_settings::UserSettingsStore::start(app);
    }
    ~Setup() { std::filesystem::remove_all(dir); }
};

Setup& setup() {
    static Setup s;
    return s;
}

void BM_BareConfig(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) {
        auto text = user_settings::to_json_text(user_settings::UserSettingsStore::global(*s.app)->get());
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_BareConfig);

void BM_DispatchConfig(benchmark::State& state) {
    auto& s = setup();
    commands::Answer answer;
    for (auto _ : state) {
        commands::invoke_handler(s.app, {"config", nlohmann::json::object(), [&answer](commands::Answer a) { answer = std::move(a); }});
        benchmark::DoNotOptimize(answer);
    }
    if (!answer.ok) state.SkipWithError("config failed");
}
BENCHMARK(BM_DispatchConfig);

}  // namespace

BENCHMARK_MAIN();
