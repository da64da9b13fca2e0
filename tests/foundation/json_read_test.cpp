#include <gtest/gtest.h>

#include "foundation/json.hpp"

namespace json = foundation::json;

struct Path {
    std::string source;
    std::optional<std::string> destination;
    bool operator==(const Path&) const = default;
};
template <>
struct foundation::json::Record<Path> {
    static constexpr std::string_view name = "Path";
    static constexpr auto members = std::tuple{
        json::member("source", &Path::source),
        json::member("destination", &Path::destination),
    };
};

TEST(JsonRead, PathBasics) {
    auto p = json::read<Path>(R"({"source":"a","destination":null})");
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(p->source, "a");
    EXPECT_FALSE(p->destination);
    auto e = json::read<Path>(R"({"destination":"x"})");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().display(), "missing field `source` at line 1 column 19");
    EXPECT_EQ(json::write(Path{"a", "b"}), R"({"source":"a","destination":"b"})");
}
