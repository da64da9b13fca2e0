/*
 * Runs the life of the local RPC server: it merges method tables into a dispatcher, binds the
 * transport, registers the server in the application, and writes a discovery file with the address
 * and run identifier. run() builds a fresh server object for each attempt and serve() carries one
 * attempt through. What a successful bind yields sits in running_ behind running_m_, so accessors
 * called before that point or after stop() find nothing and answer empty values. Sessions have
 * their own lock and do not depend on whether the server listens. stop() takes effect once per
 * object and also runs from the destructor, which is why dropping a failed attempt touches the
 * discovery file too.
 */
#include "rpc_api/rpc_api.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "core/app_state.hpp"
#include "foundation/private_files.hpp"
#include "foundation/xdg.hpp"
#include "rpc_api/areas.hpp"
#include "rpc_api/dispatcher.hpp"
#include "rpc_api/transport.hpp"
#include "foundation/atomic_file.hpp"
#include "telemetry/telemetry.hpp"
#include "transfer_exports/path.hpp"
#include "user_settings/user_settings_store.hpp"

namespace rpc_api {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kServerTarget = "rpc_api";

// Replaces the file in one step; the file is the owner's only.
void write_private_file(const fs::path& target, std::string_view text) {
    // The temporary file sits in the target's own folder because rename() replaces a file
    // atomically only within one file system.
    const fs::path temp = target.parent_path() / (".http.uri." + foundation::random_temp_suffix());
    // O_EXCL makes the open fail if the name already exists, so a file or link someone else put
    // there is not written through.
    int fd = foundation::private_files::open(temp, O_WRONLY | O_CREAT | O_EXCL);
    if (fd < 0) return;
    std::size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        // write() may take only part of the text. With 60 bytes to write and 40 accepted, done
        // becomes 40 and the next round sends the last 20.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Synced before the rename, so that a crash does not leave the final name pointing at contents
    // that never reached the disk.
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    // On any failure the previous target stays as it was and only the temporary file is removed.
    // The caller is not told.
    if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) ::unlink(temp.c_str());
}

}  // namespace

// What one successful bind produced, kept together so that it appears and disappears in one step.
// A null running_ means not listening.
struct JsonRpcServer::Running {
    std::shared_ptr<transport::Server> server;
    std::shared_ptr<RpcContext> context;
    std::shared_ptr<const Dispatcher> dispatcher;
};

bool RpcContext::is_run_id(const foundation::Uuid& candidate) const {
    // Every byte is looked at whatever the first difference, so timing tells nothing.
    unsigned diff = 0;
    // Equal bytes XOR to 0 and leave diff alone. 0x41 against 0x43 gives 0x02, and since OR never
    // clears a bit, diff stays non-zero to the end.
    for (std::size_t i = 0; i < 16; ++i) diff |= static_cast<unsigned>(candidate.bytes()[i] ^ run_id.bytes()[i]);
    return diff == 0;
}

// app is copied, not moved, into app_ because the next initializer still reads it. activity_ reads
// the capacity from config_, which works because config_ is declared before it and config has been
// moved from by then.
JsonRpcServer::JsonRpcServer(std::shared_ptr<core::AppState> app, RpcServerConfig config)
    : app_(app), config_dir_(app->platform()->app_config_dir()), config_(std::move(config)),
      activity_(config_.activity_capacity) {}

JsonRpcServer::~JsonRpcServer() { stop(); }

fs::path JsonRpcServer::discovery_file() const { return config_dir_ / "var" / "run" / "http.uri"; }

