#include "foundation/json5.hpp"

#include "foundation/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace foundation::json5 {

namespace {

constexpr int kMaxDepth = 128;

class Parser {
public:
    explicit Parser(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    nlohmann::json document() {
        skip_space();
        nlohmann::json v = value(0);
        skip_space();
        if (p_ < end_) fail("unexpected character after the value");
        return v;
    }

private:
    [[noreturn]] void fail(std::string message) {
        std::size_t line = 1;
        const char* line_start = begin_;
        for (const char* q = begin_; q < p_ && q < end_; ++q) {
            if (*q == '\n') {
                ++line;
                line_start = q + 1;
            }
        }
        std::size_t column = static_cast<std::size_t>(p_ - line_start) + 1;
        throw json::Failure{json::Error(std::move(message), p_ >= end_ ? json::Category::eof : json::Category::syntax,
                                        line, column)};
    }

    // Decodes one UTF-8 code point at p (no advance); returns its length in n, or 0 for bytes that are
    // not well-formed UTF-8 (the strict reader's check: no overlong forms, surrogates or values past
    // U+10FFFF).
    std::uint32_t code_point(const char* p, std::size_t& n) const {
        n = utf8_sequence_length(p, end_);
        if (n == 0) return 0;
        auto c = static_cast<unsigned char>(*p);
        if (n == 1) return c;
        std::uint32_t cp = c & (0x7F >> n);
        for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(p[i]) & 0x3F);
        return cp;
    }

    // The strict reader's refusal, at the position it would report.
    [[noreturn]] void fail_utf8() {
        if (p_ > begin_) --p_;
        fail("invalid unicode code point");
    }

    // Steps over a comment's bytes, refusing what is not well-formed UTF-8.
    void comment_byte() {
        std::size_t n = utf8_sequence_length(p_, end_);
        if (n == 0) fail_utf8();
        p_ += n;
    }

    static bool is_space_cp(std::uint32_t cp) {
        switch (cp) {
            case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0: case 0xFEFF:
            case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
                return true;
            default:
                return cp >= 0x2000 && cp <= 0x200A;
        }
    }

    void skip_space() {
        while (p_ < end_) {
            char c = *p_;
            if (c == '/' && p_ + 1 < end_ && p_[1] == '/') {
                p_ += 2;
                while (p_ < end_ && *p_ != '\n' && *p_ != '\r') comment_byte();
                continue;
            }
            if (c == '/' && p_ + 1 < end_ && p_[1] == '*') {
                const char* start = p_;
                p_ += 2;
                while (p_ + 1 < end_ && !(p_[0] == '*' && p_[1] == '/')) comment_byte();
                if (p_ + 1 >= end_) {
                    p_ = start;
                    fail("unterminated block comment");
                }
                p_ += 2;
                continue;
            }
            std::size_t n = 0;
            std::uint32_t cp = code_point(p_, n);
            if (n == 0 || !is_space_cp(cp)) return;
            p_ += n;
        }
    }

    nlohmann::json value(int depth) {
        if (p_ >= end_) fail("unexpected end of input, expected a value");
        char c = *p_;
        switch (c) {
            case '{': return object(depth + 1);
            case '[': return array(depth + 1);
            case '"':
            case '\'': return string();
            case 'n': word("null"); return nullptr;
            case 't': word("true"); return true;
            case 'f': word("false"); return false;
            default:
                if (c == '-' || c == '+' || c == '.' || c == 'I' || c == 'N' || (c >= '0' && c <= '9')) return number();
                fail("unexpected character, expected a value");
        }
    }

    void word(std::string_view w) {
        if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) fail("unexpected character, expected a value");
        p_ += w.size();
        if (p_ < end_ && ident_part(*p_)) fail("unexpected character, expected a value");
    }

    static bool ident_start(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' ||
               static_cast<unsigned char>(c) >= 0x80;
    }
    static bool ident_part(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }

