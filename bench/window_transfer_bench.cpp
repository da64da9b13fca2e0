// Run by hand: build/bench/bench_window_transfer. Four runs of the real window (the program's test
// build under Xvfb and openbox, with the stand-in daemon), each in a program of its own:
//
// 1. A running transfer watched: one large file uploaded at a fixed rate, shown in the list with its
//    details panel open, and the web process's processor time per second of it over a window of the
//    run, beside the same for the page idle first and the machine's load; first with the window at its
//    default size, then maximised on the bench's screen (1920×1080 by default). Goal: at most 0.15 of a
//    core under software rendering (no GPU) at either size, while the row and the panel still show the
//    progress moving (how often they changed is counted). No meter of the bench's own runs in the page
//    meanwhile: an animation-frame loop would have the page drawn every frame and measure itself.
// 2. Switches to the Transfers view with ten transfers listed (one of them running), the window
//    maximised: the web process's processor time from the click on the rail's Transfers item until the
//    page is quiet again (a second in which it used little more than the view costs at rest), beyond
//    what the view costs at rest over that time, for each of several switches from the Settings view,
//    with the details panel closed and then open on the running transfer. Goal: at most 0.5 s of the
//    processor a switch.
// 3. Switches away from the Transfers view, maximised, with a finished upload of many files (10,000 by
//    default, stored) selected and its details open, to the Sync and Accounts views in turn: the time
//    from the press to the first frame drawn with the new view. Goal: within two frames (33 ms).
// 4. An upload of many small files (10,000 by default) followed in the details panel. Goals while it
//    runs: p95 of the page's frame time at most 16 ms; the page shows the end within 1 s of the
//    program; the web process's RSS at most 300 MB.
//
// Processor times are those of the process (user and system, from /proc), not wall time; the machine's
// load average is printed beside each figure, since other work on the machine slows the page's.
//
// Environment: BENCH_ONLY "watched", "switch", "leave" or "many" runs one of the four; BENCH_SCREEN the
// screen of the bench's X server (1920x1080x24); BENCH_WATCH_SECONDS the window measured of the watched
// transfer at each size (30), BENCH_WATCH_KBPS its rate (16000); BENCH_SWITCHES the switches measured
// each way (5); BENCH_FILES the number of files of the many-files upload and of the stored one
// (10000); BENCH_FILE_SIZE their size in bytes (1024); BENCH_APP_ENV "NAME=value" settings,
// separated by blanks, added to the program's environment (to compare the web engine's rendering
// settings); BENCH_FRONTEND_DIR a folder of pages served instead of the built-in ones (to compare a
// page before and after a change); BENCH_JS a script run in the page before the meters are put in place
// (to try a change of the page without building it); BENCH_TRACE (any value) lists every frame;
// BENCH_LOG (any value) prints the program's log after the watched run.
//
// How the many-files run measures:
// - frame time: the page's work in one frame, from the first animation-frame callback of the frame
//   (the bench's own, registered one frame ahead so it runs before the page's) to a message posted
//   from it, which runs once the frame's callbacks, style, layout and painting are done. The gaps
//   between animation frames are shown too: a gap well above 17 ms is a frame the page missed. Per
//   frame, the batches of the program that carried transfer events, their events, and the time from
//   the bench's listener's first call in a batch to the batch's end (the page's own listeners come
//   first; the batch's parse is not in it).
// - the end: the program's end is when its JSON-RPC server first answers the transfer as completed
//   (polled every 25 ms by this process over a socket of its own, beside the page); the page's is when the details panel's
//   status line first shows the completed state (a mutation observer in the page).
// - the web process: VmRSS of the program's WebKitWebProcess child, sampled with every poll, and its
//   VmHWM at the end.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <numeric>
#include <optional>
#include <string_view>

#include <unistd.h>
#include <sstream>

#include <fmt/format.h>

#include "e2e/e2e_harness.hpp"
#include "e2e/stored_transfers.hpp"
#include "e2e/view_switch.hpp"
#include "support/rpc_page.hpp"

namespace {

using namespace e2e;

std::string env_or(const char* name, std::string fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// What /proc/<pid>/stat (or a thread's .../task/<tid>/stat) tells of a process: its name, its
// parent and the processor time it has used (user and system, seconds).
struct ProcStat {
    std::string name;
    pid_t parent = 0;
    double cpu = 0;
};

std::optional<ProcStat> read_stat(const fs::path& file) {
    std::ifstream stat(file);
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    ProcStat out;
    out.name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 4) out.parent = static_cast<pid_t>(std::stol(field));
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    out.cpu = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return out;
}

// A child process of `parent` whose name contains `name`, or -1.
pid_t child_process(pid_t parent, std::string_view name) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string entry = e.path().filename();
        if (entry.empty() || !std::isdigit(static_cast<unsigned char>(entry[0]))) continue;
        const auto stat = read_stat(e.path() / "stat");
        if (stat && stat->parent == parent && stat->name.find(name) != std::string::npos) return static_cast<pid_t>(std::stoi(entry));
    }
    return -1;
}

// The program's web process (its WebKitWebProcess child), or -1.
pid_t web_process(pid_t parent) { return child_process(parent, "WebProces"); }

