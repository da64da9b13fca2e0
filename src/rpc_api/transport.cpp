/*
 * Serves JSON-RPC over HTTP and WebSocket on one listening port and passes each request text to
 * the shared Dispatcher. After bind() and start(), an accept loop gives every socket its own
 * strand and a session, which reads requests, seats the caller in a connection pool, checks host,
 * method and content type, and writes the answer. An upgrade request turns the session into three
 * cooperating coroutines, a reader, a writer and a watch, joined by one WsConnection whose queue
 * carries answers and notifications out. The pools, the connection table and the stop flag are
 * shared by all sessions under the server's mutex. Limits on time, size and count close
 * connections by closing their socket on their own strand, which makes the pending read or write
 * fail and the coroutines unwind.
 */
#include "rpc_api/transport.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "core/channel.hpp"
#include "telemetry/telemetry.hpp"

namespace rpc_api::transport {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using core::executor::Task;
// Turns a failed wait into an error code at the front of a tuple instead of an exception, so the
// coroutines below can test `ec` and leave by a plain co_return.
constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kTransportTarget = "rpc_api";

// ───────────────────────────── HTTP answers ───────────────────────────────────────────────────

using Response = http::response<http::string_body>;

// Set on every answer, errors too, since a browser hides an answer without this header from a page
// of another origin. The vary list keeps a cache from reusing a preflight answer for a different
// question.
void add_cors(Response& res) {
    res.set(http::field::access_control_allow_origin, "*");
    res.set(http::field::vary, "origin, access-control-request-method, access-control-request-headers");
}

// Keeps the version and the keep-alive wish of the request. An empty content type leaves the
// header out, as the preflight answer needs.
Response make_response(const http::request<http::string_body>& req, http::status status, std::string_view content_type,
                       std::string body) {
    Response res{status, req.version()};
    res.set(http::field::server, "orvane-desktop");
    if (!content_type.empty()) res.set(http::field::content_type, content_type);
    add_cors(res);
    res.body() = std::move(body);
    res.keep_alive(req.keep_alive());
    // Derives Content-Length from the body, so it has to come after the body is set.
    res.prepare_payload();
    return res;
}

Response plain(const http::request<http::string_body>& req, http::status status, std::string body) {
    return make_response(req, status, "text/plain; charset=utf-8", std::move(body));
}

// A 204 carries neither body nor Content-Length.
Response no_content(const http::request<http::string_body>& req) {
    // Built by hand instead of through make_response, whose prepare_payload() deals with a body
    // and its length.
    Response res{http::status::no_content, req.version()};
    res.set(http::field::server, "orvane-desktop");
    add_cors(res);
    res.keep_alive(req.keep_alive());
    return res;
}

// Compares the media type alone, without parameters or case: "Application/JSON ; charset=utf-8" is
// cut at the semicolon, loses its trailing space, is lowered and matches. A missing header arrives
// as an empty value and does not match.
bool json_content_type(std::string_view value) {
    std::string v(value.substr(0, value.find(';')));
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    // The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
    // char can hold.
    for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return v == "application/json";
}

// `request_id` goes in as raw JSON, so a string id must arrive with its quotes. Id 7 for request 1
// gives {"jsonrpc":"2.0","result":7,"id":1}.
std::string subscription_response(std::uint64_t id, std::string_view request_id) {
    return fmt::format("{{\"jsonrpc\":\"2.0\",\"result\":{},\"id\":{}}}", id, request_id);
}

// Only `method` is quoted and escaped here; `value` must already be JSON and `member` a plain key.
// Method "m", id 7, member "result" and value 42 give
// {"jsonrpc":"2.0","method":"m","params":{"subscription":7,"result":42}}.
std::string notification(std::string_view method, std::uint64_t id, std::string_view member, std::string_view value) {
    std::string out = "{\"jsonrpc\":\"2.0\",\"method\":";
    foundation::json::append_quoted(out, method);
    out += fmt::format(",\"params\":{{\"subscription\":{},\"{}\":", id, member);
    out += value;
    out += "}}";
    return out;
}

// ───────────────────────────── WebSocket connections ──────────────────────────────────────────

class WsConnection;

// One subscription as its producer sees it. The connection's table owns the sink strongly, so the
// sink points back weakly; two strong pointers would keep both alive for good.
class Sink final : public SubscriptionSink {
public:
    Sink(std::uint64_t id, std::string notification, std::weak_ptr<WsConnection> conn)
        : id_(id), notification_(std::move(notification)), conn_(std::move(conn)) {
        // A oneshot channel serves as a close signal: both ends live in the sink, and dropping the
        // sending end wakes whoever waits in closed().
        auto [tx, rx] = core::channel::oneshot::channel<bool>();
        tx_.emplace(std::move(tx));
        rx_.emplace(std::move(rx));
    }
    std::uint64_t id() const override { return id_; }
    Task<bool> send(std::string result_json) override;
    Offer try_send(std::string_view result_json) override;
    Task<void> closed() override {
        // The value is never sent: the wait ends when the sender is dropped by close().
        co_await rx_->recv();
    }
    bool is_closed() const override { return closed_.load(); }
    void close() {
        // Set before the sender is dropped, so that a task woken from closed() already finds
        // is_closed() true. A second call finds `tx_` empty and changes nothing.
        closed_ = true;
        std::lock_guard lock(m_);
        tx_.reset();
    }

private:
    std::uint64_t id_;
    std::string notification_;
    std::weak_ptr<WsConnection> conn_;
    std::atomic<bool> closed_{false};
    std::mutex m_;
    std::optional<core::channel::oneshot::Sender<bool>> tx_;
    std::optional<core::channel::oneshot::Receiver<bool>> rx_;
};

// One message on its way out; `hold` (a large-answer permit) is released once it has been written.
struct Outgoing {
    std::string text;
    std::shared_ptr<void> hold;
};

using Clock = std::chrono::steady_clock;

// State shared by the reader, writer and watch of one WebSocket and by the tasks of its calls.
// Those tasks do not run as part of the session, so the table, the closed flag, the waiters and
// the id generator are used under `m_`, while the times and the call count are atomics that can be
// updated without it.
class WsConnection final : public Connection, public std::enable_shared_from_this<WsConnection> {
public:
    explicit WsConnection(asio::any_io_executor ex) : out_(std::move(ex), kConnectionBuffer) {}

