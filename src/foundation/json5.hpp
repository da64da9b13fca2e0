#pragma once
// JSON5 text (comments, trailing commas, unquoted keys, single quotes, hex numbers, leading or
// trailing decimal points, explicit plus signs, Infinity and NaN, escaped line breaks in strings)
// read into the same value type as strict JSON. A key given twice keeps its last value.
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/json.hpp"

namespace foundation::json5 {

// Errors carry a line and a column (1-based, in bytes) like the strict reader's.
json::Result<nlohmann::json> parse(std::string_view text);

}  // namespace foundation::json5
