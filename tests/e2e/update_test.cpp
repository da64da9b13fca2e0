// The updater's status reaches a page that listens late: the start-up check finds a release before the
// page listens, and the page's check_update announces the found release again without asking the
// update service a second time; after an installation the same holds for "updated".
#include <gtest/gtest.h>

#include "e2e/e2e_harness.hpp"

namespace {

using namespace e2e;

constexpr const char* kManifest = "/check/desktop/stable/linux/latest.json";

std::size_t manifest_requests(App& app) {
    std::size_t n = 0;
    for (const auto& r : app.update_server().journal()) n += r.value("path", "") == kManifest;
    return n;
}

TEST(UpdaterStatus, CheckUpdateAnnouncesAFoundAndAnUpdatedStatusAgainToALateListener) {
    auto& desk = Desktop::get();
    ASSERT_TRUE(desk.ok()) << desk.problem();
    App app;
    app.options.frontend_dir = fs::path(OV_SOURCE_DIR) / "tests" / "e2e" / "data" / "page";
    app.options.update_server = true;
    const std::string image = std::string("\x7f" "ELF new image ") + std::string(300000, 'x');
    app.publish_release("9.9.9", image, "Better");
    ASSERT_TRUE(app.start()) << app.log_text();

    // The start-up check has announced the release before the page listened.
    ASSERT_TRUE(app.wait_log("Auto updater found new release: 9.9.9")) << app.log_text();
    EXPECT_EQ(manifest_requests(app), 1u);
    ASSERT_TRUE(app.click("#check"));
    EXPECT_TRUE(app.wait_text("update_found 9.9.9")) << app.page_text();
    EXPECT_EQ(manifest_requests(app), 1u);
    app.screenshot("update-found");

    // Installed: a page loaded afterwards hears "updated" again when it asks.
    ASSERT_TRUE(app.click("#install"));
    ASSERT_TRUE(app.wait_text("updated")) << app.page_text() << app.log_text();
    EXPECT_EQ(testutil::read_file(app.appimage()), image);
    ASSERT_TRUE(app.eval("location.reload(); return true;"));
    ASSERT_TRUE(eventually([&] { return app.eval("return document.readyState;") == json("complete") &&
                                        app.page_text().find("updated") == std::string::npos; }));
    ASSERT_TRUE(app.click("#check"));
    EXPECT_TRUE(app.wait_text("updated")) << app.page_text();
    EXPECT_EQ(manifest_requests(app), 1u);
    EXPECT_TRUE(app.stop()) << app.log_text();
}

}  // namespace
