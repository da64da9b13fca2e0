/*
 * Pins down the JSON forms of the settings record: text in declaration order, a value with sorted
 * keys, and an array without keys. Most tests begin with a fixed default record, change or drop
 * something, and compare the record read back or the exact error text. Reading corrects some
 * values, such as numbers outside their limits, and refuses others, such as wrong types. The last
 * test covers how the default download folder is found from the environment.
 */
#include "user_settings/json.hpp"

#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace user_settings;
using nlohmann::json;

namespace {

// Sets download_dir to a known path, so the expected texts can spell it out whatever the machine's
// environment is.
UserSettings fixed_defaults() {
    UserSettings s;
    s.download_dir = "/home/u/Downloads";
    return s;
}

// Dereferences the result unchecked, which holds because the fixed path is valid UTF-8; a path
// that is not makes the conversion fail.
json base_value() { return *to_json_value(fixed_defaults()); }

// Reads the base record with one member replaced (or removed when `value` is discarded).
std::expected<UserSettings, foundation::Error> read_with(const std::string& key, const json& value) {
    json v = base_value();
    // Null cannot mark a removal, because it is a value that a member may really hold, so a
    // discarded value serves as the mark.
    if (value.is_discarded()) v.erase(key);
    else v[key] = value;
    return from_json_value(v);
}

// The section is swapped as a whole. Members that the value leaves out are not filled in from the
// base record, so what comes back for them is the reader's own default or an error.
std::expected<UserSettings, foundation::Error> read_section(const std::string& section, const json& value) {
    return read_with(section, value);
}

}  // namespace

TEST(UserSettingsRecord, DefaultTextFormStartsAndEndsAsDocumented) {
    // Declaration order shows in the text: setup_done comes first and orvane_conf_path last, which
    // the array form depends on.
    std::string text = *to_json_text(fixed_defaults());
    EXPECT_TRUE(text.starts_with("{\"setup_done\":false,\"allowlist\":[],\"ask_download_dir\":false,"
                                 "\"download_dir\":\"/home/u/Downloads\",\"language\":\"\",\"logging\":"
                                 "{\"can_change_logging_level\":true,\"level\":\"info\"},"))
        << text;
    EXPECT_TRUE(text.ends_with(",\"custom_transfer_args\":null,\"orvane_conf_path\":null}")) << text;
    EXPECT_NE(text.find("\"theme\":\"NONE\""), std::string::npos);
    EXPECT_NE(text.find("\"branding\":{\"can_change_branding\":true,\"active\":null,\"themes\":[]}"), std::string::npos);
    // Reading the text back must give an equal record, so the default values pass the reader's
    // limits unchanged.
    auto back = from_json_text(text);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, fixed_defaults());
    // The value form is sorted: allowlist first.
    EXPECT_EQ(base_value().begin().key(), "allowlist");
    EXPECT_EQ(base_value().size(), 20u);
}

TEST(UserSettingsRecord, DebugTextOfTheDefaultRecord) {
    // Single-value members print with a type name around the value, such as SetupSettings(false),
    // while sections print their members by name.
    std::string d = fixed_defaults().debug();
    EXPECT_TRUE(d.starts_with("UserSettings { setup_done: SetupSettings(false), allowlist: TrustedHostSettings([]), "
                              "ask_download_dir: AskDownloadDirectorySettings(false)"))
        << d;
    EXPECT_TRUE(d.ends_with("custom_transfer_args: CustomTransferArgsSettings(None), "
                            "orvane_conf_path: OrvaneConfPathSettings(None) }"))
        << d;
    EXPECT_NE(d.find("logging: LoggingSettings { can_change_logging_level: true, level: Info }"), std::string::npos);
    EXPECT_NE(d.find("MaxConcurrentTransfersSettings(3)"), std::string::npos);
    EXPECT_NE(d.find("PackageCheckIntervalSettings(900)"), std::string::npos);
}

