#pragma once
// A running application with the settings stores and a JSON-RPC server on a loopback port.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "client.hpp"
#include "core/app_state.hpp"
#include "desktop/headless_platform.hpp"
#include "rpc_api/rpc_api.hpp"
#include "settings/settings_store.hpp"
#include "support/eventually.hpp"
#include "support/env_var.hpp"
#include "support/temp_dir.hpp"
#include "transferd/support.hpp"
#include "user_settings/user_settings_store.hpp"

namespace rpctest {

namespace fs = std::filesystem;

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = testutil::kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

inline nlohmann::json parse(const std::string& text) { return nlohmann::json::parse(text); }

// The page's application id the file tests use.
constexpr const char* kApp = "app.one";

using tsupport::write_file;

class ServerFixture : public ::testing::Test {
protected:
    explicit ServerFixture(core::executor::RuntimeOptions runtime = {.worker_threads = 2})
        : config_home_("XDG_CONFIG_HOME", (home_.path() / "config").c_str()) {
        rt_.emplace(runtime);
        guard_.emplace(&*rt_);
        platform_ = std::make_shared<desktop::HeadlessPlatform>();
        app_ = core::AppState::create(platform_, nullptr);
        settings::SettingsStore::start(app_);
        user_settings::UserSettingsStore::install(app_, user_settings::UserSettings{}, {});
    }
    ~ServerFixture() override { end_runtime(); }

    // What the program does at its exit: the server stops, the application goes, then the runtime
    // ends with whatever the server had not finished.
    void end_runtime() {
        if (!rt_) return;
        if (auto s = app_->global<rpc_api::JsonRpcServer>()) (*s)->stop();
        app_.reset();
        guard_.reset();
        rt_.reset();
    }

    // Keeps every worker of the runtime busy until the runtime stops: what is posted from now on
    // (the server's closes among it) never runs, as at an exit that comes before the server has
    // read its callers' last messages.
    void hold_workers_until_the_runtime_ends() {
        auto entered = std::make_shared<std::atomic<std::size_t>>(0);
        const auto workers = rt_->worker_count();
        for (std::size_t i = 0; i < workers; ++i) {
            boost::asio::post(rt_->executor(), [ex = rt_->executor(), entered] {
                ++*entered;
                while (!core::executor::detail::executor_stopped(ex)) std::this_thread::sleep_for(1ms);
            });
        }
        ASSERT_TRUE(eventually([&] { return entered->load() == workers; }));
    }

    // Starts the server on a free port (or the given one) and answers the port it listens on.
    std::uint16_t start(rpc_api::RpcServerConfig config = {}, std::vector<rpc_api::AreaBuilder> extra = {}) {
        if (config.port == rpc_api::kDefaultPort) config.port = 0;
        core::executor::block_on(rpc_api::JsonRpcServer::run(app_, config, std::move(extra)));
        auto p = server()->port();
        return p ? *p : 0;
    }
    std::shared_ptr<rpc_api::JsonRpcServer> server() { return rpc_api::JsonRpcServer::global(*app_); }

    void trust(const std::string& host) {
        auto store = user_settings::UserSettingsStore::global(*app_);
        auto entry = user_settings::validate_trusted_host_entry(host);
        ASSERT_TRUE(entry.has_value());
        auto r = core::executor::block_on(store->add_trusted_host(*entry));
        ASSERT_TRUE(r.has_value());
    }

    std::string call(std::uint16_t port, const std::string& method, const std::string& params,
                     std::optional<std::string> origin = std::nullopt) {
        std::string body = R"({"jsonrpc":"2.0","id":1,"method":")" + method + "\"";
        if (!params.empty()) body += ",\"params\":" + params;
        body += "}";
        return post(port, body, origin).body;
    }

    testutil::TempDir home_;
    testutil::EnvVar config_home_;
    std::optional<core::executor::Runtime> rt_;
    std::optional<core::executor::Runtime::EnterGuard> guard_;
    std::shared_ptr<desktop::HeadlessPlatform> platform_;
    std::shared_ptr<core::AppState> app_;
};

}  // namespace rpctest
