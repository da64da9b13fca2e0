// The page's own title bar in the real window under a window manager: dragging it moves the window,
// its buttons maximise (a double-click too), minimise and close to the tray; every view of the rail
// shows, and a route the program asks for is followed.
#include <gtest/gtest.h>

#include "e2e/frontend_support.hpp"

namespace {

using namespace fe;

TEST(TitleBar, DraggingMovesTheWindowItsButtonsMaximiseMinimiseAndCloseToTheTray) {
    App app;
    ASSERT_TRUE(opened(app));
    const auto xid = app.remember_xid();
    ASSERT_TRUE(xid);
    const auto before = app.geometry();
    ASSERT_TRUE(before && before->visible);

    // Press on the title bar's drag area and move: the window follows the pointer.
    auto area = app.rect("#drag-area .app-name");
    ASSERT_TRUE(area);
    app.activate();
    ASSERT_TRUE(app.move_to(area->cx(), area->cy()));
    ASSERT_TRUE(app.mouse_down());
    for (int step = 1; step <= 12; ++step) app.move_to(area->cx() + 15 * step, area->cy() + 10 * step);
    const bool moved = eventually([&] {
        auto g = app.geometry();
        return g && g->window.x >= before->window.x + 100 && g->window.y >= before->window.y + 60;
    });
    ASSERT_TRUE(app.mouse_up());
    EXPECT_TRUE(moved);
    // Dragging by the title selects none of its text.
    EXPECT_EQ(app.eval("return window.getSelection().toString();"), json(""));
    app.screenshot("window-moved-page");

    // Maximise with the button, back with a double-click on the title bar.
    ASSERT_TRUE(app.click("#win-max"));
    EXPECT_TRUE(eventually([&] { return app.wm_state().find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos; }))
        << app.wm_state();
    EXPECT_TRUE(eventually([&] { return app.eval("return document.getElementById('win-max').getAttribute('aria-label');") == json("Restore"); }));
    // The button shows the restore picture, not the maximise one.
    EXPECT_TRUE(app.wait_for("#win-max .icon-restore"));
    EXPECT_FALSE(app.eval("return !!document.querySelector('#win-max .icon-maximize');") == json(true));
    app.screenshot("window-maximised-page");
    auto title = app.rect("#drag-area .app-name");
    ASSERT_TRUE(title);
    ASSERT_TRUE(app.move_to(title->cx() + 200, title->cy()));
    // Two clicks are one double-click only within the desktop's double-click time: on a busy machine
    // the clicking tool can be held up between them. The page's double-clicks are counted, and a pair
    // the page took for two single clicks (which change nothing) is clicked again.
    ASSERT_TRUE(app.eval("window.__dblclicks = 0; document.getElementById('drag-area').addEventListener('dblclick', "
                         "() => { window.__dblclicks += 1; }); return true;"));
    const auto dblclicks = [&] { return app.eval("return window.__dblclicks;"); };
    const auto double_clicked = [&] {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!testutil::xdotool({"click", "--repeat", "2", "--delay", "80", "1"})) return false;
            if (eventually([&] { return dblclicks() != json(0); }, 5s)) return true;
        }
        return false;
    };
    ASSERT_TRUE(double_clicked());
    EXPECT_EQ(dblclicks(), json(1));
    EXPECT_TRUE(eventually([&] { return app.wm_state().find("_NET_WM_STATE_MAXIMIZED") == std::string::npos; }))
        << app.wm_state();
    EXPECT_TRUE(app.wait_for("#win-max .icon-maximize"));
    EXPECT_TRUE(eventually([&] { return app.eval("return document.getElementById('win-max').getAttribute('aria-label');") == json("Maximise"); }));

    // Minimise: iconic; activated again it comes back.
    ASSERT_TRUE(app.click("#win-min"));
    EXPECT_TRUE(eventually([&] { return app.wm_state().find("Iconic") != std::string::npos; })) << app.wm_state();
    testutil::xdotool({"windowactivate", "--sync", std::to_string(*xid)});
    EXPECT_TRUE(eventually([&] { return app.wm_state().find("Normal") != std::string::npos; })) << app.wm_state();

    // Close hides the window; the program keeps running with its tray icon.
    ASSERT_TRUE(app.click("#win-close"));
    EXPECT_TRUE(eventually([&] { return !app.xid().has_value(); }));
    EXPECT_TRUE(app.running());
    EXPECT_TRUE(app.stop()) << app.log_text();
}

