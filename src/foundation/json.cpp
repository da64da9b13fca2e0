/*
 * Reads JSON text, writes it, and words the messages for what does not fit. TextReader is a cursor
 * that moves p_ towards end_ as callers ask for keys, elements and values, while ValueReader
 * answers the same questions from a tree that is already parsed. Both report a problem by throwing
 * Failure, which parse() turns into a Result. In the other direction Writer appends to a string
 * the caller owns, and dump() and pretty() run a whole tree through it. Object members are read in
 * a fixed order: next_key, colon, then the value.
 */
#include "foundation/json.hpp"

#include "foundation/debug.hpp"
#include "foundation/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace foundation::json {

// ═══════════════════════════════════════ errors and messages ══════════════════════════════════

std::string Error::display() const {
    // TextReader counts lines from 1, so 0 is free to mean that the error has no position.
    if (line_ == 0) return message_;
    return message_ + " at line " + std::to_string(line_) + " column " + std::to_string(column_);
}

namespace msg {

std::string invalid_type(std::string_view found, std::string_view expected) {
    std::string out = "invalid type: ";
    out += found;
    out += ", expected ";
    out += expected;
    return out;
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    std::string out = "invalid value: ";
    out += found;
    out += ", expected ";
    out += expected;
    return out;
}

std::string invalid_length(std::size_t n, std::string_view expected) {
    return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

// Two names are joined by "or", while three or more are listed after "one of". An empty list would
// leave "one of" with nothing behind it, so unknown_field and unknown_variant deal with that case
// before they call this.
std::string one_of(const std::vector<std::string_view>& names) {
    std::string out;
    if (names.size() == 1) {
        out = "`" + std::string(names[0]) + "`";
    } else if (names.size() == 2) {
        out = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    } else {
        out = "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0) out += ", ";
            out += "`";
            out += names[i];
            out += "`";
        }
    }
    return out;
}

std::string unknown_field(std::string_view name, const std::vector<std::string_view>& expected) {
    std::string out = "unknown field `" + std::string(name) + "`, ";
    if (expected.empty()) return out + "there are no fields";
    return out + "expected " + one_of(expected);
}

std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& expected) {
    std::string out = "unknown variant `" + std::string(name) + "`, ";
    if (expected.empty()) return out + "there are no variants";
    return out + "expected " + one_of(expected);
}

std::string untagged(std::string_view enum_name) {
    return "data did not match any variant of untagged enum " + std::string(enum_name);
}

std::string found_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }
std::string found_unsigned(std::uint64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string found_signed(std::int64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string found_float(double v) { return "floating point `" + display_double(v) + "`"; }

std::string found_string(std::string_view s) {
    std::string out = "string ";
    debug::quoted(out, s);
    return out;
}

std::string found_value(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return found_bool(v.get<bool>());
        case nlohmann::json::value_t::number_unsigned: return found_unsigned(v.get<std::uint64_t>());
        case nlohmann::json::value_t::number_integer: {
            auto i = v.get<std::int64_t>();
            return i >= 0 ? found_unsigned(static_cast<std::uint64_t>(i)) : found_signed(i);
        }
        case nlohmann::json::value_t::number_float: return found_float(v.get<double>());
        case nlohmann::json::value_t::string: return found_string(v.get_ref<const std::string&>());
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        // What remains for the default are the library's binary and discarded types.
        default: return "byte array";
    }
}

std::string struct_with(std::string_view name, std::size_t n) {
    return "struct " + std::string(name) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

}  // namespace msg

// ═══════════════════════════════════════ numbers ══════════════════════════════════════════════

namespace {

// Shortest round-trip digits and decimal exponent: v = 0.d1d2d3... * 10^point.
struct Digits {
    // The shortest form of a double needs at most 17 digits, so they fit. No terminator is stored,
    // so users must go by n.
    char d[32];
    int n = 0;
    int point = 0;  // position of the decimal point relative to the first digit
};

Digits shortest(double v) {
    // v is finite and positive here.
    char buf[64];
    // For 1250 this writes 1.25e+03. The loop below keeps the digits 125 and drops the dot, and
    // the exponent 3 becomes point 4, which reads as 0.125 * 10^4.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    Digits out;
    const char* p = buf;
    int exp = 0;
    for (; p < res.ptr && *p != 'e'; ++p) {
        if (*p >= '0' && *p <= '9') out.d[out.n++] = *p;
    }
    if (p < res.ptr && *p == 'e') {
        ++p;
        // from_chars accepts a leading minus but not a plus, so the plus is stepped over.
        std::from_chars(*p == '+' ? p + 1 : p, res.ptr, exp);
    }
    while (out.n > 1 && out.d[out.n - 1] == '0') --out.n;
    // Scientific form has one digit before the decimal point and Digits has none, hence the + 1.
    out.point = exp + 1;
    return out;
}

}  // namespace

void append_double(std::string& out, double v) {
    // JSON has no notation for NaN or the infinities, so they are written as null.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // signbit also sees the sign of negative zero, which a comparison with 0 would miss; it comes
    // out as -0.0.
    if (std::signbit(v)) out += '-';
    v = std::fabs(v);
    if (v == 0) {
        out += "0.0";
        return;
    }
    Digits dg = shortest(v);
    const int length = dg.n;
    const int kk = dg.point;
    const int k = kk - length;
    // kk is the place of the decimal point counted from the first digit. 1500 has the digits 15
    // and kk 4, so two zeros are added; 12.5 has kk 2 and gets the point between its digits; 0.001
    // has kk -2 and gets two zeros after "0.". 1e16 has kk 17 and 0.000001 has kk -5, so both go
    // to the exponent form.
    if (k >= 0 && kk <= 16) {
        out.append(dg.d, length);
        out.append(static_cast<std::size_t>(kk - length), '0');
        // The ".0" keeps a whole number a floating point one: parse_number takes a number with a
        // dot as f64.
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out.append(dg.d, kk);
        out += '.';
        out.append(dg.d + kk, length - kk);
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(dg.d, length);
    } else {
        out += dg.d[0];
        if (length > 1) {
            out += '.';
            out.append(dg.d + 1, length - 1);
        }
        out += 'e';
        // One digit stands before the point here, so the exponent is one less than kk: 1.5e300 has
        // kk 301. A positive exponent gets no plus sign.
        out += std::to_string(kk - 1);
    }
}

// The wording of numbers in messages. Unlike append_double it has no exponent form, so 1e300 is
// written as a 1, 300 zeros and ".0", and it names NaN and the infinities because the result need
// not be JSON.
std::string display_double(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    std::string out;
    if (std::signbit(v)) out += '-';
    v = std::fabs(v);
    if (v == 0) return out + "0.0";
    Digits dg = shortest(v);
    if (dg.point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-dg.point), '0');
        out.append(dg.d, dg.n);
    } else if (dg.point >= dg.n) {
        out.append(dg.d, dg.n);
        out.append(static_cast<std::size_t>(dg.point - dg.n), '0');
        out += ".0";
    } else {
        out.append(dg.d, dg.point);
        out += '.';
        out.append(dg.d + dg.point, dg.n - dg.point);
    }
    return out;
}