    nlohmann::json object(int depth) {
        if (depth > kMaxDepth) fail("recursion limit exceeded");
        ++p_;
        nlohmann::json out = nlohmann::json::object();
        while (true) {
            skip_space();
            if (p_ >= end_) fail("unexpected end of input in an object");
            if (*p_ == '}') {
                ++p_;
                return out;
            }
            std::string key;
            if (*p_ == '"' || *p_ == '\'') key = string();
            else key = identifier();
            skip_space();
            if (p_ >= end_) fail("unexpected end of input in an object");
            if (*p_ != ':') fail("expected `:` after an object key");
            ++p_;
            skip_space();
            out[std::move(key)] = value(depth);
            skip_space();
            if (p_ >= end_) fail("unexpected end of input in an object");
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ == '}') {
                ++p_;
                return out;
            }
            fail("expected `,` or `}` in an object");
        }
    }

    nlohmann::json array(int depth) {
        if (depth > kMaxDepth) fail("recursion limit exceeded");
        ++p_;
        nlohmann::json out = nlohmann::json::array();
        while (true) {
            skip_space();
            if (p_ >= end_) fail("unexpected end of input in an array");
            if (*p_ == ']') {
                ++p_;
                return out;
            }
            out.push_back(value(depth));
            skip_space();
            if (p_ >= end_) fail("unexpected end of input in an array");
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ == ']') {
                ++p_;
                return out;
            }
            fail("expected `,` or `]` in an array");
        }
    }

    std::string identifier() {
        std::string out;
        if (p_ >= end_ || !(ident_start(*p_) || *p_ == '\\')) fail("expected an object key");
        while (p_ < end_ && (ident_part(*p_) || *p_ == '\\')) {
            if (*p_ == '\\') {
                ++p_;
                if (p_ >= end_ || *p_ != 'u') fail("invalid escape in an object key");
                ++p_;
                append_utf8(out, unicode_escape());
                continue;
            }
            std::size_t n = 1;
            if (static_cast<unsigned char>(*p_) >= 0x80) {
                code_point(p_, n);
                if (n == 0) fail_utf8();
            }
            out.append(p_, n);
            p_ += n;
        }
        return out;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    std::uint32_t hex_digits(int count) {
        std::uint32_t v = 0;
        for (int i = 0; i < count; ++i) {
            if (p_ >= end_ || hex(*p_) < 0) fail("invalid hexadecimal escape");
            v = (v << 4) | static_cast<std::uint32_t>(hex(*p_++));
        }
        return v;
    }

    // A surrogate escape must be a whole pair: what is not has no UTF-8 form, and the strict reader
    // refuses it with the same messages.
    std::uint32_t unicode_escape() {
        std::uint32_t cp = hex_digits(4);
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') fail("unexpected end of hex escape");
            p_ += 2;
            std::uint32_t lo = hex_digits(4);
            if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
            return 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        return cp;
    }

    std::string string() {
        char quote = *p_++;
        std::string out;
        while (true) {
            if (p_ >= end_) fail("unterminated string");
            char c = *p_;
            if (c == quote) {
                ++p_;
                return out;
            }
            if (c == '\n' || c == '\r') fail("line break in a string");
            if (c == '\\') {
                ++p_;
                if (p_ >= end_) fail("unterminated string");
                char e = *p_++;
                switch (e) {
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    case 'v': out += '\v'; break;
                    case '0':
                        if (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
                            --p_;
                            fail("invalid escape");
                        }
                        out += '\0';
                        break;
                    case 'x': append_utf8(out, hex_digits(2)); break;
                    case 'u': append_utf8(out, unicode_escape()); break;
                    case '\n': break;
                    case '\r':
                        if (p_ < end_ && *p_ == '\n') ++p_;
                        break;
                    default:
                        if (e >= '1' && e <= '9') {
                            --p_;
                            fail("invalid escape");
                        }
                        if (static_cast<unsigned char>(e) >= 0x80) {
                            --p_;
                            std::size_t n = 0;
                            std::uint32_t cp = code_point(p_, n);
                            if (n == 0) fail_utf8();
                            if (cp != 0x2028 && cp != 0x2029) out.append(p_, n);
                            p_ += n;
                        } else {
                            out += e;
                        }
                }
                continue;
            }
            std::size_t n = 1;
            if (static_cast<unsigned char>(c) >= 0x80) {
                code_point(p_, n);
                if (n == 0) fail_utf8();
            }
            out.append(p_, n);
            p_ += n;
        }
    }

    nlohmann::json number() {
        const char* start = p_;
        bool negative = false;
        if (*p_ == '+' || *p_ == '-') {
            negative = *p_ == '-';
            ++p_;
        }
        if (p_ < end_ && *p_ == 'I') {
            word("Infinity");
            return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        }
        if (p_ < end_ && *p_ == 'N') {
            word("NaN");
            return std::numeric_limits<double>::quiet_NaN();
        }
        if (end_ - p_ >= 2 && p_[0] == '0' && (p_[1] == 'x' || p_[1] == 'X')) {
            p_ += 2;
            const char* digits = p_;
            while (p_ < end_ && hex(*p_) >= 0) ++p_;
            if (p_ == digits) fail("invalid hexadecimal number");
            if (p_ < end_ && ident_part(*p_)) fail("invalid number");
            std::uint64_t v = 0;
            auto r = std::from_chars(digits, p_, v, 16);
            if (r.ec != std::errc()) {
                double d = std::strtod(std::string("0x").append(digits, p_).c_str(), nullptr);
                return negative ? -d : d;
            }
            if (!negative) return v;
            if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
                return static_cast<std::int64_t>(0 - v);
            return -static_cast<double>(v);
        }
        const char* digits = p_;
        bool int_digits = false;
        if (p_ < end_ && *p_ == '0') {
            ++p_;
            int_digits = true;
            if (p_ < end_ && *p_ >= '0' && *p_ <= '9') fail("invalid number: leading zero");
        } else {
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
                ++p_;
                int_digits = true;
            }
        }
        bool is_float = false;
        bool frac_digits = false;
        if (p_ < end_ && *p_ == '.') {
            is_float = true;
            ++p_;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
                ++p_;
                frac_digits = true;
            }
        }
        if (!int_digits && !frac_digits) fail("invalid number");
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            is_float = true;
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            const char* exp = p_;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
            if (p_ == exp) fail("invalid number: missing exponent");
        }
        if (p_ < end_ && ident_part(*p_)) fail("invalid number");
        if (!is_float) {
            std::uint64_t v = 0;
            auto r = std::from_chars(digits, p_, v);
            if (r.ec == std::errc()) {
                if (!negative) return v;
                if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
                    if (v == 0) return -0.0;
                    return static_cast<std::int64_t>(0 - v);
                }
            }
        }
        std::string text(digits, p_);
        if (!text.empty() && text[0] == '.') text.insert(text.begin(), '0');
        double d = std::strtod(text.c_str(), nullptr);
        (void)start;
        return negative ? -d : d;
    }

    const char* begin_;
    const char* p_;
    const char* end_;
};

}  // namespace

json::Result<nlohmann::json> parse(std::string_view text) {
    try {
        Parser parser(text);
        return parser.document();
    } catch (json::Failure& f) {
        return std::unexpected(std::move(f.error));
    }
}

}  // namespace foundation::json5
