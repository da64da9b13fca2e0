// The updater against a local HTTPS update service (test CA), with releases signed by the minisign tool.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include "core/app_state.hpp"
#include "core/install_details.hpp"
#include "desktop/headless_platform.hpp"
#include "http_client/http_client.hpp"
#include "settings/settings_store.hpp"
#include "support.hpp"
#include "support/eventually.hpp"
#include "support/env_var.hpp"
#include "support/http_stub.hpp"
#include "support/peak_memory.hpp"
#include "telemetry/capture.hpp"
#include "updater/updater.hpp"
#include "user_settings/user_settings_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace updater;
using nlohmann::json;

TEST(SemVerOrder, ReleasesPreReleasesAndBuilds) {
    // `order` is the expected result of comparing a with b. Numeric pre-release parts compare as
    // numbers, so beta.2 comes before beta.11. Build metadata counts here too: rc.1 sorts below
    // rc.1+b2, although SemVer precedence ignores it.
    struct Case {
        const char* a;
        const char* b;
        int order;
    } cases[] = {
        {"1.2.0", "1.2.0-rc.1", 1},  {"1.2.0", "1.2.0", 0},          {"1.10.0", "1.9.9", 1},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-alpha.beta", "1.0.0-beta", -1}, {"1.0.0-beta.2", "1.0.0-beta.11", -1},
        {"1.0.0-rc.1", "1.0.0-rc.1+b2", -1}, {"2.0.0", "10.0.0", -1},
    };
    for (const auto& c : cases) {
        auto a = SemVer::parse(c.a), b = SemVer::parse(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        EXPECT_EQ(compare(*a, *b), c.order) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign. Both checks need compare to return exactly
        // -1, 0 or 1, not just a value of the right sign.
        EXPECT_EQ(compare(*b, *a), -c.order);
    }
    // Refused forms include a wrong number of parts, leading zeros (01.2.3, 1.2.3-01), empty
    // identifiers, a "v" prefix and path-like text.
    for (const char* bad : {"1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "v1.2.3", "../../x", "1.2.3-a..b", ""})
        EXPECT_FALSE(SemVer::parse(bad).has_value()) << bad;
    EXPECT_EQ(SemVer::parse("1.2.3-rc.1+build.5")->text(), "1.2.3-rc.1+build.5");
}

// The payloads are compared as dumped text, so the order of the members and the explicit nulls are
// checked along with the values.
TEST(StatusEvent, SixMembersAlwaysAndOneDecimalTexts) {
    EXPECT_EQ(status_payload(Downloading{0.0f, std::nullopt}).dump(),
              R"({"status":"downloading","version":null,"release_notes":null,"downloaded_mb":"0.0","total_mb":null,"context":null})");
    // Sizes travel as strings with one decimal: 12.34 becomes "12.3" and 100 becomes "100.0". An
    // unknown total is null, not "0.0".
    EXPECT_EQ(status_payload(Downloading{12.34f, 100.0f}).dump(),
              R"({"status":"downloading","version":null,"release_notes":null,"downloaded_mb":"12.3","total_mb":"100.0","context":null})");
    EXPECT_EQ(status_payload(Errored{ErrorContext::Install}).dump(),
              R"({"status":"errored","version":null,"release_notes":null,"downloaded_mb":null,"total_mb":null,"context":"install"})");
    EXPECT_EQ(status_payload(UpdateFound{"2.0.0", std::nullopt, {}}).dump(),
              R"({"status":"update_found","version":"2.0.0","release_notes":null,"downloaded_mb":null,"total_mb":null,"context":null})");
    EXPECT_EQ(status_payload(Idle{})["status"], "idle");
}

// Every test gets its own home folder, runtime, platform, app state and installed AppImage. The
// CA, the signing keys and the HTTPS stub are costly to set up and are shared by the suite, so the
// constructor clears what the previous test left in the stub.
class Updater : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        shared_ = new testutil::TempDir;
        ca_ = new testutil::TestCa(shared_->path() / "ca");
        key_ = new testutil::MinisignKey(shared_->path() / "key");
        other_ = new testutil::MinisignKey(shared_->path() / "other");
        // The stub is given the CA, so the CA must exist first; teardown deletes in the reverse
        // order.
        stub_ = new testutil::HttpStub(ca_);
    }
    static void TearDownTestSuite() {
        delete stub_;
        delete other_;
        delete key_;
        delete ca_;
        delete shared_;
    }

    // `stall_window`: the shared client's, scaled down for a test of a stalled service.
    explicit Updater(std::optional<std::chrono::seconds> stall_window = std::nullopt)
        : config_("XDG_CONFIG_HOME", (home_.path() / "config").c_str()),
          settings_path_("ORVANE_SETTINGS_PATH", nullptr),
          overrides_("ORVANE_SETTINGS_OVERRIDES_PATH", nullptr),
          internal_("ORVANE_USE_INTERNAL_UPDATES_URL", nullptr),
          rt_({.worker_threads = 2, .blocking_threads = 4}),
          guard_(rt_.enter()) {
        // The stub outlives a single test. Without this, old routes would still answer and the
        // tests that count journal entries would see earlier requests.
        stub_->clear_routes();
        stub_->clear_journal();
        desktop::HeadlessOptions options;
        // The running version that manifests are compared with: 1.2.0 is the same version and
        // leads to idle, 1.3.0 is newer and is found.
        options.app_version = core::AppVersion{1, 2, 0};
        platform_ = std::make_shared<desktop::HeadlessPlatform>(std::move(options));
        fs::create_directories(platform_->app_config_dir());
        // The client trusts the test CA, which the stub's HTTPS certificate depends on. The stall
        // window is passed on as given, so StalledUpdater can shorten it.
        auto client = std::make_shared<http_client::LoggingHttpClient>(
            "ua", http_client::TestTransport{.ca_file = ca_->ca(), .low_speed_time = stall_window});
        app_ = core::AppState::create(platform_, client);
        // The stores start after the environment guards in the initializer list are in place, so
        // the configuration folder already points into this test's home.
        settings::SettingsStore::start(app_);
        user_settings::UserSettingsStore::start(app_);
        appimage_ = home_.path() / "Orvane.AppImage";
        // The literal is split after \x7f because a hex escape takes as many hex digits as follow,
        // and the E of ELF would be read as one of them.
        std::ofstream(appimage_) << "\x7f" "ELF old image";
        // The install test expects to find this mode, 0755, on the file that replaces this one.
        fs::permissions(appimage_, fs::perms(0755));
        core::InstallDetails details;
        details.kind = core::InstallKind::AppImage;
        details.appimage = appimage_;
        // Registers the process as an AppImage install at appimage_, the file an update replaces.
        // A test can insert other details later to change the install kind.
        app_->insert_global(std::make_shared<core::InstallDetails>(details));
    }

    // Creates the updater with the stub as public origin. The default internal origin is a
    // different address, so a check that went there would leave no request in the stub's journal.
    std::shared_ptr<AutoUpdater> make(std::string internal = "https://127.0.0.1:1") {
        UpdaterConfig c;
        c.public_origin = stub_->origin();
        c.internal_origin = std::move(internal);
        c.public_key = key_->public_key_b64();
        auto u = std::make_shared<AutoUpdater>(app_, c);
        app_->insert_global(u);
        return u;
    }

    // A signed release of `bytes` served at /dl/<name>, and a manifest announcing it.
    void publish_release(const std::string& version, const std::string& bytes, const std::string& name,
                         const testutil::MinisignKey* signer = nullptr, bool no_length = false, bool legacy = false) {
        // The temporary stream closes at the end of the next statement, so the file is complete
        // before it is signed and served.
        const fs::path file = shared_->path() / name;
        std::ofstream(file, std::ios::binary) << bytes;
        // With another signer the manifest stays well formed, but its signature does not match the
        // public key given to the updater in make().
        auto sig = (signer ? signer : key_)->sign(file, legacy);
        stub_->route("/dl/" + name, {.body_file = file, .no_length = no_length, .chunk = 256 * 1024});
        json manifest = {{"version", version},
                         {"notes", "Fixes"},
                         {"pub_date", "2026-12-01T00:00:00Z"},
                         {"platforms",
                          {{std::string(kPlatformKey),
                            {{"url", stub_->origin() + "/dl/" + name}, {"signature", foundation::base64::encode(sig)}}}}}};
        // The manifest path is the same for each release, so publishing again replaces the one the
        // next check sees.
        stub_->route("/check/desktop/stable/linux/latest.json", {.body = manifest.dump()});
    }

    // The status is set before its event is emitted: a test that reads the events waits for both.
    template <typename Pred>
    bool wait_for(std::shared_ptr<AutoUpdater> u, Pred pred) {
        // Waits for three things together: a status that satisfies pred, no check running, and a
        // last event equal to that status. Status alone is not enough: an updater is idle before
        // its check as well as after it, and a test could read the event list one entry short.
        return testutil::eventually([&] {
            const auto status = u->current_status();
            if (!pred(status) || u->check_running()) return false;
            const auto all = events();
            // Dumping and parsing again turns the payload into the same json type as the recorded
            // events, so the two can be compared.
            return !all.empty() && all.back() == json::parse(status_payload(status).dump());
        });
    }
    template <typename S>
    bool wait_status(std::shared_ptr<AutoUpdater> u) {
        return wait_for(u, [](const UpdateStatus& s) { return std::holds_alternative<S>(s); });
    }
    // Keeps the updater's events in the order they were emitted and drops those sent under other
    // names.
    std::vector<json> events() const {
        std::vector<json> out;
        for (const auto& e : platform_->emitted_events())
            if (e.name == "zelmora-orvane://updater") out.push_back(json::parse(e.payload->dump()));
        return out;
    }
    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const auto& e : events()) out.push_back(e["status"]);
        return out;
    }

    // Declaration order matters. home_ is built before config_, which takes its path from it, and
    // rt_ before guard_, which enters it. Destruction runs backwards, so the app and platform go
    // while the runtime is still entered, and the home folder goes last.
    testutil::TempDir home_;
    testutil::EnvVar config_, settings_path_, overrides_, internal_;
    core::executor::Runtime rt_;
    core::executor::Runtime::EnterGuard guard_;
    std::shared_ptr<desktop::HeadlessPlatform> platform_;
    std::shared_ptr<core::AppState> app_;
    fs::path appimage_;
    static testutil::TempDir* shared_;
    static testutil::TestCa* ca_;
    static testutil::MinisignKey* key_;
    static testutil::MinisignKey* other_;
    static testutil::HttpStub* stub_;
};
testutil::TempDir* Updater::shared_ = nullptr;
testutil::TestCa* Updater::ca_ = nullptr;
testutil::MinisignKey* Updater::key_ = nullptr;
testutil::MinisignKey* Updater::other_ = nullptr;
testutil::HttpStub* Updater::stub_ = nullptr;

