// The harness itself against the real program: clicks and typing reach the page, keys edit, events
// the page receives are recorded, the keyring of the private session keeps the program's key, and
// screenshots are written.
#include <gtest/gtest.h>

#include "e2e/e2e_harness.hpp"

namespace {

using namespace e2e;

TEST(Harness, ClicksTypingKeysEventsKeyringAndScreenshots) {
    auto& desk = Desktop::get();
    ASSERT_TRUE(desk.ok()) << desk.problem();
    App app;
    app.options.frontend_dir = fs::path(OV_SOURCE_DIR) / "tests" / "e2e" / "data" / "page";
    ASSERT_TRUE(app.start()) << app.log_text();

    ASSERT_TRUE(app.click("#name"));
    ASSERT_TRUE(app.type("hello world"));
    EXPECT_TRUE(app.wait_text("Echo: hello world")) << app.page_text();
    ASSERT_TRUE(app.key("ctrl+a BackSpace"));
    ASSERT_TRUE(app.type("Orvane"));
    EXPECT_TRUE(app.wait_text("Echo: Orvane")) << app.page_text();
    EXPECT_FALSE(app.rect("#missing").has_value());
    EXPECT_FALSE(app.eval("throw new Error('boom');").has_value());
    EXPECT_NE(app.last_error().find("boom"), std::string::npos) << app.last_error();

    ASSERT_TRUE(app.record_events({"zelmora-orvane://e2e-ping"}));
    ASSERT_TRUE(app.eval("await window.orvane.emit('zelmora-orvane://e2e-ping', {n: 7}); return true;"));
    auto ping = app.wait_event("zelmora-orvane://e2e-ping", [](const json& p) { return p.value("n", 0) == 7; });
    EXPECT_TRUE(ping.has_value());

    // The secret store's key lives in the session's keyring: a secret saved is found again.
    EXPECT_EQ(app.invoke("save_secret", {{"fieldType", "dral.proxy.password"}, {"value", "e2e-proxy"}}), json(nullptr))
        << app.last_error();
    EXPECT_EQ(app.invoke("check_saved_secret", {{"fieldType", "dral.proxy.password"}}), json(true)) << app.last_error();

    const auto png = app.screenshot("harness");
    EXPECT_GT(fs::file_size(png), 1000u);
    EXPECT_TRUE(app.wait_log("Application setup finished"));
    EXPECT_TRUE(app.stop()) << app.log_text();
}

// Input lost on a loaded machine, played by the page dropping it before anything else sees it: a press,
// then two characters inside a typed text, one at its end and a key. The harness sees the page did not
// take them and gives them again, so the field ends as a person meant it.
TEST(Harness, InputThePageDidNotTakeIsGivenAgain) {
    auto& desk = Desktop::get();
    ASSERT_TRUE(desk.ok()) << desk.problem();
    App app;
    app.options.frontend_dir = fs::path(OV_SOURCE_DIR) / "tests" / "e2e" / "data" / "page";
    ASSERT_TRUE(app.start()) << app.log_text();
    ASSERT_TRUE(app.wait_for("#name"));
    // Ahead of every other listener of the page: drops what `window.__drop` names, once each.
    ASSERT_EQ(app.eval(R"JS(
        const drop = window.__drop = { press: 0, keys: [] };
        const swallow = (e) => { e.stopImmediatePropagation(); e.preventDefault(); };
        let pressDropped = false;
        window.addEventListener('mousedown', (e) => { if (drop.press > 0) { drop.press--; pressDropped = true; swallow(e); } }, true);
        for (const type of ['mouseup', 'click']) window.addEventListener(type, (e) => { if (pressDropped) swallow(e); if (type === 'click') pressDropped = false; }, true);
        window.addEventListener('keydown', (e) => {
          const i = drop.keys.indexOf(e.key);
          if (i >= 0) { drop.keys.splice(i, 1); swallow(e); }
        }, true);
        return true;)JS"), json(true));
    const auto drop = [&](const std::string& what) {
        return eventually([&] { return app.eval("if (!window.__drop) return false; " + what + " return true;") == json(true); });
    };
    const auto value = [&] { return app.eval("return document.getElementById('name').value;").value_or(json()); };

    ASSERT_TRUE(drop("window.__drop.press = 1;")) << app.last_error();
    ASSERT_TRUE(app.click("#name"));
    EXPECT_EQ(app.eval("return document.activeElement.id;"), json("name"));
    // Two characters inside the text: the field was empty, so it is emptied and typed anew.
    ASSERT_TRUE(drop("window.__drop.keys = ['e', ' '];"));
    ASSERT_TRUE(app.type("hello world"));
    EXPECT_EQ(value(), json("hello world"));
    // The last key of a combination list, and the last character of a text: pressed again.
    ASSERT_TRUE(drop("window.__drop.keys = ['Backspace'];"));
    ASSERT_TRUE(app.key("ctrl+a BackSpace"));
    EXPECT_EQ(value(), json(""));
    ASSERT_TRUE(drop("window.__drop.keys = ['e'];"));
    ASSERT_TRUE(app.type("Orvane"));
    EXPECT_TRUE(app.wait_text("Echo: Orvane")) << app.page_text();
    EXPECT_EQ(app.eval("return window.__drop.keys.length + window.__drop.press;"), json(0));
    EXPECT_TRUE(app.stop()) << app.log_text();
}

}  // namespace
