// Runs first in this program (file order): the in-process window tests later leave windows of the same name on the shared display.
// The real program on a private X server and session bus: its window maps at 800×600 and shows the
// front-end (the screenshot is kept), a close hides it, a second start shows it, the tray's Quit and
// SIGTERM end it with code 0 after the shutdown routine.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <map>
#include <set>

#include "gtk_support.hpp"
#include "support/rpc_page.hpp"
#include "support/sshd.hpp"

namespace {

using namespace gtktest;
using nlohmann::json;

// Kills a program a failed test left running, so it cannot disturb the next test.
struct KillOnExit {
    pid_t pid;
    ~KillOnExit() {
        if (pid > 0 && ::kill(pid, 0) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// One run of the program with folders of its own, on the test's display and bus.
class Program {
public:
    explicit Program(const fs::path& root) : root_(root) {
        fs::create_directories(root / "home");
        fs::create_directories(root / "run");
        fs::permissions(root / "run", fs::perms::owner_all);
        env_ = {"HOME=" + (root / "home").string(),
                "XDG_CONFIG_HOME=" + (root / "config").string(),
                "XDG_RUNTIME_DIR=" + (root / "run").string(),
                "XDG_DATA_HOME=" + (root / "data").string(),
                "ORVANE_LOG_FILE=" + log().string(),
                "ORVANE_RPC_PORT=" + std::to_string(testutil::free_port()),
                "NO_AT_BRIDGE=1"};
    }
    pid_t start(const fs::path& exe = OV_APP_EXE) { return start_with({}, exe); }
    // args: the arguments after the program path.
    pid_t start_with(const std::vector<std::string>& args, const fs::path& exe = OV_APP_EXE) {
        std::vector<std::string> argv{exe.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return testutil::spawn_process(argv, -1, env_);
    }
    fs::path app_dir() const { return root_ / "config" / "com.zelmora.orvane-desktop"; }
    void add_env(std::string entry) { env_.push_back(std::move(entry)); }
    fs::path log() const { return root_ / "orvane.log"; }
    std::string log_text() const { return testutil::read_file(log()); }

    static std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit) {
        int status = 0;
        bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return std::nullopt;
        }
        if (!WIFEXITED(status)) return std::nullopt;
        return WEXITSTATUS(status);
    }

private:
    fs::path root_;
    std::vector<std::string> env_;
};

// The program's own main window (other tests of this process show windows of the same name).
std::optional<unsigned long> visible_main_window(pid_t pid) {
    auto out = testutil::xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid), "--name", "^Zelmora Orvane$"});
    if (!out || out->empty()) return std::nullopt;
    return std::stoul(out->substr(0, out->find('\n')));
}

// What a window manager sends when the user closes a window.
void request_close(unsigned long window) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window, False, NoEventMask, &e);
    XFlush(d);
    XCloseDisplay(d);
}

// The screen's top-left 800×600 as a PNG file; true when the front-end's title bar colour shows.
bool screenshot_shows_front_end(const fs::path& png) {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return false;
    XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, 800, 600, AllPlanes, ZPixmap);
    bool shows = false;
    if (image != nullptr) {
        std::vector<guchar> rgb(800 * 600 * 3);
        int title_pixels = 0;
        for (int y = 0; y < 600; ++y)
            for (int x = 0; x < 800; ++x) {
                unsigned long p = XGetPixel(image, x, y);
                guchar* out = &rgb[(y * 800 + x) * 3];
                out[0] = (p >> 16) & 0xff;
                out[1] = (p >> 8) & 0xff;
                out[2] = p & 0xff;
                // The page's title bar: #1d2a3d.
                if (out[0] == 0x1d && out[1] == 0x2a && out[2] == 0x3d) ++title_pixels;
            }
        shows = title_pixels > 800 * 20;
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, 800, 600, 800 * 3, nullptr, nullptr);
        gdk_pixbuf_save(pixbuf, png.c_str(), "png", nullptr, nullptr);
        g_object_unref(pixbuf);
        XDestroyImage(image);
    }
    XCloseDisplay(d);
    return shows;
}

