#pragma once
// A JSON-RPC server on a free loopback port over a headless application (settings stores, host filter
// off), shared by the server benchmarks. XDG_CONFIG_HOME is set by the caller first.
#include <memory>

#include "core/app_state.hpp"
#include "core/executor.hpp"
#include "desktop/headless_platform.hpp"
#include "rpc_api/rpc_api.hpp"
#include "settings/settings_store.hpp"
#include "user_settings/user_settings_store.hpp"

namespace benchsupport {

struct RpcBenchServer {
    core::executor::Runtime runtime;
    std::shared_ptr<core::AppState> app;
    std::uint16_t port = 0;

    explicit RpcBenchServer(core::executor::RuntimeOptions options = {}) : runtime(options) {
        auto guard = runtime.enter();
        app = core::AppState::create(std::make_shared<desktop::HeadlessPlatform>(), nullptr);
        settings::SettingsStore::start(app);
        user_settings::UserSettingsStore::install(app, user_settings::UserSettings{}, {});
        rpc_api::RpcServerConfig config;
        config.port = 0;
        config.host_filter_enabled = false;
        core::executor::block_on(rpc_api::JsonRpcServer::run(app, config));
        port = server()->port().value_or(0);
    }
    ~RpcBenchServer() {
        if (auto s = app->global<rpc_api::JsonRpcServer>()) (*s)->stop();
    }
    std::shared_ptr<rpc_api::JsonRpcServer> server() const { return rpc_api::JsonRpcServer::global(*app); }
};

}  // namespace benchsupport