    // A message came in, or a call or subscription ended: the idle time starts again.
    void touch() { last_activity_ = Clock::now().time_since_epoch().count(); }
    void call_started() { ++calls_; }
    void call_ended() {
        // The time is renewed before the count drops. The other way round, the watch could see no
        // call in progress next to the time of a message that came in long ago, and close the
        // connection just as its call ends.
        touch();
        --calls_;
    }
    // A zero in `writing_since_` means that no write is under way; write_stalled() relies on that.
    void write_started() { writing_since_ = Clock::now().time_since_epoch().count(); }
    void write_ended() { writing_since_ = 0; }
    // Without subscription and call in progress, and no message for `limit`.
    bool idle(Clock::time_point now, std::chrono::milliseconds limit) {
        // A call in progress rules idleness out at once, however old the last message is.
        if (calls_.load() > 0) return false;
        {
            std::lock_guard lock(m_);
            // forget() and unsubscribe() renew the activity time while they hold this lock, so
            // whoever finds the table empty here also reads a time no older than the last removal.
            if (!subs_.empty()) return false;
        }
        return now - Clock::time_point(Clock::duration(last_activity_.load())) >= limit;
    }
    // One write has taken longer than `limit`: the peer has stopped reading.
    bool write_stalled(Clock::time_point now, std::chrono::milliseconds limit) const {
        const auto since = writing_since_.load();
        return since != 0 && now - Clock::time_point(Clock::duration(since)) >= limit;
    }
    bool is_closed() {
        std::lock_guard lock(m_);
        return closed_;
    }

    // Registers a sink and queues the answer that tells the client its id. Returns null when the
    // connection has closed, has reached its subscription limit or no longer takes messages.
    Task<std::shared_ptr<SubscriptionSink>> accept_subscription(std::string notification, std::string request_id) override {
        std::shared_ptr<Sink> sink;
        {
            std::lock_guard lock(m_);
            // Checked under the lock that close() takes to set the flag and empty the table, so no
            // sink can slip in after that and stay unclosed.
            if (closed_ || subs_.size() >= kMaxSubscriptionsPerConnection) co_return nullptr;
            std::uint64_t id;
            do {
                // Keeps the low 53 bits, at most 9007199254740991, because JavaScript clients hold
                // JSON numbers as doubles, which are exact only up to there. The loop draws again
                // if the id is already in use on this connection.
                id = rng_() & ((std::uint64_t{1} << 53) - 1);
            } while (subs_.contains(id));
            sink = std::make_shared<Sink>(id, std::move(notification), weak_from_this());
            subs_.emplace(id, sink);
        }
        // Queued before the sink is handed out: the producer cannot send through a sink it does
        // not have yet, so the id enters the queue ahead of the first notification.
        Outgoing answer{subscription_response(sink->id(), request_id), nullptr};
        if (!co_await out_.send(std::move(answer))) {
            // The answer could not be queued, so the entry is taken back; left in the table, it
            // would count against the limit and keep the connection from ever being idle.
            forget(sink->id());
            co_return nullptr;
        }
        co_return sink;
    }

    // Called when the producer is done, so the sink is only removed, not closed. With an error
    // given, one last notification carries it under "error" in place of "result".
    Task<void> end_subscription(std::uint64_t id, std::string notification_name, std::optional<std::string> error) override {
        forget(id);
        if (!error) co_return;
        std::string text;
        // The error text is plain text and becomes a quoted JSON string here, as notification()
        // inserts its value unchanged.
        foundation::json::append_quoted(text, *error);
        Outgoing last{notification(notification_name, id, "error", text), nullptr};
        co_await out_.send(std::move(last));
    }

    // False for an id that is unknown on this connection or has already ended.
    bool unsubscribe(std::uint64_t id) override {
        std::shared_ptr<Sink> sink;
        {
            std::lock_guard lock(m_);
            auto it = subs_.find(id);
            if (it == subs_.end()) return false;
            sink = std::move(it->second);
            subs_.erase(it);
            touch();
        }
        // Closed only after the lock is released: this wakes the producer's side, which may come
        // back through end_subscription() and need `m_`.
        sink->close();
        return true;
    }