std::size_t count_of(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
    return n;
}

fs::path kept_file(const std::string& name) {
    const char* bin = std::getenv("OV_BINARY_DIR");
    fs::path dir = bin != nullptr ? fs::path(bin) / "tests" / "desktop" : fs::temp_directory_path();
    fs::create_directories(dir);
    return dir / name;
}

TEST(GtkProgram, WindowShowsTheFrontEndClosesToTheTraySecondStartShowsItSigtermEndsIt) {
    ASSERT_TRUE(session().ok) << "no X server";
    testutil::TempDir dir;
    Program program(dir.path());
    pid_t pid = program.start();
    ASSERT_GT(pid, 0);
    KillOnExit guard{pid};

    // The window and its geometry read together: on a loaded display a window the search found can
    // be replaced before the next request reaches the server.
    unsigned long window = 0;
    std::optional<std::string> geometry;
    ASSERT_TRUE(eventually([&] {
        auto found = visible_main_window(pid);
        if (!found) return false;
        window = *found;
        geometry = testutil::xdotool({"getwindowgeometry", std::to_string(window)});
        return geometry.has_value();
    }, std::chrono::seconds(60))) << program.log_text();
    EXPECT_NE(geometry->find("Geometry: 800x600"), std::string::npos) << *geometry;
    const fs::path png = kept_file("main-window.png");
    EXPECT_TRUE(eventually([&] { return screenshot_shows_front_end(png); }, std::chrono::seconds(30))) << png;

    // Closing hides the window; the program keeps running.
    ASSERT_TRUE(eventually([&] {
        request_close(window);
        return eventually([&] { return !visible_main_window(pid).has_value(); }, std::chrono::seconds(2));
    }));
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);

    // A second start shows the window again and ends at once: also one whose argument is a file name
    // or a link of raw bytes (not UTF-8), which the running instance takes as no link.
    const std::vector<std::vector<std::string>> second_starts = {
        {}, {"/home/u/caf\xE9.txt"}, {"orvane://x?\xFF"}};
    for (const auto& args : second_starts) {
        SCOPED_TRACE(args.empty() ? std::string("no argument") : args[0]);
        ASSERT_TRUE(eventually([&] {
            request_close(window);
            return eventually([&] { return !visible_main_window(pid).has_value(); }, std::chrono::seconds(2));
        }));
        const std::size_t before = count_of(program.log_text(), "Second instance started");
        pid_t second = program.start_with(args);
        // The bound only guards against a hang.
        EXPECT_EQ(Program::wait_exit(second, std::chrono::seconds(30)), 0);
        EXPECT_TRUE(eventually([&] { return visible_main_window(pid).has_value(); }));
        EXPECT_TRUE(eventually([&] { return count_of(program.log_text(), "Second instance started") == before + 1; }));
        EXPECT_NE(program.log_text().find("Second instance started args=" + std::to_string(args.size() + 1) +
                                          " deep_link=false"),
                  std::string::npos);
        if (auto w = visible_main_window(pid)) window = *w;
    }

    ::kill(pid, SIGTERM);
    EXPECT_EQ(Program::wait_exit(pid, std::chrono::seconds(60)), 0);
    guard.pid = -1;
    const std::string log = program.log_text();
    EXPECT_NE(log.find("Shutdown finished"), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "Second instance started"), second_starts.size());
    EXPECT_EQ(log.find("Refused a second start"), std::string::npos) << log;
    EXPECT_EQ(log.find("deep_link=true"), std::string::npos) << log;
}

