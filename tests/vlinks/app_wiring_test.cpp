// The settings chain wired into the application: load, store, event, listener and orvane.conf.
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/app_state.hpp"
#include "desktop/headless_platform.hpp"
#include "language/language.hpp"
#include "settings/settings_file.hpp"
#include "settings/settings_store.hpp"
#include "user_settings/user_settings_store.hpp"
#include "vlinks/vlinks.hpp"

namespace fs = std::filesystem;

namespace {

// A missing file gives an empty string instead of an exception, so a later search in the text
// fails as an ordinary expectation.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test gets its own configuration folder. The constructor builds the application but starts
// no stores, so a test can first put its JSON files into config_ and then call start().
class AppWiring : public ::testing::Test {
protected:
    AppWiring() : rt_({.worker_threads = 2}), guard_(rt_.enter()) {
        // Two random draws form the folder name, which keeps test processes running side by side
        // out of each other's settings.
        std::random_device rd;
        home_ = fs::temp_directory_path() / ("ov-wiring-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(home_);
        ::setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
        ::unsetenv("ORVANE_SETTINGS_PATH");
        ::unsetenv("ORVANE_SETTINGS_OVERRIDES_PATH");
        // The environment is settled before the platform and the application are created, so
        // either one sees the test's values whenever it reads them.
        platform_ = std::make_shared<desktop::HeadlessPlatform>();
        app_ = core::AppState::create(platform_, nullptr);
        config_ = platform_->app_config_dir();
        fs::create_directories(config_);
    }
    ~AppWiring() override {
        // The test's own handle on the application goes first, then the folder. Passing ec makes a
        // failed removal harmless, since a destructor must not throw.
        app_.reset();
        std::error_code ec;
        fs::remove_all(home_, ec);
        ::unsetenv("XDG_CONFIG_HOME");
    }

    // The order matters: the user settings are built on the settings file store, and the links
    // take their limits from the user settings.
    void start() {
        settings::SettingsStore::start(app_);
        store_ = user_settings::UserSettingsStore::start(app_);
        vlinks::Vlinks::start(app_);
    }

    // Counts since the platform was created, not since the last call, so the tests compare running
    // totals.
    int settings_events() {
        int n = 0;
        for (const auto& e : platform_->emitted_events())
            if (e.name == "zelmora-orvane://settings-updated") ++n;
        return n;
    }

    // Declared before guard_, so the runtime is built first and destroyed after the guard that
    // refers to it.
    core::executor::Runtime rt_;
    core::executor::Runtime::EnterGuard guard_;
    fs::path home_;
    fs::path config_;
    std::shared_ptr<desktop::HeadlessPlatform> platform_;
    std::shared_ptr<core::AppState> app_;
    std::shared_ptr<user_settings::UserSettingsStore> store_;
};

}  // namespace

TEST_F(AppWiring, StartUpLoadsLayersAndWritesTheDaemonFile) {
    // Unquoted keys and trailing commas are deliberate: this layer must parse although it is not
    // strict JSON. An enforced value both sets the limit and locks it against change by the user.
    std::ofstream(config_ / "defaults.json") << "{enforced: {bandwidth: {download_limit: 321, download_limit_enabled: true}},}";
    std::ofstream(config_ / "settings.json") << R"({"accounts": [{"id": "keep"}], "settings": {"language": "de-de"}})";
    start();
    auto s = user_settings::UserSettingsStore::current(*app_);
    EXPECT_EQ(s.language, user_settings::Language::DeDe);
    EXPECT_EQ(language::current_code(), "de-de");
    EXPECT_EQ(s.bandwidth.download_limit, 321u);
    EXPECT_FALSE(s.bandwidth.can_change_download_limit);
    std::string conf = read_file(config_ / "orvane.conf");
    // The flag and the number are searched for as one string, so both must belong to the same
    // trunk.
    EXPECT_NE(conf.find("<on>true</on><capacity><schedule format=\"ranges\">321</schedule>"), std::string::npos) << conf;
    EXPECT_EQ(vlinks::OrvaneConfSetting::global(*app_)->to_text(), "AppConfig: " + (config_ / "orvane.conf").string());
}

TEST_F(AppWiring, UnreadableSettingsFallBackToTheBuiltInRecord) {
    // A string stands where a boolean belongs. That one bad member makes the whole record fall
    // back, which the theme check confirms.
    std::ofstream(config_ / "settings.json") << R"({"settings": {"setup_done": "yes"}})";
    start();
    EXPECT_FALSE(store_->get().setup_done);
    EXPECT_EQ(store_->get().theme, user_settings::Theme::System);
}

TEST_F(AppWiring, UpdateGoesThroughEventListenerAndFile) {
    start();
    // Taken after start(), so rebuilds during start-up do not count.
    int tray_before = platform_->tray_rebuilds();
    auto next = store_->get();
    next.language = user_settings::Language::JaJp;
    next.bandwidth.upload_limit = 777;
    next.bandwidth.upload_limit_enabled = true;
    auto r = core::executor::block_on(store_->update(next));
    // Nothing below waits, so the listeners must have finished their work by the time the update
    // completes.
    ASSERT_TRUE(r);
    EXPECT_EQ(platform_->tray_rebuilds(), tray_before + 1);
    EXPECT_EQ(language::current_code(), "ja-jp");
    // The total is one, so start-up itself must not have announced anything.
    EXPECT_EQ(settings_events(), 1);
    std::string conf = read_file(config_ / "orvane.conf");
    EXPECT_NE(conf.find("<on>true</on><capacity><schedule format=\"ranges\">777</schedule>"), std::string::npos) << conf;
    EXPECT_EQ(vlinks::OrvaneConfSetting::global(*app_)->read(), config_ / "orvane.conf");
    EXPECT_EQ(vlinks::Vlinks::conf_file_path(*app_).to_text(), "AppConfig: " + (config_ / "orvane.conf").string());
    auto doc = settings::SettingsFile::read(config_ / "settings.json");
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["settings"]["bandwidth"]["upload_limit"], 777);

