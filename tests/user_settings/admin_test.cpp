/*
 * Checks how an administrator's file is layered around the user's settings file. Its defaults
 * section fills in what the user left out, its enforced section wins over the user, and the
 * can_change switches of the merged record follow from what was enforced. The tests write one or
 * both files into a temporary folder, hand the paths to load_settings or AdminSettings::load, and
 * compare the record, the error text or the captured log. An administrator file that cannot be
 * read is dropped whole and the load goes on, while a broken user file makes the load fail.
 */
#include "user_settings/admin.hpp"

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "telemetry/capture.hpp"

namespace fs = std::filesystem;
using namespace user_settings;

namespace {

// Owns one temporary folder and deletes it with its contents on destruction, so a test or table
// row starts without settings files left by another.
class Files {
public:
    Files() {
        std::random_device rd;
        // create_directories accepts a folder that already exists, so a name clash would let two
        // runs share files unnoticed. Two random numbers in the name make that unlikely.
        dir_ = fs::temp_directory_path() / ("ov-admin-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir_);
    }
    ~Files() {
        // With an error_code a failed removal is reported in ec instead of thrown; an exception
        // leaving a destructor would end the process.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Replaces an earlier file of the same name, which lets a loop reuse one name for several
    // texts.
    fs::path put(const std::string& name, const std::string& text) {
        fs::path p = dir_ / name;
        // Binary mode writes the bytes exactly as given, which the invalid UTF-8 and column checks
        // rely on. The temporary stream is destroyed at the end of this statement, so the file is
        // closed before its path is returned.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    // Creates nothing, so a test can name a file that does not exist or put a folder in its place.
    fs::path path(const std::string& name) const { return dir_ / name; }

private:
    fs::path dir_;
};

// True only when all seven derived switches equal v, so a mix of locked and unlocked gives false
// for either value of v. The logging switch is left out because it is read from the layers rather
// than derived from enforcement.
bool all_flags(const UserSettings& s, bool v) {
    return s.auto_update.can_change_auto_update_enabled == v && s.privacy.can_change_tracking_enabled == v &&
           s.branding.can_change_branding == v && s.bandwidth.can_change_upload_limit == v &&
           s.bandwidth.can_change_download_limit == v && s.bandwidth.can_change_upload_target_kbps == v &&
           s.bandwidth.can_change_download_target_kbps == v;
}

}  // namespace

// The user file stores two derived switches as false, yet both come out true: they are recomputed
// on load and the stored values do not count. Only the logging switch keeps what the file says.
TEST(AdminLayers, NoAdministratorPathUsesTheUserFileAndUnlocksEverything) {
    Files f;
    auto user = f.put("settings.json", R"({"accounts": [], "settings": {"theme": "dark",
        "bandwidth": {"can_change_upload_limit": false, "upload_limit": 7},
        "privacy": {"can_change_tracking_enabled": false},
        "logging": {"can_change_logging_level": false}}})");
    // Passing nullopt means no administrator path was configured. That differs from a path whose
    // file is missing, for which admin_path_given is true.
    auto r = load_settings(user, std::nullopt);
    ASSERT_TRUE(r) << r.error().long_form();
    EXPECT_EQ(r->settings.theme, Theme::Dark);
    EXPECT_EQ(r->settings.bandwidth.upload_limit, 7u);
    EXPECT_EQ(r->settings.retry, RetrySettings{});  // missing members keep the built-in values
    EXPECT_TRUE(all_flags(r->settings, true));
    EXPECT_FALSE(r->settings.logging.can_change_logging_level);  // not derived: the layers decide it
    EXPECT_FALSE(r->enforcement.admin_path_given);
}

// Each row gives the two file texts and a check on the merged record. The load has to succeed in
// all of them, even where the administrator file is refused.
TEST(AdminLayers, LayeringTable) {
    struct Case {
        const char* name;
        const char* admin;  // null: the administrator file does not exist
        const char* user;   // null: no user file
        // Returns void because ASSERT_EQ, used in the themes rows, needs a void function. When it
        // fails, it leaves only the check and the loop goes on to the next row.
        std::function<void(const UserSettings&)> check;
    };
    const Case cases[] = {
        {"defaults theme without user value", R"({"defaults": {"theme": "DARK"}})", nullptr,
         [](const UserSettings& s) { EXPECT_EQ(s.theme, Theme::Dark); }},
        {"user theme beats defaults", R"({"defaults": {"theme": "DARK"}})", R"({"settings": {"theme": "LIGHT"}})",
         [](const UserSettings& s) { EXPECT_EQ(s.theme, Theme::Light); }},
        {"missing administrator file", nullptr, R"({"settings": {"theme": "LIGHT"}})",
         [](const UserSettings& s) {
             EXPECT_EQ(s.theme, Theme::Light);
             EXPECT_TRUE(all_flags(s, true));
         }},
        {"enforced privacy", R"({"enforced": {"privacy": {"tracking_enabled": false}}})",
         R"({"settings": {"privacy": {"tracking_enabled": true}}})",
         [](const UserSettings& s) {
             // The enforced false replaces the user's true, and enforcing the member also locks
             // it. Other sections stay unlocked.
             EXPECT_FALSE(s.privacy.tracking_enabled);
             EXPECT_FALSE(s.privacy.can_change_tracking_enabled);
             EXPECT_TRUE(s.auto_update.can_change_auto_update_enabled);
         }},
        {"empty enforced privacy", R"({"enforced": {"privacy": {}}})", R"({"settings": {"privacy": {"tracking_enabled": true}}})",
         [](const UserSettings& s) {
             // The section is present but holds no member, so there is nothing to enforce and
             // nothing to lock.
             EXPECT_TRUE(s.privacy.tracking_enabled);
             EXPECT_TRUE(s.privacy.can_change_tracking_enabled);
         }},
        {"enforced limit value only", R"({"enforced": {"bandwidth": {"upload_limit": 500}}})",
         R"({"settings": {"bandwidth": {"upload_limit": 9, "download_limit": 8}}})",
         [](const UserSettings& s) {
             // Merging goes member by member: 500 replaces the user's 9, while the download limit
             // of 8 stays. The upload limit remains changeable because its lock hangs on
             // upload_limit_enabled being enforced, not on the number.
             EXPECT_EQ(s.bandwidth.upload_limit, 500u);
             EXPECT_EQ(s.bandwidth.download_limit, 8u);
             EXPECT_TRUE(s.bandwidth.can_change_upload_limit);
         }},
        {"enforced limit with its switch", R"({"enforced": {"bandwidth": {"upload_limit": 5000, "upload_limit_enabled": true}}})",
         R"({"settings": {"bandwidth": {"upload_limit_enabled": false, "upload_limit": 1}}})",
         [](const UserSettings& s) {
             // With upload_limit_enabled enforced as well, 1 becomes 5000, false becomes true and
             // the upload limit is locked. The other three bandwidth switches are untouched.
             EXPECT_EQ(s.bandwidth.upload_limit, 5000u);
             EXPECT_TRUE(s.bandwidth.upload_limit_enabled);
             EXPECT_FALSE(s.bandwidth.can_change_upload_limit);
             EXPECT_TRUE(s.bandwidth.can_change_download_limit);
             EXPECT_TRUE(s.bandwidth.can_change_upload_target_kbps);
             EXPECT_TRUE(s.bandwidth.can_change_download_target_kbps);
         }},
        {"enforced themes replace", R"({"enforced": {"branding": {"themes": [{"id": "x", "name": "X", "theme": "t"}]}}})",
         R"({"settings": {"branding": {"active": "u", "themes": [{"id": "u", "name": "U", "theme": "t"}]}}})",
         [](const UserSettings& s) {
             // An enforced list replaces the user's list instead of being joined to it, so theme u
             // is gone. The active member is merged separately and still says u, although the list
             // no longer holds it.
             ASSERT_EQ(s.branding.themes.size(), 1u);
             EXPECT_EQ(s.branding.themes[0].id, "x");
             EXPECT_EQ(s.branding.active, "u");
             // Enforced themes alone do not lock branding; an enforced active member does, as the
             // corp row shows.
             EXPECT_TRUE(s.branding.can_change_branding);
         }},
        {"empty enforced themes leave the user's", R"({"enforced": {"branding": {"themes": []}}})",
         R"({"settings": {"branding": {"themes": [{"id": "u", "name": "U", "theme": "t"}]}}})",
         [](const UserSettings& s) {
             // An empty enforced list counts as nothing enforced. If it were applied like a filled
             // one, it would wipe the user's themes.
             ASSERT_EQ(s.branding.themes.size(), 1u);
             EXPECT_EQ(s.branding.themes[0].id, "u");
         }},
        {"enforced active locks branding", R"({"enforced": {"branding": {"active": "corp"}}})", nullptr,
         [](const UserSettings& s) {
             EXPECT_EQ(s.branding.active, "corp");
             EXPECT_FALSE(s.branding.can_change_branding);
         }},
        {"enforced logging level", R"({"enforced": {"logging": {"level": "debug"}}})",
         R"({"settings": {"logging": {"level": "warn", "can_change_logging_level": false}}})",
         [](const UserSettings& s) {
             // The enforced debug replaces the user's warn. The switch is false because the user's
             // own file says so.
             EXPECT_EQ(s.logging.level, LoggingLevel::Debug);
             EXPECT_FALSE(s.logging.can_change_logging_level);
         }},
        {"enforced auto update", R"({"enforced": {"auto_update": {"enabled": false}}})", nullptr,
         [](const UserSettings& s) {
             // The lock depends on the member being enforced, not on its value, so an enforced
             // false locks as well.
             EXPECT_FALSE(s.auto_update.enabled);
             EXPECT_FALSE(s.auto_update.can_change_auto_update_enabled);
         }},
        {"out-of-range port discards the whole file",
         R"({"defaults": {"theme": "DARK", "dral_proxy": {"port": 70000}}, "enforced": {"privacy": {"tracking_enabled": true}}})",
         nullptr,
         [](const UserSettings& s) {
             // A port has to fit 16 bits, so at most 65535, and 70000 is refused. One bad member
             // drops the entire file: the valid DARK theme and the enforced tracking in it are
             // lost too, and the built-in values remain.
             EXPECT_EQ(s.theme, Theme::System);
             EXPECT_FALSE(s.privacy.tracking_enabled);
             EXPECT_TRUE(all_flags(s, true));
         }},
        {"defaults section of the wrong kind", R"({"defaults": "oops"})", R"({"settings": {"theme": "LIGHT"}})",
         [](const UserSettings& s) {
             // A string where a section belongs also drops the administrator file, and the user's
             // theme is applied as if no such file existed.
             EXPECT_EQ(s.theme, Theme::Light);
             EXPECT_TRUE(all_flags(s, true));
         }},
        {"JSON5 comments, trailing commas and bare keys", "// set by IT\n{defaults: {theme: 'DARK',},\n /* none */ enforced: {},}",
         "{settings: {language: 'fr-fr',},}",
         [](const UserSettings& s) {
             // Both files are read with the relaxed syntax, not just the administrator's. The
             // empty enforced section is accepted and enforces nothing.
             EXPECT_EQ(s.theme, Theme::Dark);
             EXPECT_EQ(s.language, Language::FrFr);
         }},
        {"unknown keys are ignored", R"({"defualts": {"theme": "DARK"}, "defaults": {"nope": 1, "theme": "DARK"}})", nullptr,
         [](const UserSettings& s) { EXPECT_EQ(s.theme, Theme::Dark); }},
        {"unknown default language is the system language", R"({"defaults": {"language": "klingon"}})", nullptr,
         [](const UserSettings& s) { EXPECT_EQ(s.language, Language::System); }},
        {"default language", R"({"defaults": {"language": "DE-DE"}})", nullptr,
         [](const UserSettings& s) { EXPECT_EQ(s.language, Language::DeDe); }},
        {"default proxy and dir", R"({"defaults": {"dral_proxy": {"host": "p", "port": 1}, "download_dir": "/data", "ask_download_dir": true}})",
         nullptr,
         [](const UserSettings& s) {
             // Defaults also merge inside a section: host and port come from the file, while
             // use_dnats, which it leaves out, keeps its built-in true.
             EXPECT_EQ(s.dral_proxy.host, "p");
             EXPECT_EQ(s.dral_proxy.port, 1);
             EXPECT_TRUE(s.dral_proxy.use_dnats);
             EXPECT_EQ(s.download_dir, fs::path("/data"));
             EXPECT_TRUE(s.ask_download_dir);
         }},
        {"default allowlist until the user has one", R"({"defaults": {"allowlist": ["HTTPS://A.example", "*.b.example"]}})",
         nullptr,
         [](const UserSettings& s) {
             EXPECT_EQ(s.allowlist.to_texts(), (std::vector<std::string>{"a.example", "*.b.example"}));
         }},
        {"user allowlist replaces the default", R"({"defaults": {"allowlist": ["a.example"]}})",
         R"({"settings": {"allowlist": ["c.example"]}})",
         [](const UserSettings& s) { EXPECT_EQ(s.allowlist.to_texts(), std::vector<std::string>{"c.example"}); }},
        {"defaults only: nothing enforced", R"({"defaults": {"bandwidth": {"upload_limit_enabled": true}}})", nullptr,
         [](const UserSettings& s) {
             // The same switch that locks the upload limit when enforced only supplies a value
             // when it stands in defaults.
             EXPECT_TRUE(s.bandwidth.upload_limit_enabled);
             EXPECT_TRUE(all_flags(s, true));
         }},
        {"array form of a section", R"({"enforced": [null, [true, 77, null, null, null, null, null, null], null, null, null]})",
         nullptr,
         [](const UserSettings& s) {
             // A section may be written as an array in declaration order, with null for an absent
             // member. The second element of enforced is bandwidth, whose first two members are
             // upload_limit_enabled and upload_limit, so [true, 77, ...] enforces a limit of 77
             // and locks it.
             EXPECT_EQ(s.bandwidth.upload_limit, 77u);
             EXPECT_FALSE(s.bandwidth.can_change_upload_limit);
         }},
        {"short array form is refused", R"({"enforced": [null, [true, 77]], "defaults": {"theme": "DARK"}})", nullptr,
         [](const UserSettings& s) {
             // Here enforced has two of its five elements. A short array is an error rather than a
             // section with absent members, so the DARK theme in defaults is dropped along with
             // it.
             EXPECT_EQ(s.theme, Theme::System);
             EXPECT_TRUE(all_flags(s, true));
         }},
    };
    for (const auto& c : cases) {
        // Adds the row's name to each failure reported from inside the check, which would
        // otherwise show only the line.
        SCOPED_TRACE(c.name);
        // A new folder for each row; with a shared one, the file of an earlier row could stand in
        // for a null.
        Files f;
        // For a null the path is still passed on while no file is created, which is the missing
        // file case.
        fs::path admin = c.admin ? f.put("defaults.json", c.admin) : f.path("defaults.json");
        std::optional<fs::path> user;
        if (c.user) user = f.put("settings.json", c.user);
        auto r = load_settings(user, admin);
        ASSERT_TRUE(r) << r.error().long_form();
        // Records that a path was handed over, whether or not a usable file was there.
        EXPECT_TRUE(r->enforcement.admin_path_given);
        c.check(r->settings);
    }
}

// A folder at the administrator path is handled like a missing file: the load succeeds and nothing
// is locked.
TEST(AdminLayers, AdministratorPathThatIsAFolderIsMissing) {
    Files f;
    fs::create_directories(f.path("defaults.json"));
    auto r = load_settings(std::nullopt, f.path("defaults.json"));
    ASSERT_TRUE(r);
    EXPECT_TRUE(all_flags(r->settings, true));
}

TEST(AdminLayers, LoadFailures) {
    Files f;
    // This value does not get the administrator file refused. It is carried into the merged
    // settings and fails there, so the error names settings.logging.level and not the enforced
    // section, and the whole load fails.
    auto bad_level = f.put("defaults.json", R"({"enforced": {"logging": {"level": "loud"}}})");
    auto r = load_settings(std::nullopt, bad_level);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "Failed to get user settings: unknown variant `loud`, expected one of `warn`, `error`, `info`, `debug`, "
              "`trace` for key `settings.logging.level`");