TEST(GtkProgram, TheTraysQuitEndsTheProgramWithCodeZero) {
    ASSERT_TRUE(session().ok) << "no X server";
    testutil::TempDir dir;
    const fs::path record = dir.path() / "record.jsonl";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t host = testutil::spawn_process(
        {"/usr/bin/python3", std::string(OV_SOURCE_DIR) + "/tests/desktop/data/desktop_host.py", record.string()}, fds[1]);
    close(fds[1]);
    ASSERT_EQ(testutil::first_line(fds[0], std::chrono::seconds(20)), "ready");
    close(fds[0]);
    Program program(dir.path() / "program");
    pid_t pid = program.start();
    KillOnExit guard{pid};
    auto tray = [](const std::vector<std::string>& args) -> std::optional<json> {
        std::vector<std::string> argv{"/usr/bin/python3", std::string(OV_SOURCE_DIR) + "/tests/desktop/data/tray_client.py"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto out = testutil::run_output(argv);
        if (!out) return std::nullopt;
        return json::parse(*out);
    };
    EXPECT_TRUE(eventually([&] { return tray({"labels"}) == json{"Open Zelmora Orvane", "Settings...", "Quit"}; },
                           std::chrono::seconds(60)))
        << program.log_text();
    EXPECT_TRUE(tray({"click", "2"}));
    EXPECT_EQ(Program::wait_exit(pid, std::chrono::seconds(60)), 0);
    guard.pid = -1;
    EXPECT_NE(program.log_text().find("Shutdown finished"), std::string::npos);
    testutil::stop_process(host);
}

// Entries under `root` (root included) that others may use: folders not 0700, files not 0600.
std::vector<std::string> not_private(const fs::path& root) {
    std::vector<std::string> wrong;
    auto check = [&](const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || S_ISSOCK(st.st_mode)) return;
        const unsigned want = S_ISDIR(st.st_mode) ? 0700u : 0600u;
        if ((st.st_mode & 0777) != want) {
            std::ostringstream o;
            o << p.string() << ' ' << std::oct << (st.st_mode & 0777);
            wrong.push_back(o.str());
        }
    };
    check(root);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        check(it->path());
    return wrong;
}

// The web view's stores (data and cache folders, its HSTS list) and the tray icon written to the
// runtime folder are the user's alone whatever the umask; what an earlier run left wider is narrowed.
TEST(GtkProgram, TheWebViewsStoresAndTheTrayIconAreTheUsersAlone) {
    ASSERT_TRUE(session().ok) << "no X server";
    testutil::TempDir dir;
    Program program(dir.path());
    program.add_env("XDG_CACHE_HOME=" + (dir.path() / "cache").string());
    const fs::path data = dir.path() / "data" / "orvane-desktop";
    const fs::path cache = dir.path() / "cache" / "orvane-desktop";
    const fs::path runtime = dir.path() / "run" / "com.zelmora.orvane-desktop";
    fs::create_directories(data / "earlier");
    std::ofstream(data / "earlier" / "store") << "x";
    for (const auto& p : {data, data / "earlier"}) ::chmod(p.c_str(), 0755);
    ::chmod((data / "earlier" / "store").c_str(), 0644);

    const mode_t old_umask = ::umask(022);
    pid_t pid = program.start();
    ::umask(old_umask);
    ASSERT_GT(pid, 0);
    KillOnExit guard{pid};
    ASSERT_TRUE(eventually([&] { return visible_main_window(pid).has_value(); }, std::chrono::seconds(60)))
        << program.log_text();
    const fs::path icon = runtime / "icons" / "orvane-desktop-tray.png";
    ASSERT_TRUE(eventually([&] { return fs::exists(icon); }));
    EXPECT_GT(fs::file_size(icon), 0u);
    // While it runs: the folders and what the program made are private; what the engine makes later
    // sits inside a 0700 folder.
    EXPECT_EQ(not_private(runtime), std::vector<std::string>{});
    EXPECT_EQ(not_private(data / "earlier"), std::vector<std::string>{});
    for (const auto& root : {data, cache}) {
        struct stat st {};
        ASSERT_EQ(::stat(root.c_str(), &st), 0) << root;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << root;
    }
    std::string stores;
    std::set<std::string> made;
    for (const auto& root : {data, cache})
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            stores += e.path().string() + "\n";
            made.insert(e.path().string());
        }

    ::kill(pid, SIGTERM);
    EXPECT_EQ(Program::wait_exit(pid, std::chrono::seconds(60)), 0);
    guard.pid = -1;
    // Everything the web view had made while the window was there, the HSTS list among it, ends the
    // user's alone. Its network process lives until the program has ended and may still make a folder
    // after the window went (seen on a loaded machine): that one is inside a 0700 folder and is
    // narrowed at the next start, which the earlier run's store above shows.
    // The engine keeps the HSTS list in its cache folder, where it was made private before the engine
    // opened it; the data folder holds none.
    EXPECT_TRUE(fs::exists(cache / "hsts-storage.sqlite")) << stores;
    EXPECT_FALSE(fs::exists(data / "hsts-storage.sqlite")) << stores;
    for (const auto& root : {data, cache, runtime}) {
        if (!fs::exists(root)) continue;
        std::vector<std::string> wrong;
        for (auto& w : not_private(root)) {
            const std::string path = w.substr(0, w.rfind(' '));
            if (path == root.string() || made.contains(path) || root == runtime) wrong.push_back(std::move(w));
        }
        EXPECT_EQ(wrong, std::vector<std::string>{}) << root;
    }
}

