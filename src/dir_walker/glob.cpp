/*
 * Turns a pattern into flat token sequences and tests names against them. The parser reads the
 * pattern once and multiplies its sequences at each brace group, so the matcher knows no groups
 * and simply tries one sequence after another until one covers the whole name. Literals and "?"
 * work on bytes, classes on decoded characters, and ASCII letters compare without case.
 */
#include "dir_walker/glob.hpp"

#include <optional>

namespace dir_walker {
namespace {

// Braces multiply a pattern's alternatives; past this the pattern is refused instead of growing.
constexpr std::size_t kMaxAlternatives = 4096;
constexpr std::size_t kMaxPatternLength = 4096;

// Touches only A to Z, so the bytes of multi-byte characters pass unchanged.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char32_t fold32(char32_t c) { return (c >= U'A' && c <= U'Z') ? c - U'A' + U'a' : c; }

// Decodes one UTF-8 character at s[i]; an invalid byte stands for itself.
char32_t decode(std::string_view s, std::size_t& i) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xC3 starts 2 bytes, 0xE2 starts 3. A stray continuation
    // byte such as 0x80 gives 0 and, like a character cut off by the end, is returned as a single
    // byte.
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len <= 1 || i + len > s.size()) {
        ++i;
        return c;
    }
    // Keeps the payload bits of the lead byte. For C3 A9 the mask is 0xFF >> 3 = 0x1F, which
    // leaves 3; the loop then makes (3 << 6) | 0x29 = 0xE9.
    char32_t cp = c & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) {
            // Only the lead byte is consumed, so the byte that broke the character is read again
            // as the start of the next one.
            ++i;
            return c;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    i += len;
    return cp;
}

using Token = Glob::Token;
using Sequence = Glob::Sequence;

// All methods advance the same position i, and each sets error before it reports failure.
struct Parser {
    std::string_view p;
    std::size_t i = 0;
    std::string error;

    // Parses a class after its '['.
    std::optional<Token> klass() {
        Token t{Token::Kind::Class};
        if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
            t.negated = true;
            ++i;
        }
        // A ']' in first place is an ordinary member, so "[]a]" matches "]" or "a".
        bool first = true;
        while (true) {
            if (i >= p.size()) {
                error = "unclosed character class; missing ']'";
                return std::nullopt;
            }
            if (p[i] == ']' && !first) {
                ++i;
                break;
            }
            first = false;
            char32_t lo = decode(p, i);
            // A '-' makes a range only with an end after it. "[a-c]" gives the pair a to c, while
            // in "[a-]" the '-' is a member of its own.
            if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
                ++i;
                char32_t hi = decode(p, i);
                if (hi < lo) {
                    // The message is built from single bytes, so an end outside ASCII is shown as
                    // '?'.
                    error = "invalid range; '" + std::string(1, static_cast<char>(lo < 0x80 ? lo : '?')) + "' > '" +
                            std::string(1, static_cast<char>(hi < 0x80 ? hi : '?')) + "'";
                    return std::nullopt;
                }
                t.ranges.emplace_back(lo, hi);
            } else {
                t.ranges.emplace_back(lo, lo);
            }
        }
        return t;
    }

    // Parses up to the end (top level) or up to ',' / '}' inside braces; appends the alternatives.
    bool sequence(std::vector<Sequence>& out, bool in_braces) {
        // Starts with one empty sequence, since add and the brace product only extend what is
        // there. "a{b,c}d" goes from {a} to {ab, ac} to {abd, acd}.
        std::vector<Sequence> cur(1);
        auto add = [&](const Token& t) {
            for (auto& s : cur) s.push_back(t);
        };
        while (i < p.size()) {
            char c = p[i];
            // The ',' or '}' stays unread so that the caller can see which one ended the
            // alternative.
            if (in_braces && (c == ',' || c == '}')) break;
            if (c == '*') {
                std::size_t start = i;
                while (i < p.size() && p[i] == '*') ++i;
                // A leading "**/" may match nothing; names hold no separator, so it only ever does.
                bool at_start = !in_braces && cur.size() == 1 && cur[0].empty();
                if (at_start && i < p.size() && (p[i] == '/' || p[i] == '\\') && i - start >= 2) {
                    ++i;
                    continue;
                }
                add(Token{Token::Kind::Star});
            } else if (c == '?') {
                ++i;
                add(Token{Token::Kind::AnyByte});
            } else if (c == '[') {
                ++i;
                auto t = klass();
                if (!t) return false;
                add(*t);
            } else if (c == '{') {
                // Refusing nesting also limits the recursion to one level.
                if (in_braces) {
                    error = "nested alternate groups are not allowed";
                    return false;
                }
                ++i;
                std::vector<Sequence> alts;
                while (true) {
                    std::vector<Sequence> one;
                    if (!sequence(one, true)) return false;
                    for (auto& s : one)
                        if (!s.empty()) alts.push_back(std::move(s));
                    if (i >= p.size()) {
                        error = "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)";
                        return false;
                    }
                    // An alternative stops only at ',' or '}' or the end, and the end was handled
                    // above, so anything but '}' means another alternative follows.
                    if (p[i++] == '}') break;
                }
                // With "{}" or "{,}" nothing is left and the group is skipped; multiplying by zero
                // alternatives would wipe out the sequences built so far.
                if (!alts.empty()) {
                    // Checked before the product is built: twelve groups of two give exactly 4096
                    // and pass, a thirteenth would give 8192.
                    if (cur.size() * alts.size() > kMaxAlternatives) {
                        error = "pattern has too many alternatives";
                        return false;
                    }
                    std::vector<Sequence> next;
                    next.reserve(cur.size() * alts.size());
                    for (const auto& head : cur)
                        for (const auto& alt : alts) {
                            Sequence s = head;
                            s.insert(s.end(), alt.begin(), alt.end());
                            next.push_back(std::move(s));
                        }
                    cur = std::move(next);
                }
            } else if (c == '}') {
                error = "unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)";
                return false;
            } else if (c == '/' || c == '\\') {
                ++i;
                // Never spoils only the sequences that hold it: "{a/b,c}" still matches "c".
                add(Token{Token::Kind::Never});
            } else {
                ++i;
                // Stored folded because step folds only the name's byte. A multi-byte character
                // becomes one literal for each of its bytes.
                add(Token{Token::Kind::Literal, fold(c)});
            }
        }
        for (auto& s : cur) out.push_back(std::move(s));
        return true;
    }
};

