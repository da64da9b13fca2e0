#pragma once
// Stand-ins until the shared toolkit offers its UUID and Base64 helpers; replaced by them then.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "foundation/json.hpp"

namespace transfer_exports::interim {

class Uuid {
public:
    Uuid() = default;
    static Uuid new_v4();
    // Plain 32 digits, hyphenated, braced, or "urn:uuid:" prefixed; digits in either case.
    static std::expected<Uuid, std::string> parse(std::string_view text);
    // 36 lower-case characters, 8-4-4-4-12.
    std::string to_string() const;
    friend bool operator==(const Uuid&, const Uuid&) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

// Standard alphabet, padded.
std::string base64_encode(std::string_view bytes);

}  // namespace transfer_exports::interim

template <>
struct foundation::json::Codec<transfer_exports::interim::Uuid> {
    template <class In>
    static void read(In& in, transfer_exports::interim::Uuid& out) {
        std::string s = in.string("a UUID string");
        auto u = transfer_exports::interim::Uuid::parse(s);
        if (!u) in.fail("UUID parsing failed: " + u.error());
        out = *u;
    }
    static void write(Writer& w, const transfer_exports::interim::Uuid& u) { w.string(u.to_string()); }
    static nlohmann::json to_value(const transfer_exports::interim::Uuid& u) { return u.to_string(); }
};
