#pragma once
// The local JSON-RPC server on 127.0.0.1 (HTTP and WebSocket on one port): start with port retries,
// discovery file, session table, transfer activity channel and stop. The transport lives in the
// component's sources only.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.hpp"
#include "core/executor.hpp"
#include "foundation/uuid.hpp"
#include "rpc_api/activity_channel.hpp"
#include "rpc_api/allowed_paths.hpp"
#include "rpc_api/errors.hpp"
#include "rpc_api/methods.hpp"

namespace core {
class AppState;
}

namespace rpc_api {

class ActivityForwarding;

inline constexpr std::uint16_t kDefaultPort = 33024;
inline constexpr std::size_t kActivityCapacity = 128;
inline constexpr std::size_t kMaxRequestBody = 10 * 1024 * 1024;
inline constexpr std::size_t kMaxResponseBody = 51 * 1024 * 1024;
inline constexpr std::size_t kMaxConnections = 100;
inline constexpr std::size_t kMaxSubscriptionsPerConnection = 1024;
inline constexpr std::size_t kConnectionBuffer = 1024;
// Of the 100, what callers the host filter does not trust may hold at once.
inline constexpr std::size_t kMaxUntrustedConnections = 10;
// Connections that have not yet sent a whole request head; when full, the one waiting longest goes.
inline constexpr std::size_t kMaxPendingConnections = 64;
// Whole-file and chunk answers (tens of MiB each) formed or waiting to be written at once.
inline constexpr std::size_t kMaxLargeAnswers = 2;

struct RpcServerConfig {
    std::string host = "127.0.0.1";
    std::uint16_t port = kDefaultPort;
    std::size_t activity_capacity = kActivityCapacity;
    bool host_filter_enabled = true;
    std::size_t max_request_body = kMaxRequestBody;
    std::size_t max_response_body = kMaxResponseBody;
    std::size_t max_connections = kMaxConnections;
    std::size_t max_untrusted_connections = kMaxUntrustedConnections;
    std::size_t max_pending_connections = kMaxPendingConnections;
    std::size_t max_large_answers = kMaxLargeAnswers;
    // A new connection's first request head must be complete within this time (a later one's within
    // the keep-alive idle limit).
    std::chrono::milliseconds request_head_time_limit{10000};
    // The body must be complete within this time after its head.
    std::chrono::milliseconds request_body_time_limit{30000};
    // A keep-alive HTTP connection is closed after this long without a new request.
    std::chrono::milliseconds keep_alive_idle_limit{30000};
    // A WebSocket without subscription and without a call in progress is closed after this long
    // without a message.
    std::chrono::milliseconds websocket_idle_limit{60000};
    // Writing one answer or message may take this long; a caller that stops reading is closed.
    std::chrono::milliseconds write_time_limit{30000};
    // How long read_directory waits for its walk (its message counts whole seconds).
    std::chrono::milliseconds listing_time_limit{30000};
    // How long authenticate waits for the daemon's peer check.
    std::chrono::milliseconds authenticate_time_limit{20000};
};

// The per-run context of the dialog, file and transfer areas.
struct RpcContext {
    RpcServerConfig config;
    SharedAllowedPathStore allowed_paths;         // files and folders picked or dropped
    SharedAllowedPathStore allowed_destinations;  // the folder of the last folder dialog
    foundation::Uuid run_id;                      // second line of the discovery file; never logged

    // Constant-time comparison with the run identifier.
    bool is_run_id(const foundation::Uuid& candidate) const;
};

// Rung whenever the user settings are replaced as a whole (the window's save, an import): the trusted
// hosts may have lost a site, and subscriptions look again at whether their site may still read.
struct SettingsReplaced {};

class JsonRpcServer;

struct AreaHandles {
    std::shared_ptr<core::AppState> app;
    std::shared_ptr<RpcContext> context;
    std::weak_ptr<JsonRpcServer> server;
};

// Adds one area's methods to its own table; the server merges the areas in a fixed order.
using AreaBuilder = std::function<void(MethodTable&, const AreaHandles&)>;

class JsonRpcServer : public std::enable_shared_from_this<JsonRpcServer> {
public:
    static constexpr std::string_view kTypeName = "rpc_api::JsonRpcServer";

