/*
 * Pins how JSON becomes typed records, down to the wording of errors. Most inputs take two routes:
 * `json::read` works straight on text and reports line and column, while `json::from_value` walks
 * a value that nlohmann has already parsed and has no position to give. Small helpers flatten
 * either outcome into a string, so tables can list both expectations side by side. Where the
 * routes differ, as with repeated members that a parsed value no longer shows, the tables spell
 * out each result.
 */
#include <gtest/gtest.h>

#include "foundation/json.hpp"
#include "records.hpp"

namespace json = foundation::json;
using namespace testrec;

namespace {

// Several tests drop the last character with pop_back() to append more members, so this text must
// end in its closing brace with nothing after it.
constexpr const char* kMinimal =
    R"({"direction":"send","paths":[],"remote_host":"h","remote_user":"u"})";

template <class T>
std::string text_error(std::string_view text) {
    auto r = json::read<T>(text);
    if (r) return "<ok>";
    return r.error().display();
}

// nlohmann's parser throws on malformed text and keeps only the last of repeated members, so this
// helper suits well-formed input and can't show duplicate errors.
template <class T>
std::string value_error(std::string_view text) {
    auto v = nlohmann::json::parse(text);
    auto r = json::from_value<T>(v);
    if (r) return "<ok>";
    return r.error().display();
}

struct ErrorCase {
    const char* input;
    const char* text_error;   // nullptr: reads fine from text
    const char* value_error;  // nullptr: reads fine from a value; "" : not checked (not valid JSON for nlohmann)
};

// A null expectation is turned into `<ok>`, the very string the two helpers return on success, so
// success and failure go through the same comparison.
void check_cases(const std::vector<ErrorCase>& cases, auto text_fn, auto value_fn) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(text_fn(c.input), c.text_error ? c.text_error : "<ok>");
        // The null test has to come first, since building a string_view from a null pointer is
        // undefined.
        if (c.value_error == nullptr || std::string_view(c.value_error) != std::string_view()) {
            EXPECT_EQ(value_fn(c.input), c.value_error ? c.value_error : "<ok>");
        }
    }
}

}  // namespace

TEST(JsonRead, MinimalSpecReadsWithDefaults) {
    auto s = json::read<Spec>(kMinimal);
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(s->direction, Direction::Send);
    EXPECT_TRUE(s->paths.empty());
    EXPECT_EQ(s->remote_host, "h");
    EXPECT_FALSE(s->cipher);
    EXPECT_FALSE(s->obfuscate_file_names);
    EXPECT_FALSE(s->tags);
    auto v = json::from_value<Spec>(nlohmann::json::parse(kMinimal));
    ASSERT_TRUE(v);
    EXPECT_EQ(*s, *v);
}

