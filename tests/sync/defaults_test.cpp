// Completion of a sync specification with the fixed defaults, the default excludes and the settings.
#include <gtest/gtest.h>

#include "sync/defaults.hpp"
#include "user_settings/types.hpp"

namespace {

using nlohmann::json;
using namespace ov::sync;

// Each member of the patch replaces the whole member of that name in a minimal push specification.
// A patch that gives "remote" must therefore repeat host, path and user, as PresentMembersStay
// does; a patched "direction" simply takes the place of "push".
SyncSpec spec_of(const json& patch) {
    json v = json::parse(R"({"name":"s","account_id":"0f8e2b1c-1111-4a2b-9c3d-123456789abc","direction":"push",
      "local":{"path":"/l"},"remote":{"host":"h","path":"/r","user":"u"}})");
    for (auto& [k, m] : patch.items()) v[k] = m;
    auto s = SyncSpec::deserialize(v);
    EXPECT_TRUE(s) << s.error().message();
    return *s;
}

// Every call builds a fresh value, so a test can switch on rates or sessions in its copy without
// touching the next case. The interval is in seconds: its 900 comes back as 900000 in the scan
// interval checks.
SyncDefaults defaults() {
    SyncDefaults d;
    d.sync_dir = "/app/sync";
    d.logs_dir = "/app/logs";
    d.restart_interval = 900;
    return d;
}

// Runs the whole path: JSON is read into a specification, completed, and written back to JSON. An
// optional member that completion leaves unset is then a missing key, which is why the tests ask
// contains() instead of comparing with null.
json completed(const json& patch, const SyncDefaults& d = defaults()) {
    return *complete_sync_spec(spec_of(patch), d).to_value();
}

json filters_of(std::initializer_list<std::pair<const char*, const char*>> list) {
    json out = json::array();
    // A braced list whose elements are all pairs starting with a string becomes a JSON object, so
    // each push adds one rule object. Order is kept, and it matters because JSON arrays compare
    // element by element.
    for (auto [r, v] : list) out.push_back({{"rule", r}, {"value", v}});
    return out;
}

const json kDefaultExcludes = filters_of({{"exclude", "desktop.ini"}, {"exclude", ".DS_Store"},
                                          {"exclude", "*.conflict-mine*"}, {"exclude", "~$*"}, {"exclude", "~*.tmp"},
                                          {"exclude", "._*"}, {"exclude", ".*.orv-lnk"}});

TEST(CompleteSyncSpec, FixedDefaultsForAnEmptySpecification) {
    json c = completed(json::object());
    EXPECT_EQ(c["remote"]["port"], 33001);
    EXPECT_EQ(c["filters"], kDefaultExcludes);
    EXPECT_EQ(c["resume"], json::parse(R"({"enabled":true,"min_size":1048576})"));
    EXPECT_EQ(c["reset"], false);
    EXPECT_EQ(c["ignore_delete"], false);
    EXPECT_EQ(c["mode"], "one_time");
    EXPECT_EQ(c["ignore_mode"], true);
    EXPECT_EQ(c["cooloff_seconds"], 3);
    EXPECT_EQ(c["create_dir"], true);
    EXPECT_EQ(c["checksum"], "none");
    for (auto k : {"preserve_access_time", "preserve_creation_time", "preserve_gid", "preserve_modification_time", "preserve_uid"})
        EXPECT_EQ(c[k], false) << k;
    EXPECT_EQ(c["overwrite"], "always");
    EXPECT_EQ(c["symbolic_links"], "follow");
    EXPECT_EQ(c["scan_intensity"], "medium");
    // The interval belongs to continuous sessions that read from the remote side; this one is a
    // one-time push.
    EXPECT_FALSE(c.contains("remote_scan_interval_milliseconds"));
    EXPECT_EQ(c["local_db_dir"], "/app/sync");
    // An unset remote_dir is written as null here, unlike the optional members above and below,
    // which are left out.
    EXPECT_EQ(c["log"], json::parse(R"({"level":"log","local_dir":"/app/logs","remote_dir":null})"));
    EXPECT_FALSE(c.contains("transfer_threads"));
    EXPECT_EQ(c["transport"], json::parse(R"({"udp_port":33001,"cipher":"aes128","target_rate":0})"));
    EXPECT_EQ(c["name"], "s");
    EXPECT_EQ(c["remote"]["host"], "h");
}

