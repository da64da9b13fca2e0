/*
 * Checks case mapping and the alphanumeric test on UTF-8 text, including letters beyond ASCII and
 * invalid bytes.
 */
#include "foundation/text.hpp"

#include <gtest/gtest.h>

namespace text = foundation::text;

TEST(Text, CaseMappingTable) {
    struct Case {
        std::string in, lower, upper;
    };
    // The literal for ß is split before "e" because a hex escape would take the e as another
    // digit.
    const Case cases[] = {
        {"", "", ""},
        {"MiXeD 123", "mixed 123", "MIXED 123"},
        {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},  // Été
        {"stra\xC3\x9F" "e", "stra\xC3\x9F" "e", "STRASSE"},          // ß expands when upper-cased
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1", "\xCE\xA3\xCE\x91"},  // ΣΑ
        {"I", "i", "I"},                                               // no Turkish dotless i: locale-free
        {"bad\xFF", "bad\xFF", "bad\xFF"},                             // invalid UTF-8 comes back unchanged
    };
    for (const auto& c : cases) {
        // Both mappings start from the input, since STRASSE cannot be turned back into straße.
        EXPECT_EQ(text::to_lower(c.in), c.lower) << testing::PrintToString(c.in);
        EXPECT_EQ(text::to_upper(c.in), c.upper) << testing::PrintToString(c.in);
    }
}

TEST(Text, AlphanumericOrExtra) {
    EXPECT_TRUE(text::all_alnum_or("host-1.example", ".-"));
    EXPECT_TRUE(text::all_alnum_or("\xC3\xA9l\xC3\xA8ve", ""));
    EXPECT_FALSE(text::all_alnum_or("a b", "."));
    // FF never occurs in valid UTF-8, so the letter before it does not help.
    EXPECT_FALSE(text::all_alnum_or("a\xFF", "."));
}
