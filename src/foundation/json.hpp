#pragma once
// Strict JSON toolkit: one declaration per record gives every reader and writer.
//
// ── Declaring a record ──────────────────────────────────────────────────────────────────────────
//   struct Path { std::string source; std::optional<std::string> destination; };
//   template <> struct foundation::json::Record<Path> {
//       static constexpr std::string_view name = "Path";        // used in "struct Path" texts
//       static constexpr auto members = std::tuple{
//           json::member("source", &Path::source),              // required (not optional, no default)
//           json::member("destination", &Path::destination),    // std::optional: absent or null -> nullopt
//       };
//       // Optional record options, one struct (a misspelled option does not compile):
//       // static constexpr json::RecordOptions options{.deny_unknown = true, .write_nulls = true};
//       // Unknown members kept in a std::map<std::string, nlohmann::json> (or OrderedMap) and
//       // written after the others (such a record has no array form):
//       // static constexpr auto rest = &Path::extra;
//       // Members deliberately left out of the JSON form, named so that none is lost by accident:
//       // static constexpr auto unlisted = std::tuple{&Path::cache};
//   };
//   A described aggregate must name every member it has (in members, rest or unlisted): adding a
//   member to the struct without describing it fails to compile.
//   Member options (chain them): .alias("second_name") (read only, up to 4), .defaulted() (absent ->
//   value-initialised; also fills a missing trailing array element), .defaulted(fn) (default from a
//   function), .then(fn) (post-read fix-up such as a clamp: void fn(M&)), .write_null() (write an
//   absent optional as null), .with<C>() (read/write this member through codec C instead of M's own).
//
// ── Reading and writing ─────────────────────────────────────────────────────────────────────────
//   json::read<Path>(text)        -> std::expected<Path, json::Error>  single pass over the text,
//                                    document order, duplicates refused, " at line L column C".
//   json::from_value<Path>(value) -> same rules over an nlohmann::json (sorted keys, no position).
//   json::from_value_at<Path>(value, "settings") -> the same, errors ending " for key `settings.x.y`".
//   json::write(p)                -> compact text, declaration order, straight into a buffer.
//   json::write_to(buffer, p)     -> appends to a std::string.
//   json::to_value(p)             -> nlohmann::json (objects sorted by key: the "value form").
//   json::pretty(value|record)    -> two-space indented text of the value form (sorted keys).
//   json::write_pretty(record)    -> two-space indented text in declaration order.
//   json::parse(text)             -> nlohmann::json by the same strict text rules (duplicates: last wins).
//   json::dump(value)             -> compact text of a value with this toolkit's escaping and numbers.
//   json::redacted_pretty(value, {"token", ...}) -> pretty text with those top-level members masked.
//   json::try_write / try_write_to / try_to_value / try_write_pretty -> the same, reporting a value a codec refuses
//                                    (e.g. a non-UTF-8 path) instead of stopping the program.
//   json::ObjectWriter            -> appends members to an object another writer is producing.
//   json::try_write_to(buf, v, max_size, refusal) -> into a buffer that refuses to grow past max_size.
//   Supported member types: bool, all integer widths (range errors "expected u16" etc.), float,
//   double, std::string, nlohmann::json (any value), std::optional,
//   std::vector, std::map/unordered_map<std::string, V> (a repeated key keeps its last value),
//   json::OrderedMap<V> (first position, last value), foundation::Uuid (foundation/uuid.hpp),
//   std::filesystem::path (include foundation/json_path.hpp), described records/enums.
//   Nesting limit: 127 open arrays/objects; the 128th fails with "recursion limit exceeded".
//
// ── Enumerations ────────────────────────────────────────────────────────────────────────────────
//   enum class Direction { Send, Receive };
//   template <> struct foundation::json::Enum<Direction> {
//       static constexpr std::string_view name = "Direction";
//       static constexpr auto variants = std::array{
//           json::variant("send", Direction::Send, "Send"),       // text, value, debug name
//           json::variant("receive", Direction::Receive, "Receive"),
//       };
//       // static constexpr EnumStyle style = EnumStyle::exact;   // exact (default), untagged, lenient
//       // lenient: static constexpr Direction fallback = ...;     unknown texts read as fallback
//       //          static std::string normalize(std::string_view); optional (e.g. lower-casing)
//   };
//   exact:    "x" or {"x": null}; other text -> "unknown variant `y`, expected `send` or `receive`".
//   untagged: "x" only; anything else -> "data did not match any variant of untagged enum Direction".
//   A variant built with json::other(value, "Other") has no text: it is written as null, never read.
//
// ── Custom types ────────────────────────────────────────────────────────────────────────────────
//   template <> struct foundation::json::Codec<Uuid> {
//       template <class In> static void read(In& in, Uuid& out) {
//           std::string s = in.string("a UUID string");          // kind errors come from `in`
//           auto u = Uuid::parse(s);
//           if (!u) in.fail("UUID parsing failed: " + u.error()); // positioned like any other error
//           out = *u;
//       }
//       static void write(Writer& w, const Uuid& u) { w.string(u.to_string()); }
//       static nlohmann::json to_value(const Uuid& u) { return u.to_string(); }
//   };
//   `In` is TextReader or ValueReader; both offer kind(), null(), boolean(), string(), integer<T>(),
//   number(), value(), skip(), read(T&), object(fn(key)), array(fn(index)), invalid_type(expected),
//   invalid_value(found, expected), fail(message). A writer may refuse a value with w.fail(message).
//   A struct with the same three static functions can serve one member only: .with<ThatStruct>().
//   Put every Record/Enum/Codec specialisation in the header that declares the type, so that it is
//   seen before any use.
//
// ── Errors ──────────────────────────────────────────────────────────────────────────────────────
//   json::Error::message() is the bare text, e.g. "missing field `source`"; display() appends
//   " at line L column C" when the error came from text. Error converts to foundation::Error.
#include <array>
#include <bitset>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/pfr/tuple_size.hpp>
#include <nlohmann/json.hpp>