// The processor time a process has used (user and system), in seconds; 0 when it is gone.
double cpu_seconds(pid_t pid) {
    const auto stat = pid > 0 ? read_stat("/proc/" + std::to_string(pid) + "/stat") : std::nullopt;
    return stat ? stat->cpu : 0.0;
}

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"), 0 when unknown.
long status_kb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    return 0;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

int fail(const std::string& what, App& app) {
    app.screenshot("bench-window-transfer-failed");
    std::fprintf(stderr, "bench_window_transfer: %s\n%s\n", what.c_str(), app.log_text().c_str());
    return 1;
}

// The transfer's status as the program's JSON-RPC server answers it ("" when it did not answer).
std::string program_status(std::uint16_t port, const std::string& uuid) {
    const json body = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "get_transfer"}, {"params", json::array({uuid})}};
    // Over a socket of this process: a child process per poll (curl) would take the processor from
    // the page it measures.
    const auto answer = testutil::rpc_call(port, body, "http://127.0.0.1");
    if (!answer) return {};
    const json& j = *answer;
    static bool shown = false;
    if (!shown && (j.is_discarded() || !j.contains("result"))) {
        shown = true;
        std::fprintf(stderr, "bench_window_transfer: get_transfer answered %s\n", j.dump().substr(0, 300).c_str());
    }
    if (j.is_discarded() || !j.contains("result")) return {};
    const json& r = j["result"];
    const json t = r.is_string() ? json::parse(r.get<std::string>(), nullptr, false) : r;
    return t.is_object() && t.contains("status") && t["status"].is_string() ? t["status"].get<std::string>() : std::string();
}

// The program's environment as the bench's settings ask: the engine's settings, other pages.
void configure(App& app) {
    std::istringstream extra(env_or("BENCH_APP_ENV", ""));
    for (std::string setting; extra >> setting;) app.options.env.push_back(setting);
    if (const std::string pages = env_or("BENCH_FRONTEND_DIR", ""); !pages.empty()) app.options.frontend_dir = fs::path(pages);
}

// The processor time of each thread of a process (user and system, seconds), summed by the thread's
// name without its trailing number ("llvmpipe-3" counts as "llvmpipe-").
std::map<std::string, double> thread_cpu(pid_t pid) {
    std::map<std::string, double> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        auto stat = read_stat(e.path() / "stat");
        if (!stat) continue;
        std::string& name = stat->name;
        while (!name.empty() && std::isdigit(static_cast<unsigned char>(name.back()))) name.pop_back();
        out[name] += stat->cpu;
    }
    return out;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The processor time per second of the web process, the program and each thread group of the web
// process over `window`, while the page does what it does.
struct CpuShare {
    double web = 0, program = 0, seconds = 0;
    std::vector<std::pair<std::string, double>> threads;  // the web process's, busiest first
    std::string load;
};

CpuShare measure_cpu(pid_t web, pid_t program, std::chrono::milliseconds window) {
    const auto threads0 = thread_cpu(web);
    const double web0 = cpu_seconds(web), program0 = cpu_seconds(program);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    CpuShare share;
    share.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    share.web = (cpu_seconds(web) - web0) / share.seconds;
    share.program = (cpu_seconds(program) - program0) / share.seconds;
    for (const auto& [name, used] : thread_cpu(web)) {
        const auto before = threads0.find(name);
        const double d = used - (before != threads0.end() ? before->second : 0.0);
        if (d > 0) share.threads.emplace_back(name, d / share.seconds);
    }
    std::sort(share.threads.begin(), share.threads.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    share.load = load_average();
    return share;
}

std::string busiest(const CpuShare& share, std::size_t n = 6) {
    std::string out;
    for (std::size_t i = 0; i < share.threads.size() && i < n; ++i)
        out += fmt::format("{}{} {:.3f}", i ? ", " : "", share.threads[i].first, share.threads[i].second);
    return out;
}

// Queues an upload of a sparse file of `bytes` at `kbps` as the page's own commands would; its uuid.
std::optional<std::string> queue_paced_upload(App& app, const fs::path& file, std::uint64_t bytes, std::uint64_t kbps) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).close();
    fs::resize_file(file, bytes);
    const fs::path dest = app.root() / "dest";
    fs::create_directories(dest);
    const json spec = {{"direction", "send"},
                       {"paths", json::array({{{"source", file.string()}, {"destination", file.filename().string()}}})},
                       {"remote_host", "localhost"},
                       {"remote_user", "user"},
                       {"remote_password", "pw"},
                       {"destination_root", dest.string()},
                       {"target_rate_kbps", kbps},
                       {"title", "bench watched upload"}};
    auto queued = app.invoke("queue_transfer", {{"transferSpec", spec}, {"desktopSpec", json::object()}, {"appId", "orvane-desktop"}});
    if (!queued || !queued->is_object() || !(*queued)["uuid"].is_string()) return std::nullopt;
    return (*queued)["uuid"].get<std::string>();
}

// What watching cost over a window: the web process's share in slices, summed, and the page's changes.
struct Watched {
    CpuShare cpu;
    std::string slices;  // each slice's share of a core
    json first, last;    // the row's percentage before, and the meters after
};

