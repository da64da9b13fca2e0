#pragma once
// The HTTP and WebSocket transport of the server (one port). Beast stays inside transport.cpp.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "rpc_api/dispatcher.hpp"
#include "rpc_api/rpc_api.hpp"

namespace rpc_api::transport {

class Server {
public:
    virtual ~Server() = default;
    virtual std::string local_address() const = 0;  // "127.0.0.1:33024"
    virtual std::uint16_t port() const = 0;
    // Starts accepting connections as a task of the shared runtime.
    virtual void start() = 0;
    // Stops accepting and closes every open connection, without waiting for them.
    virtual void stop() = 0;
};

// Binds the listener (backlog 1024); the error is the bind's own text.
std::expected<std::shared_ptr<Server>, std::string> bind(const RpcServerConfig& config,
                                                         std::shared_ptr<const Dispatcher> dispatcher);

}  // namespace rpc_api::transport
