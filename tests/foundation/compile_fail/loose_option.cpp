// Must not compile: an option outside the options struct would be ignored silently.
#include "foundation/json.hpp"

struct One {
    int a = 0;
};
template <>
struct foundation::json::Record<One> {
    static constexpr std::string_view name = "One";
    static constexpr auto members = std::tuple{json::member("a", &One::a)};
    static constexpr bool deny_unknown = true;
};

auto use() { return foundation::json::read<One>("{}"); }