// The window carries the program's icon (task bars that match no desktop entry show it), and a
// control's tooltip goes with what it pointed at: a click that maximises the window, opens a menu
// or hides the window leaves no tooltip behind.
TEST(TitleBar, TheWindowHasItsIconAndTooltipsGoWithAMaximiseAMenuAndAHide) {
    App app;
    ASSERT_TRUE(opened(app));
    const auto xid = app.remember_xid();
    ASSERT_TRUE(xid);
    auto icon = testutil::run_output({"/usr/bin/xprop", "-id", std::to_string(*xid), "_NET_WM_ICON"});
    ASSERT_TRUE(icon);
    for (const char* size : {"Icon (16 x 16)", "Icon (32 x 32)", "Icon (48 x 48)", "Icon (128 x 128)"})
        EXPECT_NE(icon->find(size), std::string::npos) << size << "\n" << icon->substr(0, 200);

    ASSERT_FALSE(seed_account(app, ssh_account()).empty());
    const fs::path file = make_file(app.root() / "home" / "tip.bin", 64 << 10);
    // Upload pressed before a file is chosen: refused beside the choice; the file picked puts it right,
    // and the refusal goes.
    const std::string uuid = upload(app, app.root() / "dest", [&] {
        ASSERT_TRUE(press_submit(app));
        ASSERT_TRUE(text_is(app, dlg(".field-error"), "Choose at least one file or folder.")) << text_of(app, dlg());
        app.screenshot("upload-no-file-refused");
        ASSERT_TRUE(app.click(dlg(".pick-files")));
        ASSERT_TRUE(pick_file(file));
        ASSERT_TRUE(app.wait_text(file.string()));
        EXPECT_TRUE(app.wait_gone(dlg(".field-error"))) << text_of(app, dlg());
        app.screenshot("upload-file-picked-refusal-gone");
    });
    ASSERT_FALSE(uuid.empty()) << app.page_text();

    const auto tip = [&] {
        return app.eval("const t = document.getElementById('tooltip'); return t && !t.hidden ? t.textContent : null;").value_or(json("?"));
    };
    // The pointer rests on the control until its tooltip shows. A control drawn anew under a resting
    // pointer (a row whose progress changed) gets no mouseover, so the pointer moves onto it again (a
    // pixel aside, so that it really moves) while the tip has not shown.
    const auto rest_on = [&](const std::string& selector, const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (int round = 0; std::chrono::steady_clock::now() < deadline; ++round) {
            auto r = app.rect(selector);
            if (!r) return false;
            app.activate();
            if (!app.move_to(r->cx() + round % 2, r->cy())) return false;
            if (eventually([&] { return tip() == json(text); }, 2s)) return true;
        }
        return tip() == json(text);
    };

    // A maximise.
    ASSERT_TRUE(rest_on("#win-max", "Maximise")) << tip().dump();
    app.screenshot("tooltip-shown");
    ASSERT_TRUE(testutil::xdotool({"click", "1"}));
    ASSERT_TRUE(eventually([&] { return app.wm_state().find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos; })) << app.wm_state();
    EXPECT_TRUE(eventually([&] { return tip() == json(); })) << tip().dump();
    app.settle();
    EXPECT_EQ(tip(), json());
    app.screenshot("tooltip-after-maximise");
    ASSERT_TRUE(app.click("#win-max"));
    ASSERT_TRUE(eventually([&] { return app.wm_state().find("_NET_WM_STATE_MAXIMIZED") == std::string::npos; })) << app.wm_state();

    // A menu opened from the control.
    const std::string more = row(uuid) + " button[aria-label^='More actions']";
    ASSERT_TRUE(app.wait_for(more));
    ASSERT_TRUE(rest_on(more, "More actions for tip.bin")) << tip().dump();
    ASSERT_TRUE(testutil::xdotool({"click", "1"}));
    ASSERT_TRUE(app.wait_for(".menu .menu-item"));
    EXPECT_TRUE(eventually([&] { return tip() == json(); })) << tip().dump();
    app.screenshot("tooltip-after-menu");
    ASSERT_TRUE(app.key("Escape"));
    ASSERT_TRUE(app.wait_gone(".menu"));

    // A hide to the tray.
    ASSERT_TRUE(rest_on("#win-close", "Close")) << tip().dump();
    ASSERT_TRUE(testutil::xdotool({"click", "1"}));
    ASSERT_TRUE(eventually([&] { return !app.xid().has_value(); }));
    EXPECT_TRUE(eventually([&] { return tip() == json(); })) << tip().dump();
    EXPECT_TRUE(app.stop()) << app.log_text();
}

