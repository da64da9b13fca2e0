#include "foundation/utf8.hpp"

#include <gtest/gtest.h>

TEST(Utf8, ValidationTable) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"\xC3\xA9t\xC3\xA9", true},                // é
        {"\xE2\x82\xAC", true},                     // €
        {"\xF0\x9F\x98\x80", true},                 // emoji
        {"\xF4\x8F\xBF\xBF", true},                 // U+10FFFF
        {"\xC0\xAF", false},                        // overlong "/"
        {"\xE0\x80\xAF", false},                    // overlong, three bytes
        {"\xED\xA0\x80", false},                    // surrogate
        {"\xF4\x90\x80\x80", false},                // past U+10FFFF
        {"\xC3", false},                            // truncated
        {"\x80", false},                            // lone continuation byte
        {"\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(foundation::valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Utf8, AppendWritesEachLength) {
    std::string out;
    for (std::uint32_t cp : {0x41u, 0xE9u, 0x20ACu, 0x1F600u}) foundation::append_utf8(out, cp);
    EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_TRUE(foundation::valid_utf8(out));
}

TEST(Utf8, EscapingKeepsTextAndShowsBadBytes) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain /data", "plain /data"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"/data/\xC0\xAF", "/data/\\xC0\\xAF"},
        {"\xED\xA0\x80!", "\\xED\\xA0\\x80!"},
        {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"a\xC3", "a\\xC3"},
    };
    for (const auto& c : cases) {
        std::string out;
        foundation::append_escaped_utf8(out, c.in);
        EXPECT_EQ(out, c.out);
        EXPECT_TRUE(foundation::valid_utf8(out));
    }
}
