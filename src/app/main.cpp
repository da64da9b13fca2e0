// Program entry: folders, logging, the runtime and the application object with its long-lived
// objects; runs until SIGINT, SIGTERM or an exit request, then runs the exit routine once and stops
// the log writer.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "app/startup.hpp"
#include "core/app_state.hpp"
#include "core/executor.hpp"
#include "desktop/headless_platform.hpp"
#include "foundation/private_files.hpp"
#include "telemetry/setup.hpp"
#include "telemetry/telemetry.hpp"

namespace {

int fail(const foundation::Error& e) {
    std::fprintf(stderr, "%s\n", e.long_form().c_str());
    return 1;
}

}  // namespace

int main() {
    // Block the stop signals before any thread starts, so every thread inherits the mask and only
    // the sigwait below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    desktop::HeadlessOptions options;
    // An exit request from inside the program ends the wait below like a stop signal.
    options.on_exit = [] { kill(getpid(), SIGTERM); };
    auto platform = std::make_shared<desktop::HeadlessPlatform>(std::move(options));

    namespace fs = std::filesystem;
    // The configuration folder and what the program keeps there are the user's alone; the sync
    // folder holds user content and keeps the umask.
    for (const fs::path& dir : {platform->app_config_dir(), platform->logs_dir(), platform->storage_dir()}) {
        if (auto made = foundation::private_files::ensure_dir(dir); !made) return fail(made.error());
    }
    {
        std::error_code ec;
        fs::create_directories(platform->sync_dir(), ec);
        if (ec) return fail(foundation::Error(fmt::format("Failed to create {}: {}", platform->sync_dir().string(), ec.message())));
    }

    auto config = telemetry::TelemetryConfig::from_env(platform->logs_dir() / "zelmora-orvane-desktop.log");
    if (!config) return fail(config.error());
    auto telemetry_handle = telemetry::init(*config);
    if (!telemetry_handle) return fail(telemetry_handle.error());

    OV_INFO(app::kTarget, "========== Starting Zelmora Orvane for desktop ==========");
    app::narrow_private_files(*platform);

    int status = 0;
    {
        core::executor::Runtime runtime;
        auto entered = runtime.enter();
        auto state = core::AppState::create(platform, nullptr);
        state->set_exit_handler(app::shutdown_app);
        app::setup_app(state);

        int sig = 0;
        sigwait(&stop_signals, &sig);
        OV_INFO(app::kTarget, "Stop requested", telemetry::field("signal", sig));
        state->run_exit_handler(false);
    }
    (*telemetry_handle)->stop_writer();
    return status;
}
