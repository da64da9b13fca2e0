#pragma once
// The application's one local database: the file "orvane.db" in the storage folder, migrated at
// open, with an in-memory fallback when the file cannot be opened or migrated.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/executor.hpp"
#include "db/pool.hpp"

namespace core {
class AppState;
}

namespace db {

// True once the process runs on the in-memory fallback database; never cleared.
extern std::atomic<bool> DATABASE_FALLBACK;

inline constexpr std::string_view DATABASE_FILE_NAME = "orvane.db";

// The connection settings of the database file and the pool settings used for file and fallback.
ConnectOptions file_connect_options(const std::filesystem::path& file);
PoolOptions default_pool_options();

class Database {
public:
    Database() = default;  // an empty handle (no pool); only for containers and task results
    // Opens "orvane.db" in the storage folder (which must exist) and migrates it; on any failure
    // logs it and opens the in-memory fallback instead. Stops the program only if the fallback
    // itself cannot be made. Blocking: run it from start-up or through the blocking pool.
    static Database open_blocking(const std::filesystem::path& storage_dir);
    static Database open_blocking(const std::filesystem::path& storage_dir, const PoolOptions& pool_options);
    // The same on the runtime's blocking pool.
    static core::executor::Task<Database> open(std::filesystem::path storage_dir);
    // Start-up: opens the database in the platform's storage folder (waiting for the open and the
    // migrations) and registers it in the application's registry, where every other user finds it.
    static std::shared_ptr<Database> start(const std::shared_ptr<core::AppState>& app);
    // The registered database; a missing one stops the program.
    static std::shared_ptr<Database> global(const core::AppState& app);
    // The application's shutdown: closes the pool and, on a reset, deletes the database file.
    static void shutdown(const std::shared_ptr<core::AppState>& app, bool reset);

    // A copy of the shared pool handle.
    std::shared_ptr<Pool> pool() const { return pool_; }
    bool is_fallback() const noexcept { return fallback_; }
    const std::filesystem::path& file_path() const noexcept { return file_; }

    // Closes the pool (waiting for connections in use) and, when asked, deletes the file; a failed
    // deletion is logged and otherwise ignored.
    void close_blocking(bool delete_file) const;
    core::executor::Task<void> close(bool delete_file) const;

private:
    static Database open_fallback(const std::filesystem::path& file, const PoolOptions& pool_options);
    Database(std::shared_ptr<Pool> pool, std::filesystem::path file, bool fallback)
        : pool_(std::move(pool)), file_(std::move(file)), fallback_(fallback) {}

    std::shared_ptr<Pool> pool_;
    std::filesystem::path file_;
    bool fallback_ = false;
};

}  // namespace db
