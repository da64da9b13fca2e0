// The accounts view in the real window: an SSH account added through its form, its unknown host key
// accepted in the native dialog, its server browsed and a folder made there; a failing command shows
// the program's message.
#include <gtest/gtest.h>

#include <sstream>

#include "e2e/frontend_support.hpp"

namespace {

using namespace fe;

// The native question about an unknown host key, answered Yes (the dialog's last button).
bool accept_host_key() {
    const auto id = wait_window("Unknown SSH host");
    if (!id) return false;
    testutil::xdotool({"windowactivate", "--sync", *id});
    auto geo = testutil::xdotool({"getwindowgeometry", "--shell", *id});
    if (!geo) return false;
    int x = 0, y = 0, w = 0, h = 0;
    std::istringstream in(*geo);
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string k = line.substr(0, eq);
        const int v = std::atoi(line.c_str() + eq + 1);
        if (k == "X") x = v;
        if (k == "Y") y = v;
        if (k == "WIDTH") w = v;
        if (k == "HEIGHT") h = v;
    }
    // "Yes" sits in the lower right corner.
    testutil::xdotool({"mousemove", "--sync", std::to_string(x + w - 40), std::to_string(y + h - 24), "click", "1"});
    return window_gone("Unknown SSH host");
}

TEST(AccountsView, AnSshAccountIsAddedItsHostKeyAcceptedItsServerBrowsedAndAFolderMade) {
    testutil::DirqSshd server(DIRQ_STANDIN);
    App app;
    ASSERT_TRUE(opened(app));
    ASSERT_TRUE(go(app, "/accounts"));
    EXPECT_TRUE(app.wait_text("No accounts yet."));
    app.screenshot("accounts-empty");

    // The form: kind stays "Transfer server (SSH)".
    ASSERT_TRUE(app.click(".view-accounts .toolbar button.primary"));
    ASSERT_TRUE(fill(app, dlg("[name=name]"), "Test server"));
    ASSERT_TRUE(fill(app, dlg("[name=url]"), "127.0.0.1"));
    ASSERT_TRUE(fill(app, dlg("[name=username]"), testutil::Sshd::user()));
    ASSERT_TRUE(fill(app, dlg("[name=ssh_port]"), std::to_string(server.port())));
    ASSERT_TRUE(fill(app, dlg("[name=private_key_file]"), server.keys().client_key.string()));
    app.screenshot("accounts-form");
    ASSERT_TRUE(app.key("Return"));
    ASSERT_TRUE(app.wait_gone("dialog[open]")) << app.page_text();
    ASSERT_TRUE(app.wait_for(".account"));
    EXPECT_TRUE(text_is(app, ".account", "Test server"));
    EXPECT_TRUE(text_is(app, ".account", ":" + std::to_string(server.port())));

    // Browsing asks about the host key once; the listing of a folder follows.
    const fs::path root = server.folder() / "remote";
    fs::create_directories(root / "existing");
    make_file(root / "note.txt", 1234);
    ASSERT_TRUE(app.click(".account button.primary"));
    ASSERT_TRUE(accept_host_key());
    ASSERT_TRUE(app.wait_for(".browser .file-table"));
    ASSERT_TRUE(fill(app, ".browser .go-path", root.string()));
    ASSERT_TRUE(app.key("Return"));
    ASSERT_TRUE(text_is(app, ".browser .file-table", "note.txt")) << app.page_text();
    EXPECT_TRUE(text_is(app, ".browser .file-table", "existing"));

    // A new folder through its dialog.
    ASSERT_TRUE(app.click(".browser .new-folder"));
    ASSERT_TRUE(fill(app, dlg("[name=folder]"), "made-here"));
    ASSERT_TRUE(app.key("Return"));
    ASSERT_TRUE(app.wait_gone("dialog[open]")) << app.page_text();
    EXPECT_TRUE(text_is(app, ".browser .file-table", "made-here"));
    EXPECT_TRUE(fs::is_directory(root / "made-here"));
    app.screenshot("accounts-browse");

    // A failing action shows the program's text: a folder that exists already.
    ASSERT_TRUE(app.click(".browser .new-folder"));
    ASSERT_TRUE(fill(app, dlg("[name=folder]"), "existing"));
    ASSERT_TRUE(app.key("Return"));
    EXPECT_TRUE(text_is(app, dlg(".inline-error"), "Requested action failed")) << text_of(app, "dialog[open]");
    ASSERT_TRUE(app.key("Escape"));
    EXPECT_TRUE(app.wait_gone("dialog[open]"));
    EXPECT_TRUE(app.stop()) << app.log_text();
}

}  // namespace