TEST_F(Updater, NoContentMeansIdleAndTheRequestAsksForJson) {
    stub_->route("/check/desktop/stable/linux/latest.json", {.status = 204});
    auto u = make();
    u->check_for_updates(app_);
    ASSERT_TRUE(wait_status<Idle>(u));
    // The leading "idle" is the check announcing the current status before it moves to "checking";
    // the last one is the result of the 204 answer.
    EXPECT_EQ(statuses(), (std::vector<std::string>{"idle", "checking", "idle"}));
    auto j = stub_->journal();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["path"], "/check/desktop/stable/linux/latest.json");
    EXPECT_EQ(j[0]["headers"]["accept"], "application/json");
}

TEST_F(Updater, SameOrOlderVersionIsIdleNewerIsFoundAndFoundIsOnlyAnnouncedAgain) {
    // The same version as the running one: the manifest is valid and signed, yet the check ends
    // idle.
    publish_release("1.2.0", "\x7f" "ELF same", "same.AppImage");
    auto u = make();
    u->check_for_updates(app_);
    ASSERT_TRUE(wait_status<Idle>(u));

    publish_release("1.3.0", "\x7f" "ELF new", "new.AppImage");
    u->check_for_updates(app_);
    ASSERT_TRUE(wait_status<UpdateFound>(u));
    auto found = std::get<UpdateFound>(u->current_status());
    EXPECT_EQ(found.version, "1.3.0");
    EXPECT_EQ(found.release_notes, "Fixes");
    // Both counts are taken after wait_status has seen the final event of the check, so no late
    // event can make the comparison below differ. A check made while an update is already found
    // sends no request and emits nothing.
    const auto requests = stub_->journal().size();
    const auto before = events().size();
    u->check_for_updates(app_);  // found: nothing happens
    EXPECT_EQ(stub_->journal().size(), requests);
    EXPECT_EQ(events().size(), before);
}

