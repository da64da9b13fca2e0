#pragma once
// A small HTTP and WebSocket client for the server tests: real sockets on 127.0.0.1, blocking calls,
// a reader thread per WebSocket so that waits have time limits.
#include <chrono>
#include <condition_variable>
#include <atomic>
#include <deque>
#include <future>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace rpctest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names; repeated names joined by ", "
    std::string body;
    bool closed_without_answer = false;

    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct HttpRequest {
    std::string method = "POST";
    std::string target = "/";
    std::string body;
    std::string content_type = "application/json";
    std::optional<std::string> host;  // default "127.0.0.1:<port>"
    std::vector<std::pair<std::string, std::string>> headers;
};

inline HttpReply send(std::uint16_t port, const HttpRequest& r) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    HttpReply out;
    beast::error_code ec;
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) {
        out.closed_without_answer = true;
        return out;
    }
    http::request<http::string_body> req{http::string_to_verb(r.method), r.target, 11};
    req.set(http::field::host, r.host.value_or("127.0.0.1:" + std::to_string(port)));
    if (!r.content_type.empty()) req.set(http::field::content_type, r.content_type);
    for (const auto& [k, v] : r.headers) req.insert(k, v);
    req.body() = r.body;
    req.prepare_payload();
    http::write(stream, req, ec);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(200ull * 1024 * 1024);
    http::read(stream, buffer, parser, ec);
    if (ec) {
        out.closed_without_answer = true;
        return out;
    }
    auto res = parser.release();
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res) {
        std::string name(f.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto& slot = out.headers[name];
        if (!slot.empty()) slot += ", ";
        slot += std::string(f.value());
    }
    out.body = std::move(res.body());
    return out;
}

inline HttpReply post(std::uint16_t port, std::string body, std::optional<std::string> origin = std::nullopt) {
    HttpRequest r;
    r.body = std::move(body);
    if (origin) r.headers.emplace_back("Origin", *origin);
    return send(port, r);
}

// One WebSocket connection, driven by its own thread; received messages are queued for recv().
class WsClient {
public:
    WsClient(std::uint16_t port, std::optional<std::string> origin = std::nullopt) : ws_(io_), timer_(io_) {
        beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
            if (origin) req.set(http::field::origin, *origin);
        }));
        ws_.read_message_max(200ull * 1024 * 1024);
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
        start_read();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~WsClient() { close(); }
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    void send(const std::string& text) {
        std::promise<void> done;
        auto copy = std::make_shared<std::string>(text);
        asio::post(io_, [this, copy, &done] {
            writes_.push_back({copy, &done});
            if (writes_.size() == 1) write_next();
        });
        done.get_future().wait();
    }
    // The next message, or nothing within the limit.
    std::optional<std::string> recv(std::chrono::milliseconds limit = 60s) {
        std::unique_lock lock(m_);
        cv_.wait_for(lock, limit, [&] { return !messages_.empty() || ended_; });
        if (messages_.empty()) return std::nullopt;
        auto m = std::move(messages_.front());
        messages_.pop_front();
        return m;
    }
    bool ended() {
        std::lock_guard lock(m_);
        return ended_;
    }
    // Stops reading so that the server's queue for this connection fills up.
    void pause_reading() { paused_ = true; }
    void resume_reading() { paused_ = false; }
    void close() {
        if (!thread_.joinable()) return;
        asio::post(io_, [this] {
            beast::error_code ec;
            beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
            beast::get_lowest_layer(ws_).socket().close(ec);
            timer_.cancel();
        });
        thread_.join();
    }

private:
    struct Write {
        std::shared_ptr<std::string> text;
        std::promise<void>* done;
    };
    void write_next() {
        ws_.text(true);
        ws_.async_write(asio::buffer(*writes_.front().text), [this](beast::error_code, std::size_t) {
            writes_.front().done->set_value();
            writes_.pop_front();
            if (!writes_.empty()) write_next();
        });
    }
    void start_read() {
        if (paused_) {
            timer_.expires_after(20ms);
            timer_.async_wait([this](beast::error_code ec) {
                if (ec) return finish();
                start_read();
            });
            return;
        }
        ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
            if (ec) return finish();
            {
                std::lock_guard lock(m_);
                messages_.push_back(beast::buffers_to_string(buffer_.data()));
            }
            buffer_.consume(buffer_.size());
            cv_.notify_all();
            start_read();
        });
    }
    void finish() {
        std::lock_guard lock(m_);
        ended_ = true;
        cv_.notify_all();
    }

    asio::io_context io_;
    websocket::stream<beast::tcp_stream> ws_;
    asio::steady_timer timer_;
    beast::flat_buffer buffer_;
    std::deque<Write> writes_;
    std::thread thread_;
    std::atomic<bool> paused_{false};
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::string> messages_;
    bool ended_ = false;
};

// A bare TCP connection driven byte by byte: for callers that send slowly, partly or not at all.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) : socket_(io_) {
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }
    // False once the server has closed (the write then fails).
    bool write(std::string_view bytes) {
        boost::system::error_code ec;
        asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
        return !ec;
    }
    // Reads until `done(received)` holds or the server closes; false when the limit came first.
    template <typename Done>
    bool read_until(Done done, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done(received) && !closed_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{socket_.native_handle(), POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) continue;
            char buf[64 * 1024];
            ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) closed_ = true;  // end of stream, or reset
            else received.append(buf, static_cast<std::size_t>(n));
        }
        return done(received) || closed_;
    }
    // Whether the server closes the connection within the limit (whatever it sends before).
    bool closed_within(std::chrono::milliseconds limit) {
        read_until([](const std::string&) { return false; }, limit);
        return closed_;
    }
    // The status of the first answer, once it has come; 0 when the server closed without one. The
    // limit only keeps a broken server from hanging the test: a loaded machine may take long.
    int status(std::chrono::milliseconds limit = 300s) {
        read_until([](const std::string& r) { return r.find("\r\n") != std::string::npos; }, limit);
        if (received.size() < 12 || received.compare(0, 5, "HTTP/") != 0) return 0;
        return std::atoi(received.substr(9, 3).c_str());
    }
    bool closed() const { return closed_; }

    std::string received;

private:
    asio::io_context io_;
    tcp::socket socket_;
    bool closed_ = false;
};

// Sends a call on a connection of its own and leaves it open until the client goes.
inline std::unique_ptr<RawClient> call_and_hold(std::uint16_t port, const std::string& method, const nlohmann::json& params,
                                                std::optional<std::string> origin = std::nullopt) {
    const std::string body = nlohmann::json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", method}, {"params", params}}.dump();
    std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (origin) request += "Origin: " + *origin + "\r\n";
    auto client = std::make_unique<RawClient>(port);
    if (!client->write(request + "\r\n" + body)) return nullptr;
    return client;
}

// A JSON-RPC error object as the server writes it.
inline nlohmann::json error(int code, const std::string& message) {
    return nlohmann::json{{"code", code}, {"message", message}};
}

}  // namespace rpctest
