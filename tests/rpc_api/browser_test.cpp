// A real browser against the server: headless Chromium opens a page served from a second loopback
// origin; the page's own JavaScript lists transfers with fetch (a cross-origin POST with a JSON body,
// so a preflight first) and subscribes over WebSocket. The page reports what it got to the server
// that served it.
#include <condition_variable>
#include <deque>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "client.hpp"
#include "foundation/process.hpp"
#include "rpc_api/rpc_api.hpp"
#include "transfer_manager/support.hpp"

namespace {

using namespace tmsupport;
using nlohmann::json;
using namespace std::chrono_literals;

// Serves the page at "/" and collects the page's reports posted to "/report".
class PageServer {
public:
    explicit PageServer(std::string page) : page_(std::move(page)), acceptor_(io_) {
        rpctest::tcp::endpoint ep(rpctest::asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(ep.protocol());
        acceptor_.bind(ep);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { serve(); });
    }
    ~PageServer() {
        stopping_ = true;
        rpctest::beast::error_code ec;
        // Wakes the blocking accept.
        rpctest::tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
        // Ends the reads of connections the browser keeps open.
        std::vector<std::thread> connections;
        {
            std::lock_guard lock(m_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
            connections = std::move(connections_);
        }
        for (auto& t : connections) t.join();
    }
    std::uint16_t port() const { return port_; }

    // The next report, or nothing within the limit.
    std::optional<json> next(std::chrono::milliseconds limit = 30s) {
        std::unique_lock lock(m_);
        cv_.wait_for(lock, limit, [&] { return !reports_.empty(); });
        if (reports_.empty()) return std::nullopt;
        auto r = std::move(reports_.front());
        reports_.pop_front();
        return r;
    }

private:
    // Each connection is served on a thread of its own: the browser keeps idle connections open
    // and sends a report on whichever it likes, so one connection must never wait for another.
    void serve() {
        while (!stopping_) {
            auto socket = std::make_shared<rpctest::tcp::socket>(io_);
            rpctest::beast::error_code ec;
            acceptor_.accept(*socket, ec);
            if (ec || stopping_) continue;
            std::lock_guard lock(m_);
            open_.insert(socket->native_handle());
            connections_.emplace_back([this, socket] {
                serve_connection(*socket);
                std::lock_guard lock(m_);
                open_.erase(socket->native_handle());
            });
        }
    }

    void serve_connection(rpctest::tcp::socket& socket) {
        namespace http = rpctest::http;
        rpctest::beast::error_code ec;
        {
            rpctest::beast::flat_buffer buffer;
            for (;;) {
                http::request<http::string_body> req;
                http::read(socket, buffer, req, ec);
                if (ec) break;
                http::response<http::string_body> res{http::status::ok, req.version()};
                res.keep_alive(req.keep_alive());
                if (req.method() == http::verb::post && req.target() == "/report") {
                    auto value = json::parse(req.body(), nullptr, false);
                    {
                        std::lock_guard lock(m_);
                        reports_.push_back(std::move(value));
                    }
                    cv_.notify_all();
                    res.set(http::field::content_type, "text/plain");
                } else if (req.target() == "/") {
                    res.set(http::field::content_type, "text/html; charset=utf-8");
                    res.body() = page_;
                } else {
                    res.result(http::status::not_found);
                }
                res.prepare_payload();
                http::write(socket, res, ec);
                if (ec || !res.keep_alive()) break;
            }
        }
    }

    std::string page_;
    rpctest::asio::io_context io_;
    rpctest::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<json> reports_;
    std::set<int> open_;                    // descriptors of the connections being served
    std::vector<std::thread> connections_;  // their threads
};

// The page: lists its application's transfers, then subscribes and reports every WebSocket message.
std::string page_for(std::uint16_t rpc_port) {
    return R"(<!doctype html><html><body><script>
const rpc = "http://127.0.0.1:)" + std::to_string(rpc_port) + R"(/";
const report = (what, value) => fetch("/report", {method: "POST", body: JSON.stringify({what, value})});
(async () => {
  try {
    const r = await fetch(rpc, {method: "POST", headers: {"Content-Type": "application/json"},
      body: JSON.stringify({jsonrpc: "2.0", id: 1, method: "get_all_transfers", params: ["browser-app"]})});
    await report("list", await r.json());
  } catch (e) {
    await report("list-error", String(e));
  }
  const ws = new WebSocket("ws://127.0.0.1:)" + std::to_string(rpc_port) + R"(/");
  ws.onopen = () => ws.send(JSON.stringify({jsonrpc: "2.0", id: 2, method: "subscribe_transfer_activity",
                                            params: {appId: "browser-app"}}));
  ws.onmessage = (m) => report("ws", JSON.parse(m.data));
  ws.onerror = () => report("ws-error", null);
})();
</script></body></html>)";
}

// Headless Chromium on one URL; ended when released. Its own log goes nowhere: the page's reports
// tell what happened.
class Browser {
public:
    Browser(const std::string& url, const fs::path& profile) {
        fs::create_directories(profile);
        foundation::process::Command command;
        command.program = "/usr/bin/chromium";
        // Remote debugging keeps the headless browser open until it is ended; no sandbox: tests may run as root.
        command.arguments = {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                             "--no-default-browser-check", "--disable-extensions", "--remote-debugging-port=0",
                             "--user-data-dir=" + (profile / "data").string(), url};
        command.capture_stderr = false;
        auto child = foundation::process::spawn(command);
        EXPECT_TRUE(child.has_value()) << "chromium could not be started";
        if (child) child_.emplace(std::move(*child));
    }

private:
    std::optional<foundation::process::Child> child_;
};

TEST(Browser, APageOfAnotherOriginListsAndFollowsItsTransfers) {
    Home home;
    App app;
    auto store = user_settings::UserSettingsStore::global(app.app());
    run(store->add_trusted_host(*user_settings::validate_trusted_host_entry("127.0.0.1")));
    rpc_api::RpcServerConfig config;
    config.port = 0;
    core::executor::block_on(rpc_api::JsonRpcServer::run(app.app().strong(), config));
    auto server = rpc_api::JsonRpcServer::global(app.app());
    const auto rpc_port = *server->port();

    te::TransferProperties mine;
    mine.id = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
    mine.app_id = "browser-app";
    mine.status = TransferStatus::Queued;
    mine.input_spec = upload(home.local() / "a.bin");
    te::TransferProperties theirs = mine;
    theirs.id = "6fa459ea-ee8a-4ca4-894e-db77e160355e";
    theirs.app_id = "other-app";
    app.manager().set_transfers({mine, theirs});

    PageServer page(page_for(rpc_port));
    Browser browser("http://127.0.0.1:" + std::to_string(page.port()) + "/", home.path() / "browser");

    auto list = page.next(60s);
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ((*list)["what"], "list") << list->dump();
    const auto& listed = (*list)["value"]["result"];
    ASSERT_EQ(listed.size(), 1u) << list->dump();
    EXPECT_EQ(listed[0]["uuid"], mine.id);

    auto subscribed = page.next();
    ASSERT_TRUE(subscribed.has_value());
    ASSERT_EQ((*subscribed)["what"], "ws") << subscribed->dump();
    ASSERT_TRUE((*subscribed)["value"]["result"].is_number()) << subscribed->dump();
    const auto id = (*subscribed)["value"]["result"];
    ASSERT_TRUE(wait_until([&] { return server->activity().receiver_count() == 1; }));

    // Changes go out through the manager's publication; the other application's is filtered away.
    theirs.status = TransferStatus::Running;
    app.manager().store_transfer(theirs);
    app.manager().publish(theirs);
    mine.status = TransferStatus::Running;
    app.manager().store_transfer(mine);
    app.manager().publish(mine);

    auto note = page.next();
    ASSERT_TRUE(note.has_value());
    const auto& n = (*note)["value"];
    EXPECT_EQ(n["method"], "transfer_activity");
    EXPECT_EQ(n["params"]["subscription"], id);
    EXPECT_EQ(n["params"]["result"]["type"], "transferUpdated");
    ASSERT_EQ(n["params"]["result"]["data"]["transfers"].size(), 1u);
    EXPECT_EQ(n["params"]["result"]["data"]["transfers"][0]["uuid"], mine.id);
    EXPECT_EQ(n["params"]["result"]["data"]["transfers"][0]["status"], "running");
    server->stop();
}

}  // namespace