// `destination` may be null or absent in the object form, but the array form needs both elements:
// `["a",null]` reads and `["a"]` is a length error. With three elements the text route stops at
// the start of the third, column 10, and calls it trailing characters; the value route already
// knows the full length and reports 3.
TEST(JsonRead, PathCases) {
    // A wrong scalar is reported at its last character: the `5` in `{"source":5}` is column 11. A
    // wrong list or object is reported before its bracket is consumed, so `{"source":[1]}` gives
    // column 10 although the bracket is the eleventh character.
    check_cases(
        {
            {R"({"source":"a"})", nullptr, nullptr},
            {R"({"source":"a","destination":null})", nullptr, nullptr},
            {R"({"source":"","mode":[1,{"x":null}]})", nullptr, nullptr},
            {R"({"destination":"x"})", "missing field `source` at line 1 column 19", "missing field `source`"},
            {R"({"source":"a","source":"b"})", "duplicate field `source` at line 1 column 22", ""},
            {R"({"source":5})", "invalid type: integer `5`, expected a string at line 1 column 11",
             "invalid type: integer `5`, expected a string"},
            {R"({"source":null})", "invalid type: null, expected a string at line 1 column 14",
             "invalid type: null, expected a string"},
            {R"({"source":[1]})", "invalid type: sequence, expected a string at line 1 column 10",
             "invalid type: sequence, expected a string"},
            {R"({"source":{}})", "invalid type: map, expected a string at line 1 column 10",
             "invalid type: map, expected a string"},
            {R"({"source":true})", "invalid type: boolean `true`, expected a string at line 1 column 14",
             "invalid type: boolean `true`, expected a string"},
            {R"(["a",null])", nullptr, nullptr},
            {R"(["a"])", "invalid length 1, expected struct Path with 2 elements at line 1 column 5",
             "invalid length 1, expected struct Path with 2 elements"},
            {R"([])", "invalid length 0, expected struct Path with 2 elements at line 1 column 2",
             "invalid length 0, expected struct Path with 2 elements"},
            {R"(["a","b","c"])", "trailing characters at line 1 column 10",
             "invalid length 3, expected fewer elements in array"},
            {R"("x")", "invalid type: string \"x\", expected struct Path at line 1 column 3",
             "invalid type: string \"x\", expected struct Path"},
            {R"(null)", "invalid type: null, expected struct Path at line 1 column 4",
             "invalid type: null, expected struct Path"},
            {R"(12)", "invalid type: integer `12`, expected struct Path at line 1 column 2",
             "invalid type: integer `12`, expected struct Path"},
        },
        text_error<Path>, value_error<Path>);
}

// Only the first missing member is reported, in the order url, username, password, at the closing
// brace of the object. Null doesn't count as missing for a plain string and fails on its type
// instead, while empty strings are accepted.
TEST(JsonRead, ProxyCases) {
    check_cases(
        {
            {R"({})", "missing field `url` at line 1 column 2", "missing field `url`"},
            {R"({"url":"u"})", "missing field `username` at line 1 column 11", "missing field `username`"},
            {R"({"url":"u","username":"n"})", "missing field `password` at line 1 column 26",
             "missing field `password`"},
            {R"({"url":"u","username":"n","password":null})",
             "invalid type: null, expected a string at line 1 column 41", "invalid type: null, expected a string"},
            {R"({"url":"u","url":"v"})", "duplicate field `url` at line 1 column 16", ""},
            {R"(["u","n"])", "invalid length 2, expected struct DralProxy with 3 elements at line 1 column 9",
             "invalid length 2, expected struct DralProxy with 3 elements"},
            {R"(["","",""])", nullptr, nullptr},
            {R"("dnat://x:1")", "invalid type: string \"dnat://x:1\", expected struct DralProxy at line 1 column 12",
             "invalid type: string \"dnat://x:1\", expected struct DralProxy"},
        },
        text_error<DralProxy>, value_error<DralProxy>);
}