struct ChildInfo {
    char state;
    std::string comm;
    unsigned long long start;  // clock ticks after boot
};

// A process by pid and start time: on a busy machine a pid of an ended child is soon given to
// another process (pids wrap at 32768), which must not count as the earlier child.
using ChildId = std::pair<pid_t, unsigned long long>;

// The children of `parent` by pid, read from /proc.
std::map<pid_t, ChildInfo> children_of(pid_t parent) {
    std::map<pid_t, ChildInfo> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = testutil::read_file(e.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 4 > stat.size()) continue;
        const auto open = stat.find('(');
        if (std::atol(stat.c_str() + close + 4) != parent) continue;
        // The start time is the 22nd field; the state (the 3rd) follows the name.
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        unsigned long long start = 0;
        for (int i = 3; i <= 22 && rest >> field; ++i)
            if (i == 22) start = std::stoull(field);
        out[static_cast<pid_t>(std::atol(name.c_str()))] = {stat[close + 2], stat.substr(open + 1, close - open - 1), start};
    }
    return out;
}

// A page that asks for a restart whenever the file `go` exists.
void write_restart_page(const fs::path& pages, const fs::path& go) {
    fs::create_directories(pages);
    std::ofstream(pages / "index.html") << "<!doctype html><html><body><p>restart</p><script>(async () => {\n"
                                        << "  for (;;) {\n"
                                        << "    if (await orvane.invoke('exists', { path: " << json(go.string()).dump() << " })) {\n"
                                        << "      orvane.invoke('restart');\n      return;\n    }\n"
                                        << "    await new Promise((r) => setTimeout(r, 20));\n  }\n"
                                        << "})();</script></body></html>";
}

// The children of `pid` that an earlier image had or that are zombies, as text; empty when none.
std::string stale_children(pid_t pid, const std::set<ChildId>& earlier) {
    std::string list;
    for (const auto& [child, info] : children_of(pid)) {
        const bool old = earlier.contains({child, info.start});
        if (old || info.state == 'Z') list += std::to_string(child) + ":" + info.comm + ":" + info.state + (old ? "(earlier) " : " ");
    }
    return list;
}