Task<void> JsonRpcServer::run(std::shared_ptr<core::AppState> app, RpcServerConfig config,
                              std::vector<AreaBuilder> extra_areas) {
    // Five retries after the first try make six attempts: from 33024 the ports tried are 33024 to
    // 33029. Port 0 is not advanced, since it asks the system for a free port.
    constexpr int kMaxRetries = 5;
    int retries = 0;
    for (;;) {
        auto server = std::make_shared<JsonRpcServer>(app, config);
        // Ready before the first connection: a page that subscribes at once gets the updates too.
        register_activity_forwarding(app, server);
        std::weak_ptr<JsonRpcServer> weak = server;
        // The callback holds the server weakly, so the subscription does not keep a failed or
        // released server alive. Returning false ends the subscription.
        auto listener = app->subscribe<user_settings::UserSettingsStore>([weak](const std::shared_ptr<core::AppState>&) {
            auto self = weak.lock();
            if (!self) return false;
            self->settings_replaced_.send(SettingsReplaced{});
            return true;
        });
        listener.activate();  // ends itself once this server object is gone
        auto attempt = co_await server->serve(extra_areas);
        // serve() has registered the server by now, so the application's reference keeps it alive
        // when the local one goes.
        if (attempt) co_return;
        if (retries < kMaxRetries) {
            ++retries;
            if (config.port != 0) ++config.port;
            OV_WARN(kServerTarget, fmt::format("[{}/{}] Could not start RPC server: {}", retries, kMaxRetries, attempt.error()));
            // Releasing the failed object deletes a discovery file left by an earlier run.
            server.reset();
            continue;
        }
        OV_ERROR(kServerTarget, fmt::format("Failed to start RPC server: {}", attempt.error()));
        // Even after the last failure a server is registered, so global() finds one. Its port()
        // and local_address() are empty and its context() is null.
        app->insert_global(std::move(server));
        co_return;
    }
}

// One attempt. The order matters: tables are complete before the bind, running_ is set and the
// server registered before start() accepts connections, and the discovery file comes last, so it
// names an address already being served.
Task<std::expected<void, std::string>> JsonRpcServer::serve(std::vector<AreaBuilder> extra_areas) {
    auto app = app_.lock();
    if (!app) co_return std::unexpected(std::string("app was released"));
    auto context = std::make_shared<RpcContext>();
    context->config = config_;
    // A new identifier for each attempt, so one read from an earlier run's discovery file does not
    // match.
    context->run_id = foundation::Uuid::new_v4();

    // The server goes in weakly: it owns the dispatcher and through it the method table, so a
    // strong reference captured by a method would form a cycle.
    AreaHandles handles{app, context, weak_from_this()};
    MethodTable table = base_area(handles);
    for (const auto& build : builtin_areas()) {
        MethodTable area;
        build(area, handles);
        // A failed merge ends the attempt before any port is bound, and run() counts it like a
        // failed bind.
        if (auto merged = table.merge(std::move(area)); !merged) co_return std::unexpected(std::move(merged.error()));
    }
    for (const auto& build : extra_areas) {
        MethodTable area;
        build(area, handles);
        if (auto merged = table.merge(std::move(area)); !merged) co_return std::unexpected(std::move(merged.error()));
    }
    auto shared_table = std::make_shared<const MethodTable>(std::move(table));
    auto dispatcher = std::make_shared<const Dispatcher>(shared_table, HostFilter(app_, config_.host_filter_enabled),
                                                         config_.max_response_body, config_.max_large_answers);

    auto bound = transport::bind(config_, dispatcher);
    if (!bound) co_return std::unexpected(std::move(bound.error()));
    auto server = std::move(*bound);
    OV_INFO(kServerTarget, fmt::format("JSON-RPC server listening on {}", server->local_address()));
    {
        std::lock_guard lock(running_m_);
        running_ = std::make_shared<Running>(Running{server, context, dispatcher});
    }
    // Registered before the first connection is accepted: every method finds the server.
    app->insert_global(shared_from_this());
    server->start();

    const std::string content = fmt::format("http://{}\n{}", server->local_address(), context->run_id.to_string());
    const fs::path file = discovery_file();
    // Captures copies only, so the job on the blocking pool does not touch this object.
    auto write = [file, content] {
        // Both folders owner-only: the file tells how to skip the consent checks.
        if (!foundation::private_files::ensure_dir(file.parent_path().parent_path())) return;
        // The outer folder "var" is made first, then "run" inside it. If either fails no file is
        // written, yet the attempt still counts as a success and the server keeps serving.
        if (!foundation::private_files::ensure_dir(file.parent_path())) return;
        write_private_file(file, content);
    };
    co_await core::executor::run_blocking(std::move(write));
    co_return std::expected<void, std::string>{};
}

