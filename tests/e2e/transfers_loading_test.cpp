// The transfers view at a start with many stored transfers: until the first list arrives it says it is
// loading, never that there are no transfers. A page whose process dies is loaded again and shows the
// transfers as a new start does.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "e2e/frontend_support.hpp"
#include "e2e/stored_transfers.hpp"

namespace {

using namespace fe;

constexpr std::size_t kStored = 10'000;

// A first run makes the database; `count` stored transfers go in while the program is stopped.
::testing::AssertionResult store_transfers(App& app, std::size_t count) {
    if (!app.start()) return ::testing::AssertionFailure() << "no first start: " << app.log_text();
    if (!app.wait_log("Application setup finished", std::chrono::seconds(120)) || !app.stop())
        return ::testing::AssertionFailure() << "the first run did not finish: " << app.log_text();
    if (!seed_transfers(app.config_dir() / "storage" / "orvane.db", count))
        return ::testing::AssertionFailure() << "the transfers were not stored";
    return ::testing::AssertionSuccess();
}

TEST(TransfersLoading, AStartWithTenThousandStoredTransfersShowsLoadingUntilTheListNeverTheEmptyNote) {
    auto& desk = Desktop::get();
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
    auto& desk = Desktop::get();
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

}  // namespace
