/*
 * Drives the SQLite layer through its public calls: migrations, opening with the in-memory
 * fallback, the connection pool and the key-value functions. Tests that work on a file open it in
 * a temporary folder, act on it, close the database and then inspect what is left with a separate
 * SQLite handle or as raw bytes. The close has to come first, because it brings the file to rest
 * and removes the WAL companions. db::DATABASE_FALLBACK is shared by the whole process and stays
 * true once set, so its first state is tested in a child process. Threaded pool tests wait for an
 * observed state before each next step.
 */
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include "core/executor.hpp"
#include "db/db.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/thread_wait.hpp"

using namespace std::chrono_literals;
using testutil::TempDir;

namespace {

// Looks at a database file directly, outside the component under test.
class RawDb {
public:
    // Opened without the create flag, so a missing file is a failure instead of a new empty
    // database. ADD_FAILURE is used because the ASSERT macros return from the function, which a
    // constructor does not allow.
    explicit RawDb(const std::filesystem::path& file) {
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) ADD_FAILURE() << "open";
    }
    // Closing matters beyond the memory: tests put this object in a block of its own so that the
    // file is at rest before the component opens it or its bytes are read.
    ~RawDb() { sqlite3_close_v2(db_); }
    // Every row, each column as text ("NULL" for null, lower-case hex for blobs).
    std::vector<std::vector<std::string>> query(const std::string& sql) {
        std::vector<std::vector<std::string>> rows;
        sqlite3_stmt* st = nullptr;
        // On a statement that does not compile, the failure is recorded and an empty result
        // returned, so the caller's comparison has something to work on.
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sqlite3_errmsg(db_);
            return rows;
        }
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                // The type is asked for before any value is fetched, since SQLite leaves it
                // undefined after a conversion. Null needs its own branch because the text call
                // returns a null pointer for it, which a string cannot be built from.
                if (sqlite3_column_type(st, i) == SQLITE_NULL) {
                    row.emplace_back("NULL");
                } else if (sqlite3_column_type(st, i) == SQLITE_BLOB) {
                    // An empty blob may come back as a null pointer, but its byte count is 0, so
                    // the loop below does not touch it.
                    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, i));
                    std::string hex;
                    for (int k = 0; k < sqlite3_column_bytes(st, i); ++k) {
                        static const char* d = "0123456789abcdef";
                        // High half first: 0xa5 gives 10, 'a', and then 5, '5'. The bytes are
                        // unsigned, so the shift cannot yield a negative index.
                        hex += d[p[k] >> 4];
                        hex += d[p[k] & 15];
                    }
                    row.push_back(hex);
                } else {
                    // Integers are converted to text by SQLite, which is why the expectations
                    // compare with "1" and not 1. The string copies the text, since the pointer is
                    // valid only until the next step or finalize.
                    row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
                }
            }
            rows.push_back(std::move(row));
        }
        sqlite3_finalize(st);
        return rows;
    }
    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) ADD_FAILURE() << err;
        // SQLite allocates the message, so it must be released with its own function; a null
        // pointer is accepted when there was no error.
        sqlite3_free(err);
    }

private:
    sqlite3* db_ = nullptr;
};

// In ascending order and as text, the form RawDb returns. Position i here belongs to position i of
// kDigests and of the description lists in the tests.
const std::vector<std::string> kVersions = {"20231128202310", "20231214005611", "20241207172711", "20260429034529"};

// SHA-384 of each migration text, computed apart from the program.
const std::vector<std::string> kDigests = {
    "3b5f7cfcddce8e90d32dac9f32f71c1046c53e1e0f81a336214fab482074efb49ed5ed6e77479a06de2d5772861be7d4",
    "3411a2258cbdf233563eb35a7cfb39fc40e08c88b5f5fcee5734d70fcd397f79cbc03131bd85ed1275d3b31477f732f9",
    "3688e487045f9f86399788f40885adcd4537bfe7ef310a79fa298bfa78d3d6bb21d2e98fc42fca7349e33702faf1ada1",
    "37868f41c348943f04647f3918716b94d5682eb0324087049b9d4b8f760be624e4d0075dd6f5e1fae3a6e1cb0c7025c3",
};

// Leaves out SQLite's internal tables, and sorts by name so the result can be compared with a
// fixed list.
std::string table_names_query() {
    return "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name";
}

// Sorted by version, so row i is migration i. The column list is spliced into the statement, which
// lets callers pass expressions as well as names.
std::string bookkeeping(const std::string& columns) {
    return "SELECT " + columns + " FROM " + std::string(db::MIGRATIONS_TABLE) + " ORDER BY version";
}

