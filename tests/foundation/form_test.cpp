/*
 * Checks that form-encoded text splits into ordered name and value pairs, with plus signs and
 * percent escapes decoded, and that encoding is the inverse of this.
 */
#include <gtest/gtest.h>

#include "foundation/form.hpp"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(Form, ParseDecodesPlusAndEscapesInOrder) {
    EXPECT_EQ(foundation::form::parse("app_id=a%20b+c&session_id=s"), (Pairs{{"app_id", "a b c"}, {"session_id", "s"}}));
    // The empty piece between the two ampersands yields no pair, a bare name gets an empty value,
    // and `%zz` stays as written because it isn't hex.
    EXPECT_EQ(foundation::form::parse("a=1&&b&c=%zz&%41=%4a"), (Pairs{{"a", "1"}, {"b", ""}, {"c", "%zz"}, {"A", "J"}}));
    EXPECT_TRUE(foundation::form::parse("").empty());
}

TEST(Form, DecodedBytesThatAreNoUtf8BecomeReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"%FF%FE", fffd + fffd},             // bytes that start nothing: one each
        {"a%E2%82b", "a" + fffd + "b"},      // a cut-off sequence: one for the whole part
        {"%E2%82%AC", "\xE2\x82\xAC"},     // well-formed: kept
        {"%C0%AF", fffd + fffd},             // overlong
        {"%ED%A0%80", fffd + fffd + fffd},   // a surrogate
    };
    for (const auto& [encoded, decoded] : cases) {
        EXPECT_EQ(foundation::form::parse("session_id=" + encoded), (Pairs{{"session_id", decoded}})) << encoded;
        // Names go through the same repair as values.
        EXPECT_EQ(foundation::form::parse(encoded + "=v"), (Pairs{{decoded, "v"}})) << encoded;
    }
}

TEST(Form, EncodeKeepsUnreservedAndEscapesTheRest) {
    EXPECT_EQ(foundation::form::encode("a b&c=d/\xc3\xa9#"), "a+b%26c%3Dd%2F%C3%A9%23");
    EXPECT_EQ(foundation::form::encode("bandwidth"), "bandwidth");
    // Encoding must escape a literal plus, or parsing would turn it into a space.
    EXPECT_EQ(foundation::form::parse("q=" + foundation::form::encode("x+y z&")), (Pairs{{"q", "x+y z&"}}));
}

}  // namespace
