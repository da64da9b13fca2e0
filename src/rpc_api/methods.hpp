#pragma once
// The method table of the local JSON-RPC server and the call chain every method shares: parameters
// by name or by position, the body, its answer or error object.
//
// Adding a method is one declaration of its parameters and one call:
//
//   struct GetTransferParams {
//       std::string transfer_id;
//       static constexpr std::array<std::string_view, 1> types{"TransferId"};  // for debug lines
//   };
//   template <> struct foundation::json::Record<rpc_api::GetTransferParams> {
//       static constexpr std::string_view name = "ParamsObject";
//       static constexpr RecordOptions options{.array_form = false};
//       static constexpr auto members = std::tuple{member("transfer_id", &GetTransferParams::transfer_id).alias("transferId")};
//   };
//   rpc_api::add_method<GetTransferParams>(table, "get_transfer", {},
//       [ctx](GetTransferParams p, const rpc_api::CallInfo& call) -> Task<rpc_api::Outcome<Transfer>> {...});
//
// Methods are guarded by the host filter unless registered with `.open = true`. A body answers
// Outcome<R>: a value written as the result (records through the JSON toolkit, RawJson as given,
// std::monostate as null) or an RpcError.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/executor.hpp"
#include "foundation/debug.hpp"
#include "foundation/json.hpp"
#include "foundation/path_input.hpp"
#include "rpc_api/allowed_paths.hpp"
#include "rpc_api/errors.hpp"
#include "telemetry/telemetry.hpp"

namespace rpc_api {

using core::executor::Task;

// The site a call comes from, worked out from its own HTTP request (or, over WebSocket, from the
// connection's upgrade request): the lower-case host of its Origin, "127.0.0.1" without an Origin.
struct CallSite {
    std::string host;
    // The Origin was "null" or empty: never trusted, never saved.
    bool opaque = false;
};

class Connection;

// What the server hands every call besides its parameters.
struct CallInfo {
    CallSite site;
    // The WebSocket connection the call came on; null over plain HTTP.
    std::shared_ptr<Connection> connection;
    // Ends once the caller has gone (its connection closed) and never otherwise; cancellable. The
    // dispatcher races a user's answer (a dialog, a consent question) against it, so that a question
    // nobody waits for is closed and its answer taken from nobody. Empty: no such watch.
    std::function<Task<void>()> caller_gone;
    // For a guarded method: whether the site may still use it, asked again by what outlives the call
    // (a subscription). Empty when nothing can take that away: the site was let through on the
    // person's answer in this run without a trusted-host entry naming it, or the method is open.
    std::function<bool()> still_allowed;