TEST(GtkProgram, RestartsLeaveNoZombieChildren) {
    ASSERT_TRUE(session().ok) << "no X server";
    testutil::TempDir dir;
    const fs::path go = dir.path() / "go";
    write_restart_page(dir.path() / "pages", go);
    Program program(dir.path() / "program");
    program.add_env("ORVANE_FRONTEND_DIR=" + (dir.path() / "pages").string());
    pid_t pid = program.start();
    ASSERT_GT(pid, 0);
    KillOnExit guard{pid};
    std::set<ChildId> earlier;  // every child an earlier image had
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(eventually([&] { return count_of(program.log_text(), "Application setup finished") == static_cast<std::size_t>(round); },
                               std::chrono::seconds(60)))
            << program.log_text();
        // This image's web process is up.
        ASSERT_TRUE(eventually([&] {
            for (const auto& [child, info] : children_of(pid))
                if (!earlier.contains({child, info.start}) && info.comm.starts_with("WebKitWebProc")) return true;
            return false;
        }, std::chrono::seconds(60)));
        for (const auto& [child, info] : children_of(pid)) earlier.insert({child, info.start});
        { std::ofstream(go) << "go"; }
        ASSERT_TRUE(eventually([&] { return count_of(program.log_text(), "Restart requested") == static_cast<std::size_t>(round); },
                               std::chrono::seconds(60)));
        fs::remove(go);
    }
    ASSERT_TRUE(eventually([&] { return count_of(program.log_text(), "Application setup finished") == 4; }, std::chrono::seconds(60)));
    // Every child of the earlier images is gone for good (reaped), and no child is a zombie.
    EXPECT_TRUE(eventually([&] { return stale_children(pid, earlier).empty(); }, std::chrono::seconds(60))) << stale_children(pid, earlier);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(Program::wait_exit(pid, std::chrono::seconds(60)), 0);
    guard.pid = -1;
}

// How many descriptors the process `pid` has open.
std::size_t descriptor_count(pid_t pid) {
    std::error_code ec;
    auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
    return ec ? 0 : static_cast<std::size_t>(std::distance(it, fs::directory_iterator()));
}

// The times of day (in seconds, by the log's clock) of the log lines that hold `piece`, in order.
std::vector<double> times_of(const std::string& log, const std::string& piece) {
    std::vector<double> out;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        // "2026-03-02 13:05:00.123  INFO ..."
        if (line.size() < 23 || line.find(piece) == std::string::npos) continue;
        out.push_back(std::stoi(line.substr(11, 2)) * 3600.0 + std::stoi(line.substr(14, 2)) * 60.0 + std::stod(line.substr(17, 6)));
    }
    return out;
}

