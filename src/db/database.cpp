/*
 * Brings up the application's database and takes it down again. Opening tries the file in the
 * storage directory and runs the migrations; if either fails, it logs the error and carries on
 * with an empty in-memory database that is migrated the same way. The blocking functions do the
 * work, and the coroutines only pass them to `run_blocking`. `start` registers the result with the
 * application state, where `global` and `shutdown` look it up, so it has to run first.
 */
#include "db/database.hpp"
#include "foundation/private_files.hpp"

#include "core/app_state.hpp"

#include <system_error>

#include <fmt/format.h>

#include "db/migrations.hpp"
#include "telemetry/telemetry.hpp"

namespace db {

// Set once a fallback has been opened and not cleared here, even if a later open succeeds with a
// file.
std::atomic<bool> DATABASE_FALLBACK{false};

namespace {
constexpr std::string_view kTarget = "db";
}  // namespace

// Journal mode and synchronous come from `ConnectOptions::file`; the rest is spelled out so that a
// changed default in the struct does not alter the application's file.
ConnectOptions file_connect_options(const std::filesystem::path& file) {
    ConnectOptions o = ConnectOptions::file(file);
    o.create_if_missing = true;
    o.foreign_keys = true;
    o.busy_timeout = std::chrono::seconds(5);
    o.statement_cache_capacity = 100;
    return o;
}

PoolOptions default_pool_options() { return PoolOptions{}; }

Database Database::open_blocking(const std::filesystem::path& storage_dir) {
    return open_blocking(storage_dir, default_pool_options());
}

Database Database::open_blocking(const std::filesystem::path& storage_dir, const PoolOptions& pool_options) {
    const std::filesystem::path file = storage_dir / DATABASE_FILE_NAME;
    OV_DEBUG(kTarget, fmt::format("Opening database {}", file.string()));
    // Created private before SQLite opens it; its -wal and -shm files take the same mode.
    if (auto made = foundation::private_files::precreate(file); !made)
        OV_WARN(kTarget, fmt::format("Failed to create database file private: {}", made.error().alternate()));
    auto pool = Pool::open(file_connect_options(file), pool_options);
    if (!pool) {
        OV_ERROR(kTarget, fmt::format("Failed to connect to database file[{}]: {}", file.string(), pool.error().display()));
        return open_fallback(file, pool_options);
    }
    // The pool is closed before falling back, so no connection to the half-migrated file stays in
    // use beside the in-memory database.
    if (auto m = run_migrations(**pool); !m) {
        (*pool)->close();
        OV_ERROR(kTarget, fmt::format("Failed to run database migrations: {}", m.error().display()));
        return open_fallback(file, pool_options);
    }
    return Database(std::move(*pool), file, false);
}

Database Database::open_fallback(const std::filesystem::path& file, const PoolOptions& pool_options) {
    DATABASE_FALLBACK.store(true);
    OV_WARN(kTarget, "Opening fallback in-memory database");
    auto connect = ConnectOptions::from_url("sqlite::memory:");
    if (!connect) core::executor::fatal("In-memory connection URL should be parseable.");
    // The in-memory database lives only while a connection to it is open; keep one for its whole
    // life so closing idle connections never loses the tables.
    PoolOptions options = pool_options;
    options.keep_database_alive = true;
    auto pool = Pool::open(std::move(*connect), options);
    if (!pool) core::executor::fatal("Should be able to fallback to in-memory database.");
    if (auto m = run_migrations(**pool); !m)
        core::executor::fatal("Failed to run migrations on in-memory database. Migrations may have errors.");
    // The path of the file is kept although the data lives in memory, so closing with
    // `delete_file` still removes the file that could not be used.
    return Database(std::move(*pool), file, true);
}

core::executor::Task<Database> Database::open(std::filesystem::path storage_dir) {
    // The job owns the path and so does not depend on the coroutine's parameter.
    auto job = [dir = std::move(storage_dir)] { return open_blocking(dir); };
    co_return co_await core::executor::run_blocking(std::move(job));
}

void Database::close_blocking(bool delete_file) const {
    // Connections are closed before the file is removed, so the deletion does not pull it from
    // under them.
    if (pool_) pool_->close();
    if (!delete_file) return;
    std::error_code ec;
    if (!std::filesystem::remove(file_, ec)) {
        // `remove` answers false with no error code when the file was not there; the code is
        // filled in so that the log has a reason to print.
        if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        OV_ERROR(kTarget, fmt::format("Failed to delete {}: {}", file_.string(), ec.message()));
    }
}

core::executor::Task<void> Database::close(bool delete_file) const {
    // The job captures a copy, so it does not reach back through `this` while it runs.
    Database self = *this;
    auto job = [self, delete_file] { self.close_blocking(delete_file); };
    co_await core::executor::run_blocking(std::move(job));
}

std::shared_ptr<Database> Database::start(const std::shared_ptr<core::AppState>& app) {
    auto storage = app->platform()->storage_dir();
    // Capturing `storage` by reference relies on `block_on` returning only after the open has
    // finished.
    auto db = std::make_shared<Database>(
        app->block_on([&storage](std::shared_ptr<core::AppState>) { return Database::open(storage); }));
    app->insert_global<Database>(db);
    return db;
}

void Database::shutdown(const std::shared_ptr<core::AppState>& app, bool reset) {
    auto db = global(*app);
    app->block_on([&db, reset](std::shared_ptr<core::AppState>) { return db->close(reset); });
}

std::shared_ptr<Database> Database::global(const core::AppState& app) { return app.require_global<Database>(); }

}  // namespace db
