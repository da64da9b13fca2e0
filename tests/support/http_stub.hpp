#pragma once
// Test HTTP(S) services: a throw-away certificate authority with a server certificate made by the
// openssl tool, and the scripted server tests/support/http_stub.py run as a child process.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

namespace testutil {

// A CA and one server certificate for the given names (DNS names, plus 127.0.0.1 and 127.0.0.2).
class TestCa {
public:
    explicit TestCa(const std::filesystem::path& dir, std::vector<std::string> names = {"localhost"}) : dir_(dir) {
        std::filesystem::create_directories(dir);
        std::string san = "subjectAltName=IP:127.0.0.1,IP:127.0.0.2,IP:::1";
        for (const auto& n : names) san += ",DNS:" + n;
        {
            std::ofstream ext(dir / "ext.cnf");
            ext << san << "\n";
        }
        auto p = [&](const char* n) { return (dir / n).string(); };
        run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=Orvane Test CA", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
        run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             p("server.key"), "-out", p("server.csr"), "-subj", "/CN=" + (names.empty() ? std::string("localhost") : names[0])});
        run({"openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
             "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile", p("ext.cnf")});
    }
    std::filesystem::path ca() const { return dir_ / "ca.pem"; }
    std::filesystem::path cert() const { return dir_ / "server.pem"; }
    std::filesystem::path key() const { return dir_ / "server.key"; }

private:
    static void run(const std::vector<std::string>& a) {
        if (run_program(a) != 0) throw std::runtime_error("openssl failed: " + a[1]);
    }
    std::filesystem::path dir_;
};

// A package server's list, answered page by page from the offset and limit each request asks for:
// `count` packages (the server's count unless set), `per_page` at most a page (the limit asked for
// unless set), each `package` with the id `id_prefix` and its index, or the entry of `overrides` under
// its index; with `repeat` every page brings the packages from index 0 again.
struct StubPackageList {
    std::uint64_t total_count = 0;
    std::optional<std::uint64_t> count;
    std::optional<std::uint64_t> per_page;
    std::string id_prefix = "p";
    nlohmann::json package = nlohmann::json::object();
    std::map<std::uint64_t, nlohmann::json> overrides;
    bool repeat = false;

    nlohmann::json to_json() const {
        nlohmann::json j = {{"total_count", total_count}, {"id_prefix", id_prefix}, {"package", package},
                            {"repeat", repeat}, {"overrides", nlohmann::json::object()}};
        if (count) j["count"] = *count;
        if (per_page) j["per_page"] = *per_page;
        for (const auto& [index, p] : overrides) j["overrides"][std::to_string(index)] = p;
        return j;
    }
};

struct StubRoute {
    int status = 200;
    std::map<std::string, std::string> headers;
    std::string body;
    std::optional<std::filesystem::path> body_file;
    bool no_length = false;  // no Content-Length: the body ends when the connection closes
    std::size_t chunk = 1 << 20;
    double delay = 0;  // seconds the server waits before it answers
    // A service that has not answered for as long as the test needs, without the connection going
    // quiet: the status and headers go at once (no Content-Length), then 64 spaces every 0.2 s (well
    // above the client's stall rule) until this file exists, then the body (which must allow leading
    // spaces, as JSON does).
    std::optional<std::filesystem::path> trickle_until;
    // The answer waits until this file exists (a test's release; two minutes at most).
    std::optional<std::filesystem::path> until_file;
    bool endless = false;  // blocks of `chunk` bytes without end, no length of its own
    double trickle = 0;    // when set: one byte every so many seconds without end, no length of its own
    double trickle_for = 0;  // when set with trickle: the server closes the connection after so many seconds
    double pace = 0;  // when set: the body goes in pieces of `chunk` bytes, so many seconds apart
    std::optional<StubPackageList> package_list;  // when set: the body is this list's page
};