void JsonRpcServer::start(const std::shared_ptr<core::AppState>& app) {
    RpcServerConfig config;
    // ORVANE_RPC_PORT moves the first port tried (tests run several programs side by side).
    if (auto text = foundation::env_text("ORVANE_RPC_PORT")) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
        // The whole text must be a number from 1 to 65535: "8080" is taken, while "8080x", "0" and
        // "70000" leave the default port in place.
        if (ec == std::errc() && end == text->data() + text->size() && value > 0 && value <= 65535)
            config.port = static_cast<std::uint16_t>(value);
    }
    // Blocks until run() ends, so a server is registered, listening or not, when this returns.
    app->block_on([config](std::shared_ptr<core::AppState> a) { return JsonRpcServer::run(std::move(a), config); });
}

void JsonRpcServer::shutdown(const std::shared_ptr<core::AppState>& app, bool) {
    if (auto server = app->global<JsonRpcServer>()) (*server)->stop();
}

std::shared_ptr<JsonRpcServer> JsonRpcServer::global(const core::AppState& app) { return app.require_global<JsonRpcServer>(); }

void JsonRpcServer::stop() {
    // The exchange lets exactly one caller through, even when a shutdown and another call arrive
    // together.
    if (stopped_.exchange(true)) return;
    telemetry::Span span(telemetry::Level::Info, kServerTarget, "Rpc server shutdown");
    auto entered = span.enter();
    std::shared_ptr<Running> running;
    {
        std::lock_guard lock(running_m_);
        // Moved out under the lock but stopped after it is released, so accessors are not held up
        // by the transport's stop and already see "not listening".
        running = std::move(running_);
    }
    if (running) running->server->stop();
    std::error_code ec;
    // The error_code form does not throw, and a file that is already absent is no error.
    fs::remove(discovery_file(), ec);
}

std::optional<std::string> JsonRpcServer::local_address() const {
    std::lock_guard lock(running_m_);
    if (!running_) return std::nullopt;
    return running_->server->local_address();
}

std::optional<std::uint16_t> JsonRpcServer::port() const {
    std::lock_guard lock(running_m_);
    if (!running_) return std::nullopt;
    return running_->server->port();
}

std::size_t JsonRpcServer::large_answers_peak() const {
    std::lock_guard lock(running_m_);
    return running_ ? running_->dispatcher->large_answers().peak() : 0;
}

std::shared_ptr<RpcContext> JsonRpcServer::context() const {
    std::lock_guard lock(running_m_);
    return running_ ? running_->context : nullptr;
}

// The same pair added twice is stored twice, which has_session() does not notice. Sessions stay
// for the life of this object.
void JsonRpcServer::add_session(std::string app_id, std::string session_id) {
    std::lock_guard lock(sessions_m_);
    sessions_[std::move(app_id)].push_back(std::move(session_id));
}

bool JsonRpcServer::has_session(std::string_view app_id, std::string_view session_id) const {
    std::lock_guard lock(sessions_m_);
    // The map's transparent comparison lets the view be looked up without building a string.
    auto it = sessions_.find(app_id);
    if (it == sessions_.end()) return false;
    for (const auto& s : it->second)
        if (s == session_id) return true;
    return false;
}

void JsonRpcServer::allow_paths(const SharedAllowedPathStore& store, const PathOwner& owner,
                                const std::vector<fs::path>& paths) {
    for (const auto& p : paths) store.add(owner, transfer_exports::path_text(p));
}

bool JsonRpcServer::is_path_allowed(const SharedAllowedPathStore& store, const PathOwner& owner, std::string_view path) {
    return store.is_allowed(owner, path);
}

void JsonRpcServer::set_forwarding(std::shared_ptr<ActivityForwarding> forwarding) {
    std::lock_guard lock(running_m_);
    forwarding_ = std::move(forwarding);
}

// Hands out a shared reference, so the caller's object survives a later set_forwarding().
std::shared_ptr<ActivityForwarding> JsonRpcServer::forwarding() const {
    std::lock_guard lock(running_m_);
    return forwarding_;
}

void JsonRpcServer::notify(const TransferActivity& event) {
    if (activity_.receiver_count() == 0) return;
    if (activity_.send(event) == 0) {
        // The last subscription went away between the two steps.
        OV_ERROR(kServerTarget,
                 fmt::format("Failed to notify subscribers: SendError({})", event.debug ? event.debug() : std::string("..")));
    }
}

}  // namespace rpc_api
