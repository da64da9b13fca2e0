/*
 * Checks how the transfer launcher is tied to the application state: where its config goes, how
 * clients are obtained from it and what shutdown leaves behind. The fixture points the environment
 * at a temporary folder, then builds a headless platform and an application state on it. Tests
 * start the settings stores first and the launcher after them, and only then ask for clients. The
 * death test skips that start, and the folder test needs no application at all.
 */
#include "core/app_state.hpp"
#include "desktop/headless_platform.hpp"
#include "settings/settings_store.hpp"
#include "support.hpp"
#include "transferd/requests.hpp"
#include "user_settings/user_settings_store.hpp"

using namespace tsupport;

namespace {

class AppWiring : public ::testing::Test {
protected:
    // The environment is set before the platform and state are created, so that whatever they read
    // from it is the temporary setup and not the developer's own.
    AppWiring() : guard_(runtime().enter()) {
        config_home_.emplace("XDG_CONFIG_HOME", home_.path().string());
        runtime_dir_.emplace("XDG_RUNTIME_DIR", std::nullopt);
        port_.emplace("ORVANE_TRANSFERD_PORT", std::nullopt);
        settings_path_.emplace("ORVANE_SETTINGS_PATH", std::nullopt);
        overrides_.emplace("ORVANE_SETTINGS_OVERRIDES_PATH", std::nullopt);
        remote_.emplace("TRANSFERD_REMOTE_ROOT", (home_.path() / "remote").string());
        platform_ = std::make_shared<desktop::HeadlessPlatform>();
        app_ = core::AppState::create(platform_, nullptr);
        fs::create_directories(platform_->app_config_dir());
    }
    ~AppWiring() override { app_.reset(); }

    void start_settings() {
        settings::SettingsStore::start(app_);
        user_settings::UserSettingsStore::start(app_);
    }

    // Members are destroyed in reverse order, so the variables are restored before the temporary
    // folder they point into goes away.
    TempDir home_;
    core::executor::Runtime::EnterGuard guard_;
    std::optional<EnvGuard> config_home_, runtime_dir_, port_, settings_path_, overrides_, remote_;
    std::shared_ptr<desktop::HeadlessPlatform> platform_;
    std::shared_ptr<core::AppState> app_;
};

}  // namespace

// No fixture: the threadsafe death test's child runs the body again and must leave no folder behind.
TEST(AppWiringDeathTest, ClientBeforeStartStopsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EnvGuard config_home("XDG_CONFIG_HOME", std::string("/nonexistent/ov-transferd-death"));
    auto app = core::AppState::create(std::make_shared<desktop::HeadlessPlatform>(), nullptr);
    // Each death statement runs in a child process, so `app` is still intact here for the second
    // check.
    EXPECT_DEATH(transferd::transferd_client(*app), "Global does not exist: transferd::server::TransferD");
    EXPECT_DEATH(transferd::TransferD::shutdown(app, false), "Global does not exist: transferd::server::TransferD");
}

TEST_F(AppWiring, StartRegistersTheLauncherAndShutdownStopsIt) {
    start_settings();
    transferd::TransferD::start(app_);
    auto launcher = app_->require_global<transferd::TransferD>();
    ASSERT_EQ(launcher->state(), transferd::TransferD::State::Running);
    EXPECT_EQ(launcher->executable(), platform_->resolve_resource_executable("transferd/sbin/transferd").value());
    const auto file = launcher->config_path();
    // The file sits one folder below "run", which is used because the fixture leaves
    // XDG_RUNTIME_DIR unset.
    EXPECT_EQ(file.parent_path().parent_path(), platform_->app_config_dir() / "run");
    auto text = read_file(file);
    EXPECT_NE(text.find("  \"log_directory\": \"" + platform_->logs_dir().string() + "\",\n  \"log_level\": \"info\",\n"),
              std::string::npos);

    // Copies obtained at different times share the launcher's channel, and calls reach the daemon.
    auto a = transferd::transferd_client(*app_);
    auto b = transferd::transferd_client(*app_);
    EXPECT_EQ(a.channel_identity(), b.channel_identity());
    // The peer check does not wait for the channel to become ready, so the port must be open
    // before it is made.
    ASSERT_TRUE(wait_for_port(launcher->config().port));
    auto reply = run(a.is_peer_reachable(transferd::peer_check_request(R"({"remote_host":"localhost"})")));
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->reachable);

    transferd::TransferD::shutdown(app_, false);
    EXPECT_EQ(launcher->state(), transferd::TransferD::State::Stopped);
    // Still registered; its client's calls now fail.
    auto after = run(transferd::transferd_client(*app_).stop_transfer(transferd::stop_request("x")));
    ASSERT_FALSE(after.has_value());
}

// With a runtime folder, the last part of the config path is appended to it; without one, "run" is
// appended to the whole config path.
TEST(ConfigFolder, RuntimeFolderWhenAvailable) {
    {
        EnvGuard run("XDG_RUNTIME_DIR", std::string("/run/user/1000"));
        EXPECT_EQ(transferd::config_folder_for("/home/u/.config/com.zelmora.orvane-desktop"),
                  fs::path("/run/user/1000/com.zelmora.orvane-desktop"));
    }
    // The inner guard has ended by now, so the variable must be unset explicitly: the machine
    // running the test may define it.
    EnvGuard none("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(transferd::config_folder_for("/home/u/.config/com.zelmora.orvane-desktop"),
              fs::path("/home/u/.config/com.zelmora.orvane-desktop/run"));
}
