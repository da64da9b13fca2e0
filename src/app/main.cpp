// Program entry: single instance, folders, logging, crash report, the runtime and the application
// object with its long-lived objects; runs until SIGINT, SIGTERM, an exit or a restart request, then
// runs the exit routine once, stops the log writer and, for a restart, starts the program anew.
//
// "--help" and "--version" print their answer and end with 0 before anything starts.
//
// Exit codes: 0 after a normal exit (also for a second start handed to the running instance);
// 1 when a folder cannot be created, the single-instance lock cannot be had or the running instance
// refused or did not answer a second start; 101 when the start stops before the application runs (a
// bad ORVANE_SPAN_LEVEL, logging that cannot start, a tray or menu that cannot be built).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/crash_report.hpp"
#include "app/lifecycle.hpp"
#include "app/program.hpp"
#include "core/app_state.hpp"
#include "core/executor.hpp"
#include "core/runtime_exit.hpp"
#include "commands/dispatcher.hpp"
#include "desktop/gtk_platform.hpp"
#include "desktop/headless_platform.hpp"
#include "desktop/reveal.hpp"
#include "desktop/single_instance.hpp"
#include "foundation/private_files.hpp"
#include "foundation/xdg.hpp"
#include "http_client/http_client.hpp"
#include "telemetry/setup.hpp"
#include "telemetry/telemetry.hpp"
#ifdef OV_TEST_ENDPOINTS
#include "app/test_build.hpp"
#endif
#include "transferd/server.hpp"

namespace {

namespace fs = std::filesystem;

// An error of the main body: "Error: " and the full description on standard error, exit code 1.
int fail(const foundation::Error& e) {
    std::fprintf(stderr, "Error: %s\n", e.long_form().c_str());
    return 1;
}

// A stop before the application runs.
int panic(const foundation::Error& e) {
    std::fprintf(stderr, "%s\n", e.long_form().c_str());
    return 101;
}

std::string current_folder() {
    std::error_code ec;
    auto p = fs::current_path(ec);
    return ec ? std::string() : p.string();
}

// Stop signals reach the signal thread through this pipe. Libraries of the window backend start
// threads that unblock signals, so a blocked mask alone would let the default action end the process.
int g_stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int sig) {
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] auto n = ::write(g_stop_pipe[1], &b, 1);
    errno = saved;
}

}  // namespace

