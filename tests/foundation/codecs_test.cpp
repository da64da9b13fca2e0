/*
 * Checks the text forms the foundation library reads and writes: UUIDs, base64, JSON5, error
 * chains and debug renderings. The codecs are tested both ways, with accepted input compared to
 * exact values and malformed input refused. The error and debug tests compare whole strings, so a
 * change of punctuation or spacing in a rendering fails them. Account and Wrapper exist only here,
 * to show how a type gets its rendering through a specialisation.
 */
#include <gtest/gtest.h>

#include "foundation/base64.hpp"
#include "foundation/debug.hpp"
#include "foundation/error.hpp"
#include "foundation/json5.hpp"
#include "foundation/uuid.hpp"
#include "records.hpp"

using foundation::Uuid;
namespace b64 = foundation::base64;
namespace debug = foundation::debug;
using namespace testrec;

TEST(Uuid, ParsesEveryTextForm) {
    const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    // Upper case, missing hyphens, braces and the urn prefix are accepted on input, and each form
    // comes back as lower case with hyphens.
    for (const std::string& form : {canonical, std::string("67e5504410b1426f9247bb680e5fe0c8"),
                                    std::string("67E55044-10B1-426F-9247-BB680E5FE0C8"), "{" + canonical + "}",
                                    "urn:uuid:" + canonical, std::string("{67e5504410b1426f9247bb680e5fe0c8}")}) {
        auto u = Uuid::parse(form);
        ASSERT_TRUE(u) << form << ": " << u.error();
        EXPECT_EQ(u->to_string(), canonical);
    }
    auto u = *Uuid::parse(canonical);
    EXPECT_EQ(u.simple(), "67e5504410b1426f9247bb680e5fe0c8");
    EXPECT_EQ(u.urn(), "urn:uuid:" + canonical);
    EXPECT_EQ(u.braced(), "{" + canonical + "}");
}

TEST(Uuid, RefusesMalformedText) {
    // In order: empty, not hexadecimal, a digit short, wrong separators, a letter past f, the urn
    // prefix before a form without hyphens, and a brace left open.
    for (const char* bad : {"", "xyz", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044_10b1_426f_9247_bb680e5fe0c8",
                            "67e55044-10b1-426f-9247-bb680e5fe0cg", "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
                            "{67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
    }
}

TEST(Uuid, NewV4IsVersion4AndDistinct) {
    auto a = Uuid::new_v4();
    auto b = Uuid::new_v4();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.version(), 4u);
    // Index 14 is the first digit of the third group: 8 digits, a hyphen, 4 digits and a hyphen
    // come before it.
    EXPECT_EQ(a.to_string()[14], '4');
    EXPECT_EQ(a.to_string().size(), 36u);
}

TEST(Base64, StandardPaddedVectors) {
    struct C {
        const char* plain;
        const char* encoded;
    };
    // The lengths cover the three cases of padding: two signs, one and none. The bytes fb ff split
    // into the six-bit values 62, 63 and 60, which reaches the two characters "+" and "/" that
    // letters and digits do not cover.
    for (const auto& c : std::vector<C>{{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                                        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="}}) {
        EXPECT_EQ(b64::encode(std::string_view(c.plain)), c.encoded);
        auto d = b64::decode(c.encoded);
        ASSERT_TRUE(d) << c.encoded;
        EXPECT_EQ(std::string(d->begin(), d->end()), c.plain);
    }
}

TEST(Base64, StrictDecoding) {
    // "Zh==" has the right shape but is refused for its unused bits: "h" is 33, binary 100001, and
    // its last four bits belong to no byte. Accepting it would give "f" a second spelling beside
    // "Zg==". A line break, the URL alphabet's "-" and data after the padding are refused as well.
    for (const char* bad : {"Zg", "Zg=", "Zh==", "Z===", "Zm9v\n", "Zm-v", "Zg==Zg==", "=Zg="}) {
        EXPECT_FALSE(b64::decode(bad)) << bad;
    }
    // Unpadded: no "=", unused bits zero, length mod 4 never 1.
    EXPECT_EQ(b64::encode(std::string_view("fo"), b64::Padding::unpadded), "Zm8");
    EXPECT_TRUE(b64::decode("Zm8", b64::Padding::unpadded));
    EXPECT_FALSE(b64::decode("Zm8=", b64::Padding::unpadded));
    // "9" is 61, binary 111101, and its last two bits are unused but not zero; the "8" of "Zm8" is
    // 60, binary 111100.
    EXPECT_FALSE(b64::decode("Zm9", b64::Padding::unpadded));
    // A fifth character carries six bits, too few for another byte.
    EXPECT_FALSE(b64::decode("Zm9vY", b64::Padding::unpadded));
    std::string key(32, '\x07');
    std::string text = b64::encode(std::string_view(key), b64::Padding::unpadded);
    // 32 bytes are 256 bits, and 256 / 6 rounded up is 43 characters.
    EXPECT_EQ(text.size(), 43u);
    auto back = b64::decode(text, b64::Padding::unpadded);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), key);
    // 52428800 bytes make 17476267 groups of three, the last one incomplete, and each becomes 4
    // characters.
    EXPECT_EQ(b64::encoded_length(52428800), 69905068u);
}