// A database file left by a normal first start, closed again.
std::filesystem::path make_migrated_file(const TempDir& dir) {
    // EXPECT is used here, not ASSERT, because the function returns a value. Closing with false
    // keeps the file.
    auto database = db::Database::open_blocking(dir.path());
    EXPECT_FALSE(database.is_fallback());
    database.close_blocking(false);
    return dir.path() / "orvane.db";
}

// False stands for two outcomes, a query that failed and a query that found no table. True means a
// connection of this pool sees the table.
bool has_kv_store(db::Pool& pool) {
    auto r = pool.with_connection([](db::Connection& c) {
        return c.fetch_optional("SELECT name FROM sqlite_schema WHERE name = ?", {db::Value{std::string("kv_store")}});
    });
    return r && r->has_value();
}

}  // namespace

// The checksum covers every byte of the text, so a line end changed from CR LF to LF would give
// another digest, and files migrated earlier would be refused as modified.
TEST(Migrations, TextsAreExactWithCrLfLineEnds) {
    const auto list = db::migrations();
    // Fatal on mismatch, because the loop indexes the expected lists by the size of this one.
    ASSERT_EQ(list.size(), 4u);
    const std::vector<std::string> descriptions = {"entries", "transfers", "kv store", "automation state"};
    // Lengths in bytes, with both characters of each line end counted.
    const std::vector<std::size_t> lengths = {105, 109, 103, 798};
    for (std::size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(list[i].version);
        EXPECT_EQ(std::to_string(list[i].version), kVersions[i]);
        EXPECT_EQ(list[i].description, descriptions[i]);
        EXPECT_EQ(list[i].sql.size(), lengths[i]);
        EXPECT_TRUE(list[i].sql.ends_with("\r\n"));
        for (std::size_t k = 0; k < list[i].sql.size(); ++k)
            if (list[i].sql[k] == '\n') {
                ASSERT_EQ(list[i].sql[k - 1], '\r') << "bare line feed at " << k;
            }
        const auto sum = db::checksum(list[i].sql);
        std::string hex;
        // Two digits per byte, with a leading zero where needed, so the 48 bytes of the digest
        // give 96 characters.
        for (auto b : sum) hex += fmt::format("{:02x}", b);
        EXPECT_EQ(hex, kDigests[i]);
    }
}

TEST(Database, FirstStartCreatesFileTablesAndBookkeeping) {
    TempDir dir;
    auto database = db::Database::open_blocking(dir.path());
    ASSERT_FALSE(database.is_fallback());
    EXPECT_EQ(database.file_path(), dir.path() / "orvane.db");
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "orvane.db"));

    // The connection settings as every pooled connection sees them.
    auto pragmas = database.pool()->with_connection([](db::Connection& c) -> std::expected<std::vector<std::string>, db::Error> {
        std::vector<std::string> out;
        // The order must match the expected list below.
        for (const char* p : {"PRAGMA journal_mode", "PRAGMA synchronous", "PRAGMA foreign_keys", "PRAGMA busy_timeout"}) {
            auto row = c.fetch_optional(p);
            if (!row) return std::unexpected(row.error());
            // The first dereference takes the result out of the expected, the second the row out
            // of the optional. The journal mode comes as text and the other three as integers,
            // hence the two branches.
            const auto& v = (**row).columns[0];
            out.push_back(std::holds_alternative<std::string>(v) ? std::get<std::string>(v)
                                                                 : std::to_string(std::get<std::int64_t>(v)));
        }
        return out;
    });
    ASSERT_TRUE(pragmas) << pragmas.error().display();
    // Synchronous 1 is NORMAL, foreign keys 1 is on, and the busy timeout is in milliseconds, so
    // 5000 is five seconds.
    EXPECT_EQ(*pragmas, (std::vector<std::string>{"wal", "1", "1", "5000"}));
    database.close_blocking(false);
    // A clean close leaves no WAL companions behind.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "orvane.db-wal"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "orvane.db-shm"));

    RawDb raw(dir.path() / "orvane.db");
    std::vector<std::vector<std::string>> tables = raw.query(table_names_query());
    EXPECT_EQ(tables, (std::vector<std::vector<std::string>>{{std::string(db::MIGRATIONS_TABLE)},
                                                             {"entries"},
                                                             {"file_sync_state"},
                                                             {"kv_store"},
                                                             {"package_download_state"},
                                                             {"transfers"}}));
    // The name pattern leaves out the indexes SQLite makes by itself for keys and unique columns.
    EXPECT_EQ(raw.query("SELECT name FROM sqlite_schema WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name"),
              (std::vector<std::vector<std::string>>{{"idx_file_sync_state_status"}, {"idx_package_download_state_status"}}));
    // Sorted by name the rows are entries, kv_store, transfers, so the "1" in the middle says that
    // kv_store alone of these three is a strict table.
    EXPECT_EQ(raw.query("SELECT strict FROM pragma_table_list WHERE name IN ('entries','transfers','kv_store') ORDER BY name"),
              (std::vector<std::vector<std::string>>{{"0"}, {"1"}, {"0"}}));

    // The run time differs from run to run, so only its sign is checked, as a comparison that
    // yields 1. A checksum of 48 bytes is the 384 bits of SHA-384.
    auto rows = raw.query(bookkeeping("version, description, success, checksum, execution_time >= 0, length(checksum)"));
    ASSERT_EQ(rows.size(), 4u);
    const std::vector<std::string> descriptions = {"entries", "transfers", "kv store", "automation state"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(rows[i], (std::vector<std::string>{kVersions[i], descriptions[i], "1", kDigests[i], "1", "48"}));
    }
}