// `resume` and `resume_policy` fill the same member, so giving both is a duplicate even if the
// first is null. Both routes see this because the two keys differ. The same key twice, as with
// `cipher`, is an error only in text, because the parsed value has already dropped the first one.
TEST(JsonRead, SpecMemberCases) {
    // Swaps the closing brace for a comma, the extra members and a new brace, so `extra` must be
    // complete members without a leading comma.
    auto with = [](std::string extra) {
        std::string s = kMinimal;
        s.pop_back();
        return s + "," + extra + "}";
    };
    // An empty `text_msg` means success, but success on the value route has to be written as `ok`:
    // `=` would copy the empty string and be taken for an expected error.
    struct C {
        std::string extra;
        std::string text_msg;   // without position; empty = ok
        std::string value_msg;  // "=" same as text; "ok" ok
    };
    // 18446744073709551615 is the largest u64; one more no longer fits an integer, is read as
    // floating point and so fails on its type. The cases for `paths` and `remote_host` repeat
    // members already present in the minimal text: the text route refuses the repetition, while
    // the value route judges just the later value, so null fails as a sequence and the empty
    // string passes.
    std::vector<C> cases = {
        {R"("dral_port":70000)", "", "ok"},
        {R"("dral_port":null)", "", "ok"},
        {R"("dral_port":-1)", "invalid value: integer `-1`, expected u64", "="},
        {R"("dral_port":22.0)", "invalid type: floating point `22.0`, expected u64", "="},
        {R"("dral_port":18446744073709551615)", "", "ok"},
        {R"("dral_port":18446744073709551616)",
         "invalid type: floating point `18446744073709552000.0`, expected u64", "="},
        {R"("dral_port":-0)", "invalid type: floating point `-0.0`, expected u64",
         "ok"},  // the in-memory value has no negative zero integer
        {R"("dral_port":1e3)", "invalid type: floating point `1000.0`, expected u64", "="},
        {R"("dral_port":"5")", "invalid type: string \"5\", expected u64", "="},
        {R"("lock_target_rate_kbps":100)", "invalid type: integer `100`, expected a boolean", "="},
        {R"("lock_target_rate":true)", "", "ok"},
        {R"("obfuscate_file_names":null)", "invalid type: null, expected a boolean", "="},
        {R"("obfuscate_file_names":"true")", "invalid type: string \"true\", expected a boolean", "="},
        {R"("content_protection":"ENCRYPT")", "unknown variant `ENCRYPT`, expected `decrypt` or `encrypt`", "="},
        {R"("content_protection":{"encrypt":null})", "", "ok"},
        {R"("content_protection":{"encrypt":1})", "invalid type: integer `1`, expected unit", "="},
        {R"("content_protection":{})", "expected value", "invalid value: map, expected map with a single key"},
        {R"("content_protection":{"encrypt":null,"decrypt":null})", "expected value",
         "invalid value: map, expected map with a single key"},
        {R"("content_protection":5)", "expected value", "invalid type: integer `5`, expected string or map"},
        {R"("content_protection":null)", "", "ok"},
        {R"("resume_policy":"x")",
         "unknown variant `x`, expected one of `none`, `attributes`, `sparse_checksum`, `full_checksum`", "="},
        {R"("resume":"none","resume_policy":"none")", "duplicate field `resume_policy`", "="},
        {R"("resume_policy":"none","resume":"none")", "duplicate field `resume_policy`", "="},
        {R"("resume":null,"resume_policy":"none")", "duplicate field `resume_policy`", "="},
        {R"("cipher":null,"cipher":"x")", "duplicate field `cipher`", "ok"},
        {R"("tags":"x")", "invalid type: string \"x\", expected a map", "="},
        {R"("tags":{})", "", "ok"},
        {R"("paths":null)", "duplicate field `paths`", "invalid type: null, expected a sequence"},
        {R"("Direction":5)", "", "ok"},
        {R"("remote_host":"")", "duplicate field `remote_host`", "ok"},
    };
    for (const auto& c : cases) {
        std::string text = with(c.extra);
        SCOPED_TRACE(text);
        auto t = json::read<Spec>(text);
        if (c.text_msg.empty()) {
            EXPECT_TRUE(t) << t.error().display();
        } else {
            ASSERT_FALSE(t);
            // The message leaves the position out, which keeps columns out of this table; the next
            // check only asks that there is one.
            EXPECT_EQ(t.error().message(), c.text_msg);
            EXPECT_TRUE(t.error().has_position());
        }
        auto v = json::from_value<Spec>(nlohmann::json::parse(text));
        std::string expected_value = c.value_msg == "=" ? c.text_msg : c.value_msg;
        if (expected_value == "ok") {
            EXPECT_TRUE(v) << v.error().display();
        } else {
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error().display(), expected_value);
        }
    }
}