// ═══════════════════════════════════════ escaping ═════════════════════════════════════════════

namespace {
// 0: copy; otherwise the escape letter ('u' for \u00XX).
constexpr std::array<char, 256> make_escape_table() {
    std::array<char, 256> t{};
    // The whole control range is filled first and the short escapes are set afterwards; in the
    // other order this loop would overwrite \b, \t, \n, \f and \r with the long form.
    for (int i = 0; i < 0x20; ++i) t[i] = 'u';
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}
constexpr auto kEscape = make_escape_table();
}  // namespace

void append_quoted(std::string& out, std::string_view s) {
    out += '"';
    const char* p = s.data();
    const char* end = p + s.size();
    // run marks the first byte not yet copied. Plain bytes are only passed over and then appended
    // in one piece when an escape or the end of the text is reached.
    const char* run = p;
    for (; p < end; ++p) {
        // The cast matters where char is signed, since a byte from 0x80 up would otherwise give a
        // negative index. Such bytes have no entry in the table, so UTF-8 text is copied as it is.
        char e = kEscape[static_cast<unsigned char>(*p)];
        if (e == 0) continue;
        out.append(run, p);
        if (e == 'u') {
            static constexpr char hex[] = "0123456789abcdef";
            unsigned char c = static_cast<unsigned char>(*p);
            char buf[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            out.append(buf, 6);
        } else {
            out += '\\';
            out += e;
        }
        run = p + 1;
    }
    out.append(run, end);
    out += '"';
}

// ═══════════════════════════════════════ writers ══════════════════════════════════════════════

void detail::end_cut(std::string& text, std::size_t total) {
    // A last character cut in two is dropped whole.
    std::size_t lead = text.size();
    while (lead > 0 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
    // lead now stands just behind the last byte that is not a continuation byte, so one step back
    // is where the last character starts. If its sequence does not fill the rest exactly, as when
    // two bytes of a three-byte character are left, the text is cut back to that start. A lead of
    // 0 means there is no such byte, and the text stays.
    if (lead > 0) {
        --lead;
        if (utf8_sequence_length(text.data() + lead, text.data() + text.size()) != text.size() - lead) text.resize(lead);
    }
    text += "\xE2\x80\xA6 (" + std::to_string(total) + " bytes in all)";
}

// Works byte by byte without parsing: whitespace outside strings is dropped and the rest is
// copied, so malformed text passes through without an error.
std::string compact_json(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            out += c;
            // The byte after a backslash is copied together with it, so an escaped quote does not
            // end the string and the spaces that follow it are kept.
            if (c == '\\' && i + 1 < text.size()) out += text[++i];
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
            out += c;
        } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            out += c;
        }
    }
    return out;
}