TEST(Database, SecondStartAppliesNothing) {
    TempDir dir;
    const auto file = make_migrated_file(dir);
    std::vector<std::vector<std::string>> before, schema_before;
    {
        RawDb raw(file);
        // The installation time and run time are included because a migration that ran again, or a
        // row written anew, would be likely to change them even where version and checksum stay
        // equal.
        before = raw.query(bookkeeping("version, installed_on, execution_time, checksum"));
        // The stored SQL text of each object is compared too, so a table altered or made again in
        // another form would show.
        schema_before = raw.query("SELECT type, name, sql FROM sqlite_schema ORDER BY name");
    }
    auto database = db::Database::open_blocking(dir.path());
    ASSERT_FALSE(database.is_fallback());
    database.close_blocking(false);
    RawDb raw(file);
    EXPECT_EQ(raw.query(bookkeeping("version, installed_on, execution_time, checksum")), before);
    EXPECT_EQ(raw.query("SELECT type, name, sql FROM sqlite_schema ORDER BY name"), schema_before);
}

// Each case damages the bookkeeping of a migrated file; the open must refuse it, leave the file
// as it is and run on the in-memory fallback.
struct RefusedCase {
    // Also used as the last part of the test's name, so it may hold only characters Google Test
    // allows there.
    const char* name;
    std::string tamper;
    std::string log_fragment;
};

// Google Test finds this by argument lookup and prints the short name; without it, a failure would
// show the parameter as a dump of bytes.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedMigration : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedMigration, FallsBackAndLeavesTheFileUntouched) {
    const auto& c = GetParam();
    TempDir dir;
    const auto file = make_migrated_file(dir);
    {
        // The block closes the handle before the bytes are read below. The damage is then part of
        // the saved copy, and what is compared later is what the refused open did.
        RawDb raw(file);
        raw.exec(c.tamper);
    }
    const std::string bytes_before = testutil::read_file(file);

    // Capture covers just the open, so lines logged while the file was being prepared cannot
    // satisfy the checks.
    testing::internal::CaptureStderr();
    auto database = db::Database::open_blocking(dir.path());
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(database.is_fallback());
    EXPECT_TRUE(db::DATABASE_FALLBACK.load());
    EXPECT_NE(log.find("ERROR db: Failed to run database migrations: " + c.log_fragment), std::string::npos) << log;
    EXPECT_NE(log.find("WARN db: Opening fallback in-memory database"), std::string::npos) << log;
    // The error must come before the notice about the fallback, so the log gives the cause first.
    EXPECT_LT(log.find("Failed to run database migrations"), log.find("Opening fallback in-memory database"));

    // The fallback has the whole schema.
    auto pool = database.pool();
    // A write and a read on the fallback show that kv_store exists there and can be used.
    ASSERT_TRUE(db::kvp::set_blocking(*pool, "k", "v"));
    EXPECT_EQ(db::kvp::get_blocking(*pool, "k").value(), std::optional<std::string>("v"));
    // Joins the other four tables in one statement. It compiles only if all of them exist; the
    // count itself does not matter.
    auto tables = pool->with_connection([](db::Connection& conn) { return conn.fetch_all("SELECT count(*) FROM entries, transfers, package_download_state, file_sync_state"); });
    EXPECT_TRUE(tables) << tables.error().display();
    database.close_blocking(false);

    // Compared after the close, so nothing the component still had pending can be missed.
    EXPECT_EQ(testutil::read_file(file), bytes_before);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "orvane.db-wal"));
}

