// Encrypted files of a download in the real window: the download typed into the new-download form, its
// encrypted files listed in the monitor, decrypted with a typed passphrase and the progress followed
// until the summary; a wrong passphrase shows the file's failure.
#include <gtest/gtest.h>

#include "e2e/frontend_support.hpp"
#include "support/envelope_writer.hpp"

namespace {

using namespace fe;

constexpr const char* kPassphrase = "open sesame 7";

bool decrypt_with(App& app, const std::string& passphrase) {
    return click_in_view(app, ".monitor .decrypt-open") && app.wait_for(dlg("[name=passphrase]")) &&
           fill(app, dlg("[name=passphrase]"), passphrase) && app.key("Return") && app.wait_gone("dialog[open]");
}

TEST(DecryptView, ADownloadsEncryptedFilesAreDecryptedWithATypedPassphrase) {
    App app;
    // The stand-in daemon reports a download's files by their remote paths, which the program looks for
    // on disk: with the file system's root as the remote root they are the "remote" originals.
    const fs::path remote_root = app.root() / "srv";
    envelope::Spec spec;
    const std::string alpha = std::string(100000, 'a') + "alpha secret";
    spec.passphrase = kPassphrase;
    fs::create_directories(remote_root / "box");
    envelope::write_file((remote_root / "box" / "a.txt.orvane-env").string(), envelope::make(spec, alpha));
    envelope::write_file((remote_root / "box" / "b.txt.orvane-env").string(), envelope::make(spec, std::string(100000, 'b')));
    app.options.env.push_back("TRANSFERD_REMOTE_ROOT=/");
    ASSERT_TRUE(opened(app));
    const fs::path downloads = app.root() / "home" / "Downloads";
    fs::create_directories(downloads);
    // Paced, so the daemon reports the files while they move and the transfer gets its encrypted mark.
    ASSERT_TRUE(seed_settings(app, [&](json& s) {
        s["download_dir"] = downloads.string();
        s["bandwidth"]["download_target_kbps_enabled"] = true;
        s["bandwidth"]["download_target_kbps"] = 2000;
    }));
    ASSERT_FALSE(seed_account(app, {{"name", "Local"}, {"url", "localhost"}, {"username", "user"}, {"password", "pw"},
                                    {"type", "vsrv_ssh"}})
                     .empty());

    ASSERT_TRUE(app.click("button[aria-label='New download']"));
    ASSERT_TRUE(app.wait_for(dlg("[name=sources]")));
    ASSERT_TRUE(fill(app, dlg("[name=sources]"), (remote_root / "box" / "a.txt.orvane-env").string()));
    ASSERT_TRUE(app.key("Return"));
    ASSERT_TRUE(app.type((remote_root / "box" / "b.txt.orvane-env").string()));
    ASSERT_TRUE(app.click(dlg("button[type=submit]")));
    ASSERT_TRUE(app.wait_gone("dialog[open]")) << app.page_text();
    std::string uuid;
    ASSERT_TRUE(eventually([&] { return !(uuid = newest_uuid(app)).empty(); }));
    const std::string row = ".trow[data-uuid=\"" + uuid + "\"]";
    ASSERT_TRUE(app.wait_for(row + "[data-status=\"completed\"]", std::chrono::seconds(60))) << row_state(app, uuid).dump();
    ASSERT_TRUE(app.click(row + " .row-title"));
    ASSERT_TRUE(text_is(app, ".monitor .encrypted", "2 encrypted files.")) << text_of(app, ".monitor");

    // A wrong passphrase: the task finishes with both files failed, each failure shown.
    app.record_events({"zelmora-orvane://decrypt-task-info"});
    ASSERT_TRUE(decrypt_with(app, "not it"));
    EXPECT_TRUE(text_is(app, ".monitor .decrypt-progress", "Decryption finished: 0 decrypted, 2 failed."))
        << text_of(app, ".monitor");
    EXPECT_TRUE(app.wait_for(".monitor .decrypt-progress .inline-error"));

    ASSERT_TRUE(decrypt_with(app, kPassphrase));
    EXPECT_TRUE(text_is(app, ".monitor .decrypt-progress", "Decryption finished: 2 decrypted, 0 failed."))
        << text_of(app, ".monitor");
    EXPECT_TRUE(app.wait_event("zelmora-orvane://decrypt-task-info",
                               [](const json& p) { return p.value("event_type", "") == "task_complete"; }));
    std::ifstream in(remote_root / "box" / "a.txt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), alpha);
    EXPECT_EQ(unlabelled(app), json::array());
    app.screenshot("transfers-decrypt");
    EXPECT_TRUE(app.stop()) << app.log_text();
}

}  // namespace