TEST(Json5, ReadsTheExtendedSyntax) {
    // The raw string hands the backslashes to the parser untouched, so the escapes and the
    // continued line are resolved there and not by the C++ compiler.
    auto v = foundation::json5::parse(R"(
        // the administrator's file
        {
          defaults: { settings: { theme: 'DARK', max: 0x10, ratio: .5, big: +1e3, }, },
          "enforced": /* none yet */ {},
          list: [1, 2, 3,],
          text: 'it\'s "quoted" \x41\u00e9 \
continued',
          inf: Infinity, neg: -0x1F, $id_1: null,
          dup: 1, dup: 2,
        }
    )");
    ASSERT_TRUE(v) << v.error().display();
    EXPECT_EQ((*v)["defaults"]["settings"]["theme"], "DARK");
    EXPECT_EQ((*v)["defaults"]["settings"]["max"], 16);
    EXPECT_EQ((*v)["defaults"]["settings"]["ratio"], 0.5);
    EXPECT_EQ((*v)["defaults"]["settings"]["big"], 1000.0);
    EXPECT_TRUE((*v)["enforced"].is_object());
    EXPECT_EQ((*v)["list"], nlohmann::json::parse("[1,2,3]"));
    EXPECT_EQ((*v)["text"], "it's \"quoted\" A\xc3\xa9 continued");
    EXPECT_TRUE(std::isinf((*v)["inf"].get<double>()));
    EXPECT_EQ((*v)["neg"], -31);
    EXPECT_TRUE((*v)["$id_1"].is_null());
    // A repeated key is no error; the later value wins.
    EXPECT_EQ((*v)["dup"], 2);
}

TEST(Json5, RefusesBrokenText) {
    // Among these, "[1,,2]" and "[,]" show that a comma needs a value before it, though one
    // trailing comma is allowed; "{1:2}" that a number is no key; "01" that a leading zero is
    // refused.
    for (const char* bad : {"", "{", "{a:1", "{a 1}", "[1,,2]", "{'a':1}}", "/* open", "'line\nbreak'", "01", "{1:2}",
                            "[,]", "tru"}) {
        auto v = foundation::json5::parse(bad);
        EXPECT_FALSE(v) << bad;
        // EXPECT_FALSE does not end the test, so error() is asked for only when there is one.
        if (!v) {
            EXPECT_TRUE(v.error().has_position());
        }
    }
    auto e = foundation::json5::parse("{\n  a: 1,\n  b: ?\n}");
    ASSERT_FALSE(e);
    // Lines and columns count from 1: in "  b: ?" the question mark is the sixth character.
    EXPECT_EQ(e.error().line(), 3u);
    EXPECT_EQ(e.error().column(), 6u);
}