    // The chain names the file and the position.
    auto broken_user = f.put("settings.json", "{\"settings\": ");
    r = load_settings(broken_user, std::nullopt);
    ASSERT_FALSE(r);
    // display gives only the outermost message, while alternate appends the cause with position
    // and file.
    EXPECT_EQ(r.error().display(), "Failed to build config from settings sources");
    // The text has 13 characters, so the input ends at column 14.
    EXPECT_EQ(r.error().alternate(), "Failed to build config from settings sources: unexpected end of input, expected a "
                                     "value at line 1 column 14 in " + broken_user.string());
    // An empty user file is an error, unlike a missing one, which loads as the built-in values.
    auto empty = f.put("empty.json", "");
    r = load_settings(empty, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().alternate().find("at line 1 column 1 in " + empty.string()), std::string::npos) << r.error().alternate();

    struct Case {
        const char* text;
        const char* error;
    };
    // These texts parse, but a member has the wrong type or range. The error ends with the path of
    // that member, and list positions count from zero, so allowlist[1] is the 7.
    const Case cases[] = {
        {R"({"settings": {"setup_done": "yes"}})",
         "Failed to get user settings: invalid type: string \"yes\", expected a boolean for key `settings.setup_done`"},
        {R"({"settings":{"dral_proxy":{"port":70000}}})",
         "Failed to get user settings: invalid value: integer `70000`, expected u16 for key `settings.dral_proxy.port`"},
        {R"({"settings":{"allowlist":["a", 7]}})",
         "Failed to get user settings: invalid type: integer `7`, expected a string for key `settings.allowlist[1]`"},
    };
    for (const auto& c : cases) {
        auto wrong = f.put("wrong.json", c.text);
        r = load_settings(wrong, std::nullopt);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().display(), c.error);
    }
}