// Shows where the reader is lenient and where it is strict. The retry section accepts an array cut
// short, so [false, 5] reads as disabled with 5 attempts and the built-in 30, while auto_update
// needs all three members in either form and [true, true] is refused. Unknown members are skipped,
// whatever they hold.
TEST(UserSettingsRecord, SaveCommandMemberCases) {
    struct Case {
        const char* key;
        json value;
        std::string error;  // empty: read succeeds
        // Left empty in rows that expect an error. A row that expects success must supply one,
        // even if it does nothing, because calling an empty std::function throws.
        std::function<void(const UserSettings&)> check;
    };
    // Parsing a valid text does not produce a discarded value, so it cannot be confused with the
    // content of a row.
    const json missing = json::value_t::discarded;
    // The type is checked first and the limits come after. For max_concurrent_transfers, 65535
    // fits u16 and is cut to 100, and 0 is raised to 1, but 65536 and -1 are errors. The check
    // interval is held between 30 and 604800 in the same way. Unknown languages fall back to
    // System, among them zh_tw with an underscore, while an unknown logging level is an error. In
    // the values, braces around key and value pairs build an object and other braces an array.
    std::vector<Case> cases = {
        {"theme", missing, "missing field `theme`", {}},
        {"setup_done", missing, "missing field `setup_done`", {}},
        {"allowlist", missing, "", [](const UserSettings& s) { EXPECT_TRUE(s.allowlist.entries.empty()); }},
        {"custom_transfer_args", missing, "", [](const UserSettings& s) { EXPECT_FALSE(s.custom_transfer_args); }},
        {"orvane_conf_path", missing, "", [](const UserSettings& s) { EXPECT_FALSE(s.orvane_conf_path); }},
        {"max_concurrent_transfers", 0, "", [](const UserSettings& s) { EXPECT_EQ(s.max_concurrent_transfers, 1); }},
        {"max_concurrent_transfers", 100, "", [](const UserSettings& s) { EXPECT_EQ(s.max_concurrent_transfers, 100); }},
        {"max_concurrent_transfers", 101, "", [](const UserSettings& s) { EXPECT_EQ(s.max_concurrent_transfers, 100); }},
        {"max_concurrent_transfers", 65535, "", [](const UserSettings& s) { EXPECT_EQ(s.max_concurrent_transfers, 100); }},
        {"max_concurrent_transfers", 65536, "invalid value: integer `65536`, expected u16", {}},
        {"max_concurrent_transfers", -1, "invalid value: integer `-1`, expected u16", {}},
        {"max_concurrent_transfers", 2.5, "invalid type: floating point `2.5`, expected u16", {}},
        {"package_check_interval", 0, "", [](const UserSettings& s) { EXPECT_EQ(s.package_check_interval, 30u); }},
        {"package_check_interval", 29, "", [](const UserSettings& s) { EXPECT_EQ(s.package_check_interval, 30u); }},
        {"package_check_interval", 604801, "", [](const UserSettings& s) { EXPECT_EQ(s.package_check_interval, 604800u); }},
        {"sync_restart_interval", 7, "", [](const UserSettings& s) { EXPECT_EQ(s.sync_restart_interval, 30u); }},
        {"sync_restart_interval", -5, "invalid value: integer `-5`, expected u64", {}},
        {"language", "ZH-TW", "", [](const UserSettings& s) { EXPECT_EQ(s.language, Language::ZhTw); }},
        {"language", "zh_tw", "", [](const UserSettings& s) { EXPECT_EQ(s.language, Language::System); }},
        {"language", "english", "", [](const UserSettings& s) { EXPECT_EQ(s.language, Language::System); }},
        {"language", "EN-US", "", [](const UserSettings& s) { EXPECT_EQ(s.language, Language::EnUs); }},
        {"language", 5, "invalid type: integer `5`, expected a string", {}},
        {"theme", "dark", "", [](const UserSettings& s) { EXPECT_EQ(s.theme, Theme::Dark); }},
        {"theme", "Light", "", [](const UserSettings& s) { EXPECT_EQ(s.theme, Theme::Light); }},
        {"theme", "system", "", [](const UserSettings& s) { EXPECT_EQ(s.theme, Theme::System); }},
        {"theme", "", "", [](const UserSettings& s) { EXPECT_EQ(s.theme, Theme::System); }},
        {"setup_done", "true", "invalid type: string \"true\", expected a boolean", {}},
        {"custom_transfer_args", json{{"a", {1, 2}}}, "",
         [](const UserSettings& s) { EXPECT_EQ(*s.custom_transfer_args, (json{{"a", {1, 2}}})); }},
        {"custom_transfer_args", "plain", "", [](const UserSettings& s) { EXPECT_EQ(*s.custom_transfer_args, "plain"); }},
        {"download_dir", "relative/none", "",
         [](const UserSettings& s) { EXPECT_EQ(s.download_dir, std::filesystem::path("relative/none")); }},
        {"allowlist", json{"HTTPS://A.example:1/x", "*.B.example", "*.B.example"}, "",
         [](const UserSettings& s) {
             EXPECT_EQ(s.allowlist.to_texts(), (std::vector<std::string>{"a.example", "*.b.example", "*.b.example"}));
         }},
        {"allowlist", "a.example", "invalid type: string \"a.example\", expected a sequence", {}},
        {"allowlist", json{1}, "invalid type: integer `1`, expected a string", {}},
        // Sections.
        {"logging", json{{"level", "debug"}}, "", [](const UserSettings& s) { EXPECT_EQ(s.logging.level, LoggingLevel::Debug); }},
        {"logging", json{{"level", "INFO"}},
         "unknown variant `INFO`, expected one of `warn`, `error`, `info`, `debug`, `trace`", {}},
        {"logging", json{{"level", "Debug"}},
         "unknown variant `Debug`, expected one of `warn`, `error`, `info`, `debug`, `trace`", {}},
        {"logging", json{{"level", {{"debug", nullptr}}}}, "",
         [](const UserSettings& s) { EXPECT_EQ(s.logging.level, LoggingLevel::Debug); }},
        {"logging", json{{"level", json::object()}}, "invalid value: map, expected map with a single key", {}},
        {"logging", json{{"level", {{"debug", 1}}}}, "invalid type: integer `1`, expected unit", {}},
        {"logging", json{{"level", 3}}, "invalid type: integer `3`, expected string or map", {}},
        {"logging", json::object(), "",
         [](const UserSettings& s) { EXPECT_EQ(s.logging, (LoggingSettings{true, LoggingLevel::Info})); }},
        {"notifications", json{{"enabled", true}}, "",
         [](const UserSettings& s) { EXPECT_EQ(s.notifications, (NotificationSettings{true, true, false})); }},
        {"notifications", json{true, true, true, true}, "invalid length 4, expected fewer elements in array", {}},
        {"retry", json{false}, "", [](const UserSettings& s) { EXPECT_EQ(s.retry, (RetrySettings{false, 3, 30})); }},
        {"retry", json{false, 5}, "", [](const UserSettings& s) { EXPECT_EQ(s.retry, (RetrySettings{false, 5, 30})); }},
        {"retry", json{{"attempts", -1}}, "", [](const UserSettings& s) { EXPECT_EQ(s.retry.attempts, -1); }},
        {"retry", "x", "invalid type: string \"x\", expected struct RetrySettings", {}},
        {"auto_update", json::object(), "missing field `can_change_auto_update_enabled`", {}},
        {"auto_update", json{{"can_change_auto_update_enabled", true}, {"enabled", true}}, "missing field `channel`", {}},
        {"auto_update", json{true, true}, "invalid length 2, expected struct AutoUpdateSettings with 3 elements", {}},
        {"auto_update", json{true, true, "BETA"}, "",
         [](const UserSettings& s) { EXPECT_EQ(s.auto_update.channel, UpdateChannel::Beta); }},
        {"auto_update", json{true, true, "nightly"}, "",
         [](const UserSettings& s) { EXPECT_EQ(s.auto_update.channel, UpdateChannel::Stable); }},
        {"auto_update", json{true, true, 1}, "invalid type: integer `1`, expected a string", {}},
        {"dral_proxy", json{{"port", 65535}, {"unknown", {{"deep", 1}}}}, "",
         [](const UserSettings& s) { EXPECT_EQ(s.dral_proxy, (DralProxySettings{false, true, "", 65535, ""})); }},
        {"dral_proxy", json{{"port", 65536}}, "invalid value: integer `65536`, expected u16", {}},
        {"bandwidth", json{{"upload_limit", 1.5}}, "invalid type: floating point `1.5`, expected u64", {}},
        {"bandwidth", json{{"upload_limit", 0}}, "", [](const UserSettings& s) { EXPECT_EQ(s.bandwidth.upload_limit, 0u); }},
        {"bandwidth", json::object(), "", [](const UserSettings& s) { EXPECT_EQ(s.bandwidth, BandwidthSettings{}); }},
        {"multi_session", json::object(), "",
         [](const UserSettings& s) { EXPECT_EQ(s.multi_session, (MultiSessionSettings{false, 3, 100000, false})); }},
        {"branding", json{{"active", nullptr}, {"themes", {{{"id", "a"}, {"name", "A"}}}}}, "missing field `theme`", {}},
        {"branding", json{{"themes", {json{"a", "A", "t"}}}}, "",
         [](const UserSettings& s) { EXPECT_EQ(s.branding.themes, (std::vector<Branding>{{"a", "A", "t"}})); }},
        {"privacy", json{{"tracking_enabled", nullptr}}, "invalid type: null, expected a boolean", {}},
        {"unknown_member", json{{"any", {1, 2, 3}}}, "", [](const UserSettings&) {}},
    };
    for (const auto& c : cases) {
        auto r = read_section(c.key, c.value);
        // Names the member and its value in each failure, as many rows share a key.
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().display();
            c.check(*r);
        } else {
            ASSERT_FALSE(r);
            // Compares the whole message, so a change of wording in the reader shows up here.
            EXPECT_EQ(r.error().display(), c.error);
        }
    }
}