// Measures the web process while the transfer of `row` is watched with its details open, for `seconds`.
std::optional<Watched> watch(App& app, pid_t web, const std::string& row, int seconds) {
    // How often the row and the panel show new progress: counted by a mutation observer, which has
    // nothing drawn by itself.
    const std::string count = R"JS(
        const c = window.__watched = { row: 0, panel: 0, graph: 0, tasks: 0 };
        (window.__watchedOff || []).forEach((o) => o.disconnect());
        const observers = window.__watchedOff = [0, 1, 2, 3].map(() => null);
        const watch = (i, fn, node, what) => { observers[i] = new MutationObserver(fn); observers[i].observe(node, what); };
        watch(0, () => { ++c.tasks; }, document.body, { subtree: true, childList: true, characterData: true, attributes: true });
        const row = document.querySelector(ROW);
        watch(1, () => { ++c.row; }, row.querySelector('.row-pct'), { subtree: true, childList: true, characterData: true });
        watch(2, () => { ++c.panel; }, document.querySelector('.monitor .details'), { subtree: true, childList: true, characterData: true });
        watch(3, () => { ++c.graph; }, document.querySelector('.monitor .rate-graph'), { attributes: true });
        return row.querySelector('.row-pct').textContent;)JS";
    auto first = app.eval(env_or("BENCH_JS", "") + "\nconst ROW = " + json(row).dump() + ";" + count);
    if (!first || !first->is_string()) return std::nullopt;
    // In slices: a slice well above the others is work of the page's own (a late first drawing, a
    // files page) or of the machine, not the cost of watching.
    std::vector<CpuShare> slices;
    for (int left = seconds; left > 0; left -= 5)
        slices.push_back(measure_cpu(web, app.pid(), std::chrono::seconds(std::min(left, 5))));
    Watched out;
    CpuShare& watched = out.cpu;
    for (const auto& slice : slices) {
        watched.seconds += slice.seconds;
        watched.web += slice.web * slice.seconds;
        watched.program += slice.program * slice.seconds;
        for (const auto& [name, share] : slice.threads) {
            auto it = std::find_if(watched.threads.begin(), watched.threads.end(), [&](const auto& t) { return t.first == name; });
            if (it == watched.threads.end()) watched.threads.emplace_back(name, share * slice.seconds);
            else it->second += share * slice.seconds;
        }
    }
    watched.web /= watched.seconds;
    watched.program /= watched.seconds;
    for (auto& t : watched.threads) t.second /= watched.seconds;
    std::sort(watched.threads.begin(), watched.threads.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    watched.load = load_average();
    for (const auto& slice : slices) out.slices += fmt::format("{}{:.3f}", out.slices.empty() ? "" : ", ", slice.web);
    auto last = app.eval("const r = document.querySelector(" + json(row).dump() +
                         "); return { pct: r.querySelector('.row-pct').textContent, status: r.dataset.status, counts: window.__watched,"
                         " width: window.innerWidth, height: window.innerHeight };");
    if (!last || !last->is_object()) return std::nullopt;
    out.first = *first;
    out.last = *last;
    return out;
}

void print_watched(const std::string& size, std::uint64_t kbps, const Watched& w) {
    const double goal = 0.15;
    std::printf("-- %s (page %dx%d): transfer at %llu kbps, %.1f s measured while it ran; the row's percentage went from %s to %s, "
                "changing %d times (the details %d times, the graph %d times; the page's elements changed in %d tasks)\n",
                size.c_str(), w.last["width"].get<int>(), w.last["height"].get<int>(), static_cast<unsigned long long>(kbps),
                w.cpu.seconds, w.first.get<std::string>().c_str(), w.last["pct"].get<std::string>().c_str(),
                w.last["counts"]["row"].get<int>(), w.last["counts"]["panel"].get<int>(), w.last["counts"]["graph"].get<int>(),
                w.last["counts"]["tasks"].get<int>());
    std::printf("web process while watched: %.3f of a core (goal %.2f) %s; the program %.3f; load average then %s\n", w.cpu.web,
                goal, w.cpu.web <= goal ? "met" : "MISSED", w.cpu.program, w.cpu.load.c_str());
    std::printf("  in 5 s slices: %s; its busiest threads (cores): %s\n", w.slices.c_str(), busiest(w.cpu).c_str());
}

