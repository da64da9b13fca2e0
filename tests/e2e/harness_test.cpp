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

}  // namespace
