/*
 * Checks how records, plain values and nlohmann values become JSON text, and that the text reads
 * back to the same data. A record goes out by two routes: directly to text in the order its
 * members are listed, or through a nlohmann value, whose objects come out sorted by key. The tests
 * compare exact bytes, so a change in member order, number format or escaping shows up here.
 * Records defined here add member codecs, written nulls and unlisted members. Later tests cover
 * the try_ forms, which return an error and leave the caller's buffer as it was.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>

#include "foundation/json.hpp"
#include "foundation/json_path.hpp"
#include "records.hpp"

namespace json = foundation::json;
using namespace testrec;

namespace {
// Sets three members and leaves the others at their defaults, so a test that adds one member can
// attribute any change in the text to it.
Spec minimal() {
    Spec s;
    s.direction = Direction::Send;
    s.remote_host = "h";
    s.remote_user = "u";
    return s;
}
}  // namespace

TEST(JsonWrite, MinimalSpecWritesRequiredAndDefaultedMembersOnly) {
    EXPECT_EQ(json::write(minimal()),
              R"({"direction":"send","paths":[],"remote_host":"h","remote_user":"u","obfuscate_file_names":false})");
}

// An optional that holds an empty string, 0, false or an empty map is still present, so it must be
// written. Absence alone drops a member, as with the first path, which has no destination. The
// assignments below are in another order than the expected text, because output follows the
// record's member list.
TEST(JsonWrite, PresentEmptyValuesAreWritten) {
    Spec s = minimal();
    s.cipher = "";
    s.dral_port = 0;
    s.lock_target_rate_kbps = false;
    s.paths = {{"a", std::nullopt}, {"b", "c"}};
    s.dral_proxy = DralProxy{"", "", ""};
    s.tags = std::map<std::string, nlohmann::json>{};
    s.resume_policy = ResumePolicy::SparseChecksum;
    EXPECT_EQ(json::write(s),
              R"({"direction":"send","paths":[{"source":"a"},{"source":"b","destination":"c"}],"remote_host":"h",)"
              R"("remote_user":"u","cipher":"","dral_port":0,"dral_proxy":{"url":"","username":"","password":""},)"
              R"("obfuscate_file_names":false,"resume_policy":"sparse_checksum","lock_target_rate_kbps":false,"tags":{}})");
}

TEST(JsonWrite, Escaping) {
    struct C {
        std::string in;
        std::string out;
    };
    for (const auto& c : std::vector<C>{
             {"\t\x01/", R"("\t\u0001/")"},
             {"\"\\", R"("\"\\")"},
             {"\b\f\n\r", R"("\b\f\n\r")"},
             {"\x1f\x7f", "\"\\u001f\x7f\""},
             {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
             {std::string("a\0b", 3), R"("a\u0000b")"},
         }) {
        EXPECT_EQ(json::write(c.in), c.out);
        auto back = json::read<std::string>(c.out);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, c.in);
    }
}

TEST(JsonWrite, Numbers) {
    EXPECT_EQ(json::write(std::uint64_t{18446744073709551615ull}), "18446744073709551615");
    // Written as a subtraction because 9223372036854775808 does not fit a long long, so the
    // minimum cannot be spelled as one negated literal.
    EXPECT_EQ(json::write(std::int64_t{-9223372036854775807LL - 1}), "-9223372036854775808");
    struct C {
        double v;
        const char* text;
        // Null here skips the display_double check for that row.
        const char* shown;
    };
    // The rows sit on both sides of each switch to exponent form: 1e15 is written out in full but
    // 1e16 is not, and 0.00001 is written out but 1e-6 is not. display_double spells out the same
    // values without an exponent. For 2^64 it pads the 17 shortest round-trip digits with zeros,
    // which gives 18446744073709552000.0 and not the exact ...551616.
    for (const auto& c : std::vector<C>{
             {0.0, "0.0", "0.0"},
             {-0.0, "-0.0", "-0.0"},
             {1.0, "1.0", "1.0"},
             {1.5, "1.5", "1.5"},
             {-2.25, "-2.25", "-2.25"},
             {0.1, "0.1", "0.1"},
             {123.456, "123.456", "123.456"},
             {1e15, "1000000000000000.0", "1000000000000000.0"},
             {1e16, "1e16", "10000000000000000.0"},
             {1e20, "1e20", "100000000000000000000.0"},
             {1.5e300, "1.5e300", nullptr},
             {18446744073709551616.0, "1.8446744073709552e19", "18446744073709552000.0"},
             {0.0001, "0.0001", "0.0001"},
             {0.00001, "0.00001", "0.00001"},
             {1e-6, "1e-6", "0.000001"},
             {1.5e-7, "1.5e-7", "0.00000015"},
         }) {
        EXPECT_EQ(json::write(c.v), c.text) << c.v;
        if (c.shown) {
            EXPECT_EQ(json::display_double(c.v), c.shown) << c.v;
        }
        auto back = json::read<double>(json::write(c.v));
        ASSERT_TRUE(back);
        // Negative zero compares equal to zero, so the loss of its sign would be caught by the
        // text comparison above and not by this one.
        EXPECT_EQ(*back, c.v);
    }
    // JSON has no literal for infinity, so null takes its place and the value cannot be recovered
    // from the text.
    EXPECT_EQ(json::write(std::numeric_limits<double>::infinity()), "null");
}

// The default nlohmann object is an ordered map, so sorting applies at every depth: the members of
// dral_proxy and the object under tag "a" are reordered too, while array elements keep their
// places.
TEST(JsonWrite, ValueFormIsSorted) {
    Spec s = minimal();
    s.cipher = "aes";
    s.tags = std::map<std::string, nlohmann::json>{{"z", 1}, {"a", nlohmann::json::parse(R"({"y":1,"b":[true,null]})")}};
    s.dral_proxy = DralProxy{"dnat://x:1", "n", "p"};
    s.paths = {{"s", "d"}};
    nlohmann::json v = json::to_value(s);
    EXPECT_EQ(json::dump(v),
              R"({"cipher":"aes","direction":"send","dral_proxy":{"password":"p","url":"dnat://x:1","username":"n"},)"
              R"("obfuscate_file_names":false,"paths":[{"destination":"d","source":"s"}],"remote_host":"h",)"
              R"("remote_user":"u","tags":{"a":{"b":[true,null],"y":1},"z":1}})");
    // The compact form keeps declaration order; reading either back gives the same record.
    auto a = json::read<Spec>(json::write(s));
    auto b = json::from_value<Spec>(v);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(*a, s);
    EXPECT_EQ(*b, s);
}

// Empty objects and arrays stay on one line at any depth; others put each element on its own line,
// two spaces further in.
TEST(JsonWrite, PrettyTwoSpaces) {
    nlohmann::json v = nlohmann::json::parse(R"({"b":[1,{"x":[]}],"a":{},"c":"t"})");
    EXPECT_EQ(json::pretty(v),
              "{\n"
              "  \"a\": {},\n"
              "  \"b\": [\n"
              "    1,\n"
              "    {\n"
              "      \"x\": []\n"
              "    }\n"
              "  ],\n"
              "  \"c\": \"t\"\n"
              "}");
    EXPECT_EQ(json::pretty(nlohmann::json::object()), "{}");
    // The fraction is kept so that a floating-point 1.0 stays distinguishable from the integer 1.
    EXPECT_EQ(json::pretty(nlohmann::json(1.0)), "1.0");
}

TEST(JsonWrite, RedactedPretty) {
    Spec s = minimal();
    s.dral_proxy = DralProxy{"u", "n", "secret"};
    nlohmann::json v = json::to_value(s);
    // An empty value is replaced as well, so the output does not reveal whether the member was
    // set.
    v["remote_password"] = "";
    v["token"] = "t";
    // The third name does not occur in the value: redaction replaces members that exist and must
    // not add one for a listed name.
    std::string text = json::redacted_pretty(v, {"remote_password", "token", "content_protection_password"});
    EXPECT_NE(text.find("\"remote_password\": \"{REDACTED}\""), std::string::npos);
    EXPECT_NE(text.find("\"token\": \"{REDACTED}\""), std::string::npos);
    EXPECT_EQ(text.find("content_protection_password"), std::string::npos);
    // Names are matched whole: "password" is not in the list, so the nested proxy password stays
    // readable. A caller has to list each name it wants hidden.
    EXPECT_NE(text.find("\"password\": \"secret\""), std::string::npos);
    EXPECT_LT(text.find("\"direction\""), text.find("\"dral_proxy\""));
}

// Unlike Spec, which drops absent optionals, this record writes them as null, in both the text
// form and the value form.
TEST(JsonWrite, NullsWhereTheRecordAsks) {
    Settings s;
    EXPECT_EQ(json::write(s), R"({"theme":"NONE","conf_path":null,"status":null,"id":null})");
    // Other is a present value that is still written as null, so the text cannot tell it from an
    // unset status.
    s.status = PackageStatus::Other;
    EXPECT_EQ(json::write(s), R"({"theme":"NONE","conf_path":null,"status":null,"id":null})");
    EXPECT_EQ(json::dump(json::to_value(s)), R"({"conf_path":null,"id":null,"status":null,"theme":"NONE"})");
}

// The writer appends to the caller's string and places the commas itself. raw_member inserts text
// that is already JSON, so the nested record is not quoted a second time. An empty optional passed
// to member is written as null here.
TEST(JsonWrite, ObjectWriterAppendsMembers) {
    std::string out;
    json::ObjectWriter o(out);
    o.begin();
    o.member("uuid", std::string("x"));
    o.raw_member("transfer_spec", json::write(minimal()));
    o.member("n", std::optional<int>{});
    o.end();
    EXPECT_EQ(out, R"({"uuid":"x","transfer_spec":)" + json::write(minimal()) + R"(,"n":null})");
}

TEST(JsonWrite, RoundTripThroughText) {
    Spec s = minimal();
    s.paths = {{"a\"b", "\t"}, {"a\"b", std::nullopt}};
    s.content_protection = ContentProtection::Encrypt;
    // The largest 64-bit value would become 18446744073709551616 if it went through a double, so
    // equality after the trip shows that it stayed an integer.
    s.dral_port = 18446744073709551615ull;
    s.obfuscate_file_names = true;
    auto back = json::read<Spec>(json::write(s));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, s);
}

// Takes the record itself and not a nlohmann value, which is why "direction" comes before "cipher"
// here while the value form would sort them the other way.
TEST(JsonWrite, PrettyInDeclarationOrder) {
    Spec s = minimal();
    s.paths = {{"a", std::nullopt}};
    s.cipher = "c";
    EXPECT_EQ(json::write_pretty(s),
              "{\n"
              "  \"direction\": \"send\",\n"
              "  \"paths\": [\n"
              "    {\n"
              "      \"source\": \"a\"\n"
              "    }\n"
              "  ],\n"
              "  \"remote_host\": \"h\",\n"
              "  \"remote_user\": \"u\",\n"
              "  \"cipher\": \"c\",\n"
              "  \"obfuscate_file_names\": false\n"
              "}");
    EXPECT_EQ(json::write_pretty(std::vector<Path>{}), "[]");
}

TEST(JsonWrite, UnknownMembersKeptWhereTheRecordSaysSo) {
    const char* text = R"({"recipients":["r"],"note":null,"last":{"status":"idle"},"name":"p","n":[1,2]})";
    auto p = json::read<Package>(text);
    ASSERT_TRUE(p) << p.error().display();
    // The extras are note, last and n. A null one counts as present and is kept, so writing the
    // record back does not lose it.
    EXPECT_EQ(p->extra_fields.size(), 3u);
    EXPECT_TRUE(p->extra_fields.at("note").is_null());
    // Known members come first in declaration order, then the extras sorted by name. The order of
    // the input text is not preserved.
    EXPECT_EQ(json::write(*p), R"({"name":"p","recipients":["r"],"last":{"status":"idle"},"n":[1,2],"note":null})");
    EXPECT_EQ(json::dump(json::to_value(*p)),
              R"({"last":{"status":"idle"},"n":[1,2],"name":"p","note":null,"recipients":["r"]})");
    auto v = json::from_value<Package>(nlohmann::json::parse(text));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->extra_fields, p->extra_fields);
    // Such a record has no array form, and names null as its value reader does.
    auto arr = json::from_value<Package>(nlohmann::json::parse(R"([null,null,[]])"));
    ASSERT_FALSE(arr);
    EXPECT_EQ(arr.error().display(), "invalid type: sequence, expected struct Package");
    // A list given as null is a type error and is not taken as an empty list. Errors from a value
    // carry no line or column, since there is no text to point into.
    auto null_list = json::from_value<Package>(nlohmann::json::parse(R"({"recipients":null})"));
    ASSERT_FALSE(null_list);
    EXPECT_EQ(null_list.error().display(), "invalid type: unit value, expected a sequence");
    // The complaint is about the absent list, not about the null name.
    auto missing = json::from_value<Package>(nlohmann::json::parse(R"({"name":null})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "missing field `recipients`");
}

namespace {
// Combines a path, an optional path and a number with its own codec, so one record reaches each
// way in which writing can be customised or refused.
struct Files {
    std::filesystem::path dir;
    std::optional<std::filesystem::path> conf;
    std::uint64_t count = 0;
};
// Writes the count as text, reads it from text or number.
struct CountAsText {
    // Picks the branch by the kind of the next input value, so "7" and 7 both give 7. The end
    // pointer has to be checked as well as the error code: for "9x" from_chars succeeds with 9 and
    // stops at the x.
    template <class In>
    static void read(In& in, std::uint64_t& out) {
        if (in.kind() == json::Kind::string) {
            std::string s = in.string();
            auto r = std::from_chars(s.data(), s.data() + s.size(), out);
            if (r.ec != std::errc() || r.ptr != s.data() + s.size()) in.invalid_value(json::msg::found_string(s), "a count");
        } else {
            out = in.template integer<std::uint64_t>();
        }
    }
    // The text route uses this function and the value route the one below. Both must give the same
    // string, or the two forms of one record would differ.
    static void write(json::Writer& w, const std::uint64_t& v) { w.string(std::to_string(v)); }
    static nlohmann::json to_value(const std::uint64_t& v) { return std::to_string(v); }
};
}  // namespace
// Connects Files to the JSON code. write_nulls makes an empty conf appear as null, and the codec
// attached to count replaces the number form for that member alone. The order of the tuple is the
// order of the text.
template <>
struct foundation::json::Record<Files> {
    static constexpr std::string_view name = "Files";
    static constexpr json::RecordOptions options{.write_nulls = true};
    static constexpr auto members = std::tuple{
        json::member("dir", &Files::dir),
        json::member("conf", &Files::conf),
        json::member("count", &Files::count).with<CountAsText>(),
    };
};

TEST(JsonWrite, PathsAndMemberCodecs) {
    Files f{"/tmp/d\xc3\xa9", std::nullopt, 7};
    auto text = json::try_write(f);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "{\"dir\":\"/tmp/d\xc3\xa9\",\"conf\":null,\"count\":\"7\"}");
    auto back = json::read<Files>(*text);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(back->dir, f.dir);
    EXPECT_EQ(back->count, 7u);
    // conf is absent from this input and the read still succeeds, so an optional member may be
    // left out even though writing always includes it.
    auto numeric = json::read<Files>(R"({"dir":"x","count":9})");
    ASSERT_TRUE(numeric);
    EXPECT_EQ(numeric->count, 9u);
    // Column 23 is the closing quote of "9x", counted from 1, so the position marks the end of the
    // refused value.
    EXPECT_EQ(json::read<Files>(R"({"dir":"x","count":"9x"})").error().display(),
              "invalid value: string \"9x\", expected a count at line 1 column 23");

    // The byte 0xff cannot occur in UTF-8, so this path has no JSON string form.
    f.conf = std::filesystem::path("bad\xff");
    std::string out = "prefix";
    auto r = json::try_write_to(out, f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "path contains invalid UTF-8 characters");
    // dir comes before conf in the record, so the refusal happens partway through; the buffer must
    // still end up with just the text it had before the call.
    EXPECT_EQ(out, "prefix");
    EXPECT_FALSE(json::try_to_value(f));
}

// write has no way to return an error, so it ends the process with the message instead. Callers
// whose paths may not be UTF-8 need try_write. The suite name ends in DeathTest so that googletest
// runs it ahead of the other suites.
TEST(JsonWriteDeathTest, InfallibleWriterStopsOnARefusedValue) {
    Files f{std::filesystem::path("bad\xff"), std::nullopt, 0};
    EXPECT_DEATH(json::write(f), "path contains invalid UTF-8 characters");
}

TEST(JsonWrite, SizeLimitedBufferRefusesTheFirstWriteBeyondIt) {
    Spec s = minimal();
    const std::string full = json::write(s);
    std::string out = "{\"id\":1,\"spec\":";
    const std::size_t before = out.size();
    // The limit covers the whole buffer, not just the appended part. The prefix has 15 bytes and
    // the record 96, so a limit of 111 fits exactly and 110 is refused.
    ASSERT_TRUE(json::try_write_to(out, s, before + full.size(), "response too large"));
    EXPECT_EQ(out.substr(before), full);
    // Takes the first record off again, so the refused attempt starts from the same buffer.
    out.resize(before);
    auto refused = json::try_write_to(out, s, before + full.size() - 1, "response too large");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "response too large");
    EXPECT_EQ(out.size(), before);
}

namespace {
// A member kept out of the JSON form on purpose is named as such.
struct Cached {
    std::string name;
    int cache = 0;
};
}  // namespace
template <>
struct foundation::json::Record<Cached> {
    static constexpr std::string_view name = "Cached";
    static constexpr auto members = std::tuple{json::member("name", &Cached::name)};
    // Naming the member here declares that it is left out on purpose; it gets no place in the
    // text.
    static constexpr auto unlisted = std::tuple{&Cached::cache};
};

TEST(JsonWrite, UnlistedMemberStaysOutOfTheJsonForm) {
    EXPECT_EQ(json::write(Cached{"a", 5}), R"({"name":"a"})");
    auto back = json::read<Cached>(R"({"name":"b"})");
    ASSERT_TRUE(back);
    // Nothing in the input fills this member, so it keeps its default initialiser.
    EXPECT_EQ(back->cache, 0);
}

// Text kept as it was read (members a record does not know) is laid out like the rest in the
// indented form, and cut like the rest when the text is for a log line.
TEST(JsonWrite, RawTextIsLaidOutLikeTheRestAndCutLikeIt) {
    // The string under "c" holds a comma, braces, a colon, a bracket and an escaped quote, and
    // ends in an escaped backslash. Layout code that did not track strings and escapes would break
    // lines inside it or miss its end. The number -2.5e3 must keep its spelling.
    const std::map<std::string, json::RawJson> members = {
        {"meta", {R"({"a":[1,-2.5e3],"b":{"c":"x\"y,{}: [\\"},"e":{},"f":[],"g":[null,true,{"h":false}]})"}},
        {"n", {"12"}},
        {"s", {R"("text")"}}};
    EXPECT_EQ(json::write(members),
              R"({"meta":{"a":[1,-2.5e3],"b":{"c":"x\"y,{}: [\\"},"e":{},"f":[],"g":[null,true,{"h":false}]},"n":12,"s":"text"})");
    EXPECT_EQ(json::write_pretty(members),
              "{\n"
              "  \"meta\": {\n"
              "    \"a\": [\n"
              "      1,\n"
              "      -2.5e3\n"
              "    ],\n"
              "    \"b\": {\n"
              "      \"c\": \"x\\\"y,{}: [\\\\\"\n"
              "    },\n"
              "    \"e\": {},\n"
              "    \"f\": [],\n"
              "    \"g\": [\n"
              "      null,\n"
              "      true,\n"
              "      {\n"
              "        \"h\": false\n"
              "      }\n"
              "    ]\n"
              "  },\n"
              "  \"n\": 12,\n"
              "  \"s\": \"text\"\n"
              "}");

    // Builds [[0],[1],...,[19999]], which is far longer than the cut once each inner array takes
    // three lines.
    std::string numbers = "[";
    for (int i = 0; i < 20000; ++i) numbers += (i ? ",[" : "[") + std::to_string(i) + "]";
    numbers += "]";
    const std::map<std::string, json::RawJson> long_member = {{"numbers", {numbers}}};
    const std::string whole = json::write_pretty(long_member);
    // The limit applies to the body: 4096 bytes of the full text, then a short marker giving the
    // full size. The extra 64 bytes allowed below leave room for that marker.
    auto cut = json::try_write_pretty_cut(long_member, 4096);
    ASSERT_TRUE(cut);
    ASSERT_LT(cut->size(), 4096u + 64);
    // This also fixes the minimum length: with a shorter body the marker would fall inside the
    // first 4096 bytes and the prefix would no longer match.
    EXPECT_TRUE(whole.starts_with(cut->substr(0, 4096)));
    EXPECT_TRUE(cut->ends_with("\u2026 (" + std::to_string(whole.size()) + " bytes in all)")) << cut->substr(4000);
}
