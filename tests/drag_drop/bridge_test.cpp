// The bridge with real processes under Xvfb: a test X11 window stands for a browser window owned by a
// stand-in browser process, the stand-in helper is launched for it, drops come from its script.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "app/support.hpp"
#include "core/platform.hpp"
#include "drag_drop/drag_drop.hpp"
#include "support/desktop_session.hpp"
#include "support/eventually.hpp"
#include "support/env_var.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/capture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace drag_drop;

pid_t start(std::vector<std::string> args) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}
void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

using testutil::eventually;

// The helper serving `browser`: a child of this process running the stand-in with the browser's id
// as its first argument; -1 when there is none.
pid_t helper_of(pid_t browser) {
    for (const auto& child : appsupport::children_of(::getpid())) {
        std::ifstream cmdline(fs::path("/proc") / std::to_string(child.pid) / "cmdline");
        std::string program, first;
        std::getline(cmdline, program, '\0');
        std::getline(cmdline, first, '\0');
        if (program == DRAGDROP_STANDIN && first == std::to_string(browser)) return child.pid;
    }
    return -1;
}

// A new child of this process (a sleep) given the process id `wanted` (free again) through the
// kernel's next-id setting, which needs root; -1 when the id could not be had. Spawned, not forked:
// the id is taken at once, before another process on a busy machine takes it.
pid_t child_with_id(pid_t wanted) {
    char sleep_path[] = "/bin/sleep", seconds[] = "600";
    char* argv[] = {sleep_path, seconds, nullptr};
    for (int attempt = 0; attempt < 1000; ++attempt) {
        {
            std::ofstream next("/proc/sys/kernel/ns_last_pid");
            next << (wanted - 1) << std::flush;
            if (!next) return -1;
        }
        pid_t pid = -1;
        if (::posix_spawn(&pid, sleep_path, nullptr, nullptr, argv, environ) != 0) return -1;
        if (pid == wanted) return pid;
        stop(pid);  // another process took the id first
    }
    return -1;
}

// Runs posted tasks on one thread, as the desktop's event loop would.
class LoopRunner final : public core::MainThreadRunner {
public:
    LoopRunner() : thread_([this] { loop(); }) {}
    ~LoopRunner() override {
        {
            std::lock_guard l(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    // Returns once every task posted before has run.
    void drain() {
        std::promise<void> done;
        run_on_main_thread([&done] { done.set_value(); });
        done.get_future().wait();
    }
    void run_on_main_thread(std::function<void()> task) override {
        {
            std::lock_guard l(m_);
            tasks_.push_back(std::move(task));
        }
        cv_.notify_all();
    }

private:
    void loop() {
        std::unique_lock l(m_);
        while (true) {
            cv_.wait(l, [this] { return done_ || !tasks_.empty(); });
            if (done_) return;
            auto t = std::move(tasks_.front());
            tasks_.pop_front();
            l.unlock();
            t();
            l.lock();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool done_ = false;
    std::thread thread_;
};

// An Xvfb server with no window manager: the test itself announces the client list and the active window.
class Desktop {
public:
    // The server picks a free display itself (-displayfd): two suites on one machine never meet on one.
    Desktop() {
        if (x_.ok()) testutil::eventually([&] { return (display_ = XOpenDisplay(x_.display().c_str())) != nullptr; });
    }
    ~Desktop() {
        if (display_) XCloseDisplay(display_);
    }
    Display* display() const { return display_; }
    const std::string& name() const { return x_.display(); }

    Window window(const char* res_class, pid_t owner) {
        Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 100, 100, 0, 0, 0);
        XClassHint hint{const_cast<char*>("test"), const_cast<char*>(res_class)};
        XSetClassHint(display_, w, &hint);
        unsigned long pid = static_cast<unsigned long>(owner);
        XChangeProperty(display_, w, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&pid), 1);
        XSync(display_, False);
        return w;
    }
    void announce(const std::vector<Window>& clients, Window active) {
        std::vector<unsigned long> list(clients.begin(), clients.end());
        XChangeProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_CLIENT_LIST", False), XA_WINDOW, 32,
                        PropModeReplace, reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
        unsigned long a = active;
        XChangeProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                        PropModeReplace, reinterpret_cast<unsigned char*>(&a), 1);
        XSync(display_, False);
    }

private:
    testutil::Xvfb x_;
    Display* display_ = nullptr;
};

class Bridge : public ::testing::Test {
protected:
    Bridge() : display_("DISPLAY", desktop_.name().c_str()), control_("ORVANEDRAGDROP_CONTROL_DIR", dir_.path().c_str()) {
        bridge_ = std::make_shared<DragDrop>(runner_, x11_window_system());
        bridge_->set_helper_executable_path(DRAGDROP_STANDIN);
    }
    ~Bridge() override {
        bridge_.reset();
        // A task running on the loop may hold the last reference to the bridge; once the queue is
        // drained the bridge is gone, so the loop's own thread never drops the last reference to the
        // runner (its destructor would join that very thread).
        runner_->drain();
        for (auto pid : browsers_) stop(pid);
    }
    pid_t browser() {
        browsers_.push_back(start({"sleep", "60"}));
        return browsers_.back();
    }
    // Two browsers with a terminal in front: initialising then serves both browsers, in this order.
    std::pair<pid_t, pid_t> two_browsers_behind_a_terminal() {
        const pid_t b1 = browser(), b2 = browser();
        const Window w1 = desktop_.window("Chromium", b1);
        const Window w2 = desktop_.window("firefox", b2);
        const Window term = desktop_.window("XTerm", browser());
        desktop_.announce({w1, term, w2}, term);
        return {b1, b2};
    }
    // A line for the helper serving the browser.
    void script(pid_t browser, const std::string& line) {
        const auto fifo = dir_.path() / std::to_string(browser);
        ASSERT_TRUE(eventually([&] { return fs::exists(fifo); }));
        std::ofstream(fifo) << line << "\n";
    }

    testutil::TempDir dir_;
    Desktop desktop_;
    testutil::EnvVar display_, control_;
    std::shared_ptr<LoopRunner> runner_ = std::make_shared<LoopRunner>();
    std::shared_ptr<DragDrop> bridge_;
    std::vector<pid_t> browsers_;
};

TEST_F(Bridge, ForegroundBrowserGetsAHelperWhoseDropsAreCapturedAndMatched) {
    ASSERT_NE(desktop_.display(), nullptr);
    const pid_t b = browser();
    const Window w = desktop_.window("Chromium", b);
    const Window other = desktop_.window("Chromium", browser());
    desktop_.announce({w, other}, w);

    ASSERT_TRUE(bridge_->initialize().has_value());
    EXPECT_TRUE(bridge_->has_message_window());
    EXPECT_EQ(bridge_->served_processes(), std::vector<std::uint32_t>{static_cast<std::uint32_t>(b)});  // the foreground one only
    ASSERT_TRUE(eventually([&] { return bridge_->tracked_windows() == std::vector<std::uint64_t>{w}; }));

    // A second initialisation launches nothing more.
    telemetry::LogCapture logs(telemetry::Level::Debug);
    ASSERT_TRUE(bridge_->initialize().has_value());
    EXPECT_EQ(bridge_->served_processes().size(), 1u);
    EXPECT_TRUE(logs.contains("Browser window already registered for drag drop"));

    const auto a = dir_.path() / "a.txt";
    const auto c = dir_.path() / "sub" / "b c.txt";
    script(b, "drop " + a.string());
    script(b, "drop " + c.string());
    script(b, "big");
    ASSERT_TRUE(eventually([&] { return logs.contains("File dropped: " + c.string()); }));
    runner_->drain();  // the task that logged the drop has stored it too
    EXPECT_EQ(bridge_->match_dropped_files({"a.txt", "b c.txt"}), (std::vector<std::string>{c.string(), a.string()}));
    EXPECT_TRUE(bridge_->match_dropped_files({"a.txt"}).empty());  // claimed once

    script(b, "error 0x2A5 0x10");
    ASSERT_TRUE(eventually([&] { return logs.contains("WM_LINKOR_ERROR [UNKNOWN] category=0x2a5 context=0x10"); }));
    script(b, "destroyed " + std::to_string(w));
    ASSERT_TRUE(eventually([&] { return bridge_->tracked_windows().empty(); }));
}

TEST_F(Bridge, OtherForegroundRegistersEveryBrowserAndExitsAreFollowed) {
    const auto [b1, b2] = two_browsers_behind_a_terminal();
    ASSERT_TRUE(bridge_->initialize().has_value());
    auto served = bridge_->served_processes();
    EXPECT_EQ(served, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(b1), static_cast<std::uint32_t>(b2)}));
    ASSERT_TRUE(eventually([&] { return bridge_->tracked_windows().size() == 2; }));

