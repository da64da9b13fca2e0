// The program entry's pieces in-process: the user agent, second starts, stop requests and the crash
// report (in death tests whose child writes a real log file).
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "app/crash_report.hpp"
#include "app/lifecycle.hpp"
#include "app/program.hpp"
#include "core/app_state.hpp"
#include "desktop/headless_platform.hpp"
#include "support.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/setup.hpp"

namespace {

using namespace appsupport;

TEST(ProgramPieces, UserAgentNamesTheVersion) {
    EXPECT_EQ(app::user_agent({1, 4, 2}), "Zelmora Orvane for desktop/1.4.2");
}

TEST(ProgramPieces, SecondStartDeliversOneLinkAndShowsTheWindow) {
    core::executor::Runtime rt({.worker_threads = 2});
    auto guard = rt.enter();
    auto platform = std::make_shared<desktop::HeadlessPlatform>();
    auto app = core::AppState::create(platform, nullptr);
    std::mutex m;
    std::vector<std::string> links;
    app->listen(std::string(app::kDeepLinkEvent), [&](std::string_view data, const std::shared_ptr<core::AppState>&) {
        std::lock_guard l(m);
        links.emplace_back(data);
    });
    app::on_second_start(app, {{"/usr/bin/orvane-desktop", "orvane://x?session_id=s&app_id=a"}, "/home"});
    EXPECT_TRUE(platform->main_window_visible());
    platform->hide_main_window();
    app::on_second_start(app, {{"/usr/bin/orvane-desktop", "orvane://x", "orvane://y"}, "/home"});
    app::on_second_start(app, {{"/usr/bin/orvane-desktop", "mailto:someone"}, "/home"});
    EXPECT_TRUE(platform->main_window_visible());
    EXPECT_FALSE(app::deliver_deep_link(app, {"/usr/bin/orvane-desktop"}));
    std::lock_guard l(m);
    EXPECT_EQ(links, std::vector<std::string>{R"(["orvane://x?session_id=s&app_id=a"])"});
}

TEST(ProgramPieces, TheFirstStopRequestWins) {
    app::StopRequests requests;
    std::thread t([&] {
        requests.post({app::StopRequests::Kind::Restart});
        requests.post({app::StopRequests::Kind::Signal, SIGTERM});
    });
    auto r = requests.wait();
    t.join();
    EXPECT_EQ(r.kind, app::StopRequests::Kind::Restart);
    EXPECT_EQ(requests.wait().kind, app::StopRequests::Kind::Restart);
}

// What a new image finds after a restart, in a child of its own (only its own children are touched):
// a web view process of the old image, a helper that lives on and one that has already exited.
// The web view process is ended at once; the exited one is reaped; the live one is left alone and
// reaped when it exits. Exit codes name the check that failed.
[[noreturn]] void inherit_and_reap(const fs::path& dir) {
    const fs::path web = dir / "WebKitWebProcess";
    std::error_code ec;
    fs::copy_file("/bin/sleep", web, ec);
    if (ec) ::_exit(10);
    const auto spawn = [](const char* file) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl(file, file, "60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    };
    const pid_t old_web = spawn(web.c_str());
    const pid_t helper = spawn("/bin/sleep");
    const pid_t done = spawn("/bin/true");
    const auto exe = [](pid_t pid) {
        std::error_code e;
        return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", e).filename().string();
    };
    const auto gone = [](pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); };
    if (!eventually([&] { return exe(old_web) == "WebKitWebProcess" && exe(helper) == "sleep"; })) ::_exit(11);
    if (app::reap_inherited_children() != 3) ::_exit(12);
    if (!eventually([&] { return gone(old_web) && gone(done); })) ::_exit(13);
    if (gone(helper)) ::_exit(14);
    ::kill(helper, SIGTERM);
    if (!eventually([&] { return gone(helper); })) ::_exit(15);
    ::_exit(0);
}

TEST(InheritedChildrenDeathTest, AnOldWebViewProcessEndsAndEveryChildIsReapedAsItExits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testutil::TempDir dir;
    EXPECT_EXIT(inherit_and_reap(dir.path()), ::testing::ExitedWithCode(0), "");
}

// The crash report in a forked child that logs to `log`, then ends by `crash`.
void crash_with_report(const fs::path& log, void (*crash)()) {
    telemetry::TelemetryConfig config;
    config.log_file = log;
    auto handle = telemetry::init(config);
    if (!handle) std::abort();
    app::CrashContext context{{1, 2, 3}, "0042", "0123456789ab", core::ReleaseChannel::Stable, "Linux",
                              core::OsVersion{6, 1, 0}};
    app::install_crash_report(context, *handle);
    crash();
}

class CrashReportDeathTest : public ::testing::Test {
protected:
    CrashReportDeathTest() { GTEST_FLAG_SET(death_test_style, "fast"); }
    testutil::TempDir dir_;
    fs::path log_ = dir_.path() / "crash.log";

    std::string report_line() {
        std::string text = read_file(log_);
        auto at = text.find(" ERROR orvane_desktop: Uncaught panic");
        if (at == std::string::npos) return text;
        return text.substr(at, text.find('\n', at) - at);
    }
    void expect_context(const std::string& line) {
        EXPECT_NE(line.find(" app_version=\"1.2.3 (0042)\" app_commit_sha=\"0123456789ab\" release_channel=\"stable\" "
                            "os_name=\"Linux\" os_version=\"6.1.0\" architecture=\"x86_64\" timestamp="),
                  std::string::npos)
            << line;
    }
};

TEST_F(CrashReportDeathTest, AConstantFatalStopReportsItsTextAndPlace) {
    EXPECT_DEATH(crash_with_report(log_, [] { core::executor::fatal("Should initialize keychain entry."); }),
                 "Should initialize keychain entry.");
    const std::string line = report_line();
    EXPECT_EQ(line.rfind(" ERROR orvane_desktop: Uncaught panic payload=\"Should initialize keychain entry.\" location=\"", 0),
              0u)
        << line;
    EXPECT_NE(line.find("program_test.cpp:"), std::string::npos) << line;
    expect_context(line);
    // Reported once, although the stop ends in an abort.
    EXPECT_EQ(read_file(log_).find("Uncaught panic"), read_file(log_).rfind("Uncaught panic"));
}

TEST_F(CrashReportDeathTest, TextBuiltAtRunTimeIsNeverReported) {
    static const std::string secret = "hunter2-" + std::to_string(::getpid());
    struct Case {
        const char* name;
        void (*crash)();
    };
    const Case cases[] = {
        {"fatal with a built message", [] { core::executor::fatal("Failed to open " + secret); }},
        {"uncaught exception", [] { std::thread([] { throw std::runtime_error(secret); }).join(); }},
        {"segmentation fault", [] { ::raise(SIGSEGV); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log_);
        EXPECT_DEATH(crash_with_report(log_, c.crash), "");
        const std::string line = report_line();
        EXPECT_EQ(line.rfind(" ERROR orvane_desktop: Uncaught panic app_version=", 0) == 0 ||
                      line.rfind(" ERROR orvane_desktop: Uncaught panic location=", 0) == 0,
                  true)
            << line;
        EXPECT_EQ(line.find("payload"), std::string::npos) << line;
        expect_context(line);
        // Neither the built text nor the environment reach the report line.
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
        EXPECT_EQ(line.find("HOME"), std::string::npos) << line;
    }
}

}  // namespace
