#pragma once
// Glob patterns matched against single entry names: ASCII letters fold case; "?" is one byte, "*" and
// "**" any run, "[...]" a class with ranges and "!"/"^" negation, "{a,b}" alternatives (empty ones
// dropped), a leading "**/" may match nothing; "/" and "\" stand for separators and match no name.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace dir_walker {

class Glob {
public:
    // Fails with the matcher's message ("unclosed character class; missing ']'", ...).
    static std::expected<Glob, std::string> compile(std::string_view pattern);

    // True when the whole name matches.
    bool matches(std::string_view name) const;

    struct Token {
        enum class Kind : std::uint8_t { Literal, AnyByte, Star, Class, Never } kind;
        char byte = 0;                  // Literal (lower-cased)
        bool negated = false;           // Class
        std::vector<std::pair<char32_t, char32_t>> ranges;  // Class (letters folded at match time)
    };
    using Sequence = std::vector<Token>;

private:
    std::vector<Sequence> alternatives_;  // the pattern with its braces expanded
};

}  // namespace dir_walker