#include "foundation/error.hpp"
#include "foundation/utf8.hpp"

namespace foundation::json {

// ═══════════════════════════════════════ errors ═══════════════════════════════════════════════

enum class Category { syntax, data, eof };

class Error {
public:
    Error() = default;
    Error(std::string message, Category category = Category::data, std::size_t line = 0, std::size_t column = 0)
        : message_(std::move(message)), category_(category), line_(line), column_(column) {}

    // The text without position, e.g. "duplicate field `url`".
    const std::string& message() const noexcept { return message_; }
    Category category() const noexcept { return category_; }
    // 0 when the error did not come from text.
    std::size_t line() const noexcept { return line_; }
    std::size_t column() const noexcept { return column_; }
    bool has_position() const noexcept { return line_ != 0; }
    // The message with " at line L column C" when positioned.
    std::string display() const;

    foundation::Error to_error() const { return foundation::Error(display()); }
    operator foundation::Error() const { return to_error(); }

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::string message_;
    Category category_ = Category::data;
    std::size_t line_ = 0;
    std::size_t column_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;

// Standard message texts, shared by both readers and by custom codecs.
namespace msg {
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_field(std::string_view name, const std::vector<std::string_view>& expected);
std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& expected);
std::string untagged(std::string_view enum_name);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(const std::vector<std::string_view>& names);
// The "found" texts: "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence", "map".
std::string found_bool(bool b);
std::string found_unsigned(std::uint64_t v);
std::string found_signed(std::int64_t v);
std::string found_float(double v);
std::string found_string(std::string_view s);
std::string found_value(const nlohmann::json& v);
// "struct X with N element(s)"
std::string struct_with(std::string_view name, std::size_t n);
}  // namespace msg

// Thrown inside the readers only; read()/from_value() turn it into Error. Never escapes the toolkit.
struct Failure {
    Error error;
};

// ═══════════════════════════════════════ numbers and text ═════════════════════════════════════

// Shortest text that reads back to the same double, as the writers use it ("1.5", "1e20", "0.0").
void append_double(std::string& out, double v);
// The form used inside error texts: never an exponent, always a decimal point ("22.0", "-0.0").
std::string display_double(double v);
// A JSON string literal with this toolkit's escaping.
void append_quoted(std::string& out, std::string_view s);

// ═══════════════════════════════════════ description traits ═══════════════════════════════════

template <class T>
struct Record;  // specialise: name, members [, options, rest, unlisted]

// The options of a record description, given with designated initialisers.
struct RecordOptions {
    bool deny_unknown = false;     // true: "unknown field `x`, expected ..."
    bool array_form = true;        // accept [v0, v1, ...] in declaration order (never with `rest`)
    bool write_nulls = false;      // true: absent optionals written as null
    std::string_view null_text{};  // how a value read names null (empty: "null")
};
template <class T>
struct Enum;  // specialise: name, variants [, style, fallback, normalize]
template <class T>
struct Codec;  // specialise: read(In&, T&), write(Writer&, const T&), to_value(const T&)

enum class EnumStyle { exact, untagged, lenient };

inline constexpr std::size_t max_aliases = 4;

struct NoCodec {};

template <class C, class M, class Via = NoCodec>
struct Member {
    using class_type = C;
    using value_type = M;
    using via = Via;