TEST_F(Updater, DisabledUpdatesAskNothingAndAnnounceNothing) {
    auto settings = user_settings::UserSettingsStore::global(*app_)->get();
    settings.auto_update.enabled = false;
    // Blocks until the store has taken the change, so the check below already sees updates
    // disabled.
    auto saved = core::executor::block_on(user_settings::UserSettingsStore::global(*app_)->update(settings));
    ASSERT_TRUE(saved.has_value());
    auto u = make();
    u->check_for_updates(app_);
    // A check is claimed and announced before the call returns: none was.
    EXPECT_FALSE(u->check_running());
    EXPECT_TRUE(stub_->journal().empty());
    EXPECT_TRUE(events().empty());
}

TEST_F(Updater, FailedCheckIsErroredAndTheNextCheckAnnouncesItFirst) {
    stub_->route("/check/desktop/stable/linux/latest.json", {.status = 500, .body = "down"});
    // Captures from here on, so it has to exist before the check that logs the failure.
    telemetry::LogCapture logs(telemetry::Level::Error);
    auto u = make();
    u->check_for_updates(app_);
    ASSERT_TRUE(wait_status<Errored>(u));
    EXPECT_TRUE(logs.contains("Auto updater failed: Updater check failed: " + stub_->origin() + "/check/desktop/stable/linux/latest.json"));
    stub_->route("/check/desktop/stable/linux/latest.json", {.status = 204});
    u->check_for_updates(app_);
    ASSERT_TRUE(wait_status<Idle>(u));
    // The first check gives idle, checking, errored. The second starts by repeating the current
    // status, hence the double "errored", then goes through checking to idle.
    EXPECT_EQ(statuses(), (std::vector<std::string>{"idle", "checking", "errored", "errored", "checking", "idle"}));
    // Index 2 is the failure itself, after "idle" and "checking".
    EXPECT_EQ(events()[2]["context"], "check");
}

