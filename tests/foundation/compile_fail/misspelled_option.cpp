// Must not compile: "deny_unknwon" is no option.
#include "foundation/json.hpp"

struct One {
    int a = 0;
};
template <>
struct foundation::json::Record<One> {
    static constexpr std::string_view name = "One";
    static constexpr auto members = std::tuple{json::member("a", &One::a)};
    // A designated initializer has to name a real member of the struct, so the misspelling is a
    // hard error here.
    static constexpr json::RecordOptions options{.deny_unknwon = true};
};

auto use() { return foundation::json::read<One>("{}"); }
