// The information methods: installation info, deep-link sessions, the daemon's credential check, the
// SSH port test and the discovery document.
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "core/app_state.hpp"
#include "foundation/deadline.hpp"
#include "rpc_api/areas.hpp"
#include "rpc_api/info_api.hpp"
#include "ssh_connection/ssh_connection.hpp"
#include "telemetry/telemetry.hpp"
#include "transfer_exports/json_records.hpp"
#include "transferd/requests.hpp"
#include "transferd/server.hpp"

namespace rpc_api {

namespace {

namespace tel = telemetry;

constexpr std::string_view kInfoApiTarget = "rpc_api::info_api";

// Debug text of the get_info answer, handed to record_outcome as its renderer. Version 1.2.3 gives
// "major: 1, minor: 2, patch: 3"; an absent key is written as None.
std::string info_debug(const AppInfoResponse& r) {
    std::string out = fmt::format("AppInfoResponse {{ version: SemanticVersion {{ major: {}, minor: {}, patch: {} }}, revision: AppCommitShaNum(",
                                  r.version.major, r.version.minor, r.version.patch);
    foundation::debug::quoted(out, r.revision);
    out += "), build: AppBuildNumber(";
    foundation::debug::quoted(out, r.build);
    out += "), client_pubkey: ";
    if (r.client_pubkey) {
        out += "Some(";
        foundation::debug::quoted(out, *r.client_pubkey);
        out += ")";
    } else {
        out += "None";
    }
    out += " }";
    return out;
}

// Fills the span field "request" of test_ssh_ports. The first literal is appended as it stands and
// has a single brace; the one that goes through fmt::format needs "}}" to print one.
std::string ports_debug(const TestSshPortsRequest& r) {
    std::string out = "TestSshPortsRequest { remote_host: ";
    foundation::debug::quoted(out, r.remote_host);
    out += fmt::format(", ssh_port: {}, timeout_sec: {} }}", r.ssh_port, r.timeout_sec);
    return out;
}

struct AuthenticateParams {
    transfer_exports::TransferSpec transfer_spec;
    static constexpr std::array<std::string_view, 1> types{"TransferSpec"};
};

}  // namespace

}  // namespace rpc_api

// Stands outside the unnamed namespace because a specialization must be declared in a namespace
// that encloses its template, and ahead of add_method<AuthenticateParams>, which uses it.
// decode_params reads a call by name through this record, and for a call by position walks its
// member list.
template <>
struct foundation::json::Record<rpc_api::AuthenticateParams> {
    using P = rpc_api::AuthenticateParams;
    static constexpr std::string_view name = "ParamsObject";
    static constexpr RecordOptions options{.array_form = false};
    static constexpr auto members = std::tuple{member("transfer_spec", &P::transfer_spec).alias("transferSpec")};
};

