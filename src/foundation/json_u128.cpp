/*
 * Builds decimal text for 128-bit unsigned integers by repeated division.
 */
#include "foundation/json_u128.hpp"

#include <algorithm>

namespace foundation {

void append_decimal(std::string& out, u128 v) {
    // The largest value has 39 digits.
    char buf[40];
    std::size_t n = 0;
    // Runs once for zero, giving "0".
    do {
        buf[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    } while (v != 0);
    // Digits arrive lowest first: 120 is stored as "021".
    std::reverse(buf, buf + n);
    out.append(buf, n);
}

std::string to_decimal(u128 v) {
    std::string s;
    append_decimal(s, v);
    return s;
}

}  // namespace foundation