// The rebuilt order is the request's own excludes, the default excludes, the includes, then a
// closing exclude of everything. The closing rule appears only if an include is left, so a request
// without one gets no catch-all.
TEST(CompleteSyncSpec, FiltersAreRebuilt) {
    const std::vector<std::pair<json, json>> cases = {
        {filters_of({{"include", "docs/"}, {"exclude", "*.bak"}, {"include", "/photos//"}}),
         [] {
             json f = filters_of({{"exclude", "*.bak"}});
             for (auto& e : kDefaultExcludes) f.push_back(e);
             for (auto& e : filters_of({{"include", "docs/**"}, {"include", "/photos/**"}, {"exclude", "/**"}})) f.push_back(e);
             return f;
         }()},
        {filters_of({{"include", "/"}}), kDefaultExcludes},
        {filters_of({{"include", ""}}),
         [] {
             json f = kDefaultExcludes;
             for (auto& e : filters_of({{"include", "/**"}, {"exclude", "/**"}})) f.push_back(e);
             return f;
         }()},
        {filters_of({{"include_from", "a"}, {"exclude_from", "b"}}), kDefaultExcludes},
    };
    for (const auto& [given, expected] : cases) EXPECT_EQ(completed({{"filters", given}})["filters"], expected) << given;
}

TEST(CompleteSyncSpec, PresentMembersStay) {
    json c = completed(json::parse(R"({"reset":true,"checksum":"sha1","overwrite":"older","remote":{"host":"h","path":"/r",
      "user":"u","port":22},"transport":{"cipher":"none"},"resume":{"enabled":false},"transfer_threads":[{"threads":9}],
      "log":{"remote_dir":"/x"}})"));
    EXPECT_EQ(c["reset"], true);
    EXPECT_EQ(c["checksum"], "sha1");
    EXPECT_EQ(c["overwrite"], "older");
    EXPECT_EQ(c["remote"]["port"], 22);
    EXPECT_EQ(c["transport"]["cipher"], "none");
    EXPECT_EQ(c["transport"]["udp_port"], 33001);
    // A given resume is kept as it stands, without the default min_size, while transport and log
    // are filled in member by member.
    EXPECT_EQ(c["resume"], json::parse(R"({"enabled":false})"));
    EXPECT_EQ(c["log"], json::parse(R"({"level":"log","local_dir":"/app/logs","remote_dir":"/x"})"));
    // Four sessions from the settings would give four threads; the request's own 9 has to win.
    auto d = defaults();
    d.multi_session_enabled = true;
    d.number_of_sessions = 4;
    EXPECT_EQ(completed(json::parse(R"({"transfer_threads":[{"threads":9}]})"), d)["transfer_threads"],
              json::parse(R"([{"size":null,"threads":9}])"));
    EXPECT_EQ(completed({{"transport", {{"udp_port", 1}}}})["transport"]["udp_port"], 1);
}