class HttpStub {
public:
    // Plain HTTP without a CA; HTTPS with the CA's server certificate. Listens on `address` (any of
    // 127.0.0.0/8 is this machine: a second address is a second host).
    explicit HttpStub(const TestCa* ca = nullptr, std::string address = "127.0.0.1") : address_(std::move(address)) {
        routes_ = dir_.path() / "routes.json";
        journal_ = dir_.path() / "journal.jsonl";
        hangups_ = dir_.path() / "hangups.jsonl";
        write_routes();
        const auto port_file = dir_.path() / "port";
        const char* src = std::getenv("OV_SOURCE_DIR");
        const std::string script = std::string(src ? src : ".") + "/tests/support/http_stub.py";
        std::vector<std::string> args = {"python3", script, "--routes", routes_.string(), "--port-file",
                                         port_file.string(), "--journal", journal_.string(), "--hangups", hangups_.string(),
                                         "--bind", address_};
        if (ca) {
            args.insert(args.end(), {"--cert", ca->cert().string(), "--key", ca->key().string()});
            tls_ = true;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        eventually([&] { return std::filesystem::exists(port_file); });
        port_ = static_cast<std::uint16_t>(std::stoi(read_file(port_file)));
    }
    ~HttpStub() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    HttpStub(const HttpStub&) = delete;
    HttpStub& operator=(const HttpStub&) = delete;

    std::uint16_t port() const { return port_; }
    // "http(s)://<address>:<port>"
    std::string origin() const { return std::string(tls_ ? "https" : "http") + "://" + address_ + ":" + std::to_string(port_); }

    void route(const std::string& target, StubRoute r) {
        nlohmann::json j = {{"status", r.status}, {"headers", r.headers}, {"body", r.body}, {"no_length", r.no_length},
                            {"chunk", r.chunk}, {"delay", r.delay}, {"endless", r.endless}, {"trickle", r.trickle},
                            {"trickle_for", r.trickle_for}, {"pace", r.pace}};
        if (r.body_file) j["body_file"] = r.body_file->string();
        if (r.trickle_until) j["trickle_until"] = r.trickle_until->string();
        if (r.until_file) j["until_file"] = r.until_file->string();
        if (r.package_list) j["package_list"] = r.package_list->to_json();
        routes_json_[target] = j;
        write_routes();
    }
    void clear_routes() {
        routes_json_ = nlohmann::json::object();
        write_routes();
    }
    // Forgets the requests received so far.
    void clear_journal() {
        std::ofstream(journal_, std::ios::trunc);
        std::ofstream(hangups_, std::ios::trunc);
    }
    // Every request received so far: method, path, headers (lower-case names), body.
    std::vector<nlohmann::json> journal() const { return read_lines(journal_); }

    // The endless, trickling and paced answers whose client went away before the server stopped: method,
    // path and kind ("endless", "trickle", "paced").
    std::vector<nlohmann::json> hangups() const { return read_lines(hangups_); }

private:
    // The complete lines only: the server may be writing the last one.
    static std::vector<nlohmann::json> read_lines(const std::filesystem::path& file) {
        std::vector<nlohmann::json> out;
        const std::string text = read_file(file);
        std::size_t from = 0;
        for (std::size_t end = text.find('\n'); end != std::string::npos; from = end + 1, end = text.find('\n', from))
            if (end > from) out.push_back(nlohmann::json::parse(text.substr(from, end - from)));
        return out;
    }
    void write_routes() {
        const auto tmp = dir_.path() / "routes.tmp";
        {
            std::ofstream out(tmp);
            out << routes_json_.dump();
        }
        std::filesystem::rename(tmp, routes_);
    }

    TempDir dir_;
    std::filesystem::path routes_;
    std::filesystem::path journal_;
    std::filesystem::path hangups_;
    std::string address_;
    nlohmann::json routes_json_ = nlohmann::json::object();
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    bool tls_ = false;
};

}  // namespace testutil
