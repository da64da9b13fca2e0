// The page's window operations in the real window under a window manager: a press on the page's title
// area and the page's startDragging move the window with the pointer; maximise, minimise and close
// (to the tray) as the window manager sees them; a move drag without a held button is refused.
#include <gtest/gtest.h>

#include "e2e/e2e_harness.hpp"

namespace {

using namespace e2e;

fs::path test_page() { return fs::path(OV_SOURCE_DIR) / "tests" / "e2e" / "data" / "page"; }

std::string page_log(App& app) {
    auto v = app.eval("return (window.__page || []).join('|');");
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

TEST(WindowOperations, TitleAreaDragMovesTheWindowMaximiseMinimiseAndCloseToTheTray) {
    auto& desk = Desktop::get();
    ASSERT_TRUE(desk.ok()) << desk.problem();
    App app;
    app.options.frontend_dir = test_page();
    ASSERT_TRUE(app.start()) << app.log_text();
    ASSERT_TRUE(app.wait_for("#title"));
    const auto xid = app.remember_xid();
    ASSERT_TRUE(xid);
    const auto before = app.geometry();
    ASSERT_TRUE(before && before->visible);

    // Press on the title area, the page asks for the move, the pointer moves, the button is let go.
    auto title = app.rect("#title");
    ASSERT_TRUE(title);
    app.activate();
    ASSERT_TRUE(app.move_to(title->cx(), title->cy()));
    ASSERT_TRUE(app.mouse_down());
    EXPECT_TRUE(eventually([&] { return page_log(app).find("drag started") != std::string::npos; })) << page_log(app);
    for (int step = 1; step <= 10; ++step) app.move_to(title->cx() + 15 * step, title->cy() + 10 * step);
    const bool moved = eventually([&] {
        auto g = app.geometry();
        return g && g->window.x >= before->window.x + 100 && g->window.y >= before->window.y + 60;
    });
    ASSERT_TRUE(app.mouse_up());
    auto after = app.geometry();
    ASSERT_TRUE(after);
    EXPECT_TRUE(moved) << "from " << before->window.x << "," << before->window.y << " to " << after->window.x << ","
                       << after->window.y;
    app.screenshot("window-moved");

    // A move drag needs the press: asked for without one, it is refused.
    EXPECT_EQ(app.eval("try { await window.orvane.window.startDragging(); return 'started'; } catch (e) { return String(e); }"),
              json("No mouse button is held on the window"));

    // Maximise and back, as the window manager records it.
    ASSERT_TRUE(app.click("#max"));
    EXPECT_TRUE(eventually([&] { return app.wm_state().find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos; }))
        << app.wm_state();
    EXPECT_TRUE(eventually([&] { return app.eval("return await window.orvane.window.isMaximized();") == json(true); }));
    app.screenshot("window-maximised");
    ASSERT_TRUE(app.click("#max"));
    EXPECT_TRUE(eventually([&] { return app.wm_state().find("_NET_WM_STATE_MAXIMIZED") == std::string::npos; }))
        << app.wm_state();
    EXPECT_TRUE(eventually([&] { return app.eval("return await window.orvane.window.isMaximized();") == json(false); }));

    // Minimise: iconic for the window manager; activating it brings it back.
    ASSERT_TRUE(app.click("#min"));
    EXPECT_TRUE(eventually([&] { return app.wm_state().find("Iconic") != std::string::npos; })) << app.wm_state();
    testutil::xdotool({"windowactivate", "--sync", std::to_string(*xid)});
    EXPECT_TRUE(eventually([&] { return app.wm_state().find("Normal") != std::string::npos; })) << app.wm_state();

    // Close hides the window; the program keeps running with its tray icon.
    ASSERT_TRUE(app.click("#close"));
    EXPECT_TRUE(eventually([&] { return !app.xid().has_value(); }));
    EXPECT_TRUE(app.running());
    EXPECT_TRUE(app.stop()) << app.log_text();
}

}  // namespace