// Three kinds of damage: a version of 2099 that the program does not have, a checksum cut to a
// single zero byte, and rows marked as not successful. The last update hits two rows,
// 20241207172711 and 20260429034529, and the message must name the lower one.
INSTANTIATE_TEST_SUITE_P(
    Bookkeeping, RefusedMigration,
    ::testing::Values(
        RefusedCase{"UnknownVersion",
                    "INSERT INTO " + std::string(db::MIGRATIONS_TABLE) +
                        " (version, description, success, checksum, execution_time) VALUES (20990101000000, 'later', TRUE, x'00', 5)",
                    "migration 20990101000000 was previously applied but is missing"},
        RefusedCase{"ChangedChecksum",
                    "UPDATE " + std::string(db::MIGRATIONS_TABLE) + " SET checksum = x'00' WHERE version = 20231214005611",
                    "migration 20231214005611 was previously applied but has been modified"},
        RefusedCase{"PartiallyApplied",
                    "UPDATE " + std::string(db::MIGRATIONS_TABLE) + " SET success = FALSE WHERE version >= 20241207172711",
                    "migration 20241207172711 is partially applied"}),
    [](const auto& info) { return std::string(info.param.name); });

// The file would be created if missing, but its folder is not, so SQLite answers code 14, cannot
// open. The failure is reported as one of connecting, with the full path, and not as one of
// migrations.
TEST(Database, MissingStorageFolderFallsBackWithTheConnectError) {
    TempDir dir;
    const auto missing = dir.path() / "no-such-folder";
    testing::internal::CaptureStderr();
    auto database = db::Database::open_blocking(missing);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(database.is_fallback());
    EXPECT_TRUE(db::DATABASE_FALLBACK.load());
    const std::string expected = "ERROR db: Failed to connect to database file[" + (missing / "orvane.db").string() +
                                 "]: error returned from database: (code: 14) unable to open database file";
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    EXPECT_NE(log.find("WARN db: Opening fallback in-memory database"), std::string::npos) << log;
    // The refused open must not have made the folder on the way.
    EXPECT_FALSE(std::filesystem::exists(missing));
    database.close_blocking(false);
}

TEST(Database, NotADatabaseFileFallsBack) {
    TempDir dir;
    {
        // The stream is a temporary, so the file is written and closed by the end of this
        // statement, before the database is opened. 8192 bytes of 'x' lack the header SQLite looks
        // for.
        std::ofstream(dir.path() / "orvane.db") << std::string(8192, 'x');
    }
    testing::internal::CaptureStderr();
    auto database = db::Database::open_blocking(dir.path());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(database.is_fallback());
    EXPECT_NE(log.find("Failed to connect to database file["), std::string::npos) << log;
    // The foreign content must survive: falling back may not overwrite or remove a file that could
    // be something else.
    EXPECT_EQ(testutil::read_file(dir.path() / "orvane.db"), std::string(8192, 'x'));
    database.close_blocking(false);
}

