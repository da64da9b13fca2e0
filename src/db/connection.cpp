/*
 * Opens SQLite connections and runs statements on them, handing failures back as `Error` values.
 * The three query methods share one path: `prepare` finds or compiles the statement, a guard takes
 * over its reset, `bind` fills the parameters, and stepping copies the rows out as `Value`s.
 * Scripts skip that path and its cache and go straight to `sqlite3_exec`. A connection is opened
 * without SQLite's own mutex, so two threads must not use it at the same time.
 */
#include "db/connection.hpp"

#include <atomic>
#include <cstring>

#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

namespace db {

namespace {

// The numbers are positions in the `Value` variant, so reordering its alternatives means
// reordering these cases too.
std::string type_name(const Value& v) {
    switch (v.index()) {
        case 0: return "NULL";
        case 1: return "INTEGER";
        case 2: return "REAL";
        case 3: return "TEXT";
        default: return "BLOB";
    }
}

// Resets a statement and drops its bindings when it goes out of scope, so a cached statement
// never keeps a read transaction open or holds on to bound secrets.
struct StatementGuard {
    sqlite3_stmt* stmt;
    ~StatementGuard() {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
};

// The result owns its bytes, because SQLite's column pointers go stale at the next step or reset.
// The stored type decides the alternative, with no conversion, and NULL falls to the default case.
Value column_value(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
        case SQLITE_FLOAT: return sqlite3_column_double(stmt, i);
        case SQLITE_TEXT: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            // The length is asked for after the text pointer, so it counts the bytes of the UTF-8
            // form just fetched. Building from pointer and length keeps any zero bytes inside the
            // text.
            return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
        }
        case SQLITE_BLOB: {
            const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
            const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
            return std::vector<std::uint8_t>(p, p + n);
        }
        default: return nullptr;
    }
}

Row read_row(sqlite3_stmt* stmt) {
    Row row;
    const int n = sqlite3_column_count(stmt);
    row.columns.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) row.columns.push_back(column_value(stmt, i));
    return row;
}

// Atomic because pools may be created from several threads; each in-memory address takes the next
// number.
std::atomic<std::uint64_t> g_memory_seq{0};

}  // namespace

// Nothing is converted: a column holding the integer 7 answers "expected TEXT, found INTEGER", and
// NULL is an error as well, so a caller that allows NULL must look at `columns` itself. The other
// two getters keep the same rule.
std::expected<std::string, Error> Row::text(std::size_t index) const {
    if (index >= columns.size()) return std::unexpected(Error(Error::Kind::ColumnDecode).with("index", static_cast<int>(index)).with("detail", "no such column"));
    if (const auto* s = std::get_if<std::string>(&columns[index])) return *s;
    return std::unexpected(Error(Error::Kind::ColumnDecode).with("index", static_cast<int>(index)).with("detail", fmt::format("mismatched types; expected TEXT, found {}", type_name(columns[index]))));
}

std::expected<std::int64_t, Error> Row::integer(std::size_t index) const {
    if (index >= columns.size()) return std::unexpected(Error(Error::Kind::ColumnDecode).with("index", static_cast<int>(index)).with("detail", "no such column"));
    if (const auto* v = std::get_if<std::int64_t>(&columns[index])) return *v;
    return std::unexpected(Error(Error::Kind::ColumnDecode).with("index", static_cast<int>(index)).with("detail", fmt::format("mismatched types; expected INTEGER, found {}", type_name(columns[index]))));
}

std::expected<std::vector<std::uint8_t>, Error> Row::blob(std::size_t index) const {
    if (index >= columns.size()) return std::unexpected(Error(Error::Kind::ColumnDecode).with("index", static_cast<int>(index)).with("detail", "no such column"));
    if (const auto* v = std::get_if<std::vector<std::uint8_t>>(&columns[index])) return *v;
    return std::unexpected(Error(Error::Kind::ColumnDecode).with("index", static_cast<int>(index)).with("detail", fmt::format("mismatched types; expected BLOB, found {}", type_name(columns[index]))));
}

ConnectOptions ConnectOptions::file(const std::filesystem::path& path) {
    ConnectOptions o;
    o.filename = path.string();
    o.journal_mode = "WAL";
    o.synchronous = "NORMAL";
    return o;
}

std::expected<ConnectOptions, Error> ConnectOptions::from_url(std::string_view url) {
    ConnectOptions o;
    if (url == "sqlite::memory:" || url == "sqlite://:memory:" || url == "sqlite::memory") {
        // A process-unique name: every pool gets its own database, shared by that pool's connections.
        o.in_memory = true;
        // `fetch_add` answers the old value, so the first name in process 41 is
        // "/orvane-memory-41-0" and the next "/orvane-memory-41-1". The leading slash is what
        // makes the database shareable between connections.
        o.filename = fmt::format("/orvane-memory-{}-{}", static_cast<long>(::getpid()), g_memory_seq.fetch_add(1));
        return o;
    }
    std::string_view rest;
    if (url.starts_with("sqlite://")) rest = url.substr(9);
    else if (url.starts_with("sqlite:")) rest = url.substr(7);
    else return std::unexpected(Error(Error::Kind::Configuration).with("detail", fmt::format("unsupported database address: {}", url)));
    // Query parameters are refused rather than ignored, so an address asking for an option that is
    // not supported fails visibly.
    if (rest.empty() || rest.find('?') != std::string_view::npos)
        return std::unexpected(Error(Error::Kind::Configuration).with("detail", fmt::format("unsupported database address: {}", url)));
    o.filename = std::string(rest);
    return o;
}