TEST(UserSettingsRecord, TwoMissingMembersReportTheEarlierOne) {
    json v = base_value();
    v.erase("theme");
    v.erase("language");
    auto r = from_json_value(v);
    ASSERT_FALSE(r);
    // Members are read in the record's order and the read stops at the first one missing. Language
    // stands before theme, so theme is not mentioned.
    EXPECT_EQ(r.error().display(), "missing field `language`");
}

TEST(UserSettingsRecord, ArrayForm) {
    json obj = base_value();
    std::string text = *to_json_text(fixed_defaults());
    // Rebuild the declaration-order values as an array from the text writer's output.
    auto ordered = nlohmann::ordered_json::parse(text);
    json arr = json::array();
    // ordered_json keeps the order of the text, where json would sort the keys. Its values are of
    // another type, so each is written out and parsed again as json.
    for (auto& [k, v] : ordered.items()) arr.push_back(json::parse(v.dump()));
    ASSERT_EQ(arr.size(), 20u);
    auto full = from_json_value(arr);
    ASSERT_TRUE(full) << full.error().display();
    EXPECT_EQ(*full, fixed_defaults());

    // Only the last two members, custom_transfer_args and orvane_conf_path, may be missing from
    // the end, so 18 elements are enough.
    json eighteen(arr.begin(), arr.begin() + 18);
    auto short_ok = from_json_value(eighteen);
    ASSERT_TRUE(short_ok) << short_ok.error().display();
    EXPECT_FALSE(short_ok->custom_transfer_args);

    // With 17 elements a required member is missing. The message gives the full count of 20, not
    // the 18 that would do.
    json seventeen(arr.begin(), arr.begin() + 17);
    auto too_short = from_json_value(seventeen);
    ASSERT_FALSE(too_short);
    EXPECT_EQ(too_short.error().display(), "invalid length 17, expected struct UserSettings with 20 elements");

    // An element too many is refused, although an unknown key in the object form is ignored.
    json longer = arr;
    longer.push_back(1);
    EXPECT_FALSE(from_json_value(longer));

    auto not_a_record = from_json_value(json("x"));
    ASSERT_FALSE(not_a_record);
    EXPECT_EQ(not_a_record.error().display(), "invalid type: string \"x\", expected struct UserSettings");
}

