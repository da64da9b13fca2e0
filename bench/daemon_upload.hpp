#pragma once
// The daemon driven alone over gRPC, as a benchmark's reference: a start request with a specification
// text, then the transfer's monitor stream read to its end.
#include <string>

#include "core/executor.hpp"
#include "transferd/client.hpp"
#include "transferd/requests.hpp"

namespace benchsupport {

// The daemon's last status for the transfer (3: completed), or -1 when the start or the stream failed.
// `engine_usec`, when given, receives the daemon's own elapsed time of the transfer (its last report).
inline int upload_through_daemon(const transferd::TransferServiceClient& client, const std::string& spec_json,
                                 const std::string& id, std::uint64_t* engine_usec = nullptr) {
    return core::executor::block_on([&]() -> core::executor::Task<int> {
        auto started = co_await transferd::request_start(client, spec_json, {});
        if (!started) co_return -1;
        auto stream = co_await client.monitor_transfers(transferd::monitor_request(id));
        if (!stream) co_return -1;
        int last = 0;
        for (;;) {
            // Read as the program reads: a message already there is taken without a wait.
            auto polled = stream->poll();
            std::optional<transferd::StreamItem> item;
            if (polled.ready) item = std::move(polled.item);
            else item = co_await stream->next();
            if (!item || !item->has_value()) break;
            last = (*item)->status;
            if (engine_usec && (*item)->transfer_info) *engine_usec = (*item)->transfer_info->elapsed_usec;
        }
        co_return last;
    }());
}

}  // namespace benchsupport