// The text is written anew from the parsed value, so spacing and the spelling of numbers in a
// source are not kept.
void Codec<RawJson>::read(ValueReader& in, RawJson& out) { out.text = dump(in.current()); }

nlohmann::json Codec<RawJson>::to_value(const RawJson& v) {
    auto parsed = parse(v.text);
    // Text that does not parse becomes a JSON null, and its error is dropped.
    return parsed ? std::move(*parsed) : nlohmann::json();
}

// max_size limits the part of the text that is kept, not the result: the ellipsis and the note
// with the full size come on top of it.
std::string cut_text(std::string text, std::size_t max_size) {
    if (text.size() <= max_size) return text;
    const std::size_t total = text.size();
    text.resize(max_size);
    detail::end_cut(text, total);
    return text;
}

void Writer::integer(std::uint64_t v) {
    sep();
    // The longest 64-bit integer takes 20 characters, sign included, so the conversion cannot run
    // out of room and its error code needs no check.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    check();
}

void Writer::integer(std::int64_t v) {
    sep();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    check();
}

void Writer::number(double v) {
    sep();
    append_double(out_, v);
    check();
}

void Writer::raw_pretty(std::string_view text) {
    // Token by token through the writer's own structure; text outside the value's own brackets is
    // never closed here, so a malformed text cannot unbalance what the writer is writing.
    std::size_t open = 0;
    std::size_t i = 0;
    const std::size_t n = text.size();
    const auto literal_end = [&](std::size_t from) {
        while (from < n && std::string_view("{}[],:\" \t\r\n").find(text[from]) == std::string_view::npos) ++from;
        return from;
    };
    while (i < n) {
        const char c = text[i];
        switch (c) {
            // The commas and spacing of the source are skipped because the writer lays the text
            // out with its own.
            case ' ': case '\t': case '\r': case '\n': case ',': ++i; break;
            case '{': begin_object(); ++open; ++i; break;
            case '[': begin_array(); ++open; ++i; break;
            case '}': case ']':
                if (open > 0) {
                    close(c);
                    --open;
                }
                ++i;
                break;
            case ':':
                // A key has come through the string case below like any other token. It is the
                // colon that shows it was a key, and after_key_ records that its value comes next.
                out_ += indent_ > 0 ? ": " : ":";
                after_key_ = true;
                check();
                ++i;
                break;
            case '"': {
                std::size_t j = i + 1;
                while (j < n && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
                // j stands on the closing quote, and + 1 takes that in. When the string is
                // unfinished or the text ends in a backslash, j can be past the end, so it is held
                // at n.
                j = std::min(j + 1, n);
                sep();
                put(text.substr(i, j - i));
                i = j;
                break;
            }
            default: {
                // A literal is copied as written, without a check that it is a number or a known
                // word. The max makes sure that the loop moves on by at least one byte.
                const std::size_t j = std::max(literal_end(i), i + 1);
                sep();
                put(text.substr(i, j - i));
                i = j;
                break;
            }
        }
    }
}

// Writes a whole tree, calling itself for each element and member, so the call stack grows with
// the nesting of v.
void Writer::value(const nlohmann::json& v) {
    using t = nlohmann::json::value_t;
    switch (v.type()) {
        case t::null: null(); break;
        case t::boolean: boolean(v.get<bool>()); break;
        case t::number_unsigned: integer(v.get<std::uint64_t>()); break;
        case t::number_integer: integer(v.get<std::int64_t>()); break;
        case t::number_float: number(v.get<double>()); break;
        case t::string: string(v.get_ref<const std::string&>()); break;
        case t::array:
            begin_array();
            for (const auto& e : v) value(e);
            end_array();
            break;
        case t::object:
            begin_object();
            // Members come in the order of the tree. nlohmann::json keeps its objects in a
            // std::map by default, so that is sorted by key and not the order of the text they
            // came from.
            for (auto it = v.begin(); it != v.end(); ++it) {
                key(it.key());
                value(*it);
            }
            end_object();
            break;
        // Binary and discarded values have no JSON form and are written as null.
        default: null(); break;
    }
}

void ObjectWriter::name(std::string_view n) {
    // The comma goes in front of each member but the first, so nothing has to be taken back when
    // the object ends.
    if (has_members_) out_ += ',';
    has_members_ = true;
    append_quoted(out_, n);
    out_ += ':';
}

// The text goes in unchecked, so it must be exactly one complete JSON value or the whole object
// becomes invalid.
void ObjectWriter::raw_member(std::string_view n, std::string_view json_text) {
    name(n);
    out_ += json_text;
}

namespace detail {
namespace {
// Searches depth first for the node by address and not by value, so an equal value elsewhere in
// the tree does not match and node must point into this same tree. For the 1 in {"a":[{"b":1}]} an
// empty path grows to a[0].b.
bool find_path(const nlohmann::json& at, const nlohmann::json* node, std::string& path) {
    if (&at == node) return true;
    if (at.is_object()) {
        for (auto it = at.begin(); it != at.end(); ++it) {
            std::size_t size = path.size();
            if (!path.empty()) path += '.';
            path += it.key();
            if (find_path(*it, node, path)) return true;
            // A branch without the node takes its part off again, so that the next member starts
            // from the same path.
            path.resize(size);
        }
    } else if (at.is_array()) {
        for (std::size_t i = 0; i < at.size(); ++i) {
            std::size_t size = path.size();
            path += '[' + std::to_string(i) + ']';
            if (find_path(at[i], node, path)) return true;
            path.resize(size);
        }
    }
    return false;
}
}  // namespace

std::string key_path(const nlohmann::json& root, const nlohmann::json* node, std::string_view prefix) {
    std::string path(prefix);
    // A node outside the tree gives the prefix alone, which is also the answer for the root
    // itself.
    if (!find_path(root, node, path)) return std::string(prefix);
    return path;
}

// Ends the process and does not return. The flush comes first because abort need not write out
// buffered output.
void writer_failed(const Error& e) {
    std::fprintf(stderr, "fatal: a JSON writer failed: %s\n", e.display().c_str());
    std::fflush(stderr);
    std::abort();
}
}  // namespace detail


std::string dump(const nlohmann::json& v) {
    std::string out;
    Writer w(out);
    w.value(v);
    return out;
}

std::string pretty(const nlohmann::json& v) {
    std::string out;
    Writer w(out, 2);
    w.value(v);
    return out;
}

// The tree is taken by value, so the caller's copy keeps its content. Members of the outermost
// object are replaced, whatever their type; the same names deeper down stay, names that are absent
// are not added, and a value that is not an object is printed unchanged.
std::string redacted_pretty(nlohmann::json value, std::initializer_list<std::string_view> names) {
    if (value.is_object()) {
        for (std::string_view n : names) {
            auto it = value.find(std::string(n));
            if (it != value.end()) *it = "{REDACTED}";
        }
    }
    return pretty(value);
}

// ═══════════════════════════════════════ text reader ══════════════════════════════════════════

namespace {
inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
// Takes an int so that the -1 of peek_ws can be passed in and simply fails the test.
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
}  // namespace

int TextReader::peek_ws() {
    while (p_ < end_ && is_ws(*p_)) ++p_;
    // The cast keeps a byte such as 0xFF from coming out as -1, the mark for the end of the text.
    // The whitespace is consumed, but the byte returned is still unread.
    return p_ < end_ ? static_cast<unsigned char>(*p_) : -1;
}

void TextReader::error_here(std::string message, Category c) {
    std::size_t index = static_cast<std::size_t>(p_ - begin_);
    std::size_t start_of_line = 0;
    std::size_t line = 1;
    for (std::size_t i = 0; i < index; ++i) {
        if (begin_[i] == '\n') {
            ++line;
            start_of_line = i + 1;
        }
    }
    throw Failure{Error(std::move(message), c, line, index - start_of_line)};
}

void TextReader::error_peek(std::string message, Category c) {
    // Stepping over the offending byte first makes the column point at that byte rather than at
    // the one before it. At the end of the text there is nothing to step over.
    if (p_ < end_) ++p_;
    error_here(std::move(message), c);
}

void TextReader::fail(std::string message) { error_here(std::move(message), Category::data); }

void TextReader::invalid_value(std::string_view found, std::string_view expected) {
    error_here(msg::invalid_value(found, expected), Category::data);
}

void TextReader::enter() {
    // The count is lowered before the test, so with 3 left two nested containers can open and the
    // third one fails.
    if (--remaining_depth_ == 0) error_peek("recursion limit exceeded");
}

// Expects the first letter to be consumed already and checks the others one by one. What follows
// the word is not looked at: in "nullx" the x is left for the next step of the reader.
void TextReader::ident(const char* rest) {
    for (; *rest != 0; ++rest) {
        if (p_ >= end_) error_here("EOF while parsing a value", Category::eof);
        if (*p_++ != *rest) error_here("expected ident");
    }
}

// Describes the value at the cursor for an error message. Scalars are read to their end, so a
// malformed one throws its own syntax error here instead; an opening bracket or brace is only
// looked at and stays unread.
std::string TextReader::unexpected_here() {
    int c = peek_ws();
    switch (c) {
        case 'n': ++p_; ident("ull"); return "null";
        case 't': ++p_; ident("rue"); return msg::found_bool(true);
        case 'f': ++p_; ident("alse"); return msg::found_bool(false);
        case '"': {
            ++p_;
            return msg::found_string(parse_str());
        }
        case '[': return "sequence";
        case '{': return "map";
        default:
            if (c == '-' || is_digit(c)) {
                Number n = parse_number();
                if (n.tag == Number::u64) return msg::found_unsigned(n.u);
                if (n.tag == Number::i64) return msg::found_signed(n.i);
                return msg::found_float(n.f);
            }
            if (c < 0) error_peek("EOF while parsing a value", Category::eof);
            error_peek("expected value");
    }
}

void TextReader::invalid_type(std::string_view expected) {
    // This must run before error_here, because reading the value moves p_ and the reported
    // position is the one behind a scalar.
    std::string found = unexpected_here();
    error_here(msg::invalid_type(found, expected), Category::data);
}

// Decides by the first byte alone and consumes only whitespace, so "tru" still counts as boolean
// and fails when it is read. The end of the text gives invalid.
Kind TextReader::kind() {
    int c = peek_ws();
    switch (c) {
        case 'n': return Kind::null;
        case 't':
        case 'f': return Kind::boolean;
        case '"': return Kind::string;
        case '[': return Kind::array;
        case '{': return Kind::object;
        default: return (c == '-' || is_digit(c)) ? Kind::number : Kind::invalid;
    }
}

bool TextReader::null() {
    // Anything but an n is left unread, so the caller can go on to read the actual value. A word
    // that starts with n but is not null throws.
    if (peek_ws() != 'n') return false;
    ++p_;
    ident("ull");
    return true;
}

bool TextReader::boolean() {
    int c = peek_ws();
    if (c == 't') {
        ++p_;
        ident("rue");
        return true;
    }
    if (c == 'f') {
        ++p_;
        ident("alse");
        return false;
    }
    if (c < 0) error_peek("EOF while parsing a value", Category::eof);
    // invalid_type leaves by throwing on each of its paths, so no return is needed after it.
    invalid_type("a boolean");
}

std::string TextReader::string(std::string_view expected) {
    std::string out;
    string(out, expected);
    return out;
}

void TextReader::string(std::string& out, std::string_view expected) {
    int c = peek_ws();
    if (c == '"') {
        parse_string_into(out);
        return;
    }
    if (c < 0) error_peek("EOF while parsing a value", Category::eof);
    invalid_type(expected);
}

double TextReader::number(std::string_view expected) {
    int c = peek_ws();
    if (c < 0) error_peek("EOF while parsing a value", Category::eof);
    if (c != '-' && !is_digit(c)) invalid_type(expected);
    Number n = parse_number();
    // Integers are accepted where a double is wanted; beyond 2^53 the conversion may round.
    if (n.tag == Number::u64) return static_cast<double>(n.u);
    if (n.tag == Number::i64) return static_cast<double>(n.i);
    return n.f;
}

// Expects p_ on the opening quote. The view may point into scratch_, which the next string with an
// escape overwrites, so the key has to be used or copied before its value is read.
std::string_view TextReader::parse_key() {
    ++p_;  // opening quote
    return parse_str();
}

void TextReader::parse_string_into(std::string& out) {
    ++p_;
    std::string_view s = parse_str();
    // The copy frees the result from scratch_ and from the source text.
    out.assign(s.data(), s.size());
}

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// Starts behind the opening quote and ends behind the closing one. A string without escapes is
// returned as a view into the source text, without a copy; at the first backslash the part read so
// far moves to scratch_, and the view returned then points there.
std::string_view TextReader::parse_str() {
    const char* start = p_;
    // Fast path: no escapes.
    while (true) {
        if (p_ >= end_) error_here("EOF while parsing a string", Category::eof);
        unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            std::string_view out(start, static_cast<std::size_t>(p_ - start));
            ++p_;
            return out;
        }
        if (c == '\\') break;
        if (c < 0x20) {
            ++p_;
            error_here("control character (\\u0000-\\u001F) found while parsing a string");
        }
        if (c >= 0x80) {
            // A character beyond ASCII is checked and passed over as a whole; a length of 0 means
            // the bytes are not valid UTF-8.
            std::size_t n = utf8_sequence_length(p_, end_);
            if (n == 0) error_here("invalid unicode code point");
            p_ += n;
        } else {
            ++p_;
        }
    }
    // p_ stands on the first backslash, and the loop below goes on from there. Assigning also
    // clears what an earlier string left in scratch_.
    scratch_.assign(start, p_);
    while (true) {
        if (p_ >= end_) error_here("EOF while parsing a string", Category::eof);
        unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            ++p_;
            return scratch_;
        }
        if (c == '\\') {
            ++p_;
            if (p_ >= end_) error_here("EOF while parsing a string", Category::eof);
            char e = *p_++;
            switch (e) {
                case '"': scratch_ += '"'; break;
                case '\\': scratch_ += '\\'; break;
                case '/': scratch_ += '/'; break;
                case 'b': scratch_ += '\b'; break;
                case 'f': scratch_ += '\f'; break;
                case 'n': scratch_ += '\n'; break;
                case 'r': scratch_ += '\r'; break;
                case 't': scratch_ += '\t'; break;
                case 'u': {
                    auto hex4 = [&]() -> std::uint32_t {
                        if (end_ - p_ < 4) {
                            // With fewer than four bytes left, the cursor goes to the end so that
                            // the error is reported there.
                            p_ = end_;
                            error_here("EOF while parsing a string", Category::eof);
                        }
                        std::uint32_t v = 0;
                        for (int i = 0; i < 4; ++i) {
                            int h = hex_value(*p_++);
                            if (h < 0) error_here("invalid escape");
                            v = (v << 4) | static_cast<std::uint32_t>(h);
                        }
                        return v;
                    };
                    std::uint32_t cp = hex4();
                    if (cp >= 0xDC00 && cp <= 0xDFFF) error_here("lone leading surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
                            if (p_ < end_) ++p_;
                            error_here("unexpected end of hex escape");
                        }
                        p_ += 2;
                        std::uint32_t lo = hex4();
                        if (lo < 0xDC00 || lo > 0xDFFF) error_here("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    append_utf8(scratch_, cp);
                    break;
                }
                default: error_here("invalid escape");
            }
            continue;
        }
        if (c < 0x20) {
            ++p_;
            error_here("control character (\\u0000-\\u001F) found while parsing a string");
        }
        const char* run = p_;
        if (c >= 0x80) {
            std::size_t n = utf8_sequence_length(p_, end_);
            if (n == 0) error_here("invalid unicode code point");
            p_ += n;
        } else {
            ++p_;
        }
        scratch_.append(run, p_);
    }
}