TEST(ErrorChain, DisplayAndLongForms) {
    foundation::Error root("connection refused");
    // context() returns a new error around the old one, so root and mid can still be rendered by
    // themselves below.
    auto mid = root.context("error sending request");
    auto top = mid.context("Failed to build packages request");
    EXPECT_EQ(top.display(), "Failed to build packages request");
    // Causes are numbered from 0 only when there are several; the single cause of mid stands
    // without a number.
    EXPECT_EQ(top.long_form(),
              "Failed to build packages request\n\nCaused by:\n    0: error sending request\n    1: connection refused");
    EXPECT_EQ(mid.long_form(), "error sending request\n\nCaused by:\n    connection refused");
    EXPECT_EQ(root.long_form(), "connection refused");
    EXPECT_EQ(top.alternate(), "Failed to build packages request: error sending request: connection refused");
    EXPECT_EQ(top.long_form_tabbed(),
              "Failed to build packages request\n\nCaused by:\n\terror sending request\nCaused by:\n\tconnection refused");
    EXPECT_EQ(top.root_cause().message(), "connection refused");
    EXPECT_EQ(top.chain().size(), 3u);
}

namespace {
struct Wrapper {
    std::uint64_t value;
};
struct Account {
    std::string name;
    std::optional<std::string> password;
    std::vector<Wrapper> limits;
};
}  // namespace
// Explicit specialisations must be declared before the first use that would instantiate the
// template for these types, so both stand ahead of the test.
template <>
struct foundation::debug::Debug<Wrapper> {
    // The printed name is given here and need not match the C++ type's name.
    static void render(std::string& out, const Wrapper& w) { debug::tuple(out, "PackageCheckIntervalSettings", w.value); }
};
template <>
struct foundation::debug::Fields<Account> {
    // The name and the order of the tuple decide the rendering. A field marked secret shows
    // whether it is set but not its value: Some("<redacted>") or None.
    static constexpr std::string_view name = "Account";
    static constexpr auto fields = std::tuple{
        debug::field("name", &Account::name),
        debug::secret("password", &Account::password),
        debug::field("limits", &Account::limits),
    };
};

TEST(Debug, Renderings) {
    Path p{"a\"b", std::nullopt};
    EXPECT_EQ(debug::to_string(p), R"(Path { source: "a\"b", destination: None })");
    p.destination = "x";
    EXPECT_EQ(debug::to_string(p), R"(Path { source: "a\"b", destination: Some("x") })");
    Spec s;
    s.remote_host = "h";
    s.content_protection = ContentProtection::Encrypt;
    std::string text = debug::to_string(s);
    // Only the beginning is compared, so fields rendered after content_protection are not checked
    // here.
    EXPECT_TRUE(text.starts_with(R"(Spec { direction: Send, paths: [], remote_host: "h", remote_user: "", cipher: None, )"
                                 R"(content_protection: Some(Encrypt), )"))
        << text;
    Account a{"n", "secret", {{900}}};
    EXPECT_EQ(debug::to_string(a),
              R"(Account { name: "n", password: Some("<redacted>"), limits: [PackageCheckIntervalSettings(900)] })");
    a.password.reset();
    EXPECT_EQ(debug::to_string(a), R"(Account { name: "n", password: None, limits: [PackageCheckIntervalSettings(900)] })");
    EXPECT_EQ(debug::to_string(std::map<std::string, int>{{"k", 1}}), R"({"k": 1})");
    // The keys go in as b, then a, and must come out so; a sorted map would turn them round.
    foundation::json::OrderedMap<int> ordered;
    ordered.insert_or_assign("b", 2);
    ordered.insert_or_assign("a", 1);
    EXPECT_EQ(debug::to_string(ordered), R"({"b": 2, "a": 1})");
    // A whole number keeps ".0" to show that it is a floating-point value, while very large and
    // very small ones take an exponent.
    EXPECT_EQ(debug::to_string(1.0), "1.0");
    EXPECT_EQ(debug::to_string(1e20), "1e20");
    EXPECT_EQ(debug::to_string(1.5e-7), "1.5e-7");
    EXPECT_EQ(debug::to_string(std::string("tab\there")), R"("tab\there")");
    EXPECT_EQ(debug::to_string(*Uuid::parse("67e5504410b1426f9247bb680e5fe0c8")), "67e55044-10b1-426f-9247-bb680e5fe0c8");
}
