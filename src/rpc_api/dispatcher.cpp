/*
 * Turns one JSON-RPC message into the text of its answer. handle checks that the whole body is
 * JSON, then gives a single request, or the batch elements one after another, to call_one. That
 * reads the envelope, finds the method, consults the host filter unless the method is open, takes
 * a permit if the answer may be large, runs the handler and wraps its result. The params and id
 * travel as raw JSON text, so the handler gets its parameters unparsed and the caller gets its id
 * back exactly as sent.
 */
#include "rpc_api/dispatcher.hpp"

#include <algorithm>
#include <atomic>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "foundation/json.hpp"

namespace rpc_api {

namespace json = foundation::json;

namespace {

// The id is kept apart from valid, so a request with a bad version or method can still be refused
// under its own id.
struct Envelope {
    bool version_ok = false;
    std::optional<std::string> method;
    std::optional<std::string> params;  // raw text
    std::optional<std::string> id;      // raw text; absent: a notification
    bool valid = true;
};

// Reads the members of one request object, keeping "params" and "id" as their own text.
std::optional<Envelope> read_envelope(std::string_view text) {
    Envelope env;
    try {
        json::TextReader in(text);
        if (in.peek_ws() != '{') return std::nullopt;
        in.object([&](std::string_view key) {
            if (key == "jsonrpc") {
                if (in.kind() == json::Kind::string) env.version_ok = in.string() == "2.0";
                else {
                    // The value has to be consumed even when its kind is wrong, or the reader
                    // would not stand at the next member.
                    in.skip();
                    env.valid = false;
                }
            } else if (key == "method") {
                if (in.kind() == json::Kind::string) env.method = in.string();
                else {
                    in.skip();
                    env.valid = false;
                }
            } else if (key == "params") {
                // Steps over the blanks first, so that start marks the value itself and the slice
                // holds no leading space.
                in.peek_ws();
                std::size_t start = in.offset();
                in.skip();
                env.params = std::string(text.substr(start, in.offset() - start));
            } else if (key == "id") {
                auto k = in.kind();
                in.peek_ws();
                std::size_t start = in.offset();
                in.skip();
                // A null id is stored as the text "null", which still counts as an id: such a
                // request is answered, unlike one without the member. An array, object or boolean
                // makes the request invalid.
                if (k == json::Kind::number || k == json::Kind::string || k == json::Kind::null)
                    env.id = std::string(text.substr(start, in.offset() - start));
                else env.valid = false;
            } else {
                in.skip();
            }
        });
        in.finish();
    } catch (json::Failure&) {
        return std::nullopt;
    }
    return env;
}

// Skipping one value and then finishing rejects trailing text as well as broken syntax. It lets
// handle tell a parse error from an invalid request.
bool well_formed(std::string_view text) {
    try {
        json::TextReader in(text);
        in.skip();
        in.finish();
        return true;
    } catch (json::Failure&) {
        return false;
    }
}

// The text of every element of a top-level array.
std::vector<std::string_view> batch_elements(std::string_view text) {
    // The views point into text, so the caller must keep it alive while it uses them.
    std::vector<std::string_view> out;
    json::TextReader in(text);
    in.array([&](std::size_t) {
        in.peek_ws();
        std::size_t start = in.offset();
        in.skip();
        out.push_back(text.substr(start, in.offset() - start));
    });
    return out;
}

// Both arguments are inserted unescaped and must already be JSON: a string id comes with its
// quotes.
std::string success_response(std::string_view result, std::string_view id) {
    std::string out;
    out.reserve(result.size() + id.size() + 32);
    out += "{\"jsonrpc\":\"2.0\",\"result\":";
    out += result;
    out += ",\"id\":";
    out += id;
    out += '}';
    return out;
}

}  // namespace

// The permits are the room of a bounded queue: taking one waits while the queue is full.
struct Permits::State {
    // A count of 0 is raised to 1, so that a permit can be had at all.
    explicit State(std::size_t count) : room(std::max<std::size_t>(count, 1)) {}
    core::channel::mpsc::Queue<std::monostate> room;
    std::atomic<std::size_t> held{0};
    std::atomic<std::size_t> peak{0};
};

Permits::Permits(std::size_t count) : state_(std::make_shared<State>(count)) {}

Task<std::shared_ptr<void>> Permits::acquire() const {
    // The coroutine and the permit own the state themselves, so a permit may outlive the Permits
    // object.
    auto state = state_;
    std::monostate token;
    co_await state->room.send(token);
    const std::size_t now = ++state->held;
    std::size_t seen = state->peak.load();
    // A failed exchange reloads seen. With now = 3 and seen = 2, another thread storing 4 makes
    // seen 4 and ends the loop, so the peak never goes down.
    while (now > seen && !state->peak.compare_exchange_weak(seen, now)) {
    }
    class Permit {
    public:
        explicit Permit(std::shared_ptr<State> s) : state_(std::move(s)) {}
        // A copy would give the same place back twice.
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() {
            // Lowered before the place is freed. The other way round, a waiting caller could count
            // itself in first and push peak above the real limit.
            --state_->held;
            // Takes out any one token; they are all alike, so it need not be the one this permit
            // sent.
            state_->room.try_recv();
        }

    private:
        std::shared_ptr<State> state_;
    };
    co_return std::make_shared<Permit>(std::move(state));
}

std::size_t Permits::peak() const { return state_->peak.load(); }

std::string Dispatcher::error_response(const ErrorObject& e, std::string_view id) {
    std::string out = "{\"jsonrpc\":\"2.0\",\"error\":";
    out += e.to_json();
    out += ",\"id\":";
    out += id;
    out += '}';
    return out;
}

Task<Dispatcher::Answer> Dispatcher::handle(std::string body, CallInfo call) const {
    if (!well_formed(body)) co_return Answer{error_response(parse_error(), "null")};
    std::size_t first = body.find_first_not_of(" \t\r\n");
    // first is a valid index, because a well-formed body contains at least one value.
    if (body[first] != '[') co_return co_await call_one(std::move(body), std::move(call));

    auto elements = batch_elements(body);
    if (elements.empty()) co_return Answer{error_response(invalid_request(), "null")};
    std::string out = "[";
    bool any = false;
    // The elements are views into body, which lives in this coroutine's frame across each
    // co_await. Each call ends before the next one starts.
    for (auto element : elements) {
        auto answer = co_await call_one(std::string(element), call);
        if (!answer.text) continue;
        if (any) out += ',';
        out += *answer.text;
        any = true;
        // Later elements are not run once the limit is passed; the check after the loop then
        // replaces the whole batch with one error.
        if (out.size() > max_response_) break;
    }
    // A batch of nothing but notifications gets no answer at all, not an empty array.
    if (!any) co_return Answer{};
    out += ']';
    if (out.size() > max_response_) co_return Answer{error_response(oversized_response(max_response_), "null")};
    co_return Answer{std::move(out)};
}

Task<Dispatcher::Answer> Dispatcher::call_one(std::string text, CallInfo call) const {
    auto env = read_envelope(text);
    if (!env || !env->valid || !env->version_ok || !env->method) {
        // The caller's id is used if it could be read: {"jsonrpc":"1.0","id":7} is refused under
        // id 7, and a request that is no object under null.
        std::string id = env && env->id ? *env->id : "null";
        co_return Answer{error_response(invalid_request(), id)};
    }
    // A notification (no "id") runs like a call, and nothing answers it, not even an error.
    const bool notification = !env->id;
    const std::string id = notification ? std::string("null") : *env->id;
    auto answer = [&](std::string text) { return notification ? Answer{} : Answer{std::move(text)}; };

    const MethodEntry* entry = table_->find(*env->method);
    const bool needs_connection =
        entry && (entry->options.kind == MethodKind::Subscription || entry->options.kind == MethodKind::Unsubscription);
    // Without a connection, a subscription method is reported like an unknown one.
    if (!entry || (needs_connection && !call.connection)) co_return answer(error_response(method_not_found(), id));
    // A subscription, or a dialog, whose outcome only its answer could carry.
    if (notification && (entry->options.kind == MethodKind::Subscription || entry->options.needs_answer)) co_return Answer{};

    // A site that is not trusted yet is asked; the question closes when its caller goes.
    if (!entry->options.open) {
        bool held_to_trusted_hosts = true;
        if (!filter_.trusts(call.site)) {
            auto refused = co_await while_caller_waits(filter_.check(entry->options, call.site), call);
            // The outer optional is empty when the caller has gone; the inner one holds the error
            // of a refusal and is empty when the call may go on.
            if (!refused) co_return Answer{std::nullopt, true};
            if (*refused) co_return answer(error_response(**refused, id));
            // Let through on a "Yes": that put the site on the trusted hosts, unless no entry can name it.
            held_to_trusted_hosts = filter_.answer_lists(call.site);
        }
        // Captures copies of the filter and the site, so the handler can ask again later, after
        // this frame has gone, whether the site is still trusted.
        if (held_to_trusted_hosts) call.still_allowed = [filter = filter_, site = call.site] { return filter.trusts(site); };
    }

    std::shared_ptr<void> permit;
    // Taken after the host filter, so a question left open on screen does not use up a permit, and
    // before the handler, so the limit also covers building the answer.
    if (entry->options.large_answer) permit = co_await large_answers_.acquire();
    Reply reply;
    if (entry->options.needs_answer) {
        // A dialog whose caller has gone is closed, and what it would have answered is dropped.
        auto waited = co_await while_caller_waits(entry->handler(call, std::move(env->params), id), call);
        if (!waited) co_return Answer{std::nullopt, true};
        reply = std::move(*waited);
    } else {
        reply = co_await entry->handler(std::move(call), std::move(env->params), id);
    }
    if (!reply) {
        // Tested before the error is put into words: this code ends the call without an answer.
        if (reply.error().code == kAbandonCall) co_return Answer{std::nullopt, true};
        co_return answer(error_response(reply.error(), id));
    }
    // A subscription answers its call by itself.
    if (reply->empty() || notification) co_return Answer{};
    if (reply->size() + id.size() + 32 > max_response_)
        co_return Answer{error_response(oversized_response(max_response_), id)};
    // The permit moves into the answer's hold; on the earlier returns it is released with this
    // frame.
    co_return Answer{success_response(*reply, id), false, std::move(permit)};
}

}  // namespace rpc_api