// TEST_F creates its fixture without arguments, so the shorter window is passed in by a fixture
// class of its own.
class StalledUpdater : public Updater {
protected:
    StalledUpdater() : Updater(std::chrono::seconds(1)) {}
};

// An update service that sends its head and then two bytes a second: the check ends when the stall
// window (scaled down to 1 s) passes without 1 KiB, errored with a text that says the service stalled,
// and frees its slot; the next check asks the service again.
TEST_F(StalledUpdater, ATricklingCheckEndsFreesItsSlotAndTheNextCheckAsksAgain) {
    const std::string manifest = "/check/desktop/stable/linux/latest.json";
    // At two bytes a second the answer stays far below 1 KiB per second, and it would go on for 60
    // s, so the 1 s stall window ends the check long before the service does.
    stub_->route(manifest, {.trickle = 0.5, .trickle_for = 60});
    telemetry::LogCapture logs(telemetry::Level::Error);
    auto u = make();
    u->check_for_updates(app_);
    ASSERT_TRUE(wait_status<Errored>(u)) << "the check still waits for the service";
    EXPECT_FALSE(u->check_running());
    EXPECT_TRUE(logs.contains("Auto updater failed: Updater check failed: " + stub_->origin() + manifest));
    EXPECT_TRUE(logs.contains("the service stalled: it sent less than 1 KiB in 1 s"));
    // The stub notices the closed connection some time after the client gives up, so this polls
    // instead of checking once.
    EXPECT_TRUE(testutil::eventually([&] { return stub_->hangups().size() == 1; }));

    stub_->route(manifest, {.status = 204});
    u->check_for_updates(app_);
    ASSERT_TRUE(wait_status<Idle>(u));
    // One request for each check: the stalled one is not repeated behind the scenes, and the
    // second check really asks again.
    EXPECT_EQ(stub_->journal().size(), 2u);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"idle", "checking", "errored", "errored", "checking", "idle"}));
}

