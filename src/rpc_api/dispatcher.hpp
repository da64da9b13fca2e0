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

class Dispatcher {
public:
    Dispatcher(std::shared_ptr<const MethodTable> table, HostFilter filter, std::size_t max_response)
        : table_(std::move(table)), filter_(std::move(filter)), max_response_(max_response) {}

    struct Answer {
        std::optional<std::string> text;  // nothing: no answer (notifications, subscriptions)
        bool abandon = false;             // the call ended without any answer: close the connection
    };
    // The response for one HTTP body or WebSocket message.
    Task<Answer> handle(std::string body, CallInfo call) const;

    // Whether the host filter lets this site's calls through without asking.
    bool trusts(const CallSite& site) const { return filter_.trusts(site); }

    // {"jsonrpc":"2.0","error":…,"id":…}
    static std::string error_response(const ErrorObject& e, std::string_view id);

private:
    Task<Answer> call_one(std::string text, CallInfo call) const;

    std::shared_ptr<const MethodTable> table_;
    HostFilter filter_;
    std::size_t max_response_;
};

}  // namespace rpc_api
