// Session counters from a real SQLite snapshot database, read-only.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>

#include "core/executor.hpp"
#include "support/temp_dir.hpp"
#include "sync/stats.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ov::sync;

// Builds a snapshot database from `sql`. SQLite creates the file but not its folders, so they are
// made first. A failed ASSERT here leaves only this helper, and the test goes on.
void make_db(const fs::path& file, const char* sql) {
    fs::create_directories(file.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // Closed before the test loads the file, so the helper leaves no connection open on it.
    sqlite3_close(db);
}

class Stats : public ::testing::Test {
protected:
    std::expected<SnapDbStats, foundation::Error> load(const std::string& name) {
        return core::executor::block_on(load_sync_stats(folder_, name));
    }
    testutil::TempDir dir_;
    // Only a path: the fixture never creates this folder, which the check for an absent session
    // relies on. It is built from dir_, so it must be declared after it.
    fs::path folder_ = dir_.path() / "sync" / "~private-orv";
    core::executor::Runtime rt_{{.worker_threads = 1}};
    core::executor::Runtime::EnterGuard guard_{rt_.enter()};
};

TEST_F(Stats, ReadsTheFirstRow) {
    make_db(folder_ / "s1" / "snap.db",
            "CREATE TABLE sync_snapmeta_table (path_synced INTEGER, byte_synced INTEGER, other TEXT);"
            "INSERT INTO sync_snapmeta_table VALUES (3, 300, 'x'); INSERT INTO sync_snapmeta_table VALUES (4, 400, 'y');");
    auto r = load("s1");
    ASSERT_TRUE(r) << r.error().long_form();
    // The first row alone counts: not the last (4, 400) and not the sum (7, 700).
    EXPECT_EQ(*r, (SnapDbStats{3, 300}));
}

TEST_F(Stats, FailuresAndNothingIsCreated) {
    // Must come before the first make_db, which creates the "sync" folder whose absence is checked
    // below.
    auto missing = load("absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "Failed to connect to snap.db[" + (folder_ / "absent" / "snap.db").string() + "]");
    EXPECT_NE(missing.error().cause(), nullptr);
    EXPECT_FALSE(fs::exists(dir_.path() / "sync"));

    make_db(folder_ / "empty" / "snap.db", "CREATE TABLE sync_snapmeta_table (path_synced INTEGER, byte_synced INTEGER);");
    make_db(folder_ / "notable" / "snap.db", "CREATE TABLE other (x INTEGER);");
    make_db(folder_ / "text" / "snap.db",
            "CREATE TABLE sync_snapmeta_table (path_synced TEXT, byte_synced INTEGER); INSERT INTO sync_snapmeta_table VALUES ('a', 1);");
    // No row, no table and a text value in path_synced all end in the same message.
    for (auto name : {"empty", "notable", "text"}) {
        auto r = load(name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().display(), "Failed to get metadata from snap.db") << name;
        EXPECT_NE(r.error().cause(), nullptr);
    }
    // Not a database at all.
    fs::create_directories(folder_ / "junk");
    { std::ofstream(folder_ / "junk" / "snap.db") << "not a database, certainly not one"; }
    auto junk = load("junk");
    ASSERT_FALSE(junk);
    // This prefix fits both messages above, so the step that rejects the file is left open.
    EXPECT_TRUE(junk.error().display().starts_with("Failed to")) << junk.error().display();
}

}  // namespace