// One large file uploaded at a fixed rate, watched in the list with its details open: at the window's
// default size, then maximised.
int watched_run() {
    const int seconds = std::stoi(env_or("BENCH_WATCH_SECONDS", "30"));
    const std::uint64_t kbps = std::stoull(env_or("BENCH_WATCH_KBPS", "16000"));
    App app;
    configure(app);
    if (!app.start() || !app.wait_for("body[data-ready=true]", 120s)) return fail("the program did not start", app);
    const auto web = web_process(app.pid());
    if (web <= 0) return fail("no web process found", app);
    // The list shown and the page at rest first: what the window costs doing nothing.
    if (!app.wait_for(".view-transfers")) return fail("no transfers view: " + app.page_text(), app);
    std::this_thread::sleep_for(2s);
    const CpuShare idle = measure_cpu(web, app.pid(), 5s);

    // Long enough to run through both measured windows and the start, whatever the rate.
    const auto queued = queue_paced_upload(app, app.root() / "home" / "big" / "big.bin",
                                           kbps * 1000 / 8 * static_cast<std::uint64_t>(seconds * 5 + 60), kbps);
    if (!queued) return fail("queue_transfer failed: " + app.last_error(), app);
    const std::string uuid = *queued;
    const std::string row = ".trow[data-uuid=\"" + uuid + "\"]";
    // The details opened as a person opens them, once the transfer runs.
    if (!app.wait_for(row + "[data-status=running]", 120s) || !app.click(row + " .row-title") ||
        !app.wait_for(".monitor .monitor-status.status-running", 60s))
        return fail("the running transfer's details did not open: " + app.page_text(), app);
    // The panel's first drawing and its first files page are not what watching costs: on a loaded
    // machine the first drawing of the panel can take seconds of the processor.
    std::this_thread::sleep_for(6s);
    const auto normal = watch(app, web, row, seconds);
    if (!normal) return fail("the meters did not install: " + app.last_error(), app);
    app.screenshot("bench-window-transfer-watched");
    if (!maximise_window(app)) return fail("the window was not maximised", app);
    std::this_thread::sleep_for(6s);
    const auto large = watch(app, web, row, seconds);
    if (!large) return fail("the meters did not install in the maximised window: " + app.last_error(), app);
    app.screenshot("bench-window-transfer-watched-maximised");
    if (large->last["status"] != "running")
        return fail("the transfer was no longer running at the end of the window (" + large->last.dump() + "): a lower BENCH_WATCH_KBPS", app);
    app.stop();
    if (!env_or("BENCH_LOG", "").empty()) std::fprintf(stderr, "%s\n", app.log_text().c_str());

    print_watched("default size", kbps, *normal);
    print_watched("maximised", kbps, *large);
    std::printf("web process with the page idle: %.3f of a core; the program %.3f; load average then %s\n", idle.web, idle.program,
                idle.load.c_str());
    std::printf("  its busiest threads (cores): %s\n", busiest(idle).c_str());
    return 0;
}

// The processor time the web process (and the program) used from `t0` until the page was quiet again:
// the first whole second after which it had used at most `quiet` of a core (the page idle, and a
// little), at most `limit` after the start.
struct Burst {
    double web = 0, program = 0, seconds = 0;
    std::vector<std::pair<std::string, double>> threads;
};

Burst until_quiet(pid_t web, pid_t program, double web0, double program0, const std::map<std::string, double>& threads0,
                  std::chrono::steady_clock::time_point t0, double quiet, std::chrono::seconds limit) {
    Burst b;
    // Samples every 250 ms; quiet once the last four used at most `quiet` of a core between them.
    std::vector<std::pair<std::chrono::steady_clock::time_point, double>> samples{{t0, web0}};
    while (std::chrono::steady_clock::now() - t0 < limit) {
        std::this_thread::sleep_for(250ms);
        samples.emplace_back(std::chrono::steady_clock::now(), cpu_seconds(web));
        if (samples.size() < 5) continue;
        const auto& [at4, cpu4] = samples[samples.size() - 5];
        const double span = std::chrono::duration<double>(samples.back().first - at4).count();
        if ((samples.back().second - cpu4) / span <= quiet) {
            // The burst ended where the quiet second began.
            b.web = cpu4 - web0;
            b.seconds = std::chrono::duration<double>(at4 - t0).count();
            break;
        }
    }
    if (b.seconds == 0) {
        b.web = samples.back().second - web0;
        b.seconds = std::chrono::duration<double>(samples.back().first - t0).count();
    }
    b.program = cpu_seconds(program) - program0;
    for (const auto& [name, used] : thread_cpu(web)) {
        const auto before = threads0.find(name);
        const double d = used - (before != threads0.end() ? before->second : 0.0);
        if (d > 0.005) b.threads.emplace_back(name, d);
    }
    std::sort(b.threads.begin(), b.threads.end(), [](const auto& a, const auto& c) { return a.second > c.second; });
    return b;
}

