/*
 * Reads and writes text values in the kv_store table through pooled connections. The blocking
 * functions borrow a connection for one statement on the calling thread; the coroutine versions
 * pack their arguments into a job and run the blocking ones on the runtime's blocking pool. Pool
 * and SQLite failures come back as the same Error type.
 */
#include "db/kvp.hpp"

#include "db/pool.hpp"

namespace db::kvp {

namespace {
constexpr std::string_view kGet = "SELECT value FROM kv_store WHERE key = (?)";
// Relies on key being the table's primary key: a second write to a key conflicts and replaces the
// row instead of adding one.
constexpr std::string_view kSet = "INSERT OR REPLACE INTO kv_store(key, value) VALUES ((?), (?))";
}  // namespace

std::expected<std::optional<std::string>, Error> get_blocking(Pool& pool, const std::string& key) {
    return pool.with_connection([&](Connection& c) -> std::expected<std::optional<std::string>, Error> {
        auto row = c.fetch_optional(kGet, {Value{key}});
        if (!row) return std::unexpected(row.error());
        // A missing key is a success with an empty optional, distinct from a stored empty string.
        if (!*row) return std::optional<std::string>();
        auto text = (*row)->text(0);
        if (!text) return std::unexpected(text.error());
        return std::optional<std::string>(std::move(*text));
    });
}

std::expected<void, Error> set_blocking(Pool& pool, const std::string& key, const std::string& value) {
    return pool.with_connection([&](Connection& c) -> std::expected<void, Error> {
        auto r = c.execute(kSet, {Value{key}, Value{value}});
        if (!r) return std::unexpected(r.error());
        return {};
    });
}

core::executor::Task<std::expected<std::optional<std::string>, Error>> get(std::shared_ptr<Pool> pool, std::string key) {
    // The job owns the pool handle and the key, so neither depends on the caller while a blocking
    // thread works.
    auto job = [pool = std::move(pool), key = std::move(key)] { return get_blocking(*pool, key); };
    co_return co_await core::executor::run_blocking(std::move(job));
}

core::executor::Task<std::expected<void, Error>> set(std::shared_ptr<Pool> pool, std::string key, std::string value) {
    auto job = [pool = std::move(pool), key = std::move(key), value = std::move(value)] {
        return set_blocking(*pool, key, value);
    };
    co_return co_await core::executor::run_blocking(std::move(job));
}

}  // namespace db::kvp
