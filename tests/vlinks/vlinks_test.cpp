/*
 * Checks orvane.conf from its XML text up to the choice of which file is used. The expected text
 * is put together by hand from kHead, kTransfer and trunk(), apart from the code under test, so a
 * changed byte shows. Most Vlinks tests follow one path: put settings into a FakeStore, let
 * Vlinks::create write the file, change the store, call save(), then compare the file and the
 * chosen location. save() takes no settings; it fetches them through the getter given to create,
 * so the store must be changed first. Two tests race updates from two threads and expect the
 * newest limits to be left in the file.
 */
#include "vlinks/vlinks.hpp"

#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

using testutil::TempDir;
inline std::string slurp(const fs::path& p) { return testutil::read_file(p); }
using namespace vlinks;
using user_settings::UserSettings;

namespace {



// The settings the listener reads, changed by the "updates" of a test.
struct FakeStore {
    // Needed by the overlap test, where two threads replace the settings while save() reads them.
    std::mutex m;
    UserSettings s;
    // Returns a copy made under the lock, so the caller never sees half of an update.
    UserSettings get() {
        std::lock_guard l(m);
        return s;
    }
    void set(const UserSettings& v) {
        std::lock_guard l(m);
        s = v;
    }
};

// Ends inside the default element, which stays open: the caller adds kTransfer or nothing and then
// closes it.
const std::string kHead =
    "<CONF version=\"2\"><central_server><port>40001</port><address>127.0.0.1</address></central_server>"
    "<default><file_system><storage_rc><adaptive>true</adaptive></storage_rc>"
    "<resume_suffix>.orvane-ckpt</resume_suffix><partial_file_suffix>.partial</partial_file_suffix>"
    "<replace_illegal_chars>_</replace_illegal_chars></file_system>";
// Ties the directions to the trunks: out, the upload, uses trunk 1 and in, the download, uses
// trunk 2.
const std::string kTransfer =
    "<transfer><out><bandwidth><aggregate><trunk_id>1</trunk_id></aggregate></bandwidth></out>"
    "<in><bandwidth><aggregate><trunk_id>2</trunk_id></aggregate></bandwidth></in></transfer>";

std::string trunk(int id, bool on, std::uint64_t capacity) {
    return "<trunk><id>" + std::to_string(id) + "</id><mcast_iface_address>127.0.0.1</mcast_iface_address><on>" +
           (on ? "true" : "false") + "</on><capacity><schedule format=\"ranges\">" + std::to_string(capacity) +
           "</schedule></capacity></trunk>";
}

// The text of a file as Vlinks writes it, with the upload limit as trunk 1 and the download limit
// as trunk 2, in that order.
std::string conf_with(bool up_on, std::uint64_t up, bool down_on, std::uint64_t down) {
    return kHead + kTransfer + "</default><trunks>" + trunk(1, up_on, up) + trunk(2, down_on, down) + "</trunks></CONF>";
}

}  // namespace

// Without links the document has no transfer element, and the empty trunks element closes itself.
TEST(OrvaneConf, InitialDocumentText) {
    EXPECT_EQ(OrvaneConf::initial().to_xml(), kHead + "</default><trunks/></CONF>");
}

TEST(OrvaneConf, WorkedExampleText) {
    OrvaneConf c = OrvaneConf::initial();
    c.set_vlink(1, true, 100000);
    c.set_vlink(2, false, 50000);
    // Set after the links, yet expected before them in the text: the order of elements does not
    // depend on the order of calls.
    c.transfer = TransferPair{TransferSettings{TransferBandwidth{1}}, TransferSettings{TransferBandwidth{2}}};
    EXPECT_EQ(c.to_xml(), conf_with(true, 100000, false, 50000));
}

TEST(OrvaneConf, SetVlinkReplacesInPlaceAndAppendsNewIds) {
    OrvaneConf c = OrvaneConf::initial();
    c.set_vlink(1, true, 1);
    ASSERT_EQ(c.trunks->size(), 1u);
    c.set_vlink(2, true, 2);
    // Id 1 is already at index 0, so it is overwritten there and the size stays 2. Appending would
    // leave two trunks with the same id.
    c.set_vlink(1, false, 3);
    ASSERT_EQ(c.trunks->size(), 2u);
    EXPECT_EQ((*c.trunks)[0], (VlinkEntry{1, "127.0.0.1", false, "ranges", 3}));
    EXPECT_EQ((*c.trunks)[1].id, 2);
}