TEST_F(Updater, NotAnAppImageIsNotSupportedAndInternalEnvPicksTheInternalOrigin) {
    core::InstallDetails build;
    build.kind = core::InstallKind::BuildTree;
    // Replaces the AppImage details the fixture constructor registered.
    app_->insert_global(std::make_shared<core::InstallDetails>(build));
    telemetry::LogCapture logs(telemetry::Level::Error);
    auto u = make();
    u->check_for_updates(app_);
    ASSERT_TRUE(wait_status<Errored>(u));
    EXPECT_TRUE(logs.contains("Automatic updates not supported for current OS"));
    // The install kind is judged before the network is used, so the service sees no request.
    EXPECT_TRUE(stub_->journal().empty());

    core::InstallDetails image;
    image.kind = core::InstallKind::AppImage;
    image.appimage = appimage_;
    app_->insert_global(std::make_shared<core::InstallDetails>(image));
    // With the variable set the check uses internal_origin. The stub now sits there and the public
    // origin points elsewhere, so the single journal entry at the end shows which one was asked.
    testutil::EnvVar internal("ORVANE_USE_INTERNAL_UPDATES_URL", "");
    UpdaterConfig c;
    c.public_origin = "https://127.0.0.1:1";
    c.internal_origin = stub_->origin();
    c.public_key = key_->public_key_b64();
    auto v = std::make_shared<AutoUpdater>(app_, c);
    stub_->route("/check/desktop/stable/linux/latest.json", {.status = 204});
    v->check_for_updates(app_);
    ASSERT_TRUE(wait_status<Idle>(v));
    EXPECT_EQ(stub_->journal().size(), 1u);
}

TEST_F(Updater, InstallDownloadsWithWholePercentEventsVerifiesAndReplacesTheAppImage) {
    std::string image = "\x7f" "ELF";
    // resize keeps the four leading bytes that mark the format and fills up the rest. The size is
    // 3 bytes over 8 MiB, so it is no multiple of the stub's 256 KiB chunk and the total still
    // reads "8.0".
    image.resize(8 * 1024 * 1024 + 3, 'i');
    publish_release("1.3.0", image, "big.AppImage");
    auto u = make();
    u->check_for_updates(app_);
    ASSERT_TRUE(wait_status<UpdateFound>(u));
    // Position of the first event that belongs to the install; the earlier ones come from the
    // check.
    const auto first = events().size();
    u->start_install(app_);
    u->start_install(app_);  // the second finds "downloading" and does nothing
    ASSERT_TRUE(wait_status<Updated>(u));
    EXPECT_EQ(testutil::read_file(appimage_), image);
    struct stat st {};
    ASSERT_EQ(::stat(appimage_.c_str(), &st), 0);
    // The replacement keeps the permissions of the old AppImage, so the new image can still be
    // started.
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    auto all = events();
    std::vector<json> ev(all.begin() + static_cast<long>(first), all.end());
    // Four is the least an install can give: the initial downloading event, the repeated final
    // progress, installing and updated.
    ASSERT_GE(ev.size(), 4u);
    EXPECT_EQ(ev.front(), json::parse(status_payload(Downloading{0.0f, std::nullopt}).dump()));
    int last = 0, progress = 0;
    // Skips the initial event and the last three, which are checked on their own. With 10 events,
    // i runs from 1 to 6.
    for (std::size_t i = 1; i + 3 < ev.size(); ++i) {
        ASSERT_EQ(ev[i]["status"], "downloading");
        EXPECT_EQ(ev[i]["total_mb"], "8.0");
        const int percent = static_cast<int>(std::lround(std::stod(ev[i]["downloaded_mb"].get<std::string>()) / 8.0 * 100));
        // Equal neighbours are allowed because the percent is recomputed from a text with one
        // decimal: 0.56 and 0.64 MiB, 7 and 8 percent, both read "0.6" and give the same value. A
        // smaller value than before fails.
        EXPECT_GT(percent, last - 1);
        last = percent;
        ++progress;
    }
    // Events are sent for whole percents, so there can be no more than 100. The lower bound leaves
    // room for pieces of the body that cross more than one percent, about 84 KB, at once.
    EXPECT_LE(progress, 100);
    EXPECT_GE(progress, 50);
    // The finished callback repeats the last progress, then installing and updated.
    EXPECT_EQ(ev[ev.size() - 3]["downloaded_mb"], "8.0");
    EXPECT_EQ(ev[ev.size() - 2]["status"], "installing");
    EXPECT_EQ(ev.back()["status"], "updated");
    // Nothing is requested after the download, so the last journal entry is the installer request.
    auto dl = stub_->journal().back();
    EXPECT_EQ(dl["headers"]["accept"], "application/octet-stream");
}

