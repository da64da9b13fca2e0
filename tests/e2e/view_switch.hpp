#pragma once
// The window maximised as a person does it, and a switch of views with a click on the rail, as a person makes it, timed by the page itself: from the
// press to the moment the rail's highlight and the new view are in the page, and to the first frame
// drawn after that. Also the wall time from just before the click until the test saw the new view.
#include <chrono>
#include <string>

#include "e2e/e2e_harness.hpp"

namespace e2e {

// Maximises the window with its title bar's button, as a person does: true once the page has the
// larger size.
inline bool maximise_window(App& app) {
    const json before = app.eval("return window.innerWidth;").value_or(json());
    if (!app.click("#win-max")) return false;
    return eventually([&] {
        const auto g = app.geometry();
        const auto w = app.eval("return window.innerWidth;");
        return g && g->maximized && w && w->is_number() && before.is_number() && w->get<int>() > before.get<int>();
    }) && app.settle();
}

struct ViewSwitch {
    bool done = false;          // the rail's item highlighted and the view shown
    double waited_s = 0;        // from just before the click until the test saw the view
    double press_to_view_ms = -1;   // in the page: the press until the highlight and the view were there
    double press_to_frame_ms = -1;  // in the page: the press until the frame drawn after that began
    json page;                  // the page's own figures
};

// Clicks the rail's item of `route` and waits for the view's element `view` (a selector) to show.
inline ViewSwitch switch_view(App& app, const std::string& route, const std::string& view,
                              std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const std::string item = ".rail-item[data-route=\"" + route + "\"]";
    // Armed once per switch: listeners of the press and an observer of the page's changes.
    const std::string arm = "const ITEM = " + json(item).dump() + ", VIEW = " + json(view).dump() + ";" + R"JS(
        const w = window.__switch = {};
        const seen = () => {
          if (w.view) return;
          if (!document.querySelector(ITEM).classList.contains('active') || !document.querySelector(VIEW)) return;
          w.view = performance.now();
          observer.disconnect();
          requestAnimationFrame(() => { w.frame = performance.now(); });
        };
        const observer = new MutationObserver(seen);
        observer.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['class'] });
        document.querySelector(ITEM).addEventListener('mousedown', () => { w.press = performance.now(); }, { once: true });
        document.querySelector(ITEM).addEventListener('click', () => { w.clicked = performance.now(); }, { once: true });
        return true;)JS";
    ViewSwitch out;
    if (app.eval(arm) != json(true)) return out;
    const auto t0 = std::chrono::steady_clock::now();
    if (!app.click(item) || !app.wait_for(item + ".active", limit) || !app.wait_for(view, limit)) return out;
    out.waited_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The frame after the change has begun by now, or begins soon.
    eventually([&] {
        auto v = app.eval("return window.__switch;");
        out.page = v ? *v : json();
        return out.page.is_object() && out.page.contains("frame");
    }, limit);
    const auto at = [&](const char* name) { return out.page.is_object() && out.page[name].is_number() ? out.page[name].get<double>() : -1.0; };
    if (at("press") >= 0 && at("view") >= 0) out.press_to_view_ms = at("view") - at("press");
    if (at("press") >= 0 && at("frame") >= 0) out.press_to_frame_ms = at("frame") - at("press");
    out.done = true;
    return out;
}

}  // namespace e2e