TEST(OrvaneConf, ValuesAndEscapes) {
    OrvaneConf c = OrvaneConf::initial();
    // An empty attribute keeps its quotes, while the empty element below shrinks to a self-closing
    // tag.
    c.version = "";
    c.replace_illegal_chars = "&";
    c.resume_suffix = "";
    // In element text only the angle brackets and the ampersand are escaped; both kinds of quote
    // stay. In the format attribute further down the double quote is escaped as well.
    c.partial_file_suffix = "a<b>'c\"";
    // Empty settings for out and no settings at all for in give the same kind of empty element.
    c.transfer = TransferPair{TransferSettings{}, std::nullopt};
    c.set_vlink(255, false, 0);
    // The largest 64-bit value must come out digit for digit, which a detour through a signed or
    // floating type would spoil.
    c.set_vlink(7, true, std::numeric_limits<std::uint64_t>::max());
    (*c.trunks)[1].format = "x\"&y";
    std::string xml = c.to_xml();
    EXPECT_NE(xml.find("<CONF version=\"\">"), std::string::npos);
    EXPECT_NE(xml.find("<replace_illegal_chars>&amp;</replace_illegal_chars>"), std::string::npos);
    EXPECT_NE(xml.find("<resume_suffix/>"), std::string::npos);
    EXPECT_NE(xml.find("<partial_file_suffix>a&lt;b&gt;'c\"</partial_file_suffix>"), std::string::npos);
    EXPECT_NE(xml.find("<transfer><out/><in/></transfer>"), std::string::npos);
    EXPECT_NE(xml.find("<id>255</id>"), std::string::npos);
    EXPECT_NE(xml.find(">0</schedule>"), std::string::npos);
    EXPECT_NE(xml.find("<schedule format=\"x&quot;&amp;y\">18446744073709551615</schedule>"), std::string::npos);
}

TEST(OrvaneConfFile, SaveCreatesFolderAndReplacesLongerContent) {
    TempDir dir;
    // Neither a nor b exists yet, so save() has to create both levels.
    OrvaneConfFile f{dir.path() / "a" / "b" / "orvane.conf", OrvaneConf::initial()};
    ASSERT_TRUE(f.save());
    // 5000 characters are longer than the document, so writing over the start without cutting the
    // rest would leave a tail of x.
    std::ofstream(f.path, std::ios::trunc) << std::string(5000, 'x');
    ASSERT_TRUE(f.save());
    EXPECT_EQ(slurp(f.path), OrvaneConf::initial().to_xml());
    // rfind with position 0 can match only at the start of the name, so this fails for a leftover
    // temporary file.
    for (auto& e : fs::directory_iterator(f.path.parent_path()))
        EXPECT_NE(e.path().filename().string().rfind(".tmp", 0), 0u) << e.path();
}

TEST(Vlinks, StartUpWritesDefaultLinksAndChoosesBundled) {
    TempDir dir;
    FakeStore store;
    store.set(UserSettings{});
    // The getter holds the store by reference, so later calls of set() are seen by save() without
    // further wiring.
    auto started = Vlinks::create(dir.path(), [&] { return store.get(); });
    // The file is written even though both limits are off and the bundled configuration is chosen.
    EXPECT_EQ(slurp(dir.path() / "orvane.conf"), conf_with(false, 100000, false, 100000));
    EXPECT_EQ(started.setting->to_text(), "Bundled");
    EXPECT_FALSE(started.setting->read());
}

TEST(Vlinks, ChangedLimitRewritesWithCurrentFlags) {
    TempDir dir;
    FakeStore store;
    store.set(UserSettings{});
    auto started = Vlinks::create(dir.path(), [&] { return store.get(); });
    UserSettings s{};
    // One limit changes its number and the other its flag. The file must show both: trunk 1 on at
    // 100000, trunk 2 off at 200000.
    s.bandwidth.download_limit = 200000;
    s.bandwidth.upload_limit_enabled = true;
    store.set(s);
    EXPECT_TRUE(started.vlinks->save());
    EXPECT_EQ(slurp(dir.path() / "orvane.conf"), conf_with(true, 100000, false, 200000));
    // One enabled limit is enough to move the choice from the bundled file to the written one.
    EXPECT_EQ(started.setting->to_text(), "AppConfig: " + (dir.path() / "orvane.conf").string());
    EXPECT_EQ(started.setting->read(), dir.path() / "orvane.conf");
}

