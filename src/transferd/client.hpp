#pragma once
// The client of the daemon's TransferService. Copies are cheap and share one lazily connecting
// channel (one HTTP/2 connection); the gRPC library and the generated protobuf code stay behind the
// pimpl: requests and answers are the plain records of transferd/messages.hpp.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/executor.hpp"
#include "transferd/messages.hpp"
#include "transferd/status.hpp"

namespace transferd {

struct ChannelImpl;

// One step of a monitor stream: a message, or the status that ended the stream with an error.
using StreamItem = std::expected<msg::TransferResponse, Status>;

// The messages of one MonitorTransfers call. Destroying it abandons the call.
class MonitorStream {
public:
    struct State;
    explicit MonitorStream(std::shared_ptr<State> state);
    MonitorStream(MonitorStream&&) noexcept;
    MonitorStream& operator=(MonitorStream&&) noexcept;
    ~MonitorStream();

    // The next item, or nothing once the daemon closed the stream normally. After an error item the
    // stream is over and every further call gives nothing.
    core::executor::Task<std::optional<StreamItem>> next();

    // The same without waiting and without a coroutine of its own (cheap per message when the items
    // come faster than they are handled): `ready` when next() would have answered at once, with its
    // answer in `item`; otherwise the caller waits with next().
    struct Polled {
        bool ready = false;
        std::optional<StreamItem> item;
    };
    Polled poll();

    // Ends the call from this side, from any thread; the stream then reports the cancellation.
    // Lets an owner end its streams while the channel and the daemon are still there.
    std::function<void()> canceller() const;

private:
    std::shared_ptr<State> state_;
};

class TransferServiceClient {
public:
    // A daemon that is still starting is no failure: each call (but the peer check) first waits this
    // long at most for the channel to connect, and is refused when it did not. Once a wait found no
    // daemon, later calls are refused at once until the channel is ready again (or a new daemon).
    // A call the channel refuses (here, after the daemon exited, or after `close`) ends with UNKNOWN
    // and "Service was not ready: " followed by the channel's text (`Status::not_ready`).
    static constexpr std::chrono::milliseconds kReadyLimit{10'000};

    // A channel to "grpc://IP:PORT" that connects on its first call. Fails for any other text.
    static std::expected<TransferServiceClient, foundation::Error> connect_lazy(
        const std::string& endpoint, std::chrono::milliseconds ready_limit = kReadyLimit);

    template <typename T>
    using Result = core::executor::Task<std::expected<T, Status>>;

    Result<msg::StartTransferResponse> start_transfer(msg::StartTransferRequest request) const;
    Result<msg::StopTransferResponse> stop_transfer(msg::StopTransferRequest request) const;
    Result<msg::TransferModificationResponse> modify_transfer(msg::TransferModificationRequest request) const;
    Result<msg::PeerCheckResponse> is_peer_reachable(msg::PeerCheckRequest request) const;
    // A status when the call failed before the stream began; otherwise the stream.
    Result<MonitorStream> monitor_transfers(msg::MonitorTransfersRequest request) const;

    // The launcher's news about the daemon. A started daemon lets calls wait for the channel again;
    // one whose process exited makes every call be refused at once (`why` ends the text)
    // until the channel is ready again or a new daemon starts.
    void daemon_started() const;
    void daemon_exited(const std::string& why) const;

    // The exit: ends every call in flight with UNAVAILABLE (a wait for the channel is refused), refuses
    // new ones, and waits at most `limit` for the ended calls to return to their callers. Monitor
    // streams count as in flight until their owners drop them: a stream already handed over ends
    // too, and the wait lasts until its owner has let go of it. Once only.
    void close(std::chrono::milliseconds limit = std::chrono::milliseconds(1'000)) const;
    std::size_t calls_in_flight() const;

    const std::string& endpoint() const;
    // Two clients with the same identity share one channel.
    const void* channel_identity() const { return channel_.get(); }

private:
    explicit TransferServiceClient(std::shared_ptr<ChannelImpl> channel) : channel_(std::move(channel)) {}
    std::shared_ptr<ChannelImpl> channel_;
};

}  // namespace transferd
