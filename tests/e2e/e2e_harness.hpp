#pragma once
// End-to-end harness: the real program (its test build, build/src/app/orvane-desktop-test) in its real
// window, driven through the X server as a person drives it.
//
// Usage (one GoogleTest program per file group; tests of one program run one after another):
//
//   #include "e2e/e2e_harness.hpp"
//   TEST(MyView, Something) {
//       auto& desk = e2e::Desktop::get();            // Xvfb + openbox + private bus + unlocked keyring
//                                                   // (a 1280x1024 screen; get("1920x1080x24") on the
//                                                   // first call for another)
//       ASSERT_TRUE(desk.ok()) << desk.problem();
//       e2e::App app;                               // private HOME/XDG folders, free RPC port
//       app.options.update_server = true;           // HTTPS stand-ins behind the build's test origins
//       app.options.help_server = true;             //   (routes: app.update_server().route(...))
//                                                   // update_server also sets APPIMAGE to a copy of the program
//       app.options.frontend_dir = ...;             // optional: serve other pages (ORVANE_FRONTEND_DIR)
//       app.options.env.push_back("ORVANE_LOG=debug");
//       app.before_start = [&](e2e::App& a) { ... };  // seed files in a.config_dir() first
//       ASSERT_TRUE(app.start()) << app.log_text(); // window shown, page loaded, test hook answers
//       ASSERT_TRUE(app.wait_for("#transfers"));    // a CSS selector appears (and is laid out)
//       ASSERT_TRUE(app.click("button[aria-label='Settings']"));  // pointer click at its centre
//       ASSERT_TRUE(app.type("some text"));         // keyboard into the focused element
//       ASSERT_TRUE(app.key("ctrl+a BackSpace Return"));
//                                                   // (each confirmed by the page, given again if lost)
//       ASSERT_TRUE(app.wait_text("Saved"));        // text anywhere in the page's visible text
//       app.record_events({"zelmora-orvane://updater"});   // then:
//       auto payload = app.wait_event("zelmora-orvane://updater",
//                                     [](const nlohmann::json& p) { return p["status"] == "installing"; });
//       ASSERT_TRUE(app.wait_log("Application setup finished"));
//       app.screenshot("settings");                 // <build>/tests/e2e/screenshots/settings.png
//       auto v = app.eval("return document.title;"); // test-only: an async function body in the page
//       auto g = app.geometry();                     // window frame, view origin, maximised/iconified
//       app.hold_page_deliveries(true);              // test-only: the program's events and answers wait
//       ASSERT_TRUE(app.restarted(2));              // after a restart: the second start finished, page loaded
//       app.stop();                                  // SIGTERM; true when it ended with code 0
//   }
//
// Every wait is bounded (default 30 s) and polls the condition; nothing sleeps a fixed time.
// Help stand-in: routes under e2e::kHelpApi ("/docs/api/v1"): "/toc/ORVDSK_1.0" (read once at start, so
// route it before start()), "/search", "/content/<path>", "/feedback"; bodies as in
// tests/help_center/client_test.cpp.
// Release stand-ins: app.publish_release(version, bytes) signs with the build's test key and serves
// the manifest and installer. sshd: see support/sshd.hpp (start one in the test and add its account).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/base64.hpp"
#include "support/desktop_session.hpp"
#include "support/http_stub.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

namespace e2e {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(25ms);
    }
    return cond();
}

// The build folder's place for kept files (screenshots, logs of failed runs).
inline fs::path kept_dir(const std::string& sub) {
    const char* bin = std::getenv("OV_BINARY_DIR");
    fs::path dir = (bin != nullptr ? fs::path(bin) : fs::temp_directory_path()) / "tests" / "e2e" / sub;
    fs::create_directories(dir);
    return dir;
}

// Starts a child with stdin from `input` (closed after writing), stdout/stderr to `log`.
inline pid_t spawn_with_input(const std::vector<std::string>& argv, const std::string& input, const fs::path& log,
                              const std::vector<std::string>& env) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return -1;
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(in[0], 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out);
    if (!input.empty()) [[maybe_unused]] auto n = ::write(in[1], input.data(), input.size());
    ::close(in[1]);
    return pid;
}