TEST_F(Updater, UnknownSizeStaysAtZeroAndLegacySignaturesWork) {
    std::string image = "\x7f" "ELF";
    // 600 KiB would read "0.6" if it were counted, so the "0.0" below shows that no progress is
    // reported while the total is unknown.
    image.resize(600 * 1024, 'n');
    publish_release("1.3.0", image, "nolen.AppImage", nullptr, /*no_length=*/true, /*legacy=*/true);
    auto u = make();
    u->check_for_updates(app_);
    ASSERT_TRUE(wait_status<UpdateFound>(u));
    const auto first = events().size();
    u->start_install(app_);
    ASSERT_TRUE(wait_status<Updated>(u));
    auto all = events();
    std::vector<std::string> seen;
    for (auto i = first; i < all.size(); ++i) {
        seen.push_back(all[i]["status"]);
        if (all[i]["status"] == "downloading") {
            EXPECT_EQ(all[i]["downloaded_mb"], "0.0");
            EXPECT_TRUE(all[i]["total_mb"].is_null());
        }
    }
    // The two downloading events are the initial one and the one from the finished callback; no
    // progress event comes between them.
    EXPECT_EQ(seen, (std::vector<std::string>{"downloading", "downloading", "installing", "updated"}));
    EXPECT_EQ(testutil::read_file(appimage_), image);
}

TEST_F(Updater, ForeignSignatureFailsTheDownloadAndUnknownFormatFailsTheInstall) {
    const std::string old = testutil::read_file(appimage_);
    // The manifest is accepted and the update is found, since the signature is judged when the
    // installer is downloaded. The failure therefore carries the context "download" and the
    // installed image stays as it was.
    publish_release("1.3.0", "\x7f" "ELF evil", "evil.AppImage", other_);
    auto u = make();
    u->check_for_updates(app_);
    ASSERT_TRUE(wait_status<UpdateFound>(u));
    u->start_install(app_);
    ASSERT_TRUE(wait_status<Errored>(u));
    // The event follows the status change.
    EXPECT_TRUE(testutil::eventually([&] { return !events().empty() && events().back()["context"] == "download"; }));
    EXPECT_EQ(events().back()["context"], "download");
    EXPECT_EQ(testutil::read_file(appimage_), old);

    // Signed with the right key, so the download passes. The first bytes are not a format that can
    // be installed, which moves the failure to the "install" step.
    publish_release("1.3.1", "MZ windows installer", "setup.exe");
    u->check_for_updates(app_);
    ASSERT_TRUE(wait_status<UpdateFound>(u));
    u->start_install(app_);
    ASSERT_TRUE(wait_status<Errored>(u));
    EXPECT_TRUE(testutil::eventually([&] { return !events().empty() && events().back()["context"] == "install"; }));
    EXPECT_EQ(events().back()["context"], "install");
    EXPECT_EQ(testutil::read_file(appimage_), old);

    // A download that is refused by the server.
    publish_release("1.3.2", "\x7f" "ELF x", "gone.AppImage");
    u->check_for_updates(app_);
    ASSERT_TRUE(wait_status<UpdateFound>(u));
    // The route changes after the check has found the update, so the check succeeds and the 404
    // meets the download alone.
    stub_->route("/dl/gone.AppImage", {.status = 404, .body = "nope"});
    telemetry::LogCapture logs(telemetry::Level::Error);
    u->start_install(app_);
    ASSERT_TRUE(wait_status<Errored>(u));
    EXPECT_TRUE(logs.contains("Download request failed with status: 404"));
}