    std::string_view name;
    M C::*ptr;
    std::array<std::string_view, max_aliases> aliases{};
    std::size_t alias_count = 0;
    bool has_default = false;
    M (*default_fn)() = nullptr;
    void (*after_read)(M&) = nullptr;
    bool write_null_when_absent = false;

    constexpr Member alias(std::string_view second) const {
        Member m = *this;
        m.aliases[m.alias_count++] = second;
        return m;
    }
    constexpr Member defaulted() const {
        Member m = *this;
        m.has_default = true;
        return m;
    }
    constexpr Member defaulted(M (*fn)()) const {
        Member m = *this;
        m.has_default = true;
        m.default_fn = fn;
        return m;
    }
    constexpr Member then(void (*fn)(M&)) const {
        Member m = *this;
        m.after_read = fn;
        return m;
    }
    constexpr Member write_null() const {
        Member m = *this;
        m.write_null_when_absent = true;
        return m;
    }
    template <class NewVia>
    constexpr Member<C, M, NewVia> with() const {
        return Member<C, M, NewVia>{name, ptr, aliases, alias_count, has_default, default_fn, after_read,
                                    write_null_when_absent};
    }
};

template <class C, class M>
constexpr Member<C, M> member(std::string_view name, M C::*ptr) {
    return Member<C, M>{name, ptr};
}

template <class E>
struct Variant {
    std::string_view text;  // empty with has_text=false for an "other" variant
    E value;
    std::string_view debug_name;
    bool has_text = true;
    std::array<std::string_view, max_aliases> aliases{};
    std::size_t alias_count = 0;