TEST(DatabaseFallbackFlag, StartsFalseTurnsTrueOnFallbackAndStaysTrue) {
    // In this style the child starts the test program afresh. A plain fork would copy the parent's
    // memory, and with it a flag that an earlier test may have turned on.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process, so the flag's first state is observable whatever ran before.
    EXPECT_EXIT(
        {
            TempDir dir;
            // The child ends with _Exit, so it removes its folder itself.
            auto leave = [&dir](int code) {
                std::error_code ec;
                // The overload with an error code does not throw, so the child reaches its exit
                // with the chosen code even if the removal fails.
                std::filesystem::remove_all(dir.path(), ec);
                // The code names the step that failed: 2 for a flag set at the start, 3 for a good
                // open that fell back or set it, 4 for a fallback that did not set it, 5 for a
                // later good open that fell back or cleared it.
                std::_Exit(code);
            };
            if (db::DATABASE_FALLBACK.load()) leave(2);
            auto good = db::Database::open_blocking(dir.path());
            if (good.is_fallback() || db::DATABASE_FALLBACK.load()) leave(3);
            good.close_blocking(false);
            auto bad = db::Database::open_blocking(dir.path() / "missing");
            if (!db::DATABASE_FALLBACK.load()) leave(4);
            bad.close_blocking(false);
            auto again = db::Database::open_blocking(dir.path());
            if (again.is_fallback() || !db::DATABASE_FALLBACK.load()) leave(5);
            again.close_blocking(false);
            leave(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Database, FallbackKeepsItsTablesWhenIdleConnectionsClose) {
    TempDir dir;
    db::PoolOptions options;
    options.idle_timeout = 0ms;  // every idle connection is closed at the next acquire
    options.max_lifetime = 0ms;  // and every connection is closed when it comes back
    // The missing folder forces the fallback, while the caller's options still apply to it.
    auto database = db::Database::open_blocking(dir.path() / "missing", options);
    ASSERT_TRUE(database.is_fallback());
    auto pool = database.pool();
    // When this call ends its connection goes back and is closed at once because of the lifetime
    // of 0. The read further down therefore works on a new connection and must find the same
    // database.
    ASSERT_TRUE(db::kvp::set_blocking(*pool, "installation_id", "abc"));
    EXPECT_EQ(pool->size(), 0u);  // no pooled connection is left open
    EXPECT_EQ(db::kvp::get_blocking(*pool, "installation_id").value(), std::optional<std::string>("abc"));
    database.close_blocking(false);
}

TEST(Pool, InMemoryDatabaseWithoutAnchorIsLostWhenItsLastConnectionCloses) {
    // Shows why the fallback keeps a connection: without one the tables vanish.
    auto connect = db::ConnectOptions::from_url("sqlite::memory:");
    // Fatal here because the options are dereferenced below. The later uses of the same address
    // rely on this check.
    ASSERT_TRUE(connect);
    db::PoolOptions options;
    options.max_lifetime = 0ms;
    auto pool = db::Pool::open(*connect, options);
    ASSERT_TRUE(pool);
    // The migrations succeed, but their connection is closed on return. The next query opens a new
    // connection to a new, empty database.
    ASSERT_TRUE(db::run_migrations(**pool));
    EXPECT_FALSE(has_kv_store(**pool));

    // The lifetime stays 0, so the kept connection is the one difference between the two pools.
    options.keep_database_alive = true;
    auto anchored = db::Pool::open(*db::ConnectOptions::from_url("sqlite::memory:"), options);
    ASSERT_TRUE(anchored);
    ASSERT_TRUE(db::run_migrations(**anchored));
    EXPECT_TRUE(has_kv_store(**anchored));
    (*anchored)->close();
    (*pool)->close();
}

// Both pools use the same address, yet the tables made in one must not appear in the other. Each
// keeps its database alive, so a missing table in the second cannot be put down to a closed
// connection.
TEST(Pool, TwoInMemoryPoolsAreSeparateDatabases) {
    db::PoolOptions options;
    options.keep_database_alive = true;
    auto a = db::Pool::open(*db::ConnectOptions::from_url("sqlite::memory:"), options);
    auto b = db::Pool::open(*db::ConnectOptions::from_url("sqlite::memory:"), options);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(db::run_migrations(**a));
    EXPECT_TRUE(has_kv_store(**a));
    EXPECT_FALSE(has_kv_store(**b));
}

TEST(Database, BadAddressesAreRefused) {
    // In turn: an empty address, another scheme, the right scheme without a path, and a mode
    // parameter that is not accepted.
    for (const char* url : {"", "postgres://x", "sqlite:", "sqlite://x?mode=ro"}) {
        EXPECT_FALSE(db::ConnectOptions::from_url(url)) << url;
    }
}

TEST(Database, DefaultSettings) {
    // These are the values used when the caller gives no options. The pool tests depend on some of
    // them, such as the ten connections and the long acquire timeout.
    const auto p = db::default_pool_options();
    EXPECT_EQ(p.max_connections, 10u);
    EXPECT_EQ(p.min_connections, 0u);
    EXPECT_EQ(p.acquire_timeout, 30s);
    EXPECT_EQ(p.idle_timeout, 10min);
    EXPECT_EQ(p.max_lifetime, 30min);
    EXPECT_TRUE(p.test_before_acquire);
    EXPECT_FALSE(p.keep_database_alive);
    // Checks the options as built, without opening anything; the path need not exist.
    const auto c = db::file_connect_options("/x/orvane.db");
    EXPECT_EQ(c.journal_mode, std::optional<std::string>("WAL"));
    EXPECT_EQ(c.synchronous, std::optional<std::string>("NORMAL"));
    EXPECT_TRUE(c.foreign_keys);
    EXPECT_TRUE(c.create_if_missing);
    EXPECT_EQ(c.busy_timeout, 5s);
    EXPECT_EQ(c.statement_cache_capacity, 100u);
}

TEST(Database, CloseWithDeleteRemovesTheFile) {
    TempDir dir;
    auto database = db::Database::open_blocking(dir.path());
    // A write first, so the file holds data when the delete comes.
    ASSERT_TRUE(db::kvp::set_blocking(*database.pool(), "a", "b"));
    database.close_blocking(true);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "orvane.db"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "orvane.db-wal"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "orvane.db-shm"));
    // The pool can still be reached after the close, and an acquire must return an error at once
    // instead of waiting for a connection that cannot come.
    auto after = database.pool()->acquire();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind(), db::Error::Kind::PoolClosed);
    EXPECT_EQ(after.error().display(), "attempted to acquire a connection on a closed pool");
}