    // Ends everything parked on the connection: tasks waiting in gone(), producers waiting on
    // their sinks, and the writer waiting on the queue. It may run more than once, as the reader
    // and the session both call it; a later call finds the table already emptied.
    void close() {
        std::map<std::uint64_t, std::shared_ptr<Sink>> subs;
        core::executor::detail::WaitList::Woken woken;  // resumed after the lock is released
        {
            std::lock_guard lock(m_);
            closed_ = true;
            // Takes the whole table out, so that the sinks can be closed below without holding the
            // lock.
            subs.swap(subs_);
            woken = gone_waiters_.take_all();
        }
        woken.resume();
        for (auto& [id, sink] : subs) sink->close();
        out_.close();
    }

    core::channel::mpsc::Queue<Outgoing>& out() { return out_; }

    // Ends once the connection has closed.
    Task<void> gone() {
        // Keeps the connection, and with it the mutex and the wait list, alive for as long as the
        // wait lasts.
        auto self = shared_from_this();
        auto ready = [this] { return closed_; };
        co_await gone_waiters_.wait(self, m_, std::move(ready));
    }

private:
    void forget(std::uint64_t id) {
        std::lock_guard lock(m_);
        subs_.erase(id);
        touch();
    }

    // The single way out for answers, notifications and errors. Its bound is what makes a producer
    // wait, or get Full, when the peer reads slowly.
    core::channel::mpsc::Queue<Outgoing> out_;
    std::mutex m_;
    bool closed_ = false;
    core::executor::detail::WaitList gone_waiters_;  // guarded by m_
    std::map<std::uint64_t, std::shared_ptr<Sink>> subs_;
    std::mt19937_64 rng_{std::random_device{}()};
    std::atomic<Clock::rep> last_activity_{Clock::now().time_since_epoch().count()};
    std::atomic<int> calls_{0};
    std::atomic<Clock::rep> writing_since_{0};
};

// Waits for a place in the connection's queue. True means queued, not yet written to the peer.
Task<bool> Sink::send(std::string result_json) {
    if (closed_) co_return false;
    auto conn = conn_.lock();
    if (!conn) co_return false;
    Outgoing message{notification(notification_, id_, "result", result_json), nullptr};
    bool sent = co_await conn->out().send(std::move(message));
    // The subscription may have ended during the wait; the producer then gets false and can stop,
    // even if this message was queued.
    co_return sent && !closed_;
}

// The variant that does not wait. A refused message is lost for the caller to deal with: Full says
// that a later one may get through, Closed that none will.
SubscriptionSink::Offer Sink::try_send(std::string_view result_json) {
    if (closed_) return Offer::Closed;
    auto conn = conn_.lock();
    if (!conn) return Offer::Closed;
    Outgoing message{notification(notification_, id_, "result", result_json), nullptr};
    if (conn->out().try_send(std::move(message))) return Offer::Queued;
    // The queue refuses for two reasons, no room or closed, and only a look at its state tells
    // them apart.
    return conn->out().is_open() ? Offer::Full : Offer::Closed;
}

// ───────────────────────────── the server ─────────────────────────────────────────────────────

// Lets stop() close a connection's socket on the connection's own strand.
struct Closer {
    std::function<void()> close;  // set and cleared on the connection's strand only
};

// Where a connection counts. Before its first whole request head it is pending (a bounded pool of its
// own); then its caller decides: trusted (no Origin, or one the host filter lets through) or not.
// Trusted and untrusted share the connection limit, untrusted ones only a small part of it.
enum class Seat { Pending, Trusted, Untrusted, Evicted };

// The listener and the book-keeping of its connections. Sessions hold it by shared_ptr, so it
// outlives its last connection. Socket work happens on strands; `m_` covers only the table, the
// counters and the stop flag, and is never held across a wait.
class ServerImpl final : public Server, public std::enable_shared_from_this<ServerImpl> {
public:
    ServerImpl(asio::any_io_executor ex, const RpcServerConfig& config, std::shared_ptr<const Dispatcher> dispatcher)
        : ex_(std::move(ex)), acceptor_(asio::make_strand(ex_)), config_(config), dispatcher_(std::move(dispatcher)) {}

    // Must succeed before start(). Stops at the first step that fails and returns the system's
    // message for it.
    std::expected<void, std::string> bind() {
        boost::system::error_code ec;
        auto address = asio::ip::make_address(config_.host, ec);
        if (ec) return std::unexpected(ec.message());
        tcp::endpoint ep(address, config_.port);
        if (acceptor_.open(ep.protocol(), ec); ec) return std::unexpected(ec.message());
        // On POSIX systems this allows a restart on the same port while connections of the
        // previous run are still in TIME_WAIT.
        if (acceptor_.set_option(tcp::acceptor::reuse_address(true), ec); ec) return std::unexpected(ec.message());
        if (acceptor_.bind(ep, ec); ec) return std::unexpected(ec.message());
        if (acceptor_.listen(1024, ec); ec) return std::unexpected(ec.message());
        // Read back rather than taken from the config: with port 0 the system picks the port, and
        // only the socket knows which.
        auto local = acceptor_.local_endpoint(ec);
        if (ec) return std::unexpected(ec.message());
        local_ = fmt::format("{}:{}", local.address().to_string(), local.port());
        port_ = local.port();
        return {};
    }

