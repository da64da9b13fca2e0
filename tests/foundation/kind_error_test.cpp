/*
 * Checks an error type that is built from a table of kinds, each with a name, a message template
 * and optionally a debug template and a code. An error starts from a kind and perhaps a cause,
 * gains fields through with, and fills the templates from those fields when its text is asked for.
 * The tests then follow it outwards: through its cause chain, into the shared error type, to a
 * generic reporter, and into another component's error type.
 */
#include "foundation/kind_error.hpp"

#include <gtest/gtest.h>

namespace {

// The table that KindError is instantiated with. A message template takes a field as {name}, a
// debug template can ask for the quoted form with {name:?}, and doubled braces stand for literal
// ones.
struct SampleKinds {
    enum class Kind { Plain, WithFields, Braces };
    static constexpr std::string_view type_name = "SampleError";
    static constexpr foundation::ErrorKind<Kind> kinds[] = {
        {.kind = Kind::Plain, .name = "Plain", .message = "Something failed", .code = 7},
        {.kind = Kind::WithFields, .name = "WithFields", .message = "Failed to open {path} ({count} tries)",
         .debug = "WithFields({path:?}, {count})"},
        {.kind = Kind::Braces, .name = "Braces", .message = "{{literal}} and {missing}."},
    };
};
using SampleError = foundation::KindError<SampleKinds>;

static_assert(foundation::ReportableError<SampleError>);
// A component error never comes from a plain shared error by accident.
static_assert(!std::is_convertible_v<foundation::Error, SampleError>);

TEST(KindError, MessagesFieldsAndDebugForms) {
    struct Case {
        SampleError error;
        std::string display, debug;
    };
    // The same path appears bare in the message and quoted with escapes in the debug form. Without
    // a debug template the kind name is used. {missing} has no field, so it becomes empty text and
    // not an error.
    const Case cases[] = {
        {SampleError(SampleError::Kind::Plain), "Something failed", "Plain"},
        {SampleError(SampleError::Kind::WithFields).with("path", "/tmp/a \"b\"").with("count", 3),
         "Failed to open /tmp/a \"b\" (3 tries)", R"(WithFields("/tmp/a \"b\"", 3))"},
        {SampleError(SampleError::Kind::Braces), "{literal} and .", "Braces"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
    EXPECT_EQ(SampleError(SampleError::Kind::Plain).code(), 7);
    // A kind that sets no code reports 0.
    EXPECT_EQ(SampleError(SampleError::Kind::Braces).code(), 0);
    EXPECT_EQ(SampleError(SampleError::Kind::WithFields).kind_name(), "WithFields");
}

TEST(KindError, CauseChainAndSharedForm) {
    foundation::Error root("No such file or directory (os error 2)");
    // count is deliberately not set, which leaves the gap in "( tries)". The cause has a cause of
    // its own, so the chain has three entries.
    SampleError e = SampleError(SampleError::Kind::WithFields, foundation::Error("opening", root)).with("path", "x");
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"Failed to open x ( tries)", "opening",
                                                    "No such file or directory (os error 2)"}));
    EXPECT_EQ(e.long_form(),
              "Failed to open x ( tries)\n\nCaused by:\n    0: opening\n    1: No such file or directory (os error 2)");
    // The conversion keeps the causes as well as the text, so the root is still reachable from the
    // shared form.
    const foundation::Error shared = e.to_error();
    EXPECT_EQ(shared.display(), e.display());
    EXPECT_EQ(shared.root_cause().display(), "No such file or directory (os error 2)");

    // A field set twice keeps the last value; equality covers kind, fields and cause.
    SampleError a(SampleError::Kind::WithFields);
    a.with("path", "one").with("path", "two");
    EXPECT_EQ(*a.field("path"), "two");
    EXPECT_EQ(a.fields().size(), 1u);
    EXPECT_EQ(a.field("count"), nullptr);
    EXPECT_NE(a, SampleError(SampleError::Kind::WithFields).with("path", "one"));
    EXPECT_EQ(a, SampleError(SampleError::Kind::WithFields).with("path", "two"));
}

// What a boundary does with any component error: a code and a message, nothing component-specific.
template <foundation::ReportableError E>
std::pair<int, std::string> report(const E& e) {
    // Zero counts as having no code, so such kinds fall back to the general one: Plain gives 7 and
    // Braces gives -32000.
    return {e.code() != 0 ? e.code() : -32000, e.display()};
}

TEST(KindError, BoundaryMapsAnyComponentError) {
    EXPECT_EQ(report(SampleError(SampleError::Kind::Plain)), (std::pair<int, std::string>{7, "Something failed"}));
    EXPECT_EQ(report(SampleError(SampleError::Kind::Braces)).first, -32000);
}

}  // namespace

namespace {

// A second table that shares just the name WithFields with the first and has its own message for
// it.
struct WiderKinds {
    enum class Kind { Other, WithFields };
    static constexpr std::string_view type_name = "WiderError";
    static constexpr foundation::ErrorKind<Kind> kinds[] = {
        {.kind = Kind::Other, .name = "Other", .message = "other"},
        {.kind = Kind::WithFields, .name = "WithFields", .message = "wider: {path}"},
    };
};
using WiderError = foundation::KindError<WiderKinds>;

TEST(KindError, PassedOnAsTheKindOfTheSameName) {
    SampleError step = SampleError(SampleError::Kind::WithFields, foundation::Error("root")).with("path", "p");
    // Fields and cause move along with the kind, while the text comes from the new table, so the
    // path "p" now reads "wider: p".
    auto wider = WiderError::same_kind_as(step);
    ASSERT_TRUE(wider);
    EXPECT_EQ(wider->kind(), WiderError::Kind::WithFields);
    EXPECT_EQ(wider->display(), "wider: p");
    ASSERT_NE(wider->cause(), nullptr);
    EXPECT_EQ(wider->cause()->display(), "root");
    // Plain and Other are both the first enumerator, yet nothing is returned: kinds are matched by
    // name, not by number.
    EXPECT_FALSE(WiderError::same_kind_as(SampleError(SampleError::Kind::Plain)));
}

}  // namespace
