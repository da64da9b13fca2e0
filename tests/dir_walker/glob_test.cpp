/*
 * Compiles glob patterns and checks which names they match, which patterns are refused and how a
 * name that invites a long search is handled. A pattern has to cover the whole name, and only
 * ASCII letters are compared without regard to case. Each check starts with Glob::compile, whose
 * result holds either a matcher or an error text.
 */
#include <gtest/gtest.h>

#include "dir_walker/glob.hpp"

using dir_walker::Glob;

TEST(Glob, MatchesWholeNamesWithAsciiCaseFolding) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    const Case cases[] = {
        {"REPORT.PDF", "report.pdf", true},
        {"*.pdf", "A.PDF", true},
        {"*.pdf", "b.pdf", true},
        {"*.pdf", "b.pdf.txt", false},
        {"?.txt", "a.txt", true},
        {"?.txt", "\xC3\xA9.txt", false},      // é is two bytes
        {"??.txt", "\xC3\xA9.txt", true},
        {"\xC3\x89.txt", "\xC3\xA9.txt", false}, // only ASCII letters fold
        {"", "a", false},
        {"a\\b", "a\\b", false},               // a backslash stands for a separator
        {"a/b", "a/b", false},
        {"*", ".hidden", true},
        {"**", "anything", true},
        {"**/x.txt", "x.txt", true},
        {"**/x.txt", "ax.txt", false},
        {"a**b", "axxb", true},
        {"*.{pdf,txt}", "n.TXT", true},
        {"*.{pdf,txt}", "n.doc", false},
        {"{,a}b", "b", false},                 // an empty alternative is dropped
        {"{,a}b", "ab", true},
        {"x{,}y", "xy", true},                 // braces of empty alternatives add nothing
        {"[abc]", "B", true},
        {"[a-c]x", "bx", true},
        {"[A-C]x", "bx", true},
        {"[!a-c]x", "dx", true},
        {"[^a-c]x", "bx", false},
        {"[]]", "]", true},
        {"[!]]", "a", true},
        {"[a-]", "-", true},
        {"[\xC3\xA9]", "\xC3\xA9", true},
        {"*a*b*c", "xxaxxbxxc", true},
        {"*a*b*c", "xxaxxcxxb", false},
        {"a*", "a", true},
        {"}", "}", false},
    };
    for (const auto& c : cases) {
        auto g = Glob::compile(c.pattern);
        // A lone closing brace does not compile, so its row has no matcher to ask and its match
        // value is unused.
        if (std::string_view(c.pattern) == "}") {
            EXPECT_FALSE(g.has_value());
            continue;
        }
        ASSERT_TRUE(g.has_value()) << c.pattern << ": " << g.error();
        EXPECT_EQ(g->matches(c.name), c.match) << c.pattern << " vs " << c.name;
    }
}

TEST(Glob, RefusesBrokenPatterns) {
    for (const char* p : {"[abc", "[", "[!", "{a,b", "a}", "{a,{b}}", "[z-a]"}) {
        auto g = Glob::compile(p);
        EXPECT_FALSE(g.has_value()) << p;
        if (!g) {
            EXPECT_FALSE(g.error().empty());
        }
    }
    // Alternatives multiply; an absurd pattern is refused instead of growing without end.
    std::string many;
    // Twenty groups of two would expand to 2^20, or 1048576, alternatives.
    for (int i = 0; i < 20; ++i) many += "{a,b}";
    EXPECT_FALSE(Glob::compile(many).has_value());
}

TEST(Glob, LongStarPatternsStayLinear) {
    auto g = Glob::compile("*a*a*a*a*a*a*a*a*b");
    ASSERT_TRUE(g.has_value());
    // No b ever comes, so the match must fail. Trying every way to spread eight a's over 4000
    // positions would practically never end, which would show here as a hanging test.
    EXPECT_FALSE(g->matches(std::string(4000, 'a')));
}