// Gives many members a value other than the default, so that a member lost in writing or reading
// would show as a difference.
TEST(UserSettingsRecord, WrittenAndReadBackIsEqual) {
    UserSettings s = fixed_defaults();
    s.setup_done = true;
    // One entry of each kind: wildcard, network range, single address and plain host name.
    s.allowlist = TrustedHostSettings::from_texts({"*.example.com", "10.0.0.0/8", "1.2.3.4", "host"});
    s.language = Language::ZhTw;
    s.theme = Theme::Dark;
    s.logging.level = LoggingLevel::Trace;
    s.retry.attempts = -7;
    // Numbers with limits must lie inside them here, or the reader would change them and the
    // records would differ. 42 lies between 1 and 100, and 604800 further down is the upper limit
    // itself.
    s.max_concurrent_transfers = 42;
    s.auto_update.channel = UpdateChannel::Beta;
    s.dral_proxy = {true, false, "proxy.local", 1234, "me"};
    s.bandwidth.bg_upload_target_kbps = 7;
    s.package_check_interval = 604800;
    s.branding.active = "b";
    // The theme is a string that itself contains JSON, so its quotes have to survive escaping and
    // reading back.
    s.branding.themes = {{"b", "B", "{\"x\":1}"}};
    s.custom_transfer_args = json{{"k", json::array({1, "two"})}};
    s.orvane_conf_path = std::filesystem::path("/etc/x.conf");
    auto text = to_json_text(s);
    ASSERT_TRUE(text);
    auto back = from_json_text(*text);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, s);
    // Goes through the value form as well, since it is a separate path from the text form.
    auto value_back = from_json_value(*to_json_value(s));
    ASSERT_TRUE(value_back);
    EXPECT_EQ(*value_back, s);
    // Language and channel are written in lower case, unlike the theme, whose default is written
    // as NONE.
    EXPECT_NE(text->find("\"language\":\"zh-tw\""), std::string::npos);
    EXPECT_NE(text->find("\"channel\":\"beta\""), std::string::npos);
}

