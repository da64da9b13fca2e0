#pragma once
// 128-bit identifiers: parsing of the common text forms and the canonical 36-character output.
#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "foundation/json.hpp"

namespace foundation {

class Uuid {
public:
    constexpr Uuid() = default;
    constexpr explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    // Accepts 32 hex digits, the hyphenated 8-4-4-4-12 form, either of those in braces, or the
    // hyphenated form after "urn:uuid:". Hex digits in either case. The error is a readable reason.
    static std::expected<Uuid, std::string> parse(std::string_view text);
    // A random version-4 identifier.
    static Uuid new_v4();
    static constexpr Uuid nil() { return Uuid(); }

    // 36 lower-case characters: 8-4-4-4-12 hex digits with hyphens.
    std::string to_string() const;
    // 32 lower-case hex digits.
    std::string simple() const;
    // "urn:uuid:" followed by the hyphenated form.
    std::string urn() const;
    // "{" hyphenated "}".
    std::string braced() const;

    const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }
    bool is_nil() const noexcept;
    unsigned version() const noexcept { return bytes_[6] >> 4; }

    friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace foundation

// JSON: a string in any accepted text form; written as the 36-character lower-case form.
template <>
struct foundation::json::Codec<foundation::Uuid> {
    template <class In>
    static void read(In& in, foundation::Uuid& out) {
        std::string text = in.string("a UUID string");
        auto parsed = foundation::Uuid::parse(text);
        if (!parsed) in.fail("UUID parsing failed: " + parsed.error());
        out = *parsed;
    }
    static void write(Writer& w, const foundation::Uuid& u) { w.string(u.to_string()); }
    static nlohmann::json to_value(const foundation::Uuid& u) { return u.to_string(); }
};

