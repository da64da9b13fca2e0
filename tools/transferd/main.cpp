// Stand-in transfer daemon.
//   transferd --config <file>
// Environment:
//   TRANSFERD_REMOTE_ROOT  folder that plays the remote host (default: <data folder>/remote); transfers
//                          and sync sessions never reach outside it
//   TRANSFERD_DATA_DIR     data folder (default: $XDG_DATA_HOME/orvane-transferd or ~/.local/share/...)
//   TRANSFERD_SCENARIO     JSON file with scripted behaviour (see Scenario)
//   TRANSFERD_JOURNAL      file that receives one JSON line per request received (a start's type and
//                          specification, a stop's transfer identifiers, every request's bytes in hex)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "standin.hpp"

namespace standin {

// Starts the daemon and implements the scripted replies and the request log that its call threads
// share. main reads the configuration, then the optional scenario, which may end the process on
// the spot, and only then opens the journal, builds the engine and blocks in serve. While the
// server runs, each call takes the next reply queued for its method and appends a line to the
// journal, so both classes lock a mutex. The hex helpers carry raw bytes through JSON.
int serve(const Settings& settings, Engine& engine, Scenario& scenario, Journal& journal);

// Replies are appended per method in document order, so a method's first list entry answers its
// first call.
void Scenario::load(const json& document) {
    std::lock_guard lock(m_);
    document_ = document;
    if (document.contains("replies") && document["replies"].is_object())
        for (const auto& [method, list] : document["replies"].items())
            for (const auto& r : list) replies_[method].push_back(r);
}

// Takes a reply off its queue, so each one is used once. With two queued for a method, the third
// call gets nullopt and the engine answers it.
std::optional<json> Scenario::next_reply(const std::string& method) {
    std::lock_guard lock(m_);
    auto it = replies_.find(method);
    if (it == replies_.end() || it->second.empty()) return std::nullopt;
    json r = std::move(it->second.front());
    it->second.pop_front();
    return r;
}

void Journal::open(const std::string& path) { file_ = std::fopen(path.c_str(), "a"); }

void Journal::record(const std::string& method, const std::string& bytes) {
    std::lock_guard lock(m_);
    if (!file_) return;
    json entry{{"method", method}, {"hex", to_hex(bytes)}};
    // The type and specification are added only when the bytes decode. An undecodable request
    // still leaves its method and hex.
    if (api::StartTransferRequest start; method == "StartTransfer" && start.ParseFromString(bytes)) {
        entry["type"] = start.transfer_type();
        entry["spec"] = start.transfer_spec();
    }
    if (api::StopTransferRequest stop; method == "StopTransfer" && stop.ParseFromString(bytes))
        entry["ids"] = std::vector<std::string>(stop.transfer_ids().begin(), stop.transfer_ids().end());
    // The replace handler swaps invalid UTF-8 for a replacement character where dump would
    // otherwise throw. The hex field still holds the exact bytes.
    std::string line = entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    // One write per line: a reader never sees a line in pieces written apart.
    for (std::size_t done = 0; done < line.size();) {
        // Writes to the descriptor directly, past stdio's buffer, so the line is visible at once.
        // A short write resumes at done.
        const ssize_t n = ::write(::fileno(file_), line.data() + done, line.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

std::string to_hex(const std::string& bytes) {
    std::string out;
    // Two digits per byte keep the leading zero (10 becomes "0a"), which from_hex relies on when
    // it reads pairs.
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

std::string from_hex(const std::string& hex) {
    std::string out;
    // An odd last digit is dropped: "4a5" yields the single byte 0x4a. A pair that doesn't start
    // with a hex digit makes stoi throw.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace standin

int main(int argc, char** argv) {
    using namespace standin;
    std::string config_path;
    // The bound leaves room for the value, so a trailing --config without one ends in the usage
    // message. If repeated, the last one wins.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--config") config_path = argv[i + 1];
    if (config_path.empty()) {
        std::fputs("usage: transferd --config <file>\n", stderr);
        return 2;
    }
    std::ifstream in(config_path);
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions off, bad or empty text gives a discarded value, tested below together with a
    // failed open.
    json config = json::parse(text.str(), nullptr, false);
    if (!in || config.is_discarded() || !config.is_object()) {
        fmt::print(stderr, "transferd: cannot read configuration {}\n", config_path);
        return 2;
    }

    Scenario scenario;
    if (const char* s = std::getenv("TRANSFERD_SCENARIO"); s && *s) {
        std::ifstream sf(s);
        std::stringstream st;
        st << sf.rdbuf();
        json doc = json::parse(st.str(), nullptr, false);
        if (doc.is_discarded()) {
            fmt::print(stderr, "transferd: cannot read scenario {}\n", s);
            return 2;
        }
        scenario.load(doc);
    }
    // contains is false on anything but an object, so a scenario of another JSON type skips both
    // checks.
    const json& doc = scenario.document();
    if (doc.contains("stderr_hex")) {
        std::string raw = from_hex(doc["stderr_hex"].get<std::string>());
        std::fwrite(raw.data(), 1, raw.size(), stderr);
        std::fflush(stderr);
    }
    // A scripted exit happens before the journal opens or a port is bound; stderr_hex has already
    // been written and flushed.
    if (doc.contains("exit_code")) {
        if (doc.contains("exit_after_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(doc["exit_after_ms"].get<int>()));
        return doc["exit_code"].get<int>();
    }

    Journal journal;
    if (const char* j = std::getenv("TRANSFERD_JOURNAL"); j && *j) journal.open(j);

    Settings settings;
    settings.address = config.value("address", std::string("127.0.0.1"));
    // Port 0 lets the system pick a free port.
    settings.port = config.value("port", std::uint16_t{0});
    std::filesystem::path data;
    // Precedence is the explicit folder, then an absolute XDG_DATA_HOME, then HOME, then /tmp.
    // Empty variables count as unset in the first two.
    if (const char* d = std::getenv("TRANSFERD_DATA_DIR"); d && *d) data = d;
    else if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') data = std::filesystem::path(x) / "orvane-transferd";
    else data = std::filesystem::path(std::getenv("HOME") ? std::getenv("HOME") : "/tmp") / ".local/share/orvane-transferd";
    if (const char* r = std::getenv("TRANSFERD_REMOTE_ROOT"); r && *r) settings.remote_root = r;
    else settings.remote_root = data / "remote";
    settings.data_dir = data;
    std::error_code ec;
    // The error code overload keeps a failure from throwing, and start-up goes on regardless.
    std::filesystem::create_directories(settings.remote_root, ec);

    Engine engine(settings, scenario);
    return serve(settings, engine, scenario, journal);
}
