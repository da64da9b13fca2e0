/*
 * Checks how a directive string such as "info,db=trace" is turned into a Filter and which events
 * that filter lets through. A table covers levels and targets without spans, and separate tests
 * cover the default filter and directives tied to spans. Together they fix the precedence: a
 * longer target beats a shorter one, a span part beats a plain directive, and more matching span
 * fields beat fewer.
 */
#include <gtest/gtest.h>

#include "telemetry/filter.hpp"

namespace telemetry {
namespace {

// One question to the filter, asked outside any span, with the expected answer.
struct Check {
    Level level;
    const char* target;
    bool passes;
};

struct FilterCase {
    const char* name;
    // Unset and empty differ: nullopt falls back to info (3), while an empty string turns
    // everything off (0).
    std::optional<std::string> env;
    std::vector<Check> checks;
    // The most verbose level that any directive in force admits, from 0 for off to 5 for trace.
    // "info,db=debug" gives 4, although other targets stop at info.
    std::uint8_t max_level;
};

class OrvaneLogValues : public ::testing::TestWithParam<FilterCase> {};

TEST_P(OrvaneLogValues, DecidesByLevelAndTarget) {
    const auto& c = GetParam();
    // No default filter is passed, so the unset and invalid cases show the built-in fallback.
    Filter f = Filter::from_env_value(c.env, std::nullopt);
    EXPECT_EQ(f.max_level(), c.max_level);
    for (const auto& ch : c.checks)
        EXPECT_EQ(f.enabled(ch.level, ch.target, {}), ch.passes)
            << "level " << int(ch.level) << " target " << ch.target;
}

using L = Level;
// Targets match by plain prefix, so db=trace also admits "dbx". One invalid piece discards the
// whole string: "debug,db=verbose" leaves even debug off. With "db::pool=error,db=trace" a warning
// from db::pool is refused, as the longer target decides alone. In "db=trace,db=warn" the later
// directive replaces the earlier one, which lowers the maximum to 2.
INSTANTIATE_TEST_SUITE_P(
    Table, OrvaneLogValues,
    ::testing::Values(
        FilterCase{"unset", std::nullopt,
                   {{L::Info, "db", true}, {L::Error, "x", true}, {L::Debug, "db", false}}, 3},
        FilterCase{"empty", std::string(""), {{L::Error, "db", false}, {L::Info, "x", false}}, 0},
        FilterCase{"commas_only", std::string(",,"), {{L::Error, "db", false}}, 0},
        FilterCase{"debug_db_trace", std::string("debug,db=trace"),
                   {{L::Debug, "x", true}, {L::Trace, "x", false}, {L::Trace, "db", true},
                    {L::Trace, "db::pool", true}, {L::Trace, "dbx", true}},
                   5},
        FilterCase{"invalid_level_ignores_all", std::string("debug,db=verbose"),
                   {{L::Info, "db", true}, {L::Debug, "db", false}, {L::Debug, "x", false}}, 3},
        FilterCase{"target_alone_admits_all", std::string("warn,transfer_manager"),
                   {{L::Trace, "transfer_manager::manager", true}, {L::Info, "db", false}, {L::Warn, "db", true}}, 5},
        FilterCase{"uppercase_and_digits", std::string("WARN,db=4"),
                   {{L::Warn, "x", true}, {L::Info, "x", false}, {L::Debug, "db", true}, {L::Trace, "db", false}}, 4},
        FilterCase{"off_for_a_target", std::string("info,db=off"),
                   {{L::Error, "db", false}, {L::Info, "sync", true}}, 3},
        FilterCase{"zero_is_off", std::string("0"), {{L::Error, "x", false}}, 0},
        FilterCase{"longer_target_wins", std::string("db::pool=error,db=trace"),
                   {{L::Trace, "db::migrate", true}, {L::Warn, "db::pool", false}, {L::Error, "db::pool", true}}, 5},
        FilterCase{"no_default_means_other_targets_off", std::string("db=debug"),
                   {{L::Debug, "db", true}, {L::Error, "sync", false}}, 4},
        FilterCase{"later_same_target_replaces", std::string("db=trace,db=warn"),
                   {{L::Info, "db", false}, {L::Warn, "db", true}}, 2},
        FilterCase{"blank_pieces_skipped", std::string(" info , ,db=debug"),
                   {{L::Info, "x", true}, {L::Debug, "db", true}}, 4},
        FilterCase{"empty_level_invalid", std::string("db="), {{L::Info, "x", true}, {L::Debug, "db", false}}, 3},
        FilterCase{"empty_target_invalid", std::string("=debug"), {{L::Info, "x", true}, {L::Debug, "x", false}}, 3},
        FilterCase{"unclosed_span_invalid", std::string("db[span=debug"), {{L::Info, "x", true}}, 3},
        FilterCase{"level_six_is_a_target", std::string("6"), {{L::Trace, "6x", true}, {L::Error, "x", false}}, 5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Filter, DefaultFilterAppliesWhenUnsetOrInvalid) {
    Filter f = Filter::from_env_value(std::nullopt, std::string("warn"));
    EXPECT_TRUE(f.enabled(Level::Warn, "x", {}));
    EXPECT_FALSE(f.enabled(Level::Info, "x", {}));
    // "loud" is no level, so the string is dropped and the default "error" applies, which refuses
    // a warning.
    Filter g = Filter::from_env_value(std::string("db=loud"), std::string("error"));
    EXPECT_FALSE(g.enabled(Level::Warn, "x", {}));
}

TEST(Filter, SpanDirectiveRestrictsToEventsInsideThatSpan) {
    // The second directive needs both target db and an enclosing span named migrate; when either
    // is missing, the plain info decides and trace is refused.
    Filter f = *Filter::parse("info,db[migrate]=trace");
    SpanInfo migrate{"migrate", {}}, other{"open", {}};
    EXPECT_TRUE(f.has_span_directives());
    EXPECT_TRUE(f.enabled(Level::Trace, "db", {&migrate}));
    EXPECT_FALSE(f.enabled(Level::Trace, "db", {&other}));
    EXPECT_FALSE(f.enabled(Level::Trace, "db", {}));
    EXPECT_FALSE(f.enabled(Level::Trace, "sync", {&migrate}));
    EXPECT_TRUE(f.enabled(Level::Info, "db", {}));
}

TEST(Filter, SpanFieldsMustMatchAndMoreFieldsWin) {
    Filter f = *Filter::parse("[job{id=7}]=debug,[job{id=7,kind=\"x\"}]=error,[job]=warn");
    // j7 matches the id=7 directive and gets debug. j8 fails on the id and falls back to
    // [job]=warn. j7x matches all three directives, and the one with two fields wins, so only
    // errors pass although another would admit debug.
    SpanInfo j7{"job", {{"id", "7"}}}, j8{"job", {{"id", "8"}}}, j7x{"job", {{"id", "7"}, {"kind", "x"}}};
    EXPECT_TRUE(f.enabled(Level::Debug, "any", {&j7}));
    EXPECT_FALSE(f.enabled(Level::Debug, "any", {&j8}));
    EXPECT_TRUE(f.enabled(Level::Warn, "any", {&j8}));
    EXPECT_FALSE(f.enabled(Level::Warn, "any", {&j7x}));  // the three-part directive decides
    EXPECT_TRUE(f.enabled(Level::Error, "any", {&j7x}));
}

TEST(Filter, SpanPartBeatsPlainDirectiveOfSameTarget) {
    // Inside span q the span directive admits debug; outside it only db=error applies, so a
    // warning is refused.
    Filter f = *Filter::parse("db=error,db[q]=debug");
    SpanInfo q{"q", {}};
    EXPECT_TRUE(f.enabled(Level::Debug, "db", {&q}));
    EXPECT_FALSE(f.enabled(Level::Warn, "db", {}));
}

// Names are accepted in any case and digits only up to 5, which is why the table above can treat
// "6" as a target.
TEST(FilterLevel, NamesAndDigits) {
    EXPECT_EQ(parse_filter_level("Off"), 0);
    EXPECT_EQ(parse_filter_level("TRACE"), 5);
    EXPECT_EQ(parse_filter_level("3"), 3);
    EXPECT_FALSE(parse_filter_level("6"));
    EXPECT_FALSE(parse_filter_level("verbose"));
    EXPECT_FALSE(parse_filter_level(""));
}

}  // namespace
}  // namespace telemetry
