// The JSON5 reader: any input is read or refused; what it reads holds only well-formed UTF-8 and
// (finite numbers aside) writes to text the strict reader takes.
#include <cmath>
#include <cstdlib>

#include "foundation/json.hpp"
#include "foundation/json5.hpp"
#include "foundation/utf8.hpp"

namespace {

// False when the value holds a number strict JSON cannot carry.
bool check(const nlohmann::json& v) {
    if (v.is_string()) {
        if (!foundation::valid_utf8(v.get_ref<const std::string&>())) std::abort();
        return true;
    }
    if (v.is_number_float()) return std::isfinite(v.get<double>());
    bool finite = true;
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!foundation::valid_utf8(it.key())) std::abort();
            finite = check(*it) && finite;
        }
    } else if (v.is_array()) {
        for (const auto& e : v) finite = check(e) && finite;
    }
    return finite;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = foundation::json5::parse(text);
    if (!value) {
        if (value.error().message().empty()) std::abort();
        return 0;
    }
    if (check(*value)) {
        auto strict = foundation::json::parse(foundation::json::dump(*value));
        if (!strict) std::abort();
    }
    return 0;
}