// Expects p_ on a minus sign or a digit. Checks the JSON grammar by hand and picks the narrowest
// tag: u64 for whole numbers without a sign, i64 for negative ones, f64 for the rest.
TextReader::Number TextReader::parse_number() {
    const char* start = p_;
    bool neg = false;
    if (*p_ == '-') {
        neg = true;
        ++p_;
    }
    if (p_ >= end_) error_here("EOF while parsing a value", Category::eof);
    char c = *p_++;
    std::uint64_t sig = 0;
    bool is_float = false;
    if (c == '0') {
        // JSON allows no leading zeros, so 0 may be followed by a dot or an exponent but not by a
        // digit.
        if (p_ < end_ && is_digit(*p_)) error_peek("invalid number");
    } else if (c >= '1' && c <= '9') {
        sig = static_cast<std::uint64_t>(c - '0');
        while (p_ < end_ && is_digit(*p_)) {
            std::uint64_t d = static_cast<std::uint64_t>(*p_ - '0');
            // Tests whether sig * 10 + d would overflow before it is computed.
            // 18446744073709551615 still passes, since its last step compares 1844674407370955161
            // with the same number; with a final 6 the limit is one lower and the number becomes a
            // float.
            if (sig > (UINT64_MAX - d) / 10) {
                is_float = true;  // too long for 64 bits: read as floating point
                while (p_ < end_ && is_digit(*p_)) ++p_;
                break;
            }
            sig = sig * 10 + d;
            ++p_;
        }
    } else {
        error_here("invalid number");
    }
    if (p_ < end_ && *p_ == '.') {
        is_float = true;
        ++p_;
        bool digit = false;
        while (p_ < end_ && is_digit(*p_)) {
            ++p_;
            digit = true;
        }
        // A dot needs at least one digit behind it, so "1." fails, with a different message when
        // the text ends there.
        if (!digit) {
            if (p_ < end_) error_peek("invalid number");
            error_peek("EOF while parsing a value", Category::eof);
        }
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
        is_float = true;
        ++p_;
        if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (p_ >= end_) error_here("EOF while parsing a value", Category::eof);
        if (!is_digit(*p_++)) error_here("invalid number");
        while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    Number n{};
    if (!is_float) {
        if (!neg) {
            n.tag = Number::u64;
            n.u = sig;
        } else if (sig == 0 || sig > (std::uint64_t{1} << 63)) {
            // An integer cannot hold -0, so it becomes the float -0.0. A magnitude above 2^63 does
            // not fit either: -9223372036854775808 is still an i64, and the next lower number is
            // read as a double.
            n.tag = Number::f64;
            n.f = -static_cast<double>(sig);
        } else {
            n.tag = Number::i64;
            // The subtraction wraps in unsigned arithmetic and the cast yields the negative value.
            // That also works for 2^63, where negating a signed number would overflow.
            n.i = static_cast<std::int64_t>(0 - sig);
        }
        return n;
    }
    n.tag = Number::f64;
    // The conversion starts again from the first character, minus included, so sig is not used for
    // floats.
    auto r = std::from_chars(start, p_, n.f);
    // This code stands for too large as well as too small, and from_chars leaves n.f unset. strtod
    // tells the two apart: 1e400 gives infinity and is an error, while 1e-400 is accepted as zero.
    // It needs a terminated string, hence the copy.
    if (r.ec == std::errc::result_out_of_range) {
        std::string copy(start, p_);
        errno = 0;
        n.f = std::strtod(copy.c_str(), nullptr);
        if (std::isinf(n.f)) error_here("number out of range");
    }
    return n;
}

// Moves to the next key, or answers false at the closing brace, which stays unread for end_object.
// The caller sets first to true for a new object and passes the same variable each time; colon()
// has to follow before the value is read.
bool TextReader::next_key(std::string_view& key, bool& first) {
    int c = peek_ws();
    if (c == '}') return false;
    // A comma counts as a separator only after the first member. In "{," it falls through to the
    // test for a quote and is reported as a key that is not a string.
    if (c == ',' && !first) {
        ++p_;
        c = peek_ws();
    } else if (c < 0) {
        error_peek("EOF while parsing an object", Category::eof);
    } else if (first) {
        first = false;
    } else {
        error_peek("expected `,` or `}`");
    }
    if (c == '"') {
        key = parse_key();
        return true;
    }
    // A brace directly after the opening one or after a member has returned above, so this one
    // follows a comma.
    if (c == '}') error_peek("trailing comma");
    if (c < 0) error_peek("EOF while parsing a value", Category::eof);
    error_peek("key must be a string");
}

void TextReader::colon() {
    int c = peek_ws();
    if (c == ':') {
        ++p_;
        return;
    }
    if (c < 0) error_peek("EOF while parsing an object", Category::eof);
    error_peek("expected `:`");
}

// The counterpart of next_key for arrays. On true the cursor stands on the first byte after the
// separator, which is not yet checked to be a value; on false the closing bracket is still unread.
bool TextReader::next_element(bool& first) {
    int c = peek_ws();
    if (c == ']') return false;
    if (c == ',' && !first) {
        ++p_;
        c = peek_ws();
    } else if (c < 0) {
        error_peek("EOF while parsing a list", Category::eof);
    } else if (first) {
        first = false;
    } else {
        error_peek("expected `,` or `]`");
    }
    if (c == ']') error_peek("trailing comma");
    if (c < 0) error_peek("EOF while parsing a value", Category::eof);
    return true;
}

// Takes the closing brace that next_key left unread. If the caller stopped before the last member,
// the comma or other text found here is an error.
void TextReader::end_object() {
    int c = peek_ws();
    if (c == '}') {
        ++p_;
        return;
    }
    if (c == ',') error_peek("trailing comma");
    if (c < 0) error_peek("EOF while parsing an object", Category::eof);
    error_peek("trailing characters");
}

void TextReader::end_array() {
    int c = peek_ws();
    if (c == ']') {
        ++p_;
        return;
    }
    if (c == ',') {
        ++p_;
        // Looks past the comma to tell "[1,]", a trailing comma, from "[1,2]" when the caller
        // stopped after the first element.
        if (peek_ws() == ']') error_peek("trailing comma");
        error_peek("trailing characters");
    }
    if (c < 0) error_peek("EOF while parsing a list", Category::eof);
    error_peek("trailing characters");
}

// Consumes a closing bracket, or one comma with the whitespace behind it, and leaves any other
// byte in place. It does not throw; what it changes is the position that a later error reports.
void TextReader::settle_array() {
    int c = peek_ws();
    if (c == ']') {
        ++p_;
    } else if (c == ',') {
        ++p_;
        peek_ws();
    }
}

void TextReader::finish() {
    // Whitespace may follow the value, but any other byte is an error.
    if (peek_ws() >= 0) error_peek("trailing characters");
}

void TextReader::skip() {
    // Iterative so that deep unknown values cannot exhaust the stack.
    std::string stack;
    while (true) {
        int c = peek_ws();
        switch (c) {
            case -1: error_peek("EOF while parsing a value", Category::eof);
            case 'n': ++p_; ident("ull"); break;
            case 't': ++p_; ident("rue"); break;
            case 'f': ++p_; ident("alse"); break;
            case '"': ++p_; parse_str(); break;
            case '[': {
                ++p_;
                int n = peek_ws();
                if (n == ']') {
                    ++p_;
                    break;
                }
                // The stack holds one character for each open container that is not empty; "[]"
                // and "{}" are complete values at once and are not pushed. For [1,{"a":2}] it
                // grows to "[" and then "[{", and after the 2 both are popped.
                stack += '[';
                continue;
            }
            case '{': {
                ++p_;
                int n = peek_ws();
                if (n == '}') {
                    ++p_;
                    break;
                }
                if (n != '"') {
                    if (n < 0) error_peek("EOF while parsing an object", Category::eof);
                    error_peek("key must be a string");
                }
                ++p_;
                parse_str();
                colon();
                // The first key and its colon are already read, so the outer loop starts on a
                // value, just as it does for arrays.
                stack += '{';
                continue;
            }
            default:
                if (c == '-' || is_digit(c)) {
                    parse_number();
                    break;
                }
                error_peek("expected value");
        }
        // A value is complete: close containers as far as they end here.
        while (true) {
            if (stack.empty()) return;
            int n = peek_ws();
            if (stack.back() == '[') {
                if (n == ',') {
                    ++p_;
                    // Leaves just the inner loop, so the outer one reads the next element.
                    break;
                }
                if (n == ']') {
                    ++p_;
                    stack.pop_back();
                    continue;
                }
                if (n < 0) error_peek("EOF while parsing a list", Category::eof);
                error_peek("expected `,` or `]`");
            } else {
                if (n == ',') {
                    ++p_;
                    // A comma in an object must be followed by another key. It is read here
                    // together with its colon, which leaves the outer loop on the member's value.
                    int k = peek_ws();
                    if (k != '"') {
                        if (k < 0) error_peek("EOF while parsing a value", Category::eof);
                        if (k == '}') error_peek("trailing comma");
                        error_peek("key must be a string");
                    }
                    ++p_;
                    parse_str();
                    colon();
                    break;
                }
                if (n == '}') {
                    ++p_;
                    stack.pop_back();
                    continue;
                }
                if (n < 0) error_peek("EOF while parsing an object", Category::eof);
                error_peek("expected `,` or `}`");
            }
        }
    }
}

nlohmann::json TextReader::value() {
    int c = peek_ws();
    switch (c) {
        case 'n': ++p_; ident("ull"); return nullptr;
        case 't': ++p_; ident("rue"); return true;
        case 'f': ++p_; ident("alse"); return false;
        case '"': {
            ++p_;
            // The string is copied because the view does not last beyond the next escaped string
            // or the source text.
            return std::string(parse_str());
        }
        case '[': {
            nlohmann::json out = nlohmann::json::array();
            array([&](std::size_t) { out.push_back(value()); });
            return out;
        }
        case '{': {
            nlohmann::json out = nlohmann::json::object();
            object([&](std::string_view key) {
                // The key must be copied before value() runs, because a string inside the value
                // may overwrite scratch_, where the key can lie.
                std::string k(key);
                // When a key occurs twice, the later value replaces the earlier one.
                out[std::move(k)] = value();
            });
            return out;
        }
        default:
            if (c == '-' || is_digit(c)) {
                Number n = parse_number();
                // Each tag keeps its own type in the tree, so unsigned, negative and floating
                // point numbers can still be told apart later.
                if (n.tag == Number::u64) return n.u;
                if (n.tag == Number::i64) return n.i;
                return n.f;
            }
            if (c < 0) error_peek("EOF while parsing a value", Category::eof);
            error_peek("expected value");
    }
}

// ═══════════════════════════════════════ value reader ═════════════════════════════════════════

Kind ValueReader::kind() {
    using t = nlohmann::json::value_t;
    switch (cur_->type()) {
        case t::null: return Kind::null;
        case t::boolean: return Kind::boolean;
        // The library's three number types count as one kind here, as they do for TextReader.
        case t::number_integer:
        case t::number_unsigned:
        case t::number_float: return Kind::number;
        case t::string: return Kind::string;
        case t::array: return Kind::array;
        case t::object: return Kind::object;
        default: return Kind::invalid;
    }
}

// Unlike the text reader, this consumes nothing, so it can be asked again with the same answer.
bool ValueReader::null() { return cur_->is_null(); }

bool ValueReader::boolean() {
    if (!cur_->is_boolean()) invalid_type("a boolean");
    return cur_->get<bool>();
}

std::string ValueReader::string(std::string_view expected) {
    if (!cur_->is_string()) invalid_type(expected);
    return cur_->get<std::string>();
}

void ValueReader::string(std::string& out, std::string_view expected) {
    if (!cur_->is_string()) invalid_type(expected);
    out = cur_->get_ref<const std::string&>();
}

double ValueReader::number(std::string_view expected) {
    // Integers pass as well and are converted to double.
    if (!cur_->is_number()) invalid_type(expected);
    return cur_->get<double>();
}

std::string ValueReader::found() const {
    // null_text_ lets this reader use its own wording for a null, where found_value has a fixed
    // one.
    if (cur_->is_null()) return std::string(null_text_);
    return msg::found_value(*cur_);
}

void ValueReader::invalid_type(std::string_view expected) {
    // A parsed tree keeps no record of where its values stood, so these errors carry no line or
    // column.
    throw Failure{Error(msg::invalid_type(found(), expected))};
}

void ValueReader::invalid_value(std::string_view found, std::string_view expected) {
    throw Failure{Error(msg::invalid_value(found, expected))};
}

void ValueReader::fail(std::string message) { throw Failure{Error(std::move(message))}; }

Result<nlohmann::json> parse(std::string_view text) {
    try {
        TextReader in(text);
        nlohmann::json v = in.value();
        // Without this step "1 2" would be accepted as 1.
        in.finish();
        return v;
    } catch (Failure& f) {
        // Only Failure is turned into a result; other exceptions, such as running out of memory,
        // pass through to the caller.
        return std::unexpected(std::move(f.error));
    }
}

}  // namespace foundation::json