    constexpr Variant alias(std::string_view second) const {
        Variant v = *this;
        v.aliases[v.alias_count++] = second;
        return v;
    }
};

template <class E>
constexpr Variant<E> variant(std::string_view text, E value, std::string_view debug_name = {}) {
    return Variant<E>{text, value, debug_name.empty() ? text : debug_name};
}
// A catch-all variant with no text: written as null, never produced by a reader.
template <class E>
constexpr Variant<E> other(E value, std::string_view debug_name) {
    return Variant<E>{{}, value, debug_name, false};
}

// ── trait detection ──
template <class T>
concept described_record = requires {
    { Record<T>::name } -> std::convertible_to<std::string_view>;
    Record<T>::members;
};
template <class T>
concept described_enum = requires {
    { Enum<T>::name } -> std::convertible_to<std::string_view>;
    Enum<T>::variants;
};
template <class T>
concept custom_codec = requires { &Codec<T>::write; };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class V, class C, class A>
struct is_string_map<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct is_string_map<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

template <class T>
constexpr bool has_rest() {
    return requires { Record<T>::rest; };
}
template <class T>
constexpr std::size_t unlisted_count() {
    if constexpr (requires { Record<T>::unlisted; })
        return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::unlisted)>>;
    else return 0;
}
// Every reader and writer asks for the options, so these checks run wherever a record is used.
template <class T>
constexpr RecordOptions record_options() {
    static_assert(!requires { Record<T>::deny_unknown; } && !requires { Record<T>::array_form; } &&
                      !requires { Record<T>::write_nulls; } && !requires { Record<T>::null_text; },
                  "record options are given as one `static constexpr json::RecordOptions options{...}`");
    if constexpr (std::is_aggregate_v<T>) {
        constexpr std::size_t described = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::members)>> +
                                          (has_rest<T>() ? 1 : 0) + unlisted_count<T>();
        static_assert(boost::pfr::tuple_size_v<T> == described,
                      "the record description names every member of the struct (members, rest or unlisted)");
    }
    if constexpr (requires { Record<T>::options; }) {
        static_assert(std::is_same_v<std::remove_cvref_t<decltype(Record<T>::options)>, RecordOptions>,
                      "a record's options are a json::RecordOptions");
        return Record<T>::options;
    } else {
        return RecordOptions{};
    }
}
template <class T>
constexpr bool deny_unknown_of() {
    return record_options<T>().deny_unknown;
}
template <class T>
constexpr bool array_form_of() {
    return !has_rest<T>() && record_options<T>().array_form;
}
template <class T>
constexpr bool write_nulls_of() {
    return record_options<T>().write_nulls;
}
template <class E>
constexpr EnumStyle enum_style_of() {
    if constexpr (requires { Enum<E>::style; }) return Enum<E>::style;
    else return EnumStyle::exact;
}

template <class T>
constexpr std::size_t member_count() {
    return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::members)>>;
}

// "struct Name"
template <class T>
std::string struct_expecting() {
    return "struct " + std::string(Record<T>::name);
}

// Integer expectation texts.
template <class I>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<I, bool>) return "a boolean";
    else if constexpr (std::is_unsigned_v<I>) {
        if constexpr (sizeof(I) == 1) return "u8";
        else if constexpr (sizeof(I) == 2) return "u16";
        else if constexpr (sizeof(I) == 4) return "u32";
        else return "u64";
    } else {
        if constexpr (sizeof(I) == 1) return "i8";
        else if constexpr (sizeof(I) == 2) return "i16";
        else if constexpr (sizeof(I) == 4) return "i32";
        else return "i64";
    }
}

// ═══════════════════════════════════════ writers ══════════════════════════════════════════════

// Text writer over a growable buffer. Commas are placed automatically. Compact by default; with
// an indent it writes one member or element per line, ": " after names and "{}"/"[]" when empty.
class Writer {
public:
    explicit Writer(std::string& out, int indent = 0) : out_(out), indent_(indent) {}

    // Refuses any write that would take the buffer past max_size bytes: the write ends with an error
    // carrying `refusal` (the fallible writers report it; nothing further is written).
    void set_limit(std::size_t max_size, std::string refusal) {
        limit_ = max_size;
        refusal_ = std::move(refusal);
        check();
    }
    // Keeps the buffer at max_size bytes: what goes past it is counted, not kept (text for a log line).
    void set_cut(std::size_t max_size) {
        limit_ = max_size;
        cut_ = true;
        check();
    }
    // Bytes written past the limit of set_cut.
    std::size_t cut_bytes() const { return cut_bytes_; }

    void null() { sep(); out_ += "null"; check(); }
    void boolean(bool b) { sep(); out_ += b ? "true" : "false"; check(); }
    void integer(std::uint64_t v);
    void integer(std::int64_t v);
    void number(double v);
    void string(std::string_view s) { sep(); append_quoted(out_, s); check(); }
    void value(const nlohmann::json& v);   // generic value, nested objects in key order
    // Pre-written JSON text; an indenting writer lays it out as it lays out the rest.
    void raw(std::string_view text) {
        if (indent_ > 0) return raw_pretty(text);
        sep();
        out_ += text;
        check();
    }

