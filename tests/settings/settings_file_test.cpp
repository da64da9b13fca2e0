/*
 * Checks settings writes against real files, mostly in a temporary folder. The first group calls
 * SettingsFile directly: a section write reads the document, sets one top-level member and
 * replaces the file by way of a ".tmp" folder beside it, so the tests look at exact bytes, error
 * chains and what remains in the folder. The store group queues updates on SettingsStore under an
 * entered runtime; a completion yields true once its write is done and false when the write failed
 * or was dropped. The last test provokes the same failures at both levels and looks for them in
 * the captured log.
 */
#include "settings/settings_file.hpp"
#include "settings/settings_store.hpp"

#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

using testutil::TempDir;
inline std::string slurp(const fs::path& p) { return testutil::read_file(p); }
using nlohmann::json;
using settings::SettingsError;
using settings::SettingsFile;
using settings::SettingsStore;

namespace {



// The folder must already exist, since a stream does not create one and a failed open goes
// unreported here. The stream closes on return, so the code under test finds the whole text on
// disk.
void put(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Gives bare names in directory order, which is unspecified, so a caller expecting more than one
// would have to sort first.
std::vector<std::string> temp_leftovers(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) {
        auto name = e.path().filename().string();
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        if (name.rfind(".tmp", 0) == 0) out.push_back(name);
    }
    return out;
}

}  // namespace

TEST(SettingsFile, WritesSortedTwoSpaceLayoutWithoutFinalNewline) {
    TempDir dir;
    fs::path file = dir.path() / "settings.json";
    // Members are given out of order at both depths ("setup_done" before "allowlist", "b" before
    // "a"), so the expected text below proves the sorting.
    ASSERT_TRUE(SettingsFile::write_section(file, "settings", json{{"setup_done", false}, {"allowlist", json::array()},
                                                                   {"bandwidth", {{"b", 1}, {"a", json::object()}}}}));
    // Written second, yet "accounts" must come first in the file: the order follows the names, not
    // the calls.
    ASSERT_TRUE(SettingsFile::write_section(file, "accounts", json::array({json{{"id", "x"}}})));
    EXPECT_EQ(slurp(file),
              "{\n"
              "  \"accounts\": [\n"
              "    {\n"
              "      \"id\": \"x\"\n"
              "    }\n"
              "  ],\n"
              "  \"settings\": {\n"
              "    \"allowlist\": [],\n"
              "    \"bandwidth\": {\n"
              "      \"a\": {},\n"
              "      \"b\": 1\n"
              "    },\n"
              "    \"setup_done\": false\n"
              "  }\n"
              "}");
}

TEST(SettingsFile, MissingFileAndFolderAreCreatedWithOnlyTheWrittenMember) {
    TempDir dir;
    // Neither "a" nor "b" exists yet, so the write has to create two levels of folders.
    fs::path file = dir.path() / "a" / "b" / "settings.json";
    ASSERT_TRUE(SettingsFile::write_section(file, "settings", json{{"k", 1}}));
    auto doc = SettingsFile::read(file);
    ASSERT_TRUE(doc);
    EXPECT_EQ(*doc, (json{{"settings", {{"k", 1}}}}));
}

TEST(SettingsFile, OtherMembersAreKept) {
    TempDir dir;
    fs::path file = dir.path() / "settings.json";
    put(file, R"({"extra": {"keep": [1, 2]}, "accounts": [1], "settings": {"old": true}})");
    ASSERT_TRUE(SettingsFile::write_section(file, "settings", json{{"new", 1}}));
    auto doc = SettingsFile::read(file);
    ASSERT_TRUE(doc);
    // The section is replaced whole, not merged: "old" is gone, while "extra" and "accounts" come
    // through the rewrite unchanged.
    EXPECT_EQ(*doc, (json{{"extra", {{"keep", {1, 2}}}}, {"accounts", {1}}, {"settings", {{"new", 1}}}}));
}

