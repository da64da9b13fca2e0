#pragma once
// A bounded pool of SQLite connections, served in order of arrival.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/executor.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"

namespace db {

struct PoolOptions {
    std::size_t max_connections = 10;
    std::size_t min_connections = 0;
    std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
    std::chrono::milliseconds idle_timeout = std::chrono::minutes(10);
    std::chrono::milliseconds max_lifetime = std::chrono::minutes(30);
    bool test_before_acquire = true;
    // Keeps one extra connection open, never handed out, until the pool closes. An in-memory
    // database lives only while a connection to it is open, so its pool needs this anchor.
    bool keep_database_alive = false;
};

class Pool;

// A connection taken from the pool; it goes back when this handle is dropped.
class PooledConnection {
public:
    PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn);
    PooledConnection(PooledConnection&&) noexcept = default;
    PooledConnection& operator=(PooledConnection&&) noexcept = default;
    ~PooledConnection();

    Connection& operator*() const noexcept { return *conn_; }
    Connection* operator->() const noexcept { return conn_.get(); }

private:
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Connection> conn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
public:
    // Opens the pool and one connection at once (handed back idle), so an unusable database fails here.
    static std::expected<std::shared_ptr<Pool>, Error> open(ConnectOptions connect, PoolOptions options = {});
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Blocks until a connection is free (in order of arrival), the wait times out or the pool closes.
    std::expected<PooledConnection, Error> acquire();

    // Refuses new connections, wakes every waiter with the pool-closed error, closes idle
    // connections at once and blocks until the ones in use have come back and are closed.
    void close();

    bool is_closed() const;
    std::size_t size() const;        // open connections (in use and idle), the anchor not counted
    std::size_t idle_count() const;
    std::size_t waiting() const;     // callers blocked in acquire()
    const PoolOptions& options() const noexcept { return options_; }
    const ConnectOptions& connect_options() const noexcept { return connect_; }

    // Runs fn(Connection&) with a pooled connection on the calling thread.
    template <typename F>
    auto with_connection(F&& fn) -> std::expected<typename std::invoke_result_t<F, Connection&>::value_type, Error> {
        auto c = acquire();
        if (!c) return std::unexpected(c.error());
        return std::forward<F>(fn)(**c);
    }

private:
    friend class PooledConnection;
    Pool(ConnectOptions connect, PoolOptions options);
    void release(std::unique_ptr<Connection> conn);
    bool expired(const Connection& c, std::chrono::steady_clock::time_point now) const;
    std::vector<std::unique_ptr<Connection>> take_stale_idle_locked(std::chrono::steady_clock::time_point now);

    ConnectOptions connect_;
    PoolOptions options_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::uint64_t> waiters_;
    std::uint64_t next_ticket_ = 0;
    std::vector<std::unique_ptr<Connection>> idle_;  // most recently used at the back
    std::size_t size_ = 0;
    bool closed_ = false;
    std::unique_ptr<Connection> anchor_;
};

// Runs fn(Connection&) with a pooled connection on the runtime's blocking pool.
template <typename F>
auto run(std::shared_ptr<Pool> pool, F fn)
    -> core::executor::Task<std::expected<typename std::invoke_result_t<F&, Connection&>::value_type, Error>> {
    auto job = [pool = std::move(pool), fn = std::move(fn)]() mutable { return pool->with_connection(fn); };
    co_return co_await core::executor::run_blocking(std::move(job));
}

}  // namespace db
