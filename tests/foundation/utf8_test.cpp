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

// Each ill-formed part becomes one U+FFFD: a cut-off sequence is one part, a byte that cannot start
// a sequence is one part of its own.
TEST(Utf8, LossyRepairTable) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xE2\x82", "a" + r},                             // cut off by the end
        {"a\xE2\x82z", "a" + r + "z"},                      // cut off by an ASCII byte
        {"\xF0\x9F\x98", r},                                // four-byte sequence missing its last byte
        {"\xF0\x9F\x98\xF0\x9F\x98\x80", r + "\xF0\x9F\x98\x80"},  // cut off by the lead of the next
        {"\xC0\xAF", r + r},                                // overlong lead: two lone bytes
        {"\xE0\x80\xAF", r + r + r},                        // second byte out of range for E0
        {"\xED\xA0\x80", r + r + r},                        // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},                // past U+10FFFF
        {"\x80\x80", r + r},                                // lone continuation bytes
        {"\xFF" "a", r + "a"},
        {"\xE2\x82\xAC\xE2", "\xE2\x82\xAC" + r},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(foundation::lossy_utf8(std::string_view(c.in)), c.out) << testing::PrintToString(c.in);
        EXPECT_EQ(foundation::lossy_utf8(std::string(c.in)), c.out) << testing::PrintToString(c.in);
        EXPECT_TRUE(foundation::valid_utf8(foundation::lossy_utf8(c.in)));
    }
}
