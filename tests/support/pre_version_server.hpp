#pragma once
// A made-up SSH server on 127.0.0.1 that never gets past its greeting: it says nothing, sends its
// version line and then nothing, drips a line a byte at a time, or floods short junk lines, always
// before any version line. Every connection is served so until the client leaves or the server goes.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testutil {

class PreVersionServer {
public:
    enum class Mode { Silent, VersionOnly, Drip, Flood };

    explicit PreVersionServer(Mode mode) : mode_(mode) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~PreVersionServer() {
        stop_ = true;
        acceptor_.join();
        std::lock_guard lock(mutex_);
        for (auto& t : served_) t.join();
        ::close(listener_);
    }
    PreVersionServer(const PreVersionServer&) = delete;
    PreVersionServer& operator=(const PreVersionServer&) = delete;

    std::uint16_t port() const { return port_; }
    // Ends every connection and takes no more (from any thread).
    void stop() { stop_ = true; }
    // Connections taken so far.
    int connections() const { return connections_.load(); }

private:
    // Whether the client is still there; waits up to `ms` for it to leave.
    bool client_stays(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return true;
        char buf[4096];
        return ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0;
    }
    void serve(int fd) {
        using namespace std::chrono_literals;
        const std::string_view drip = "Please wait while the service starts\r\n";
        std::size_t at = 0;
        long line = 0;
        if (mode_ == Mode::VersionOnly) (void)::send(fd, "SSH-2.0-OpenSSH_9.2\r\n", 21, MSG_NOSIGNAL);
        while (!stop_) {
            bool sent = true;
            if (mode_ == Mode::Drip) {
                sent = ::send(fd, drip.data() + at, 1, MSG_NOSIGNAL) == 1;
                at = (at + 1) % drip.size();
            } else if (mode_ == Mode::Flood) {
                const std::string junk = "junk line " + std::to_string(++line) + " before the version\r\n";
                sent = ::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(junk.size());
            }
            // A byte each 200 ms, a line each 20 ms: never a 3 s pause.
            if (!sent || !client_stays(fd, mode_ == Mode::Drip ? 200 : 20)) break;
        }
        ::close(fd);
    }
    void accept_loop() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            std::lock_guard lock(mutex_);
            served_.emplace_back([this, fd] { serve(fd); });
        }
    }

    Mode mode_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::vector<std::thread> served_;
    std::thread acceptor_;
};

}  // namespace testutil
