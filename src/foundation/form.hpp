#pragma once
// Form encoding ("application/x-www-form-urlencoded"): the query strings of links and requests.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace foundation::form {

// The pairs of a query in order; names and values percent-decoded with "+" read as a space (an
// invalid escape stays as written), then read as UTF-8 with each ill-formed part as U+FFFD. A pair without "=" has an empty value; empty pairs are skipped.
std::vector<std::pair<std::string, std::string>> parse(std::string_view query);
// One value encoded for a query: unreserved characters as they are, space as "+", the rest as %XX.
std::string encode(std::string_view text);

}  // namespace foundation::form