TEST(SettingsFile, NonObjectDocumentsReadAsEmpty) {
    TempDir dir;
    fs::path file = dir.path() / "settings.json";
    // All of these are valid JSON, so they must not count as parse errors; they just hold no
    // members to keep.
    for (std::string_view text : {"[]", "42", "\"x\"", "null", "true"}) {
        put(file, text);
        auto doc = SettingsFile::read(file);
        ASSERT_TRUE(doc) << text;
        EXPECT_EQ(*doc, json::object()) << text;
        ASSERT_TRUE(SettingsFile::write_section(file, "accounts", json::array()));
        EXPECT_EQ(*SettingsFile::read(file), (json{{"accounts", json::array()}})) << text;
    }
}

TEST(SettingsFile, ReadErrorsNameThePath) {
    TempDir dir;
    fs::path missing = dir.path() / "none.json";
    auto r = SettingsFile::read(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SettingsError::Kind::OpenFile);
    EXPECT_EQ(r.error().display(), "Failed to open file: " + missing.string());

    fs::path bad = dir.path() / "bad.json";
    // A complete object followed by more text: the parser has to reach the end of the file, not
    // stop after the first value.
    put(bad, "{\"a\": 1} trailing");
    r = SettingsFile::read(bad);
    ASSERT_FALSE(r);
    // An unreadable file gives the same display text, so the kind and the cause are what tell a
    // parse failure.
    EXPECT_EQ(r.error().kind(), SettingsError::Kind::Parse);
    EXPECT_EQ(r.error().display(), "Failed to read file: " + bad.string());
    ASSERT_NE(r.error().cause(), nullptr);
}

TEST(SettingsFile, UnparsableFileIsMovedAsideBeforeTheWrite) {
    TempDir dir;
    fs::path file = dir.path() / "settings.json";
    const std::string broken = "{\"accounts\": [{\"id\": \"keep-me\"}], oops";
    put(file, broken);
    ASSERT_TRUE(SettingsFile::write_section(file, "settings", json{{"k", 1}}));
    // Nothing is salvaged from the broken text: the new document starts empty, and the old
    // accounts live on only in the backup checked below.
    EXPECT_EQ(*SettingsFile::read(file), (json{{"settings", {{"k", 1}}}}));
    std::vector<fs::path> backups;
    for (auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().rfind("settings.json.corrupt-", 0) == 0) backups.push_back(e.path());
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(slurp(backups[0]), broken);
}

TEST(SettingsFile, UnreadableFileFailsTheWriteAndIsLeftAlone) {
    TempDir dir;
    // A directory in place of the file opens but cannot be read.
    fs::path file = dir.path() / "settings.json";
    fs::create_directories(file / "inside");
    // Unlike broken JSON, a failed read must stop the write: the contents are unknown, and going
    // on would replace them with a document holding only this section.
    auto r = SettingsFile::write_section(file, "settings", json{{"k", 1}});
    ASSERT_FALSE(r);
    auto chain = r.error().chain();
    // The chain runs from the outermost message inwards. Deeper causes may follow, so only a
    // minimum length is required, which also guards the indexing below.
    ASSERT_GE(chain.size(), 3u);
    EXPECT_EQ(chain[0], "Failed to update settings settings");
    EXPECT_EQ(chain[1], "Failed to write settings to file " + file.string());
    EXPECT_EQ(chain[2], "Failed to read file: " + file.string());
    EXPECT_TRUE(fs::is_directory(file / "inside"));
    EXPECT_TRUE(temp_leftovers(dir.path()).empty());
}

