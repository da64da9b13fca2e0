#pragma once
// One SQLite connection with its statement cache. Statements always take bound parameters.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "db/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace db {

// A bound parameter or a column value.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, std::vector<std::uint8_t>>;
using Params = std::vector<Value>;

struct Row {
    std::vector<Value> columns;

    // The column as text; any other stored type is a decode error.
    std::expected<std::string, Error> text(std::size_t index) const;
    std::expected<std::int64_t, Error> integer(std::size_t index) const;
    std::expected<std::vector<std::uint8_t>, Error> blob(std::size_t index) const;
};

// How to open each connection of a pool.
struct ConnectOptions {
    std::string filename;       // a file path, or the private in-memory name
    bool in_memory = false;     // a private in-memory database shared by the pool's connections
    bool create_if_missing = true;
    bool read_only = false;     // opened read-only; never creates the file
    std::optional<std::string> journal_mode;  // applied first, e.g. "WAL"
    bool foreign_keys = true;                 // applied second
    std::optional<std::string> synchronous;   // applied third, e.g. "NORMAL"
    std::chrono::milliseconds busy_timeout{5000};
    std::size_t statement_cache_capacity = 100;

    // The settings of the application's database file.
    static ConnectOptions file(const std::filesystem::path& path);
    // Reads a database address: "sqlite::memory:" (a fresh private in-memory database) or
    // "sqlite://<path>" / "sqlite:<path>" (a file with default settings).
    static std::expected<ConnectOptions, Error> from_url(std::string_view url);
};

class Connection {
public:
    // Opens a connection and applies the settings; fails with the database's error.
    static std::expected<std::unique_ptr<Connection>, Error> open(const ConnectOptions& options);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs one statement to completion; returns the number of rows it changed.
    std::expected<std::uint64_t, Error> execute(std::string_view sql, const Params& params = {});
    // Runs one statement and returns every row.
    std::expected<std::vector<Row>, Error> fetch_all(std::string_view sql, const Params& params = {});
    // Runs one statement and returns its first row, if any (at most one row is fetched).
    std::expected<std::optional<Row>, Error> fetch_optional(std::string_view sql, const Params& params = {});
    // Runs a fixed script of several statements without parameters (the embedded migrations only).
    std::expected<void, Error> execute_script(std::string_view sql);

    // True when the connection still answers.
    bool ping();

    std::size_t cached_statements() const noexcept { return cache_.size(); }
    std::chrono::steady_clock::time_point created_at() const noexcept { return created_at_; }
    std::chrono::steady_clock::time_point idle_since() const noexcept { return idle_since_; }
    void mark_idle() noexcept { idle_since_ = std::chrono::steady_clock::now(); }
    sqlite3* handle() const noexcept { return db_; }

private:
    Connection(sqlite3* db, std::size_t cache_capacity);
    Error last_error(int rc) const;
    // A prepared statement from the cache (most recently used first), ready for binding.
    std::expected<sqlite3_stmt*, Error> prepare(std::string_view sql);
    std::expected<void, Error> bind(sqlite3_stmt* stmt, const Params& params);

    sqlite3* db_;
    std::size_t cache_capacity_;
    std::list<std::pair<std::string, sqlite3_stmt*>> lru_;
    std::unordered_map<std::string, std::list<std::pair<std::string, sqlite3_stmt*>>::iterator> cache_;
    std::chrono::steady_clock::time_point created_at_;
    std::chrono::steady_clock::time_point idle_since_;
};

}  // namespace db