TEST(Database, DeleteOfAMissingFileIsLoggedAndCloseGoesOn) {
    TempDir dir;
    // Opened before the capture starts, so the messages about the fallback are not in the log
    // examined below.
    auto database = db::Database::open_blocking(dir.path() / "missing");
    testing::internal::CaptureStderr();
    // The delete goes for the path of the intended file although the database runs in memory. That
    // file was never made, so the removal fails, and the failure may not stop the pool from being
    // closed.
    database.close_blocking(true);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("ERROR db: Failed to delete " + (dir.path() / "missing" / "orvane.db").string() +
                       ": No such file or directory"),
              std::string::npos)
        << log;
    EXPECT_TRUE(database.pool()->is_closed());
}

TEST(Kvp, RoundTripOnTheFileThroughTheRuntime) {
    TempDir dir;
    core::executor::Runtime rt;
    // Makes the runtime current for this thread. The guard is declared after the runtime and is
    // therefore destroyed before it.
    auto guard = rt.enter();
    auto database = core::executor::block_on(db::Database::open(dir.path()));
    ASSERT_FALSE(database.is_fallback());
    auto pool = database.pool();

    auto missing = core::executor::block_on(db::kvp::get(pool, "installation_id"));
    ASSERT_TRUE(missing) << missing.error().display();
    // An unknown key is a success without a value, which keeps it apart from a failed query.
    EXPECT_EQ(*missing, std::nullopt);

    ASSERT_TRUE(core::executor::block_on(db::kvp::set(pool, "installation_id", "first")));
    // The second write to the same key must replace the first. The value is checked after the
    // reopen, and the row count at the end shows that no second row was added.
    ASSERT_TRUE(core::executor::block_on(db::kvp::set(pool, "installation_id", "0f8fad5b-d9cb-469f-a165-70867728950e")));
    // Keys and values are bound, never spliced: quotes and statement text stay data.
    const std::string odd = "x'); DROP TABLE kv_store; --";
    ASSERT_TRUE(core::executor::block_on(db::kvp::set(pool, odd, odd)));
    EXPECT_EQ(core::executor::block_on(db::kvp::get(pool, odd)).value(), std::optional<std::string>(odd));
    core::executor::block_on(database.close(false));

    // A new Database on the same folder, so the value has to come from the file and not from
    // anything the first one held.
    auto reopened = db::Database::open_blocking(dir.path());
    EXPECT_EQ(db::kvp::get_blocking(*reopened.pool(), "installation_id").value(),
              std::optional<std::string>("0f8fad5b-d9cb-469f-a165-70867728950e"));
    reopened.close_blocking(false);
    RawDb raw(dir.path() / "orvane.db");
    EXPECT_EQ(raw.query("SELECT count(*) FROM kv_store WHERE key = 'installation_id'"),
              (std::vector<std::vector<std::string>>{{"1"}}));
}