// Restarts asked for by the page while uploads wait for a daemon that is not there: 18 rounds, each
// image meeting the next of the absent daemons (one that never listens, never answers, listens 3 s
// late) with 1 or 10 starts in flight, so every kind and number comes three times, each after an
// image that met another kind. Every time the next image finishes its start-up and lists every transfer
// started before; no child of an earlier image is left, none is a zombie, no descriptor is handed on;
// SIGTERM then ends the program with code 0. The time from the restart's shutdown to the next image's
// finished start-up is reported per kind, by the log's clock, not asserted.
TEST(GtkProgram, RestartsWithStartsInFlightComeBackWhateverTheDaemon) {
    ASSERT_TRUE(session().ok) << "no X server";
    // The stand-in daemon the built program finds beside itself.
    const auto standin = fs::path(OV_APP_EXE).parent_path() / "transferd" / "sbin" / "transferd";
    const auto daemons = testutil::absent_daemons(standin.string());
    ASSERT_EQ(daemons.size(), 3u);
    constexpr int kRounds = 18;
    // Round r (from 0) meets daemon r % 3, with 1 start in flight in the first half of each six rounds
    // and 10 in the second.
    const auto daemon_of = [&](int round) -> const testutil::DaemonScript& { return daemons[round % 3]; };
    const auto starts_of = [](int round) { return (round / 3) % 2 == 0 ? 1 : 10; };
    testutil::TempDir dir;
    const fs::path go = dir.path() / "go";
    write_restart_page(dir.path() / "pages", go);
    const fs::path source = dir.path() / "payload.bin";
    std::ofstream(source) << "payload";
    Program program(dir.path() / "program");
    program.add_env("ORVANE_FRONTEND_DIR=" + (dir.path() / "pages").string());
    testutil::trust_the_page(program.app_dir());
    const auto exe = testutil::install_with_daemon(OV_APP_EXE, dir.path() / "install", daemon_of(0).script);
    const fs::path daemon_file = dir.path() / "install" / "transferd" / "sbin" / "transferd";
    // The next image starts the daemon the round names: the script is replaced whole, never written in place.
    const auto use_daemon = [&](int round) {
        const fs::path next = daemon_file.string() + ".next";
        std::ofstream(next) << "#!/bin/sh\n" << daemon_of(round).script;
        fs::permissions(next, fs::perms::owner_all);
        fs::rename(next, daemon_file);
    };
    pid_t pid = program.start(exe);
    ASSERT_GT(pid, 0);
    KillOnExit guard{pid};
    std::set<ChildId> earlier;        // every child an earlier image had
    std::vector<std::string> ids;   // every transfer started so far
    std::vector<std::size_t> descriptors;  // each image's open descriptors with its starts in flight
    // The last image is not restarted: it shows what the restarts left.
    for (int round = 0; round <= kRounds; ++round) {
        SCOPED_TRACE(std::string(daemon_of(round).name) + ", starts " + std::to_string(starts_of(round)) + ", round " +
                     std::to_string(round));
        ASSERT_TRUE(eventually([&] { return count_of(program.log_text(), "Application setup finished") == static_cast<std::size_t>(round + 1); }))
            << program.log_text();
        testutil::RpcPage page(program.app_dir());
        ASSERT_TRUE(page.connect());
        // Nothing started before a restart is lost.
        const auto statuses = page.statuses();
        for (const auto& id : ids) EXPECT_TRUE(statuses.contains(id)) << id;
        for (const auto& a : page.start_uploads(source, starts_of(round))) {
            ASSERT_TRUE(a && a->contains("result")) << (a ? a->dump() : "no answer");
            ids.push_back((*a)["result"]["uuid"].get<std::string>());
        }
        descriptors.push_back(descriptor_count(pid));
        if (round == kRounds) break;
        for (const auto& [child, info] : children_of(pid)) earlier.insert({child, info.start});
        use_daemon(round + 1);
        { std::ofstream(go) << "go"; }
        ASSERT_TRUE(eventually([&] { return count_of(program.log_text(), "Restart requested") == static_cast<std::size_t>(round + 1); }))
            << program.log_text();
        fs::remove(go);
    }
    // No image hands its descriptors on to the next: one left per restart would be 15 more than the
    // first three images had (what an image opens late varies a few with the load and the daemon).
    std::string counts;
    for (const auto n : descriptors) counts += std::to_string(n) + " ";
    EXPECT_LE(descriptors.back(), *std::max_element(descriptors.begin(), descriptors.begin() + 3) + 10) << counts;
    EXPECT_TRUE(eventually([&] { return stale_children(pid, earlier).empty(); })) << stale_children(pid, earlier);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(Program::wait_exit(pid, std::chrono::seconds(60)), 0) << program.log_text();
    guard.pid = -1;

    const std::string log = program.log_text();
    const auto asked = times_of(log, "Shutting down reset=false");
    const auto back = times_of(log, "Application setup finished");
    ASSERT_EQ(back.size(), kRounds + 1u);
    ASSERT_EQ(asked.size(), kRounds + 1u);  // the last one is SIGTERM's
    for (std::size_t kind = 0; kind < daemons.size(); ++kind) {
        std::vector<double> seconds;
        for (int round = 1; round <= kRounds; ++round) {
            if (static_cast<std::size_t>(round % 3) != kind) continue;
            const double s = back[round] - asked[round - 1];
            seconds.push_back(s < 0 ? s + 86400 : s);  // across midnight
        }
        std::sort(seconds.begin(), seconds.end());
        std::printf("[timing] restart into daemon %s: back after median %.2f s, max %.2f s (%zu rounds)\n",
                    daemons[kind].name, seconds[seconds.size() / 2], seconds.back(), seconds.size());
    }
}

}  // namespace
