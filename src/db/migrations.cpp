/*
 * Brings a database's schema up to date from a list of SQL scripts. run_migrations() holds one
 * pooled connection, makes sure the bookkeeping table exists, refuses a history that does not fit
 * the list, then walks the list, comparing the digests of scripts already recorded and handing the
 * others to apply(). A script and its record are committed in one transaction, so a script that
 * fails leaves no record and is tried again on the next run.
 */
#include "db/migrations.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/executor.hpp"
#include "db/pool.hpp"

namespace db {

namespace {

// The digest covers these bytes exactly, line ends and spaces included. Editing a script that a
// database has already applied makes run_migrations() stop there with MigrateVersionMismatch, so
// schema changes belong in a new migration.
constexpr std::string_view kEntries =
    "CREATE TABLE IF NOT EXISTS entries\r\n"
    "(\r\n"
    "    id TEXT NOT NULL PRIMARY KEY,\r\n"
    "    password TEXT NOT NULL\r\n"
    ")\r\n";

constexpr std::string_view kTransfers =
    "CREATE TABLE IF NOT EXISTS transfers\r\n"
    "(\r\n"
    "    id TEXT NOT NULL PRIMARY KEY,\r\n"
    "    properties TEXT NOT NULL\r\n"
    ")\r\n";

constexpr std::string_view kKvStore =
    "CREATE TABLE IF NOT EXISTS kv_store\r\n"
    "(\r\n"
    "    key TEXT PRIMARY KEY,\r\n"
    "    value TEXT NOT NULL\r\n"
    ") STRICT;\r\n";

// The CREATE INDEX statements have no IF NOT EXISTS, so running this script twice would fail; the
// record written by apply() keeps it to one run.
constexpr std::string_view kAutomationState =
    "CREATE TABLE IF NOT EXISTS package_download_state\r\n"
    "(\r\n"
    "    automation_id TEXT NOT NULL PRIMARY KEY,\r\n"
    "    current_run_id TEXT,\r\n"
    "    status TEXT NOT NULL,\r\n"
    "    last_run_at TEXT,\r\n"
    "    last_successful_run_at TEXT,\r\n"
    "    last_error TEXT,\r\n"
    "    query_completed_after TEXT,\r\n"
    "    last_package_downloaded_at TEXT,\r\n"
    "    updated_at TEXT NOT NULL\r\n"
    ") STRICT;\r\n"
    "\r\n"
    "CREATE INDEX idx_package_download_state_status ON package_download_state(status);\r\n"
    "\r\n"
    "CREATE TABLE IF NOT EXISTS file_sync_state (\r\n"
    "    automation_id TEXT NOT NULL PRIMARY KEY,\r\n"
    "    current_run_id TEXT,\r\n"
    "    status TEXT NOT NULL,\r\n"
    "    last_run_at TEXT,\r\n"
    "    last_successful_run_at TEXT,\r\n"
    "    last_error TEXT,\r\n"
    "    last_file_synced_at TEXT,\r\n"
    "    updated_at TEXT NOT NULL\r\n"
    ") STRICT;\r\n"
    "\r\n"
    "CREATE INDEX idx_file_sync_state_status ON file_sync_state(status);\r\n";

// Applied in array order, so new entries go at the end with a higher version. Taking out an
// applied entry makes its recorded version unknown, and the run stops with MigrateVersionMissing.
constexpr std::array<Migration, 4> kMigrations{{
    {20231128202310, "entries", kEntries},
    {20231214005611, "transfers", kTransfers},
    {20241207172711, "kv store", kKvStore},
    {20260429034529, "automation state", kAutomationState},
}};

std::string create_table_sql() {
    return fmt::format(
        "CREATE TABLE IF NOT EXISTS {} (\n"
        "    version BIGINT PRIMARY KEY,\n"
        "    description TEXT NOT NULL,\n"
        "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
        "    success BOOLEAN NOT NULL,\n"
        "    checksum BLOB NOT NULL,\n"
        "    execution_time BIGINT NOT NULL\n"
        ");",
        MIGRATIONS_TABLE);
}

std::expected<void, Error> apply(Connection& c, const Migration& m) {
    const auto started = std::chrono::steady_clock::now();
    if (auto r = c.execute_script("BEGIN;"); !r) return std::unexpected(migrate_execute_error(m.version, r.error()));
    // Undoes the open transaction and reports the step's own error; the outcome of the rollback is
    // ignored so that it cannot hide that error.
    auto fail = [&](const Error& e) {
        (void)c.execute_script("ROLLBACK;");
        return std::unexpected(migrate_execute_error(m.version, e));
    };
    if (auto r = c.execute_script(m.sql); !r) return fail(r.error());
    const auto digest = checksum(m.sql);
    // execution_time starts at -1 because the duration, which includes the commit, is not known
    // yet.
    auto ins = c.execute(
        fmt::format("INSERT INTO {} (version, description, success, checksum, execution_time) VALUES (?, ?, TRUE, ?, -1)",
                    MIGRATIONS_TABLE),
        {Value{m.version}, Value{std::string(m.description)}, Value{digest}});
    if (!ins) return fail(ins.error());
    if (auto r = c.execute_script("COMMIT;"); !r) return fail(r.error());
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
    // Runs after the commit, outside the transaction: if it fails, the caller gets an error
    // although the migration is in place, and the next run skips it as applied, with -1 left in
    // the column.
    auto upd = c.execute(fmt::format("UPDATE {} SET execution_time = ? WHERE version = ?", MIGRATIONS_TABLE),
                         {Value{static_cast<std::int64_t>(elapsed)}, Value{m.version}});
    if (!upd) return std::unexpected(migrate_execute_error(m.version, upd.error()));
    return {};
}

}  // namespace

std::span<const Migration> migrations() { return kMigrations; }

std::vector<std::uint8_t> checksum(std::string_view sql) {
    std::vector<std::uint8_t> out(48);
    unsigned int len = 0;
    // 384 bits make 48 bytes, the size of the buffer. A failed digest stops the program, since no
    // checksum could be compared or recorded.
    if (EVP_Digest(sql.data(), sql.size(), out.data(), &len, EVP_sha384(), nullptr) != 1 || len != 48)
        core::executor::fatal("SHA-384 digest failed");
    return out;
}

std::expected<void, Error> run_migrations(Pool& pool) { return run_migrations(pool, migrations()); }

std::expected<void, Error> run_migrations(Pool& pool, std::span<const Migration> list) {
    auto conn = pool.acquire();  // one connection for the whole run
    if (!conn) return std::unexpected(conn.error());
    Connection& c = **conn;

    if (auto r = c.execute_script(create_table_sql()); !r) return std::unexpected(r.error());

    auto dirty = c.fetch_optional(
        fmt::format("SELECT version FROM {} WHERE success = false ORDER BY version LIMIT 1", MIGRATIONS_TABLE));
    if (!dirty) return std::unexpected(dirty.error());
    if (*dirty) {
        auto v = (*dirty)->integer(0);
        if (!v) return std::unexpected(v.error());
        return std::unexpected(Error(Error::Kind::MigrateDirty).with("version", *v));
    }

    auto rows = c.fetch_all(fmt::format("SELECT version, checksum FROM {} ORDER BY version", MIGRATIONS_TABLE));
    if (!rows) return std::unexpected(rows.error());
    std::map<std::int64_t, std::vector<std::uint8_t>> applied;
    for (const auto& row : *rows) {
        auto v = row.integer(0);
        if (!v) return std::unexpected(v.error());
        auto sum = row.blob(1);
        if (!sum) return std::unexpected(sum.error());
        applied.emplace(*v, std::move(*sum));
    }
    // Checked before any script runs, so a database written by a program with more migrations is
    // refused with its application tables untouched.
    for (const auto& [version, sum] : applied) {
        const bool known = std::any_of(list.begin(), list.end(), [&](const Migration& m) { return m.version == version; });
        if (!known) return std::unexpected(Error(Error::Kind::MigrateVersionMissing).with("version", version));
    }
    // With the first two built-in versions recorded, those are compared and skipped and the last
    // two are applied. Comparing and applying share the loop, so migrations earlier in the list
    // may already be committed when a mismatch ends the run.
    for (const auto& m : list) {
        if (auto it = applied.find(m.version); it != applied.end()) {
            if (it->second != checksum(m.sql))
                return std::unexpected(Error(Error::Kind::MigrateVersionMismatch).with("version", m.version));
            continue;
        }
        if (auto r = apply(c, m); !r) return r;
    }
    return {};
}

}  // namespace db
