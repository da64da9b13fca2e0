// The drag-and-drop methods over HTTP against the real server, under a private X server: a test
// window stands for a browser window of a stand-in browser process, init_drag_drop launches the
// stand-in helper for it, drops come from the helper's script and dropped_files claims them.
#include "fixture.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fstream>

#include "drag_drop/drag_drop.hpp"
#include "support/desktop_session.hpp"
#include "telemetry/capture.hpp"

namespace {

using namespace rpctest;
using nlohmann::json;

constexpr const char* kDropApp = "drop.app";

// Top-level windows of the private X server, announced as a window manager would.
class Windows {
public:
    explicit Windows(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
    ~Windows() {
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }
    Window make(const char* res_class, pid_t owner) {
        Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 50, 50, 0, 0, 0);
        XClassHint hint{const_cast<char*>("page"), const_cast<char*>(res_class)};
        XSetClassHint(display_, w, &hint);
        unsigned long pid = static_cast<unsigned long>(owner);
        set(w, "_NET_WM_PID", XA_CARDINAL, {pid});
        return w;
    }
    void announce(const std::vector<Window>& all, Window active) {
        set(DefaultRootWindow(display_), "_NET_CLIENT_LIST", XA_WINDOW, {all.begin(), all.end()});
        set(DefaultRootWindow(display_), "_NET_ACTIVE_WINDOW", XA_WINDOW, {active});
    }

private:
    void set(Window w, const char* atom, Atom type, std::vector<unsigned long> values) {
        XChangeProperty(display_, w, XInternAtom(display_, atom, False), type, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(values.data()), static_cast<int>(values.size()));
        XSync(display_, False);
    }
    Display* display_;
};

// Runs nothing it is given: the message endpoint can never be made.
class DroppingRunner final : public core::MainThreadRunner {
public:
    void run_on_main_thread(std::function<void()>) override {}
};

class Drops : public ServerFixture {
protected:
    Drops() : display_("DISPLAY", xvfb_.display().c_str()), control_("ORVANEDRAGDROP_CONTROL_DIR", control_dir_.path().c_str()) {}
    ~Drops() override {
        for (auto pid : browsers_) testutil::stop_process(pid);
    }
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok());
        root_ = fs::canonical(files_.path());
        install(app_->main_thread_runner());
        port_ = start();
        ASSERT_NE(port_, 0);
        trust("127.0.0.1");
    }
    void install(std::shared_ptr<core::MainThreadRunner> runner) {
        bridge_ = std::make_shared<drag_drop::DragDrop>(std::move(runner), drag_drop::x11_window_system());
        bridge_->set_helper_executable_path(DRAGDROP_STANDIN);
        app_->insert_global(bridge_);
    }
    pid_t browser() {
        browsers_.push_back(testutil::spawn_process({"/bin/sleep", "60"}));
        return browsers_.back();
    }
    // Drops a real file on the window of `browser`, and waits until the bridge has captured it.
    void drop(pid_t browser, const fs::path& file) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << file.filename().string();
        const auto fifo = control_dir_.path() / std::to_string(browser);
        ASSERT_TRUE(eventually([&] { return fs::exists(fifo); }));
        telemetry::LogCapture log(telemetry::Level::Debug);
        std::ofstream(fifo) << "drop " << file.string() << "\n";
        ASSERT_TRUE(eventually([&] { return log.contains("File dropped: " + file.string()); }));
    }
    json rpc(const std::string& method, const json& params) { return parse(call(port_, method, params.dump())); }
    static json reported(std::initializer_list<std::string> names) {
        json files = json::array();
        for (const auto& n : names) files.push_back({{"name", n}, {"size", 1}, {"type", "text/plain"}, {"lastModified", 0}});
        return files;
    }
    static json names(const json& reply) {
        json out = json::array();
        for (const auto& f : reply.at("result").at("dataTransfer").at("files")) out.push_back(f.at("name"));
        return out;
    }
    bool readable(const fs::path& p, const std::string& app = kDropApp) {
        return rpc("read_as_array_buffer", {{"request", {{"path", p.string()}}}, {"app_id", app}}).contains("result");
    }

    testutil::Xvfb xvfb_;
    testutil::TempDir control_dir_, files_;
    testutil::EnvVar display_, control_;
    Windows windows_{xvfb_.display()};
    std::shared_ptr<drag_drop::DragDrop> bridge_;
    std::vector<pid_t> browsers_;
    fs::path root_;
    std::uint16_t port_ = 0;
};