TEST(AdminLayers, AdministratorErrorsNameTheMember) {
    // The capture has to exist before the load: AdminSettings::load returns no error, so the log
    // is the only place where the reason shows.
    telemetry::LogCapture capture(telemetry::Level::Info);
    Files f;
    auto admin = f.put("defaults.json", R"({"defaults":{"dral_proxy":{"port":70000}}, "enforced": {"privacy": {"tracking_enabled": false}}})");
    // The enforced section is valid on its own but is dropped with the rest, so the result equals
    // empty contents.
    EXPECT_EQ(AdminSettings::load(admin), AdminSettingsFileContents{});
    EXPECT_TRUE(capture.contains("Failed to deserialize admin settings: invalid value: integer `70000`, expected u16 for "
                                 "key `defaults.dral_proxy.port`"))
        ;
}

// Outside bytes that are not UTF-8: the file is refused with its name, the program goes on with the
// user's own settings, and the log shows the bytes escaped.
TEST(AdminLayers, AdministratorFileWithInvalidUtf8IsRefused) {
    telemetry::LogCapture capture(telemetry::Level::Debug);
    Files f;
    // C0 AF is an overlong encoding, which UTF-8 forbids. An ordinary literal is needed here
    // because a raw one would not turn the escapes into bytes. The 37 characters up to and
    // including the last slash are fine, and the log reports column 37.
    auto admin = f.put("defaults.json", "{\"defaults\": {\"download_dir\": \"/data/\xC0\xAF\"}}");
    auto user = f.put("settings.json", R"({"settings": {"theme": "DARK", "max_concurrent_transfers": 7}})");
    auto r = load_settings(user, admin);
    ASSERT_TRUE(r) << r.error().long_form();
    // Both values come from the user's file, so refusing the administrator file did not disturb
    // that layer.
    EXPECT_EQ(r->settings.theme, Theme::Dark);
    EXPECT_EQ(r->settings.max_concurrent_transfers, 7);
    EXPECT_TRUE(capture.contains("Failed to build admin settings from sources: invalid unicode code point at line 1 "
                                 "column 37 in " + admin.string()))
        ;

    // A user file with the same bytes is refused as a whole, naming the file.
    auto bad_user = f.put("bad-user.json", "{settings: {download_dir: '/x/\xED\xA0\x80'}}");
    auto bad = load_settings(bad_user, std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().alternate().find("invalid unicode code point at line 1 column 30 in " + bad_user.string()),
              std::string::npos)
        << bad.error().alternate();
}