TEST(Kvp, ManyConcurrentCallsThroughTheBlockingPool) {
    TempDir dir;
    core::executor::Runtime rt;
    auto guard = rt.enter();
    auto database = db::Database::open_blocking(dir.path());
    auto pool = database.pool();
    // Many tasks at once, more than the pool has connections: every call completes and the
    // awaited results arrive intact (each hop to the blocking pool and back is exercised).
    constexpr int kTasks = 64;
    std::vector<core::executor::JoinHandle<bool>> tasks;
    for (int i = 0; i < kTasks; ++i) {
        // The pool and the number are passed as arguments, not captured. Arguments are copied into
        // the coroutine's own frame, while captures would stay in the lambda object, a temporary
        // that is gone once this statement ends and before the task has finished.
        tasks.push_back(core::executor::spawn([](std::shared_ptr<db::Pool> p, int n) -> core::executor::Task<bool> {
            for (int k = 0; k < 20; ++k) {
                // Each task has its own keys, 64 × 20 = 1,280 in all, so no task can overwrite
                // what another is about to read back.
                const std::string key = fmt::format("key-{}-{}", n, k);
                // The letter depends on both numbers, for example n = 10 and k = 19 give 29 % 26 =
                // 3, 'd'. An answer delivered to the wrong task is then likely to differ from the
                // value expected.
                const std::string value(200, static_cast<char>('a' + (n + k) % 26));
                auto set = co_await db::kvp::set(p, key, value);
                if (!set) co_return false;
                auto got = co_await db::kvp::get(p, key);
                if (!got || *got != std::optional<std::string>(value)) co_return false;
            }
            co_return true;
        }(pool, i)));
    }
    // All tasks are joined before the database is closed; a task still running would otherwise
    // meet a closed pool and report false.
    for (auto& t : tasks) EXPECT_EQ(core::executor::block_on(t.join()), true);
    // 64 tasks were competing, and the pool must still hold no more than its default limit of ten
    // connections.
    EXPECT_LE(pool->size(), 10u);
    database.close_blocking(false);
}

TEST(Kvp, ErrorsAreReturned) {
    TempDir dir;
    auto database = db::Database::open_blocking(dir.path());
    auto pool = database.pool();
    // Takes the table away under the open database, so the next calls fail inside SQLite and not
    // in the pool.
    ASSERT_TRUE(pool->with_connection([](db::Connection& c) { return c.execute("DROP TABLE kv_store"); }));
    auto g = db::kvp::get_blocking(*pool, "k");
    ASSERT_FALSE(g);
    // The text carries SQLite's code and message unchanged behind a fixed beginning.
    EXPECT_EQ(g.error().display(), "error returned from database: (code: 1) no such table: kv_store");
    EXPECT_FALSE(db::kvp::set_blocking(*pool, "k", "v"));
    database.close_blocking(false);
    EXPECT_FALSE(db::kvp::get_blocking(*pool, "k"));  // closed pool
}

TEST(Pool, LimitsTimeoutAndOrderOfArrival) {
    TempDir dir;
    db::PoolOptions options;
    // Long enough for the ten acquires that must succeed, and short enough that the eleventh does
    // not hold the test up for the default 30 seconds.
    options.acquire_timeout = 300ms;
    auto pool = db::Pool::open(db::file_connect_options(dir.path() / "orvane.db"), options);
    ASSERT_TRUE(pool);
    auto& p = **pool;
    EXPECT_EQ(p.size(), 1u);  // opening made one connection and handed it back
    EXPECT_EQ(p.idle_count(), 1u);

    std::vector<db::PooledConnection> held;
    // The first round takes the idle connection left by opening, and the other nine make new ones.
    for (int i = 0; i < 10; ++i) {
        auto c = p.acquire();
        ASSERT_TRUE(c) << c.error().display();
        held.push_back(std::move(*c));
    }
    EXPECT_EQ(p.size(), 10u);
    auto eleventh = p.acquire();
    ASSERT_FALSE(eleventh);
    EXPECT_EQ(eleventh.error().kind(), db::Error::Kind::PoolTimedOut);
    // A waiter that timed out must leave the count as it was, with no connection opened beyond the
    // limit.
    EXPECT_EQ(p.size(), 10u);

    // Destroying the handles gives the connections back. They stay open, so the size holds at ten
    // and all ten become idle.
    held.clear();
    EXPECT_EQ(p.size(), 10u);
    EXPECT_EQ(p.idle_count(), 10u);
    auto again = p.acquire();
    EXPECT_TRUE(again);
    EXPECT_EQ(p.size(), 10u);  // an idle connection is reused, none is opened
}

