// The transfers view at a start with many stored transfers: until the first list arrives it says it is
// loading, never that there are no transfers. A page whose process dies is loaded again and shows the
// transfers as a new start does.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "e2e/frontend_support.hpp"
#include "e2e/stored_transfers.hpp"
#include "e2e/view_switch.hpp"

namespace {

using namespace fe;

constexpr std::size_t kStored = 10'000;

// The screen of this program's desktop: room for a window maximised at 1920×1080, as a person with a
// large screen has it.
Desktop& desktop() { return Desktop::get("1920x1080x24"); }

// A first run makes the database; `count` stored transfers go in while the program is stopped.
::testing::AssertionResult store_transfers(App& app, std::size_t count,
                                           const std::vector<transfer_exports::TransferProperties>& more = {}) {
    if (!app.start()) return ::testing::AssertionFailure() << "no first start: " << app.log_text();
    if (!app.wait_log("Application setup finished", std::chrono::seconds(120)) || !app.stop())
        return ::testing::AssertionFailure() << "the first run did not finish: " << app.log_text();
    if (!seed_transfers(app.config_dir() / "storage" / "orvane.db", count, more))
        return ::testing::AssertionFailure() << "the transfers were not stored";
    return ::testing::AssertionSuccess();
}

TEST(TransfersLoading, AStartWithTenThousandStoredTransfersShowsLoadingUntilTheListNeverTheEmptyNote) {
    auto& desk = desktop();
    ASSERT_TRUE(desk.ok()) << desk.problem();
    App app;
    ASSERT_TRUE(store_transfers(app, kStored));

    ASSERT_TRUE(app.start()) << app.log_text();
    // From the page's first moment to its first row: each look finds the loading note or rows, and
    // never the note of an empty list.
    const std::string look = R"JS(
        const note = document.querySelector('.view-transfers .empty-note');
        const shown = note && !note.hidden && note.getBoundingClientRect().height > 0;
        return { rows: document.querySelectorAll('.trow').length, note: shown ? note.textContent : null,
                 loading: shown && note.classList.contains('loading'),
                 busy: document.querySelector('.view-transfers .list-pane')?.getAttribute('aria-busy') ?? null };)JS";
    int looks = 0;
    int loading_looks = 0;
    bool first_had_rows = false;
    json last;
    ASSERT_TRUE(eventually([&] {
        auto v = app.eval(look);
        if (!v || !v->is_object()) return false;
        last = *v;
        const int rows = (*v)["rows"].get<int>();
        if (looks++ == 0) first_had_rows = rows > 0;
        if ((*v)["note"].is_string()) {
            EXPECT_TRUE((*v)["loading"].get<bool>()) << "the empty list's note showed before the list: " << v->dump();
            EXPECT_EQ((*v)["busy"], json("true")) << v->dump();
            EXPECT_EQ((*v)["note"].get<std::string>().find("No transfers"), std::string::npos) << v->dump();
            // The screen at once (no waiting for frames, which would let the list arrive first).
            if ((*v)["loading"].get<bool>() && loading_looks++ == 0)
                testutil::run_output({"/usr/bin/import", "-window", "root", (kept_dir("screenshots") / "transfers-loading.png").string()});
        }
        return rows > 0;
    }, std::chrono::seconds(120))) << last.dump();
    // The loading state was seen, unless the list was there at the very first look.
    EXPECT_TRUE(loading_looks > 0 || first_had_rows) << looks << " looks";
    std::printf("%d looks, %d of them at the loading note%s\n", looks, loading_looks, first_had_rows ? " (rows at the first look)" : "");
    EXPECT_TRUE(text_is(app, ".view-transfers .count", std::to_string(kStored)));
    EXPECT_EQ(app.eval("return document.querySelector('.view-transfers .list-pane').getAttribute('aria-busy');"), json("false"));
    EXPECT_FALSE(app.page_text().find("No transfers yet") != std::string::npos);
    app.screenshot("transfers-loaded");
    EXPECT_TRUE(app.stop()) << app.log_text();
}

// The program's web process (its child named WebKitWebProcess), or -1.
pid_t web_process(pid_t program) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::string line;
        std::getline(std::ifstream(e.path() / "stat"), line);
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        if (ppid == program && line.substr(open + 1, close - open - 1).find("WebProces") != std::string::npos)
            return static_cast<pid_t>(std::stoi(name));
    }
    return -1;
}

TEST(TransfersLoading, APageWhoseProcessDiesIsLoadedAgainAndShowsTheTransfersAndTheirDetails) {
    auto& desk = desktop();
    ASSERT_TRUE(desk.ok()) << desk.problem();
    App app;
    ASSERT_TRUE(store_transfers(app, 3));
    ASSERT_TRUE(app.start()) << app.log_text();
    ASSERT_TRUE(text_is(app, ".view-transfers .count", "3"));
    // A mark that only the page of this process carries.
    ASSERT_EQ(app.eval("window.__firstPage = true; return true;"), json(true));
    const pid_t web = web_process(app.pid());
    ASSERT_GT(web, 0);

    // As when the engine crashes (in a graphics driver, say): the page's process is gone at once.
    ASSERT_EQ(::kill(web, SIGKILL), 0);
    ASSERT_TRUE(app.wait_log("The page's process ended")) << app.log_text();
    ASSERT_TRUE(eventually([&] {
        auto v = app.eval("return window.__firstPage === undefined && document.body.dataset.ready === 'true';");
        return v == json(true);
    }, std::chrono::seconds(120))) << app.log_text();
    EXPECT_TRUE(app.running());
    EXPECT_NE(web_process(app.pid()), web);
    // The new page asks the program again: the list, and a transfer's details opened as a person does.
    EXPECT_TRUE(text_is(app, ".view-transfers .count", "3")) << text_of(app, ".view-transfers .count");
    ASSERT_TRUE(app.click(".trow .row-title"));
    EXPECT_TRUE(app.wait_for(".monitor .details"));
    EXPECT_TRUE(text_is(app, ".monitor .details", "Identifier")) << app.page_text();
    app.screenshot("page-process-reloaded");
    EXPECT_TRUE(app.stop()) << app.log_text();
}