// When several members are missing, declaration order decides which is named: the first input
// lacks both `direction` and `paths`, and `direction` is reported.
TEST(JsonRead, SpecRequiredMembersInDeclarationOrder) {
    EXPECT_EQ(value_error<Spec>(R"({"remote_host":"h","remote_user":"u"})"), "missing field `direction`");
    EXPECT_EQ(value_error<Spec>(R"({"direction":"send","paths":[],"remote_host":"h"})"),
              "missing field `remote_user`");
    EXPECT_EQ(value_error<Spec>(R"({"direction":null,"paths":[],"remote_host":"h","remote_user":"u"})"),
              "invalid type: null, expected string or map");
    // For a null enumeration the routes word the error differently. The text route finds no string
    // or object to start from and stops at the `n` of null, column 14.
    EXPECT_EQ(text_error<Spec>(R"({"direction":null,"paths":[],"remote_host":"h","remote_user":"u"})"),
              "expected value at line 1 column 14");
    EXPECT_EQ(value_error<Spec>(R"({"direction":"send","paths":null,"remote_host":"h","remote_user":"u"})"),
              "invalid type: null, expected a sequence");
    EXPECT_EQ(value_error<Spec>(R"({"direction":"send","paths":"p","remote_host":"h","remote_user":"u"})"),
              "invalid type: string \"p\", expected a sequence");
    // A key in another letter case is unknown, and so the member stays missing.
    EXPECT_EQ(value_error<Spec>(R"({"Direction":"send","paths":[],"remote_host":"h","remote_user":"u"})"),
              "missing field `direction`");
}

TEST(JsonRead, SpecArrayForm) {
    // 12 members; member 8 has a default, so an array that ends right before it fails one later.
    std::string full = R"(["send",[["a",null]],"h","u",null,null,null,null,true,"none",null,{"k":[1]}])";
    auto s = json::read<Spec>(full);
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_TRUE(s->obfuscate_file_names);
    EXPECT_EQ(s->paths, (std::vector<Path>{{"a", std::nullopt}}));
    EXPECT_EQ(s->resume_policy, ResumePolicy::None);
    auto v = json::from_value<Spec>(nlohmann::json::parse(full));
    ASSERT_TRUE(v);
    EXPECT_EQ(*s, *v);

    // Counting from zero, eight elements fill members 0 to 7. Member 8 then takes its default, so
    // member 9 is the first without a value and the reported length is 9, not 8.
    EXPECT_EQ(text_error<Spec>(R"(["send",[],"h","u",null,null,null,null])"),
              "invalid length 9, expected struct Spec with 12 elements at line 1 column 39");
    EXPECT_EQ(value_error<Spec>(R"(["send",[],"h","u",null,null,null,null])"),
              "invalid length 9, expected struct Spec with 12 elements");
    // With seven elements, member 7 is the first one missing. It has no default in the array form,
    // so the length is reported as it is.
    EXPECT_EQ(value_error<Spec>(R"(["send",[],"h","u",null,null,null])"),
              "invalid length 7, expected struct Spec with 12 elements");
    // The default stands in only for an absent element; an explicit null at member 8 is still
    // checked as a boolean.
    EXPECT_EQ(value_error<Spec>(R"(["send",[],"h","u",null,null,null,null,null])"),
              "invalid type: null, expected a boolean");
    // Thirteen elements for twelve members: the value route reports the whole length, while the
    // text route stops once the twelfth is read and more follows. A comma with nothing after it
    // gets its own error.
    std::string longer = R"(["send",[],"h","u",null,null,null,null,true,null,null,null,5])";
    EXPECT_EQ(value_error<Spec>(longer), "invalid length 13, expected fewer elements in array");
    EXPECT_EQ(text_error<Spec>(longer), "trailing characters at line 1 column 60");
    EXPECT_EQ(text_error<Spec>(R"(["send",[],"h","u",null,null,null,null,true,null,null,null,])"),
              "trailing comma at line 1 column 60");
}

