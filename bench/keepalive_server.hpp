/*
 * Listens from construction on, so a client may connect as soon as the object exists. The accept
 * thread hands each new socket to a session thread, which answers requests in turn through the
 * caller's function. That function can therefore run on several threads at once and must allow it.
 * The stop flag is shared between the destructor and the accept thread, which checks it around
 * each accept.
 */
#pragma once
// A plain HTTP/1.1 server on a free loopback port for the client benchmarks: one thread per
// connection, keep-alive until the client closes, every answer 200 with the body the caller makes
// from the request target.
#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace benchsupport {

class KeepAliveServer {
public:
    using Body = std::function<std::string(std::string_view target)>;

    // Port 0 lets the system pick a free port, which is then read back for origin(). The thread
    // starts in the body, not the initialiser list, because stopping_ is declared after thread_
    // and must be initialised before the loop reads it.
    KeepAliveServer(std::string content_type, Body body)
        : content_type_(std::move(content_type)), body_(std::move(body)),
          acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { accept_loop(); });
    }
    // The flag must be set before the wake-up connection, or the loop could take that connection
    // for a client and block again. The join comes before sessions_ is walked because the accept
    // thread appends to it.
    ~KeepAliveServer() {
        stopping_ = true;
        // Wakes the blocking accept; open sessions end with their clients.
        boost::system::error_code ec;
        tcp::socket wake(io_);
        wake.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_), ec);
        thread_.join();
        for (auto& t : sessions_) t.detach();
    }
    KeepAliveServer(const KeepAliveServer&) = delete;
    KeepAliveServer& operator=(const KeepAliveServer&) = delete;

    // "http://127.0.0.1:<port>"
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    using tcp = boost::asio::ip::tcp;

    void accept_loop() {
        while (!stopping_) {
            boost::system::error_code ec;
            tcp::socket socket(io_);
            acceptor_.accept(socket, ec);
            if (ec || stopping_) return;
            sessions_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
        }
    }
    void serve(tcp::socket socket) {
        namespace http = boost::beast::http;
        // Lives across requests because a read may take in bytes of the next request, which the
        // following read then needs.
        boost::beast::flat_buffer buffer;
        boost::system::error_code ec;
        while (true) {
            http::request<http::string_body> req;
            http::read(socket, buffer, req, ec);
            // A client closing its connection also arrives here as an error, and is the usual end
            // of a session.
            if (ec) return;
            http::response<http::string_body> res{http::status::ok, req.version()};
            res.set(http::field::content_type, content_type_);
            res.keep_alive(req.keep_alive());
            res.body() = body_(std::string_view(req.target().data(), req.target().size()));
            // Sets Content-Length from the body; on a connection that stays open the client needs
            // it to know where the answer ends.
            res.prepare_payload();
            http::write(socket, res, ec);
            if (ec || !req.keep_alive()) return;
        }
    }

    std::string content_type_;
    Body body_;
    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::vector<std::thread> sessions_;
    std::atomic<bool> stopping_{false};
};

}  // namespace benchsupport
