/*
 * Pins down the JSON forms of the smaller transfer records: file stats, session stats, bandwidth
 * rates and desktop settings. Each test reads text, checks the fields or the exact error message,
 * and compares what is written back with a literal, so member order and wording are part of the
 * contract. Records can be read from an object or from an array that gives the members in written
 * order. File stats have no reader of their own here, so two helpers wrap a value in a one-key map
 * and take the entry out again.
 */
#include <gtest/gtest.h>

#include "transfer_exports/json_records.hpp"
#include "transfer_exports/transfer.hpp"
#include <nlohmann/json.hpp>

namespace te = transfer_exports;
namespace fj = foundation::json;
using nlohmann::json;

namespace {

// Reads a FileStat through the map reader, its only way in.
fj::Result<te::FileStat> file_stat(const std::string& value) {
    // The value is pasted in unquoted, so callers pass complete JSON, including the quotes of a
    // string.
    auto stats = te::FileStats::deserialize(R"({"k":)" + value + "}");
    if (!stats) return std::unexpected(stats.error());
    // The text holds the single key k, so a successful read leaves one entry for front() to
    // return.
    return stats->entries().front().second;
}

// Turns success into "ok" so that one table can mix accepted and refused values. It uses
// message(), which carries no text position, where display() serves for failure output.
std::string error_of_stat(const std::string& value) {
    auto r = file_stat(value);
    return r ? "ok" : r.error().message();
}

// Has no braces, so a test can open the object and append members before closing it. It leaves out
// status, which is required, and dral_file_id and error, which are not.
constexpr const char* kStat = R"("file":"/a","bytes_written":0,"bytes_expected":10,"elapsed_usec":5)";

TEST(FileStatRecord, ReadsAndWrites) {
    auto s = file_stat(std::string("{") + kStat + R"(,"status":"running"})");
    ASSERT_TRUE(s) << s.error().display();
    // An absent dral_file_id reads as an empty string and is still written, while an absent error
    // is left out of the output.
    EXPECT_EQ(s->dral_file_id, "");
    EXPECT_FALSE(s->error);
    EXPECT_EQ(s->status, te::FileStatus::Running);
    EXPECT_EQ(s->serialize(),
              R"({"file":"/a","dral_file_id":"","bytes_written":0,"bytes_expected":10,"elapsed_usec":5,"status":"running"})");
    te::FileStat with_error = *s;
    with_error.error = te::FileError{-3, "bad"};
    with_error.status = te::FileStatus::Failed;
    EXPECT_EQ(with_error.serialize(),
              R"({"file":"/a","dral_file_id":"","bytes_written":0,"bytes_expected":10,"elapsed_usec":5,)"
              R"("error":{"code":-3,"description":"bad"},"status":"failed"})");
    // Comparing the result with a plain FileStat holds only if the read succeeded and the values
    // are equal, so no separate success check is needed.
    EXPECT_EQ(file_stat(with_error.serialize()), with_error);
}

TEST(FileStatRecord, Errors) {
    const std::string base = std::string("{") + kStat;
    // Absent and null differ by member: dral_file_id may be missing but not null, while error may
    // be either. 9223372036854775808 is one above the largest i64, so it is refused as an integer
    // out of range, whereas 1.0 is refused for its kind. The array ["/a"] reports length 2 rather
    // than 1, because the second element, dral_file_id, may be absent and the count stops at the
    // first required one.
    struct Case {
        std::string value;
        const char* error;
    } cases[] = {
        {base + R"(,"status":"running","dral_file_id":null})", "invalid type: null, expected a string"},
        {base + "}", "missing field `status`"},
        {R"({"bytes_written":0,"bytes_expected":1,"elapsed_usec":1})", "missing field `file`"},
        {base + R"(,"status":"Finished"})",
         "unknown variant `Finished`, expected one of `failed`, `skipped`, `finished`, `running`"},
        {base + R"(,"status":{"finished":null}})", "ok"},
        {base + R"(,"status":5})", "invalid type: integer `5`, expected string or map"},
        {base + R"(,"status":{"a":null,"b":null}})", "invalid value: map, expected map with a single key"},
        {R"({"file":"/a","bytes_written":1.0,"bytes_expected":1,"elapsed_usec":1,"status":"running"})",
         "invalid type: floating point `1.0`, expected i64"},
        {R"({"file":"/a","bytes_written":9223372036854775808,"bytes_expected":1,"elapsed_usec":1,"status":"running"})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"file":"/a","bytes_written":-1,"bytes_expected":1,"elapsed_usec":1,"status":"running"})", "ok"},
        {base + R"(,"status":"running","error":null})", "ok"},
        {base + R"(,"status":"running","error":{"code":5}})", "missing field `description`"},
        {base + R"(,"status":"running","error":[5,"d"]})", "ok"},
        {base + R"(,"status":"running","file":"/b"})", "duplicate field `file`"},
        {R"(["/a"])", "invalid length 2, expected struct FileStat with 7 elements"},
        {R"(["/a","id",1,2,3,null])", "invalid length 6, expected struct FileStat with 7 elements"},
        {R"(["/a","id",1,2,3,null,"skipped"])", "ok"},
        {R"("x")", "invalid type: string \"x\", expected struct FileStat"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of_stat(c.value), c.error) << c.value;
    // The byte counts are signed, so -1 is kept as given and not clamped to zero.
    EXPECT_EQ(file_stat(R"({"file":"/a","bytes_written":-1,"bytes_expected":1,"elapsed_usec":1,"status":"running"})")
                  ->bytes_written,
              -1);
}

TEST(FileStatsRecord, InsertionOrderAndReplacement) {
    // The initializers follow the member order: file, dral_file_id, bytes_written, bytes_expected,
    // elapsed_usec, error, status.
    te::FileStat a{"/a", "", 1, 2, 3, std::nullopt, te::FileStatus::Running};
    te::FileStat b{"/b", "", 1, 2, 3, std::nullopt, te::FileStatus::Running};
    te::FileStats stats;
    stats.insert("/b", b);
    stats.insert("/a", a);
    a.status = te::FileStatus::Finished;
    // Puts the record whose file is /a under the key /b. The entry keeps its key and first place
    // and takes the new value, so the size stays 2.
    stats.insert("/b", a);
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(stats.entries()[0].first, "/b");
    EXPECT_EQ(stats.entries()[0].second.status, te::FileStatus::Finished);
    EXPECT_EQ(stats.entries()[1].first, "/a");
    EXPECT_EQ(stats.find("/a")->file, "/a");
    // An unknown key gives a null pointer, so callers have to test the result before using it.
    EXPECT_EQ(stats.find("/zzz"), nullptr);
    const std::string text = stats.serialize();
    // Offset 1 is just after the opening brace, which proves that /b is written first although /a
    // sorts before it.
    EXPECT_EQ(text.find("\"/b\""), 1u);
    auto back = te::FileStats::deserialize(text);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, stats);

    // A key given twice keeps its first place and its last value.
    const std::string sa = R"({"file":"/a","bytes_written":1,"bytes_expected":1,"elapsed_usec":1,"status":"running"})";
    const std::string sa2 = R"({"file":"/a","bytes_written":9,"bytes_expected":1,"elapsed_usec":1,"status":"finished"})";
    const std::string sb = R"({"file":"/b","bytes_written":1,"bytes_expected":1,"elapsed_usec":1,"status":"running"})";
    // The second /a record differs in bytes_written, 9 against 1, which shows whose value
    // survived.
    auto twice = te::FileStats::deserialize(R"({"/a":)" + sa + R"(,"/b":)" + sb + R"(,"/a":)" + sa2 + "}");
    ASSERT_TRUE(twice) << twice.error().display();
    ASSERT_EQ(twice->size(), 2u);
    EXPECT_EQ(twice->entries()[0].first, "/a");
    EXPECT_EQ(twice->entries()[0].second.bytes_written, 9);
    EXPECT_EQ(twice->entries()[1].first, "/b");
    // Keys are kept as given, whatever the file members say.
    auto other = te::FileStats::deserialize(R"({"key":)" + sb + "}");
    EXPECT_EQ(other->entries()[0].first, "key");

    EXPECT_EQ(te::FileStats::deserialize("[]").error().message(), "invalid type: sequence, expected struct FileStats");
    EXPECT_EQ(te::FileStats::deserialize("null").error().message(), "invalid type: null, expected struct FileStats");
    EXPECT_TRUE(te::FileStats::deserialize("{}")->empty());
    EXPECT_EQ(te::FileStats{}.serialize(), "{}");
}

TEST(SessionStatsRecord, ReadsAndWrites) {
    // Mixes both accepted shapes of a record, array and object, and repeats s1. The later value
    // wins, so 12 is replaced by 7 and three members leave two entries.
    auto s = te::deserialize_session_stats(R"({"s1":[12],"s2":{"pre_transfer_bytes":-4},"s1":{"pre_transfer_bytes":7}})");
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(s->size(), 2u);
    EXPECT_EQ(s->at("s1").pre_transfer_bytes, 7);
    EXPECT_EQ(s->at("s2").pre_transfer_bytes, -4);
    auto back = te::deserialize_session_stats(te::serialize_session_stats(*s));
    EXPECT_EQ(*back, *s);
    EXPECT_EQ(te::serialize_session_stats({{"x", te::SessionStat{3}}}), R"({"x":{"pre_transfer_bytes":3}})");
    // Inside a record the array form must have its one element, and the object form its one
    // member; an empty map of sessions is fine.
    EXPECT_EQ(te::deserialize_session_stats(R"({"s":[]})").error().message(),
              "invalid length 0, expected struct SessionStat with 1 element");
    EXPECT_EQ(te::deserialize_session_stats(R"({"s":{}})").error().message(), "missing field `pre_transfer_bytes`");
    EXPECT_EQ(te::deserialize_session_stats("[]").error().message(), "invalid type: sequence, expected struct SessionStats");
    EXPECT_TRUE(te::deserialize_session_stats("{}")->empty());
}

TEST(BandwidthRateRecord, ReadsAndWrites) {
    using B = te::BandwidthRateProperties;
    // All three members are required. Null does not stand in for a boolean, and the rates are
    // unsigned, so -5 is refused as a value and not as a kind.
    EXPECT_EQ(B::deserialize(R"({"target_rate_cap_kbps":0,"target_rate_kbps":0})").error().message(),
              "missing field `lock_target_rate_kbps`");
    EXPECT_EQ(B::deserialize(R"({"target_rate_cap_kbps":0,"target_rate_kbps":-5,"lock_target_rate_kbps":true})")
                  .error()
                  .message(),
              "invalid value: integer `-5`, expected u64");
    EXPECT_EQ(B::deserialize(R"({"target_rate_cap_kbps":0,"target_rate_kbps":1,"lock_target_rate_kbps":null})")
                  .error()
                  .message(),
              "invalid type: null, expected a boolean");
    // The array order is cap, rate, lock, the same as the written member order.
    EXPECT_EQ(*B::deserialize("[100, 50, true]"), (B{100, 50, true}));
    EXPECT_EQ(B::deserialize("[100, 50]").error().message(),
              "invalid length 2, expected struct BandwidthRateProperties with 3 elements");
    EXPECT_EQ((B{100, 50, true}).serialize(), R"({"target_rate_cap_kbps":100,"target_rate_kbps":50,"lock_target_rate_kbps":true})");
}

TEST(DesktopSpecRecord, ReadsAndWrites) {
    using D = te::DesktopSpec;
    // Every member is optional, and an absent or null one is left out of the output instead of
    // being written as null.
    EXPECT_EQ(D::deserialize("{}")->serialize(), "{}");
    EXPECT_EQ(D::deserialize(R"({"allow_dialogs":null})")->serialize(), "{}");
    // destination_path is not a member of this record, so it is skipped on reading and does not
    // come back.
    EXPECT_EQ(D::deserialize(R"({"destination_path":"/x","allow_dialogs":true})")->serialize(), R"({"allow_dialogs":true})");
    // Four spellings of one UUID are accepted: without hyphens, plain, in braces and with the
    // urn:uuid: prefix, in either case. They are written in the lower-case hyphenated form, so the
    // text read and the text written may differ.
    for (const char* id : {"\"67E5504410B1426F9247BB680E5FE0C8\"", "\"67e55044-10b1-426f-9247-bb680e5fe0c8\"",
                           "\"{67e55044-10b1-426f-9247-bb680e5fe0c8}\"", "\"urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8\""}) {
        auto d = D::deserialize(std::string(R"({"authorization_id":)") + id + "}");
        ASSERT_TRUE(d) << id << ": " << d.error().display();
        EXPECT_EQ(d->serialize(), R"({"authorization_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})");
    }
    EXPECT_EQ(D::deserialize(R"({"authorization_id":5})").error().message(), "invalid type: integer `5`, expected a UUID string");
    // Looks for the start of the message only, leaving the parser's further detail free to change.
    EXPECT_NE(D::deserialize(R"({"authorization_id":"nope"})").error().message().find("UUID parsing failed"), std::string::npos);
    // The array form needs all four places even though each may be null.
    EXPECT_EQ(D::deserialize("[null, null, null]").error().message(),
              "invalid length 3, expected struct DesktopSpec with 4 elements");
    auto all = D::deserialize(R"([true,"cHJldmlldw==","67e55044-10b1-426f-9247-bb680e5fe0c8",false])");
    ASSERT_TRUE(all);
    EXPECT_EQ(all->serialize(),
              R"({"use_absolute_destination_path":true,"preview_base64":"cHJldmlldw==",)"
              R"("authorization_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","allow_dialogs":false})");
    EXPECT_EQ(*D::deserialize("[null, null, null, null]"), D{});
    EXPECT_EQ(D::deserialize("5").error().message(), "invalid type: integer `5`, expected struct DesktopSpec");

    // The in-memory flags are neither read nor written.
    D flagged;
    flagged.ignore_rate_settings = true;
    flagged.desktop_initiated = true;
    EXPECT_EQ(flagged.serialize(), "{}");
    // Compares with an empty object because a default json value is null, which would be a
    // different result.
    EXPECT_EQ(flagged.to_value(), json::object());
    // The two flag names are treated like other unknown keys, so a sender cannot switch them on
    // through JSON.
    auto from_value = D::from_value(json{{"allow_dialogs", true}, {"ignore_rate_settings", true}, {"desktop_initiated", true}});
    ASSERT_TRUE(from_value);
    EXPECT_FALSE(from_value->ignore_rate_settings);
    EXPECT_FALSE(from_value->desktop_initiated);
}

}  // namespace
