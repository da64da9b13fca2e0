// The support commands through the dispatcher's invoke entry with the headless platform, real
// folders and a real SQLite file: front-end log lines, support bundles, opening paths, existence,
// installation information and the SSH key entry.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/chrono.h>

#include <chrono>
#include <fstream>
#include <latch>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "commands/answers.hpp"
#include "commands/dispatcher.hpp"
#include "commands/support_bundle.hpp"
#include "core/app_state.hpp"
#include "db/database.hpp"
#include "db/kvp.hpp"
#include "desktop/headless_platform.hpp"
#include "support/env_var.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/capture.hpp"
#include "telemetry/setup.hpp"
#include "telemetry/telemetry.hpp"

namespace {

namespace fs = std::filesystem;
using commands::Answer;
using nlohmann::json;

// Parent folders are made first, so callers can name a deep path in one step. The temporary stream
// is closed at the end of its statement, so the text is out of the stream's buffer before the next
// line of the caller runs. An existing file is truncated, which the tests rely on when they plant
// a file again.
void write_file(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Fixture that gives each test an application state on a home folder of its own. Commands go
// through `call`, and the tests then look at the answer, the folders, the captured log or the
// database. The order of the data members is part of the design: the environment points into the
// temporary home, and the state lives inside the entered runtime.
class Support : public ::testing::Test {
protected:
    Support() : Support(desktop::HeadlessOptions{}) {}
    // HOME and XDG_CONFIG_HOME are redirected in the initialiser list, before the platform is made
    // in the body. APPIMAGE is unset, so a value in the environment of the test run cannot change
    // what `get_info` answers.
    explicit Support(desktop::HeadlessOptions options, bool broken_database = false)
        : home_env_("HOME", home_.path().c_str()),
          config_("XDG_CONFIG_HOME", (home_.path() / "config").c_str()),
          appimage_("APPIMAGE", nullptr),
          rt_({.worker_threads = 2}),
          guard_(rt_.enter()) {
        // The platform is made first because its folders are needed next: the logs, storage and
        // download folders must exist before the state and the database start. With
        // `broken_database` the bad file is also in place before the open, since a file written
        // later would not cause the fallback.
        platform_ = std::make_shared<desktop::HeadlessPlatform>(std::move(options));
        for (const auto& d : {platform_->logs_dir(), platform_->storage_dir(), platform_->download_dir()})
            fs::create_directories(d);
        // Not a database: the open falls back to memory.
        if (broken_database) write_file(platform_->storage_dir() / "orvane.db", "this is not an SQLite file");
        app_ = core::AppState::create(platform_, nullptr);
        db::Database::start(app_);
    }
    // The destructor body runs before any member is destroyed, so the shutdown still has the
    // state, the entered runtime and the storage folder to work with.
    ~Support() override { db::Database::shutdown(app_, false); }

    // Blocks the calling thread until the command has its answer, so a test can check side effects
    // on the very next line. The default payload is an empty object, which stands for a call
    // without arguments.
    Answer call(std::string name, commands::Payload payload = json::object()) {
        return core::executor::block_on(commands::call(app_, std::move(name), std::move(payload)));
    }
    fs::path logs() const { return platform_->logs_dir(); }
    fs::path downloads() const { return platform_->download_dir(); }

    // Declared first and so destroyed last: the environment variables take their values from this
    // path, and the runtime and the state below are gone before the folder is.
    testutil::TempDir home_;
    testutil::EnvVar home_env_, config_, appimage_;
    core::executor::Runtime rt_;
    // Must stay below `rt_`, as it is initialised from it and has to leave the runtime before the
    // runtime is destroyed. It is entered on the thread that builds the fixture; other threads
    // need an entry of their own.
    core::executor::Runtime::EnterGuard guard_;
    std::shared_ptr<desktop::HeadlessPlatform> platform_;
    std::shared_ptr<core::AppState> app_;
};

using commandtest::text_failure;
// The answer of a command that succeeds without a value: the JSON text `null`, not an empty text.
const Answer kNull{true, "null"};

// ------------------------------------------------------------------------------------------------ log

// The one line the capture holds for the "ui" target ("" when there is none).
std::string ui_line(const telemetry::LogCapture& cap) {
    std::string found;
    for (const auto& l : cap.lines())
        if (l.find(" ui: ") != std::string::npos) {
            // A second match is reported as a failure but does not stop the loop, so the last
            // matching line is the one returned. Tests that expect one event therefore also fail
            // when a call logs twice.
            EXPECT_TRUE(found.empty()) << "two lines: " << found << l;
            found = l;
        }
    return found;
}

// A name is matched whole after lower-casing, and whatever does not match falls back to INFO
// instead of failing the call. So `eRRoR` gives ERROR, while `warning`, `error ` with its trailing
// blank and the empty text give INFO.
TEST_F(Support, LogWritesOneUiEventAtTheLevelOfTheLowerCasedName) {
    struct Case {
        json level;  // null: absent
        // Level names are padded on the left to five characters, hence the leading blank before
        // WARN and INFO and none before TRACE, DEBUG and ERROR.
        const char* shown;
    };
    const Case cases[] = {
        {"warn", " WARN"},  {"Warn", " WARN"},   {"WARN", " WARN"},   {"warning", " INFO"}, {nullptr, " INFO"},
        {"info", " INFO"},  {"TRACE", "TRACE"},  {"Debug", "DEBUG"},  {"eRRoR", "ERROR"},   {"error ", " INFO"},
        {"", " INFO"},      {"fatal", " INFO"},
        // Lower-casing is Unicode-wide; a dotted capital I does not become the ASCII word.
        {"\u0130NFO", " INFO"}, {"ERRO\u0052", "ERROR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level.dump());
        // A capture for each case, so `ui_line` sees the line of this call and not those of
        // earlier cases. It takes Trace as its level because one case logs at that level.
        telemetry::LogCapture cap(telemetry::Level::Trace);
        json args{{"message", "front-end says hi"}};
        // A null in the table leaves the member out of the arguments altogether. A member that is
        // present with the value null is a different input and is tested after the loop.
        if (!c.level.is_null()) args["level"] = c.level;
        EXPECT_EQ(call("log", args), kNull);
        const std::string line = ui_line(cap);
        EXPECT_NE(line.find(std::string(c.shown) + " ui: front-end says hi"), std::string::npos) << line;
        // No data: no data field.
        EXPECT_EQ(line.find("data="), std::string::npos) << line;
    }
    // A null level and null data are absent ones.
    telemetry::LogCapture cap(telemetry::Level::Trace);
    EXPECT_EQ(call("log", json{{"message", "m"}, {"level", nullptr}, {"data", nullptr}}), kNull);
    const std::string line = ui_line(cap);
    EXPECT_NE(line.find(" INFO ui: m"), std::string::npos) << line;
    EXPECT_EQ(line.find("data="), std::string::npos) << line;
}

// Compares the written data as exact text, so that one check covers both the masking and the order
// of the members. Masking goes by member name and replaces the value whatever its type: the number
// 42, the array under `code` and the null under `assertion` all become the same five stars.
TEST_F(Support, LogMasksSensitiveMembersAndWritesDataSorted) {
    struct Case {
        const char* name;
        json data;
        // The compact JSON text expected after `data=`. Members are sorted by byte value at each
        // depth, so upper case comes before lower case: b, B, a is written as B, a, b.
        std::string written;
    };
    const Case cases[] = {
        {"four members, nested and in arrays",
         json{{"plain", "hello"},
              {"Password", "hunter2"},
              {"settings", {{"token", 42}, {"b", 1}}},
              {"list", json::array({{{"code", {1, 2, 3}}, {"z", "keep"}}})}},
         R"({"Password":"*****","list":[{"code":"*****","z":"keep"}],"plain":"hello","settings":{"b":1,"token":"*****"}})"},
        {"a sensitive object is replaced whole",
         json{{"AUTHORIZATION", {{"inner", "x"}, {"password", "y"}}}, {"image_data", json::array({1})}},
         R"({"AUTHORIZATION":"*****","image_data":"*****"})"},
        {"the nine names in any case",
         json{{"Code", 1}, {"ACCESS_TOKEN", 1}, {"assertion", nullptr}, {"NMX-Public-Token", 1}, {"refresh_token", 1}},
         R"({"ACCESS_TOKEN":"*****","Code":"*****","NMX-Public-Token":"*****","assertion":"*****","refresh_token":"*****"})"},
        {"names that carry a secret",
         json{{"remote_password", "p"}, {"proxyPassword", "p"}, {"ssh_passphrase", "p"}, {"clientSecret", "p"},
              {"Set-Cookie", "c"}, {"private_key_pem", "k"}, {"bearerToken", "t"}},
         R"({"Set-Cookie":"*****","bearerToken":"*****","clientSecret":"*****","private_key_pem":"*****","proxyPassword":"*****","remote_password":"*****","ssh_passphrase":"*****"})"},
        {"near names are kept",
         json{{"codes", 1}, {"zipcode", 2}, {"assertions", 3}, {"image", 4}, {"user", "u"}},
         R"({"assertions":3,"codes":1,"image":4,"user":"u","zipcode":2})"},
        {"strings in arrays are never masked", json::array({"password", "token"}), R"(["password","token"])"},
        {"a bare string", json("password"), R"("password")"},
        {"a bare number", json(5), "5"},
        {"upper case sorts first", json{{"b", 1}, {"B", 2}, {"a", 3}}, R"({"B":2,"a":3,"b":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        telemetry::LogCapture cap(telemetry::Level::Trace);
        EXPECT_EQ(call("log", json{{"level", "error"}, {"message", "with data"}, {"data", c.data}}), kNull);
        const std::string line = ui_line(cap);
        // The line feed at the end of the pattern pins the end of the line. Without it, extra text
        // after the data would go unnoticed.
        EXPECT_NE(line.find("ERROR ui: with data data=" + c.written + "\n"), std::string::npos) << line;
    }
}

// The comparison is exact in length and case: the ignored text with one added full stop is
// written, and so is its lower-case form. Level and data are the same in each case, so the message
// alone decides.
TEST_F(Support, LogDropsOnlyTheExactIgnoredMessage) {
    const std::string ignored = "Orvane Error: DataService: Unable to parse system issue";
    struct Case {
        std::string message;
        bool written;
    };
    const Case cases[] = {
        {ignored, false}, {"Orvane Error", true}, {"", true}, {ignored + ".", true}, {"orvane error: dataservice: unable to parse system issue", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        telemetry::LogCapture cap(telemetry::Level::Trace);
        EXPECT_EQ(call("log", json{{"level", "error"}, {"message", c.message}, {"data", {{"a", 1}}}}), kNull);
        // An empty result from `ui_line` means the event was dropped. The call still answers null,
        // so the page cannot tell a dropped message from a written one.
        EXPECT_EQ(!ui_line(cap).empty(), c.written);
    }
}

TEST_F(Support, LogArgumentsThatDoNotDecodeAnswerTheirTextAndLogNothing) {
    // One capture spans both refused calls, so the single check at the end covers them together:
    // arguments that do not decode leave no `ui` line behind.
    telemetry::LogCapture cap(telemetry::Level::Trace);
    EXPECT_EQ(call("log", json{{"level", "info"}}),
              text_failure("invalid args `message` for command `log`: command log missing required key message"));
    EXPECT_EQ(call("log", json{{"message", "m"}, {"level", 3}}),
              text_failure("invalid args `level` for command `log`: invalid type: integer `3`, expected a string"));
    EXPECT_TRUE(ui_line(cap).empty());
}

// Through the real log file: a line feed or a NUL sent by the page stays inside its one line, so the
// page can neither forge a line nor make the file binary.
TEST_F(Support, LogOfAMessageWithALineFeedWritesOneLineToTheLogFile) {
    const fs::path file = home_.path() / "zelmora-orvane-desktop.log";
    {
        // The filter is set before `init` and lasts for this block, so the variable is back to its
        // former state for later tests. Level `info` lets both calls through, as neither gives a
        // level and INFO is the default.
        testutil::EnvVar filter("ORVANE_LOG", "info");
        telemetry::TelemetryConfig config;
        config.log_file = file;
        auto handle = telemetry::init(config);
        ASSERT_TRUE(handle.has_value());
        const std::string forged = "2026-01-01 00:00:00.000 ERROR rpc_api::server: forged";
        EXPECT_EQ(call("log", json{{"message", "first\n" + forged}}), kNull);
        // The explicit lengths are needed because the texts hold a NUL byte, where a plain literal
        // would end: 9 counts `nul`, the NUL, `here` and the carriage return, and 3 counts `v`,
        // the NUL and the line feed.
        EXPECT_EQ(call("log", json{{"message", std::string("nul\0here\r", 9)}, {"data", {{"k", std::string("v\0\n", 3)}}}}), kNull);
        (*handle)->stop_writer();
    }
    // The file is read after `stop_writer` and after the block that owns the handle has ended, so
    // both lines are expected to be in it.
    const std::string text = testutil::read_file(file);
    std::vector<std::string> ui;
    std::size_t at = 0;
    while (at < text.size()) {
        // If the last line has no line feed, `end` is npos. The length `end - at` is then larger
        // than what is left and `substr` cuts it at the end of the text, and the next step sets
        // `at` to the size, which ends the loop.
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        if (line.find(" ui: ") != std::string::npos) ui.push_back(line);
        at = end == std::string::npos ? text.size() : end + 1;
    }
    ASSERT_EQ(ui.size(), 2u) << text;
    EXPECT_TRUE(ui[0].ends_with(" INFO ui: first\\n2026-01-01 00:00:00.000 ERROR rpc_api::server: forged")) << ui[0];
    EXPECT_TRUE(ui[1].ends_with(" INFO ui: nul\\0here\\r data={\"k\":\"v\\u0000\\n\"}")) << ui[1];
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

// ------------------------------------------------------------------------------------------------ save_logs

// One entry as the archive's central directory holds it, read byte by byte.
struct RawEntry {
    std::string name;
    // The raw 16-bit header values. The high byte of `made_by` names the system whose file
    // attributes the entry uses, `method` is the compression method, and time and date are in the
    // packed DOS form.
    std::uint16_t made_by = 0, method = 0, time = 0, date = 0;
    // For entries marked as made on Unix, the upper 16 bits hold the file mode with its type bits,
    // which is why the tests shift by 16 before they compare.
    std::uint32_t external = 0;
    // The ids of the extra fields, without their data. An entry has one list in the central
    // directory and another in its local header, and the two may differ, so both are kept.
    std::vector<std::uint16_t> central_extras, local_extras;
};

// Little-endian read: the bytes 0x50 0x4b give 0x4b50. The casts to unsigned char matter where
// char is signed, as a byte of 0x80 or more would otherwise be sign-extended and spoil the upper
// byte. The index is not checked, so `at + 1` must lie inside the buffer.
std::uint16_t u16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
// Puts the low half first: the bytes 50 4b 01 02 give 0x02014b50. The upper half is widened to 32
// unsigned bits before the shift, because a 16-bit value would be promoted to a signed int and a
// set top bit would land in the sign.
std::uint32_t u32(const std::string& b, std::size_t at) { return u16(b, at) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16; }

// Walks the records of an extra field. Each has a 2-byte id, a 2-byte length and then its data, so
// a record with 5 bytes of data moves the index on by 9. The loop ends when fewer than four bytes
// are left, as they cannot hold another record header.
std::vector<std::uint16_t> extra_ids(const std::string& b, std::size_t at, std::size_t len) {
    std::vector<std::uint16_t> ids;
    for (std::size_t i = at; i + 4 <= at + len; i += 4 + u16(b, i + 2)) ids.push_back(u16(b, i));
    return ids;
}

// The entries of the central directory in order; fails the test on a 64-bit end record.
std::vector<RawEntry> raw_entries(const fs::path& archive) {
    const std::string b = testutil::read_file(archive);
    EXPECT_GE(b.size(), 22u);
    // The expectation above records a failure but does not return. This return is what keeps
    // `b.size() - 22` from wrapping round to a huge offset on a short or empty file.
    if (b.size() < 22) return {};
    // The end record is 22 bytes long when the archive has no comment, so it is looked for at
    // exactly that distance from the end. An archive written with a comment would fail the
    // signature check that follows.
    const std::size_t eocd = b.size() - 22;
    EXPECT_EQ(u32(b, eocd), 0x06054b50u);
    EXPECT_EQ(b.find(std::string("PK\x06\x06", 4)), std::string::npos) << "64-bit end record";
    EXPECT_EQ(b.find(std::string("PK\x06\x07", 4)), std::string::npos) << "64-bit end locator";
    // Offset 10 of the end record holds the total number of entries, and offset 16 the position of
    // the central directory. The walk below starts there and takes exactly that many headers.
    const std::size_t count = u16(b, eocd + 10);
    std::size_t at = u32(b, eocd + 16);
    std::vector<RawEntry> out;
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(u32(b, at), 0x02014b50u);
        RawEntry e;
        e.made_by = u16(b, at + 4);
        e.method = u16(b, at + 10);
        e.time = u16(b, at + 12);
        e.date = u16(b, at + 14);
        // A central header has 46 fixed bytes, followed by the name, the extra field and the
        // comment, whose lengths stand in the fixed part. With a 10-byte name, no extra field and
        // no comment, the next header is 56 bytes further on.
        const std::size_t name_len = u16(b, at + 28), extra_len = u16(b, at + 30), comment_len = u16(b, at + 32);
        e.external = u32(b, at + 38);
        const std::size_t local = u32(b, at + 42);
        e.name = b.substr(at + 46, name_len);
        e.central_extras = extra_ids(b, at + 46 + name_len, extra_len);
        EXPECT_EQ(u32(b, local), 0x04034b50u);
        // The local header has name and extra lengths of its own, at offsets 26 and 28, and its
        // variable part begins at 30. They are read from there and not taken from the central
        // header, since the two extra fields may differ.
        e.local_extras = extra_ids(b, local + 30 + u16(b, local + 26), u16(b, local + 28));
        out.push_back(std::move(e));
        at += 46 + name_len + extra_len + comment_len;
    }
    return out;
}

// Names and contents as the archive writer's reader sees them.
std::vector<std::pair<std::string, std::string>> read_back(const fs::path& archive) {
    int err = 0;
    // ZIP_CHECKCONS asks libzip for stricter consistency checks while opening, so an archive whose
    // headers disagree fails here and not at some later comparison.
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    EXPECT_NE(za, nullptr) << "zip error " << err;
    // The function returns a value, so it cannot use a fatal assertion. An archive that does not
    // open is reported above and then looks like one without entries, which lets the caller go on
    // to its own checks.
    if (za == nullptr) return {};
    std::vector<std::pair<std::string, std::string>> out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        // ZIP_FL_ENC_RAW gives the name bytes as they are stored, with no conversion of the
        // character set, so the tests compare what was really written.
        std::string name = zip_get_name(za, i, ZIP_FL_ENC_RAW);
        std::string content;
        if (!name.ends_with('/')) {
            zip_file_t* f = zip_fopen_index(za, i, 0);
            char buf[65536];
            zip_int64_t n;
            while ((n = zip_fread(f, buf, sizeof buf)) > 0) content.append(buf, static_cast<std::size_t>(n));
            // The read loop ends on 0 at the end of the entry and on -1 when reading fails.
            // Telling the two apart keeps a damaged entry from passing as a merely shorter one.
            EXPECT_EQ(n, 0);
            zip_fclose(f);
        }
        out.emplace_back(std::move(name), std::move(content));
    }
    zip_close(za);
    return out;
}

// Not recursive, and in whatever order the system lists the folder. The callers therefore compare
// a size, emptiness or a list of one name. Links and hidden files are included, so a leftover
// temporary file would show up here.
std::vector<fs::path> listing(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    return out;
}

TEST_F(Support, SaveLogsArchivesTheLogsFolderWithTheSupportText) {
    write_file(logs() / "orvane.log", "line one\nline two\n");
    // Larger than the 65536-byte buffer of `read_back`: 200000 bytes take four reads, so a long
    // entry is checked across buffer borders too.
    write_file(logs() / "old" / "orvane.log.1", std::string(200000, 'x'));
    write_file(logs() / "old" / "deeper" / "orvane.log.2", "deep");
    write_file(logs() / "other" / "crash.txt", "crash");
    fs::create_directories(logs() / "empty");
    // Dates on disk do not reach the archive.
    fs::last_write_time(logs() / "orvane.log", fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
    const std::string support = "front-end state: ünïcode ✓\n{\"a\":1}";

    const auto before = std::chrono::system_clock::now();
    Answer a = call("save_logs", json{{"debugData", support}});
    const auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(a.ok) << a.json;
    const fs::path archive = json::parse(a.json).get<std::string>();
    EXPECT_TRUE(archive.is_absolute());
    EXPECT_EQ(archive.parent_path(), downloads());
    std::smatch m;
    const std::string file_name = archive.filename().string();
    ASSERT_TRUE(std::regex_match(file_name, m, std::regex(R"(zelmora-orvane-desktop-logs_(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d)\.zip)")))
        << file_name;
    std::set<std::string> allowed;
    // Collects each whole second from the start of the call to its end, as the name may carry any
    // of them. A call from 10.7 to 12.1 seconds allows 10, 11 and 12. The times are formatted in
    // UTC, so the check does not depend on the time zone of the machine.
    for (auto t = std::chrono::floor<std::chrono::seconds>(before); t <= after; t += std::chrono::seconds(1))
        allowed.insert(fmt::format("{:%Y-%m-%dT%H-%M-%S}", fmt::gmtime(std::chrono::system_clock::to_time_t(t))));
    EXPECT_TRUE(allowed.contains(m[1].str())) << m[1].str();
    // Only the archive is in the download folder, and the support text is gone from the logs folder.
    EXPECT_EQ(listing(downloads()), std::vector<fs::path>{archive.filename()});
    EXPECT_FALSE(fs::exists(logs() / "orvane-ui-support-log.txt"));

    const auto entries = read_back(archive);
    // The map drops the order of the entries, so this comparison is about names and contents
    // alone. The order is checked separately through the positions in `index`.
    std::map<std::string, std::string> content(entries.begin(), entries.end());
    const std::map<std::string, std::string> expected = {
        {"orvane.log", "line one\nline two\n"},
        {"orvane-ui-support-log.txt", support},
        {"old/", ""},
        {"old/orvane.log.1", std::string(200000, 'x')},
        {"old/deeper/", ""},
        {"old/deeper/orvane.log.2", "deep"},
        {"other/", ""},
        {"other/crash.txt", "crash"},
        {"empty/", ""},
    };
    EXPECT_EQ(content, expected);
    // Depth first with a stack: a folder's entry comes before its contents, and every entry of the
    // logs folder itself before anything inside a subfolder.
    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < entries.size(); ++i) index[entries[i].first] = i;
    // Both start at values that the first comparison replaces. The test then needs the highest
    // position of a top-level entry to be below the lowest position of a nested one.
    std::size_t last_top = 0, first_nested = entries.size();
    for (const auto& [name, i] : index) {
        const auto slash = name.find('/');
        // An entry is at the top when its name has no slash or its first slash is its last
        // character. `orvane.log` and `old/` are at the top; `old/orvane.log.1` is not, as its
        // slash at index 3 is followed by more text.
        const bool top = slash == std::string::npos || slash == name.size() - 1;
        if (top) last_top = std::max(last_top, i);
        else first_nested = std::min(first_nested, i);
        if (!top) {
            // The search starts at `size - 2` to step over a folder's own trailing slash. For
            // `old/deeper/`, 11 characters long, it starts at index 9, finds the slash at 3 and
            // gives `old/`. A file name leads to its folder in the same way. A parent without an
            // entry makes `index.at` throw and fails the test.
            const std::string parent = name.substr(0, name.rfind('/', name.size() - 2) + 1);
            EXPECT_LT(index.at(parent), i) << name;
        }
    }
    EXPECT_LT(last_top, first_nested);
    // "old/deeper/" is pushed after "old/"'s files are listed: its contents come after them.
    EXPECT_LT(index.at("old/orvane.log.1"), index.at("old/deeper/orvane.log.2"));

    for (const auto& e : raw_entries(archive)) {
        SCOPED_TRACE(e.name);
        const bool dir = e.name.ends_with('/');
        EXPECT_EQ(e.time, 0);
        // The packed date holds the years since 1980 from bit 9 up, the month from bit 5 and the
        // day in the low five bits, so the earliest valid date is 33. The fixed value also shows
        // that the old modification time set above is not copied.
        EXPECT_EQ(e.date, (0 << 9) | (1 << 5) | 1);  // 1980-01-01
        EXPECT_EQ(e.made_by >> 8, 3);                // Unix
        EXPECT_EQ(e.external >> 16, dir ? (S_IFDIR | 0755u) : (S_IFREG | 0644u));
        if (!dir) {
            EXPECT_EQ(e.method, 8);  // deflate
        }
        // 0x0001 is the id of the ZIP64 extra field. Its absence from both headers, with the
        // missing 64-bit end records, shows that the plain format is used throughout.
        for (auto id : e.central_extras) EXPECT_NE(id, 0x0001);
        for (auto id : e.local_extras) EXPECT_NE(id, 0x0001);
    }
}

// A support text file left in the logs folder (by an earlier version) is no call's text: never
// archived, and gone after the bundle.
TEST_F(Support, SaveLogsNeverArchivesASupportTextLeftInTheLogsFolder) {
    write_file(logs() / "orvane.log", "x");
    for (const json& data : {json(nullptr), json("this call's text")}) {
        SCOPED_TRACE(data.dump());
        // Planted again in each round, since the previous call has removed it. The null round
        // expects no support entry at all, and the text round expects the text of that call and
        // not the planted one.
        write_file(logs() / "orvane-ui-support-log.txt", "left by an earlier bundle");
        Answer a = call("save_logs", json{{"debugData", data}});
        ASSERT_TRUE(a.ok) << a.json;
        const auto entries = read_back(json::parse(a.json).get<std::string>());
        std::map<std::string, std::string> content(entries.begin(), entries.end());
        std::map<std::string, std::string> expected{{"orvane.log", "x"}};
        if (data.is_string()) expected["orvane-ui-support-log.txt"] = data;
        EXPECT_EQ(content, expected);
        EXPECT_FALSE(fs::exists(logs() / "orvane-ui-support-log.txt"));
    }
}

// Two bundles asked for at once, in a second whose name an earlier bundle already has: each call
// writes an archive of its own, under a name of its own, with its own support text, and the earlier
// bundle stays as it was.
TEST_F(Support, TwoSaveLogsAtOnceEachWriteTheirOwnBundle) {
    write_file(logs() / "orvane.log", std::string(1 << 20, 'l'));
    // The person's earlier bundles hold the names of every second the calls may run in.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    std::set<fs::path> earlier;
    // One second before now to 120 seconds after it makes 122 taken names. The wide range keeps
    // the test valid on a slow machine: as long as the calls name their archives within two
    // minutes, the plain name is already in use.
    for (int s = -1; s <= 120; ++s) {
        const auto t = std::chrono::system_clock::to_time_t(now + std::chrono::seconds(s));
        fs::path p = downloads() / fmt::format("zelmora-orvane-desktop-logs_{:%Y-%m-%dT%H-%M-%S}.zip", fmt::gmtime(t));
        write_file(p, "an earlier bundle");
        earlier.insert(p);
    }
    const std::string texts[2] = {"first caller's page state", "second caller's page state"};
    // Holds both threads until each has arrived, so that the two calls start as close together as
    // possible. Without it the first could be finished before the second begins, and the clash of
    // names would not be tried.
    std::latch go(2);
    Answer answers[2];
    std::vector<std::thread> calls;
    for (int i = 0; i < 2; ++i)
        calls.emplace_back([&, i] {
            // The fixture entered the runtime on the test's own thread. Each new thread makes its
            // own entry before it calls a command, and keeps it until its lambda ends.
            auto entered = rt_.enter();
            go.arrive_and_wait();
            // Each thread writes its own slot, and the slots are read after both joins, so the
            // array needs no lock.
            answers[i] = call("save_logs", json{{"debugData", texts[i]}});
        });
    for (auto& t : calls) t.join();
    fs::path paths[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(answers[i].ok) << answers[i].json;
        paths[i] = json::parse(answers[i].json).get<std::string>();
        EXPECT_EQ(paths[i].parent_path(), downloads());
        // The numeric suffix is required here, not optional: the plain name of each possible
        // second is taken, so an archive without a suffix would mean that an earlier bundle was
        // overwritten.
        EXPECT_TRUE(std::regex_match(paths[i].filename().string(),
                                     std::regex(R"(zelmora-orvane-desktop-logs_\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d_\d+\.zip)")))
            << paths[i];
    }
    EXPECT_NE(paths[0], paths[1]);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(paths[i]);
        const auto entries = read_back(paths[i]);
        std::map<std::string, std::string> content(entries.begin(), entries.end());
        EXPECT_EQ(content.size(), 2u);
        EXPECT_EQ(content["orvane-ui-support-log.txt"], texts[i]);
        // Compared inside EXPECT_TRUE so that a mismatch does not print a text of one mebibyte.
        // The check of the earlier bundles below is written in the same form.
        EXPECT_TRUE(content["orvane.log"] == std::string(1 << 20, 'l'));
    }
    for (const auto& p : earlier) EXPECT_TRUE(testutil::read_file(p) == "an earlier bundle") << p;
    EXPECT_EQ(listing(downloads()).size(), earlier.size() + 2);
    EXPECT_FALSE(fs::exists(logs() / "orvane-ui-support-log.txt"));
}

TEST_F(Support, SaveLogsOfAnEmptyFolderIsAValidEmptyArchive) {
    Answer a = call("save_logs");
    ASSERT_TRUE(a.ok) << a.json;
    const fs::path archive = json::parse(a.json).get<std::string>();
    EXPECT_TRUE(read_back(archive).empty());
    EXPECT_TRUE(raw_entries(archive).empty());
    // Just the end record: an archive without entries and without a comment is 22 bytes long. With
    // no `debugData` there is no support entry either, so an empty logs folder leads to exactly
    // this.
    EXPECT_EQ(fs::file_size(archive), 22u);
    EXPECT_FALSE(fs::exists(logs() / "orvane-ui-support-log.txt"));
}

// A home without its download folder: the folder is made, private, and the archive goes into it; a
// file where the folder should be fails the call with the system's reason.
TEST_F(Support, SaveLogsMakesAMissingDownloadFolderPrivate) {
    fs::remove_all(downloads());
    Answer a = call("save_logs");
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(fs::path(json::parse(a.json).get<std::string>()).parent_path(), downloads());
    // The mode must be 0700 exactly, with no bit for group or others. The mask keeps the
    // permission bits in `perms::all` and leaves out special bits such as set-group-id.
    EXPECT_EQ(fs::status(downloads()).permissions() & fs::perms::all, fs::perms::owner_all);

    fs::remove_all(downloads());
    // A regular file now has the folder's name, so the folder can be neither made nor used. Code
    // 20 in the expected text is ENOTDIR on Linux.
    write_file(downloads(), "not a folder");
    a = call("save_logs");
    ASSERT_FALSE(a.ok);
    EXPECT_NE(a.json.find("Failed to create zip archive: Io(Os { code: 20"), std::string::npos) << a.json;
}

TEST_F(Support, SaveLogsNeverFollowsALinkOutOfTheLogsFolder) {
    const fs::path outside = home_.path() / "outside";
    write_file(outside / "secret.txt", "private");
    write_file(outside / "dir" / "inner.txt", "private too");
    write_file(logs() / "orvane.log", "log");
    // Three kinds of link are tried: to a file, to a folder and to nothing. None may get an entry,
    // not even an empty one, and the dangling one must not fail the whole bundle.
    fs::create_symlink(outside / "secret.txt", logs() / "linked.log");
    fs::create_symlink(outside / "dir", logs() / "linked-dir");
    fs::create_symlink(outside / "nowhere", logs() / "dangling");
    // The support text's name is a link to a file outside: replaced, never written through.
    fs::create_symlink(outside / "secret.txt", logs() / "orvane-ui-support-log.txt");

    Answer a = call("save_logs", json{{"debugData", "support"}});
    ASSERT_TRUE(a.ok) << a.json;
    const auto entries = read_back(json::parse(a.json).get<std::string>());
    std::map<std::string, std::string> content(entries.begin(), entries.end());
    EXPECT_EQ(content, (std::map<std::string, std::string>{{"orvane.log", "log"}, {"orvane-ui-support-log.txt", "support"}}));
    EXPECT_EQ(testutil::read_file(outside / "secret.txt"), "private");
    // Asks about the name itself, without following a link. A plain `exists` would also be false
    // for a link whose target is gone, and so could not show that the link was removed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(logs() / "orvane-ui-support-log.txt")));
}

// Logging into the file `named`, with `line` written there; null when it could not start.
std::shared_ptr<telemetry::TelemetryHandle> log_to(const fs::path& named, const std::string& line) {
    telemetry::TelemetryConfig config;
    config.log_file = named;
    auto handle = telemetry::init(config);
    if (!handle) return nullptr;
    OV_INFO("orvane_desktop", line);
    // The line reaches the file some time after the logging call, so the file is polled until the
    // line is there. After a success the caller owns the handle and has to call `stop_writer`. A
    // line that does not show up in time gives null, just as a failed start does.
    return testutil::eventually([&] { return testutil::read_file(named).find(line) != std::string::npos; }) ? *handle : nullptr;
}

// With the log written to a file the person named outside the logs folder, the bundle packs it and its
// older files (at the top level, under their names) beside the folder's; a device named so (/dev/null)
// is not packed.
TEST_F(Support, SaveLogsPacksALogFileNamedOutsideTheLogsFolder) {
    write_file(logs() / "orvane.log", "the folder's log");
    const fs::path named = home_.path() / "elsewhere" / "mine.log";
    write_file(fs::path(named.string() + ".1"), "an older line of mine");
    std::map<std::string, std::string> content;
    {
        auto handle = log_to(named, "a line of the named log");
        ASSERT_TRUE(handle);
        Answer a = call("save_logs", json{{"debugData", "support"}});
        // Stopped before the assertion on the answer, because a fatal assertion returns from the
        // test at once and would leave the writer running.
        handle->stop_writer();
        ASSERT_TRUE(a.ok) << a.json;
        const auto entries = read_back(json::parse(a.json).get<std::string>());
        content = std::map<std::string, std::string>(entries.begin(), entries.end());
    }
    // Counted before the lookups below, because `operator[]` on a map adds an empty entry for a
    // name it does not have and would change the size.
    EXPECT_EQ(content.size(), 4u);
    EXPECT_NE(content["mine.log"].find("a line of the named log"), std::string::npos);
    EXPECT_EQ(content["mine.log.1"], "an older line of mine");
    EXPECT_EQ(content["orvane.log"], "the folder's log");
    EXPECT_EQ(content["orvane-ui-support-log.txt"], "support");

    telemetry::TelemetryConfig config;
    // The same call with a device as the log file. The expected map is compared whole, so neither
    // an entry called `null` nor one from the earlier named log may appear.
    config.log_file = "/dev/null";
    auto handle = telemetry::init(config);
    ASSERT_TRUE(handle.has_value());
    Answer a = call("save_logs", json{{"debugData", "support"}});
    (*handle)->stop_writer();
    ASSERT_TRUE(a.ok) << a.json;
    const auto entries = read_back(json::parse(a.json).get<std::string>());
    const std::map<std::string, std::string> packed(entries.begin(), entries.end());
    EXPECT_EQ(packed, (std::map<std::string, std::string>{{"orvane.log", "the folder's log"}, {"orvane-ui-support-log.txt", "support"}}));
}

// The log named in a shared folder, where its older files' names may be anyone's links: one that leads
// nowhere, one to the user's key and one to a system file. None is followed: the bundle is written with
// the named log and the regular older file, and holds neither target.
TEST_F(Support, SaveLogsPacksNoOlderLogFileThroughALink) {
    const fs::path shared = home_.path() / "shared";
    const fs::path named = shared / "orvane.log";
    // The regular older file has the highest number, after three links. It is found only if a link
    // that is left out does not end the search for older files.
    write_file(fs::path(named.string() + ".4"), "a real older line");
    const fs::path key = home_.path() / ".ssh" / "id_ed25519";
    write_file(key, "PRIVATE KEY of the user");
    ::chmod(key.c_str(), 0600);
    fs::create_symlink(home_.path() / "removed.log", named.string() + ".1");
    fs::create_symlink(key, named.string() + ".2");
    fs::create_symlink("/etc/hostname", named.string() + ".3");
    std::map<std::string, std::string> content;
    {
        auto handle = log_to(named, "a line of the shared log");
        ASSERT_TRUE(handle);
        Answer a = call("save_logs", json{{"debugData", "support"}});
        handle->stop_writer();
        ASSERT_TRUE(a.ok) << a.json;
        const auto entries = read_back(json::parse(a.json).get<std::string>());
        content = std::map<std::string, std::string>(entries.begin(), entries.end());
    }
    EXPECT_NE(content["orvane.log"].find("a line of the shared log"), std::string::npos);
    EXPECT_EQ(content["orvane.log.4"], "a real older line");
    // Both the names of the links and the names of two of their targets are looked up, since a
    // followed link could be packed under either. `count` is used because it adds nothing to the
    // map, unlike the subscripts above.
    for (const char* left_out : {"orvane.log.1", "orvane.log.2", "orvane.log.3", "id_ed25519", "hostname"})
        EXPECT_EQ(content.count(left_out), 0u) << left_out;
    for (const auto& [name, text] : content) EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << name;
}

// As root, the named log removed after the start (a clean-up of a folder anyone may write to) and
// another user's link put at its name, leading to root's key: the bundle packs no target of it. A link
// of root's own put there instead is followed, as the log writer follows it.
TEST_F(Support, SaveLogsPacksNoTargetOfAnotherUsersLinkAtTheNamedLog) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's link needs root to make";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const fs::path anyones = home_.path() / "anyones";
    fs::create_directories(anyones);
    // Set with chmod because the mode of a newly made folder is reduced by the umask, which would
    // usually take away the write permission for others that this case is about.
    ASSERT_EQ(::chmod(anyones.c_str(), 0777), 0);
    const fs::path named = anyones / "orvane.log";
    const fs::path key = home_.path() / "secret.key";
    write_file(key, "PRIVATE KEY of root");
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    const fs::path kept = home_.path() / "kept.log";
    write_file(kept, "a log root keeps");
    // Logging starts while the name is still a regular file. The swap for a link comes after it,
    // so the bundle meets a path that changed since the log was opened.
    auto handle = log_to(named, "a line of the named log");
    ASSERT_TRUE(handle);
    fs::remove(named);
    fs::create_symlink(key, named);
    // `lchown` changes the owner of the link itself. A plain `chown` would follow it and give the
    // key away, and the link would still belong to root, which is the other case of this test.
    ASSERT_EQ(::lchown(named.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    // Used for both links, so that the two bundles differ in the owner and target of the link
    // alone. It returns a value, so a failed call is recorded with EXPECT and not ASSERT.
    auto packed = [&] {
        Answer a = call("save_logs", json{{"debugData", "support"}});
        EXPECT_TRUE(a.ok) << a.json;
        const auto entries = read_back(json::parse(a.json).get<std::string>());
        return std::map<std::string, std::string>(entries.begin(), entries.end());
    };
    const auto content = packed();
    EXPECT_EQ(content.count("secret.key"), 0u);
    for (const auto& [name, text] : content) EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << name;
    fs::remove(named);
    fs::create_symlink(kept, named);
    // The entry has the name of the target, `kept.log`, and not that of the link. This is why the
    // first half of the test looks for `secret.key` by name as well as for its contents.
    EXPECT_EQ(packed()["kept.log"], "a log root keeps");
    handle->stop_writer();
}

TEST_F(Support, SaveLogsFailsOnAFileOf4GiBAndLeavesNoArchive) {
    write_file(logs() / "orvane.log", "log");
    {
        std::ofstream(logs() / "huge.log");
        // 4 shifted by 30 is 4294967296, one more than the largest size that fits the 32-bit
        // fields of a plain zip entry. The 64-bit type is needed because the shift would overflow
        // an int. The file takes up almost no disk space, as nothing is written into it.
        fs::resize_file(logs() / "huge.log", std::uint64_t{4} << 30);  // sparse
    }
    telemetry::LogCapture cap(telemetry::Level::Info);
    Answer a = call("save_logs", json{{"debugData", "kept after a failure"}});
    ASSERT_FALSE(a.ok);
    const json error = json::parse(a.json);
    // Exactly two members, `code` and `message`, so no further detail is added for the page. The
    // code is the one JSON-RPC gives to an internal error.
    EXPECT_EQ(error.size(), 2u);
    EXPECT_EQ(error["code"], -32603);
    const std::string message = error["message"];
    // `rfind` with position 0 tests for a prefix: it can match at the very start of the text or
    // not at all.
    EXPECT_EQ(message.rfind("Failed to create zip archive: Io(", 0), 0u) << message;
    EXPECT_NE(message.find("Large file option has not been set"), std::string::npos) << message;
    EXPECT_TRUE(listing(downloads()).empty());
    // The support text went into the archive alone: nothing of it is left for another bundle to take.
    EXPECT_FALSE(fs::exists(fs::symlink_status(logs() / "orvane-ui-support-log.txt")));
    EXPECT_TRUE(cap.contains("save_logs: orvane_desktop::orvane_desktop::commands::troubleshoot: error=ErrorObject { code: InternalError"))
        << (cap.lines().empty() ? "" : cap.lines().back());
}

// The archive writer itself: what root is never refused needs another user.
TEST(SupportBundle, AnUnreadableFileFailsTheArchiveAndALinkAtTheArchivePathIsKept) {
    testutil::TempDir dir;
    const fs::path logs = dir.path() / "logs", out = dir.path() / "out", victim = dir.path() / "victim";
    write_file(logs / "a.log", "a");
    write_file(logs / "locked.log", "b");
    fs::create_directories(out);
    write_file(victim, "untouched");
    ::chmod(logs.c_str(), 0755);
    ::chmod((logs / "a.log").c_str(), 0644);
    ::chmod((logs / "locked.log").c_str(), 0);
    ::chmod(out.c_str(), 0777);
    ::chmod(dir.path().c_str(), 0755);

    // The unreadable file has to be met by a process without root's rights, and dropping them
    // cannot be undone. A child process does it, so the tests that follow keep their user.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed before the user, since after `setuid` the process would no longer
        // have the right to change it. Exit status 2 means the rights could not be dropped. When
        // the test does not run as root, the file mode alone is enough.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        auto r = commands::bundle::write_archive(logs, out / "bundle.zip");
        // Each status names the check that failed: 3 for an archive that was written after all, 4
        // for a different error text and 5 for a leftover in the output folder. `_exit` ends the
        // child without running destructors or exit handlers, so its copy of `TempDir` cannot
        // delete the folder the parent still uses.
        if (r) ::_exit(3);
        const std::string d = r.error().debug();
        if (d.find("Io(Os { code: 13, message: \"Permission denied\", path: \"" + (logs / "locked.log").string() + "\" })") ==
            std::string::npos)
            ::_exit(4);
        ::_exit(fs::is_empty(out) ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // A link where the archive goes is left alone, and so is its target: the archive takes the next name.
    ::chmod((logs / "locked.log").c_str(), 0644);
    fs::create_symlink(victim, out / "bundle.zip");
    auto written = commands::bundle::write_archive(logs, out / "bundle.zip");
    ASSERT_TRUE(written.has_value());
    // The dangling or live state of the link plays no part in the name: something is at
    // `bundle.zip`, so the archive is written as `bundle_1.zip`, and the path returned is the one
    // really used and not the one asked for.
    EXPECT_EQ(*written, out / "bundle_1.zip");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(out / "bundle.zip")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out / "bundle_1.zip")));
    EXPECT_EQ(testutil::read_file(victim), "untouched");
    EXPECT_EQ(read_back(out / "bundle_1.zip").size(), 2u);
}

// The archive carries the logs: its file is the user's alone from its creation, whatever the umask;
// a file already at its path is kept as it was and the archive takes the next free name; the entries
// inside keep their modes.
// As root, a log file elsewhere reached through another user's link to a folder (in a shared folder)
// is never read: the bundle is written without it, with the log file beside it.
TEST(SupportBundle, ALogFileElsewhereIsNeverReadThroughAnotherUsersLink) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's link needs root to make";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    testutil::TempDir dir;
    const fs::path logs = dir.path() / "logs";
    const fs::path out = dir.path() / "out";
    fs::create_directories(logs);
    fs::create_directories(out);
    write_file(dir.path() / "chosen" / "victim.conf", "PRIVATE to root");
    const fs::path shared = dir.path() / "shared";
    fs::create_directories(shared);
    // Writable by anyone and with the sticky bit, the mode usual for a shared temporary folder.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    fs::create_symlink(dir.path() / "chosen", shared / "logs");
    ASSERT_EQ(::lchown((shared / "logs").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    write_file(dir.path() / "mine.log", "a line of mine");
    // The link is a folder in the middle of the path, and `victim.conf` itself is a regular file.
    // A check of the last path component alone would not notice it. No support text is given, so
    // the entries can come only from the logs folder, which is empty, and from this list.
    auto written = commands::bundle::write_archive(logs, out / "bundle.zip", std::nullopt,
                                                   {shared / "logs" / "victim.conf", dir.path() / "mine.log"});
    ASSERT_TRUE(written.has_value()) << written.error().debug();
    const auto entries = read_back(*written);
    EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{{"mine.log", "a line of mine"}}));
}

TEST(SupportBundle, TheArchiveFileIsCreatedPrivateUnderANameOfItsOwn) {
    testutil::TempDir dir;
    const fs::path full = dir.path() / "full", empty = dir.path() / "empty", out = dir.path() / "out";
    write_file(full / "a.log", "a");
    fs::create_directories(empty);
    fs::create_directories(out);
    // With this umask a file created in the ordinary way would be 0644. The expected 0600 can thus
    // come only from the mode the writer itself asks for. The former mask is put back after the
    // loop, as it belongs to the whole process.
    const mode_t old_mask = ::umask(022);
    struct Case {
        const char* name;
        fs::path logs;
        int existing;  // 0644 files already at the archive path and its first suffixed names
    };
    const Case cases[] = {
        {"entries", full, 0},
        {"entries over a file", full, 1},
        {"no entries", empty, 0},
        {"no entries over two files", empty, 2},
    };
    std::size_t files = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path archive = out / (std::string(c.name) + ".zip");
        std::vector<fs::path> kept;
        for (int i = 0; i < c.existing; ++i) {
            // Builds the names in the order in which they are tried: the plain one, then `_1`,
            // `_2` and so on. With two files in place, `X.zip` and `X_1.zip` are taken and the
            // archive must be `X_2.zip`.
            kept.push_back(i == 0 ? archive : out / fmt::format("{}_{}.zip", c.name, i));
            write_file(kept.back(), "old");
            ::chmod(kept.back().c_str(), 0644);
        }
        auto written = commands::bundle::write_archive(c.logs, archive);
        ASSERT_TRUE(written.has_value());
        EXPECT_EQ(*written, c.existing == 0 ? archive : out / fmt::format("{}_{}.zip", c.name, c.existing));
        for (const auto& p : kept) EXPECT_EQ(testutil::read_file(p), "old") << p;
        struct stat st {};
        ASSERT_EQ(::lstat(written->c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        for (const auto& e : raw_entries(*written)) EXPECT_EQ(e.external >> 16, S_IFREG | 0644u) << e.name;
        // Adds this case's kept files and its one archive. Over the four cases that is 1 + 2 + 1 +
        // 3 = 7, the number of names the output folder must hold at the end.
        files += kept.size() + 1;
    }
    ::umask(old_mask);
    // Nothing but the archives and the files kept: no temporary file left beside them.
    EXPECT_EQ(listing(out).size(), files);
}

// ------------------------------------------------------------------------------------------------ paths

class OpenPath : public Support {
protected:
    OpenPath()
        : bin_(home_.path() / "bin"),
          recorded_(home_.path() / "opened.txt"),
          path_env_("PATH", (bin_.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")).c_str()) {
        // A stand-in xdg-open first on PATH writes each argument it gets on a line of its own.
        write_file(bin_ / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + recorded_.string() +
                                          "'; done\nprintf -- '--\\n' >> '" + recorded_.string() + "'\nexit 3\n");
        fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
    }
    // The argument lists the stand-in received, one per call.
    std::vector<std::vector<std::string>> calls() const {
        // Starts with one open list, and each `--` line closes it and opens the next. The lines a,
        // --, b, -- give [a], [b] and an empty list, which is dropped at the end. Without any call
        // just the opening list is dropped and the result is empty. An argument that is itself
        // `--` or holds a line feed would be split wrongly, so the tests use none.
        std::vector<std::vector<std::string>> out(1);
        std::istringstream in(testutil::read_file(recorded_));
        for (std::string line; std::getline(in, line);) {
            if (line == "--") out.emplace_back();
            else out.back().push_back(line);
        }
        out.pop_back();
        return out;
    }
    // Must stay above `path_env_`, whose initial value is built from `bin_`; members are
    // initialised in the order of their declaration.
    fs::path bin_, recorded_;
    testutil::EnvVar path_env_;
};

TEST_F(OpenPath, LaunchesTheHandlerWithOneArgumentAndNoShell) {
    // A legal file name that a shell would take apart: blanks, both quotes, two command
    // substitutions, a pipe and an ampersand. It reaches the handler whole only when it is passed
    // as one argument, without a command line in between.
    const fs::path odd = home_.path() / "a b'\"$(touch pwned);`id`|&.txt";
    write_file(odd, "x");
    const std::string targets[] = {
        "https://example.com/a?b=1&c=$(touch" + (home_.path() / "pwned").string() + ");'x'",
        "HTTP://EXAMPLE.COM/",
        "file:///etc/hostname",
        // Read as a browser reads links: blanks and other characters outside the URL grammar are fine,
        // and the handler gets the text unchanged.
        "https://example.com/a b?x=1",
        "https://example.com/`id`|x",
        odd.string(),
        home_.path().string(),
    };
    telemetry::LogCapture cap(telemetry::Level::Info);
    for (const auto& t : targets) {
        SCOPED_TRACE(t);
        // The handler's exit status does not matter: it could be run.
        EXPECT_EQ(call("open_path", json{{"path", t}}), kNull);
    }
    std::vector<std::vector<std::string>> expected;
    // One list with one element for each target, in the order of the calls. An address split at a
    // blank, or an added option, would change the shape and fail the comparison.
    for (const auto& t : targets) expected.push_back({t});
    EXPECT_EQ(calls(), expected);
    EXPECT_FALSE(fs::exists(home_.path() / "pwned"));
    EXPECT_TRUE(cap.contains("Open path in shell{path=\"HTTP://EXAMPLE.COM/\"}: orvane_desktop::orvane_desktop::commands::path: return=()"));
}

TEST_F(OpenPath, RefusesOtherSchemesAndMissingOrRelativePaths) {
    const std::string refused[] = {
        "javascript:alert(1)", "ftp://example.com/x", "mailto:a@example.com", "smb://host/share", "x-scheme:/y",
        "relative/path", "-n", "", (home_.path() / "missing").string(), "~/x", "data:text/html,<b>x</b>",
        // Links a browser refuses too: a blank in the host, no host, a port out of range, a bad address.
        "https://exa mple.com/", "https://", "https://example.com:99999/", "http://[zz]/",
    };
    telemetry::LogCapture cap(telemetry::Level::Error);
    for (const auto& t : refused) {
        SCOPED_TRACE(t);
        // The page gets the same general message for every refusal, be it the scheme, a missing
        // file or a bad host. The particular reason goes to the log, where it is checked below.
        EXPECT_EQ(call("open_path", json{{"path", t}}), (Answer{false, R"({"code":-32603,"message":"Failed to open URL"})"}));
    }
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(cap.contains("error=Failed to open URL: URL scheme not allowed: javascript"));
    // Without a handler to run the launch itself fails, and says so in the log.
    fs::remove(bin_ / "xdg-open");
    testutil::EnvVar only_bin("PATH", bin_.c_str());
    EXPECT_EQ(call("open_path", json{{"path", "https://example.com"}}),
              (Answer{false, R"({"code":-32603,"message":"Failed to open URL"})"}));
    EXPECT_TRUE(cap.contains("Failed to open url: https://example.com, last error: No such file or directory"));
}

// A NUL byte would cut a path short where it reaches the system ("/tmp\0/nonexistent" would be /tmp):
// every command that takes a local path refuses one as an argument that does not decode, and nothing
// is opened, revealed, read or started.
TEST_F(OpenPath, EveryCommandRefusesAPathHoldingNul) {
    const std::string tmp = home_.path().string();
    // The length 13 is one NUL and the 12 characters of `/nonexistent`. Without it the literal
    // would end at its first byte, and the result would be the plain home folder, which exists.
    const std::string cut = tmp + std::string("\0/nonexistent", 13);
    const std::string uuid = "00000000-0000-4000-8000-000000000001";
    const json sync_spec = {{"name", "s"}, {"account_id", uuid}, {"direction", "push"}, {"local_dir", tmp},
                            {"remote_dir", "/r"}, {"remote_user", "u"}, {"remote_host", "localhost"}};
    // Each variant spoils one field of an otherwise filled-in specification, so the refusal can be
    // put down to that field.
    json sync_local = sync_spec, sync_remote = sync_spec;
    sync_local["local_dir"] = cut;
    sync_remote["remote_dir"] = std::string("/r\0x", 4);
    const json transfer_spec = {{"direction", "send"}, {"remote_host", "localhost"}, {"remote_user", "u"},
                                {"paths", json::array({{{"source", tmp + "/a.txt"}, {"destination", "a.txt"}}})}};
    json source_cut = transfer_spec, destination_cut = transfer_spec, root_cut = transfer_spec;
    source_cut["paths"][0]["source"] = cut;
    destination_cut["paths"][0]["destination"] = std::string("a\0.txt", 6);
    root_cut["destination_root"] = std::string("/in\0/x", 6);
    struct Case {
        std::string command;
        // The name of the top-level argument in the error text. It stays the same however deep the
        // bad path lies: a NUL in the second entry of `files` is reported for `options`.
        std::string key;
        json args;
    };
    const std::vector<Case> cases = {
        {"exists", "path", {{"path", cut}}},
        {"open_path", "path", {{"path", cut}}},
        {"reveal_path", "path", {{"path", cut}}},
        {"import_from_linkor", "path", {{"path", cut}}},
        {"decrypt_files", "options", {{"options", {{"files", {tmp + "/a.enc", cut}}, {"passphrase", "p"}, {"delete_after_decryption", false}}}}},
        {"start_sync_session", "startSyncSpec", {{"startSyncSpec", sync_local}}},
        {"start_sync_session", "startSyncSpec", {{"startSyncSpec", sync_remote}}},
        {"queue_transfer", "transferSpec", {{"transferSpec", source_cut}, {"desktopSpec", json::object()}, {"appId", "front"}}},
        {"queue_transfer", "transferSpec", {{"transferSpec", destination_cut}, {"desktopSpec", json::object()}, {"appId", "front"}}},
        {"queue_transfer", "transferSpec", {{"transferSpec", root_cut}, {"desktopSpec", json::object()}, {"appId", "front"}}},
        {"start_package_transfer", "transferSpec", {{"transferSpec", source_cut}, {"accountId", uuid}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(call(c.command, c.args),
                  text_failure("invalid args `" + c.key + "` for command `" + c.command + "`: the path holds a NUL byte"));
    }
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(platform_->revealed_paths().empty());
    // Without the NUL byte the same folder exists and opens.
    EXPECT_EQ(call("exists", json{{"path", tmp}}), (Answer{true, "true"}));
    EXPECT_EQ(call("open_path", json{{"path", tmp}}), kNull);
    EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{{tmp}}));
}

// Trouble with the path itself is an answer of `false`, not an error. That includes a path that
// goes through a regular file and a name of 5000 characters, which is longer than the system
// accepts. Only the call without a `path` argument fails.
TEST_F(Support, ExistsFollowsLinksAndAnswersFalseOnAnyFailure) {
    const fs::path file = home_.path() / "file.txt";
    write_file(file, "x");
    fs::create_symlink(file, home_.path() / "link");
    fs::create_symlink(home_.path() / "gone", home_.path() / "dangling");
    struct Case {
        std::string path;
        bool exists;
    };
    const Case cases[] = {
        {file.string(), true},
        {home_.path().string(), true},
        {(home_.path() / "link").string(), true},
        {(home_.path() / "dangling").string(), false},
        {(home_.path() / "missing").string(), false},
        {(file / "under-a-file").string(), false},
        {"", false},
        {std::string(5000, 'a'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 100));
        EXPECT_EQ(call("exists", json{{"path", c.path}}), (Answer{true, c.exists ? "true" : "false"}));
    }
    EXPECT_EQ(call("exists", json::object()).ok, false);
}

// ------------------------------------------------------------------------------------------------ get_info

std::vector<std::string> keys_in_order(const std::string& text) {
    // Parsed as `ordered_json` because the usual `json` type keeps its members sorted by name,
    // which would hide the order in the answer.
    std::vector<std::string> keys;
    nlohmann::ordered_json o = nlohmann::ordered_json::parse(text);
    for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
    return keys;
}

std::vector<std::string> kv_rows(const std::shared_ptr<core::AppState>& app) {
    auto pool = db::Database::global(*app)->pool();
    auto conn = pool->acquire();
    EXPECT_TRUE(conn.has_value());
    std::vector<std::string> out;
    // Reads the table directly and not through the key-value functions, so a stray or doubled row
    // would be seen. The query gives no order, which is fine for its callers, who expect a single
    // row.
    auto rows = (*conn)->fetch_all("SELECT key || '=' || value FROM kv_store", {});
    EXPECT_TRUE(rows.has_value());
    for (const auto& r : *rows) out.push_back(r.text(0).value());
    return out;
}

TEST_F(Support, GetInfoAnswersTheMembersInOrderAndKeepsOneInstallationId) {
    Answer first = call("get_info");
    ASSERT_TRUE(first.ok) << first.json;
    EXPECT_EQ(keys_in_order(first.json),
              (std::vector<std::string>{"release_channel", "version", "os_name", "os_version", "revision", "build", "arch",
                                        "machine_id", "is_appimage", "is_prod", "should_hide_auto_updates"}));
    const json info = json::parse(first.json);
    EXPECT_EQ(info["release_channel"], "stable");
    EXPECT_EQ(info["version"], app_->version().text());
    EXPECT_EQ(info["os_name"], "Linux");
    EXPECT_TRUE(std::regex_match(info["os_version"].get<std::string>(), std::regex(R"(\d+\.\d+\.\d+)"))) << info;
    EXPECT_EQ(info["revision"], app_->commit());
    EXPECT_EQ(info["build"], app_->build());
    EXPECT_EQ(info["arch"], "x86_64");
    EXPECT_EQ(info["is_appimage"], false);
    EXPECT_EQ(info["is_prod"], true);
    EXPECT_EQ(info["should_hide_auto_updates"], false);
    const std::string id = info["machine_id"];
    // The form of a random UUID, version 4: the third group begins with 4 and the fourth with 8,
    // 9, a or b.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << id;
    EXPECT_EQ(kv_rows(app_), std::vector<std::string>{"installation_id=" + id});
    // The second call reads it and writes nothing.
    EXPECT_EQ(call("get_info"), first);
    EXPECT_EQ(kv_rows(app_), std::vector<std::string>{"installation_id=" + id});

    // A value put there by hand is answered as it is.
    auto pool = db::Database::global(*app_)->pool();
    // The text is no UUID on purpose: what is stored is handed on without a check of its form, and
    // it is not replaced by a new identifier.
    ASSERT_TRUE(db::kvp::set_blocking(*pool, "installation_id", "hand made").has_value());
    EXPECT_EQ(json::parse(call("get_info").json)["machine_id"], "hand made");
}

TEST_F(Support, GetInfoFirstCallsAtOnceAnswerOneIdentifier) {
    std::vector<core::executor::JoinHandle<Answer>> calls;
    // The handles are all collected before the first is waited for, so the calls can overlap on
    // the two worker threads. Waiting inside this loop would run them one after another, and the
    // race for the first identifier would not be tried.
    for (int i = 0; i < 8; ++i) calls.push_back(core::executor::spawn(commands::call(app_, "get_info", json::object())));
    std::set<std::string> ids;
    for (auto& c : calls) ids.insert(json::parse(core::executor::block_on(c.join()).value().json)["machine_id"].get<std::string>());
    EXPECT_EQ(ids.size(), 1u);
    // The set shows that the callers agree with each other; this shows that they agree on what was
    // stored, with no second row left by a call that came late.
    EXPECT_EQ(kv_rows(app_).size(), 1u);
}

TEST_F(Support, GetInfoReadsAppImageOnlyAsValidText) {
    struct Case {
        const char* value;  // null: unset
        bool is_appimage;
    };
    // Being set is what counts, not the contents: the empty value gives true. The last value holds
    // the bytes ff and fe, which cannot occur in UTF-8, so it is treated as if the variable were
    // unset.
    const Case cases[] = {{nullptr, false}, {"/opt/Orvane.AppImage", true}, {"", true}, {"/opt/\xff\xfe.AppImage", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        testutil::EnvVar v("APPIMAGE", c.value);
        EXPECT_EQ(json::parse(call("get_info").json)["is_appimage"], c.is_appimage);
    }
}

class FallbackSupport : public Support {
protected:
    // Static because it is called while the arguments for the base class are being made, when no
    // object exists yet whose members it could use.
    static desktop::HeadlessOptions unreadable_version() {
        desktop::HeadlessOptions o;
        // The option holds an `expected`, and here it is given its error side: the platform then
        // has a reason in place of a version, and `get_info` must turn that into a null member
        // while the others are still answered.
        o.os_version = std::expected<core::OsVersion, foundation::Error>(std::unexpected(foundation::Error("no version")));
        return o;
    }
    FallbackSupport() : Support(unreadable_version(), true) {}
};

TEST_F(FallbackSupport, GetInfoOnTheFallbackDatabaseStillAnswersOneIdentifier) {
    // Checked first, because the rest would also pass on an ordinary database and the test would
    // then say nothing about the fallback.
    ASSERT_TRUE(db::Database::global(*app_)->is_fallback());
    Answer first = call("get_info");
    const json info = json::parse(first.json);
    EXPECT_TRUE(info["machine_id"].is_string()) << info;
    // The length of a UUID in text form: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(info["machine_id"].get<std::string>().size(), 36u);
    EXPECT_TRUE(info["os_version"].is_null());
    EXPECT_EQ(info["os_name"], "Linux");
    EXPECT_EQ(call("get_info"), first);
}

// ------------------------------------------------------------------------------------------------ ssh, devtools

TEST_F(Support, CreateSshKeyAcceptsTheThreeAlgorithmsAndMakesNoKey) {
    for (const char* algorithm : {"ssh-rsa", "ssh-ed25519", "ecdsa-sha2-nistp521"}) {
        SCOPED_TRACE(algorithm);
        telemetry::LogCapture cap(telemetry::Level::Info);
        EXPECT_EQ(call("create_ssh_key", json{{"algorithm", algorithm}}), kNull);
        // The span carries the algorithm under its external name, the same text the page sent, so
        // the log shows what was asked for.
        EXPECT_TRUE(cap.contains("Create SSH key{algorithm=\"" + std::string(algorithm) + "\"}"));
    }
    const std::string prefix = "invalid args `algorithm` for command `create_ssh_key`: ";
    EXPECT_EQ(call("create_ssh_key", json{{"algorithm", "ssh-dss"}}),
              text_failure(prefix + "unknown variant `ssh-dss`, expected one of `ssh-rsa`, `ssh-ed25519`, `ecdsa-sha2-nistp521`"));
    // Unlike the level names of `log`, the algorithm names are matched with their case.
    EXPECT_EQ(call("create_ssh_key", json{{"algorithm", "SSH-RSA"}}).ok, false);
    const Answer number = call("create_ssh_key", json{{"algorithm", 5}});
    EXPECT_FALSE(number.ok);
    // Only the start of the message is compared, up to the type that was found, so the test does
    // not depend on how the expected type is worded after it.
    EXPECT_EQ(json::parse(number.json).get<std::string>().rfind(prefix + "invalid type: integer `5`", 0), 0u) << number.json;
    EXPECT_EQ(call("create_ssh_key"), text_failure(prefix + "command create_ssh_key missing required key algorithm"));
}

TEST_F(Support, OpenDevtoolsWithoutAWindowAnswersNull) { EXPECT_EQ(call("open_devtools"), kNull); }

}  // namespace
