#include "app/crash_report.hpp"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <source_location>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/lifecycle.hpp"
#include "core/executor.hpp"
#include "telemetry/setup.hpp"
#include "telemetry/telemetry.hpp"

namespace app {

namespace {

struct Installed {
    CrashContext context;
    std::shared_ptr<telemetry::TelemetryHandle> log;
    std::terminate_handler previous_terminate = nullptr;
};

Installed* g_installed = nullptr;  // set once, never freed: handlers may run until the very end
std::atomic<bool> g_reported{false};

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Writes the report once per process; later calls (an abort that follows a reported stop) do nothing.
void report(const char* payload, const std::source_location* where) {
    if (g_reported.exchange(true) || g_installed == nullptr) return;
    core::log_panic(g_installed->context, payload, where);

    // The writer thread is stopped from a helper thread, so a crash on the writer thread itself
    // cannot hang the process; after two seconds it ends without the flush.
    auto log = g_installed->log;
    if (!log) return;
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread([log, done] {
            log->stop_writer();
            done->store(true);
        }).detach();
    } catch (...) {
        return;
    }
    for (int i = 0; i < 200 && !done->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void on_terminate() {
    // The exception's text is built at run time and may carry anything: it is not reported.
    report(nullptr, nullptr);
    if (g_installed != nullptr && g_installed->previous_terminate != nullptr) g_installed->previous_terminate();
    std::abort();
}

void on_fatal(const char* constant_message, const std::source_location& where) { report(constant_message, &where); }

void on_signal(int sig) {
    // Best effort: the logging path is not async-signal-safe, but the process is ending anyway.
    report(nullptr, nullptr);
    // The handler was reset to the default on entry: the signal ends the process as before.
    ::raise(sig);
}

}  // namespace

void install_crash_report(CrashContext context, std::shared_ptr<telemetry::TelemetryHandle> log) {
    if (g_installed != nullptr) return;
    g_installed = new Installed{std::move(context), std::move(log), nullptr};
    g_installed->previous_terminate = std::set_terminate(on_terminate);
    core::executor::set_fatal_hook(on_fatal);

    // A stack overflow needs its own stack to report on (main thread).
    static std::vector<char> alt_stack(64 * 1024);
    stack_t ss{};
    ss.ss_sp = alt_stack.data();
    ss.ss_size = alt_stack.size();
    ::sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
    for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
}

}  // namespace app