    // Starts with up to five retries on the next ports and always ends with a server registered in
    // the application (listening or not). `extra_areas` are merged after the built-in ones (tests).
    static Task<void> run(std::shared_ptr<core::AppState> app, RpcServerConfig config,
                          std::vector<AreaBuilder> extra_areas = {});
    // Program start-up: runs the start on 33024 to its end.
    static void start(const std::shared_ptr<core::AppState>& app);
    // Program exit: stops the registered server (if any).
    static void shutdown(const std::shared_ptr<core::AppState>& app, bool reset);
    // The registered server; a missing one stops the program.
    static std::shared_ptr<JsonRpcServer> global(const core::AppState& app);

    JsonRpcServer(std::shared_ptr<core::AppState> app, RpcServerConfig config);
    ~JsonRpcServer();  // stops
    JsonRpcServer(const JsonRpcServer&) = delete;
    JsonRpcServer& operator=(const JsonRpcServer&) = delete;

    // Stops accepting and tells the connections to end without waiting for them, then deletes the
    // discovery file. Only the first call does anything (the shutdown's, else the destructor's).
    void stop();

    const RpcServerConfig& config() const noexcept { return config_; }
    // "127.0.0.1:33024" while listening.
    std::optional<std::string> local_address() const;
    std::optional<std::uint16_t> port() const;
    // The most whole-file and chunk answers held at once so far (at most `max_large_answers`).
    std::size_t large_answers_peak() const;
    // The running attempt's context (null when not listening).
    std::shared_ptr<RpcContext> context() const;
    // "<config>/var/run/http.uri"
    std::filesystem::path discovery_file() const;

    // Sessions announced by deep links.
    void add_session(std::string app_id, std::string session_id);
    bool has_session(std::string_view app_id, std::string_view session_id) const;

    // Records every path for the caller in the store (one lock per path), with where it leads now.
    // Blocking: resolves each path's links.
    static void allow_paths(const SharedAllowedPathStore& store, const PathOwner& owner,
                            const std::vector<std::filesystem::path>& paths);
    static bool is_path_allowed(const SharedAllowedPathStore& store, const PathOwner& owner, std::string_view path);

    // The activity channel: offers the event to the current subscriptions of its application (none:
    // dropped silently).
    void notify(const TransferActivity& event);
    ActivityChannel& activity() { return activity_; }
    // What carries the transfer manager's updates over to the activity channel (none without a manager).
    void set_forwarding(std::shared_ptr<ActivityForwarding> forwarding);
    std::shared_ptr<ActivityForwarding> forwarding() const;
    // Tests: holds the forwarder back (it takes no change while held), or lets it go on.
    void hold_back_forwarding(bool held);
    core::channel::broadcast::Sender<SettingsReplaced>& settings_replaced() { return settings_replaced_; }

    struct Running;

private:
    Task<std::expected<void, std::string>> serve(std::vector<AreaBuilder> extra_areas);

    std::weak_ptr<core::AppState> app_;
    std::filesystem::path config_dir_;
    RpcServerConfig config_;
    mutable std::mutex running_m_;
    std::shared_ptr<Running> running_;
    std::atomic<bool> stopped_{false};
    ActivityChannel activity_;
    std::shared_ptr<ActivityForwarding> forwarding_;  // guarded by running_m_
    // A ring missed while another is unread changes nothing: one look covers both.
    core::channel::broadcast::Sender<SettingsReplaced> settings_replaced_{1};
    mutable std::mutex sessions_m_;
    std::map<std::string, std::vector<std::string>, std::less<>> sessions_;
};

}  // namespace rpc_api