    void begin_object() { sep(); out_ += '{'; push(); check(); }
    void key(std::string_view k) {
        sep();
        append_quoted(out_, k);
        out_ += indent_ > 0 ? ": " : ":";
        after_key_ = true;
        check();
    }
    void end_object() { close('}'); }
    void begin_array() { sep(); out_ += '['; push(); check(); }
    void end_array() { close(']'); }

    template <class T>
    void write(const T& v);

    std::string& buffer() { return out_; }
    bool pretty() const { return indent_ > 0; }
    // A value that cannot be written: ends the write; try_write()/try_write_to() report the error.
    [[noreturn]] void fail(std::string message) { throw Failure{Error(std::move(message))}; }

private:
    void raw_pretty(std::string_view text);
    // One token: past a cut's limit only what fits is kept, the rest counted.
    void put(std::string_view token) {
        check();  // what sep() wrote past a cut is counted, not kept
        if (cut_ && out_.size() + token.size() > limit_) {
            const std::size_t room = limit_ > out_.size() ? limit_ - out_.size() : 0;
            out_.append(token.substr(0, room));
            cut_bytes_ += token.size() - room;
            return;
        }
        out_ += token;
        check();
    }
    void newline(std::size_t level) {
        out_ += '\n';
        out_.append(level * static_cast<std::size_t>(indent_), ' ');
    }
    void sep() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        if (depth_ > 0) {
            if (!first_[depth_]) out_ += ',';
            if (indent_ > 0) newline(depth_);
            first_[depth_] = false;
        }
    }
    void push() {
        ++depth_;
        if (depth_ >= first_.size()) first_.resize(depth_ + 1);
        first_[depth_] = true;
    }
    void close(char c) {
        if (indent_ > 0 && !first_[depth_]) newline(depth_ - 1);
        out_ += c;
        --depth_;
        check();
    }
    void check() {
        if (out_.size() <= limit_) return;
        if (!cut_) fail(refusal_);
        cut_bytes_ += out_.size() - limit_;
        out_.resize(limit_);
    }

    std::string& out_;
    int indent_ = 0;
    std::size_t limit_ = static_cast<std::size_t>(-1);
    std::string refusal_;
    bool cut_ = false;
    std::size_t cut_bytes_ = 0;
    std::vector<bool> first_ = std::vector<bool>(16, true);
    std::size_t depth_ = 0;
    bool after_key_ = false;
};

// Writes one member into an object that something else is writing: "," unless first, name, ":", value.
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) {}
    void begin() { out_ += '{'; }
    void end() { out_ += '}'; }
    template <class T>
    void member(std::string_view name, const T& v);
    void raw_member(std::string_view name, std::string_view json_text);
    bool has_members() const { return has_members_; }

private:
    void name(std::string_view n);
    std::string& out_;
    bool has_members_ = false;
};

using ::foundation::valid_utf8;

// Compact text of a generic value (objects in key order, as nlohmann keeps them).
std::string dump(const nlohmann::json& v);
// Two-space indented text of a value: one member or element per line, ": " after names,
// "{}"/"[]" when empty, no final line break.
std::string pretty(const nlohmann::json& v);

// The redacted debug text of a record's value form: each top-level member named in `names` that is
// present gets the value "{REDACTED}" (nothing below the top level is looked at), then the value is
// printed by pretty().
std::string redacted_pretty(nlohmann::json value, std::initializer_list<std::string_view> names);

// ═══════════════════════════════════════ readers ══════════════════════════════════════════════

enum class Kind { null, boolean, number, string, array, object, invalid };

class TextReader;
class ValueReader;

