#pragma once
// Shared pieces of the stand-in daemon: its settings, scenario, journal and the transfer engine.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "transferd.pb.h"

namespace standin {

namespace api = ::transferd::api;
using json = nlohmann::json;

// Scripted replies per method, consumed in order; when a method's list is used up the daemon behaves
// normally. A reply is {"status":{...}}, {"no_message":true}, {"raw_hex":...}, fields of the answer,
// {"delay_ms":N} before answering, {"until_file":path}: no answer until that file exists, or {"never_answer":true}: the call is held until the client
// cancels it, which the journal then shows as "<method> cancelled". A monitor reply lists
// "messages" (transfer_id, status, transfer_event, message, file_info {path, bytes_written, size},
// error {code, description}; an entry {"until_file":path} holds the later ones until that file exists),
// then ends with "then_status" or, with "then_hold", is held open the same way.
// Beside "replies", the document may hold "monitor_gate" (no monitor is answered until that file exists)
// and "stop_gate" (a stopped transfer's run ends only once that file exists).
class Scenario {
public:
    void load(const json& document);
    std::optional<json> next_reply(const std::string& method);
    const json& document() const { return document_; }

private:
    std::mutex m_;
    json document_ = json::object();
    std::map<std::string, std::deque<json>> replies_;
};

// One line per received request: {"method":"StartTransfer","hex":"..."}; a start request also
// carries its transfer type and specification text ("type", "spec").
class Journal {
public:
    void open(const std::string& path);
    void record(const std::string& method, const std::string& bytes);

private:
    std::mutex m_;
    std::FILE* file_ = nullptr;
};

struct Settings {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
    std::filesystem::path remote_root;
    std::filesystem::path data_dir;
};

// A transfer in progress: its monitor messages (replayed to every new monitor) and controls.
struct Transfer {
    std::string id;
    std::string title;
    std::string direction;  // "send" or "receive"
    int transfer_type = 1;
    std::mutex m;
    std::condition_variable cv;
    // Every message in the order published, encoded once. A message that a later one makes redundant
    // (a file's earlier progress, earlier file counts) is emptied and skipped, so a monitor that joins late gets the current state and every file's
    // outcome without the transfer's whole past.
    std::deque<std::string> history;
    std::unordered_map<std::string, std::size_t> latest;  // what a message replaces -> its place
    int last_status = 1;    // the status of the last message (Queued before the first)
    bool finished = false;  // the last message is final
    std::atomic<bool> stop_requested{false};
    std::atomic<std::uint64_t> target_rate_kbps{0};  // 0: as fast as possible
    std::atomic<std::uint64_t> rate_generation{0};
    std::uint64_t pre_transfer_bytes = 0;
    std::string session_id;

    void publish(api::TransferResponse message);
};

class Engine {
public:
    explicit Engine(Settings settings, Scenario& scenario) : settings_(std::move(settings)), scenario_(scenario) {}
    ~Engine();

    api::StartTransferResponse start(const api::StartTransferRequest& request);
    api::StopTransferResponse stop(const api::StopTransferRequest& request);
    api::TransferModificationResponse modify(const api::TransferModificationRequest& request);
    api::PeerCheckResponse peer_check(const api::PeerCheckRequest& request);
    std::shared_ptr<Transfer> find(const std::string& id);

private:
    void run(std::shared_ptr<Transfer> t, json spec, int retries);
    // Sync sessions (transfer type 7), in sync.cpp.
    api::StartTransferResponse start_sync(const api::StartTransferRequest& request);
    void run_sync(std::shared_ptr<Transfer> t, json spec);

    Settings settings_;
    Scenario& scenario_;
    std::mutex m_;
    std::map<std::string, std::shared_ptr<Transfer>> transfers_;
    std::vector<std::thread> workers_;
    std::atomic<std::uint64_t> counter_{0};
};

bool is_local_host(const std::string& host);
// A path below the root; ".." that would leave it is refused.
std::optional<std::filesystem::path> under_root(const std::filesystem::path& root, const std::string& rel);
std::string to_hex(const std::string& bytes);
std::string from_hex(const std::string& hex);

}  // namespace standin