    // A new window of a served process is initialised through its helper, not with a new one.
    const Window w3 = desktop_.window("Chromium", b1);
    script(b1, "created " + std::to_string(w3));
    ASSERT_TRUE(eventually([&] { return bridge_->tracked_windows().size() == 3; }));
    EXPECT_EQ(bridge_->served_processes().size(), 2u);

    // The browser ends: its helper reports it and the process is no longer served.
    stop(b2);
    ASSERT_TRUE(eventually([&] { return bridge_->served_processes().size() == 1; }));
    script(b1, "exit");
    ASSERT_TRUE(eventually([&] { return bridge_->served_processes().empty(); }));
}

// The first helper is the one ended with the last browser. Once it has ended and been reaped its
// process id is free, and may already name another process when the last browser ends.
TEST_F(Bridge, AHelperThatEndedIsNeverSignalledAgain) {
    const auto [b1, b2] = two_browsers_behind_a_terminal();
    ASSERT_TRUE(bridge_->initialize().has_value());
    ASSERT_EQ(bridge_->served_processes().size(), 2u);
    // A helper just started may not have become the helper program yet (a loaded machine).
    pid_t first_helper = -1;
    ASSERT_TRUE(eventually([&] { return (first_helper = helper_of(b1)) > 0; }));

    // The first browser ends: its helper reports it, ends and is reaped.
    script(b1, "exit");
    ASSERT_TRUE(eventually([&] { return bridge_->served_processes().size() == 1; }));
    ASSERT_TRUE(eventually([&] { return !fs::exists(fs::path("/proc") / std::to_string(first_helper)); }));
    // Its id now names another process.
    const pid_t other = child_with_id(first_helper);
    ASSERT_EQ(other, first_helper) << "could not give the helper's id to a new process (setting the next id needs root)";

    // The last browser ends: the helper that is gone is not signalled, so the other process lives
    // on until this test ends it.
    stop(b2);
    ASSERT_TRUE(eventually([&] { return bridge_->served_processes().empty(); }));
    ::kill(other, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM) << "the process that took the helper's id was ended by signal " << WTERMSIG(status);
}

TEST(BridgeWithoutDisplay, InitialisationSucceedsWithNothingToRegister) {
    testutil::EnvVar display("DISPLAY", nullptr);
    auto runner = std::make_shared<LoopRunner>();
    auto bridge = std::make_shared<DragDrop>(runner, x11_window_system());
    ASSERT_TRUE(bridge->initialize().has_value());
    EXPECT_TRUE(bridge->served_processes().empty());
    // The task that answered the initialisation may still hold the bridge; see ~Bridge.
    bridge.reset();
    runner->drain();
}

}  // namespace