// Switches to the Transfers view with ten transfers listed (nine stored, one running), the window
// maximised: the web process's processor time per switch, with the details closed and then open on
// the running transfer.
int switch_run() {
    const int switches = std::stoi(env_or("BENCH_SWITCHES", "5"));
    const std::uint64_t kbps = std::stoull(env_or("BENCH_WATCH_KBPS", "16000"));
    App app;
    configure(app);
    // A first run makes the database; nine stored transfers go in while the program is stopped.
    if (!app.start() || !app.wait_log("Application setup finished", 120s)) return fail("the program did not start", app);
    if (!app.stop()) return fail("the program did not stop", app);
    if (!seed_transfers(app.config_dir() / "storage" / "orvane.db", 9)) return fail("the transfers were not stored", app);
    if (!app.start() || !app.wait_for("body[data-ready=true]", 120s)) return fail("the program did not start again", app);
    const auto web = web_process(app.pid());
    if (web <= 0) return fail("no web process found", app);
    if (!app.wait_for(".view-transfers .trow", 60s)) return fail("no transfers listed: " + app.page_text(), app);
    // The tenth runs through every switch: long enough at any rate.
    const auto uuid = queue_paced_upload(app, app.root() / "home" / "big" / "big.bin", kbps * 1000 / 8 * (switches * 40 + 120), kbps);
    if (!uuid) return fail("queue_transfer failed: " + app.last_error(), app);
    const std::string row = ".trow[data-uuid=\"" + *uuid + "\"]";
    if (!app.wait_for(row + "[data-status=running]", 120s)) return fail("the upload did not run: " + app.page_text(), app);
    if (!maximise_window(app)) return fail("the window was not maximised", app);
    std::this_thread::sleep_for(3s);
    const auto rail = [](const std::string& route) { return ".rail-item[data-route=\"" + route + "\"]"; };
    const auto switch_to = [&](const std::string& route, const std::string& view) {
        return app.click(rail(route)) && app.wait_for(view, 60s);
    };

    std::vector<std::string> lines;
    for (const bool details : {false, true}) {
        if (details && (!app.click(row + " .row-title") || !app.wait_for(".monitor .file-table", 60s)))
            return fail("the details did not open: " + app.page_text(), app);
        std::this_thread::sleep_for(3s);
        // What the Transfers view costs at rest as it is (the running transfer drawn once a second):
        // a switch's cost is what it adds to that.
        const CpuShare rest = measure_cpu(web, app.pid(), 6s);
        const double quiet = rest.web + 0.05;
        std::vector<double> used, taken;
        Burst sum;
        std::string load_before, load_after;
        for (int i = 0; i < switches; ++i) {
            if (!switch_to("/settings", ".view-settings")) return fail("no settings view: " + app.page_text(), app);
            // The settings view drawn and the page at rest before the switch back.
            std::this_thread::sleep_for(3s);
            if (i == 0) load_before = load_average();
            const auto threads0 = thread_cpu(web);
            const double web0 = cpu_seconds(web), program0 = cpu_seconds(app.pid());
            const auto t0 = std::chrono::steady_clock::now();
            if (!switch_to("/", details ? ".view-transfers .monitor .file-table" : ".view-transfers " + row))
                return fail("no transfers view: " + app.page_text(), app);
            const Burst b = until_quiet(web, app.pid(), web0, program0, threads0, t0, quiet, 30s);
            // Beyond what the view costs at rest over the same time.
            used.push_back(std::max(0.0, b.web - rest.web * b.seconds));
            taken.push_back(b.seconds);
            sum.program += b.program;
            for (const auto& [name, d] : b.threads) {
                auto it = std::find_if(sum.threads.begin(), sum.threads.end(), [&](const auto& t) { return t.first == name; });
                if (it == sum.threads.end()) sum.threads.emplace_back(name, d);
                else it->second += d;
            }
        }
        load_after = load_average();
        app.screenshot(details ? "bench-window-transfer-switched-details" : "bench-window-transfer-switched");
        std::sort(sum.threads.begin(), sum.threads.end(), [](const auto& a, const auto& c) { return a.second > c.second; });
        std::string each, threads;
        for (const double u : used) each += fmt::format("{}{:.2f}", each.empty() ? "" : ", ", u);
        for (std::size_t i = 0; i < sum.threads.size() && i < 6; ++i)
            threads += fmt::format("{}{} {:.2f}", i ? ", " : "", sum.threads[i].first, sum.threads[i].second / switches);
        const double med = percentile(used, 0.5);
        lines.push_back(fmt::format(
            "-- details {}: web process per switch median {:.2f} s (min {:.2f}, max {:.2f}; each: {}) (goal 0.5 s) {}; busy for "
            "median {:.1f} s; the view at rest {:.3f} of a core; the program {:.2f} s a switch; load average before {}, after {}\n"
            "  per switch by thread (at rest included): {}",
            details ? "open" : "closed", med, percentile(used, 0.0), percentile(used, 1.0), each, med <= 0.5 ? "met" : "MISSED",
            percentile(taken, 0.5), rest.web, sum.program / switches, load_before, load_after, threads));
    }
    const json size = app.eval("return [window.innerWidth, window.innerHeight];").value_or(json());
    app.stop();
    std::printf("ten transfers listed (one running at %llu kbps), the page %s, %d switches each way from the Settings view\n",
                static_cast<unsigned long long>(kbps), size.dump().c_str(), switches);
    for (const auto& l : lines) std::printf("%s\n", l.c_str());
    return 0;
}