TEST(CompleteSyncSpec, ValuesFromTheSettings) {
    auto d = defaults();
    d.bg_download_rate = 5000;
    d.bg_download_enabled = true;
    d.bg_upload_rate = 2000;
    d.bg_upload_enabled = true;
    // Rates are multiplied by 1000 on completion: 5000 gives 5000000. With both enabled bidi gets
    // 2000000, which here is the upload rate and also the lower of the two.
    for (auto [dir, rate] : std::vector<std::pair<const char*, int>>{{"bidi", 2000000}, {"pull", 5000000}, {"push", 2000000}})
        EXPECT_EQ(completed({{"direction", dir}}, d)["transport"]["target_rate"], rate) << dir;
    d.bg_upload_enabled = false;
    // With the upload rate off, bidi falls back to the download rate; with both off, every
    // direction gets 0.
    EXPECT_EQ(completed({{"direction", "bidi"}}, d)["transport"]["target_rate"], 5000000);
    d.bg_download_enabled = false;
    for (auto dir : {"bidi", "pull", "push"}) EXPECT_EQ(completed({{"direction", dir}}, d)["transport"]["target_rate"], 0);
    EXPECT_EQ(completed({{"direction", "bidi"}})["overwrite"], "conflict");
    EXPECT_EQ(completed({{"direction", "pull"}})["overwrite"], "always");

    // The restart interval of 900 seconds becomes 900000 milliseconds for the two directions that
    // read from the remote side; a push gets none.
    EXPECT_EQ(completed({{"mode", "continuous"}, {"direction", "pull"}})["remote_scan_interval_milliseconds"], 900000);
    EXPECT_EQ(completed({{"mode", "continuous"}, {"direction", "bidi"}})["remote_scan_interval_milliseconds"], 900000);
    EXPECT_FALSE(completed({{"mode", "continuous"}, {"direction", "push"}}).contains("remote_scan_interval_milliseconds"));

    d = defaults();
    d.multi_session_enabled = true;
    // A single session is not worth a thread list, even with the feature enabled: the member
    // appears for 4 but not for 1.
    d.number_of_sessions = 1;
    EXPECT_FALSE(completed(json::object(), d).contains("transfer_threads"));
    d.number_of_sessions = 4;
    EXPECT_EQ(completed(json::object(), d)["transfer_threads"], json::parse(R"([{"size":null,"threads":4}])"));

    d = defaults();
    d.raw_options = {"-f", "/app/orvane.conf"};
    d.log_level = SyncLogLevel::Dbg2;
    json c = completed({{"transport", {{"raw_options", {"-x"}}}}}, d);
    // Options from the defaults are appended after the request's own, so neither list replaces the
    // other.
    EXPECT_EQ(c["transport"]["raw_options"], json::parse(R"(["-x","-f","/app/orvane.conf"])"));
    EXPECT_EQ(c["log"]["level"], "dbg2");
}

TEST(SyncDefaultsFromSettings, LevelsRatesAndIntervals) {
    auto s = user_settings::UserSettings::defaults();
    s.logging.level = user_settings::LoggingLevel::Debug;
    s.multi_session.enabled = true;
    s.multi_session.number_of_sessions = 6;
    s.sync_restart_interval = 60;
    s.bandwidth.bg_download_target_kbps = 7;
    s.bandwidth.bg_download_target_kbps_enabled = true;
    s.bandwidth.bg_upload_target_kbps = 8;
    // Starts from filled defaults, so the checks below show both what the settings overwrite (the
    // interval goes from 900 to 60) and what they leave alone (sync_dir).
    SyncDefaults d = defaults();
    apply_settings(d, s);
    EXPECT_EQ(d.log_level, SyncLogLevel::Dbg1);
    EXPECT_TRUE(d.multi_session_enabled);
    EXPECT_EQ(d.number_of_sessions, 6u);
    EXPECT_EQ(d.restart_interval, 60u);
    // The rate is copied unscaled, since the factor of 1000 is applied only when a specification
    // is completed.
    EXPECT_EQ(d.bg_download_rate, 7u);
    EXPECT_TRUE(d.bg_download_enabled);
    // The rate is copied even while its enabled flag is false; completion looks at the flag.
    EXPECT_EQ(d.bg_upload_rate, 8u);
    EXPECT_FALSE(d.bg_upload_enabled);
    EXPECT_EQ(d.sync_dir, "/app/sync");
    for (auto [level, expected] : std::vector<std::pair<user_settings::LoggingLevel, SyncLogLevel>>{
             {user_settings::LoggingLevel::Trace, SyncLogLevel::Dbg2},
             {user_settings::LoggingLevel::Info, SyncLogLevel::Log},
             {user_settings::LoggingLevel::Error, SyncLogLevel::Log}}) {
        s.logging.level = level;
        // The same value is reused, so each call must replace the level left by the one before:
        // Dbg1 goes to Dbg2, then back down to Log.
        apply_settings(d, s);
        EXPECT_EQ(d.log_level, expected);
    }
}

}  // namespace