TEST(Vlinks, EnablingALimitAloneTakesEffect) {
    TempDir dir;
    FakeStore store;
    store.set(UserSettings{});
    auto started = Vlinks::create(dir.path(), [&] { return store.get(); });
    UserSettings s{};
    // Only the flag differs from the last write; both numbers stay at 100000. Comparing numbers
    // alone would miss this change.
    s.bandwidth.download_limit_enabled = true;
    store.set(s);
    started.vlinks->save();
    EXPECT_EQ(slurp(dir.path() / "orvane.conf"), conf_with(false, 100000, true, 100000));
    s.bandwidth.download_limit_enabled = false;
    store.set(s);
    started.vlinks->save();
    EXPECT_EQ(slurp(dir.path() / "orvane.conf"), conf_with(false, 100000, false, 100000));
    // With both limits off again the choice returns to the bundled file, though the written file
    // stays on disk.
    EXPECT_EQ(started.setting->to_text(), "Bundled");
}

TEST(Vlinks, UnchangedLimitsWriteNothing) {
    TempDir dir;
    FakeStore store;
    store.set(UserSettings{});
    auto started = Vlinks::create(dir.path(), [&] { return store.get(); });
    // With the file gone, any write would bring it back, so its absence at the end proves that
    // save() skipped the work. Skipping still counts as success.
    fs::remove(dir.path() / "orvane.conf");
    UserSettings s{};
    s.max_concurrent_transfers = 9;  // another member changes: no rewrite
    store.set(s);
    EXPECT_TRUE(started.vlinks->save());
    EXPECT_FALSE(fs::exists(dir.path() / "orvane.conf"));
}

TEST(Vlinks, CustomPathWinsWhateverTheFlags) {
    TempDir dir;
    FakeStore store;
    UserSettings s{};
    // The path is passed on as given; nothing exists there in this test.
    s.orvane_conf_path = fs::path("C:/Users/me/my.conf");
    store.set(s);
    auto started = Vlinks::create(dir.path(), [&] { return store.get(); });
    EXPECT_EQ(started.setting->to_text(), "Custom: C:/Users/me/my.conf");
    EXPECT_EQ(started.setting->read(), fs::path("C:/Users/me/my.conf"));
    EXPECT_TRUE(fs::exists(dir.path() / "orvane.conf"));  // its own file is still written
}

TEST(Vlinks, FailedStartUpWriteGoesOnAndRemembersTheLimits) {
    TempDir dir;
    // A regular file in the place of the folder makes the write fail whatever rights the test runs
    // with.
    fs::path not_a_folder = dir.path() / "file";
    std::ofstream(not_a_folder) << "x";
    FakeStore store;
    UserSettings s{};
    s.bandwidth.upload_limit_enabled = true;
    store.set(s);
    auto started = Vlinks::create(not_a_folder, [&] { return store.get(); });
    // The choice follows the settings, not the outcome of the write.
    EXPECT_EQ(started.setting->to_text(), "AppConfig: " + (not_a_folder / "orvane.conf").string());
    EXPECT_EQ(started.vlinks->document().to_xml(), conf_with(true, 100000, false, 100000));
    // Writing here would fail again, so true means that the limits were remembered at start-up and
    // no write was tried.
    EXPECT_TRUE(started.vlinks->save());
}

TEST(Vlinks, RemoveConfFile) {
    TempDir dir;
    FakeStore store;
    auto started = Vlinks::create(dir.path(), [&] { return store.get(); });
    ASSERT_TRUE(fs::exists(dir.path() / "orvane.conf"));
    started.vlinks->remove_conf_file();
    EXPECT_FALSE(fs::exists(dir.path() / "orvane.conf"));
    started.vlinks->remove_conf_file();  // already gone: logged, nothing else
}

TEST(Vlinks, OverlappingUpdatesEndWithTheNewestLimits) {
    TempDir dir;
    FakeStore store;
    auto started = Vlinks::create(dir.path(), [&] { return store.get(); });
    std::mutex order;  // the store's replacement order
    std::uint64_t next = 1;
    auto updater = [&] {
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard l(order);
                UserSettings s{};
                s.bandwidth.upload_limit = next;
                s.bandwidth.download_limit = next * 10;
                // The flag flips with each number, so a file mixed from two updates would stand
                // out.
                s.bandwidth.upload_limit_enabled = (next % 2) == 0;
                ++next;
                store.set(s);
            }
            // Called outside the lock on purpose, so that the two threads' saves can overlap.
            started.vlinks->save();
        }
    };
    std::thread a(updater), b(updater);
    a.join();
    b.join();
    // Two threads with 200 updates each use the numbers 1 to 400, so the end state is upload 400,
    // enabled because 400 is even, and download 4000.
    UserSettings last = store.get();
    EXPECT_EQ(slurp(dir.path() / "orvane.conf"),
              conf_with(last.bandwidth.upload_limit_enabled, last.bandwidth.upload_limit, false,
                        last.bandwidth.download_limit));
}