// Repeated keys are refused for declared members of a record but allowed inside a free-form map
// such as `tags`, where `a` ends up as 3.
TEST(JsonRead, DuplicatesInTextButLastWinsInMaps) {
    std::string text = kMinimal;
    text.pop_back();
    text += R"(,"tags":{"a":1,"b":{"y":2,"x":[null,true]},"a":3}})";
    auto s = json::read<Spec>(text);
    ASSERT_TRUE(s) << s.error().display();
    ASSERT_TRUE(s->tags);
    EXPECT_EQ(s->tags->at("a"), 3);
    // Key order doesn't affect this comparison, because nlohmann::json keeps object keys sorted by
    // default.
    EXPECT_EQ(s->tags->at("b"), nlohmann::json::parse(R"({"x":[null,true],"y":2})"));
}

// A repeated key overwrites the value in place: `A` stays first but holds 3, and writing the map
// gives that same order.
TEST(JsonRead, OrderedMapKeepsFirstPositionWithLastValue) {
    auto m = json::read<json::OrderedMap<int>>(R"({"A":1,"B":2,"A":3})");
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size(), 2u);
    EXPECT_EQ(m->entries[0], (std::pair<std::string, int>{"A", 3}));
    EXPECT_EQ(m->entries[1], (std::pair<std::string, int>{"B", 2}));
    EXPECT_EQ(json::write(*m), R"({"A":3,"B":2})");
    // A wrong container at the root is reported before any character is consumed, hence column 0.
    EXPECT_EQ(text_error<json::OrderedMap<int>>("[]"), "invalid type: sequence, expected a map at line 1 column 0");
    EXPECT_EQ(value_error<json::OrderedMap<int>>("null"), "invalid type: null, expected a map");
}

// A whole number outside the range is an invalid value, while a fraction is an invalid type.
// 9223372036854775808 is one above the largest i64, yet its negative is the smallest i64 and
// reads. Whole numbers are accepted where a floating-point member is expected.
TEST(JsonRead, IntegerWidths) {
    check_cases(
        {
            {R"({"signed_value":-1,"small":5})", nullptr, nullptr},
            {R"({"signed_value":9223372036854775808,"small":5})",
             "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 35",
             "invalid value: integer `9223372036854775808`, expected i64"},
            {R"({"signed_value":-9223372036854775808,"small":5})", nullptr, nullptr},
            {R"({"signed_value":1.5,"small":5})",
             "invalid type: floating point `1.5`, expected i64 at line 1 column 19",
             "invalid type: floating point `1.5`, expected i64"},
            {R"({"signed_value":1,"small":70000})",
             "invalid value: integer `70000`, expected u16 at line 1 column 31",
             "invalid value: integer `70000`, expected u16"},
            {R"({"signed_value":1,"small":-3})", "invalid value: integer `-3`, expected u16 at line 1 column 28",
             "invalid value: integer `-3`, expected u16"},
            {R"({"signed_value":1,"small":1,"interval":-5})",
             "invalid value: integer `-5`, expected u64 at line 1 column 41",
             "invalid value: integer `-5`, expected u64"},
            {R"({"signed_value":1,"small":1,"ratio":3})", nullptr, nullptr},
            {R"({"signed_value":1,"small":1,"ratio":"x"})",
             "invalid type: string \"x\", expected f64 at line 1 column 39",
             "invalid type: string \"x\", expected f64"},
        },
        text_error<Counts>, value_error<Counts>);
}

// `small` is held to 1 through 100 and `interval` to 30 through 604800, with 900 when it is
// absent. Clamping follows the type check, so it rescues 101 but not 70000, which doesn't fit u16
// and is an error in the integer test above.
TEST(JsonRead, ClampsAndDefaultsAfterReading) {
    struct C {
        const char* text;
        std::uint16_t small;
        std::uint64_t interval;
    };
    for (const auto& c : std::vector<C>{
             {R"({"signed_value":0,"small":0})", 1, 900},
             {R"({"signed_value":0,"small":101,"interval":5})", 100, 30},
             {R"({"signed_value":0,"small":50,"interval":999999999})", 50, 604800},
             {R"({"signed_value":0,"small":100,"interval":30})", 100, 30},
         }) {
        SCOPED_TRACE(c.text);
        auto r = json::read<Counts>(c.text);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->small, c.small);
        EXPECT_EQ(r->interval, c.interval);
        // The adjustment must happen on the value route as well, or the two results would differ.
        auto v = json::from_value<Counts>(nlohmann::json::parse(c.text));
        ASSERT_TRUE(v);
        EXPECT_EQ(*r, *v);
    }
}