    // The key of the allowed-path stores for this caller and application identifier.
    PathOwner owner(std::string app_id) const { return PathOwner{site.host, std::move(app_id)}; }
};

// A result that is already JSON text.
struct RawJson {
    std::string text;
};

template <class R>
using Outcome = std::expected<R, RpcError>;

// The answer of one call: the result's JSON text or an error object. An empty text means the
// handler answered by itself (subscriptions); the error code kAbandonCall ends the call unanswered.
using Reply = std::expected<std::string, ErrorObject>;

// The task's value, or nothing when the caller went first: the task is then cancelled (a dialog it
// shows is closed) and awaited. Without a watch on the caller, the task's value.
template <typename T>
Task<std::optional<T>> while_caller_waits(Task<T> task, const CallInfo& call) {
    if (!call.caller_gone) co_return co_await std::move(task);
    auto first = co_await core::executor::first_of(std::move(task), call.caller_gone());
    if (first.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(first));
}

// ───────────────────────────── subscriptions (WebSocket connections only) ──────────────────────

// One subscription of one connection.
class SubscriptionSink {
public:
    virtual ~SubscriptionSink() = default;
    virtual std::uint64_t id() const = 0;
    // Queues one notification carrying `result_json`; waits while the connection's queue is full.
    // False when the subscription was closed or the connection is gone.
    virtual Task<bool> send(std::string result_json) = 0;
    enum class Offer { Queued, Full, Closed };
    // Queues one notification if the connection's queue has room, without waiting.
    virtual Offer try_send(std::string_view result_json) = 0;
    // Completes once the subscription is closed (unsubscribed or its connection closed).
    virtual Task<void> closed() = 0;
    virtual bool is_closed() const = 0;
};

// A WebSocket connection as the methods see it.
class Connection {
public:
    virtual ~Connection() = default;
    // Registers a new subscription that notifies with `notification`, answers the call `request_id`
    // (JSON text) with its identifier and returns its sink; null when the connection is gone or has
    // reached its subscription limit (the call is then answered with an error).
    virtual Task<std::shared_ptr<SubscriptionSink>> accept_subscription(std::string notification, std::string request_id) = 0;
    // Sends the last message of a subscription that ended with an error, then forgets it.
    virtual Task<void> end_subscription(std::uint64_t id, std::string notification, std::optional<std::string> error) = 0;
    // Closes the calling connection's subscription with this identifier; false when it has none.
    virtual bool unsubscribe(std::uint64_t id) = 0;
};

// ───────────────────────────── the table ──────────────────────────────────────────────────────

enum class MethodKind { Sync, Async, Subscription, Unsubscription };

struct MethodOptions {
    MethodKind kind = MethodKind::Async;
    // Open to every caller; otherwise the host filter asks for the site's approval first.
    bool open = false;
    // Worth running only when its answer can be delivered: sent as a notification (no "id") it is not
    // run (dialogs, whose choice only the answer carries).
    bool needs_answer = false;
    // Its answer can be tens of MiB (file content): the call waits for one of the server's few
    // large-answer permits and holds it until its answer has been written.
    bool large_answer = false;
};

struct MethodEntry {
    MethodOptions options;
    // Runs one call: raw "params" text (absent when the request had none) and the request id text.
    std::function<Task<Reply>(CallInfo call, std::optional<std::string> params, std::string request_id)> handler;
    // Subscriptions only: the name of the notifications.
    std::string notification;
    // The parameter names in position order (add_method fills them in); absent for hand-made entries.
    std::optional<std::vector<std::string>> params;
};

class MethodTable {
public:
    // False when the name is taken (nothing changes).
    bool add(std::string name, MethodEntry entry);
    // Moves every entry of `other` in; fails with the first name that is already present, and then
    // nothing is moved.
    std::expected<void, std::string> merge(MethodTable&& other);
    const MethodEntry* find(std::string_view name) const;
    std::vector<std::string> names() const;  // in registration order
    std::size_t size() const { return order_.size(); }

private:
    std::map<std::string, MethodEntry, std::less<>> entries_;
    std::vector<std::string> order_;
};

// ───────────────────────────── parameters ─────────────────────────────────────────────────────

// A method without parameters: whatever a call sends is ignored.
struct NoParams {};

namespace detail {

inline constexpr std::string_view kTarget = "rpc_api";

// Finds the next positional value: at "[" (first) or ","; nullopt at "]" or at the end. The error
// is the "Invalid params. Expected one of …" text.
std::expected<bool, std::string> next_value(std::string_view& rest, bool first);
std::string expected_one_of(std::string_view rest);
void log_object_failure(const ErrorObject& e);
void log_refused_params(const ErrorObject& e);
void log_positional_failure(bool optional, std::string_view name, std::string_view type, const ErrorObject& e);

template <class P>
std::vector<std::string> param_names() {
    std::vector<std::string> out;
    if constexpr (!std::is_same_v<P, NoParams>) {
        std::apply([&](const auto&... m) { (out.emplace_back(m.name), ...); }, foundation::json::Record<P>::members);
    }
    return out;
}

template <class P>
std::string_view param_type(std::size_t i) {
    if constexpr (requires { P::types; }) {
        if (i < P::types.size()) return P::types[i];
    }
    return "param";
}

// Reads one positional value into the member, from the text after "[" or ",".
template <class M>
std::expected<void, std::string> read_one(std::string_view& rest, M& field) {
    try {
        foundation::json::TextReader in(rest);
        if constexpr (foundation::json::is_optional<M>::value) {
            if (in.null()) field.reset();
            else {
                field.emplace();
                in.read(*field);
            }
        } else {
            in.read(field);
        }
        rest.remove_prefix(in.offset());
        return {};
    } catch (foundation::json::Failure& f) {
        return std::unexpected(f.error.display());
    }
}

template <class P, std::size_t I>
std::expected<void, ErrorObject> read_positional(std::string_view& rest, bool& more, P& out) {
    constexpr const auto& m = std::get<I>(foundation::json::Record<P>::members);
    using M = typename std::remove_cvref_t<decltype(m)>::value_type;
    constexpr bool optional = foundation::json::is_optional<M>::value;
    auto fail = [&](std::string reason) {
        ErrorObject e = invalid_params(std::move(reason));
        log_positional_failure(optional, m.name, param_type<P>(I), e);
        return std::unexpected(e);
    };
    M& field = out.*(m.ptr);
    std::expected<bool, std::string> found = more ? next_value(rest, I == 0) : std::expected<bool, std::string>(false);
    if (!found) return fail(std::move(found.error()));
    if (!*found) {
        more = false;
        if constexpr (optional) {
            field.reset();
            return {};
        } else if (m.has_default) {
            field = m.default_fn != nullptr ? m.default_fn() : M{};
            return {};
        } else {
            return fail("No more params");
        }
    }
    auto r = read_one(rest, field);
    if (!r) return fail(std::move(r.error()));
    return {};
}

template <class P, std::size_t... I>
std::expected<void, ErrorObject> read_all_positional(std::string_view text, P& out, std::index_sequence<I...>) {
    std::string_view rest = text;
    // Exactly "[]" holds no values, as does an absent or null params member.
    bool more = !(text.empty() || text == "[]" || text == "null");
    std::expected<void, ErrorObject> r;
    ((r ? (r = read_positional<P, I>(rest, more, out), 0) : 0), ...);
    return r;
}

}  // namespace detail

// A parameter record that names local paths lists them in `local_paths()`; the call chain refuses one
// holding NUL as invalid parameters before the body runs.
template <class P>
concept NamesLocalPaths = requires(const P& p) {
    { p.local_paths() };
};

template <class P>
std::optional<ErrorObject> refuse_unusable_paths(const P& params) {
    if constexpr (NamesLocalPaths<P>) {
        for (std::string_view path : params.local_paths()) {
            if (!foundation::path_input::holds_nul(path)) continue;
            ErrorObject e = invalid_params(std::string(foundation::path_input::kHoldsNul));
            detail::log_refused_params(e);
            return e;
        }
    }
    return std::nullopt;
}

// Decodes a method's parameters: an object (text beginning with "{") by name, anything else by
// position. Failures are the -32602 error object, logged at debug level.
template <class P>
std::expected<P, ErrorObject> decode_params(const std::optional<std::string>& raw) {
    if (raw && !raw->empty() && raw->front() == '{') {
        auto r = foundation::json::read<P>(*raw);
        if (r) return std::move(*r);
        ErrorObject e = invalid_params(r.error().display());
        detail::log_object_failure(e);
        return std::unexpected(e);
    }
    P out{};
    constexpr std::size_t N = foundation::json::member_count<P>();
    auto r = detail::read_all_positional(raw ? std::string_view(*raw) : std::string_view(), out, std::make_index_sequence<N>{});
    if (!r) return std::unexpected(r.error());
    return out;
}

// ───────────────────────────── answers ────────────────────────────────────────────────────────

template <class R>
std::expected<std::string, std::string> write_result(const R& value) {
    if constexpr (std::is_same_v<R, std::monostate>) return std::string("null");
    else if constexpr (std::is_same_v<R, RawJson>) return value.text;
    else if constexpr (std::is_same_v<R, nlohmann::json>) return foundation::json::dump(value);
    else {
        auto r = foundation::json::try_write(value);
        if (!r) return std::unexpected(r.error().message());
        return std::move(*r);
    }
}

template <class R>
Reply to_reply(Outcome<R>&& outcome) {
    if (!outcome) return std::unexpected(std::move(outcome.error()).into_error_object());
    auto text = write_result(*outcome);
    // A result that cannot be written answers the writer's message as a plain JSON string.
    if (!text) return std::unexpected(ErrorObject{codes::kInternalError, std::move(text.error()), std::nullopt});
    return std::move(*text);
}

// Registers a method whose body takes the decoded parameters. `Body` is
// (P, const CallInfo&) -> Task<Outcome<R>>.
template <class P, class Body>
bool add_method(MethodTable& table, std::string name, MethodOptions options, Body body) {
    auto shared = std::make_shared<Body>(std::move(body));
    MethodEntry entry;
    entry.options = options;
    entry.params = detail::param_names<P>();
    entry.handler = [shared](CallInfo call, std::optional<std::string> raw, std::string) -> Task<Reply> {
        if constexpr (std::is_same_v<P, NoParams>) {
            NoParams none;
            auto outcome = co_await (*shared)(none, call);
            co_return to_reply(std::move(outcome));
        } else {
            auto params = decode_params<P>(raw);
            if (!params) co_return std::unexpected(std::move(params.error()));
            if (auto refused = refuse_unusable_paths(*params)) co_return std::unexpected(std::move(*refused));
            auto outcome = co_await (*shared)(std::move(*params), call);
            co_return to_reply(std::move(outcome));
        }
    };
    return table.add(std::move(name), std::move(entry));
}

// The traced operation of a method body: an info-level span; its outcome event is written within it.
struct Traced {
    std::string_view target;
    bool return_event = false;  // info event with the field `return`
    bool error_event = false;   // error event with the field `error`
};

// Records the outcome of a body inside its span. `render` gives the result's debug rendering.
template <class R, class Render>
void record_outcome(telemetry::Span& span, const Traced& t, const Outcome<R>& outcome, Render render) {
    auto entered = span.enter();
    if (outcome) {
        if (t.return_event) OV_INFO(t.target, "", telemetry::Field{"return", telemetry::Display{render(*outcome)}});
    } else if (t.error_event) {
        OV_ERROR(t.target, "", telemetry::Field{"error", telemetry::Display{outcome.error().to_error_object().debug()}});
    }
}

}  // namespace rpc_api
