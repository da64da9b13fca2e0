// Must not compile: the description leaves `b` out.
#include "foundation/json.hpp"

struct Pair {
    int a = 0;
    int b = 0;
};
template <>
struct foundation::json::Record<Pair> {
    static constexpr std::string_view name = "Pair";
    static constexpr auto members = std::tuple{json::member("a", &Pair::a)};
};

std::string use() { return foundation::json::write(Pair{}); }