TEST_F(Drops, InitialisedBrowserDropsAreClaimedOnceByNameAndBecomeReadable) {
    ASSERT_TRUE(windows_.ok());
    const pid_t chromium = browser();
    const Window page = windows_.make("Chromium", chromium);
    const Window other = windows_.make("firefox", browser());
    windows_.announce({page, other}, page);

    EXPECT_EQ(rpc("init_drag_drop", json::array()), (json{{"jsonrpc", "2.0"}, {"result", true}, {"id", 1}}));
    EXPECT_TRUE(bridge_->has_message_window());
    // Only the browser in front gets a helper; a second call launches nothing more.
    EXPECT_EQ(bridge_->served_processes(), std::vector<std::uint32_t>{static_cast<std::uint32_t>(chromium)});
    EXPECT_EQ(rpc("init_drag_drop", {{"ignored", 1}})["result"], true);
    EXPECT_EQ(bridge_->served_processes().size(), 1u);

    const fs::path a = root_ / "x" / "a.txt", b = root_ / "y" / "b.txt";
    drop(chromium, a);
    drop(chromium, b);
    EXPECT_FALSE(readable(a));
    // Reported in another order and with folders in front: matched by name, newest capture first.
    auto reply = rpc("dropped_files", {{"files", reported({"a.txt", "somewhere/b.txt"})}, {"appId", kDropApp}});
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    EXPECT_EQ(names(reply), (json{b.string(), a.string()}));
    EXPECT_EQ(reply["result"]["dataTransfer"]["files"][1]["size"], 5);
    EXPECT_TRUE(readable(a));
    EXPECT_TRUE(readable(b));
    EXPECT_FALSE(readable(a, "other.app"));

    // Claimed once: the same report again finds nothing.
    EXPECT_EQ(names(rpc("dropped_files", {{"files", reported({"a.txt", "b.txt"})}, {"app_id", kDropApp}})), json::array());

    // A name that differs in case matches nothing and the capture is gone; positional parameters.
    const fs::path c = root_ / "c.txt";
    drop(chromium, c);
    EXPECT_EQ(names(rpc("dropped_files", json::array({reported({"C.txt"}), kDropApp}))), json::array());
    EXPECT_EQ(names(rpc("dropped_files", json::array({reported({"c.txt"}), kDropApp}))), json::array());
    EXPECT_FALSE(readable(c));

    // Of three captures only the two newest are compared.
    const fs::path d = root_ / "d.txt", e = root_ / "e.txt", f = root_ / "f.txt";
    for (const auto& p : {d, e, f}) drop(chromium, p);
    EXPECT_EQ(names(rpc("dropped_files", {{"files", reported({"e.txt", "f.txt"})}, {"app_id", kDropApp}})), (json{f.string(), e.string()}));
    EXPECT_FALSE(readable(d));
}

