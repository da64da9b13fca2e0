#pragma once
// The client of the daemon's TransferService. Copies are cheap and share one lazily connecting
// channel (one HTTP/2 connection); the gRPC library stays behind the pimpl.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/executor.hpp"
#include "transferd.pb.h"
#include "transferd/status.hpp"

namespace transferd {

namespace api = ::transferd::api;

struct ChannelImpl;

// One step of a monitor stream: a message, or the status that ended the stream with an error.
using StreamItem = std::expected<api::TransferResponse, Status>;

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

    // Ends the call from this side, from any thread; the stream then reports the cancellation.
    // Lets an owner end its streams while the channel and the daemon are still there.
    std::function<void()> canceller() const;

private:
    std::shared_ptr<State> state_;
};

class TransferServiceClient {
public:
    // A channel to "grpc://IP:PORT" that connects on its first call. Fails for any other text.
    static std::expected<TransferServiceClient, foundation::Error> connect_lazy(const std::string& endpoint);

    template <typename T>
    using Result = core::executor::Task<std::expected<T, Status>>;

    Result<api::StartTransferResponse> start_transfer(api::StartTransferRequest request) const;
    Result<api::StopTransferResponse> stop_transfer(api::StopTransferRequest request) const;
    Result<api::TransferModificationResponse> modify_transfer(api::TransferModificationRequest request) const;
    Result<api::PeerCheckResponse> is_peer_reachable(api::PeerCheckRequest request) const;
    // A status when the call failed before the stream began; otherwise the stream.
    Result<MonitorStream> monitor_transfers(api::MonitorTransfersRequest request) const;

    const std::string& endpoint() const;
    // Two clients with the same identity share one channel.
    const void* channel_identity() const { return channel_.get(); }

private:
    explicit TransferServiceClient(std::shared_ptr<ChannelImpl> channel) : channel_(std::move(channel)) {}
    std::shared_ptr<ChannelImpl> channel_;
};

}  // namespace transferd