// One desktop per test program: Xvfb, openbox, a private session bus and a gnome-keyring unlocked with
// a test password. DISPLAY and DBUS_SESSION_BUS_ADDRESS of this process name them. The first call
// makes it, with its screen of `screen` (a benchmark asks for a larger one); later calls get that one.
class Desktop {
public:
    static Desktop& get(const std::string& screen = testutil::kTestScreen) {
        static Desktop d(screen);
        return d;
    }
    bool ok() const { return problem_.empty(); }
    const std::string& problem() const { return problem_; }
    const std::string& display() const { return x_.display(); }
    const fs::path& dir() const { return dir_.path(); }
    ~Desktop() {
        testutil::stop_process(keyring_);
        testutil::stop_process(wm_);
    }

private:
    explicit Desktop(const std::string& screen) : x_(screen) {
        if (!x_.ok()) {
            problem_ = "Xvfb did not start";
            return;
        }
        for (const char* sub : {"home", "run", "data", "config", "cache"}) fs::create_directories(dir() / sub);
        fs::permissions(dir() / "run", fs::perms::owner_all);
        setenv("DISPLAY", x_.display().c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GSETTINGS_BACKEND", "memory", 1);
        const std::vector<std::string> env = testutil::environment_with(
            {"HOME=" + (dir() / "home").string(), "XDG_RUNTIME_DIR=" + (dir() / "run").string(),
             "XDG_DATA_HOME=" + (dir() / "data").string(), "XDG_CONFIG_HOME=" + (dir() / "config").string(),
             "XDG_CACHE_HOME=" + (dir() / "cache").string()});
        wm_ = spawn_with_input({"/usr/bin/openbox", "--sm-disable"}, "", dir() / "openbox.log", env);
        if (!eventually([] {
                auto out = testutil::run_output({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
                return out && out->find("window id") != std::string::npos;
            })) {
            problem_ = "openbox did not start: " + testutil::read_file(dir() / "openbox.log");
            return;
        }
        keyring_ = spawn_with_input({"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                                    "orvane test password", dir() / "keyring.log", env);
        if (!eventually([] {
                auto out = testutil::run_output({"/usr/bin/dbus-send", "--session", "--print-reply",
                                                 "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
                return out && out->find("boolean true") != std::string::npos;
            })) {
            problem_ = "gnome-keyring did not start: " + testutil::read_file(dir() / "keyring.log");
        }
    }
    testutil::TempDir dir_;
    testutil::Xvfb x_;
    testutil::SessionBus bus_{dir_.path() / "bus"};
    pid_t wm_ = -1;
    pid_t keyring_ = -1;
    std::string problem_;
};

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;  // screen pixels
    int cx() const { return static_cast<int>(x + width / 2); }
    int cy() const { return static_cast<int>(y + height / 2); }
};

// The window's state as the program sees it (test hook).
struct Geometry {
    bool visible = false;
    bool maximized = false;
    bool iconified = false;
    Rect window;  // the frame on the screen
    Rect view;    // the web view on the screen
};

// The line protocol of the program's test hook (one JSON request, one JSON answer per line).
class HookClient {
public:
    ~HookClient() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool connect(const fs::path& path) {
        close();
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close();
            return false;
        }
        return true;
    }
    // {"ok":..,"value"|"error":..}; nullopt when the program did not answer.
    std::optional<json> ask(const json& request, std::chrono::milliseconds timeout = 150s) {
        if (fd_ < 0) return std::nullopt;
        const std::string line = request.dump() + "\n";
        if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return std::nullopt;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string answer = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                json j = json::parse(answer, nullptr, false);
                if (j.is_discarded()) return std::nullopt;
                return j;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buf[65536];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

// The test build's host names, which the program is told to reach on 127.0.0.1.
inline constexpr const char* kUpdateHost = "updates.orvane.test";
inline constexpr const char* kHelpHost = "docs.orvane.test";
inline constexpr const char* kHelpApi = "/docs/api/v1";

// One run of the program with folders of its own.
class App {
public:
    struct Options {
        std::optional<fs::path> frontend_dir;
        bool update_server = false;
        bool help_server = false;
        bool appimage = false;  // run as an AppImage (a copy of the program); implied by update_server
        std::vector<std::string> env;  // "NAME=value", added to or replacing the defaults
        std::chrono::seconds start_limit{90};
        // Run a copy of the program installed in the test's own folder (with the daemon and the
        // drag-and-drop helper beside it), which the test may remove while it runs.
        bool own_copy = false;
    };
    Options options;
    // Runs before the program starts (seed settings, a database, an AppImage copy...).
    std::function<void(App&)> before_start;

    App() {
        for (const char* sub : {"home", "run", "data", "config", "cache"}) fs::create_directories(root() / sub);
        fs::permissions(root() / "run", fs::perms::owner_all);
        rpc_port_ = testutil::free_port();
        appimage_ = root() / "home" / "Orvane.AppImage";
    }
    ~App() {
        if (pid_ > 0 && ::kill(pid_, 0) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    static fs::path program() { return OV_APP_TEST_EXE; }
    // The program file this run started.
    fs::path program_file() const { return options.own_copy ? root() / "install" / program().filename() : program(); }
    fs::path root() const { return dir_.path(); }
    // $XDG_CONFIG_HOME/com.zelmora.orvane-desktop: settings, storage/orvane.db, logs/.
    fs::path config_dir() const { return root() / "config" / "com.zelmora.orvane-desktop"; }
    fs::path log_file() const { return root() / "orvane.log"; }
    fs::path appimage() const { return appimage_; }
    std::string log_text() const { return testutil::read_file(log_file()); }
    std::uint16_t rpc_port() const { return rpc_port_; }
    pid_t pid() const { return pid_; }

    // The HTTPS stand-ins (started by start() when asked for in options, or on first use here).
    testutil::HttpStub& update_server() {
        if (!update_) update_ = std::make_unique<testutil::HttpStub>(&ca());
        return *update_;
    }
    testutil::HttpStub& help_server() {
        if (!help_) help_ = std::make_unique<testutil::HttpStub>(&ca());
        return *help_;
    }
    const testutil::TestCa& ca() {
        if (!ca_) ca_ = std::make_unique<testutil::TestCa>(root() / "ca", std::vector<std::string>{kUpdateHost, kHelpHost});
        return *ca_;
    }
    // Serves a release `version` (the installer `bytes`, signed with the build's test key) as the
    // stable channel's manifest.
    void publish_release(const std::string& version, const std::string& bytes, const std::string& notes = "Fixes") {
        const fs::path file = root() / ("release-" + version);
        std::ofstream(file, std::ios::binary) << bytes;
        testutil::run_program({"minisign", "-S", "-s", std::string(OV_TEST_UPDATE_KEY_DIR) + "/key.sec", "-m",
                               file.string(), "-t", "release"});
        const std::string sig = testutil::read_file(file.string() + ".minisig");
        const std::string url = std::string("https://") + kUpdateHost + "/dl/" + version;
        update_server().route("/dl/" + version, {.body_file = file});
        json platform = {{"url", url}, {"signature", foundation::base64::encode(sig)}};
        json manifest = {{"version", version}, {"notes", notes}, {"pub_date", "2026-12-01T00:00:00Z"},
                         {"platforms", {{"linux-x86_64", platform}}}, {"url", url},
                         {"signature", foundation::base64::encode(sig)}};
        update_server().route("/check/desktop/stable/linux/latest.json", {.body = manifest.dump()});
    }

    // Starts the program; true once its window shows, the page is loaded and the hook answers.
    bool start() {
        if (before_start) before_start(*this);
        // The update check needs an AppImage: a copy of the program, which an installation replaces.
        if ((options.update_server || options.appimage) && !fs::exists(appimage_)) fs::copy_file(program(), appimage_);
        std::vector<std::string> extra = {
            "HOME=" + (root() / "home").string(),
            "XDG_CONFIG_HOME=" + (root() / "config").string(),
            "XDG_RUNTIME_DIR=" + (root() / "run").string(),
            "XDG_DATA_HOME=" + (root() / "data").string(),
            "XDG_CACHE_HOME=" + (root() / "cache").string(),
            "ORVANE_LOG_FILE=" + log_file().string(),
            "ORVANE_RPC_PORT=" + std::to_string(rpc_port_),
            "ORVANE_TEST_HOOK_SOCKET=" + hook_socket().string(),
            "NO_AT_BRIDGE=1",
        };
        std::string connect_to;
        if (options.update_server) connect_to += std::string(kUpdateHost) + ":443=127.0.0.1:" + std::to_string(update_server().port()) + ";";
        if (options.help_server) connect_to += std::string(kHelpHost) + ":443=127.0.0.1:" + std::to_string(help_server().port()) + ";";
        if (options.update_server || options.help_server) {
            extra.push_back("ORVANE_TEST_CA_FILE=" + ca().ca().string());
            extra.push_back("ORVANE_TEST_CONNECT_TO=" + connect_to);
        }
        if (fs::exists(appimage_)) extra.push_back("APPIMAGE=" + appimage_.string());
        if (options.frontend_dir) extra.push_back("ORVANE_FRONTEND_DIR=" + options.frontend_dir->string());
        for (const auto& e : options.env) extra.push_back(e);
        if (options.own_copy) {
            // Hard links where the folders allow (copies otherwise): the program's file can go while
            // its image runs on.
            const auto place = [](const fs::path& from, const fs::path& to) {
                fs::create_directories(to.parent_path());
                std::error_code ec;
                fs::create_hard_link(from, to, ec);
                if (ec) fs::copy_file(from, to);
            };
            const fs::path install = program_file().parent_path();
            for (const char* helper : {"transferd/sbin/transferd", "drag_drop/orvanedragdrop"})
                if (fs::exists(program().parent_path() / helper)) place(program().parent_path() / helper, install / helper);
            place(program(), program_file());
        }
        pid_ = spawn_with_input({program_file().string()}, "", root() / "stdout.log", testutil::environment_with(extra));
        if (pid_ <= 0) return false;
        return window_up();
    }

    // After a restart (the program runs anew in the same process): true once the new image has
    // finished its start-up for the `starts`-th time, shows its window and has loaded its page.
    bool restarted(std::size_t starts) {
        const std::string finished = "Application setup finished";
        const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(options.start_limit);
        if (!eventually([&] {
                std::size_t n = 0;
                const std::string log = log_text();
                for (auto at = log.find(finished); at != std::string::npos; at = log.find(finished, at + 1)) ++n;
                return n >= starts || !running();
            }, limit))
            return false;
        hook_.close();
        return window_up();
    }

    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exit_status_ = status;
            pid_ = -1;
            return false;
        }
        return true;
    }

    // SIGTERM, then waits; true when the program ended with code 0.
    bool stop(std::chrono::seconds limit = 60s) {
        if (pid_ <= 0) return exit_status_ && WIFEXITED(*exit_status_) && WEXITSTATUS(*exit_status_) == 0;
        ::kill(pid_, SIGTERM);
        return wait_exit(limit) == 0;
    }
    // The exit code once the program ended by itself; nullopt when it did not end in time (killed then).
    std::optional<int> wait_exit(std::chrono::seconds limit = 60s) {
        if (!eventually([&] { return !running(); }, limit)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return std::nullopt;
        }
        hook_.close();
        if (!exit_status_ || !WIFEXITED(*exit_status_)) return std::nullopt;
        return WEXITSTATUS(*exit_status_);
    }

    // --- the page (test hook) ---

    // Runs `body` as an async function in the page and returns its JSON result (null for undefined);
    // nullopt when it threw (the message goes to last_error()) or the program did not answer.
    std::optional<json> eval(const std::string& body) {
        auto a = hook_.ask({{"js", body}});
        if (!a) {
            last_error_ = "no answer from the test hook";
            return std::nullopt;
        }
        if (!(*a)["ok"].get<bool>()) {
            last_error_ = (*a)["error"].dump();
            return std::nullopt;
        }
        return (*a)["value"];
    }
    const std::string& last_error() const { return last_error_; }

    // Holds what the program sends the page (events and answers), as a main thread too busy to send
    // would, or sends it all in one batch.
    bool hold_page_deliveries(bool held) {
        auto a = hook_.ask({{"op", "hold_page_deliveries"}, {"held", held}});
        return a && (*a)["ok"].get<bool>();
    }
    // What waits for the page: {"held", "waiting" (entries), "answer_waiting"}.
    std::optional<json> page_deliveries() {
        auto a = hook_.ask({{"op", "page_deliveries"}});
        if (!a || !(*a)["ok"].get<bool>()) return std::nullopt;
        return (*a)["value"];
    }

    std::optional<Geometry> geometry() {
        auto a = hook_.ask({{"op", "geometry"}});
        if (!a || !(*a)["ok"].get<bool>()) return std::nullopt;
        const json& v = (*a)["value"];
        Geometry g;
        g.visible = v.value("visible", false);
        if (!g.visible) return g;
        g.maximized = v["maximized"].get<bool>();
        g.iconified = v["iconified"].get<bool>();
        auto rect = [](const json& r) { return Rect{r["x"].get<double>(), r["y"].get<double>(), r["width"].get<double>(), r["height"].get<double>()}; };
        g.window = rect(v["window"]);
        g.view = rect(v["view"]);
        return g;
    }

    // The element's box on the screen (first match of `selector`, laid out and not hidden).
    std::optional<Rect> rect(const std::string& selector) {
        auto r = eval("const e = document.querySelector(" + json(selector).dump() + "); if (!e) return null;"
                      "const r = e.getBoundingClientRect(); if (r.width === 0 && r.height === 0) return null;"
                      "return {x: r.x * devicePixelRatio, y: r.y * devicePixelRatio, width: r.width * devicePixelRatio,"
                      " height: r.height * devicePixelRatio};");
        if (!r || r->is_null()) return std::nullopt;
        auto g = geometry();
        if (!g || !g->visible) return std::nullopt;
        return Rect{g->view.x + (*r)["x"].get<double>(), g->view.y + (*r)["y"].get<double>(), (*r)["width"].get<double>(),
                    (*r)["height"].get<double>()};
    }

    // Two animation frames of the page: what changed before has been laid out and painted.
    bool settle() {
        return eval("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;") == json(true);
    }

    bool wait_for(const std::string& selector, std::chrono::milliseconds timeout = 30s) {
        return eventually([&] { return rect(selector).has_value(); }, timeout);
    }
    bool wait_gone(const std::string& selector, std::chrono::milliseconds timeout = 30s) {
        return eventually([&] { return eval("return !!document.querySelector(" + json(selector).dump() + ");") == json(false); }, timeout);
    }
    // `text` in the page's rendered text.
    bool wait_text(const std::string& text, std::chrono::milliseconds timeout = 30s) {
        return eventually([&] { return eval("return document.body.innerText.includes(" + json(text).dump() + ");") == json(true); }, timeout);
    }
    std::string page_text() {
        auto t = eval("return document.body.innerText;");
        return t && t->is_string() ? t->get<std::string>() : std::string();
    }

    // The main window's X id, while it is shown.
    std::optional<unsigned long> xid() {
        if (pid_ <= 0) return std::nullopt;
        auto out = testutil::xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid_), "--name", "^Zelmora Orvane$"});
        if (!out || out->empty()) return std::nullopt;
        return std::stoul(out->substr(0, out->find('\n')));
    }
    // _NET_WM_STATE of the main window (e.g. "_NET_WM_STATE_MAXIMIZED_VERT"), through xprop.
    std::string wm_state() {
        auto out = testutil::run_output({"/usr/bin/xprop", "-id", std::to_string(last_xid_), "_NET_WM_STATE", "WM_STATE"});
        return out.value_or("");
    }
    std::optional<unsigned long> remember_xid() {
        auto x = xid();
        if (x) last_xid_ = *x;
        return x;
    }

    // --- the pointer and the keyboard (xdotool) ---

    bool move_to(int x, int y) {
        // "--sync" waits for the pointer to move: it never returns when the pointer is there already.
        if (auto at = testutil::xdotool({"getmouselocation", "--shell"});
            at && at->find("X=" + std::to_string(x) + "\n") != std::string::npos &&
            at->find("Y=" + std::to_string(y) + "\n") != std::string::npos)
            return true;
        return testutil::xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)}).has_value();
    }
    // Moves to the centre of the element and clicks (button 1); raises the window first. The page
    // confirms it took the press: on a loaded machine a press can be lost, or land where the element
    // was before the page moved it; the person then clicks again where it is. A press the page took
    // elsewhere, the element not having moved (something over it), counts as taken: what the page
    // did with it is for the test to judge. A disabled control takes no press and is not confirmed.
    bool click(const std::string& selector, int button = 1) {
        for (int attempt = 0; attempt < kInputAttempts; ++attempt) {
            if (!wait_for(selector)) return false;
            const bool watched = button <= 3 && watch_press(selector);
            auto r = rect(selector);
            if (!r) return false;
            activate();
            if (!(move_to(r->cx(), r->cy()) && testutil::xdotool({"click", std::to_string(button)}).has_value())) return false;
            if (!watched) return true;
            json presses;
            const bool seen = eventually([&] {
                auto v = eval("return window.__e2eInput ? window.__e2eInput.presses : null;");
                presses = v ? *v : json();
                return !presses.is_array() || !presses.empty();
            }, kInputConfirm);
            // Not answered, or a new page (which has no watch): nothing more to learn.
            if (!presses.is_array()) return true;
            if (!seen) continue;
            if (std::any_of(presses.begin(), presses.end(), [](const json& p) { return p.value("hit", false); })) return true;
            const auto now = rect(selector);
            if (!now || (std::abs(now->x - r->x) <= 2 && std::abs(now->y - r->y) <= 2)) return true;
        }
        return false;
    }
    // The program's windows on the screen: the main window, and a list while one is open.
    std::size_t shown_windows() {
        if (pid_ <= 0) return 0;
        auto out = testutil::xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid_)});
        if (!out || out->empty()) return 0;
        return static_cast<std::size_t>(std::count(out->begin(), out->end(), '\n')) + 1;
    }
    // Opens a drop-down list (a <select>) with a click and picks in it with keys, as a person does:
    // the keys wait until the list is on the screen (on a loaded machine it can open after keys sent
    // at once, which are then lost), and the list is closed again when this returns.
    bool choose(const std::string& selector, const std::string& keys) {
        const std::size_t before = shown_windows();
        if (!click(selector)) return false;
        if (!eventually([&] { return shown_windows() > before; }, 30s)) return false;
        return key(keys) && eventually([&] { return shown_windows() <= before; }, 30s);
    }
    bool mouse_down(int button = 1) { return testutil::xdotool({"mousedown", std::to_string(button)}).has_value(); }
    bool mouse_up(int button = 1) { return testutil::xdotool({"mouseup", std::to_string(button)}).has_value(); }
    // Types into the focused element, as key presses. While the page has the keyboard it confirms
    // every character came: characters lost at the end (the page had lost the focus) are typed
    // again; a loss inside the text, into an element that was empty, has it emptied and typed anew.
    bool type(const std::string& text) {
        const auto send = [](const std::string& t) { return testutil::xdotool({"type", "--delay", "5", "--", t}).has_value(); };
        if (text.empty() || !page_has_keyboard()) return send(text);
        // The page's names of the keys (KeyboardEvent.key) the text gives: its characters.
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < text.size();) {
            std::size_t n = 1;
            const auto c = static_cast<unsigned char>(text[i]);
            if (c >= 0xF0) n = 4;
            else if (c >= 0xE0) n = 3;
            else if (c >= 0xC0) n = 2;
            const std::string ch = text.substr(i, n);
            expected.push_back(ch == "\n" ? "Enter" : ch == "\t" ? "Tab" : ch);
            i += n;
        }
        auto before = watch_keys("const e = document.activeElement; return e && typeof e.value === 'string' ? e.value : null;");
        std::size_t from = 0;  // the characters already confirmed
        for (int attempt = 0; attempt < kInputAttempts; ++attempt) {
            std::string rest;
            for (std::size_t i = from; i < expected.size(); ++i) rest += expected[i] == "Enter" ? "\n" : expected[i] == "Tab" ? "\t" : expected[i];
            if (!send(rest)) return false;
            const auto seen = keys_seen(expected.size() - from);
            if (!seen) return true;
            if (std::equal(seen->begin(), seen->end(), expected.begin() + static_cast<std::ptrdiff_t>(from))) {
                from += seen->size();
                if (from == expected.size()) return true;
                regain_keyboard();
                watch_keys();
                continue;
            }
            // Something inside the text was lost: only an element that was empty can be typed anew.
            if (!before || *before != json("")) return false;
            regain_keyboard();
            if (!key("ctrl+a BackSpace")) return false;
            watch_keys();
            from = 0;
        }
        return false;
    }
    // Key combinations separated by spaces, in xdotool's names: "ctrl+a BackSpace Tab Return". While
    // the page has the keyboard it confirms each came; those lost (on a loaded machine) are pressed
    // again. Keys for another window of the program (an open list of a <select>) go as they are.
    bool key(const std::string& keys) {
        std::vector<std::string> combos;
        std::size_t start = 0;
        while (start < keys.size()) {
            auto end = keys.find(' ', start);
            if (end == std::string::npos) end = keys.size();
            if (end > start) combos.push_back(keys.substr(start, end - start));
            start = end + 1;
        }
        const auto send = [&](std::size_t from) {
            std::vector<std::string> args{"key", "--delay", "20"};
            args.insert(args.end(), combos.begin() + static_cast<std::ptrdiff_t>(from), combos.end());
            return testutil::xdotool(args).has_value();
        };
        // A combination that ends in a modifier gives the page no key of its own to count.
        static const std::vector<std::string> modifiers{"ctrl", "shift", "alt", "super", "meta", "Control_L", "Control_R",
                                                        "Shift_L", "Shift_R", "Alt_L", "Alt_R", "Super_L", "Super_R"};
        const bool countable = std::none_of(combos.begin(), combos.end(), [](const std::string& c) {
            const std::string last = c.substr(c.rfind('+') == std::string::npos ? 0 : c.rfind('+') + 1);
            return std::find(modifiers.begin(), modifiers.end(), last) != modifiers.end();
        });
        if (combos.empty() || !countable || !page_has_keyboard()) return send(0);
        watch_keys();
        std::size_t from = 0;
        for (int attempt = 0; attempt < kInputAttempts; ++attempt) {
            if (!send(from)) return false;
            const auto seen = keys_seen(combos.size() - from);
            if (!seen) return true;
            from += seen->size();
            if (from >= combos.size()) return true;
            regain_keyboard();
            watch_keys();
        }
        return false;
    }
    void activate() {
        if (auto x = remember_xid()) testutil::xdotool({"windowactivate", "--sync", std::to_string(*x)});
    }

    // --- events and the log ---

    // Keeps every event of these names the page receives from now on (in the page, for wait_event).
    bool record_events(const std::vector<std::string>& names) {
        std::string js = "window.__e2e = window.__e2e || {events: []};";
        for (const auto& n : names)
            js += "await window.orvane.listen(" + json(n).dump() + ", (e) => window.__e2e.events.push({name: e.event, payload: e.payload}));";
        js += "return true;";
        return eval(js) == json(true);
    }
    // The payloads recorded so far for `name`.
    std::vector<json> events(const std::string& name) {
        auto v = eval("return (window.__e2e ? window.__e2e.events : []).filter((e) => e.name === " + json(name).dump() + ").map((e) => e.payload);");
        std::vector<json> out;
        if (v && v->is_array()) for (auto& e : *v) out.push_back(e);
        return out;
    }
    // The first recorded payload of `name` that `match` accepts.
    std::optional<json> wait_event(const std::string& name, const std::function<bool(const json&)>& match = {},
                                   std::chrono::milliseconds timeout = 30s) {
        std::optional<json> found;
        eventually([&] {
            for (auto& p : events(name))
                if (!match || match(p)) {
                    found = p;
                    return true;
                }
            return false;
        }, timeout);
        return found;
    }
    // Invokes a UI command as the page would (setting up a test; drive the page by clicks otherwise).
    std::optional<json> invoke(const std::string& cmd, const json& args = json::object()) {
        return eval("return await window.orvane.invoke(" + json(cmd).dump() + ", " + args.dump() + ");");
    }
    bool wait_log(const std::string& needle, std::chrono::milliseconds timeout = 30s) {
        return eventually([&] { return log_text().find(needle) != std::string::npos; }, timeout);
    }

    // The whole screen as <build>/tests/e2e/screenshots/<name>.png.
    // Waits for the page to have painted twice first, so the picture shows the current state.
    fs::path screenshot(const std::string& name) {
        const fs::path png = kept_dir("screenshots") / (name + ".png");
        settle();
        // The page may have painted before the X server shows it (a loaded machine): take the screen
        // again until it holds more colours than an empty window on the bare screen (two or so); any
        // page's text alone brings dozens.
        eventually([&] {
            testutil::run_output({"/usr/bin/import", "-window", "root", png.string()}, 30s);
            auto colours = testutil::run_output({"/usr/bin/identify", "-format", "%k", png.string()}, 30s);
            return colours && std::atoi(colours->c_str()) > 8;
        });
        return png;
    }

