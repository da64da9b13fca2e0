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

void emit_fields(const std::vector<telemetry::Field>& f) {
    using telemetry::Level;
    constexpr std::string_view m = "Uncaught panic";
    switch (f.size()) {
        case 7: telemetry::emit(Level::Error, kTarget, m, {f[0], f[1], f[2], f[3], f[4], f[5], f[6]}); break;
        case 8: telemetry::emit(Level::Error, kTarget, m, {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]}); break;
        default: telemetry::emit(Level::Error, kTarget, m, {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]}); break;
    }
}

// Writes the report once per process; later calls (an abort that follows a reported stop) do nothing.
void report(const char* payload, const std::source_location* where) {
    if (g_reported.exchange(true) || g_installed == nullptr) return;
    const CrashContext& c = g_installed->context;
    std::vector<telemetry::Field> fields;
    if (payload != nullptr) fields.push_back(telemetry::field("payload", std::string_view(payload)));
    if (where != nullptr)
        fields.push_back(telemetry::field("location", fmt::format("{}:{}:{}", where->file_name(), where->line(), where->column())));
    fields.push_back(telemetry::field("app_version", fmt::format("{} ({})", c.version.text(), c.build)));
    fields.push_back(telemetry::field("app_commit_sha", c.commit));
    fields.push_back(telemetry::field("release_channel", core::release_channel_name(c.channel)));
    fields.push_back(telemetry::field("os_name", c.os_name));
    if (c.os_version)
        fields.push_back(telemetry::field(
            "os_version", fmt::format("{}.{}.{}", c.os_version->major, c.os_version->minor, c.os_version->build)));
    fields.push_back(telemetry::field("architecture", std::string_view("x86_64")));
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    fields.push_back(telemetry::field("timestamp", static_cast<std::int64_t>(now)));
    emit_fields(fields);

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

CrashContext crash_context_from(core::Platform& platform) {
    CrashContext c;
    c.version = platform.app_version();
    c.build = std::string(platform.build_number());
    c.commit = std::string(platform.build_commit());
    c.os_name = std::string(platform.os_name());
    if (auto v = platform.os_version()) c.os_version = *v;
    return c;
}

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