namespace rpc_api {

namespace {

// Hands the whole specification (its secrets included) to the daemon's peer check; only the host and
// user are ever logged or answered.
Task<Outcome<RawJson>> authenticate(std::shared_ptr<core::AppState> app, transfer_exports::TransferSpec spec,
                                    std::chrono::milliseconds limit) {
    auto client = transferd::transferd_client(*app);
    auto waited = co_await core::executor::with_timeout(limit, client.is_peer_reachable(transferd::peer_check_request(spec)));
    // Three layers are peeled off in turn: no value in waited means the limit ran out, an error in
    // *waited means the request failed and its text becomes the cause, and a false reachable is
    // the daemon's own answer. Each test must come before the next dereference, which needs the
    // value it proves.
    if (!waited) co_return std::unexpected(RpcError::internal("Authentication request timed out"));
    if (!*waited)
        co_return std::unexpected(RpcError::internal(foundation::Error("Authentication request failed", foundation::Error((*waited).error().display()))));
    if (!(**waited).reachable) co_return std::unexpected(RpcError::internal("Authentication failed"));
    co_return RawJson{"{}"};
}

Outcome<RawJson> discovery_document() {
    auto parsed = foundation::json::parse(openrpc_text());
    if (!parsed) {
        auto error = RpcError::internal(foundation::Error("Failed to parse OpenRPC specification.", foundation::Error(parsed.error().display())));
        // The log line reads the cause before error is moved into the return value.
        OV_ERROR(kInfoApiTarget, "", tel::Field{"error", tel::Display{error.cause().long_form()}});
        return std::unexpected(std::move(error));
    }
    // The value form keeps every object's members sorted by name.
    return RawJson{foundation::json::dump(*parsed)};
}

}  // namespace

// A client may send any 64-bit count, but nanoseconds in a signed 64-bit integer run out after
// about 9.2 billion seconds, hence the saturating conversion. The default of 3 gives 3,000,000,000
// ns.
std::chrono::nanoseconds port_test_timeout(std::uint64_t seconds) noexcept {
    return foundation::saturating_seconds(seconds);
}

// The handlers hold the application and the server weakly, so the table keeps neither alive; the
// context is shared. The bodies are coroutine lambdas, whose captures stay in the closure and not
// in the coroutine frame, so an entry must outlive the calls started from it.
void add_info_methods(MethodTable& table, const AreaHandles& handles) {
    std::weak_ptr<core::AppState> weak_app = handles.app;
    std::weak_ptr<JsonRpcServer> server = handles.server;
    const MethodOptions open{.kind = MethodKind::Async, .open = true};
    const MethodOptions guarded{.kind = MethodKind::Async, .open = false};

    add_method<NoParams>(table, "get_info", open, [weak_app](NoParams, const CallInfo&) -> Task<Outcome<AppInfoResponse>> {
        tel::Span span(tel::Level::Info, kInfoApiTarget, "get_info");
        auto app = app_of(weak_app);
        Outcome<AppInfoResponse> out = AppInfoResponse{app->version(), app->commit(), app->build(), std::nullopt};
        // Here a success is logged with its rendering and an error is not; authenticate and
        // test_ssh_ports set the two flags the other way round.
        record_outcome(span, Traced{kInfoApiTarget, true, false}, out, info_debug);
        co_return out;
    });

    // Reads only: no traced operation, nothing logged.
    add_method<VerifySessionParams>(table, "verify_session", open, [server](VerifySessionParams p, const CallInfo&) -> Task<Outcome<bool>> {
        // A server that is already gone gives the answer false, not an error.
        auto s = server.lock();
        co_return s && s->has_session(p.app_id, p.session_id);
    });

    std::shared_ptr<RpcContext> ctx = handles.context;
    add_method<AuthenticateParams>(table, "authenticate", guarded, [weak_app, ctx](AuthenticateParams p, const CallInfo&) -> Task<Outcome<RawJson>> {
        tel::Span span(tel::Level::Info, kInfoApiTarget, "authenticate",
                       {tel::field("remote_host", p.transfer_spec.remote_host), tel::field("remote_user", p.transfer_spec.remote_user)});
        // The specification may be moved only now, after the span has taken the host and user from
        // it.
        auto out = co_await authenticate(app_of(weak_app), std::move(p.transfer_spec), ctx->config.authenticate_time_limit);
        record_outcome(span, Traced{kInfoApiTarget, false, true}, out, [](const RawJson&) { return std::string("{}"); });
        co_return out;
    });

    add_method<TestSshPortsParams>(table, "test_ssh_ports", guarded, [](TestSshPortsParams p, const CallInfo&) -> Task<Outcome<RawJson>> {
        tel::Span span(tel::Level::Info, kInfoApiTarget, "Test SSH ports", {tel::display("request", ports_debug(p.request))});
        ssh_connection::SshConnection settings;
        settings.host = p.request.remote_host;
        settings.port = p.request.ssh_port;
        settings.timeout = port_test_timeout(p.request.timeout_sec);
        auto job = [settings = std::move(settings)] { return ssh_connection::check_port(settings); };
        // The port check blocks, so it is handed to a blocking task instead of holding up the
        // coroutine's thread. The job owns its settings and refers to nothing in this frame.
        auto handle = core::executor::spawn_blocking(std::move(job));
        // Two layers again: the outer error is the task itself failing, the inner one the port
        // check.
        auto joined = co_await handle.try_join();
        Outcome<RawJson> out = RawJson{"{}"};
        // The cause (resolution or connection failure) stays out of the answer and the log.
        if (!joined) out = std::unexpected(RpcError::internal("Connection task failed"));
        else if (!*joined) out = std::unexpected(RpcError::internal("SSH port test failed"));
        record_outcome(span, Traced{kInfoApiTarget, false, true}, out, [](const RawJson&) { return std::string("{}"); });
        co_return out;
    });

    add_method<NoParams>(table, "rpc.discover", open, [](NoParams, const CallInfo&) -> Task<Outcome<RawJson>> {
        // discovery_document logs its own failure, so the outcome is not recorded a second time.
        tel::Span span(tel::Level::Info, kInfoApiTarget, "get_openrpc_spec");
        co_return discovery_document();
    });
}

}  // namespace rpc_api