namespace detail {
template <class In, class T>
void read_any(In& in, T& out);
template <class T>
void write_any(Writer& w, const T& v);
template <class T>
nlohmann::json value_any(const T& v);
[[noreturn]] void writer_failed(const Error& e);
// Drops a partly kept character at the end of a cut text and says the whole text's length.
void end_cut(std::string& text, std::size_t total);
// The dotted key path ("a.b[2].c") from root to node, after `prefix`; empty when node is root or not found.
std::string key_path(const nlohmann::json& root, const nlohmann::json* node, std::string_view prefix);
}  // namespace detail

// Single-pass reader over JSON text. Positions are tracked for errors only.
class TextReader {
public:
    static constexpr bool is_text = true;
    explicit TextReader(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    Kind kind();
    // Consumes a null and returns true, or returns false leaving the input untouched.
    bool null();
    bool boolean();
    std::string string(std::string_view expected = "a string");
    void string(std::string& out, std::string_view expected = "a string");
    template <class I>
    I integer();
    double number(std::string_view expected = "f64");
    nlohmann::json value();  // any JSON value; a repeated key keeps its last value
    void skip();             // reads past any well-formed value

    template <class T>
    void read(T& out) { detail::read_any(*this, out); }

    // Calls fn(key) for each member; fn must read or skip the value. Handles the nesting limit.
    template <class F>
    void object(F&& fn, std::string_view expected = "a map");
    // Calls fn(index) for each element; fn must read the element.
    template <class F>
    void array(F&& fn, std::string_view expected = "a sequence");

    [[noreturn]] void invalid_type(std::string_view expected);   // consumes a scalar like the readers do
    [[noreturn]] void invalid_value(std::string_view found, std::string_view expected);
    [[noreturn]] void fail(std::string message);                  // positioned at the current point

    // After the top-level value: only whitespace may follow.
    void finish();

    // ── low level, used by the generic code ──
    // Bytes consumed so far (callers that cut values out of a larger text).
    std::size_t offset() const noexcept { return static_cast<std::size_t>(p_ - begin_); }
    // The text read from `from` (an earlier offset()) up to here.
    std::string_view consumed_since(std::size_t from) const noexcept {
        return {begin_ + from, static_cast<std::size_t>(p_ - begin_) - from};
    }
    int peek_ws();
    void eat() { ++p_; }
    bool at_end() const { return p_ >= end_; }
    [[noreturn]] void error_here(std::string message, Category c = Category::syntax);
    [[noreturn]] void error_peek(std::string message, Category c = Category::syntax);
    void enter();   // nesting limit check before an opening bracket is consumed
    void leave() { ++remaining_depth_; }
    // Object protocol: after '{' is consumed. Returns false at '}' (not consumed).
    bool next_key(std::string_view& key, bool& first);
    void colon();
    bool next_element(bool& first);  // after '[' consumed; false at ']' (not consumed)
    void end_object();              // consumes '}' (with the syntax errors of a bad end)
    void end_array();               // consumes ']' ; trailing elements -> "trailing characters"
    // Best effort end after a record-level error, so its position matches the usual reader's.
    void settle_object() { if (peek_ws() == '}') ++p_; }
    void settle_array();
    // Numbers: parsed once, then judged by the target type.
    struct Number {
        enum Tag { u64, i64, f64 } tag;
        std::uint64_t u;
        std::int64_t i;
        double f;
    };
    Number parse_number();  // at '-' or a digit
    std::string_view parse_key();  // at '"'; view valid until the next string read
    void parse_string_into(std::string& out);  // at '"'

private:
    std::string_view parse_str();  // after opening quote consumed
    void ident(const char* rest);
    std::string unexpected_here();  // consumes the scalar and names it

    const char* begin_;
    const char* p_;
    const char* end_;
    int remaining_depth_ = 128;
    std::string scratch_;
};

// Reader over an in-memory value. Keys arrive in the value's (sorted) order; no positions.
class ValueReader {
public:
    static constexpr bool is_text = false;
    explicit ValueReader(const nlohmann::json& v) : cur_(&v) {}