private:
    // Input the page did not confirm is given again this many times in all, after waiting this long
    // for the page to take it (a loaded machine can take seconds).
    static constexpr int kInputAttempts = 3;
    static constexpr std::chrono::milliseconds kInputConfirm{5000};
    // The page notes the presses and keys it receives (listeners of the window's capture phase, put in
    // place once per page): whether a press hit the element aimed at, and the keys by their names,
    // modifiers left out.
    static constexpr const char* kInputWatch = R"JS(
        const w = window.__e2eInput || (window.__e2eInput = (() => {
          const s = { presses: [], keys: [], aim: null };
          const modifiers = new Set(['Shift', 'Control', 'Alt', 'Meta', 'AltGraph', 'OS', 'Super', 'Hyper']);
          window.addEventListener('mousedown', (e) => {
            s.presses.push({ hit: Boolean(s.aim && e.target instanceof Node && s.aim.contains(e.target)) });
          }, true);
          window.addEventListener('keydown', (e) => { if (!modifiers.has(e.key)) s.keys.push(e.key); }, true);
          return s;
        })());)JS";
    // Watches the presses on the element of `selector`; false when the page cannot confirm one (the
    // control is disabled or inert, or the page did not answer).
    bool watch_press(const std::string& selector) {
        return eval(std::string(kInputWatch) + "w.presses = []; w.aim = document.querySelector(" + json(selector).dump() +
                    "); return Boolean(w.aim) && !w.aim.matches(':disabled') && !w.aim.closest('[inert], fieldset:disabled');") ==
               json(true);
    }
    // Watches the keys from now on; the value of `then` (a function body) run in the page too.
    std::optional<json> watch_keys(const std::string& then = "return null;") {
        return eval(std::string(kInputWatch) + "w.keys = [];\n" + then);
    }
    // The keys the page took since watch_keys(), once it has `count` of them or after a while; nullopt
    // when it cannot tell (no answer, or a new page without the watch).
    std::optional<std::vector<std::string>> keys_seen(std::size_t count) {
        json keys;
        eventually([&] {
            auto v = eval("return window.__e2eInput ? window.__e2eInput.keys : null;");
            keys = v ? *v : json();
            return !keys.is_array() || keys.size() >= count;
        }, kInputConfirm);
        if (!keys.is_array()) return std::nullopt;
        std::vector<std::string> out;
        for (const auto& k : keys)
            if (k.is_string() && out.size() < count) out.push_back(k.get<std::string>());
        return out;
    }
    // The keyboard is meant for the page: its window is the program's only one shown (keys for a list
    // or dialog of the toolkit are not the page's to confirm). Raised first when the page lost the focus.
    bool page_has_keyboard() {
        if (shown_windows() != 1) return false;
        regain_keyboard();
        return true;
    }
    // The window raised again when the page lost the focus, before keys are pressed again.
    void regain_keyboard() {
        if (eval("return document.hasFocus();") != json(true)) activate();
    }

    fs::path hook_socket() const { return root() / "hook.sock"; }
    // The test hook answers, the window shows and the page has loaded.
    bool window_up() {
        const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(options.start_limit);
        if (!eventually([&] { return running() && hook_.connect(hook_socket()); }, limit)) return false;
        if (!eventually([&] { return xid().has_value(); }, limit)) return false;
        return eventually([&] { return eval("return document.readyState;") == json("complete"); }, limit);
    }

    testutil::TempDir dir_;
    fs::path appimage_;
    std::uint16_t rpc_port_ = 0;
    pid_t pid_ = -1;
    std::optional<int> exit_status_;
    HookClient hook_;
    std::string last_error_;
    unsigned long last_xid_ = 0;
    std::unique_ptr<testutil::TestCa> ca_;
    std::unique_ptr<testutil::HttpStub> update_;
    std::unique_ptr<testutil::HttpStub> help_;
};

}  // namespace e2e