int main(int argc, char** argv) {
    // "--help" and "--version" are answered before anything starts.
    if (auto answer = app::command_line_answer(std::vector<std::string>(argv, argv + argc))) {
        const bool written = std::fputs(answer->c_str(), stdout) >= 0;
        return std::fflush(stdout) == 0 && written ? 0 : 1;
    }
    // What the caller passed on, before the program opens anything: a restart keeps only these.
    const std::vector<int> caller_descriptors = app::open_descriptors();
    // The handler first, then the mask: a library's thread that was started before `main` (the
    // script engine's) has the stop signals unblocked, so a signal that came between the two would
    // otherwise end the process by the default action.
    signal(SIGPIPE, SIG_IGN);
    if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) return fail(foundation::Error("Failed to create the signal pipe"));
    struct sigaction stop_action {};
    stop_action.sa_handler = on_stop_signal;
    sigemptyset(&stop_action.sa_mask);
    stop_action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &stop_action, nullptr);
    sigaction(SIGTERM, &stop_action, nullptr);
    // Blocked before any thread of ours starts, so every such thread inherits the mask and only the
    // signal thread below takes them from the pipe.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // Before anything is started: after a restart these are the old image's children.
    const std::size_t inherited = app::reap_inherited_children();
    app::name_process_after_program();

    // Shared: the detached signal thread keeps its own reference while the process ends, and an
    // early return frees it.
    auto requests = std::make_shared<app::StopRequests>();
    desktop::PlatformOptions options;
    options.on_exit = [requests] { requests->post({app::StopRequests::Kind::Exit}); };
    options.on_restart = [requests] { requests->post({app::StopRequests::Kind::Restart}); };
    options.file_manager = desktop::show_in_file_manager;

    // One instance per user: a second start hands over its arguments and ends before writing anything.
    desktop::SecondStart self{std::vector<std::string>(argv, argv + argc), current_folder()};
    auto acquired = desktop::SingleInstance::acquire(
        desktop::SingleInstance::default_folder(desktop::app_config_dir_for(options)), self);
    if (!acquired) return fail(acquired.error());
    if (std::holds_alternative<desktop::SingleInstance::Forwarded>(*acquired)) return 0;
    auto instance = std::move(std::get<std::unique_ptr<desktop::SingleInstance>>(*acquired));

    // Without a session bus the libraries would have one launched on the display (left running after
    // the program): the address "disabled:" tells them there is none.
    if (!foundation::xdg::session_bus_address()) ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);

    // A window when a display can be opened (and ORVANE_HEADLESS is unset), headless otherwise.
    std::shared_ptr<desktop::GtkPlatform> window;
    std::shared_ptr<desktop::PlatformBase> platform;
    if (std::getenv("ORVANE_HEADLESS") == nullptr) desktop::choose_web_rendering();
    if (std::getenv("ORVANE_HEADLESS") == nullptr && desktop::gtk_display_available(argc, argv)) {
        desktop::GtkOptions gtk_options{options};
        if (auto dir = foundation::env_text("ORVANE_FRONTEND_DIR")) gtk_options.frontend_dir = fs::path(*dir);
#ifdef OV_TEST_ENDPOINTS
        gtk_options.test_hook_socket = app::test_build::hook_socket();
#endif
        window = desktop::GtkPlatform::create(std::move(gtk_options));
        platform = window;
    } else {
        auto headless = std::make_shared<desktop::HeadlessPlatform>(std::move(options));
        // Nothing in the program reads its events back: keeping them would only hold memory.
        headless->keep_events(0);
        platform = std::move(headless);
    }

    // The configuration folder and what the program keeps there are the user's alone; the sync
    // folder holds user content and keeps the umask.
    for (const fs::path& dir : {platform->app_config_dir(), platform->logs_dir(), platform->sync_dir(),
                                platform->storage_dir()}) {
        std::error_code ec;
        if (dir == platform->sync_dir()) {
            fs::create_directories(dir, ec);
        } else if (auto made = foundation::private_files::ensure_dir(dir); !made) {
            return fail(foundation::Error(
                fmt::format("Failed to create directory {}: {}", dir.string(), made.error().root_cause().display())));
        }
        if (ec) return fail(foundation::Error(fmt::format("Failed to create directory {}: {}", dir.string(), ec.message())));
    }

    auto config = telemetry::TelemetryConfig::from_env(platform->logs_dir() / "zelmora-orvane-desktop.log");
    if (!config) return panic(config.error());
    auto telemetry_handle = telemetry::init(*config);
    if (!telemetry_handle) return panic(telemetry_handle.error());

    app::install_crash_report(app::crash_context_from(*platform), *telemetry_handle);

    // No web-view runtime check: without a display the program runs headless.
    OV_INFO(app::kTarget, "========== Starting Zelmora Orvane for desktop ==========");

    // The one HTTP client of the program, shared through the application object.
    std::shared_ptr<core::HttpClientHandle> http_client =
#ifdef OV_TEST_ENDPOINTS
        std::make_shared<http_client::LoggingHttpClient>(app::user_agent(platform->app_version()), app::test_build::transport());
#else
        std::make_shared<http_client::LoggingHttpClient>(app::user_agent(platform->app_version()));