bool class_matches(const Token& t, char32_t c) {
    bool hit = false;
    char32_t lc = fold32(c);
    for (auto [lo, hi] : t.ranges) {
        // Compares the character as it is, then with character and bounds folded: 'b' is in [A-C]
        // because a to c contains it.
        if ((c >= lo && c <= hi) || (lc >= fold32(lo) && lc <= fold32(hi))) {
            hit = true;
            break;
        }
        // An upper-case range such as A-Z also takes the lower-case letter's upper form.
        if (c >= U'a' && c <= U'z') {
            // Folding can turn a range around: in [A-_] the bounds become 'a' (97) and '_' (95),
            // which hold nothing. The upper form 'B' (66) of 'b' still lies between 65 and 95.
            char32_t uc = c - U'a' + U'A';
            if (uc >= lo && uc <= hi) {
                hit = true;
                break;
            }
        }
    }
    return hit != t.negated;
}

// Matches one token at name[i]; advances i. Star is handled by the caller.
bool step(const Token& t, std::string_view name, std::size_t& i) {
    if (i >= name.size()) return false;
    switch (t.kind) {
        case Token::Kind::Literal:
            if (fold(name[i]) != t.byte) return false;
            ++i;
            return true;
        case Token::Kind::AnyByte:
            ++i;
            return true;
        case Token::Kind::Class:
            // decode moves i even when the class does not match, which is why match_sequence
            // restores the position after a failed step.
            return class_matches(t, decode(name, i));
        case Token::Kind::Never:
        case Token::Kind::Star:
            return false;
    }
    return false;
}

// Classic star backtracking: linear in the name for each star position, no recursion.
bool match_sequence(const Sequence& seq, std::string_view name) {
    // Only the latest star is remembered, as giving an earlier one more bytes could not help. For
    // "*ab" on "aab" the first try fails at the second byte; the star then takes one byte and "ab"
    // fits the rest.
    std::size_t ti = 0, ni = 0;
    std::size_t star_t = std::string_view::npos, star_n = 0;
    while (true) {
        if (ti < seq.size() && seq[ti].kind == Token::Kind::Star) {
            star_t = ti++;
            star_n = ni;
            continue;
        }
        if (ti == seq.size() && ni == name.size()) return true;
        std::size_t save = ni;
        if (ti < seq.size() && step(seq[ti], name, ni)) {
            ++ti;
            continue;
        }
        ni = save;
        // Gives up when there is no star to widen or the star already takes the rest of the name.
        if (star_t == std::string_view::npos || star_n >= name.size()) return false;
        ti = star_t + 1;
        ni = ++star_n;
    }
}

}  // namespace

std::expected<Glob, std::string> Glob::compile(std::string_view pattern) {
    if (pattern.size() > kMaxPatternLength) return std::unexpected("pattern is too long");
    Parser parser{pattern};
    Glob g;
    if (!parser.sequence(g.alternatives_, false)) return std::unexpected(parser.error);
    return g;
}

// An empty pattern compiles to one empty sequence, which matches only an empty name.
bool Glob::matches(std::string_view name) const {
    for (const auto& seq : alternatives_)
        if (match_sequence(seq, name)) return true;
    return false;
}

}  // namespace dir_walker