// Covers a missing file, a text that does not parse and a theme entry without its id. Each yields
// empty contents, so the caller has no error to handle.
TEST(AdminLayers, AdminLoadNeverFails) {
    Files f;
    EXPECT_EQ(AdminSettings::load(f.path("none.json")), AdminSettingsFileContents{});
    EXPECT_EQ(AdminSettings::load(f.put("a.json", "{not json")), AdminSettingsFileContents{});
    EXPECT_EQ(AdminSettings::load(f.put("b.json", R"({"enforced": {"branding": {"themes": [{"name": "x", "theme": "y"}]}}})")),
              AdminSettingsFileContents{});
    // A null member does not make its section absent: auto_update is there, but enabled has no
    // true value in it. Theme names are read regardless of case, so dark works like DARK.
    auto loaded = AdminSettings::load(f.put("c.json", R"({"defaults": {"theme": "dark", "auto_update": {"enabled": null}}})"));
    EXPECT_EQ(loaded.defaults.theme, Theme::Dark);
    ASSERT_TRUE(loaded.defaults.auto_update);
    EXPECT_FALSE(loaded.defaults.auto_update->enabled);
}

// Calls enforce directly on a record that did not come from load_settings, as happens when
// settings change after the load.
TEST(AdminLayers, EnforcementIsReappliedToLaterChanges) {
    Enforcement e;
    e.admin_path_given = true;
    e.enforced.bandwidth = admin::BandwidthSettings{};
    e.enforced.bandwidth->upload_limit_enabled = true;
    e.enforced.bandwidth->upload_limit = 5000;
    UserSettings s;
    s.bandwidth.upload_limit = 1;
    s.bandwidth.upload_limit_enabled = false;
    s.bandwidth.can_change_upload_limit = true;
    // Works in place and overwrites the value, the switch and the lock: 1 becomes 5000, false
    // becomes true, and the changeable flag turns false.
    enforce(s, e);
    EXPECT_EQ(s.bandwidth.upload_limit, 5000u);
    EXPECT_TRUE(s.bandwidth.upload_limit_enabled);
    EXPECT_FALSE(s.bandwidth.can_change_upload_limit);
    EXPECT_TRUE(s.bandwidth.can_change_download_limit);
}