    std::string local_address() const override { return local_; }
    std::uint16_t port() const override { return port_; }

    void start() override {
        // The loop holds a shared_ptr to the server, so dropping the caller's pointer does not end
        // it; stop() does.
        asio::co_spawn(acceptor_.get_executor(), accept_loop(shared_from_this()), asio::detached);
    }

    // Closes the acceptor and every open connection, without waiting for the sessions to finish.
    // Repeated calls return early.
    void stop() override {
        std::vector<Target> open;
        {
            std::lock_guard lock(m_);
            if (stopped_) return;
            // Set under the lock that Registration takes to enter the table, so each connection is
            // either listed here and closed, or finds the flag set and leaves at once.
            stopped_ = true;
            for (auto& [id, c] : connections_) open.push_back({c.ex, c.closer});
        }
        auto self = shared_from_this();
        // The acceptor is used by the accept loop on this strand, so it is closed there and not on
        // the calling thread.
        asio::post(acceptor_.get_executor(), [self] {
            boost::system::error_code ec;
            self->acceptor_.close(ec);
        });
        for (auto& t : open) close_on_strand(t);
    }

private:
    struct Target {
        asio::any_io_executor ex;
        std::weak_ptr<Closer> closer;
    };
    struct Entry {
        asio::any_io_executor ex;
        std::weak_ptr<Closer> closer;
        Seat seat = Seat::Pending;
    };

    // Does nothing if the session has ended by the time the task runs, or has cleared its `close`.
    // Running on the strand keeps it from overlapping with the session's own use of the socket.
    static void close_on_strand(const Target& t) {
        asio::post(t.ex, [weak = t.closer] {
            if (auto c = weak.lock(); c && c->close) c->close();
        });
    }

    // The counter of a pool; an evicted connection counts nowhere.
    std::size_t* pool(Seat seat) {
        switch (seat) {
            case Seat::Pending: return &pending_;
            case Seat::Trusted: return &trusted_;
            case Seat::Untrusted: return &untrusted_;
            case Seat::Evicted: break;
        }
        return nullptr;
    }
    // Keeps each counter equal to the number of entries with that seat, so seats must change
    // through here and with `m_` held. Evicted has no counter, so a move to it only gives the old
    // place back.
    void move_seat(Seat& seat, Seat to) {
        if (auto* from = pool(seat)) --*from;
        if (auto* into = pool(to)) ++*into;
        seat = to;
    }

    // Counts the connection in its pool while it lives and lets stop() reach it.
    class Registration {
    public:
        // The new connection enters the table first and room is made afterwards, so the pool may
        // stand one over its limit while the lock is held.
        Registration(std::shared_ptr<ServerImpl> s, asio::any_io_executor ex)
            : server_(std::move(s)), closer_(std::make_shared<Closer>()) {
            std::optional<Target> evict;
            {
                std::lock_guard lock(server_->m_);
                id_ = server_->next_id_++;
                server_->connections_.emplace(id_, Entry{std::move(ex), std::weak_ptr<Closer>(closer_), Seat::Pending});
                ++server_->pending_;
                if (server_->stopped_) stopped_at_start_ = true;
                // The pool is full: the connection that has waited longest for its head makes room.
                if (server_->pending_ > server_->config_.max_pending_connections) {
                    // Ids only grow and the map is sorted by them, so the first pending entry is
                    // the oldest. With a limit of 2 and connections 4 and 6 pending, a new 7 makes
                    // three, and 4 gives way.
                    for (auto& [id, e] : server_->connections_) {
                        if (e.seat != Seat::Pending || id == id_) continue;
                        // The place is given back now, not when the evicted session gets to end;
                        // otherwise the next arrival would still count it and evict once more.
                        server_->move_seat(e.seat, Seat::Evicted);
                        evict = Target{e.ex, e.closer};
                        break;
                    }
                }
            }
            if (evict) close_on_strand(*evict);
        }
        // The entry is still there, since nothing else erases it. An evicted connection has
        // already given its place back, and the move then changes no counter.
        ~Registration() {
            std::lock_guard lock(server_->m_);
            auto it = server_->connections_.find(id_);
            server_->move_seat(it->second.seat, Seat::Evicted);
            server_->connections_.erase(it);
        }
        // A copy would give the same place back twice and look for an entry that is gone.
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;

        // Moves the connection to the pool of its caller; false when that pool has no room (the
        // connection stays where it was).
        bool take(Seat want) {
            // A seated connection's seat changes only here, on its own strand: no lock needed to keep it.
            if (want == seated_) return true;
            auto& s = *server_;
            std::lock_guard lock(s.m_);
            Seat& seat = s.connections_.at(id_).seat;
            if (seat == want) return true;
            // Chosen to make room while its head was arriving; its socket is about to be closed,
            // so it gets no new seat.
            if (seat == Seat::Evicted) return false;
            const bool seated = seat == Seat::Trusted || seat == Seat::Untrusted;
            // The connection does not count against itself when it changes seats. With a limit of
            // 100 and 100 seated, this one among them, 99 others remain and the move is allowed; a
            // pending newcomer would see 100 and be refused.
            const std::size_t others = s.trusted_ + s.untrusted_ - (seated ? 1 : 0);
            const std::size_t untrusted_others = s.untrusted_ - (seat == Seat::Untrusted ? 1 : 0);
            if (others >= s.config_.max_connections) return false;
            if (want == Seat::Untrusted && untrusted_others >= s.config_.max_untrusted_connections) return false;
            s.move_seat(seat, want);
            seated_ = want;
            return true;
        }