// Switches away from the Transfers view, maximised, with a finished upload of many files (stored, the
// files list's first page shown) selected and its details open: to the Sync and the Accounts views in
// turn, and back each time. Per switch away: the time from the press to the page showing the new view
// (the rail's highlight moved), and to the frame drawn after it; the web process's memory with the view
// shown and after the switch.
int leave_run() {
    const int files = std::stoi(env_or("BENCH_FILES", "10000"));
    const int switches = std::stoi(env_or("BENCH_SWITCHES", "5"));
    App app;
    configure(app);
    if (!app.start() || !app.wait_log("Application setup finished", 120s)) return fail("the program did not start", app);
    if (!app.stop()) return fail("the program did not stop", app);
    const auto upload = finished_upload(static_cast<std::size_t>(files));
    if (!seed_transfers(app.config_dir() / "storage" / "orvane.db", 9, {upload})) return fail("the transfers were not stored", app);
    if (!app.start() || !app.wait_for("body[data-ready=true]", 120s)) return fail("the program did not start again", app);
    const auto web = web_process(app.pid());
    if (web <= 0) return fail("no web process found", app);
    if (!maximise_window(app)) return fail("the window was not maximised", app);
    const std::string row = ".trow[data-uuid=\"" + upload.id + "\"]";
    if (!app.click(row + " .row-title") || !app.wait_for(".monitor .file-table", 60s))
        return fail("the details did not open: " + app.page_text(), app);
    // The view at rest: the page, the program and the display server should have nothing to do.
    const pid_t display = child_process(::getpid(), "Xvfb");
    std::this_thread::sleep_for(2s);
    const double display0 = cpu_seconds(display);
    const auto rest = measure_cpu(web, app.pid(), 5s);
    const double display_rest = (cpu_seconds(display) - display0) / rest.seconds;
    const std::string load_before = load_average();
    std::vector<double> to_view, to_frame, waited;
    long rss_shown = 0, rss_left = 0, program_shown = 0, program_left = 0;
    std::string each;
    for (int i = 0; i < switches; ++i) {
        const bool sync = i % 2 == 0;
        // The view at rest, its files page drawn, before the switch.
        std::this_thread::sleep_for(2s);
        rss_shown = std::max(rss_shown, status_kb(web, "VmRSS"));
        program_shown = std::max(program_shown, status_kb(app.pid(), "VmRSS"));
        const auto s = switch_view(app, sync ? "/sync" : "/accounts", sync ? ".view-sync" : ".view-accounts", 120s);
        if (!s.done) return fail("the view did not change: " + app.page_text(), app);
        to_view.push_back(s.press_to_view_ms);
        to_frame.push_back(s.press_to_frame_ms);
        waited.push_back(s.waited_s * 1000);
        each += fmt::format("{}{:.0f}", each.empty() ? "" : ", ", s.press_to_frame_ms);
        std::this_thread::sleep_for(2s);
        rss_left = std::max(rss_left, status_kb(web, "VmRSS"));
        program_left = std::max(program_left, status_kb(app.pid(), "VmRSS"));
        const auto back = switch_view(app, "/", ".view-transfers .monitor .file-table", 120s);
        if (!back.done) return fail("the transfers view did not come back: " + app.page_text(), app);
    }
    const json size = app.eval("return [window.innerWidth, window.innerHeight];").value_or(json());
    app.screenshot("bench-window-transfer-left");
    app.stop();
    std::printf("a finished upload of %d files selected with its details open, the page %s, %d switches away (Sync and "
                "Accounts in turn)\n", files, size.dump().c_str(), switches);
    const double med = percentile(to_frame, 0.5), worst = percentile(to_frame, 1.0);
    std::printf("-- press to the new view's first frame: median %.0f ms, max %.0f ms (each: %s) (goal: median within two frames, "
                "33 ms) %s; press to the view in the page: median %.0f ms; click to the test seeing it: median %.0f ms\n",
                med, worst, each.c_str(), med <= 33 ? "met" : "MISSED", percentile(to_view, 0.5), percentile(waited, 0.5));
    const auto mb = [](long kb) { return static_cast<double>(kb) / 1024.0; };
    std::printf("   at rest with the view shown (5 s): web process %.3f of a core, program %.3f, display server %.3f; load average %s\n",
                rest.web, rest.program, display_rest, rest.load.c_str());
    std::printf("   RSS with the view shown / after the switch: web process %.0f / %.0f MB, program %.0f / %.0f MB; load average before "
                "%s, after %s\n", mb(rss_shown), mb(rss_left), mb(program_shown), mb(program_left), load_before.c_str(),
                load_average().c_str());
    return 0;
}

}  // namespace

