#pragma once
// JSON codec for unsigned 128-bit integers (opt-in: include where a record holds one). Written in full
// decimal, read from a non-negative JSON integer of up to 64 bits.
#include <string>

#include "foundation/json.hpp"

namespace foundation {

using u128 = unsigned __int128;

// Full decimal text of the value.
std::string to_decimal(u128 v);
void append_decimal(std::string& out, u128 v);

}  // namespace foundation

namespace foundation::json {

template <>
struct Codec<foundation::u128> {
    template <class In>
    static void read(In& in, foundation::u128& out) {
        if (in.kind() != Kind::number) in.invalid_type("u128");
        nlohmann::json v = in.value();
        if (v.is_number_unsigned()) {
            out = v.template get<std::uint64_t>();
            return;
        }
        if (v.is_number_integer()) in.fail(msg::invalid_value(msg::found_signed(v.template get<std::int64_t>()), "u128"));
        in.fail(msg::invalid_type(msg::found_value(v), "u128"));
    }
    static void write(Writer& w, const foundation::u128& v) {
        std::string text;
        foundation::append_decimal(text, v);
        w.raw(text);
    }
    // The value form holds numbers up to 64 bits; a larger one is kept exactly as a decimal text.
    static nlohmann::json to_value(const foundation::u128& v) {
        if (v <= static_cast<foundation::u128>(~std::uint64_t{0})) return static_cast<std::uint64_t>(v);
        return foundation::to_decimal(v);
    }
};

}  // namespace foundation::json
