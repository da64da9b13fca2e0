#pragma once
// A web page of a trusted site as the running program's tests play it: JSON-RPC calls over HTTP to
// the program's local server, found through its "http.uri" file; and the program installed beside
// a daemon of the test's own making.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace testutil {

// One JSON-RPC call over HTTP as a page of `origin` makes it; the answer's body, if any.
inline std::optional<nlohmann::json> rpc_call(std::uint16_t port, const nlohmann::json& body, const std::string& origin) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    timeval limit{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    const std::string text = body.dump();
    const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " + origin +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
                                "\r\nConnection: close\r\n\r\n" + text;
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    const auto head_end = answer.find("\r\n\r\n");
    if (head_end == std::string::npos) return std::nullopt;
    auto parsed = nlohmann::json::parse(answer.substr(head_end + 4), nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

// The page of "https://site.example", talking to the program whose configuration folder is `app_dir`.
class RpcPage {
public:
    static constexpr const char* kOrigin = "https://site.example";

    explicit RpcPage(std::filesystem::path app_dir) : uri_file_(std::move(app_dir) / "var" / "run" / "http.uri") {}

    // Waits for the program's server (its "http.uri" file); false when it never came.
    bool connect(std::chrono::milliseconds limit = kPatience) {
        std::string uri;
        if (!eventually([&] {
                uri = read_file(uri_file_);
                return uri.find('\n') != std::string::npos;
            }, limit))
            return false;
        const auto at = uri.find("127.0.0.1:");
        if (at == std::string::npos) return false;
        port_ = static_cast<std::uint16_t>(std::atoi(uri.c_str() + at + 10));
        run_id_ = uri.substr(uri.find('\n') + 1);
        return true;
    }

    std::optional<nlohmann::json> call(const std::string& method, nlohmann::json params, int id = 1) const {
        return rpc_call(port_, {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}, kOrigin);
    }

    // Starts `count` uploads of `source` at once, with the run identifier that lets a local caller
    // skip the path checks; the answers, in order.
    std::vector<std::optional<nlohmann::json>> start_uploads(const std::filesystem::path& source, int count,
                                                             const std::string& app_id = "burst") const {
        std::vector<std::optional<nlohmann::json>> answers(static_cast<std::size_t>(count));
        std::vector<std::thread> pages;
        for (int i = 0; i < count; ++i)
            pages.emplace_back([&, i] {
                const nlohmann::json spec{{"direction", "send"},
                                          {"paths", {{{"source", source.string()}, {"destination", "in/f" + std::to_string(i) + ".bin"}}}},
                                          {"remote_host", "localhost"},
                                          {"remote_user", "user"},
                                          {"remote_password", "pw"}};
                answers[static_cast<std::size_t>(i)] =
                    call("start_transfer", {spec, {{"authorization_id", run_id_}, {"allow_dialogs", false}}, app_id}, i);
            });
        for (auto& t : pages) t.join();
        return answers;
    }

    // The statuses of the application's transfers, with the failure text of failed ones ("failed: <text>").
    std::map<std::string, std::string> statuses(const std::string& app_id = "burst") const {
        std::map<std::string, std::string> out;
        auto answer = call("get_all_transfers", {app_id});
        if (!answer || !answer->contains("result")) return out;
        for (const auto& t : (*answer)["result"]) {
            std::string status = t["status"].get<std::string>();
            if (status == "failed") status += ": " + t.value("error_desc", nlohmann::json("")).dump();
            out[t["uuid"].get<std::string>()] = status;
        }
        return out;
    }

private:
    std::filesystem::path uri_file_;
    std::uint16_t port_ = 0;
    std::string run_id_;
};

// The user trusts the page's site and lets 100 transfers run at once.
inline void trust_the_page(const std::filesystem::path& app_dir) {
    std::filesystem::create_directories(app_dir);
    std::ofstream(app_dir / "settings.json")
        << R"({"accounts": [], "settings": {"allowlist": ["site.example"], "max_concurrent_transfers": 100}})";
}

// The program `exe` installed in `folder` (a hard link) beside a daemon that is the shell script `daemon`.
inline std::filesystem::path install_with_daemon(const std::filesystem::path& exe, const std::filesystem::path& folder,
                                                 const std::string& daemon) {
    namespace fs = std::filesystem;
    fs::create_directories(folder / "transferd" / "sbin");
    fs::create_hard_link(exe, folder / "orvane-desktop");
    std::ofstream(folder / "transferd" / "sbin" / "transferd") << "#!/bin/sh\n" << daemon;
    fs::permissions(folder / "transferd" / "sbin" / "transferd", fs::perms::owner_all);
    return folder / "orvane-desktop";
}

// Daemons that are not there for the program: one that never listens on its port; one whose port
// takes connections but never answers; one that starts the real stand-in `standin` 3 s late.
struct DaemonScript {
    const char* name;
    std::string script;
};
inline std::vector<DaemonScript> absent_daemons(const std::string& standin) {
    return {
        {"never listens", "exec sleep 300\n"},
        {"never answers",
         "port=$(sed -n 's/.*\"port\": *\\([0-9]*\\).*/\\1/p' \"$2\")\n"
         "exec python3 -c 'import socket,sys,time\n"
         "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
         "s.bind((\"127.0.0.1\", int(sys.argv[1]))); s.listen(64)\n"
         "held=[]\n"
         "while True: held.append(s.accept())' \"$port\"\n"},
        {"listens 3 s late", "sleep 3\nexec '" + standin + "' \"$@\"\n"},
    };
}

}  // namespace testutil