// The text error points at the closing quote of the unknown key, column 12, before its value is
// read. This record also refuses the array form, which the other records here accept.
TEST(JsonRead, UnknownMembersRefusedWhenTheRecordSaysSo) {
    EXPECT_EQ(text_error<Strict>(R"({"a":"x","c":1})"),
              "unknown field `c`, expected `a` or `b` at line 1 column 12");
    EXPECT_EQ(value_error<Strict>(R"({"a":"x","c":1})"), "unknown field `c`, expected `a` or `b`");
    EXPECT_EQ(value_error<Strict>(R"(["x",null])"), "invalid type: sequence, expected struct Strict");
}

TEST(JsonRead, SingleMemberArrayForm) {
    auto r = json::read<SessionStat>("[12]");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->pre_transfer_bytes, 12u);
    EXPECT_EQ(value_error<SessionStat>("[]"), "invalid length 0, expected struct SessionStat with 1 element");
    // One bad entry fails the whole map. The plain `from_value` doesn't say which key was at
    // fault, so the message is the same as for the bare list.
    auto m = json::from_value<std::map<std::string, SessionStat>>(nlohmann::json::parse(R"({"a":[12],"b":[]})"));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().display(), "invalid length 0, expected struct SessionStat with 1 element");
}

// An unknown or empty theme falls back to System, but only for strings; a number is still a type
// error. `status` is stricter: null leaves it unset, while an unmatched name fails without being
// quoted in the message.
TEST(JsonRead, LenientAndUntaggedEnumerations) {
    struct C {
        const char* text;
        Theme theme;
    };
    for (const auto& c : std::vector<C>{{R"({"theme":"dark"})", Theme::Dark},
                                         {R"({"theme":"Light"})", Theme::Light},
                                         {R"({"theme":""})", Theme::System},
                                         {R"({"theme":"purple"})", Theme::System}}) {
        auto r = json::read<Settings>(c.text);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->theme, c.theme);
    }
    EXPECT_EQ(value_error<Settings>(R"({"theme":1})"), "invalid type: integer `1`, expected a string");

    auto ok = json::read<Settings>(R"({"theme":"","status":"sent"})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, PackageStatus::Sent);
    auto none = json::read<Settings>(R"({"theme":"","status":null})");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->status);
    EXPECT_EQ(text_error<Settings>(R"({"theme":"","status":"archived"})"),
              "data did not match any variant of untagged enum PackageStatus at line 1 column 31");
    // The object form with a null payload, accepted for `content_protection`, matches no variant
    // here.
    EXPECT_EQ(value_error<Settings>(R"({"theme":"","status":{"sent":null}})"),
              "data did not match any variant of untagged enum PackageStatus");
}

