#pragma once
// JSON-RPC 2.0 over one message: single calls and batches, the method table, the host filter and the
// response size limit.
#include <memory>
#include <optional>
#include <string>

#include "core/executor.hpp"
#include "rpc_api/host_filter.hpp"
#include "rpc_api/methods.hpp"

namespace rpc_api {

// A few permits, handed out in the order asked for; a permit is held while its handle lives.
class Permits {
public:
    explicit Permits(std::size_t count);
    Task<std::shared_ptr<void>> acquire() const;
    std::size_t peak() const;  // the most held at once so far

private:
    struct State;
    std::shared_ptr<State> state_;
};

class Dispatcher {
public:
    Dispatcher(std::shared_ptr<const MethodTable> table, HostFilter filter, std::size_t max_response,
               std::size_t max_large_answers)
        : table_(std::move(table)), filter_(std::move(filter)), max_response_(max_response),
          large_answers_(max_large_answers) {}

    struct Answer {
        std::optional<std::string> text;  // nothing: no answer (notifications, subscriptions)
        bool abandon = false;             // the call ended without any answer: close the connection
        std::shared_ptr<void> hold;       // kept until the answer has been written (a large-answer permit)
    };
    // The response for one HTTP body or WebSocket message.
    Task<Answer> handle(std::string body, CallInfo call) const;

    // Whether the host filter lets this site's calls through without asking.
    bool trusts(const CallSite& site) const { return filter_.trusts(site); }
    const Permits& large_answers() const { return large_answers_; }

    // {"jsonrpc":"2.0","error":…,"id":…}
    static std::string error_response(const ErrorObject& e, std::string_view id);

private:
    Task<Answer> call_one(std::string text, CallInfo call) const;

    std::shared_ptr<const MethodTable> table_;
    HostFilter filter_;
    std::size_t max_response_;
    Permits large_answers_;
};

}  // namespace rpc_api