    Kind kind();
    bool null();
    bool boolean();
    std::string string(std::string_view expected = "a string");
    void string(std::string& out, std::string_view expected = "a string");
    template <class I>
    I integer();
    double number(std::string_view expected = "f64");
    nlohmann::json value() { return *cur_; }
    void skip() {}

    template <class T>
    void read(T& out) { detail::read_any(*this, out); }
    template <class F>
    void object(F&& fn, std::string_view expected = "a map");
    template <class F>
    void array(F&& fn, std::string_view expected = "a sequence");

    [[noreturn]] void invalid_type(std::string_view expected);
    [[noreturn]] void invalid_value(std::string_view found, std::string_view expected);
    [[noreturn]] void fail(std::string message);

    const nlohmann::json& current() const { return *cur_; }
    void set_current(const nlohmann::json* v) { cur_ = v; }
    // How errors name a null ("null" unless the record being read asks otherwise).
    void set_null_text(std::string_view t) { null_text_ = t; }

private:
    std::string found() const;
    const nlohmann::json* cur_;
    std::string_view null_text_ = "null";
};

// A value kept as its compact JSON text, neither parsed into a tree nor changed: a member read only
// to be written back costs about its own length, where a tree of small values costs many times it.
struct RawJson {
    std::string text;
    friend bool operator==(const RawJson&, const RawJson&) = default;
};
// The text without the white space between tokens.
std::string compact_json(std::string_view text);

template <>
struct Codec<RawJson> {
    static void read(TextReader& in, RawJson& out) {
        in.peek_ws();
        const std::size_t from = in.offset();
        in.skip();
        out.text = compact_json(in.consumed_since(from));
    }
    static void read(ValueReader& in, RawJson& out);
    static void write(Writer& w, const RawJson& v) { w.raw(v.text); }
    static nlohmann::json to_value(const RawJson& v);
};

// ═══════════════════════════════════════ entry points ═════════════════════════════════════════

template <class T>
Result<T> read(std::string_view text);
template <class T>
Result<T> from_value(const nlohmann::json& v);
// The same, an error also naming where it happened: " for key `prefix.member.inner`" (the value
// stood at `prefix`; an empty prefix starts the path at the value's own members).
template <class T>
Result<T> from_value_at(const nlohmann::json& v, std::string_view prefix);
// The writers below cannot fail for records of plain members; a custom codec that refuses a value
// (such as a path that is not UTF-8) makes write()/to_value() stop the program, so records that can
// hold such values are written with the try_ forms.
template <class T>
std::string write(const T& v);
template <class T>
void write_to(std::string& out, const T& v);
template <class T>
nlohmann::json to_value(const T& v);
template <class T>
Result<std::string> try_write(const T& v);
template <class T>
Result<void> try_write_to(std::string& out, const T& v);  // on error nothing is appended
// The same into a buffer that refuses to grow past max_size bytes; a refused write gives `refusal`
// as the error's message and leaves the buffer as it was.
template <class T>
Result<void> try_write_to(std::string& out, const T& v, std::size_t max_size, std::string refusal);
template <class T>
Result<nlohmann::json> try_to_value(const T& v);
// Two-space indented text of a value for a log line, at most about max_size bytes: a longer text is
// cut at a character's start and ends with "… (N bytes in all)", N the whole text's length; the
// whole text is never held. An error when the value cannot be written.
template <class T>
Result<std::string> try_write_pretty_cut(const T& v, std::size_t max_size);
// The same cut for a text already written.
std::string cut_text(std::string text, std::size_t max_size);
template <class T>
    requires(!std::is_same_v<T, nlohmann::json>)
std::string pretty(const T& v) {
    return pretty(to_value(v));
}
// Two-space indented text in declaration order (the compact writer's order, with line breaks).
template <class T>
std::string write_pretty(const T& v);
template <class T>
Result<std::string> try_write_pretty(const T& v);
// Parses text by the strict text rules into a value (a key repeated inside keeps its last value).
Result<nlohmann::json> parse(std::string_view text);

}  // namespace foundation::json

#include "foundation/json_impl.hpp"