#endif

    app::StopRequests::Request request{};
    std::atomic<pid_t> daemon{0};
    {
        core::executor::Runtime runtime;
        // A blocking job that never returns (a server that trickles its reply, a dialog nobody
        // answers) must not hold the exit: after the exit routine it gets a few seconds, then the
        // process ends without it, as it would have with the job done.
        core::executor::bound_exit_wait(runtime, app::kBlockingJobsExitGrace, [&](std::size_t still_running) {
            OV_WARN(app::kTarget, "Blocking jobs still running at exit; not waiting for them",
                    telemetry::field("count", static_cast<std::uint64_t>(still_running)));
            (*telemetry_handle)->stop_writer();
            instance.reset();
            if (request.kind == app::StopRequests::Kind::Restart) {
                const int err = app::reexec(argv, caller_descriptors);
                std::fprintf(stderr, "Error: Failed to restart: %s\n", std::error_code(err, std::system_category()).message().c_str());
                std::fflush(nullptr);
                std::_Exit(1);
            }
            std::fflush(nullptr);
            std::_Exit(0);
        });
        auto entered = runtime.enter();
        auto state = core::AppState::create(platform, http_client);
        // The daemon as the exit routine found it: a restart waits for it to end.
        state->set_exit_handler([&daemon](std::shared_ptr<core::AppState> app, bool reset) {
            if (auto d = app->global<transferd::TransferD>()) daemon = (*d)->pid().value_or(0);
            app::shutdown_app(app, reset);
        });

        // The signal thread turns the first stop signal into a request; later ones are ignored.
        std::thread([requests, stop_signals] {
            pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
            while (true) {
                unsigned char sig = 0;
                const ssize_t n = ::read(g_stop_pipe[0], &sig, 1);
                if (n == 1) requests->post({app::StopRequests::Kind::Signal, sig});
                else if (n < 0 && errno != EINTR) return;
            }
        }).detach();

        // A stop request during the start ends it after the step under way; what started is stopped.
        app::SetupOptions setup;
#ifdef OV_TEST_ENDPOINTS
        setup = app::test_build::setup_options();
#endif
        setup.stop = requests->stop_token();
        // After the system information: the program's own files, which only the instance holding
        // the lock may touch.
        setup.housekeeping = [&platform, inherited] {
            if (inherited > 0)
                OV_INFO(app::kTarget, "Reaping processes left by the previous run", telemetry::field("count", static_cast<std::uint64_t>(inherited)));
            app::narrow_private_files(*platform);
            // Before any launch: every launch folder there is a killed run's.
            if (auto removed = transferd::remove_stale_launch_folders(transferd::config_folder_for(platform->app_config_dir())))
                OV_INFO(app::kTarget, "Removed launch folders of earlier runs", telemetry::field("count", static_cast<std::uint64_t>(removed)));
        };
        auto set_up = app::setup_app(state, std::move(setup));
        if (!set_up) {
            // As a panic of the start-up: reported, the log flushed, nothing shut down, exit code 101.
            const std::string text = fmt::format("Failed to setup app: {}", set_up.error().display());
            OV_ERROR(app::kTarget, text);
            const auto where = std::source_location::current();
            core::log_panic(app::crash_context_from(*platform), nullptr, &where);
            (*telemetry_handle)->stop_writer();
            std::fprintf(stderr, "%s\n", text.c_str());
            std::_Exit(101);
        }
        if (!*set_up) {
            request = requests->wait();
        } else {
            std::weak_ptr<core::AppState> weak = state;
            instance->set_handler([weak](desktop::SecondStart start) {
                if (auto a = weak.lock()) app::on_second_start(a, start);
            });
            // A link the program was started with reaches the open listener like a later one.
            app::deliver_deep_link(state, self.args);

            if (window) {
                // The main thread runs the window's loop until the first stop request ends it.
                std::weak_ptr<core::AppState> weak_app = state;
                window->set_ipc_handler([weak_app](commands::Call call) {
                    if (auto a = weak_app.lock()) commands::invoke(a, std::move(call));
                });
                std::thread waiter([&requests, &request, window] {
                    request = requests->wait();
                    window->quit();
                });
                window->run();
                waiter.join();
                window->set_ipc_handler({});
            } else {
                request = requests->wait();
            }
        }
        switch (request.kind) {
            case app::StopRequests::Kind::Signal:
                OV_INFO(app::kTarget, "Stop requested", telemetry::field("signal", request.signal));
                break;
            case app::StopRequests::Kind::Exit: OV_INFO(app::kTarget, "Exit requested"); break;
            case app::StopRequests::Kind::Restart: OV_INFO(app::kTarget, "Restart requested"); break;
        }
        // Already run by a restart or reset command: then this does nothing.
        state->run_exit_handler(false);
        instance->set_handler({});
        if (request.kind == app::StopRequests::Kind::Restart) {
            // Nothing of this image's window or daemon outlives it; the new image reaps what is left.
            std::optional<pid_t> stopped_daemon;
            if (const pid_t d = daemon.load(); d > 0) stopped_daemon = d;
            const auto children = app::end_children_for_restart(stopped_daemon, std::chrono::seconds(10));
            // Which ones are still ending: the new image reaps them as they go.
            std::string left;
            for (const pid_t pid : children.left) {
                std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
                std::string name;
                std::getline(comm, name);
                left += fmt::format("{}{} {}", left.empty() ? "" : ", ", pid, name);
            }
            OV_INFO(app::kTarget, "Window processes ended for the restart", telemetry::field("count", static_cast<std::uint64_t>(children.ended)),
                    telemetry::field("still_running", static_cast<std::uint64_t>(children.left.size())),
                    telemetry::field("left", left));
        }
    }
    (*telemetry_handle)->stop_writer();
    instance.reset();

    if (request.kind == app::StopRequests::Kind::Restart) {
        // The same program with the same arguments and environment. The stop signals stay blocked
        // across the exec: one that comes meanwhile waits for the new image, which stops at once.
        const int err = app::reexec(argv, caller_descriptors);
        std::fprintf(stderr, "Error: Failed to restart: %s\n", std::error_code(err, std::system_category()).message().c_str());
        return 1;
    }
    return 0;
}