TEST_F(Updater, AnInstallerPastItsLimitFailsTheDownloadWithMemoryNearTheLimit) {
    // Pins the limit because the log text expected below spells out 192 MiB, and the announced
    // length of 1073741824 bytes, 1 GiB, has to lie above it.
    ASSERT_EQ(kMaxInstallerBytes, std::size_t{192} << 20);
    const std::string old = testutil::read_file(appimage_);
    auto u = make();
    struct Case {
        const char* name;
        testutil::StubRoute route;
    };
    // One that goes on without a length, one that announces more than the limit.
    const Case cases[] = {
        {"endless.AppImage", {.endless = true}},
        {"announced.AppImage", {.headers = {{"Content-Length", "1073741824"}}, .endless = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        publish_release("1.3.0", "\x7f" "ELF signed", c.name);
        // Takes over the download route just published while the manifest and its signature stay,
        // so the update is found normally and the oversized body appears at download time. The
        // second round starts from the errored status the first one left.
        stub_->route(std::string("/dl/") + c.name, c.route);
        u->check_for_updates(app_);
        ASSERT_TRUE(wait_status<UpdateFound>(u));
        telemetry::LogCapture logs(telemetry::Level::Error);
        // Resets the peak right before the install, so that growth is measured for the download
        // and not for the check or the signing.
        const std::size_t idle = testutil::reset_peak_memory();
        u->start_install(app_);
        ASSERT_TRUE(wait_status<Errored>(u));
        const std::size_t grown = testutil::peak_memory() - idle;
        EXPECT_EQ(events().back()["context"], "download");
        EXPECT_TRUE(logs.contains("Failed to download and verify update: " + stub_->origin() + "/dl/" + c.name));
        EXPECT_TRUE(logs.contains("the update is larger than the limit of 192 MiB for an installer"));
        EXPECT_EQ(testutil::read_file(appimage_), old);
        if (testutil::kMemoryTellsWhatIsHeld) {
            // Allows 32 MiB on top of the limit, 224 MiB in all. Buffering the whole announced 1
            // GiB, or a second full copy of the data, would exceed it.
            EXPECT_LE(grown, kMaxInstallerBytes + (std::size_t{32} << 20)) << "peak grew by " << (grown >> 20) << " MiB";
        }
    }
}

TEST_F(Updater, ZipWithOneAppImageEntryIsInstalledFromThatEntry) {
    std::string image = "\x7f" "ELF zipped image";
    const fs::path dir = home_.path() / "zip";
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "sub" / "Orvane-1.3.0.AppImage") << image;
    std::ofstream(dir / "README") << "text";
    // Python's zipfile stores entries uncompressed by default. The AppImage sits in a subfolder
    // next to an unrelated README, so the installer has to pick the right entry and not simply
    // take a sole or top-level one.
    ASSERT_EQ(testutil::run_program({"python3", "-c",
                                     "import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w');"
                                     "z.write(sys.argv[2]+'/sub/Orvane-1.3.0.AppImage','sub/Orvane-1.3.0.AppImage');"
                                     "z.write(sys.argv[2]+'/README','README'); z.close()",
                                     (dir / "u.zip").string(), dir.string()}),
              0);
    // The signature covers the zip file as downloaded, not the image inside it.
    publish_release("1.3.0", testutil::read_file(dir / "u.zip"), "u.zip");
    auto u = make();
    u->check_for_updates(app_);
    ASSERT_TRUE(wait_status<UpdateFound>(u));
    u->start_install(app_);
    ASSERT_TRUE(wait_status<Updated>(u));
    EXPECT_EQ(testutil::read_file(appimage_), image);
}

// Calls install_image directly, without a service or signatures. Refused input must leave the
// target as it was, and accepted input replaces its whole content.
TEST(InstallImage, FormatsAreRecognisedByTheirFirstBytes) {
    testutil::TempDir dir;
    const auto target = dir.path() / "x.AppImage";
    std::ofstream(target) << "old";
    EXPECT_EQ(install_image(target, "MZ\x90").error().display(), "invalid updater binary format");
    EXPECT_EQ(install_image(target, std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)).error().display(),
              "invalid updater binary format");
    // Empty input has no first bytes to look at and gets the same error as an unknown format.
    EXPECT_EQ(install_image(target, "").error().display(), "invalid updater binary format");
    EXPECT_EQ(testutil::read_file(target), "old");
    ASSERT_TRUE(install_image(target, "\x7f" "ELF!").has_value());
    EXPECT_EQ(testutil::read_file(target), "\x7f" "ELF!");
    // Nothing is left beside the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
