/*
 * Fixes how a TransferSpec is read, written and redacted. Reading has two routes, from text and
 * from a parsed JSON value, and the helpers run both and demand the same result or message; cases
 * where the routes differ by design call them separately. Writing is compared with exact text, in
 * declared order for serialize() and by name for to_value(). The last tests cover the masked debug
 * text and the member writers that build a surrounding object, including one that sends its output
 * to a sink able to refuse it.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <expected>
#include <limits>
#include <set>

#include "transfer_exports/transfer.hpp"
#include "transfer_exports/transfer_spec.hpp"
#include <nlohmann/json.hpp>

namespace te = transfer_exports;
using nlohmann::json;

namespace {

// Holds the four required members and no closing brace, so that with() can append further members.
constexpr std::string_view kMinimal = R"({"direction":"send","paths":[],"remote_host":"h","remote_user":"u")";

std::string with(std::string_view extra) {
    std::string s(kMinimal);
    // The comma is added only when something follows, since JSON does not allow one before the
    // closing brace.
    if (!extra.empty()) s += ",";
    s += extra;
    s += "}";
    return s;
}

// Reads text both ways (as text and as a parsed value) and expects the same message from both.
std::string error_of(const std::string& text) {
    auto t = te::TransferSpec::deserialize(text);
    // json::parse throws on malformed text, so this helper suits input that is valid JSON but a
    // bad specification. Syntax errors and repeated keys are tested on deserialize alone.
    auto v = te::TransferSpec::from_value(json::parse(text));
    // One reader accepting what the other refuses gives a text that matches no expected message,
    // so the calling test fails.
    if (t || v) return t && v ? "ok" : "readers disagree";
    // Positions are not part of message(), so the text reader's line information cannot cause a
    // difference here.
    if (t.error().message() != v.error().message()) return "text: " + t.error().message() + " / value: " + v.error().message();
    return t.error().message();
}

// Returns the specification after checking that both readers accept the text and agree on it. It
// uses EXPECT because the ASSERT macros return void and cannot be used in a function with a
// result.
te::TransferSpec read_ok(const std::string& text) {
    auto t = te::TransferSpec::deserialize(text);
    // The streamed part is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(t) << text << ": " << t.error().display();
    auto v = te::TransferSpec::from_value(json::parse(text));
    EXPECT_TRUE(v) << text << ": " << v.error().display();
    // EXPECT does not stop the function, so both results are tested again before they are
    // dereferenced.
    if (t && v) {
        EXPECT_EQ(*t, *v);
    }
    return t ? *t : te::TransferSpec{};
}

// The three other required members and the given member, which may set paths itself.
std::string spec_with(std::string_view member) {
    std::string s = R"({"direction":"send","remote_host":"h","remote_user":"u",)";
    s += member;
    // The search is on the raw text: "paths" in quotes anywhere in the member, even inside a
    // value, keeps the empty list from being added. Without this check a member that sets paths
    // would make a duplicate.
    if (member.find("\"paths\"") == std::string_view::npos) s += R"(,"paths":[])";
    return s + "}";
}

TEST(TransferSpecRead, MinimalObject) {
    const auto s = read_ok(with(""));
    EXPECT_EQ(s.direction, te::Direction::Send);
    EXPECT_TRUE(s.paths.empty());
    EXPECT_EQ(s.remote_host, "h");
    EXPECT_FALSE(s.cipher);
    EXPECT_FALSE(s.tags);
    EXPECT_FALSE(s.obfuscate_file_names);
    EXPECT_EQ(s.serialize(), R"({"direction":"send","paths":[],"remote_host":"h","remote_user":"u","obfuscate_file_names":false})");
}

TEST(TransferSpecRead, MissingMembers) {
    EXPECT_EQ(error_of(R"({"direction":"send","paths":[],"remote_host":"h"})"), "missing field `remote_user`");
    // With direction and paths both missing, the first in declared order is the one reported.
    EXPECT_EQ(error_of(R"({"remote_host":"h","remote_user":"u"})"), "missing field `direction`");
    // Names are matched by exact case, so Direction is skipped as unknown and the real member
    // counts as missing.
    EXPECT_EQ(error_of(R"({"Direction":"send","paths":[],"remote_host":"h","remote_user":"u"})"),
              "missing field `direction`");
    EXPECT_EQ(error_of(R"({"direction":"send","remote_host":"h","remote_user":"u"})"), "missing field `paths`");
    EXPECT_EQ(read_ok(with(R"("remote_host_x":1)")).remote_host, "h");
    // Required means present, not filled: empty host and user strings are accepted.
    EXPECT_EQ(read_ok(R"({"direction":"receive","paths":[],"remote_host":"","remote_user":""})").remote_host, "");
}

TEST(TransferSpecRead, SecondNames) {
    // Each row gives a second name accepted on reading, a value, and the member as it is written
    // back under its main name.
    struct Case {
        const char* key;
        const char* value;
        const char* written;
    } cases[] = {
        {"content_protection_passphrase", R"("pw")", R"("content_protection_password":"pw")"},
        {"lock_target_rate", "true", R"("lock_target_rate_kbps":true)"},
        {"overwrite_policy", R"("always")", R"("overwrite":"always")"},
        {"resume", R"("none")", R"("resume_policy":"none")"},
        {"save-before-overwrite", "true", R"("save_before_overwrite":true)"},
        {"sshfp", R"("fp")", R"("ssh_fingerprint":"fp")"},
    };
    for (const auto& c : cases) {
        const auto s = read_ok(with(fmt::format(R"("{}":{})", c.key, c.value)));
        const std::string out = s.serialize();
        EXPECT_NE(out.find(c.written), std::string::npos) << out;
        // The closing quote is part of the search. Without it, resume would be found inside
        // resume_policy and the check would fail on correct output.
        EXPECT_EQ(out.find(std::string("\"") + c.key + "\""), std::string::npos) << out;
    }
    EXPECT_EQ(error_of(with(R"("save_before-overwrite":true)")), "ok");  // unknown spelling: skipped
}

TEST(TransferSpecRead, DuplicateMembers) {
    // A member given under both of its names is a duplicate in either order, and the message uses
    // the main name. Since the two keys differ, the parsed value keeps both and both readers see
    // the clash.
    EXPECT_EQ(error_of(with(R"("resume":"none","resume_policy":"none")")), "duplicate field `resume_policy`");
    EXPECT_EQ(error_of(with(R"("resume_policy":"none","resume":"none")")), "duplicate field `resume_policy`");
    // Null still counts as giving the member, so a later value does not replace it.
    EXPECT_EQ(error_of(with(R"("resume":null,"resume_policy":"none")")), "duplicate field `resume_policy`");
    EXPECT_EQ(error_of(with(R"("sshfp":"a","ssh_fingerprint":"b")")), "duplicate field `ssh_fingerprint`");
    // A key repeated in text; a value holds each key once, so only text sees it.
    auto t = te::TransferSpec::deserialize(with(R"("cipher":null,"cipher":"aes")"));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "duplicate field `cipher`");
    EXPECT_TRUE(t.error().has_position());
}

TEST(TransferSpecRead, ValueKindsPerMember) {
    struct Case {
        const char* member;
        const char* error;
    } cases[] = {
        {R"("dral_port":-1)", "invalid value: integer `-1`, expected u64"},
        {R"("dral_port":22.0)", "invalid type: floating point `22.0`, expected u64"},
        {R"("ssh_port":"22")", "invalid type: string \"22\", expected u64"},
        {R"("target_rate_kbps":18446744073709551616)", "invalid type: floating point `18446744073709552000.0`, expected u64"},
        {R"("lock_target_rate_kbps":100)", "invalid type: integer `100`, expected a boolean"},
        {R"("create_dir":"true")", "invalid type: string \"true\", expected a boolean"},
        {R"("obfuscate_file_names":null)", "invalid type: null, expected a boolean"},
        {R"("exclude_newer_than":5)", "invalid type: integer `5`, expected a string"},
        {R"("exclude_older_than":1.5)", "invalid type: floating point `1.5`, expected a string"},
        {R"("remote_password":true)", "invalid type: boolean `true`, expected a string"},
        {R"("content_protection":"ENCRYPT")", "unknown variant `ENCRYPT`, expected `decrypt` or `encrypt`"},
        {R"("rate_policy":"max")", "unknown variant `max`, expected one of `fixed`, `high`, `fair`, `low`"},
        {R"("resume_policy":"Sparse_checksum")",
         "unknown variant `Sparse_checksum`, expected one of `none`, `attributes`, `sparse_checksum`, `full_checksum`"},
        {R"("tags":"x")", "invalid type: string \"x\", expected a map"},
        {R"("tags":[])", "invalid type: sequence, expected a map"},
        {R"("dral_proxy":"dnat://p:1")", "invalid type: string \"dnat://p:1\", expected struct DralProxy"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(with(c.member)), c.error) << c.member;

    // Direction as text: a bad word, null and other kinds.
    EXPECT_EQ(error_of(R"({"direction":"Send","paths":[],"remote_host":"h","remote_user":"u"})"),
              "unknown variant `Send`, expected `send` or `receive`");
    // For a null direction the text reader is only required to fail, while the value reader's
    // wording is fixed, so error_of, which wants equal messages, is not used.
    EXPECT_FALSE(te::TransferSpec::deserialize(R"({"direction":null,"paths":[],"remote_host":"h","remote_user":"u"})"));
    EXPECT_EQ(te::TransferSpec::from_value(json{{"direction", nullptr}, {"paths", json::array()}, {"remote_host", "h"}, {"remote_user", "u"}})
                  .error()
                  .message(),
              "invalid type: null, expected string or map");
}

TEST(TransferSpecRead, AcceptedValues) {
    // No port range is applied: 70000 is above 65535 and is still read. Zero is a present value,
    // unlike null, and 18446744073709551615 is the largest u64, which must pass without loss. An
    // enum may also be given as a map with one key and a null value.
    auto s = read_ok(with(R"("dral_port":70000,"ssh_port":0,"target_rate_cap_kbps":18446744073709551615,)"
                          R"("lock_target_rate":true,"content_protection":{"encrypt":null},"dral_proxy":null,)"
                          R"("cipher":null,"create_dir":false)"));
    EXPECT_EQ(s.dral_port, 70000u);
    EXPECT_EQ(s.ssh_port, 0u);
    EXPECT_EQ(s.target_rate_cap_kbps, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(s.lock_target_rate_kbps, true);
    EXPECT_EQ(s.content_protection, te::ContentProtection::Encrypt);
    EXPECT_FALSE(s.dral_proxy);
    EXPECT_FALSE(s.cipher);
    EXPECT_EQ(s.create_dir, false);
}

TEST(TransferSpecRead, PathsAndProxy) {
    // A path as an object may omit destination, but as an array it needs both places, so ["a"]
    // fails with length 1. Missing proxy members are reported one at a time in the order url,
    // username, password.
    struct Case {
        const char* member;
        const char* error;
    } cases[] = {
        {R"("paths":null)", "invalid type: null, expected a sequence"},
        {R"("paths":{})", "invalid type: map, expected a sequence"},
        {R"("paths":"a")", "invalid type: string \"a\", expected a sequence"},
        {R"("paths":[5])", "invalid type: integer `5`, expected struct Path"},
        {R"("paths":[null])", "invalid type: null, expected struct Path"},
        {R"("paths":[[]])", "invalid length 0, expected struct Path with 2 elements"},
        {R"("paths":[["a"]])", "invalid length 1, expected struct Path with 2 elements"},
        {R"("paths":[{"destination":"x"}])", "missing field `source`"},
        {R"("paths":[{"source":5}])", "invalid type: integer `5`, expected a string"},
        {R"("paths":[{"source":null}])", "invalid type: null, expected a string"},
        {R"("paths":[{"source":"a","destination":true}])", "invalid type: boolean `true`, expected a string"},
        {R"("dral_proxy":{})", "missing field `url`"},
        {R"("dral_proxy":{"url":"u"})", "missing field `username`"},
        {R"("dral_proxy":{"url":"u","username":"n"})", "missing field `password`"},
        {R"("dral_proxy":{"url":"u","username":"n","password":null})", "invalid type: null, expected a string"},
        {R"("dral_proxy":["u","n"])", "invalid length 2, expected struct DralProxy with 3 elements"},
        {R"("dral_proxy":[])", "invalid length 0, expected struct DralProxy with 3 elements"},
        {R"("dral_proxy":5)", "invalid type: integer `5`, expected struct DralProxy"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(spec_with(c.member)), c.error) << c.member;

    // Mixes the object and array forms in one list. Absent and null destinations give the same
    // empty optional, an empty string stays a present value, the unknown mode is skipped, and
    // equal paths are kept as separate entries.
    auto s = read_ok(spec_with(R"("paths":[{"source":"a"},{"source":"a","destination":null},["b",null],["c","d"],)"
                          R"({"source":"","mode":7,"destination":""},{"source":"a"}],"dral_proxy":["u","n","p"])"));
    EXPECT_EQ(s.paths, (std::vector<te::Path>{{"a", std::nullopt}, {"a", std::nullopt}, {"b", std::nullopt},
                                               {"c", "d"}, {"", ""}, {"a", std::nullopt}}));
    EXPECT_EQ(s.dral_proxy, (te::DralProxy{"u", "n", "p"}));
    // A proxy whose three strings are empty is still a proxy, so it is written out and not
    // dropped.
    EXPECT_EQ(read_ok(spec_with(R"("dral_proxy":{"url":"","username":"","password":""})")).serialize(),
              R"({"direction":"send","paths":[],"remote_host":"h","remote_user":"u",)"
              R"("dral_proxy":{"url":"","username":"","password":""},"obfuscate_file_names":false})");

    // Three-element path arrays: a value refuses the length, text the leftover characters.
    EXPECT_EQ(te::TransferSpec::from_value(json::parse(spec_with(R"("paths":[["a","b","c"]])"))).error().message(),
              "invalid length 3, expected fewer elements in array");
    // Called directly and not through error_of, which would report the two different messages as a
    // mismatch.
    auto t = te::TransferSpec::deserialize(spec_with(R"("paths":[["a","b","c"]])"));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "trailing characters");
    // A repeated url in text fails as a duplicate before the missing password is seen.
    EXPECT_EQ(te::TransferSpec::deserialize(spec_with(R"("dral_proxy":{"url":"a","url":"b"})")).error().message(),
              "duplicate field `url`");
}

std::string array_form(std::size_t n, const char* at26 = "false") {
    std::string s = R"(["send",[],"h","u")";
    for (std::size_t i = 4; i < n; ++i) s += i == 26 ? std::string(",") + at26 : std::string(",null");
    return s + "]";
}

TEST(TransferSpecRead, ArrayForm) {
    const auto a = read_ok(array_form(64));
    // Nulls in the array mean the same as members left out of an object.
    EXPECT_EQ(a, read_ok(with("")));
    EXPECT_EQ(error_of(array_form(64, "null")), "invalid type: null, expected a boolean");
    // Elements 0 to 62 are present, so the reader stops at index 63 and reports that number.
    EXPECT_EQ(error_of(array_form(63)), "invalid length 63, expected struct TransferSpec with 64 elements");
    // Elements 0 to 25 are present, yet the length reported is 27: index 26 may be absent and
    // takes its default, so the first element to be missed is the next one.
    EXPECT_EQ(error_of(array_form(26)), "invalid length 27, expected struct TransferSpec with 64 elements");
    EXPECT_EQ(error_of(R"(["send",[],"h"])"), "invalid length 3, expected struct TransferSpec with 64 elements");
    EXPECT_EQ(te::TransferSpec::from_value(json::parse(array_form(65))).error().message(),
              "invalid length 65, expected fewer elements in array");
    // The text reader has taken its 64 elements and meets a further comma where the array should
    // close, so it fails on the characters, with a position, and not on a length.
    auto t = te::TransferSpec::deserialize(array_form(65));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "trailing characters");
    EXPECT_TRUE(t.error().has_position());
    EXPECT_EQ(error_of("5"), "invalid type: integer `5`, expected struct TransferSpec");
    EXPECT_EQ(error_of("\"spec\""), "invalid type: string \"spec\", expected struct TransferSpec");
}

TEST(TransferSpecRead, SyntaxErrorsCarryPositions) {
    auto t = te::TransferSpec::deserialize("{\"direction\":\"send\",\n\"paths\":[,]}");
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().has_position());
    EXPECT_EQ(t.error().line(), 2u);
}

TEST(TransferSpecRead, TagsKeepEveryNestedValue) {
    const std::string tags =
        R"({"orvane":{"xfer_id":"id-1","n":{"deep":[1,-2,3.5,null,{"b":1,"a":[]}]}},"list":[1,{"x":null},null],"e":{}})";
    const auto s = read_ok(with(std::string(R"("tags":)") + tags));
    ASSERT_TRUE(s.tags);
    // Compares as JSON values, so the order of keys inside objects does not matter while the order
    // in lists does.
    EXPECT_EQ(json(*s.tags), json::parse(tags));
    // An empty map is a present value, which differs from having no tags at all.
    EXPECT_TRUE(read_ok(with(R"("tags":{})")).tags->empty());
    // A key repeated inside tags keeps its last value.
    auto t = te::TransferSpec::deserialize(with(R"("tags":{"k":1,"k":{"z":2}})"));
    ASSERT_TRUE(t) << t.error().display();
    EXPECT_EQ(t->tags->at("k"), json({{"z", 2}}));
}

TEST(TransferSpecRead, TagNestingIsBounded) {
    std::string deep;
    // 200 levels are well past what the reader takes; the exact limit is not fixed by this test.
    for (int i = 0; i < 200; ++i) deep += "[";
    for (int i = 0; i < 200; ++i) deep += "]";
    auto t = te::TransferSpec::deserialize(with(R"("tags":{"d":)" + deep + "}"));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "recursion limit exceeded");
    // Builds the same kind of nesting in memory, because a value made by code has not been through
    // the text reader's depth check and from_value has to stop by itself.
    json v = json::parse(with(""));
    json nested = json::array();
    // json::array makes it plain that one more list is wrapped around the old one; a braced json
    // value could be taken as a copy.
    for (int i = 0; i < 200; ++i) nested = json::array({nested});
    v["tags"] = json{{"d", nested}};
    auto r = te::TransferSpec::from_value(v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "recursion limit exceeded");
}

TEST(TransferSpecWrite, PresentValuesAreAlwaysWritten) {
    te::TransferSpec s;
    s.remote_host = "h";
    s.remote_user = "u";
    // Sets optional members to an empty string, zero, false and an empty map. Whether a member is
    // written depends on its being set, not on its value, so all of these must appear.
    s.cipher = "";
    s.ssh_port = 0;
    s.create_dir = false;
    s.paths = {{"a", std::nullopt}, {"b", "c"}};
    s.dral_proxy = te::DralProxy{"", "", ""};
    s.tags = te::Tags{};
    s.target_rate_kbps = std::numeric_limits<std::uint64_t>::max();
    s.title = std::string("tab\there \x01 a/b \x7F \xC3\xA9 \"q\" \\ \b\f\n\r");
    EXPECT_EQ(s.serialize(),
              R"({"direction":"send","paths":[{"source":"a"},{"source":"b","destination":"c"}],"remote_host":"h",)"
              R"("remote_user":"u","cipher":"","create_dir":false,"dral_proxy":{"url":"","username":"","password":""},)"
              R"("obfuscate_file_names":false,"ssh_port":0,"tags":{},"target_rate_kbps":18446744073709551615,)"
              "\"title\":\"tab\\there \\u0001 a/b \x7F \xC3\xA9 \\\"q\\\" \\\\ \\b\\f\\n\\r\"}");
    auto back = te::TransferSpec::deserialize(s.serialize());
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, s);
}

TEST(TransferSpecWrite, TagValuesAreGenericJson) {
    te::TransferSpec s;
    s.tags = te::Tags{{"obj", json::parse(R"({"z":1,"a":{"y":true,"b":null}})")},
                      {"nums", json::parse(R"([-3,1.5,1e100,0.1])")}};
    const std::string out = s.serialize();
    // Nested objects come out with their keys sorted at each level, so z before a in the input
    // becomes a before z.
    EXPECT_NE(out.find(R"("obj":{"a":{"b":null,"y":true},"z":1})"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("nums":[-3,1.5,1e100,0.1])"), std::string::npos) << out;
}

// Gives every member once, under its main name and in the order serialize() writes them. A new
// member has to be put in at its written place, or the round trip below fails.
constexpr std::string_view kFullText =
    R"({"direction":"receive","paths":[{"source":"s","destination":"d"}],"remote_host":"h","remote_user":"u",)"
    R"("cipher":"aes","content_protection":"decrypt","content_protection_password":"cp","cookie":"c",)"
    R"("client_pubkey":"k","create_dir":true,"delete_before_transfer":false,"delete_source":true,)"
    R"("destination_root":"/r","exclude_newer_than":"1","exclude_older_than":"2","fail_bad_filepass":true,)"
    R"("dral_port":1,"dral_proxy":{"url":"u","username":"n","password":"p"},"file_checksum":"md5",)"
    R"("http_fallback":true,"http_fallback_port":2,"lock_rate_policy":true,"lock_target_rate_kbps":false,)"
    R"("move_after_transfer":"/m","multi_session":3,"multi_session_threshold":4,"obfuscate_file_names":true,)"
    R"("overwrite":"diff","precalculate_job_size":true,"preserve_access_time":true,"preserve_creation_time":true,)"
    R"("preserve_extended_attrs":"x","preserve_file_owner_uid":true,"preserve_file_owner_gid":true,)"
    R"("preserve_modification_time":true,"preserve_remote_extended_attrs":"y","preserve_source_access_time":true,)"
    R"("preserve_times":true,"rate_policy":"low","remote_access_key":"rak","remote_password":"rp",)"
    R"("remove_after_transfer":true,"remove_empty_directories":true,"remove_empty_source_dir":true,)"
    R"("resume_policy":"full_checksum","retry_duration":5,"save_before_overwrite":true,"skip_duplicate_check":true,)"
    R"("skip_special_files":true,"source_root":"/s","src_base64":"b64","ssh_port":22,"ssh_private_key":"key",)"
    R"("ssh_private_key_passphrase":"kp","ssh_private_key_path":"/k","ssh_fingerprint":"fp","symlink_policy":"follow",)"
    R"("tags":{"a":1},"tags64":"t64","target_rate_cap_kbps":6,"target_rate_kbps":7,"title":"t","token":"tok",)"
    R"("use_trunn4":true})";

TEST(TransferSpecWrite, FullRoundTripKeepsEveryMember) {
    const std::string text(kFullText);
    const auto s = read_ok(text);
    // Compares the text exactly, so it checks order and number format as well as the values.
    EXPECT_EQ(s.serialize(), text);
    const json value = *s.to_value();
    // 64 is also the length the array form demands, so the two counts must change together.
    EXPECT_EQ(value.size(), 64u);
    EXPECT_EQ(value, json::parse(text));
}

TEST(TransferSpecRead, EveryMemberRefusesOtherKinds) {
    const json full = json::parse(kFullText);
    // A member with a fixed set of words has to be listed here. Otherwise it falls into the string
    // branch below, whose expected message is different.
    const std::set<std::string> enums = {"direction", "content_protection", "rate_policy", "resume_policy"};
    const std::set<std::string> structured = {"paths", "dral_proxy", "tags"};
    std::size_t checked = 0;
    for (const auto& [key, good] : full.items()) {
        // These three have their own messages and are tested separately above.
        if (structured.contains(key)) continue;
        // Starts from a fresh full value each time, so exactly one member is wrong and the error
        // can come from nowhere else.
        json bad = full;
        std::string expected;
        if (enums.contains(key)) {
            bad[key] = 5;
            expected = "invalid type: integer `5`, expected string or map";
        } else if (good.is_string()) {
            bad[key] = 5;
            expected = "invalid type: integer `5`, expected a string";
        } else if (good.is_boolean()) {
            bad[key] = "true";
            expected = "invalid type: string \"true\", expected a boolean";
        } else {
            // What is left should be an unsigned number. A member of some other kind stops the
            // test here and does not get a wrong expectation.
            ASSERT_TRUE(good.is_number_unsigned()) << key;
            bad[key] = true;
            expected = "invalid type: boolean `true`, expected u64";
        }
        auto r = te::TransferSpec::from_value(bad);
        ASSERT_FALSE(r) << key;
        EXPECT_EQ(r.error().message(), expected) << key;
        // For the enum members only the value reader's message is compared. For the others the
        // value is dumped to text and has to fail in the same words.
        if (!enums.contains(key)) {
            auto t = te::TransferSpec::deserialize(bad.dump());
            ASSERT_FALSE(t) << key;
            EXPECT_EQ(t.error().message(), expected) << key;
        }
        ++checked;
    }
    // Of the 64 members 3 are skipped, which leaves 61. The count keeps the test from passing when
    // the loop covers fewer members than intended.
    EXPECT_EQ(checked, 61u);
}

TEST(TransferSpecWrite, ValueFormIsOrderedByName) {
    auto s = read_ok(with(R"("cipher":"aes","tags":{"z":1,"a":2})"));
    // to_value() sorts by name, so cipher comes before direction, while serialize() begins with
    // direction.
    const std::string dumped = s.to_value()->dump();
    EXPECT_EQ(dumped,
              R"({"cipher":"aes","direction":"send","obfuscate_file_names":false,"paths":[],"remote_host":"h",)"
              R"("remote_user":"u","tags":{"a":2,"z":1}})");
}

TEST(TransferSpecRedaction, Layout) {
    te::TransferSpec s;
    s.direction = te::Direction::Send;
    s.remote_host = "h";
    s.remote_user = "u";
    s.cipher = "aes";
    s.paths = {{"/src", "/dst"}};
    // An empty password is set here to show that the mask depends on the member being present and
    // does not reveal that it is empty.
    s.remote_password = "";
    s.dral_proxy = te::DralProxy{"dnat://p:1", "me", "proxy-pw"};
    s.ssh_private_key = "KEY";
    s.cookie = "c=1";
    s.remote_access_key = "rak";
    s.symlink_policy = "follow";
    // Puts a key called token inside a tag to show that masking goes by key name at depth and is
    // not limited to the top level.
    s.tags = te::Tags{{"x", json::array({1, json::object()})}, {"nested", json{{"token", "t"}}}};
    // The layout is part of the contract: two spaces a level, keys sorted by name, one list
    // element to a line and an empty object as {}.
    EXPECT_EQ(s.redacted_text(),
              "{\n"
              "  \"cipher\": \"aes\",\n"
              "  \"cookie\": \"{REDACTED}\",\n"
              "  \"direction\": \"send\",\n"
              "  \"dral_proxy\": {\n"
              "    \"password\": \"{REDACTED}\",\n"
              "    \"url\": \"dnat://p:1\",\n"
              "    \"username\": \"me\"\n"
              "  },\n"
              "  \"obfuscate_file_names\": false,\n"
              "  \"paths\": [\n"
              "    {\n"
              "      \"destination\": \"/dst\",\n"
              "      \"source\": \"/src\"\n"
              "    }\n"
              "  ],\n"
              "  \"remote_access_key\": \"rak\",\n"
              "  \"remote_host\": \"h\",\n"
              "  \"remote_password\": \"{REDACTED}\",\n"
              "  \"remote_user\": \"u\",\n"
              "  \"ssh_private_key\": \"{REDACTED}\",\n"
              "  \"symlink_policy\": \"follow\",\n"
              "  \"tags\": {\n"
              "    \"nested\": {\n"
              "      \"token\": \"{REDACTED}\"\n"
              "    },\n"
              "    \"x\": [\n"
              "      1,\n"
              "      {}\n"
              "    ]\n"
              "  }\n"
              "}");
}

TEST(TransferSpecRedaction, EverySecretIsMaskedAndAbsentOnesStayAbsent) {
    auto s = read_ok(with(R"("remote_password":"rp","token":"tk","content_protection_password":"cpp",)"
                          R"("ssh_private_key":"k","ssh_private_key_passphrase":"kp","cookie":"ck",)"
                          R"("dral_proxy":{"url":"u","username":"n","password":"pp"})"));
    const std::string text = s.redacted_text();
    // The quotes belong to the search text. A bare k would also be found in key names such as
    // token, while "k" matches only a complete string.
    for (const char* secret : {"\"rp\"", "\"tk\"", "\"cpp\"", "\"k\"", "\"kp\"", "\"ck\"", "\"pp\""})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    // An absent secret leaves no masked line, so a reader of the text can tell set from unset.
    EXPECT_EQ(read_ok(with("")).redacted_text().find("token"), std::string::npos);
    // The debug text of a list of specifications.
    const std::vector<te::TransferSpec> two{read_ok(with("")), s};
    // Formatting a list uses the specification's own formatter, so this shows that ordinary
    // formatting gives the masked text too.
    const std::string listed = fmt::format("{}", two);
    EXPECT_EQ(listed, "[" + two[0].redacted_text() + ", " + two[1].redacted_text() + "]");
}

TEST(TransferJsonMembers, WrittenInPlace) {
    auto s = read_ok(with(R"("cipher":"aes")"));
    std::string out;
    // The writer appends to out, and begin() and end() supply the braces. The calls between them
    // add one member each and rely on the shared writer to place the commas.
    foundation::json::ObjectWriter object(out);
    object.begin();
    te::TransferJson::serialize_uuid(object, "id-1");
    te::TransferJson::serialize_transfer_spec(object, s);
    // Settings with nothing set still give a member, with an empty object as its value.
    te::TransferJson::serialize_desktop_settings(object, te::DesktopSpec{});
    object.end();
    EXPECT_EQ(out, R"({"uuid":"id-1","transfer_spec":)" + s.serialize() + R"(,"orvane_desktop_settings":{}})");
}

// Stands in for an output with a size limit. The length is checked before appending, so a refused
// write leaves the text as it was, and a write that reaches the limit exactly is accepted.
struct LimitedSink {
    std::string out;
    std::size_t limit;
    std::expected<void, std::string> write(std::string_view text) {
        if (out.size() + text.size() > limit) return std::unexpected(std::string("response too large"));
        out.append(text);
        return {};
    }
};

TEST(TransferJsonMembers, RefusingSinkStopsAtTheFirstRefusal) {
    auto s = read_ok(with(""));
    LimitedSink roomy{"", 1000};
    // Shared by the calls that build one object: false means that no comma is needed, and the
    // first member written has to set it for the next.
    bool has_members = false;
    ASSERT_TRUE(te::TransferJson::serialize_uuid_rpc(has_members, "id", roomy));
    ASSERT_TRUE(te::TransferJson::serialize_transfer_spec_rpc(has_members, s, roomy));
    EXPECT_EQ(roomy.out, R"("uuid":"id","transfer_spec":)" + s.serialize());

    // The uuid member is 11 characters long, which leaves one free. A comma sent alone would still
    // fit, so the unchanged output below shows that it is not written separately ahead of the
    // refused text.
    LimitedSink tight{"", 12};
    // Has to be cleared for the new object. Left true from the calls above, it would put a comma
    // before uuid.
    has_members = false;
    ASSERT_TRUE(te::TransferJson::serialize_uuid_rpc(has_members, "id", tight));
    auto r = te::TransferJson::serialize_transfer_spec_rpc(has_members, s, tight);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "response too large");
    // What was accepted before the refusal stays in the sink, so a caller that gets an error is
    // left with partial output to deal with.
    EXPECT_EQ(tight.out, R"("uuid":"id")");
}

}  // namespace
