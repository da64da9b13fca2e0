// A running transfer watched in the list with its details open: what the page draws. The row and the
// details show new progress about once a second: the progress visibly moves, and no faster, for each
// drawing has the window composited anew, which on a machine without a GPU costs the processor far
// more than the page's own work. The files list, out of sight below the details, is not asked for and
// drawn again until it is scrolled into view. The rate graph's scale follows the rate, not its start.
#include <gtest/gtest.h>

#include "e2e/frontend_support.hpp"

namespace {

using namespace fe;

TEST(WatchedTransfer, TheRowAndItsDetailsShowProgressAboutOnceASecondAndNothingUnseenIsDrawn) {
    App app;
    ASSERT_TRUE(opened(app));
    // At 800 kbps: about a minute for this file.
    const std::string uuid = paced_upload(app, make_file(app.root() / "home" / "watched.bin", 6 << 20), 800);
    ASSERT_FALSE(uuid.empty()) << app.page_text();
    ASSERT_TRUE(wait_status(app, uuid, "running")) << row_state(app, uuid).dump();
    ASSERT_TRUE(app.click(row(uuid) + " .row-title"));
    ASSERT_TRUE(app.wait_for(".monitor .monitor-status.status-running")) << text_of(app, ".monitor");
    ASSERT_TRUE(app.settle());

    // From now on: the times the page changed anything (one task's changes count once), the times
    // the row's sizes line and the details' transferred bytes changed, and any change of the files list.
    const json installed = app.eval("const ROW = " + json(row(uuid)).dump() + ";" + R"JS(
        const seen = window.__watched = { page: [], row: [], details: [], files: 0 };
        const r = document.querySelector(ROW);
        const meta = r.querySelector('.row-meta');
        const files = document.querySelector('.monitor .files');
        const details = document.querySelector('.monitor .details');
        let rowText = meta.textContent, detailsText = details.textContent;
        new MutationObserver((records) => {
          seen.page.push(Date.now());
          if (meta.textContent !== rowText) { rowText = meta.textContent; seen.row.push(Date.now()); }
          if (details.textContent !== detailsText) { detailsText = details.textContent; seen.details.push(Date.now()); }
          if (records.some((m) => files.contains(m.target))) ++seen.files;
        }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
        // Whether the files list starts below the details' visible part.
        const m = document.querySelector('.monitor').getBoundingClientRect();
        return { filesHidden: files.getBoundingClientRect().top >= m.bottom };)JS").value_or(json());
    ASSERT_TRUE(installed.is_object()) << app.last_error();
    ASSERT_EQ(installed["filesHidden"], json(true)) << "the files list shows at once in this window: " << text_of(app, ".monitor");

    // The progress moves visibly: the row's sizes change again and again.
    json seen;
    ASSERT_TRUE(eventually([&] {
        seen = app.eval("return window.__watched;").value_or(json());
        return seen.is_object() && seen["row"].size() >= 8;
    }, std::chrono::seconds(60))) << seen.dump() << row_state(app, uuid).dump();
    ASSERT_EQ(row_state(app, uuid)["status"], "running") << "ended before it was watched long enough";
    const auto span = [](const json& times) { return times.back().get<std::int64_t>() - times.front().get<std::int64_t>(); };
    // The details move with the row.
    EXPECT_GE(seen["details"].size(), seen["row"].size() - 2) << seen.dump();
    // About once a second, not with every event (the daemon reports ten times a second): over the
    // time the page's changes spanned, one a second, one more for the first and two for a change of
    // the page's own that came between (a frame's work moves a change by a few ms either way).
    EXPECT_LE(static_cast<std::int64_t>(seen["page"].size()), span(seen["page"]) / 1000 + 3) << seen["page"].dump();
    // Nothing of the files list, out of sight, was asked for and drawn again.
    EXPECT_EQ(seen["files"], json(0)) << seen.dump();
    app.screenshot("watched-transfer");

    // The rate graph's scale follows the steady rate, not the start: the first report's rate (the
    // average of the first moments, many times the rate) would keep the line flat at the bottom for
    // minutes. The line of the last few seconds (the right 2% of the graph's five minutes, well after
    // the start) reaches the upper half of the graph.
    const std::string graph = R"JS(
        const c = document.querySelector('.monitor .rate-graph');
        const hex = getComputedStyle(c).getPropertyValue('--accent').trim().replace('#', '');
        const accent = [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16));
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let top = c.height;
        for (let y = 0; y < c.height; y++)
          for (let x = Math.floor(c.width * 0.98); x < c.width; x++) {
            const i = (y * c.width + x) * 4;
            if (d[i + 3] > 200 && accent.every((v, k) => Math.abs(d[i + k] - v) < 40)) top = Math.min(top, y);
          }
        return { top, height: c.height };)JS";
    // The graph's last points well after the start: 20 s of it.
    ASSERT_TRUE(eventually([&] {
        seen = app.eval("return window.__watched;").value_or(json());
        return seen.is_object() && seen["row"].size() >= 20;
    }, std::chrono::seconds(60))) << seen.dump() << row_state(app, uuid).dump();
    ASSERT_EQ(row_state(app, uuid)["status"], "running") << "ended before it was watched long enough";
    const json line = app.eval(graph).value_or(json());
    ASSERT_TRUE(line.is_object()) << app.last_error();
    EXPECT_LT(line["top"].get<int>(), line["height"].get<int>() / 2) << line.dump();
    app.screenshot("watched-transfer-graph");

    // Scrolled into view, the files list follows the transfer again.
    app.eval("document.querySelector('.monitor .files').scrollIntoView({block: 'center'}); return true;");
    EXPECT_TRUE(eventually([&] {
        const auto n = app.eval("return window.__watched.files;");
        return n && n->is_number() && n->get<int>() > 0;
    }, std::chrono::seconds(30))) << text_of(app, ".monitor .files");
    EXPECT_TRUE(text_is(app, ".monitor .files", "watched.bin")) << text_of(app, ".monitor .files");
    app.screenshot("watched-transfer-files");
    EXPECT_TRUE(app.stop()) << app.log_text();
}

}  // namespace