TEST(UserSettingsRecord, InvalidUtf8PathFailsTheWrite) {
    UserSettings s = fixed_defaults();
    // The bytes FF and FE do not occur in valid UTF-8, though a Linux file name may contain them.
    // JSON text cannot carry them, so both writers return an error instead of altering the path.
    s.download_dir = std::string("/tmp/\xff\xfe");
    auto r = to_json_value(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "path contains invalid UTF-8 characters");
    EXPECT_FALSE(to_json_text(s));
}

// Changes HOME and XDG_CONFIG_HOME for the whole process and puts them back at the end. The checks
// use EXPECT, which carries on after a failure; an ASSERT would return before the variables are
// restored.
TEST(UserSettingsRecord, DefaultDownloadFolderFollowsTheUserDirsFile) {
    namespace fs = std::filesystem;
    // The process id keeps test runs going on at the same time apart.
    fs::path cfg = fs::temp_directory_path() / ("ov-xdg-" + std::to_string(::getpid()));
    fs::create_directories(cfg);
    std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
    // Copied because the pointer from getenv may no longer be valid after setenv. Later old_xdg is
    // only tested for null, to tell an unset variable from an empty one.
    std::string saved_xdg = old_xdg ? old_xdg : "";
    ::setenv("HOME", "/home/tester", 1);
    ::setenv("XDG_CONFIG_HOME", cfg.c_str(), 1);
    {
        // The comment and the desktop line come first, so the lookup has to pass over them to the
        // download entry, and $HOME in it must be replaced. The stream closes at the end of the
        // statement, before the file is read.
        std::ofstream(cfg / "user-dirs.dirs") << "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n";
    }
    EXPECT_EQ(default_download_dir(), fs::path("/home/tester/Téléchargements"));
    fs::remove(cfg / "user-dirs.dirs");
    // Without the file the folder falls back to Downloads under HOME.
    EXPECT_EQ(default_download_dir(), fs::path("/home/tester/Downloads"));
    ::unsetenv("HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    // With HOME unset too there is no base folder left, so the result is a relative path.
    EXPECT_EQ(default_download_dir(), fs::path("Downloads"));
    // A HOME that was unset or empty at the start stays unset.
    if (!old_home.empty()) ::setenv("HOME", old_home.c_str(), 1);
    if (old_xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
    fs::remove_all(cfg);
}