// Two settings updates that overlap, through the real stores: the file ends with the newest limits.
#include "settings/settings_store.hpp"
#include "user_settings/user_settings_store.hpp"

TEST(Vlinks, OverlappingStoreUpdatesEndWithTheNewestLimitsInTheFile) {
    core::executor::Runtime rt({.worker_threads = 2});
    auto g = rt.enter();
    TempDir dir;
    fs::path settings_file = dir.path() / "settings.json";
    auto file_store = settings::SettingsStore::create([settings_file] { return settings_file; });
    // Still empty when the hook below captures it by reference. It must be filled before the first
    // update, because publishing calls through it.
    std::shared_ptr<Vlinks> links;
    user_settings::UserSettingsHooks hooks;
    hooks.publish = [&] { links->save(); };
    UserSettings initial{};
    initial.download_dir = "/tmp";
    auto store = std::make_shared<user_settings::UserSettingsStore>(initial, file_store, hooks);
    // The getter keeps its own share of the store. The location setting that create also returns
    // is not needed here.
    links = Vlinks::create(dir.path(), [store] { return store->get(); }).vlinks;

    for (int round = 0; round < 20; ++round) {
        UserSettings a = initial, b = initial;
        a.bandwidth.upload_limit = 1000 + round;
        a.bandwidth.download_limit = 2000 + round;
        b.bandwidth.upload_limit = 3000 + round;
        b.bandwidth.download_limit = 4000 + round;
        // Only b enables the download limit, so flag and numbers must come from the same update:
        // in round 5 either 2005 and off, or 4005 and on.
        b.bandwidth.download_limit_enabled = true;
        bool ok_a = false, ok_b = false;
        std::thread ta([&] {
            auto guard = rt.enter();
            ok_a = core::executor::block_on(store->update(a)).has_value();
        });
        std::thread tb([&] {
            auto guard = rt.enter();
            ok_b = core::executor::block_on(store->update(b)).has_value();
        });
        ta.join();
        tb.join();
        EXPECT_TRUE(ok_a);
        EXPECT_TRUE(ok_b);
        UserSettings newest = store->get();
        EXPECT_EQ(slurp(dir.path() / "orvane.conf"),
                  conf_with(false, newest.bandwidth.upload_limit, newest.bandwidth.download_limit_enabled,
                            newest.bandwidth.download_limit))
            << "round " << round;
    }
}

TEST(OrvaneConfLocation, TextForms) {
    EXPECT_EQ(OrvaneConfLocation().to_text(), "Bundled");
    EXPECT_EQ(OrvaneConfLocation(OrvaneConfLocation::Custom{"C:/a/b\\c.conf"}).to_text(), "Custom: C:/a/b\\c.conf");
    EXPECT_EQ(OrvaneConfLocation(OrvaneConfLocation::AppConfig{"/cfg/orvane.conf"}).to_text(), "AppConfig: /cfg/orvane.conf");
    // The byte FF can't occur in UTF-8, so the text form shows the replacement character U+FFFD,
    // whose bytes are EF BF BD.
    EXPECT_EQ(OrvaneConfLocation(OrvaneConfLocation::Custom{std::string("/x/\xff.conf")}).to_text(),
              "Custom: /x/\xEF\xBF\xBD.conf");
    OrvaneConfSetting setting{OrvaneConfLocation::AppConfig{"/cfg/orvane.conf"}};
    EXPECT_EQ(setting.read(), fs::path("/cfg/orvane.conf"));
    // A replaced location takes effect in place: the same setting object now reads as no path.
    setting.replace(OrvaneConfLocation{});
    EXPECT_FALSE(setting.read());
    EXPECT_EQ(setting.to_text(), "Bundled");
}

#include "telemetry/capture.hpp"

TEST(Vlinks, FileErrorsAreLogged) {
    // Must exist before create(), since the first expected message is logged during start-up.
    telemetry::LogCapture capture(telemetry::Level::Error);
    TempDir dir;
    fs::path not_a_folder = dir.path() / "file";
    std::ofstream(not_a_folder) << "x";
    FakeStore store;
    auto started = Vlinks::create(not_a_folder, [&] { return store.get(); });
    EXPECT_TRUE(capture.contains("vlinks: Failed to save orvane.conf to disk: "));
    // The path leads through a regular file, so deletion fails with an error and the message names
    // the path.
    started.vlinks->remove_conf_file();
    EXPECT_TRUE(capture.contains("Failed to delete " + (not_a_folder / "orvane.conf").string() + ": "));
}