Connection::Connection(sqlite3* db, std::size_t cache_capacity)
    : db_(db),
      // The statement in use is always cached, so the cache holds at least one.
      cache_capacity_(cache_capacity == 0 ? 1 : cache_capacity),
      created_at_(std::chrono::steady_clock::now()), idle_since_(created_at_) {}

// The cached statements are finalized first; `sqlite3_close_v2` would otherwise keep the database
// handle alive until the last of them was gone.
Connection::~Connection() {
    for (auto& [sql, stmt] : lru_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
}

// SQLite keeps only the latest error per connection, so this must run before any other call on the
// handle. The query methods build their error in the return expression, which is evaluated before
// the guard's destructor resets the statement.
Error Connection::last_error(int rc) const {
    const int code = db_ ? sqlite3_extended_errcode(db_) : rc;
    const char* msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    return Error(Error::Kind::Database).with("code", code != 0 ? code : rc).with("message", msg ? msg : sqlite3_errstr(rc));
}

std::expected<std::unique_ptr<Connection>, Error> Connection::open(const ConnectOptions& options) {
    int flags = (options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
    // An in-memory database has no earlier file to find, so it gets the create flag even when
    // `create_if_missing` is off. Read-only wins over both.
    if (!options.read_only && (options.create_if_missing || options.in_memory)) flags |= SQLITE_OPEN_CREATE;
    sqlite3* raw = nullptr;
    int rc;
    if (options.in_memory) {
        // The "memdb" VFS with a name starting with "/" is one database shared by every connection
        // of this process that opens the same name, with ordinary locking (the busy timeout applies).
        rc = sqlite3_open_v2(options.filename.c_str(), &raw, flags, "memdb");
    } else {
        rc = sqlite3_open_v2(options.filename.c_str(), &raw, flags, nullptr);
    }
    if (rc != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and the message belongs to
        // that handle, so the error is built before the close.
        Error e = Error(Error::Kind::Database).with("code", raw ? sqlite3_extended_errcode(raw) : rc).with("message", raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
        sqlite3_close_v2(raw);
        return std::unexpected(std::move(e));
    }
    sqlite3_extended_result_codes(raw, 1);
    // From here the `Connection` owns the handle, so each early return below also closes it.
    std::unique_ptr<Connection> c(new Connection(raw, options.statement_cache_capacity));
    sqlite3_busy_timeout(raw, static_cast<int>(options.busy_timeout.count()));
    // The pragma values come from our own fixed settings, never from outside input.
    if (options.journal_mode) {
        auto r = c->execute_script(fmt::format("PRAGMA journal_mode = {};", *options.journal_mode));
        if (!r) return std::unexpected(r.error());
    }
    {
        // Foreign key enforcement is a setting of the connection, not of the file, so it is stated
        // both ways instead of relying on how SQLite was built.
        auto r = c->execute_script(options.foreign_keys ? "PRAGMA foreign_keys = ON;" : "PRAGMA foreign_keys = OFF;");
        if (!r) return std::unexpected(r.error());
    }
    if (options.synchronous) {
        auto r = c->execute_script(fmt::format("PRAGMA synchronous = {};", *options.synchronous));
        if (!r) return std::unexpected(r.error());
    }
    // Deleted and rewritten rows leave zeros behind, not their old bytes (a dropped credential must go).
    {
        auto r = c->execute_script("PRAGMA secure_delete = ON;");
        if (!r) return std::unexpected(r.error());
    }
    // Reading the schema now makes a file that is not a database fail the open, not the first query.
    {
        auto r = c->execute_script("SELECT count(*) FROM sqlite_schema;");
        if (!r) return std::unexpected(r.error());
    }
    return c;
}

// The cache key is the exact text, so the same query with different spacing is compiled twice. The
// returned statement stays owned by the cache and may be finalized by a later `prepare`, so
// callers must not keep it beyond their own call.
std::expected<sqlite3_stmt*, Error> Connection::prepare(std::string_view sql) {
    std::string key(sql);
    if (auto it = cache_.find(key); it != cache_.end()) {
        // Splicing moves the node to the front without invalidating iterators, so the map entry
        // stays correct.
        lru_.splice(lru_.begin(), lru_, it->second);
        return it->second->second;
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    // Text holding only blanks or comments compiles with success but yields no statement.
    if (stmt == nullptr) return std::unexpected(Error(Error::Kind::Database).with("code", SQLITE_MISUSE).with("message", "empty statement"));
    if (tail != nullptr) {
        // `tail` points into `key`, which therefore must not be moved before this check. After
        // "SELECT 1; " only a blank is left and the text passes; after "SELECT 1; SELECT 2" the
        // rest is " SELECT 2" and it is refused, as that part would never run.
        std::string_view rest(tail, static_cast<std::size_t>(key.data() + key.size() - tail));
        if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
            sqlite3_finalize(stmt);
            return std::unexpected(Error(Error::Kind::Database).with("code", SQLITE_MISUSE).with("message", "more than one statement in a single query"));
        }
    }
    // Eviction waits until the new text has compiled, so a faulty query pushes nothing out. With
    // capacity 2 and the list B, A, adding C finalizes A and leaves C, B. The map entry goes first
    // because its key is read from the list node.
    while (lru_.size() >= cache_capacity_) {
        auto& last = lru_.back();
        sqlite3_finalize(last.second);
        cache_.erase(last.first);
        lru_.pop_back();
    }
    lru_.emplace_front(key, stmt);
    cache_.emplace(std::move(key), lru_.begin());
    return stmt;
}

// A count mismatch is refused up front, because SQLite would silently treat an unbound parameter
// as NULL.
std::expected<void, Error> Connection::bind(sqlite3_stmt* stmt, const Params& params) {
    const int expected = sqlite3_bind_parameter_count(stmt);
    if (expected != static_cast<int>(params.size()))
        return std::unexpected(Error(Error::Kind::Database).with("code", SQLITE_RANGE).with("message", fmt::format("statement takes {} parameters but {} were given", expected, params.size())));
    for (std::size_t i = 0; i < params.size(); ++i) {
        // SQLite numbers parameters from 1, the vector from 0.
        const int idx = static_cast<int>(i) + 1;
        int rc = SQLITE_OK;
        // `SQLITE_TRANSIENT` makes SQLite copy text and blobs, so `params` need not outlive the
        // binding.
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, std::nullptr_t>) rc = sqlite3_bind_null(stmt, idx);
                else if constexpr (std::is_same_v<V, std::int64_t>) rc = sqlite3_bind_int64(stmt, idx, v);
                else if constexpr (std::is_same_v<V, double>) rc = sqlite3_bind_double(stmt, idx, v);
                else if constexpr (std::is_same_v<V, std::string>)
                    rc = sqlite3_bind_text64(stmt, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                else rc = sqlite3_bind_blob64(stmt, idx, v.data(), v.size(), SQLITE_TRANSIENT);
            },
            params[i]);
        if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    }
    return {};
}

std::expected<std::uint64_t, Error> Connection::execute(std::string_view sql, const Params& params) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    // Placed ahead of `bind`, so a binding that fails halfway is cleared too and the cached
    // statement is clean for its next use.
    StatementGuard guard{*stmt};
    if (auto b = bind(*stmt, params); !b) return std::unexpected(b.error());
    int rc;
    // Rows are skipped, but stepping goes on until SQLite reports the end, since a statement that
    // returns rows is not finished before that.
    while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return std::unexpected(last_error(rc));
    return static_cast<std::uint64_t>(sqlite3_changes64(db_));
}

