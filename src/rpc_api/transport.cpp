#include "rpc_api/transport.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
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
constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kTarget = "rpc_api";

// ───────────────────────────── HTTP answers ───────────────────────────────────────────────────

using Response = http::response<http::string_body>;

void add_cors(Response& res) {
    res.set(http::field::access_control_allow_origin, "*");
    res.set(http::field::vary, "origin, access-control-request-method, access-control-request-headers");
}

Response make_response(const http::request<http::string_body>& req, http::status status, std::string_view content_type,
                       std::string body) {
    Response res{status, req.version()};
    res.set(http::field::server, "orvane-desktop");
    if (!content_type.empty()) res.set(http::field::content_type, content_type);
    add_cors(res);
    res.body() = std::move(body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    return res;
}

Response plain(const http::request<http::string_body>& req, http::status status, std::string body) {
    return make_response(req, status, "text/plain; charset=utf-8", std::move(body));
}

bool json_content_type(std::string_view value) {
    std::string v(value.substr(0, value.find(';')));
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return v == "application/json";
}

std::string subscription_response(std::uint64_t id, std::string_view request_id) {
    return fmt::format("{{\"jsonrpc\":\"2.0\",\"result\":{},\"id\":{}}}", id, request_id);
}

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

class Sink final : public SubscriptionSink {
public:
    Sink(std::uint64_t id, std::string notification, std::weak_ptr<WsConnection> conn)
        : id_(id), notification_(std::move(notification)), conn_(std::move(conn)) {
        auto [tx, rx] = core::channel::oneshot::channel<bool>();
        tx_.emplace(std::move(tx));
        rx_.emplace(std::move(rx));
    }
    std::uint64_t id() const override { return id_; }
    Task<bool> send(std::string result_json) override;
    Task<void> closed() override {
        // The value is never sent: the wait ends when the sender is dropped by close().
        co_await rx_->recv();
    }
    bool is_closed() const override { return closed_.load(); }
    void close() {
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

class WsConnection final : public Connection, public std::enable_shared_from_this<WsConnection> {
public:
    explicit WsConnection(asio::any_io_executor ex) : out_(std::move(ex), kConnectionBuffer) {}

    Task<std::shared_ptr<SubscriptionSink>> accept_subscription(std::string notification, std::string request_id) override {
        std::shared_ptr<Sink> sink;
        {
            std::lock_guard lock(m_);
            if (closed_ || subs_.size() >= kMaxSubscriptionsPerConnection) co_return nullptr;
            std::uint64_t id;
            do {
                id = rng_() & ((std::uint64_t{1} << 53) - 1);
            } while (subs_.contains(id));
            sink = std::make_shared<Sink>(id, std::move(notification), weak_from_this());
            subs_.emplace(id, sink);
        }
        if (!co_await out_.send(subscription_response(sink->id(), request_id))) {
            forget(sink->id());
            co_return nullptr;
        }
        co_return sink;
    }

    Task<void> end_subscription(std::uint64_t id, std::string notification_name, std::optional<std::string> error) override {
        forget(id);
        if (!error) co_return;
        std::string text;
        foundation::json::append_quoted(text, *error);
        co_await out_.send(notification(notification_name, id, "error", text));
    }

    bool unsubscribe(std::uint64_t id) override {
        std::shared_ptr<Sink> sink;
        {
            std::lock_guard lock(m_);
            auto it = subs_.find(id);
            if (it == subs_.end()) return false;
            sink = std::move(it->second);
            subs_.erase(it);
        }
        sink->close();
        return true;
    }

    void close() {
        std::map<std::uint64_t, std::shared_ptr<Sink>> subs;
        {
            std::lock_guard lock(m_);
            closed_ = true;
            subs.swap(subs_);
        }
        for (auto& [id, sink] : subs) sink->close();
        out_.close();
    }

    core::channel::mpsc::Queue<std::string>& out() { return out_; }

private:
    void forget(std::uint64_t id) {
        std::lock_guard lock(m_);
        subs_.erase(id);
    }

    core::channel::mpsc::Queue<std::string> out_;
    std::mutex m_;
    bool closed_ = false;
    std::map<std::uint64_t, std::shared_ptr<Sink>> subs_;
    std::mt19937_64 rng_{std::random_device{}()};
};

Task<bool> Sink::send(std::string result_json) {
    if (closed_) co_return false;
    auto conn = conn_.lock();
    if (!conn) co_return false;
    bool sent = co_await conn->out().send(notification(notification_, id_, "result", result_json));
    co_return sent && !closed_;
}

// ───────────────────────────── the server ─────────────────────────────────────────────────────

// Lets stop() close a connection's socket on the connection's own strand.
struct Closer {
    std::function<void()> close;  // set and cleared on the connection's strand only
};

class ServerImpl final : public Server, public std::enable_shared_from_this<ServerImpl> {
public:
    ServerImpl(asio::any_io_executor ex, const RpcServerConfig& config, std::shared_ptr<const Dispatcher> dispatcher)
        : ex_(std::move(ex)), acceptor_(asio::make_strand(ex_)), config_(config), dispatcher_(std::move(dispatcher)) {}

    std::expected<void, std::string> bind() {
        boost::system::error_code ec;
        auto address = asio::ip::make_address(config_.host, ec);
        if (ec) return std::unexpected(ec.message());
        tcp::endpoint ep(address, config_.port);
        if (acceptor_.open(ep.protocol(), ec); ec) return std::unexpected(ec.message());
        if (acceptor_.set_option(tcp::acceptor::reuse_address(true), ec); ec) return std::unexpected(ec.message());
        if (acceptor_.bind(ep, ec); ec) return std::unexpected(ec.message());
        if (acceptor_.listen(1024, ec); ec) return std::unexpected(ec.message());
        auto local = acceptor_.local_endpoint(ec);
        if (ec) return std::unexpected(ec.message());
        local_ = fmt::format("{}:{}", local.address().to_string(), local.port());
        port_ = local.port();
        return {};
    }

    std::string local_address() const override { return local_; }
    std::uint16_t port() const override { return port_; }

    void start() override {
        asio::co_spawn(acceptor_.get_executor(), accept_loop(shared_from_this()), asio::detached);
    }

    void stop() override {
        std::vector<std::pair<asio::any_io_executor, std::weak_ptr<Closer>>> open;
        {
            std::lock_guard lock(m_);
            if (stopped_) return;
            stopped_ = true;
            for (auto& [id, c] : connections_) open.push_back(c);
        }
        auto self = shared_from_this();
        asio::post(acceptor_.get_executor(), [self] {
            boost::system::error_code ec;
            self->acceptor_.close(ec);
        });
        for (auto& [ex, weak] : open) {
            asio::post(ex, [weak] {
                if (auto c = weak.lock(); c && c->close) c->close();
            });
        }
    }

private:
    // Counts the connection while it lives and lets stop() reach it.
    class Registration {
    public:
        Registration(std::shared_ptr<ServerImpl> s, asio::any_io_executor ex, bool counted)
            : server_(std::move(s)), closer_(std::make_shared<Closer>()), counted_(counted) {
            std::lock_guard lock(server_->m_);
            id_ = server_->next_id_++;
            server_->connections_.emplace(id_, std::make_pair(std::move(ex), std::weak_ptr<Closer>(closer_)));
            if (server_->stopped_) stopped_at_start_ = true;
        }
        ~Registration() {
            {
                std::lock_guard lock(server_->m_);
                server_->connections_.erase(id_);
            }
            if (counted_) --server_->open_;
        }
        Closer& closer() { return *closer_; }
        bool stopped_at_start() const { return stopped_at_start_; }

    private:
        std::shared_ptr<ServerImpl> server_;
        std::shared_ptr<Closer> closer_;
        std::uint64_t id_ = 0;
        bool counted_;
        bool stopped_at_start_ = false;
    };

    static Task<void> accept_loop(std::shared_ptr<ServerImpl> self) {
        for (;;) {
            auto strand = asio::make_strand(self->ex_);
            tcp::socket socket(strand);
            auto [ec] = co_await self->acceptor_.async_accept(socket, as_tuple);
            if (ec) {
                if (!self->acceptor_.is_open() || ec == asio::error::operation_aborted) co_return;
                continue;
            }
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            const bool over = self->open_.fetch_add(1) >= self->config_.max_connections;
            asio::co_spawn(strand, session(self, std::move(socket), over), asio::detached);
        }
    }

    static Task<void> write(beast::tcp_stream& stream, Response res) {
        co_await http::async_write(stream, res, as_tuple);
    }

    static Task<void> session(std::shared_ptr<ServerImpl> self, tcp::socket socket, bool over) {
        beast::tcp_stream stream(std::move(socket));
        Registration reg(self, stream.get_executor(), true);
        if (reg.stopped_at_start()) co_return;
        reg.closer().close = [&stream] {
            boost::system::error_code ec;
            stream.socket().close(ec);
        };
        struct ClearCloser {
            Closer& c;
            ~ClearCloser() { c.close = nullptr; }
        } clear{reg.closer()};

        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.header_limit(64 * 1024);
            parser.body_limit(self->config_.max_request_body);
            auto [ec, n] = co_await http::async_read(stream, buffer, parser, as_tuple);
            if (ec == http::error::body_limit) {
                http::request<http::string_body> head = parser.release();
                head.keep_alive(false);
                std::string body = Dispatcher::error_response(oversized_request(self->config_.max_request_body), "null");
                auto res = make_response(head, http::status::payload_too_large, "application/json", std::move(body));
                co_await write(stream, std::move(res));
                co_return;
            }
            if (ec) co_return;
            http::request<http::string_body> req = parser.release();

            if (over) {
                req.keep_alive(false);
                co_await write(stream, plain(req, http::status::too_many_requests, "Too many connections. Please try again later."));
                co_return;
            }
            // Before anything else: a page on another name that resolves here (DNS rebinding).
            if (!is_loopback_host_header(req[http::field::host])) {
                req.keep_alive(false);
                co_await write(stream, plain(req, http::status::forbidden,
                                             "Host header is not allowed. Use 127.0.0.1, localhost or [::1].\n"));
                co_return;
            }
            if (req.method() == http::verb::options) {
                auto res = make_response(req, http::status::ok, "", "");
                res.set(http::field::access_control_allow_methods, "POST");
                res.set(http::field::access_control_allow_headers, "content-type");
                co_await write(stream, std::move(res));
                if (!req.keep_alive()) co_return;
                continue;
            }
            std::vector<std::string_view> origins;
            for (auto it = req.find(http::field::origin); it != req.end() && it->name() == http::field::origin; ++it)
                origins.emplace_back(it->value().data(), it->value().size());
            CallSite site = call_site_from(origins, std::string_view(req.target().data(), req.target().size()));

            if (websocket::is_upgrade(req)) {
                clear.c.close = nullptr;
                co_await ws_session(self, std::move(stream), std::move(req), std::move(site), reg.closer());
                co_return;
            }
            if (req.method() != http::verb::post) {
                co_await write(stream, plain(req, http::status::method_not_allowed, "Used HTTP Method is not allowed. POST is required\n"));
                if (!req.keep_alive()) co_return;
                continue;
            }
            auto content_type = req[http::field::content_type];
            if (!json_content_type(std::string_view(content_type.data(), content_type.size()))) {
                co_await write(stream, plain(req, http::status::unsupported_media_type,
                                             "Supplied content type is not allowed. Content-Type: application/json is required\n"));
                if (!req.keep_alive()) co_return;
                continue;
            }
            CallInfo call{std::move(site), nullptr};
            auto answer = co_await self->dispatcher_->handle(std::move(req.body()), std::move(call));
            if (answer.abandon) co_return;
            auto res = make_response(req, http::status::ok, "application/json", answer.text ? std::move(*answer.text) : std::string());
            co_await write(stream, std::move(res));
            if (!req.keep_alive()) {
                boost::system::error_code ignored;
                stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
        }
    }

    static Task<void> process(std::shared_ptr<const Dispatcher> dispatcher, std::shared_ptr<WsConnection> conn,
                              std::string message, CallSite site) {
        CallInfo call{std::move(site), conn};
        auto answer = co_await dispatcher->handle(std::move(message), std::move(call));
        if (answer.text) co_await conn->out().send(std::move(*answer.text));
    }

    static Task<void> ws_reader(std::shared_ptr<ServerImpl> self, websocket::stream<beast::tcp_stream>& ws,
                                std::shared_ptr<WsConnection> conn, CallSite site) {
        for (;;) {
            beast::flat_buffer buffer;
            auto [ec, n] = co_await ws.async_read(buffer, as_tuple);
            if (ec) break;
            // Each call runs as its own task: a slow call does not hold up the others.
            auto task = process(self->dispatcher_, conn, beast::buffers_to_string(buffer.data()), site);
            core::executor::spawn(std::move(task)).detach();
        }
        conn->close();
    }

    static Task<void> ws_writer(websocket::stream<beast::tcp_stream>& ws, std::shared_ptr<WsConnection> conn) {
        for (;;) {
            auto message = co_await conn->out().recv();
            if (!message) break;
            ws.text(true);
            auto [ec, n] = co_await ws.async_write(asio::buffer(*message), as_tuple);
            if (ec) break;
        }
        // Ends the reader too.
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
    }

    static Task<void> ws_session(std::shared_ptr<ServerImpl> self, beast::tcp_stream stream,
                                 http::request<http::string_body> req, CallSite site, Closer& closer) {
        websocket::stream<beast::tcp_stream> ws(std::move(stream));
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
            res.set(http::field::server, "orvane-desktop");
            res.set(http::field::access_control_allow_origin, "*");
        }));
        ws.read_message_max(self->config_.max_request_body);
        closer.close = [&ws] {
            boost::system::error_code ec;
            beast::get_lowest_layer(ws).socket().close(ec);
        };
        auto [ec] = co_await ws.async_accept(req, as_tuple);
        if (ec) {
            closer.close = nullptr;
            co_return;
        }
        auto conn = std::make_shared<WsConnection>(co_await asio::this_coro::executor);
        using namespace asio::experimental::awaitable_operators;
        auto reader = ws_reader(self, ws, conn, std::move(site));
        auto writer = ws_writer(ws, conn);
        co_await (std::move(reader) && std::move(writer));
        conn->close();
        closer.close = nullptr;
    }

    asio::any_io_executor ex_;
    tcp::acceptor acceptor_;
    RpcServerConfig config_;
    std::shared_ptr<const Dispatcher> dispatcher_;
    std::string local_;
    std::uint16_t port_ = 0;
    std::atomic<std::size_t> open_{0};
    std::mutex m_;
    bool stopped_ = false;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, std::pair<asio::any_io_executor, std::weak_ptr<Closer>>> connections_;
};

}  // namespace

std::expected<std::shared_ptr<Server>, std::string> bind(const RpcServerConfig& config,
                                                         std::shared_ptr<const Dispatcher> dispatcher) {
    auto server = std::make_shared<ServerImpl>(core::executor::detail::require_runtime().executor(), config,
                                               std::move(dispatcher));
    auto r = server->bind();
    if (!r) return std::unexpected(std::move(r.error()));
    return server;
}

}  // namespace rpc_api::transport