// A site the user never approved is asked first like for any other method that touches local files;
// refused, it neither starts a helper nor drains the captures, which the approved page then claims.
// A report naming a file with NUL is refused before the captures are touched too.
TEST_F(Drops, AnUnapprovedSiteIsAskedAndRefusedBeforeTouchingTheBridge) {
    ASSERT_TRUE(windows_.ok());
    const pid_t chromium = browser();
    const Window page = windows_.make("Chromium", chromium);
    windows_.announce({page}, page);
    const std::string stranger = "https://stranger.example";

    platform_->dialogs().answer_message_choice(false);
    auto init = parse(call(port_, "init_drag_drop", "[]", stranger));
    EXPECT_EQ(init["error"]["code"], -32001) << init.dump();
    ASSERT_EQ(platform_->message_dialogs().size(), 1u);
    EXPECT_EQ(platform_->message_dialogs()[0].title, "Allow access to your computer?");
    EXPECT_FALSE(bridge_->has_message_window());
    EXPECT_TRUE(bridge_->served_processes().empty());

    // The approved page (this machine) starts the helper as before.
    EXPECT_EQ(rpc("init_drag_drop", json::array())["result"], true);
    const fs::path a = root_ / "a.txt";
    drop(chromium, a);
    platform_->dialogs().answer_message_choice(false);
    auto claim = parse(call(port_, "dropped_files", json{{"files", reported({"a.txt"})}, {"app_id", kDropApp}}.dump(), stranger));
    EXPECT_EQ(claim["error"]["code"], -32001) << claim.dump();
    EXPECT_EQ(platform_->message_dialogs().size(), 2u);
    // A reported name holding NUL is invalid parameters, before the bridge is asked.
    auto nul = rpc("dropped_files", {{"files", reported({std::string("a.txt\0.png", 9)})}, {"app_id", kDropApp}});
    EXPECT_EQ(nul["error"]["code"], -32602) << nul.dump();
    // Nothing was taken from the queue.
    EXPECT_EQ(names(rpc("dropped_files", {{"files", reported({"a.txt"})}, {"app_id", kDropApp}})), json{a.string()});
}

TEST_F(Drops, UndecodableReportsLeaveTheCapturesAndAllOtherFailuresAnswerEmpty) {
    ASSERT_TRUE(windows_.ok());
    const pid_t chromium = browser();
    const Window page = windows_.make("Google-chrome", chromium);
    windows_.announce({page}, page);
    ASSERT_EQ(rpc("init_drag_drop", json::array())["result"], true);
    const fs::path a = root_ / "a.txt";
    drop(chromium, a);

    const json bad[] = {
        {{"files", json::array({{{"name", "a.txt"}, {"size", 1}, {"type", "text/plain"}}})}, {"app_id", kDropApp}},
        {{"files", reported({"a.txt"})}},
        json::array({reported({"a.txt"})}),
        {{"files", "a.txt"}, {"app_id", kDropApp}},
    };
    for (const auto& params : bad) {
        SCOPED_TRACE(params.dump());
        auto reply = rpc("dropped_files", params);
        EXPECT_EQ(reply["error"]["code"], -32602) << reply.dump();
    }
    // The capture is still there for a well-formed report.
    EXPECT_EQ(names(rpc("dropped_files", {{"files", reported({"a.txt"})}, {"app_id", kDropApp}})), json{a.string()});
    // Nothing captured, and an empty report.
    EXPECT_EQ(names(rpc("dropped_files", {{"files", reported({"a.txt"})}, {"app_id", kDropApp}})), json::array());
    EXPECT_EQ(names(rpc("dropped_files", {{"files", json::array()}, {"app_id", kDropApp}})), json::array());
}

TEST_F(Drops, AMessageEndpointThatCannotBeMadeFailsTheCallAndIsTriedAgain) {
    install(std::make_shared<DroppingRunner>());
    telemetry::LogCapture log(telemetry::Level::Info);
    auto reply = rpc("init_drag_drop", json::array());
    EXPECT_EQ(reply["error"], (json{{"code", -32603}, {"message", "Failed to initialize drag drop"}})) << reply.dump();
    EXPECT_TRUE(log.contains("Setup drag drop"));
    EXPECT_FALSE(bridge_->has_message_window());
    EXPECT_EQ(rpc("init_drag_drop", json::array())["error"]["code"], -32603);

    // A working bridge without any display still initialises, with nothing to register.
    testutil::EnvVar no_display("DISPLAY", nullptr);
    install(app_->main_thread_runner());
    EXPECT_EQ(rpc("init_drag_drop", json::array())["result"], true);
    EXPECT_TRUE(bridge_->served_processes().empty());
}

}  // namespace