TEST(SettingsFile, FailedReplaceLeavesNoTemporaryFolder) {
    TempDir dir;
    fs::path target = dir.path() / "settings.json";
    fs::create_directories(target / "occupied");  // rename over a non-empty folder fails
    // Calling replace directly skips the read that would fail first on a folder, so the error
    // comes from the rename itself.
    auto r = SettingsFile::replace(target, "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SettingsError::Kind::Replace);
    EXPECT_EQ(r.error().display(), "Failed to replace settings file");
    EXPECT_TRUE(temp_leftovers(dir.path()).empty());
}

TEST(SettingsFile, ReplaceOverwritesLongerContentWhole) {
    TempDir dir;
    fs::path target = dir.path() / "settings.json";
    // Longer than the new text on purpose: writing "{}" over it in place without truncating would
    // leave 4094 old characters behind it.
    put(target, std::string(4096, 'x'));
    ASSERT_TRUE(SettingsFile::replace(target, "{}"));
    EXPECT_EQ(slurp(target), "{}");
    EXPECT_TRUE(temp_leftovers(dir.path()).empty());
}

TEST(SettingsFile, ExistingTemporaryFolderNameIsSkipped) {
    TempDir dir;
    fs::path target = dir.path() / "settings.json";
    fs::create_directories(dir.path() / ".tmpAAAAAA");
    std::vector<std::string> names{"AAAAAA", "BBBBBB"};
    std::size_t next = 0;
    // The generator supplies the part after ".tmp". The first draw hits the existing folder, the
    // second is free; a third would run past the end of the vector.
    ASSERT_TRUE(SettingsFile::replace_with(target, "{}", [&] { return names[next++]; }));
    EXPECT_EQ(next, 2u);
    EXPECT_EQ(slurp(target), "{}");
    // Only the folder made by this call is removed; the one that was there before is not its own
    // and stays.
    EXPECT_EQ(temp_leftovers(dir.path()), std::vector<std::string>{".tmpAAAAAA"});
}

TEST(SettingsFile, GivesUpWhenEveryTemporaryNameExists) {
    TempDir dir;
    fs::path target = dir.path() / "settings.json";
    fs::create_directories(dir.path() / ".tmpAAAAAA");
    int draws = 0;
    // The same taken name comes back on each draw, so only the limit on attempts can end the loop.
    auto r = SettingsFile::replace_with(target, "{}", [&] {
        ++draws;
        return std::string("AAAAAA");
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(draws, 65536);
    EXPECT_EQ(r.error().display(), "Failed to create temp directory in " + dir.path().string());
    EXPECT_FALSE(fs::exists(target));
}

TEST(SettingsFile, PathWithoutParentFails) {
    // A bare file name has an empty parent path, which is an error and is not taken to mean the
    // working directory.
    auto r = SettingsFile::replace("settings.json", "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Failed to find parent directory settings.json");
}

// ---- the store ----

TEST(SettingsStore, BackToBackUpdatesKeepBothMembersInOrder) {
    core::executor::Runtime rt({.worker_threads = 2});
    auto g = rt.enter();
    TempDir dir;
    fs::path file = dir.path() / "cfg" / "settings.json";
    // The store is given a function that yields the path. It captures a copy, so it does not
    // depend on the local variable's lifetime.
    auto store = SettingsStore::create([file] { return file; });
    std::vector<settings::Completion> waits;
    for (int i = 0; i < 20; ++i) waits.push_back(store->update("settings", json{{"n", i}}));
    waits.push_back(store->update("accounts", json::array({"a"})));
    // Completions of updates that a later one overwrites must come true as well.
    for (auto& w : waits) EXPECT_TRUE(core::executor::block_on(w.wait()));
    // The value 19 is from the last of the 20 updates, so order was kept, and the "accounts" write
    // that followed did not lose it.
    EXPECT_EQ(*SettingsFile::read(file), (json{{"accounts", {"a"}}, {"settings", {{"n", 19}}}}));
    EXPECT_TRUE(temp_leftovers(file.parent_path()).empty());
}

TEST(SettingsStore, FailedWriteClosesTheCompletion) {
    core::executor::Runtime rt({.worker_threads = 2});
    auto g = rt.enter();
    TempDir dir;
    fs::path file = dir.path() / "settings.json";
    fs::create_directories(file / "occupied");
    auto store = SettingsStore::create([file] { return file; });
    // The failure must end the wait with false; a completion left open would hang the test here.
    EXPECT_FALSE(core::executor::block_on(store->update("settings", json::object()).wait()));
    EXPECT_TRUE(temp_leftovers(dir.path()).empty());
}

TEST(SettingsStore, UpdateAfterCloseFindsTheChannelClosed) {
    core::executor::Runtime rt({.worker_threads = 2});
    auto g = rt.enter();
    TempDir dir;
    fs::path file = dir.path() / "settings.json";
    auto store = SettingsStore::create([file] { return file; });
    auto first = store->update("settings", json{{"a", 1}});
    // Closing refuses new updates but does not discard the queue, hence the different results of
    // the two completions below.
    store->close();
    auto late = store->update("settings", json{{"a", 2}});
    EXPECT_TRUE(core::executor::block_on(first.wait()));  // queued before the close: still written
    EXPECT_FALSE(core::executor::block_on(late.wait()));
    EXPECT_EQ(*SettingsFile::read(file), (json{{"settings", {{"a", 1}}}}));
}

TEST(SettingsStore, DrainWritesEverythingQueuedSoADeletedFileStaysDeleted) {
    core::executor::Runtime rt({.worker_threads = 2});
    auto g = rt.enter();
    TempDir dir;
    fs::path file = dir.path() / "settings.json";
    auto store = SettingsStore::create([file] { return file; });
    // The completions are dropped at once, which must not cancel the writes they stand for.
    for (int i = 0; i < 50; ++i) (void)store->update("settings", json{{"n", i}});
    // Nothing is awaited: the drain alone must cover every queued write.
    core::executor::block_on(store->close_and_drain());
    EXPECT_EQ(*SettingsFile::read(file), (json{{"settings", {{"n", 49}}}}));
    // Removed only after the drain: a write still pending at this point would bring the file back.
    fs::remove(file);
    // A later update is dropped: its completion ends without a write.
    auto late = store->update("settings", json{{"n", 50}});
    EXPECT_FALSE(core::executor::block_on(late.wait()));
    EXPECT_FALSE(fs::exists(file));
}

TEST(SettingsFile, TextStaysUtf8) {
    TempDir dir;
    fs::path file = dir.path() / "settings.json";
    ASSERT_TRUE(SettingsFile::write_section(file, "settings", json{{"download_dir", "/home/é/下载"}}));
    EXPECT_EQ(slurp(file), "{\n  \"settings\": {\n    \"download_dir\": \"/home/é/下载\"\n  }\n}");
}

// ---- log lines ----
#include "telemetry/capture.hpp"
#include <nlohmann/json.hpp>

TEST(SettingsLog, BackupAndFailuresAreLogged) {
    // Set up before the first write, because the backup warning is logged during that call.
    telemetry::LogCapture capture(telemetry::Level::Warn);
    core::executor::Runtime rt({.worker_threads = 2});
    auto g = rt.enter();
    TempDir dir;
    fs::path file = dir.path() / "settings.json";
    put(file, "{broken");
    ASSERT_TRUE(SettingsFile::write_section(file, "settings", json::object()));
    EXPECT_TRUE(capture.contains("settings::settings_store"));
    // Only the start of the backup path is compared, with its opening quote but no closing one, as
    // the name goes on after "corrupt-".
    EXPECT_TRUE(capture.contains("backup=\"" + (dir.path() / "settings.json.corrupt-").string()));

    fs::path blocked = dir.path() / "blocked.json";
    fs::create_directories(blocked / "occupied");
    auto store = SettingsStore::create([blocked] { return blocked; });
    // The log checks after this wait rely on the failure being logged before the completion ends.
    EXPECT_FALSE(core::executor::block_on(store->update("settings", json::object()).wait()));
    EXPECT_TRUE(capture.contains("Failed to update settings settings"));
    // The inner cause must be logged along with the outer message, and its path ties the line to
    // this store's file.
    EXPECT_TRUE(capture.contains("Failed to read file: " + blocked.string()));
    store->close();
    EXPECT_FALSE(core::executor::block_on(store->update("accounts", json::array()).wait()));
    EXPECT_TRUE(capture.contains("Failed to update settings file: channel closed"));
}
