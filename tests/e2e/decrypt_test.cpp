// Encrypted files of downloads in the real window: envelopes on the server downloaded through the
// new-download form, fast and paced; the downloaded copies listed in the monitor and decrypted with a
// typed passphrase where they were saved, the server's originals untouched; a wrong passphrase shows
// each file's failure; with "delete the encrypted files afterwards" only the downloaded envelopes go.
#include <map>

#include <gtest/gtest.h>

#include "e2e/frontend_support.hpp"
#include "support/envelope_writer.hpp"

namespace {

using namespace fe;

constexpr const char* kPassphrase = "open sesame 7";

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// "Decrypt…" in the monitor, the passphrase typed, "delete afterwards" ticked when asked, submitted.
bool decrypt_with(App& app, const std::string& passphrase, bool delete_afterwards = false) {
    if (!(click_in_view(app, ".monitor .decrypt-open") && app.wait_for(dlg("[name=passphrase]")) &&
          fill(app, dlg("[name=passphrase]"), passphrase)))
        return false;
    if (delete_afterwards && !(app.click(dlg("[name=delete_after_decryption]")) &&
                               eventually([&] {
                                   return app.eval("return document.querySelector('dialog[open] "
                                                   "[name=delete_after_decryption]').checked;") == json(true);
                               })))
        return false;
    return submit_dialog(app);
}

// A download through the new-download form: the remote paths typed one per line, saved to the
// download folder. Answers the new transfer's uuid once it shows in the list.
std::string download(App& app, const std::vector<std::string>& sources) {
    const std::string before = newest_uuid(app);
    if (!app.click("button[aria-label='New download']") || !app.wait_for(dlg("[name=sources]"))) return {};
    if (!fill(app, dlg("[name=sources]"), sources.front())) return {};
    for (std::size_t i = 1; i < sources.size(); ++i)
        if (!(app.key("Return") && app.type(sources[i]))) return {};
    if (!submit_dialog(app)) return {};
    std::string uuid;
    return eventually([&] { return !(uuid = newest_uuid(app)).empty() && uuid != before; }) ? uuid : std::string();
}

// Opens the transfer's monitor from its row once it completed.
::testing::AssertionResult completed_and_open(App& app, const std::string& uuid) {
    if (!wait_status(app, uuid, "completed")) return ::testing::AssertionFailure() << row_state(app, uuid).dump();
    if (!app.click(row(uuid) + " .row-title") || !app.wait_for(".monitor"))
        return ::testing::AssertionFailure() << "no monitor for " << uuid;
    return ::testing::AssertionSuccess();
}

TEST(DecryptView, DownloadedEnvelopesAreDecryptedWhereTheyWereSavedAndTheServersOriginalsStayAsTheyWere) {
    App app;
    const fs::path server = app.root() / "srv";
    app.options.env.push_back("TRANSFERD_REMOTE_ROOT=" + server.string());
    envelope::Spec spec;
    spec.passphrase = kPassphrase;
    const std::string alpha = "alpha secret";
    const std::string bravo = std::string(300, 'b');
    const std::string charlie = std::string(400000, 'c') + "charlie secret";
    const fs::path box = server / "box";
    fs::create_directories(box);
    envelope::write_file((box / "a.txt.orvane-env").string(), envelope::make(spec, alpha));
    envelope::write_file((box / "b.txt.orvane-env").string(), envelope::make(spec, bravo));
    envelope::write_file((box / "c.txt.orvane-env").string(), envelope::make(spec, charlie));
    std::map<std::string, std::string> originals;
    for (const char* name : {"a.txt.orvane-env", "b.txt.orvane-env", "c.txt.orvane-env"}) originals[name] = read_all(box / name);
    auto server_untouched = [&]() -> ::testing::AssertionResult {
        for (const auto& [name, bytes] : originals)
            if (read_all(box / name) != bytes) return ::testing::AssertionFailure() << name << " changed on the server";
        for (const auto& e : fs::directory_iterator(box))
            if (!originals.count(e.path().filename().string()))
                return ::testing::AssertionFailure() << e.path() << " appeared on the server";
        return ::testing::AssertionSuccess();
    };

    ASSERT_TRUE(opened(app));
    const fs::path downloads = app.root() / "home" / "Downloads";
    fs::create_directories(downloads);
    ASSERT_TRUE(add_local_account(app));
    ASSERT_TRUE(go(app, "/"));

    // Two small envelopes, copied at full speed: each still gets its progress report, so the
    // transfer is marked and the monitor offers their decryption.
    const std::string fast = download(app, {"/box/a.txt.orvane-env", "/box/b.txt.orvane-env"});
    ASSERT_FALSE(fast.empty()) << app.page_text();
    ASSERT_TRUE(completed_and_open(app, fast));
    ASSERT_TRUE(text_is(app, ".monitor .encrypted", "2 encrypted files.")) << text_of(app, ".monitor");
    EXPECT_EQ(read_all(downloads / "a.txt.orvane-env"), originals["a.txt.orvane-env"]);

    // A wrong passphrase: the task finishes with both files failed, each failure shown; nothing is
    // written anywhere.
    ASSERT_TRUE(decrypt_with(app, "not it"));
    EXPECT_TRUE(text_is(app, ".monitor .decrypt-progress", "Decryption finished: 0 decrypted, 2 failed."))
        << text_of(app, ".monitor");
    EXPECT_TRUE(app.wait_for(".monitor .decrypt-progress .inline-error"));
    EXPECT_NE(text_of(app, ".monitor .decrypt-progress").find((downloads / "a.txt.orvane-env").string()), std::string::npos)
        << text_of(app, ".monitor .decrypt-progress");
    EXPECT_FALSE(fs::exists(downloads / "a.txt"));

    // The right one, deleting the encrypted files afterwards: the plain files land beside the
    // downloaded copies, which go; the server's envelopes stay byte for byte.
    ASSERT_TRUE(decrypt_with(app, kPassphrase, true));
    EXPECT_TRUE(text_is(app, ".monitor .decrypt-progress", "Decryption finished: 2 decrypted, 0 failed."))
        << text_of(app, ".monitor");
    EXPECT_EQ(read_all(downloads / "a.txt"), alpha);
    EXPECT_EQ(read_all(downloads / "b.txt"), bravo);
    EXPECT_FALSE(fs::exists(downloads / "a.txt.orvane-env"));
    EXPECT_FALSE(fs::exists(downloads / "b.txt.orvane-env"));
    // With the envelopes gone the monitor no longer offers to decrypt them; the outcome stays shown.
    EXPECT_TRUE(text_is(app, ".monitor .encrypted", "No encrypted files found.")) << text_of(app, ".monitor");
    EXPECT_TRUE(app.wait_gone(".monitor .decrypt-open")) << text_of(app, ".monitor");
    EXPECT_TRUE(text_is(app, ".monitor .decrypt-progress", "Decryption finished: 2 decrypted, 0 failed."));
    EXPECT_TRUE(server_untouched());
    EXPECT_EQ(unlabelled(app), json::array());
    app.screenshot("transfers-decrypt");

    // A paced download (the download target rate set in the settings): marked while it runs too.
    ASSERT_TRUE(set_target_rate(app, "download", 2000));
    const auto saved = app.invoke("config");
    ASSERT_TRUE(saved);
    ASSERT_EQ((*saved)["bandwidth"]["download_target_kbps_enabled"], true);
    ASSERT_TRUE(go(app, "/"));
    const std::string slow = download(app, {"/box/c.txt.orvane-env"});
    ASSERT_FALSE(slow.empty()) << app.page_text();
    ASSERT_TRUE(completed_and_open(app, slow));
    ASSERT_TRUE(text_is(app, ".monitor .encrypted", "1 encrypted file.")) << text_of(app, ".monitor");
    ASSERT_TRUE(decrypt_with(app, kPassphrase));
    EXPECT_TRUE(text_is(app, ".monitor .decrypt-progress", "Decryption finished: 1 decrypted, 0 failed."))
        << text_of(app, ".monitor");
    EXPECT_EQ(read_all(downloads / "c.txt"), charlie);
    // Kept when not asked to delete.
    EXPECT_EQ(read_all(downloads / "c.txt.orvane-env"), originals["c.txt.orvane-env"]);
    EXPECT_TRUE(server_untouched());
    EXPECT_TRUE(app.stop()) << app.log_text();
}

}  // namespace
