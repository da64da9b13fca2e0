#include <gtest/gtest.h>

#include "foundation/form.hpp"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(Form, ParseDecodesPlusAndEscapesInOrder) {
    EXPECT_EQ(foundation::form::parse("app_id=a%20b+c&session_id=s"), (Pairs{{"app_id", "a b c"}, {"session_id", "s"}}));
    EXPECT_EQ(foundation::form::parse("a=1&&b&c=%zz&%41=%4a"), (Pairs{{"a", "1"}, {"b", ""}, {"c", "%zz"}, {"A", "J"}}));
    EXPECT_TRUE(foundation::form::parse("").empty());
}

TEST(Form, EncodeKeepsUnreservedAndEscapesTheRest) {
    EXPECT_EQ(foundation::form::encode("a b&c=d/\xc3\xa9#"), "a+b%26c%3Dd%2F%C3%A9%23");
    EXPECT_EQ(foundation::form::encode("bandwidth"), "bandwidth");
    EXPECT_EQ(foundation::form::parse("q=" + foundation::form::encode("x+y z&")), (Pairs{{"q", "x+y z&"}}));
}

}  // namespace
