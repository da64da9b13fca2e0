// The JSON5 reader refuses exactly what the strict reader refuses in text, with the same error.
#include "foundation/json.hpp"
#include "foundation/json5.hpp"

#include <gtest/gtest.h>

namespace {

// None of these sequences holds a zero byte, so building a string from the bare pointer keeps all
// of its bytes.
const char* const kBadSequences[] = {
    "\xC0\xAF",          // overlong "/"
    "\xED\xA0\x80",      // surrogate
    "\xF4\x90\x80\x80",  // past U+10FFFF
    "\xFE\x93\x96\xA4",  // no such lead byte
    "\xE0\x80\xAF",      // overlong, three bytes
    "\x80",              // lone continuation byte
    "\xC3",              // cut short
};

TEST(Json5Utf8, BadSequencesGetTheStrictReadersError) {
    for (const char* bad : kBadSequences) {
        const std::string seq(bad);
        // Double-quoted string values and keys are strict JSON too: both readers must agree exactly.
        for (const std::string& doc : {"{\"dir\": \"/data/" + seq + "\"}", "{\"k" + seq + "\": 1}", "[\"" + seq + "\"]"}) {
            auto strict = foundation::json::parse(doc);
            auto five = foundation::json5::parse(doc);
            ASSERT_FALSE(strict.has_value()) << testing::PrintToString(doc);
            ASSERT_FALSE(five.has_value()) << testing::PrintToString(doc);
            EXPECT_EQ(five.error().message(), "invalid unicode code point") << testing::PrintToString(doc);
            // The display text carries line and column as well, so both readers must also agree on
            // where the bad bytes are.
            EXPECT_EQ(five.error().display(), strict.error().display()) << testing::PrintToString(doc);
        }
        // JSON5-only forms: single quotes, bare keys, comments.
        for (const std::string& doc : {"{dir: '/data/" + seq + "'}", "{k" + seq + ": 1}", "// " + seq + "\n1",
                                       "/* " + seq + " */ 1"}) {
            // The strict reader would refuse these forms for their syntax alone, so there is
            // nothing to compare with and only the message is checked.
            auto five = foundation::json5::parse(doc);
            ASSERT_FALSE(five.has_value()) << testing::PrintToString(doc);
            EXPECT_EQ(five.error().message(), "invalid unicode code point") << testing::PrintToString(doc);
        }
    }
}

TEST(Json5Utf8, WellFormedTextStillReads) {
    // Covers sequences of two, three and four bytes in a string, a bare key and a comment. The
    // last one, F4 8F BF BF, is U+10FFFF, the highest code point; the next one up is in the bad
    // list.
    auto v = foundation::json5::parse("{dir: '/data/\xC3\xA9t\xC3\xA9', \xE2\x82\xAC: \"\xF0\x9F\x98\x80\", // \xF4\x8F\xBF\xBF\n}");
    ASSERT_TRUE(v.has_value()) << v.error().display();
    EXPECT_EQ((*v)["dir"], "/data/\xC3\xA9t\xC3\xA9");
    EXPECT_EQ((*v)["\xE2\x82\xAC"], "\xF0\x9F\x98\x80");
}

struct Inner {
    std::uint16_t port = 0;
};
struct Outer {
    Inner proxy;
    std::vector<Inner> more;
};

}  // namespace

// The specialization lives in another namespace, so the anonymous one is closed first, and it must
// be declared before anything reads the type.
template <>
struct foundation::json::Record<Inner> {
    static constexpr std::string_view name = "Inner";
    static constexpr auto members = std::tuple{json::member("port", &Inner::port)};
};
template <>
struct foundation::json::Record<Outer> {
    static constexpr std::string_view name = "Outer";
    // `more` may be absent, which is why the case holding only `proxy` succeeds.
    static constexpr auto members = std::tuple{json::member("proxy", &Outer::proxy), json::member("more", &Outer::more).defaulted()};
};

TEST(ValueReaderKeyPath, ErrorsNameTheMember) {
    struct Case {
        const char* doc;
        const char* prefix;
        const char* error;
    };
    // The prefix starts the path, members are joined with dots and list elements count from zero,
    // so the second entry of `more` is `more[1]`. A missing member is named in the message, while
    // the path stops at the object that lacks it. With an empty prefix, a failure at the root has
    // no path to show.
    const Case cases[] = {
        {R"({"proxy":{"port":70000}})", "settings", "invalid value: integer `70000`, expected u16 for key `settings.proxy.port`"},
        {R"({"proxy":{"port":70000}})", "", "invalid value: integer `70000`, expected u16 for key `proxy.port`"},
        {R"({"proxy":{"port":1},"more":[{"port":2},{"port":"x"}]})", "", "invalid type: string \"x\", expected u16 for key `more[1].port`"},
        {R"({"proxy":{}})", "s", "missing field `port` for key `s.proxy`"},
        {R"({"proxy":{"port":1}})", "", nullptr},
        {R"(7)", "", "invalid type: integer `7`, expected struct Outer"},
    };
    for (const auto& c : cases) {
        auto v = foundation::json::parse(c.doc);
        ASSERT_TRUE(v.has_value());
        auto r = foundation::json::from_value_at<Outer>(*v, c.prefix);
        if (c.error == nullptr) {
            EXPECT_TRUE(r.has_value()) << r.error().display();
        } else {
            ASSERT_FALSE(r.has_value()) << c.doc;
            EXPECT_EQ(r.error().display(), c.error);
        }
    }
}

// A high surrogate counts only with a low one right after it. For the valid pair, 0x10000 + (0x3D
// << 10) + 0x200 gives U+1F600, which is F0 9F 98 80 in UTF-8.
TEST(Json5Utf8, SurrogateEscapesNeedAWholePair) {
    for (const std::string doc : {R"(["\ud800"])", R"(["\udc00"])", R"(["\ud800\u0041"])", R"(["\ud800x"])", R"({"\udfff": 1})"}) {
        auto strict = foundation::json::parse(doc);
        auto five = foundation::json5::parse(doc);
        ASSERT_FALSE(strict.has_value()) << doc;
        ASSERT_FALSE(five.has_value()) << doc;
        EXPECT_EQ(five.error().message(), strict.error().message()) << doc;
    }
    auto pair = foundation::json5::parse(R"(['\ud83d\ude00', {\u0061: 1}])");
    ASSERT_TRUE(pair.has_value()) << pair.error().display();
    EXPECT_EQ((*pair)[0], "\xF0\x9F\x98\x80");
}