        Closer& closer() { return *closer_; }
        bool stopped_at_start() const { return stopped_at_start_; }

    private:
        std::shared_ptr<ServerImpl> server_;
        std::shared_ptr<Closer> closer_;
        std::uint64_t id_ = 0;
        bool stopped_at_start_ = false;
        // The session's own copy of its seat, which spares the lock on each further request of a
        // kept-alive connection.
        Seat seated_ = Seat::Pending;  // Trusted or Untrusted once taken
    };

    static Task<void> accept_loop(std::shared_ptr<ServerImpl> self) {
        for (;;) {
            // A strand per connection runs the session, its deadline watch and posted closes one
            // at a time, while different connections can proceed in parallel.
            auto strand = asio::make_strand(self->ex_);
            tcp::socket socket(strand);
            auto [ec] = co_await self->acceptor_.async_accept(socket, as_tuple);
            if (ec) {
                // stop() has closed the acceptor, which ends the loop and releases its hold on the
                // server.
                if (!self->acceptor_.is_open() || ec == asio::error::operation_aborted) co_return;
                continue;
            }
            boost::system::error_code ignored;
            // Sends small answers at once instead of letting Nagle's algorithm hold them back. A
            // failure costs only latency and is ignored.
            socket.set_option(tcp::no_delay(true), ignored);
            // The session is independent from here on: a slow client does not delay the next
            // accept.
            asio::co_spawn(strand, session(self, std::move(socket)), asio::detached);
        }
    }

    // One timer per HTTP connection instead of one per read and write: the session sets the deadline
    // of the step it waits for, and the watch closes the socket once that deadline has passed.
    struct Deadline {
        explicit Deadline(asio::any_io_executor ex) : timer(std::move(ex)) {}
        void set(std::chrono::milliseconds limit) { at = Clock::now() + limit; }
        void clear() { at = Clock::time_point::max(); }
        // Ends the watch; the session calls it before its stream goes.
        void stop() {
            // Cleared before the cancel, because a timer that has already expired cannot be
            // recalled: the watch then wakes without an error, and the empty `close` keeps it from
            // touching a stream that is gone.
            close = nullptr;
            timer.cancel();
        }
        Clock::time_point at = Clock::time_point::max();
        asio::steady_timer timer;
        std::function<void()> close;
    };

    static Task<void> watch_deadline(std::shared_ptr<Deadline> d, std::chrono::milliseconds tick) {
        while (d->close) {
            d->timer.expires_after(tick);
            auto [ec] = co_await d->timer.async_wait(as_tuple);
            if (ec || !d->close) co_return;
            // Checked once per tick, so the socket closes up to about one tick after the deadline.
            // With a 2000 ms limit and a 500 ms tick that is between 2.0 and 2.5 s.
            if (Clock::now() >= d->at) {
                d->close();
                co_return;
            }
        }
    }

    // Writes one answer; a caller that does not take it within the write limit is closed.
    static Task<bool> write(beast::tcp_stream& stream, Deadline& deadline, Response res, const RpcServerConfig& config) {
        // Set for this write alone and cleared afterwards, so that the time limit does not run on
        // into the next step.
        deadline.set(config.write_time_limit);
        auto [ec, n] = co_await http::async_write(stream, res, as_tuple);
        deadline.clear();
        co_return !ec;
    }

    // Answers and closes without losing the answer to a client still sending its request: only the
    // sending side is shut, and what still comes in is read and dropped (bounded in bytes and time)
    // until the client closes, so that the close does not reset the connection under its read.
    static Task<void> answer_and_close(beast::tcp_stream& stream, Deadline& deadline, beast::flat_buffer& buffer, Response res,
                                       const RpcServerConfig& config) {
        // Tells the client that the connection ends here, whatever the request asked for.
        res.keep_alive(false);
        if (!co_await write(stream, deadline, std::move(res), config)) co_return;
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        // What was read ahead is no longer of interest; dropping it frees the buffer for the
        // drain.
        buffer.consume(buffer.size());
        const std::size_t limit = 2 * config.max_request_body;
        std::size_t drained = 0;
        // One deadline for the whole drain, not one per read, so a client sending a byte now and
        // then cannot stretch it.
        deadline.set(config.request_body_time_limit);
        while (drained < limit) {
            // The prepared space is never committed, so each read overwrites the last and the
            // buffer does not grow with what is dropped.
            auto [ec, n] = co_await stream.async_read_some(buffer.prepare(64 * 1024), as_tuple);
            if (ec) break;
            drained += n;
        }
    }

    // Ends when the caller of a call in progress closes its connection. What it sends meanwhile (a
    // pipelined request) is kept in `buffer` for the next read; past 64 KiB it is left in the socket and
    // the watch stops looking.
    static Task<void> caller_gone(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
        constexpr std::size_t kKeep = 64 * 1024;
        while (buffer.size() < kKeep) {
            // Only one read may be pending on the socket. That holds because the session does not
            // read while it waits for the dispatcher.
            auto [ec, n] = co_await stream.socket().async_read_some(buffer.prepare(kKeep - buffer.size()), as_tuple);
            if (ec) co_return;
            buffer.commit(n);
        }
        co_await core::executor::sleep(std::chrono::nanoseconds::max());
    }