// A finished upload of 10,000 files selected with its details open (the panel scrolls: the files list's
// page is taller than the window), the window maximised at 1920×1080: a click on another view in the rail
// moves the rail's highlight and shows that view at once. The page was drawn anew frame after frame at
// rest (the engine's animated scrollbar), each frame a copy of the whole window to the display, which
// fell seconds behind: the click waited behind them. Timed against the same switches with a transfer
// of no file records selected (a panel that does not scroll), so the machine's load counts on both
// sides; the speed itself is the benchmark's (bench_window_transfer, BENCH_ONLY=leave).
TEST(TransfersLoading, LeavingAMaximisedViewWithTenThousandFilesListedAnswersAtOnce) {
    auto& desk = desktop();
    ASSERT_TRUE(desk.ok()) << desk.problem();
    App app;
    const auto upload = finished_upload(10'000);
    ASSERT_TRUE(store_transfers(app, 9, {upload}));
    ASSERT_TRUE(app.start()) << app.log_text();
    ASSERT_TRUE(app.wait_for("body[data-ready=true]", std::chrono::seconds(120))) << app.page_text();
    ASSERT_TRUE(maximise_window(app)) << app.eval("return [window.innerWidth, window.innerHeight];")->dump();

    // Two switches away (Sync, then Accounts) and back with the details of `uuid` open; the time of each
    // from just before the click until the new view showed.
    const auto switches = [&](const std::string& uuid, bool many) {
        std::vector<double> took;
        const std::string row = ".trow[data-uuid=\"" + uuid + "\"]";
        if (!app.click(row + " .row-title") || !app.wait_for(".monitor .file-table, .monitor .files:not([aria-busy])", std::chrono::seconds(60))) {
            ADD_FAILURE() << "the details did not open: " << app.page_text();
            return took;
        }
        if (many) {
            EXPECT_TRUE(text_is(app, ".monitor .page-label", "of 10")) << text_of(app, ".monitor .files");
            // The panel scrolls, with a scrollbar of the page's own beside its content (the engine's own
            // lies over the content and animates).
            const auto bar = app.eval("const m = document.querySelector('.monitor'); const cs = getComputedStyle(m);"
                                      "return { scrolls: m.scrollHeight > m.clientHeight, bar: m.offsetWidth - m.clientWidth -"
                                      " parseFloat(cs.borderLeftWidth) - parseFloat(cs.borderRightWidth) };");
            EXPECT_TRUE(bar && (*bar)["scrolls"] == json(true)) << (bar ? bar->dump() : app.last_error());
            EXPECT_TRUE(bar && (*bar)["bar"].is_number() && (*bar)["bar"].get<double>() >= 8) << (bar ? bar->dump() : app.last_error());
        }
        for (const auto& [route, view] : {std::pair{"/sync", ".view-sync"}, std::pair{"/accounts", ".view-accounts"}}) {
            const auto away = switch_view(app, route, view);
            EXPECT_TRUE(away.done) << route << ": " << app.page_text();
            // The page itself drew the new view within moments of the press.
            EXPECT_GE(away.press_to_frame_ms, 0) << away.page.dump();
            took.push_back(away.waited_s);
            std::printf("%s details open, to %s: %.2f s from the click to the view seen (the page: %.0f ms from the press to "
                        "its frame)\n", many ? "10,000 files'" : "one transfer's", route, away.waited_s, away.press_to_frame_ms);
            const auto back = switch_view(app, "/", row + ".selected");
            EXPECT_TRUE(back.done) << app.page_text();
        }
        return took;
    };
    // A stored completed transfer without file records beside the upload.
    const auto other = app.eval("return document.querySelector('.trow[data-status=completed]:not([data-uuid=\"" + upload.id +
                                "\"])').dataset.uuid;");
    ASSERT_TRUE(other && other->is_string()) << app.page_text();
    const auto few = switches(other->get<std::string>(), false);
    const auto many = switches(upload.id, true);
    ASSERT_EQ(few.size(), 2u);
    ASSERT_EQ(many.size(), 2u);
    app.screenshot("maximised-many-files");
    // Every switch from the large panel kept up with the slower one from the small panel (a wide
    // margin: frames piling up at the display delayed each such click by seconds).
    const double slowest_few = std::max(few[0], few[1]);
    for (const double t : many) EXPECT_LE(t, 2 * slowest_few + 1.0) << "from the small panel: " << few[0] << " s, " << few[1] << " s";
    EXPECT_TRUE(app.stop()) << app.log_text();
}

}  // namespace