TEST(AdminLayers, DebugRendering) {
    AdminEnforcedSettingsValue e;
    e.privacy = admin::PrivacySettings{false};
    // Absent sections are printed as None, and a present value is wrapped in Some at each level,
    // so an enforced false can be told apart from nothing enforced.
    EXPECT_EQ(debug(e), "AdminEnforcedSettingsValue { auto_update: None, bandwidth: None, branding: None, logging: None, "
                        "privacy: Some(PrivacySettings { tracking_enabled: Some(false) }) }");
}

TEST(AdminLayers, LogLines) {
    telemetry::LogCapture capture(telemetry::Level::Debug);
    Files f;
    AdminSettings::load(f.path("none.json"));
    EXPECT_TRUE(capture.contains("Admin settings file not found path=\"" + f.path("none.json").string() + "\""));
    // The logged text writes absence in different ways: a missing section is left out, the missing
    // themes of branding appear as null, and the empty auto_update stays as {}.
    auto good = f.put("good.json", R"({"defaults": {"theme": "DARK", "branding": {"active": "x"}}, "enforced": {"auto_update": {}}})");
    AdminSettings::load(good);
    EXPECT_TRUE(capture.contains("Admin settings file found path=\"" + good.string() + "\""));
    // The line feeds of the indented text are written escaped: the event stays one line.
    EXPECT_TRUE(capture.contains("Admin settings loaded:\\n{\\n  \"defaults\": {\\n    \"theme\": \"DARK\",\\n"
                                 "    \"branding\": {\\n      \"active\": \"x\",\\n      \"themes\": null\\n    }\\n  },\\n"
                                 "  \"enforced\": {\\n    \"auto_update\": {}\\n  }\\n}"));
    // This text parses but has the wrong shape, so it is logged as a deserialize failure. The one
    // after it breaks off in the middle and is logged as a failure to build from sources.
    AdminSettings::load(f.put("bad.json", R"({"defaults": 1})"));
    EXPECT_TRUE(capture.contains("Failed to deserialize admin settings: invalid type: integer `1`, expected struct AdminDefaultSettingsValue"));
    AdminSettings::load(f.put("syntax.json", "{defaults: "));
    EXPECT_TRUE(capture.contains("Failed to build admin settings from sources: "));
}

// A settings path that names a folder is not read, and the log says so with the path.
TEST(AdminLayers, SettingsPathThatIsAFolderIsReported) {
    telemetry::LogCapture capture(telemetry::Level::Info);
    Files f;
    fs::create_directories(f.path("settings.json"));
    auto r = load_settings(f.path("settings.json"), std::nullopt);
    // The folder only causes a warning; the load succeeds without a user layer.
    ASSERT_TRUE(r);
    EXPECT_TRUE(capture.contains("WARN Load settings: user_settings::user_settings: Settings file is not a regular file; it "
                                 "is not read path=\"" + f.path("settings.json").string() + "\""));
    // A missing file is the ordinary first start: nothing is said.
    capture.clear();
    // The capture was cleared just before, since the warning from the first load would otherwise
    // still be found by the check below.
    ASSERT_TRUE(load_settings(f.path("absent.json"), std::nullopt));
    EXPECT_FALSE(capture.contains("not a regular file"));
}