    // Serves one TCP connection, request after request, until an error, a refusal, an upgrade or a
    // request without keep-alive. The order of the locals counts: the stream comes first and so is
    // destroyed last, after the guards below have cleared the callbacks that refer to it.
    static Task<void> session(std::shared_ptr<ServerImpl> self, tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        Registration reg(self, stream.get_executor());
        if (reg.stopped_at_start()) co_return;
        // Set before the first wait. A close posted by stop() or an eviction runs on this strand,
        // so it cannot come in between the registration and this line.
        reg.closer().close = [&stream] {
            boost::system::error_code ec;
            stream.socket().close(ec);
        };
        // Runs on every way out, so that a close arriving late finds nothing to call instead of a
        // destroyed stream.
        struct ClearCloser {
            Closer& c;
            ~ClearCloser() { c.close = nullptr; }
        } clear{reg.closer()};

        const RpcServerConfig& config = self->config_;
        using std::chrono::milliseconds;
        // A quarter of the shortest limit, so no limit is overrun by more than about a quarter of
        // itself, but at least 10 ms: limits from 2000 ms up give a 500 ms tick, while a 20 ms
        // limit would give 5 and is raised to 10.
        const milliseconds tick = std::max(std::min({config.request_head_time_limit, config.request_body_time_limit,
                                                     config.keep_alive_idle_limit, config.write_time_limit}) / 4,
                                           milliseconds(10));
        // Shared with the watch, which may still be suspended on its timer when the session
        // returns.
        auto deadline = std::make_shared<Deadline>(stream.get_executor());
        deadline->close = [&stream] {
            boost::system::error_code ec;
            stream.socket().close(ec);
        };
        struct StopWatch {
            Deadline& d;
            ~StopWatch() { d.stop(); }
        } stop_watch{*deadline};
        asio::co_spawn(stream.get_executor(), watch_deadline(deadline, tick), asio::detached);

        // Outlives the single request: bytes past its end are the start of the next one and must
        // not be lost.
        beast::flat_buffer buffer;
        for (bool first = true;; first = false) {
            // A parser takes one message only, so each request gets a new one.
            http::request_parser<http::string_body> parser;
            parser.header_limit(64 * 1024);
            parser.body_limit(config.max_request_body);
            // A new connection's head from the accept on; a later one's within the keep-alive idle limit.
            deadline->set(first || buffer.size() > 0 ? config.request_head_time_limit : config.keep_alive_idle_limit);
            auto [head_ec, head_n] = co_await http::async_read_header(stream, buffer, parser, as_tuple);
            // A declared length over the limit fails here, with the head read.
            bool oversized = head_ec == http::error::body_limit;
            // The client closed, ran out of time or sent no valid head. There is no request to
            // answer.
            if (head_ec && !oversized) co_return;

            const auto& head = parser.get();
            std::vector<std::string_view> origins;
            for (auto it = head.find(http::field::origin); it != head.end() && it->name() == http::field::origin; ++it)
                origins.emplace_back(it->value().data(), it->value().size());
            CallSite site = call_site_from(origins, std::string_view(head.target().data(), head.target().size()));
            // Without an Origin the caller is no web page but a program of this machine.
            const bool trusted = origins.empty() || self->dispatcher_->trusts(site);
            // Asked for every request, since a kept-alive connection may carry requests with
            // different origins, and before the rest of the body is awaited, so that a refused
            // caller does not get to fill memory first.
            if (!reg.take(trusted ? Seat::Trusted : Seat::Untrusted)) {
                co_await answer_and_close(stream, *deadline, buffer,
                                          plain(head, http::status::too_many_requests, "Too many connections. Please try again later."),
                                          config);
                co_return;
            }
            if (!oversized && !parser.is_done() && buffer.size() > 0) {
                // Most bodies come with their head: take what is buffered before waiting for more.
                boost::system::error_code put_ec;
                // put() returns how much it used, and only that is removed; the rest may be the
                // next pipelined request. need_more just means that the body is still incomplete.
                buffer.consume(parser.put(buffer.data(), put_ec));
                oversized = put_ec == http::error::body_limit;
                if (put_ec && !oversized && put_ec != http::error::need_more) co_return;
            }
            if (!oversized && !parser.is_done()) {
                // The body gets its own time limit, and only if it did not arrive whole with the
                // head.
                deadline->set(config.request_body_time_limit);
                auto [body_ec, body_n] = co_await http::async_read(stream, buffer, parser, as_tuple);
                oversized = body_ec == http::error::body_limit;
                if (body_ec && !oversized) co_return;
            }
            if (oversized) {
                // The id is null because the body that holds it was never read in full.
                std::string body = Dispatcher::error_response(oversized_request(config.max_request_body), "null");
                co_await answer_and_close(stream, *deadline, buffer,
                                          make_response(head, http::status::payload_too_large, "application/json", std::move(body)),
                                          config);
                co_return;
            }
            http::request<http::string_body> req = parser.release();

            // HTTP/1.1 asks a 400 for more than one Host; which one would the checks below believe?
            auto hosts = req.equal_range(http::field::host);
            if (std::distance(hosts.first, hosts.second) > 1) {
                co_await answer_and_close(stream, *deadline, buffer, plain(req, http::status::bad_request, "Only one Host header is allowed.\n"),
                                          config);
                co_return;
            }
            // Before anything else: a page on another name that resolves here (DNS rebinding), named in
            // the Host header or in an absolute request target, whose authority takes the Host's place.
            if (!is_loopback_host_header(req[http::field::host]) ||
                !is_loopback_target(std::string_view(req.target().data(), req.target().size()))) {
                co_await answer_and_close(stream, *deadline, buffer,
                                          plain(req, http::status::forbidden,
                                                "Host header is not allowed. Use 127.0.0.1, localhost or [::1].\n"),
                                          config);
                co_return;
            }
            if (req.method() == http::verb::options) {
                // The answer to a browser's preflight: without the two headers below it would not
                // go on to send a cross-origin POST with a JSON content type.
                auto res = make_response(req, http::status::ok, "", "");
                res.set(http::field::access_control_allow_methods, "POST");
                res.set(http::field::access_control_allow_headers, "content-type");
                if (!co_await write(stream, *deadline, std::move(res), config) || !req.keep_alive()) co_return;
                continue;
            }
            if (websocket::is_upgrade(req)) {
                // Both callbacks refer to `stream`, which is moved away below. ws_session()
                // installs a closer for the WebSocket, and ws_watch() takes over the time limits.
                clear.c.close = nullptr;
                deadline->stop();
                co_await ws_session(self, std::move(stream), std::move(req), std::move(site), reg.closer());
                co_return;
            }
            // Comes after the upgrade check, because an upgrade is itself a GET.
            if (req.method() != http::verb::post) {
                auto res = plain(req, http::status::method_not_allowed, "Used HTTP Method is not allowed. POST is required\n");
                if (!co_await write(stream, *deadline, std::move(res), config) || !req.keep_alive()) co_return;
                continue;
            }
            auto content_type = req[http::field::content_type];
            if (!json_content_type(std::string_view(content_type.data(), content_type.size()))) {
                auto res = plain(req, http::status::unsupported_media_type,
                                 "Supplied content type is not allowed. Content-Type: application/json is required\n");
                if (!co_await write(stream, *deadline, std::move(res), config) || !req.keep_alive()) co_return;
                continue;
            }
            // The limits cover reading and writing, not the call: a leftover deadline would close
            // the socket under a call that takes long.
            deadline->clear();
            // No connection is passed for subscriptions, as plain HTTP has no way to push. The
            // last member lets the dispatcher wait for the caller's leaving.
            CallInfo call{std::move(site), nullptr, [&stream, &buffer] { return caller_gone(stream, buffer); }};
            auto answer = co_await self->dispatcher_->handle(std::move(req.body()), std::move(call));
            if (answer.abandon) co_return;
            // Notifications alone: nothing to answer.
            auto res = answer.text ? make_response(req, http::status::ok, "application/json", std::move(*answer.text))
                                   : no_content(req);
            if (!co_await write(stream, *deadline, std::move(res), config)) co_return;
            // Released only after the write, so the permit covers the text for as long as it takes
            // up memory. On a failed write it goes with `answer`.
            answer.hold.reset();
            if (!req.keep_alive()) {
                boost::system::error_code ignored;
                stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
        }
    }

    // One WebSocket call from message to queued answer. It holds the connection by shared_ptr, so
    // state and queue stay valid even if the socket closes meanwhile.
    static Task<void> process(std::shared_ptr<const Dispatcher> dispatcher, std::shared_ptr<WsConnection> conn,
                              std::string message, CallSite site) {
        conn->call_started();
        CallInfo call{std::move(site), conn, [conn] { return conn->gone(); }};
        auto answer = co_await dispatcher->handle(std::move(message), std::move(call));
        if (answer.text) {
            // The permit travels with the text and is freed when the writer drops the message.
            Outgoing message{std::move(*answer.text), std::move(answer.hold)};
            co_await conn->out().send(std::move(message));
        }
        // Comes after the send, so a call whose answer still waits for a place in the queue counts
        // as in progress and keeps the connection from looking idle.
        conn->call_ended();
    }

    static Task<void> ws_reader(std::shared_ptr<ServerImpl> self, websocket::stream<beast::tcp_stream>& ws,
                                std::shared_ptr<WsConnection> conn, CallSite site, asio::steady_timer& watch) {
        // Also when the runtime ends first and destroys this reader unfinished: the calls and
        // subscriptions parked on the connection hold it, and only its close lets them go.
        struct CloseWhenGone {
            WsConnection& conn;
            ~CloseWhenGone() { conn.close(); }
        } close_when_gone{*conn};
        for (;;) {
            // A new buffer for each message, so none starts with the remains of the one before.
            beast::flat_buffer buffer;
            auto [ec, n] = co_await ws.async_read(buffer, as_tuple);
            if (ec) break;
            conn->touch();
            // Each call runs as its own task: a slow call does not hold up the others.
            auto task = process(self->dispatcher_, conn, beast::buffers_to_string(buffer.data()), site);
            core::executor::spawn(std::move(task)).detach();
        }
        // Closing the queue ends the writer, and cancelling the timer spares the watch the rest of
        // its tick.
        conn->close();
        watch.cancel();
    }

    // The only place that writes messages: a Beast WebSocket stream allows one pending write at a
    // time, so all senders go through the queue.
    static Task<void> ws_writer(websocket::stream<beast::tcp_stream>& ws, std::shared_ptr<WsConnection> conn) {
        for (;;) {
            auto message = co_await conn->out().recv();
            // Nothing to receive means that the queue has been closed.
            if (!message) break;
            ws.text(true);
            conn->write_started();
            auto [ec, n] = co_await ws.async_write(asio::buffer(message->text), as_tuple);
            conn->write_ended();
            if (ec) break;
        }
        // Ends the reader too.
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
    }

    // Our own limits on a WebSocket (Beast's idle time-out and pings are off): one without subscription
    // that stays idle, and one whose peer stops reading, are closed.
    static Task<void> ws_watch(websocket::stream<beast::tcp_stream>& ws, std::shared_ptr<WsConnection> conn,
                               asio::steady_timer& timer, const RpcServerConfig& config) {
        using std::chrono::milliseconds;
        // Works like the session's tick: with limits of 60 s and 20 s the watch looks every 5 s.
        const milliseconds tick = std::max(std::min(config.websocket_idle_limit, config.write_time_limit) / 4, milliseconds(10));
        while (!conn->is_closed()) {
            timer.expires_after(tick);
            auto [ec] = co_await timer.async_wait(as_tuple);
            if (ec || conn->is_closed()) break;
            const auto now = Clock::now();
            // Closing the socket is enough: the pending read fails, and the reader then closes the
            // connection and the queue.
            if (conn->idle(now, config.websocket_idle_limit) || conn->write_stalled(now, config.write_time_limit)) {
                boost::system::error_code ignored;
                beast::get_lowest_layer(ws).socket().close(ignored);
                break;
            }
        }
    }

    static Task<void> ws_session(std::shared_ptr<ServerImpl> self, beast::tcp_stream stream,
                                 http::request<http::string_body> req, CallSite site, Closer& closer) {
        // The WebSocket layer brings time-outs of its own, and those of the TCP stream beneath
        // must not interfere with them.
        stream.expires_never();
        websocket::stream<beast::tcp_stream> ws(std::move(stream));
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = self->config_.write_time_limit;
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws.set_option(timeouts);
        // Beast builds the handshake answer itself, so the headers that make_response() would set
        // are added here.
        ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
            res.set(http::field::server, "orvane-desktop");
            res.set(http::field::access_control_allow_origin, "*");
        }));
        // A longer message makes the read fail and so ends the connection, with the same limit as
        // an HTTP body.
        ws.read_message_max(self->config_.max_request_body);
        closer.close = [&ws] {
            boost::system::error_code ec;
            beast::get_lowest_layer(ws).socket().close(ec);
        };
        // The session has already read the upgrade request, so it is passed in; without it Beast
        // would wait for another one.
        auto [ec] = co_await ws.async_accept(req, as_tuple);
        if (ec) {
            closer.close = nullptr;
            co_return;
        }
        auto conn = std::make_shared<WsConnection>(co_await asio::this_coro::executor);
        asio::steady_timer watch_timer(co_await asio::this_coro::executor);
        using namespace asio::experimental::awaitable_operators;
        auto reader = ws_reader(self, ws, conn, std::move(site), watch_timer);
        auto writer = ws_writer(ws, conn);
        auto watch = ws_watch(ws, conn, watch_timer, self->config_);
        // Waits for all three, since each refers to `ws` and the timer in this frame. Whichever
        // ends first brings down the others: the reader through the queue and the timer, the
        // writer and the watch through the socket.
        co_await (std::move(reader) && std::move(writer) && std::move(watch));
        conn->close();
        // `ws` is about to be destroyed, and a close posted later must not reach it.
        closer.close = nullptr;
    }

    asio::any_io_executor ex_;
    tcp::acceptor acceptor_;
    RpcServerConfig config_;
    std::shared_ptr<const Dispatcher> dispatcher_;
    std::string local_;
    std::uint16_t port_ = 0;
    // Guards the stop flag, the id counter, the three pool counters and the table below.
    std::mutex m_;
    bool stopped_ = false;
    std::uint64_t next_id_ = 0;
    std::size_t pending_ = 0;
    std::size_t trusted_ = 0;
    std::size_t untrusted_ = 0;
    std::map<std::uint64_t, Entry> connections_;
};

}  // namespace

// Returns a server that already listens but accepts nothing before start(); until then the system
// queues incoming connections. Needs a running core runtime for its executor, and returns the
// error text if the address cannot be bound.
std::expected<std::shared_ptr<Server>, std::string> bind(const RpcServerConfig& config,
                                                         std::shared_ptr<const Dispatcher> dispatcher) {
    auto server = std::make_shared<ServerImpl>(core::executor::detail::require_runtime().executor(), config,
                                               std::move(dispatcher));
    auto r = server->bind();
    if (!r) return std::unexpected(std::move(r.error()));
    return server;
}

}  // namespace rpc_api::transport
