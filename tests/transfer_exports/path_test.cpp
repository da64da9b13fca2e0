/*
 * Runs tables of inputs through join_remote_path and destination_root_stays_inside, streaming the
 * input of a failing row so that it can be found.
 */
#include <gtest/gtest.h>

#include "transfer_exports/path.hpp"

namespace te = transfer_exports;

namespace {

struct JoinCase {
    const char* base;
    const char* name;
    const char* expected;
};

TEST(JoinRemotePath, Table) {
    // Backslashes come out as slashes, and slash pairs inside the path are collapsed once without
    // overlap, so b///c and b////c both give b//c. A leading pair, as in //server, stays.
    const JoinCase cases[] = {
        {R"(C:\Users\u\Downloads)", R"(in\box)", "C:/Users/u/Downloads/in/box"},
        {R"(C:\dl\)", R"(\x)", "C:/dl/x"},
        {R"(\\server\share)", "f", "//server/share/f"},
        {"a", "b/", "a/b"},
        {"a/", "", "a"},
        {"", R"(x\y)", "x/y"},
        {"a", "b///c", "a/b//c"},
        {"/", "", ""},
        {"a", "b////c", "a/b//c"},
        {"////", "x", "///x"},
        {"/home/u/Downloads", "in/box", "/home/u/Downloads/in/box"},
        {"/home/u/Downloads", "/abs", "/home/u/Downloads/abs"},
        {"", "", ""},
        {"a", "", "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(te::join_remote_path(c.base, c.name), c.expected) << c.base << " + " << c.name;
}

TEST(DestinationRoot, StaysInside) {
    // A whole .. component is refused even where the path would end up inside, as in a/../b, while
    // a..b is an ordinary name. One leading slash passes; two, or a drive letter, do not.
    struct Case {
        const char* root;
        bool inside;
    } cases[] = {
        {"in/box", true},       {R"(in\box)", true},     {"", true},         {"/", true},
        {"/abs/dir", true},     {"a..b/c", true},        {"./x", true},      {"..", false},
        {"../x", false},        {R"(a\..\..\x)", false}, {"a/../b", false},  {"a/..", false},
        {R"(C:\Windows)", false}, {"c:x", false},        {R"(\\server\s)", false}, {"//server/s", false},
    };
    for (const auto& c : cases) EXPECT_EQ(te::destination_root_stays_inside(c.root), c.inside) << c.root;
}

}  // namespace
