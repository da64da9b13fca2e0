// The strict JSON reader: any input is read or refused with a message; what it reads writes back to
// text that reads to the same value.
#include <cstdio>
#include <cstdlib>

#include "foundation/json.hpp"
#include "foundation/utf8.hpp"
#include "user_settings/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = foundation::json::parse(text);
    if (!value) {
        if (value.error().message().empty()) std::abort();
    } else {
        std::string out = foundation::json::dump(*value);
        if (!foundation::valid_utf8(out)) std::abort();
        auto again = foundation::json::parse(out);
        if (!again || foundation::json::dump(*again) != out) std::abort();
    }
    // The record reader over the same bytes (positions, duplicates, every member kind).
    auto settings = user_settings::from_json_text(text);
    if (settings) {
        auto written = user_settings::to_json_text(*settings);
        if (!written || !user_settings::from_json_text(*written)) std::abort();
    }
    return 0;
}