    // Trusted hosts are written and announced but reach no listener.
    ASSERT_TRUE(core::executor::block_on(store_->add_trusted_host(user_settings::TrustedHost::domain("a.example"))));
    EXPECT_EQ(settings_events(), 2);
    // The host was added in lower case and is asked for in upper case: the match ignores case.
    EXPECT_TRUE(store_->is_trusted_host("A.EXAMPLE"));
}

// No fixture: a death test's child runs the body again and must leave no folder behind.
TEST(AppWiringDeathTest, MissingGlobalsStopTheProgram) {
    // This style runs the test program anew for the child instead of going on from a bare fork,
    // which matters because the runtime already has worker threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    core::executor::Runtime rt({.worker_threads = 2});
    auto guard = rt.enter();
    // No start() call follows, so none of the four globals is registered.
    auto app = core::AppState::create(std::make_shared<desktop::HeadlessPlatform>(), nullptr);
    EXPECT_DEATH(vlinks::OrvaneConfSetting::global(*app), "Global does not exist: vlinks::OrvaneConfSetting");
    EXPECT_DEATH(vlinks::Vlinks::global(*app), "Global does not exist: vlinks::Vlinks");
    EXPECT_DEATH(user_settings::UserSettingsStore::global(*app),
                 "Global does not exist: user_settings::user_settings_store::UserSettingsStore");
    EXPECT_DEATH(settings::SettingsStore::global(*app), "Global does not exist: settings::settings_store::SettingsStore");
}

TEST_F(AppWiring, OverlappingUpdatesThroughTheApplicationEndWithTheNewestLimits) {
    // The daemon file listener is reached through the application's publication: an update that
    // overlaps another one's delivery must still leave the newest limits in the file.
    start();
    for (int round = 0; round < 20; ++round) {
        // Both records are full copies of the same state, so the later update replaces the earlier
        // one entirely.
        auto a = store_->get(), b = store_->get();
        // The ranges never meet: in round 4 the file must hold 1004 or 3004, which shows whose
        // update came last.
        a.bandwidth.upload_limit = 1000 + round;
        a.bandwidth.upload_limit_enabled = true;
        b.bandwidth.upload_limit = 3000 + round;
        b.bandwidth.upload_limit_enabled = true;
        bool ok_a = false, ok_b = false;
        std::thread ta([&] {
            // The fixture's guard was taken on the test's own thread, so each new thread enters
            // the runtime itself.
            auto guard = rt_.enter();
            ok_a = core::executor::block_on(store_->update(a)).has_value();
        });
        std::thread tb([&] {
            auto guard = rt_.enter();
            ok_b = core::executor::block_on(store_->update(b)).has_value();
        });
        ta.join();
        tb.join();
        ASSERT_TRUE(ok_a && ok_b);
        // Either update may win, so the expected number is taken from the store after both threads
        // have ended.
        auto newest = std::to_string(store_->get().bandwidth.upload_limit);
        std::string conf = read_file(config_ / "orvane.conf");
        EXPECT_NE(conf.find("<on>true</on><capacity><schedule format=\"ranges\">" + newest + "</schedule>"), std::string::npos)
            << "round " << round << "\n" << conf;
    }
}