TEST(Pool, WaitersAreServedInOrderOfArrival) {
    TempDir dir;
    auto pool = db::Pool::open(db::file_connect_options(dir.path() / "orvane.db"));
    ASSERT_TRUE(pool);
    auto& p = **pool;
    std::vector<db::PooledConnection> held;
    // Takes all ten connections, the default limit, so each thread started below has to wait.
    for (int i = 0; i < 10; ++i) held.push_back(std::move(p.acquire().value()));
    std::mutex m;
    std::vector<int> order;
    std::vector<std::thread> threads;
    // Each waiter keeps its connection to the end: every one is served by a connection the test gives back.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Each thread is started only after the one before it is seen waiting, so the order of arrival
    // is 0, 1, 2 whatever the scheduler does.
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&, i] {
            auto c = p.acquire();
            {
                std::lock_guard lock(m);
                // A failed acquire is recorded as -1. The entry is still made, so the loop below
                // ends and the final comparison reports the failure.
                order.push_back(c ? i : -1);
            }
            released.wait();
        });
        while (p.waiting() != static_cast<std::size_t>(i + 1)) std::this_thread::sleep_for(1ms);
    }
    // Gives back one connection at a time and waits until a thread has recorded it. With several
    // given back together, the threads could record themselves in another order than they were
    // served.
    for (int i = 0; i < 3; ++i) {
        held.pop_back();
        for (;;) {
            {
                std::lock_guard lock(m);
                if (order.size() >= static_cast<std::size_t>(i + 1)) break;
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    // Lets the threads finish, and each returns its connection as it ends.
    release.set_value();
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    // The close waits for connections in use, so the rest must be given back first or it would
    // block for good.
    held.clear();
    p.close();
    EXPECT_EQ(p.size(), 0u);
}

TEST(Pool, CloseWakesWaitersAndWaitsForConnectionsInUse) {
    TempDir dir;
    db::PoolOptions options;
    // With a single connection, holding it is enough to make the next acquire wait.
    options.max_connections = 1;
    auto pool = db::Pool::open(db::file_connect_options(dir.path() / "orvane.db"), options);
    ASSERT_TRUE(pool);
    auto& p = **pool;
    auto held = p.acquire();
    ASSERT_TRUE(held);

    std::optional<db::Error> waiter_error;
    // Runs in its own thread because the acquire blocks. The error is read only after the join, so
    // it needs no lock.
    std::thread waiter([&] {
        auto c = p.acquire();
        if (!c) waiter_error = c.error();
    });
    while (p.waiting() != 1) std::this_thread::sleep_for(1ms);
    std::atomic<bool> closed{false};
    std::atomic<pid_t> closer_tid{0};
    // The close blocks too, so it has a thread of its own. It starts only once the waiter is known
    // to be waiting, as otherwise the waiter might find the pool already closed and would prove
    // nothing about being woken.
    std::thread closer([&] {
        closer_tid = ::gettid();
        p.close();
        closed = true;
    });
    // This join returns while the connection is still held, so it is the close that ended the
    // wait. The kind checked next tells a wake-up by the close from a timeout.
    waiter.join();
    ASSERT_TRUE(waiter_error.has_value());
    EXPECT_EQ(waiter_error->kind(), db::Error::Kind::PoolClosed);
    // The close waits (asleep on a lock or condition) while the connection in use has not come back.
    ASSERT_TRUE(testutil::eventually([&] { return closed.load() || testutil::waits_on_futex(closer_tid.load()); }));
    // The wait above ends when the close has returned or when its thread is seen asleep. This
    // check tells the two apart: it must be asleep and not done.
    EXPECT_FALSE(closed.load());
    { auto back = std::move(*held); }
    // The connection was moved into the block above and given back at its end. That is what the
    // close was waiting for, so the thread can now finish.
    closer.join();
    EXPECT_TRUE(closed.load());
    EXPECT_EQ(p.size(), 0u);
}

TEST(Pool, StatementCacheIsBoundedAndStatementsAreReused) {
    TempDir dir;
    auto pool = db::Pool::open(db::file_connect_options(dir.path() / "orvane.db"));
    ASSERT_TRUE(pool);
    auto c = (*pool)->acquire();
    ASSERT_TRUE(c);
    // Each number makes a different statement text, so 150 statements compete for 100 places in
    // the cache.
    for (int i = 0; i < 150; ++i) ASSERT_TRUE((*c)->fetch_all("SELECT " + std::to_string(i)));
    EXPECT_EQ((*c)->cached_statements(), 100u);
    // This was the last of the 150, so it should still be cached and the count stays at the limit.
    ASSERT_TRUE((*c)->fetch_all("SELECT 149"));
    EXPECT_EQ((*c)->cached_statements(), 100u);
    // One statement per query: a second statement is refused rather than silently ignored.
    auto two = (*c)->execute("SELECT 1; SELECT 2");
    // Had the first statement run alone, the caller would not learn that the second was skipped;
    // the whole call must fail instead.
    ASSERT_FALSE(two);
    // Parameters must match the statement.
    EXPECT_FALSE((*c)->execute("SELECT ?", {}));
}