int many_files_run() {
    const int files = std::stoi(env_or("BENCH_FILES", "10000"));
    const std::size_t size = std::stoul(env_or("BENCH_FILE_SIZE", "1024"));

    App app;
    configure(app);
    const fs::path folder = app.root() / "home" / "many";
    fs::create_directories(folder);
    const std::string bytes(size, 'o');
    for (int i = 0; i < files; ++i) std::ofstream(folder / fmt::format("f{:06}.txt", i), std::ios::binary) << bytes;
    const fs::path dest = app.root() / "dest";
    fs::create_directories(dest);

    if (!app.start() || !app.wait_for("body[data-ready=true]", 120s)) return fail("the program did not start", app);
    // This process asks the program over JSON-RPC: its host is trusted, so no consent dialog opens.
    auto prefs = app.invoke("config");
    if (!prefs || !prefs->is_object()) return fail("no settings: " + app.last_error(), app);
    (*prefs)["allowlist"] = json::array({"127.0.0.1", "localhost"});
    if (!app.invoke("save", {{"preferences", *prefs}})) return fail("the trusted hosts were not saved: " + app.last_error(), app);
    const auto web = web_process(app.pid());
    if (web <= 0) return fail("no web process found", app);
    const long rss_idle = status_kb(web, "VmRSS");

    // The page's meters, in place before the transfer starts.
    const std::string install = R"JS(
        const b = window.__bench = { frames: [], gaps: [], at: [], batches: [], events: [], batchMs: [], shownAt: 0, done: false };
        const ch = new MessageChannel();
        let start = 0;
        let last = 0;
        // Batches of the program that carried transfer events, counted per frame: the events of one
        // batch arrive in one task, whose end a microtask marks.
        let batches = 0, events = 0, batchMs = 0, batchStart = 0;
        await window.orvane.listen('zelmora-orvane://transfers-updated', () => {
          ++events;
          if (batchStart) return;
          batchStart = performance.now();
          ++batches;
          queueMicrotask(() => { batchMs += performance.now() - batchStart; batchStart = 0; });
        });
        ch.port1.onmessage = () => { b.frames.push(performance.now() - start); };
        const loop = (ts) => {
          if (b.done) return;
          start = performance.now();
          if (last) b.gaps.push(ts - last);
          b.at.push(Date.now());
          last = ts;
          b.batches.push(batches); b.events.push(events); b.batchMs.push(batchMs);
          batches = 0; events = 0; batchMs = 0;
          ch.port2.postMessage(0);
          requestAnimationFrame(loop);
        };
        requestAnimationFrame(loop);
        new MutationObserver(() => {
          if (!b.shownAt && document.querySelector('.monitor .monitor-status.status-completed')) b.shownAt = Date.now();
        }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['class'] });
        return true;)JS";
    if (app.eval(env_or("BENCH_JS", "") + install) != json(true)) return fail("the meters did not install: " + app.last_error(), app);
    // The same meters over two idle seconds: what this machine's display gives a page doing nothing.
    const double cpu_web_idle0 = cpu_seconds(web), cpu_program_idle0 = cpu_seconds(app.pid());
    std::this_thread::sleep_for(2s);
    const double cpu_web_idle = cpu_seconds(web) - cpu_web_idle0, cpu_program_idle = cpu_seconds(app.pid()) - cpu_program_idle0;
    auto idle = app.eval("const b = window.__bench; const r = { frames: b.frames, gaps: b.gaps }; b.frames = []; b.gaps = []; b.at = []; b.batches = []; b.events = []; b.batchMs = []; return r;");
    if (!idle || !idle->is_object()) return fail("no idle meters: " + app.last_error(), app);
    const std::vector<double> idle_frames = (*idle)["frames"].get<std::vector<double>>();
    const std::vector<double> idle_gaps = (*idle)["gaps"].get<std::vector<double>>();

    const json spec = {{"direction", "send"},
                       {"paths", json::array({{{"source", folder.string()}, {"destination", "many"}}})},
                       {"remote_host", "localhost"},
                       {"remote_user", "user"},
                       {"remote_password", "pw"},
                       {"destination_root", dest.string()},
                       {"title", "bench upload"}};
    const pid_t daemon = child_process(app.pid(), "transferd");
    const double cpu_program0 = cpu_seconds(app.pid()), cpu_web0 = cpu_seconds(web), cpu_daemon0 = cpu_seconds(daemon);
    auto queued = app.invoke("queue_transfer", {{"transferSpec", spec}, {"desktopSpec", json::object()}, {"appId", "orvane-desktop"}});
    if (!queued || !queued->is_object()) return fail("queue_transfer failed: " + app.last_error(), app);
    const std::string uuid = (*queued)["uuid"].get<std::string>();
    const auto started = std::chrono::steady_clock::now();
    std::fprintf(stderr, "bench_window_transfer: queued %s\n", uuid.c_str());
    // The details panel shows it, opened as a person opens it.
    const std::string row = ".trow[data-uuid=\"" + uuid + "\"] .row-title";
    if (!app.wait_for(row, 120s) || !app.click(row) || !app.wait_for(".monitor .monitor-status", 120s))
        return fail("the details panel did not open: " + app.page_text(), app);

    std::fprintf(stderr, "bench_window_transfer: the details panel shows it\n");
    long rss_peak = rss_idle;
    std::int64_t program_end = 0;
    eventually([&] {
        rss_peak = std::max(rss_peak, status_kb(web, "VmRSS"));
        const std::string s = program_status(app.rpc_port(), uuid);
        if (s == "completed" || s == "failed" || s == "cancelled") {
            program_end = now_ms();
            return true;
        }
        std::this_thread::sleep_for(25ms);
        return false;
    }, 1800s);
    if (!program_end) return fail("the transfer did not end", app);
    const double cpu_program = cpu_seconds(app.pid()) - cpu_program0, cpu_web = cpu_seconds(web) - cpu_web0,
                 cpu_daemon = cpu_seconds(daemon) - cpu_daemon0;
    const double run_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::string final_status = program_status(app.rpc_port(), uuid);
    std::int64_t shown = 0;
    eventually([&] {
        rss_peak = std::max(rss_peak, status_kb(web, "VmRSS"));
        auto v = app.eval("return window.__bench.shownAt;");
        if (v && v->is_number() && v->get<std::int64_t>() > 0) shown = v->get<std::int64_t>();
        return shown > 0;
    }, 120s);
    app.screenshot("bench-window-transfer-end");
    auto meters = app.eval("const b = window.__bench; b.done = true; return { frames: b.frames, gaps: b.gaps, at: b.at, batches: b.batches, events: b.events, batchMs: b.batchMs };");
    if (!meters || !meters->is_object()) return fail("no meters: " + app.last_error(), app);
    std::vector<double> frames = (*meters)["frames"].get<std::vector<double>>();
    std::vector<double> gaps = (*meters)["gaps"].get<std::vector<double>>();
    const std::vector<double> batches = (*meters)["batches"].get<std::vector<double>>();
    const std::vector<double> events = (*meters)["events"].get<std::vector<double>>();
    const std::vector<double> batch_ms = (*meters)["batchMs"].get<std::vector<double>>();
    if (!env_or("BENCH_TRACE", "").empty()) {
        // Each frame: when it began (ms after the program's end), its time, the gap before it, and
        // the batches and events that came since the frame before.
        const auto at = (*meters)["at"].get<std::vector<std::int64_t>>();
        for (std::size_t i = 0; i < frames.size() && i < at.size(); ++i)
            std::fprintf(stderr, "frame %+6lld ms: %6.1f ms, gap %6.1f ms, batches %.0f, events %.0f\n",
                         static_cast<long long>(at[i] - program_end), frames[i], i > 0 && i - 1 < gaps.size() ? gaps[i - 1] : 0.0,
                         i < batches.size() ? batches[i] : 0.0, i < events.size() ? events[i] : 0.0);
    }
    const long hwm = status_kb(web, "VmHWM");
    rss_peak = std::max(rss_peak, status_kb(web, "VmRSS"));
    app.stop();

    const double p95 = percentile(frames, 0.95);
    const double late_ms = shown ? static_cast<double>(shown - program_end) : -1;
    const double rss_mb = static_cast<double>(std::max(rss_peak, hwm)) / 1024.0;
    std::printf("files: %d of %zu bytes; the transfer %s after %.1f s\n", files, size, final_status.c_str(), run_s);
    std::printf("processor time during the run: program %.1f s, web process %.1f s, daemon %.1f s\n", cpu_program, cpu_web,
                cpu_daemon);
    std::printf("frames measured: %zu; frame time median %.2f ms, p95 %.2f ms, max %.2f ms (goal p95 16 ms) %s\n",
                frames.size(), percentile(frames, 0.5), p95, percentile(frames, 1.0), p95 <= 16 ? "met" : "MISSED");
    std::printf("gap between frames: median %.1f ms, p95 %.1f ms, max %.1f ms\n", percentile(gaps, 0.5), percentile(gaps, 0.95),
                percentile(gaps, 1.0));
    const auto sum = [](const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); };
    std::printf("batches with transfer events: %.0f (%.0f events); per frame: batches median %.0f, p95 %.0f, max %.0f; "
                "time running them (from the bench's listener) p95 %.2f ms, max %.2f ms, %.0f%% of the run's time\n",
                sum(batches), sum(events), percentile(batches, 0.5), percentile(batches, 0.95), percentile(batches, 1.0),
                percentile(batch_ms, 0.95), percentile(batch_ms, 1.0), 100.0 * sum(batch_ms) / std::max(1.0, sum(gaps)));
    std::printf("idle page for 2 s before the transfer: %zu frames; frame time p95 %.2f ms; gap median %.1f ms, p95 %.1f ms\n",
                idle_frames.size(), percentile(idle_frames, 0.95), percentile(idle_gaps, 0.5), percentile(idle_gaps, 0.95));
    std::printf("idle page for 2 s: processor time program %.2f s, web process %.2f s\n", cpu_program_idle, cpu_web_idle);
    if (shown)
        std::printf("end shown by the page %.0f ms after the program's (goal 1000 ms, 25 ms polling) %s\n", late_ms,
                    late_ms <= 1000 ? "met" : "MISSED");
    else
        std::printf("end never shown by the page: MISSED\n");
    std::printf("web process RSS: idle %.0f MB, peak %.0f MB (goal 300 MB) %s\n", static_cast<double>(rss_idle) / 1024.0, rss_mb,
                rss_mb <= 300 ? "met" : "MISSED");
    return 0;
}

int main() {
    auto& desk = Desktop::get(env_or("BENCH_SCREEN", "1920x1080x24"));
    if (!desk.ok()) {
        std::fprintf(stderr, "bench_window_transfer: %s\n", desk.problem().c_str());
        return 1;
    }
    const std::string only = env_or("BENCH_ONLY", "");
    if (only.empty() || only == "watched") {
        std::printf("== a running transfer watched in the list with its details open\n");
        if (const int rc = watched_run(); rc != 0) return rc;
    }
    if (only.empty() || only == "switch") {
        std::printf("== switches to the Transfers view with ten transfers, maximised\n");
        if (const int rc = switch_run(); rc != 0) return rc;
    }
    if (only.empty() || only == "leave") {
        std::printf("== switches away from the Transfers view, maximised, with a %s-file upload's details open\n",
                    env_or("BENCH_FILES", "10000").c_str());
        if (const int rc = leave_run(); rc != 0) return rc;
    }
    if (only.empty() || only == "many") {
        std::printf("== an upload of many small files followed in the details panel\n");
        if (const int rc = many_files_run(); rc != 0) return rc;
    }
    return 0;
}
