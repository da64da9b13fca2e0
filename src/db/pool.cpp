/*
 * Hands out a bounded number of SQLite connections and takes them back. acquire() queues callers
 * by ticket, then reuses an idle connection or reserves a slot and opens one; the PooledConnection
 * it returns calls release() when destroyed, which stores the connection or closes it. One mutex
 * guards the queue, the idle list, size_ and closed_, while connections are opened, pinged and
 * closed outside it so that slow work does not hold up other callers. size_ also counts slots
 * whose connection is still opening, and close() waits for it to reach zero.
 */
#include "db/pool.hpp"

#include <algorithm>

#include "foundation/deadline.hpp"

namespace db {

PooledConnection::PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

PooledConnection::~PooledConnection() {
    // A moved-from handle holds null pointers and gives nothing back.
    if (pool_ && conn_) pool_->release(std::move(conn_));
}

Pool::Pool(ConnectOptions connect, PoolOptions options) : connect_(std::move(connect)), options_(options) {
    // With a limit of 0 no slot could be reserved and acquire() would just time out.
    if (options_.max_connections == 0) options_.max_connections = 1;
}

Pool::~Pool() {
    // Every handed-out connection holds the pool, so nothing is in use here.
    idle_.clear();
    // The anchor goes last, so an in-memory database outlives the pooled connections.
    anchor_.reset();
}

std::expected<std::shared_ptr<Pool>, Error> Pool::open(ConnectOptions connect, PoolOptions options) {
    std::shared_ptr<Pool> pool(new Pool(std::move(connect), options));
    if (pool->options_.keep_database_alive) {
        // Opened before the first pooled connection and left out of size_, so it does not use up a
        // slot.
        auto anchor = Connection::open(pool->connect_);
        if (!anchor) return std::unexpected(anchor.error());
        pool->anchor_ = std::move(*anchor);
    }
    auto first = pool->acquire();
    if (!first) return std::unexpected(first.error());
    return pool;  // the first connection goes back idle here
}

bool Pool::expired(const Connection& c, std::chrono::steady_clock::time_point now) const {
    return now - c.created_at() >= options_.max_lifetime;
}

std::vector<std::unique_ptr<Connection>> Pool::take_stale_idle_locked(std::chrono::steady_clock::time_point now) {
    std::vector<std::unique_ptr<Connection>> stale;
    for (auto it = idle_.begin(); it != idle_.end();) {
        // size_ includes connections in use and falls with each removal: with min_connections 2
        // and three connections, all idle and stale, the first goes and two stay.
        if (size_ > options_.min_connections &&
            (now - (*it)->idle_since() >= options_.idle_timeout || expired(**it, now))) {
            stale.push_back(std::move(*it));
            it = idle_.erase(it);
            --size_;
        } else {
            ++it;
        }
    }
    return stale;
}

std::expected<PooledConnection, Error> Pool::acquire() {
    const auto deadline = foundation::deadline_after(options_.acquire_timeout);
    std::unique_ptr<Connection> conn;
    std::vector<std::unique_ptr<Connection>> stale;
    {
        std::unique_lock lock(m_);
        const std::uint64_t ticket = next_ticket_++;
        waiters_.push_back(ticket);
        // A caller that gives up may stand anywhere in the queue; the wake-up lets a new front
        // caller look again.
        auto leave = [&] {
            waiters_.erase(std::find(waiters_.begin(), waiters_.end(), ticket));
            cv_.notify_all();
        };
        for (;;) {
            if (closed_) {
                leave();
                return std::unexpected(Error(Error::Kind::PoolClosed));
            }
            if (waiters_.front() == ticket) {
                auto more = take_stale_idle_locked(std::chrono::steady_clock::now());
                for (auto& s : more) stale.push_back(std::move(s));
                if (!idle_.empty() || size_ < options_.max_connections) break;
            }
            if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && std::chrono::steady_clock::now() >= deadline) {
                // A connection may have come free just as the time ran out; the front caller still
                // takes it.
                if (!closed_ && waiters_.front() == ticket &&
                    (!idle_.empty() || size_ < options_.max_connections))
                    break;
                leave();
                return std::unexpected(closed_ ? Error(Error::Kind::PoolClosed) : Error(Error::Kind::PoolTimedOut));
            }
        }
        waiters_.pop_front();
        if (!idle_.empty()) {
            // The back was used last, so connections at the front are left to reach idle_timeout
            // when demand drops.
            conn = std::move(idle_.back());
            idle_.pop_back();
        } else {
            ++size_;  // the slot is ours while the connection opens outside the lock
        }
        cv_.notify_all();
    }
    stale.clear();  // closes them outside the lock

    if (conn) {
        const bool usable = !expired(*conn, std::chrono::steady_clock::now()) &&
                            (!options_.test_before_acquire || conn->ping());
        if (usable) return PooledConnection(shared_from_this(), std::move(conn));
        conn.reset();  // replaced below in the same slot
    }
    // Also reached after an expired or dead idle connection, whose slot is still counted. A failed
    // open has to give the slot back and wake the waiters, or the pool would shrink for good.
    auto opened = Connection::open(connect_);
    if (!opened) {
        std::lock_guard lock(m_);
        --size_;
        cv_.notify_all();
        return std::unexpected(opened.error());
    }
    return PooledConnection(shared_from_this(), std::move(*opened));
}

void Pool::release(std::unique_ptr<Connection> conn) {
    {
        std::lock_guard lock(m_);
        if (!closed_ && !expired(*conn, std::chrono::steady_clock::now())) {
            conn->mark_idle();
            idle_.push_back(std::move(conn));
            cv_.notify_all();
            return;
        }
    }
    // Closed outside the lock; the slot is given up only once the connection is really closed,
    // so close() returns after the last connection (and its WAL clean-up) is gone.
    conn.reset();
    std::lock_guard lock(m_);
    --size_;
    cv_.notify_all();
}

void Pool::close() {
    std::vector<std::unique_ptr<Connection>> idle;
    {
        std::lock_guard lock(m_);
        closed_ = true;
        idle.swap(idle_);
        cv_.notify_all();
    }
    const std::size_t closed_now = idle.size();
    idle.clear();
    std::unique_ptr<Connection> anchor;
    {
        std::unique_lock lock(m_);
        size_ -= closed_now;
        // Woken by release() as connections come back. A thread that calls close() while holding a
        // PooledConnection would wait for itself here.
        cv_.wait(lock, [&] { return size_ == 0; });
        // Moved out under the lock but closed after it, once no pooled connection is left.
        anchor = std::move(anchor_);
    }
}

bool Pool::is_closed() const {
    std::lock_guard lock(m_);
    return closed_;
}

std::size_t Pool::size() const {
    std::lock_guard lock(m_);
    return size_;
}

std::size_t Pool::idle_count() const {
    std::lock_guard lock(m_);
    return idle_.size();
}

std::size_t Pool::waiting() const {
    std::lock_guard lock(m_);
    return waiters_.size();
}

}  // namespace db