std::expected<std::vector<Row>, Error> Connection::fetch_all(std::string_view sql, const Params& params) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    StatementGuard guard{*stmt};
    if (auto b = bind(*stmt, params); !b) return std::unexpected(b.error());
    std::vector<Row> rows;
    int rc;
    while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) rows.push_back(read_row(*stmt));
    // An error in the middle of the result drops the rows gathered so far; the caller gets all of
    // them or none.
    if (rc != SQLITE_DONE) return std::unexpected(last_error(rc));
    return rows;
}

std::expected<std::optional<Row>, Error> Connection::fetch_optional(std::string_view sql, const Params& params) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    StatementGuard guard{*stmt};
    if (auto b = bind(*stmt, params); !b) return std::unexpected(b.error());
    const int rc = sqlite3_step(*stmt);
    // The row is copied out before the guard resets the statement; any further rows are abandoned
    // by that reset.
    if (rc == SQLITE_ROW) return std::optional<Row>(read_row(*stmt));
    if (rc == SQLITE_DONE) return std::optional<Row>();
    return std::unexpected(last_error(rc));
}

std::expected<void, Error> Connection::execute_script(std::string_view sql) {
    // `sqlite3_exec` needs zero-terminated text, which a `string_view` does not promise.
    std::string text(sql);
    char* err = nullptr;
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    // Execution stops at the first failing statement. Those before it keep their effect unless the
    // script itself opened a transaction, so a script that must apply as a whole has to bring its
    // own.
    if (rc != SQLITE_OK) {
        Error e = Error(Error::Kind::Database).with("code", sqlite3_extended_errcode(db_)).with("message", err ? err : sqlite3_errstr(rc));
        sqlite3_free(err);
        return std::unexpected(std::move(e));
    }
    return {};
}

bool Connection::ping() {
    // An empty statement list touches nothing; a cheap query checks the connection really answers.
    return static_cast<bool>(execute_script("SELECT 1;"));
}

}  // namespace db