// Plain hex, upper case, braces and the urn prefix must all give the same id, which is written
// back in lower case with hyphens.
TEST(JsonRead, UuidMembers) {
    const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    for (std::string form : {std::string("67e5504410b1426f9247bb680e5fe0c8"), std::string("67E55044-10B1-426F-9247-BB680E5FE0C8"),
                             "{" + canonical + "}", "urn:uuid:" + canonical}) {
        SCOPED_TRACE(form);
        auto r = json::read<Settings>(R"({"theme":"","id":")" + form + "\"}");
        ASSERT_TRUE(r) << r.error().display();
        ASSERT_TRUE(r->id);
        EXPECT_EQ(r->id->to_string(), canonical);
        // The empty theme was read as System, which is written as `NONE`, so text doesn't survive
        // a round trip unchanged. Unset members are written as null rather than left out.
        EXPECT_EQ(json::write(*r), R"({"theme":"NONE","conf_path":null,"status":null,"id":")" + canonical + "\"}");
    }
    auto bad = json::read<Settings>(R"({"theme":"","id":"xyz"})");
    ASSERT_FALSE(bad);
    // Only the start of the message is fixed, so the detail after it may change.
    EXPECT_TRUE(bad.error().message().starts_with("UUID parsing failed: ")) << bad.error().message();
    EXPECT_EQ(value_error<Settings>(R"({"theme":"","id":5})"), "invalid type: integer `5`, expected a UUID string");
}

TEST(JsonRead, SyntaxErrors) {
    struct C {
        const char* text;
        const char* error;
    };
    for (const auto& c : std::vector<C>{
             {"", "EOF while parsing a value at line 1 column 0"},
             {"   ", "EOF while parsing a value at line 1 column 3"},
             {R"({"source":"a"} x)", "trailing characters at line 1 column 16"},
             {R"({"source":"a")", "EOF while parsing an object at line 1 column 13"},
             {R"({"source" "a"})", "expected `:` at line 1 column 11"},
             {R"({"source":"a" "destination":null})", "expected `,` or `}` at line 1 column 15"},
             {R"({"source":"a",})", "trailing comma at line 1 column 15"},
             {R"({source:"a"})", "key must be a string at line 1 column 2"},
             {R"({"source":"a\q"})", "invalid escape at line 1 column 14"},
             {R"({"source":"a)", "EOF while parsing a string at line 1 column 12"},
             {"{\"source\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
             {R"({"source":"a","x":01})", "invalid number at line 1 column 20"},
             {R"({"source":"a","x":1.})", "invalid number at line 1 column 21"},
             {R"({"source":"a","x":-})", "invalid number at line 1 column 20"},
             {R"({"source":"a","x":tru})", "expected ident at line 1 column 22"},
             {R"({"source":"a","x":[1 2]})", "expected `,` or `]` at line 1 column 22"},
             {"{\n  \"destination\": \"x\"\n}", "missing field `source` at line 3 column 1"},
             {"{\n  \"source\": 7\n}", "invalid type: integer `7`, expected a string at line 2 column 13"},
         }) {
        EXPECT_EQ(text_error<Path>(c.text), c.error) << c.text;
    }
}

TEST(JsonRead, NestingLimit) {
    // Builds n opening brackets followed by n closing ones, so the depth is exactly n and the
    // limit is hit at the bracket of that number.
    auto nested = [](int n) { return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'); };
    EXPECT_TRUE(json::parse(nested(127)));
    auto deep = json::parse(nested(128));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().display(), "recursion limit exceeded at line 1 column 128");
    // A record counts as one level as well.
    std::string spec = kMinimal;
    spec.pop_back();
    auto at = [&](int n) {
        // The two closing braces end `tags` and then the record.
        std::string s = spec + ",\"tags\":{\"k\":" + nested(n) + "}}";
        return json::read<Spec>(s);
    };
    // The record and the `tags` map take one level each, so 125 lists reach the permitted 127 and
    // 126 lists reach 128, which fails.
    EXPECT_TRUE(at(125));
    EXPECT_FALSE(at(126));
    EXPECT_EQ(at(126).error().message(), "recursion limit exceeded");
}

TEST(JsonRead, StringsAndEscapes) {
    auto r = json::read<Path>(R"({"source":"a\"b\\c\/d\b\f\n\r\t\u00e9\ud83d\ude00"})");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->source, "a\"b\\c/d\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
    // An ordinary literal is used so that the text holds a raw 0xFF byte, which can't occur in
    // UTF-8.
    auto bad = json::read<Path>("{\"source\":\"\xff\"}");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid unicode code point");
    auto key_escaped = json::read<Path>(R"({"sour\u0063e":"x"})");
    ASSERT_TRUE(key_escaped);
    EXPECT_EQ(key_escaped->source, "x");
}