TEST(Rail, EveryViewShowsAndARouteTheProgramAsksForIsFollowed) {
    App app;
    ASSERT_TRUE(opened(app));
    for (const std::string route : {"/sync", "/inbox", "/about", "/accounts", "/"}) {
        ASSERT_TRUE(go(app, route)) << route;
        app.screenshot("view" + (route == "/" ? std::string("-transfers") : "-" + route.substr(1)));
    }
    // Keyboard: Tab reaches the rail, Return opens a view.
    ASSERT_TRUE(app.eval("document.querySelector(\".rail-item[data-route='/settings']\").focus(); return true;"));
    ASSERT_TRUE(app.key("Return"));
    EXPECT_TRUE(app.wait_for(rail("/settings") + ".active"));
    // The program's route event (the tray's Settings item, a web page's request) moves the view.
    ASSERT_TRUE(app.eval("window.orvane.emit('zelmora-orvane://update-route', {route: '/settings/network'}); return true;"));
    EXPECT_TRUE(app.wait_for(".tabs button[data-route='/settings/network'][aria-selected=true]"));
    ASSERT_TRUE(app.eval("window.orvane.emit('zelmora-orvane://protocol-handler', 'orvane://open?x=1'); return true;"));
    // The banner says what happened in words, without the raw link; About lists the link itself.
    EXPECT_TRUE(app.wait_text("A web link opened Zelmora Orvane."));
    EXPECT_EQ(text_of(app, "#banners").find("orvane://"), std::string::npos) << text_of(app, "#banners");
    app.screenshot("link-banner");
    ASSERT_TRUE(go(app, "/about"));
    EXPECT_TRUE(text_is(app, ".link-list", "orvane://open?x=1")) << text_of(app, ".view-about");
    EXPECT_TRUE(app.stop()) << app.log_text();
}

// Every control of every view, with accounts of each card kind present, has a name a screen reader says.
TEST(Rail, EveryViewsControlsHaveNames) {
    App app;
    ASSERT_TRUE(opened(app));
    ASSERT_FALSE(seed_account(app, {{"name", "Local"}, {"url", "localhost"}, {"username", "user"}, {"password", "pw"},
                                    {"type", "vsrv_ssh"}})
                     .empty());
    ASSERT_FALSE(seed_account(app, {{"name", "Team"}, {"url", "https://127.0.0.1:9"}, {"username", "u"}, {"type", "enterprise"}})
                     .empty());
    // The check itself finds a control without a name.
    ASSERT_TRUE(app.eval("const i = document.createElement('input'); i.id = 'probe'; document.body.append(i); return true;"));
    EXPECT_EQ(unlabelled(app).size(), 1u);
    ASSERT_TRUE(app.eval("document.getElementById('probe').remove(); return true;"));
    for (const std::string route : {"/accounts", "/sync", "/inbox", "/settings", "/settings/network", "/settings/security",
                                    "/settings/transfers", "/help", "/about", "/"}) {
        ASSERT_TRUE(app.eval("window.orvane.emit('zelmora-orvane://update-route', {route: " + json(route).dump() +
                             "}); return true;"));
        ASSERT_TRUE(app.wait_for(rail(route.starts_with("/settings") ? "/settings" : route) + ".active")) << route;
        app.settle();
        EXPECT_EQ(unlabelled(app), json::array()) << route;
    }
    ASSERT_TRUE(app.click("button[aria-label='New upload']"));
    ASSERT_TRUE(app.wait_for(dlg()));
    EXPECT_EQ(unlabelled(app), json::array()) << "new upload";
    ASSERT_TRUE(app.key("Escape"));
    ASSERT_TRUE(app.click("button[aria-label='New download']"));
    ASSERT_TRUE(app.wait_for(dlg()));
    EXPECT_EQ(unlabelled(app), json::array()) << "new download";
    EXPECT_TRUE(app.stop()) << app.log_text();
}

}  // namespace