// The later `a` replaces the earlier one whole, even with a different type. Numbers keep their
// kind, and the largest u64 must come through exactly, which a double couldn't hold.
TEST(JsonRead, ParseToValueKeepsLastDuplicate) {
    auto v = json::parse(R"({"a":1,"b":[1.5,-2,18446744073709551615],"a":{"z":null}})");
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["a"], nlohmann::json::parse(R"({"z":null})"));
    EXPECT_TRUE((*v)["b"][0].is_number_float());
    EXPECT_TRUE((*v)["b"][1].is_number_integer());
    EXPECT_EQ((*v)["b"][2].get<std::uint64_t>(), 18446744073709551615ull);
}

TEST(JsonRead, ErrorConvertsToSharedError) {
    auto r = json::read<Path>("{}");
    ASSERT_FALSE(r);
    // On conversion the position becomes part of the message, whereas the message of the JSON
    // error itself leaves it out.
    foundation::Error e = r.error();
    EXPECT_EQ(e.message(), "missing field `source` at line 1 column 2");
    // A JSON error can also be the cause beneath a new message; the long form prints it indented
    // under the outer one.
    auto wrapped = foundation::Error("Failed to read file: x", r.error());
    EXPECT_EQ(wrapped.long_form(), "Failed to read file: x\n\nCaused by:\n    missing field `source` at line 1 column 2");
}

TEST(JsonRead, SyntaxErrorsInValuesAndSkippedMembers) {
    struct C {
        const char* text;
        const char* error;
    };
    // Each text is read both as a generic value and as an unknown member of a record (the first three
    // only as a value: inside a record they are followed by more text).
    for (const auto& c : std::vector<C>{
             {"[1,", "EOF while parsing a value"},
             {"[1", "EOF while parsing a list"},
             {"[1,]", "trailing comma"},
             {"{\"a\":1,}", "trailing comma"},
             {"{\"a\" 1}", "expected `:`"},
             {"{\"a\":1 \"b\":2}", "expected `,` or `}`"},
             {"{1:2}", "key must be a string"},
             {"[nul]", "expected ident"},
             {"[1.5e]", "invalid number"},
             {"[\"\\u12\"]", "invalid escape"},
             {"[\"\\ud800\"]", "unexpected end of hex escape"},
             {"[@]", "expected value"},
             {"1e999", "number out of range"},
         }) {
        SCOPED_TRACE(c.text);
        auto v = json::parse(c.text);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().message(), c.error);
        EXPECT_TRUE(v.error().has_position());
        if (std::string_view(c.text).starts_with("[1")) continue;
        // Path ignores unknown members, but their values still get the full syntax check, down to
        // a number too large for a double. Columns shift inside the record, so only messages are
        // compared.
        std::string in_record = std::string(R"({"source":"a","unknown":)") + c.text + "}";
        auto r = json::read<Path>(in_record);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
    }
}

// Each element picks its own form, so an object and an array can stand in one list. The second
// `{}` fails at its closing brace, column 18, counted from the start of the whole text rather than
// of the element.
TEST(JsonRead, ListsOfRecords) {
    auto list = json::read<std::vector<Path>>(R"([{"source":"a"},["b","c"]])");
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (std::vector<Path>{{"a", std::nullopt}, {"b", "c"}}));
    EXPECT_EQ(text_error<std::vector<Path>>(R"({"source":"a"})"), "invalid type: map, expected a sequence at line 1 column 0");
    EXPECT_EQ(text_error<std::vector<Path>>(R"([{"source":"a"},{}])"), "missing field `source` at line 1 column 18");
    EXPECT_TRUE(json::read<std::vector<Path>>("[]"));
}
