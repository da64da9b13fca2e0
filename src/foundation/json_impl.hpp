#pragma once
// Template part of the JSON toolkit. Included by json.hpp only.
#include <cstring>

namespace foundation::json {

// ═══════════════════════════════════════ member tables ════════════════════════════════════════
namespace detail {

template <class T>
struct KeyTable {
    // Buckets by key length; each holds (key, member index). Built once per record type.
    static constexpr std::size_t buckets = 48;
    std::array<std::vector<std::pair<std::string_view, int>>, buckets> by_len;
    std::vector<std::string_view> expected;  // names listed by "unknown field" errors

    KeyTable() {
        int index = 0;
        std::apply(
            [&](const auto&... m) {
                (add(m, index++), ...);
            },
            Record<T>::members);
    }
    template <class M>
    void add(const M& m, int index) {
        put(m.name, index);
        expected.push_back(m.name);
        for (std::size_t i = 0; i < m.alias_count; ++i) {
            put(m.aliases[i], index);
            expected.push_back(m.aliases[i]);
        }
    }
    void put(std::string_view key, int index) {
        by_len[std::min(key.size(), buckets - 1)].emplace_back(key, index);
    }
    int find(std::string_view key) const {
        const auto& bucket = by_len[std::min(key.size(), buckets - 1)];
        for (const auto& [k, i] : bucket) {
            if (k.size() == key.size() && std::memcmp(k.data(), key.data(), key.size()) == 0) return i;
        }
        return -1;
    }
    static const KeyTable& get() {
        static const KeyTable table;
        return table;
    }
};

template <class T>
constexpr std::string_view member_name(std::size_t index) {
    std::string_view out;
    std::size_t i = 0;
    std::apply([&](const auto&... m) { ((out = (i++ == index ? m.name : out)), ...); }, Record<T>::members);
    return out;
}

template <class M>
using member_value_t = typename std::remove_cvref_t<M>::value_type;

// Reads one member's value into the record.
template <class In, class T, std::size_t I>
void read_member(In& in, T& out) {
    constexpr const auto& m = std::get<I>(Record<T>::members);
    using Desc = std::remove_cvref_t<decltype(m)>;
    using M = typename Desc::value_type;
    M& field = out.*(m.ptr);
    if constexpr (!std::is_same_v<typename Desc::via, NoCodec>) {
        Desc::via::read(in, field);
    } else if constexpr (is_optional<M>::value) {
        if (in.null()) {
            field.reset();
        } else {
            if (!field) field.emplace();
            read_any(in, *field);
        }
    } else {
        read_any(in, field);
    }
    if (m.after_read != nullptr) m.after_read(field);
}

// Settles a member that did not appear; returns false when it is required.
template <class T, std::size_t I>
bool settle_missing(T& out) {
    constexpr const auto& m = std::get<I>(Record<T>::members);
    using M = typename std::remove_cvref_t<decltype(m)>::value_type;
    M& field = out.*(m.ptr);
    if (m.has_default) {
        if (m.default_fn != nullptr) field = m.default_fn();
        else field = M{};
        return true;
    }
    if constexpr (is_optional<M>::value) {
        field.reset();
        return true;
    } else {
        return false;
    }
}

template <class In, class T, std::size_t... I>
constexpr auto make_dispatch(std::index_sequence<I...>) {
    return std::array<void (*)(In&, T&), sizeof...(I)>{&read_member<In, T, I>...};
}
template <class T, std::size_t... I>
constexpr auto make_settle(std::index_sequence<I...>) {
    return std::array<bool (*)(T&), sizeof...(I)>{&settle_missing<T, I>...};
}

template <class T>
constexpr bool member_has_default(std::size_t index) {
    bool out = false;
    std::size_t i = 0;
    std::apply([&](const auto&... m) { ((out = (i++ == index ? m.has_default : out)), ...); }, Record<T>::members);
    return out;
}

// ── records from text ──
template <class T>
void read_record(TextReader& in, T& out) {
    constexpr std::size_t N = member_count<T>();
    static constexpr auto dispatch = make_dispatch<TextReader, T>(std::make_index_sequence<N>{});
    static constexpr auto settle = make_settle<T>(std::make_index_sequence<N>{});
    int c = in.peek_ws();
    if (c == '{') {
        in.enter();
        in.eat();
        std::bitset<N == 0 ? 1 : N> seen;
        const auto& table = KeyTable<T>::get();
        if constexpr (has_rest<T>()) (out.*(Record<T>::rest)) = {};
        bool first = true;
        std::string_view key;
        while (in.next_key(key, first)) {
            int idx = table.find(key);
            if (idx < 0) {
                if constexpr (has_rest<T>()) {
                    std::string k(key);
                    in.colon();
                    using V = typename std::remove_cvref_t<decltype(out.*(Record<T>::rest))>::mapped_type;
                    if constexpr (std::is_same_v<V, nlohmann::json>) {
                        (out.*(Record<T>::rest)).insert_or_assign(std::move(k), in.value());
                    } else {
                        V value{};
                        read_any(in, value);
                        (out.*(Record<T>::rest)).insert_or_assign(std::move(k), std::move(value));
                    }
                    continue;
                } else if constexpr (deny_unknown_of<T>()) {
                    std::string text = msg::unknown_field(key, table.expected);
                    in.settle_object();
                    in.fail(std::move(text));
                }
                in.colon();
                in.skip();
                continue;
            }
            if (seen[idx]) {
                in.settle_object();
                in.fail(msg::duplicate_field(member_name<T>(idx)));
            }
            seen[idx] = true;
            in.colon();
            dispatch[idx](in, out);
        }
        in.end_object();
        in.leave();
        for (std::size_t i = 0; i < N; ++i) {
            if (!seen[i] && !settle[i](out)) in.fail(msg::missing_field(member_name<T>(i)));
        }
        return;
    }
    if constexpr (array_form_of<T>()) {
        if (c == '[') {
            in.enter();
            in.eat();
            bool first = true;
            for (std::size_t i = 0; i < N; ++i) {
                if (in.next_element(first)) {
                    dispatch[i](in, out);
                } else if (!(member_has_default<T>(i) && settle[i](out))) {
                    in.settle_array();
                    in.fail(msg::invalid_length(i, msg::struct_with(Record<T>::name, N)));
                }
            }
            in.end_array();
            in.leave();
            return;
        }
    }
    if (c < 0) in.error_peek("EOF while parsing a value", Category::eof);
    in.invalid_type(struct_expecting<T>());
}

// ── records from a value ──
template <class T>
void read_record(ValueReader& in, T& out) {
    constexpr std::size_t N = member_count<T>();
    static constexpr auto dispatch = make_dispatch<ValueReader, T>(std::make_index_sequence<N>{});
    static constexpr auto settle = make_settle<T>(std::make_index_sequence<N>{});
    const nlohmann::json& v = in.current();
    if (v.is_object()) {
        std::bitset<N == 0 ? 1 : N> seen;
        const auto& table = KeyTable<T>::get();
        if constexpr (has_rest<T>()) (out.*(Record<T>::rest)) = {};
        for (auto it = v.begin(); it != v.end(); ++it) {
            const std::string& key = it.key();
            int idx = table.find(key);
            if (idx < 0) {
                if constexpr (has_rest<T>()) {
                    using V = typename std::remove_cvref_t<decltype(out.*(Record<T>::rest))>::mapped_type;
                    if constexpr (std::is_same_v<V, nlohmann::json>) {
                        (out.*(Record<T>::rest)).insert_or_assign(key, *it);
                    } else {
                        V value{};
                        in.set_current(&*it);
                        read_any(in, value);
                        in.set_current(&v);
                        (out.*(Record<T>::rest)).insert_or_assign(key, std::move(value));
                    }
                } else if constexpr (deny_unknown_of<T>()) {
                    in.fail(msg::unknown_field(key, table.expected));
                }
                continue;
            }
            if (seen[idx]) in.fail(msg::duplicate_field(member_name<T>(idx)));
            seen[idx] = true;
            in.set_current(&*it);
            dispatch[idx](in, out);
            in.set_current(&v);
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (!seen[i] && !settle[i](out)) in.fail(msg::missing_field(member_name<T>(i)));
        }
        return;
    }
    if constexpr (array_form_of<T>()) {
        if (v.is_array()) {
            for (std::size_t i = 0; i < N; ++i) {
                if (i < v.size()) {
                    in.set_current(&v[i]);
                    dispatch[i](in, out);
                    in.set_current(&v);
                } else if (!(member_has_default<T>(i) && settle[i](out))) {
                    in.fail(msg::invalid_length(i, msg::struct_with(Record<T>::name, N)));
                }
            }
            if (v.size() > N) in.fail(msg::invalid_length(v.size(), "fewer elements in array"));
            return;
        }
    }
    in.invalid_type(struct_expecting<T>());
}

// ── enumerations ──
template <class E>
std::vector<std::string_view> variant_texts() {
    std::vector<std::string_view> out;
    for (const auto& v : Enum<E>::variants)
        if (v.has_text) out.push_back(v.text);
    return out;
}

template <class E>
const Variant<E>* find_variant(std::string_view text) {
    for (const auto& v : Enum<E>::variants) {
        if (!v.has_text) continue;
        if (v.text == text) return &v;
        for (std::size_t i = 0; i < v.alias_count; ++i)
            if (v.aliases[i] == text) return &v;
    }
    return nullptr;
}

template <class E>
const Variant<E>* variant_of(E value) {
    for (const auto& v : Enum<E>::variants)
        if (v.value == value) return &v;
    return nullptr;
}

template <class In, class E>
void match_variant(In& in, std::string_view text, E& out) {
    if (const auto* v = find_variant<E>(text)) {
        out = v->value;
        return;
    }
    in.fail(msg::unknown_variant(text, variant_texts<E>()));
}

template <class In, class E>
void read_enum(In& in, E& out) {
    constexpr EnumStyle style = enum_style_of<E>();
    if constexpr (style == EnumStyle::lenient) {
        std::string s = in.string();
        if constexpr (requires { Enum<E>::normalize(std::string_view{}); }) s = Enum<E>::normalize(s);
        if (const auto* v = find_variant<E>(s)) out = v->value;
        else out = Enum<E>::fallback;
    } else if constexpr (style == EnumStyle::untagged) {
        nlohmann::json v = in.value();
        if (v.is_string()) {
            if (const auto* var = find_variant<E>(v.get_ref<const std::string&>())) {
                out = var->value;
                return;
            }
        }
        in.fail(msg::untagged(Enum<E>::name));
    } else if constexpr (In::is_text) {
        int c = in.peek_ws();
        if (c == '"') {
            std::string_view s = in.parse_key();
            match_variant(in, s, out);
        } else if (c == '{') {
            in.enter();
            in.eat();
            int k = in.peek_ws();
            if (k < 0) in.error_peek("EOF while parsing a value", Category::eof);
            if (k != '"') in.invalid_type("variant identifier");
            std::string_view s = in.parse_key();
            match_variant(in, s, out);
            in.colon();
            int n = in.peek_ws();
            if (n < 0) in.error_peek("EOF while parsing a value", Category::eof);
            if (!in.null()) in.invalid_type("unit");
            int e = in.peek_ws();
            if (e == '}') in.eat();
            else if (e < 0) in.error_here("EOF while parsing an object", Category::eof);
            else in.error_here("expected value");
            in.leave();
        } else if (c < 0) {
            in.error_peek("EOF while parsing a value", Category::eof);
        } else {
            in.error_peek("expected value");
        }
    } else {
        const nlohmann::json& v = in.current();
        if (v.is_string()) {
            match_variant(in, v.template get_ref<const std::string&>(), out);
        } else if (v.is_object()) {
            if (v.size() != 1) in.invalid_value("map", "map with a single key");
            auto it = v.begin();
            match_variant(in, it.key(), out);
            if (!it->is_null()) {
                in.set_current(&*it);
                in.invalid_type("unit");
            }
        } else {
            in.invalid_type("string or map");
        }
    }
}

// ── generic dispatch ──
template <class In, class T>
void read_any(In& in, T& out) {
    if constexpr (custom_codec<T>) {
        Codec<T>::read(in, out);
    } else if constexpr (std::is_same_v<T, bool>) {
        out = in.boolean();
    } else if constexpr (std::is_integral_v<T>) {
        out = in.template integer<T>();
    } else if constexpr (std::is_floating_point_v<T>) {
        out = static_cast<T>(in.number(sizeof(T) == 4 ? "f32" : "f64"));
    } else if constexpr (std::is_same_v<T, std::string>) {
        in.string(out);
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        out = in.value();
    } else if constexpr (is_optional<T>::value) {
        if (in.null()) {
            out.reset();
        } else {
            if (!out) out.emplace();
            read_any(in, *out);
        }
    } else if constexpr (is_vector<T>::value) {
        out.clear();
        in.array([&](std::size_t) { read_any(in, out.emplace_back()); });
    } else if constexpr (is_string_map<T>::value) {
        out.clear();
        in.object([&](std::string_view key) {
            std::string k(key);
            typename T::mapped_type v{};
            read_any(in, v);
            out.insert_or_assign(std::move(k), std::move(v));
        });
    } else if constexpr (described_enum<T>) {
        read_enum(in, out);
    } else if constexpr (described_record<T>) {
        read_record(in, out);
    } else {
        static_assert(sizeof(T) == 0, "no JSON description for this type: specialise Record, Enum or Codec");
    }
}

// ── writing ──
template <class T, class Desc>
bool member_present(const T& rec, const Desc& m) {
    using M = typename Desc::value_type;
    if constexpr (is_optional<M>::value) return (rec.*(m.ptr)).has_value();
    else return true;
}

template <class T>
void write_record(Writer& w, const T& rec) {
    w.begin_object();
    std::apply(
        [&](const auto&... m) {
            auto one = [&](const auto& d) {
                using Desc = std::remove_cvref_t<decltype(d)>;
                const auto& field = rec.*(d.ptr);
                if constexpr (!std::is_same_v<typename Desc::via, NoCodec>) {
                    w.key(d.name);
                    Desc::via::write(w, field);
                } else if (member_present(rec, d)) {
                    w.key(d.name);
                    write_any(w, field);
                } else if (d.write_null_when_absent || write_nulls_of<T>()) {
                    w.key(d.name);
                    w.null();
                }
            };
            (one(m), ...);
        },
        Record<T>::members);
    if constexpr (has_rest<T>()) {
        for (const auto& [k, e] : rec.*(Record<T>::rest)) {
            w.key(k);
            write_any(w, e);
        }
    }
    w.end_object();
}

template <class T>
void write_any(Writer& w, const T& v) {
    if constexpr (custom_codec<T>) {
        Codec<T>::write(w, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        w.boolean(v);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        w.integer(static_cast<std::uint64_t>(v));
    } else if constexpr (std::is_integral_v<T>) {
        w.integer(static_cast<std::int64_t>(v));
    } else if constexpr (std::is_floating_point_v<T>) {
        w.number(static_cast<double>(v));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        w.string(std::string_view(v));
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        w.value(v);
    } else if constexpr (is_optional<T>::value) {
        if (v) write_any(w, *v);
        else w.null();
    } else if constexpr (is_vector<T>::value) {
        w.begin_array();
        for (const auto& e : v) write_any(w, e);
        w.end_array();
    } else if constexpr (is_string_map<T>::value) {
        w.begin_object();
        for (const auto& [k, e] : v) {
            w.key(k);
            write_any(w, e);
        }
        w.end_object();
    } else if constexpr (described_enum<T>) {
        const auto* var = variant_of<T>(v);
        if (var == nullptr || !var->has_text) w.null();
        else w.string(var->text);
    } else if constexpr (described_record<T>) {
        write_record(w, v);
    } else {
        static_assert(sizeof(T) == 0, "no JSON description for this type: specialise Record, Enum or Codec");
    }
}

template <class T>
nlohmann::json value_any(const T& v) {
    if constexpr (custom_codec<T>) {
        return Codec<T>::to_value(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        return v;
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        return static_cast<std::uint64_t>(v);
    } else if constexpr (std::is_integral_v<T>) {
        return static_cast<std::int64_t>(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<double>(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return std::string(std::string_view(v));
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        return v;
    } else if constexpr (is_optional<T>::value) {
        if (v) return value_any(*v);
        return nullptr;
    } else if constexpr (is_vector<T>::value) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& e : v) out.push_back(value_any(e));
        return out;
    } else if constexpr (is_string_map<T>::value) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [k, e] : v) out[k] = value_any(e);
        return out;
    } else if constexpr (described_enum<T>) {
        const auto* var = variant_of<T>(v);
        if (var == nullptr || !var->has_text) return nullptr;
        return std::string(var->text);
    } else if constexpr (described_record<T>) {
        nlohmann::json out = nlohmann::json::object();
        std::apply(
            [&](const auto&... m) {
                auto one = [&](const auto& d) {
                    using Desc = std::remove_cvref_t<decltype(d)>;
                    const auto& field = v.*(d.ptr);
                    if constexpr (!std::is_same_v<typename Desc::via, NoCodec>) {
                        out[std::string(d.name)] = Desc::via::to_value(field);
                    } else if (member_present(v, d)) {
                        out[std::string(d.name)] = value_any(field);
                    } else if (d.write_null_when_absent || write_nulls_of<T>()) {
                        out[std::string(d.name)] = nullptr;
                    }
                };
                (one(m), ...);
            },
            Record<T>::members);
        if constexpr (has_rest<T>()) {
            for (const auto& [k, e] : v.*(Record<T>::rest))
                if (!out.contains(k)) out[k] = value_any(e);
        }
        return out;
    } else {
        static_assert(sizeof(T) == 0, "no JSON description for this type: specialise Record, Enum or Codec");
    }
}

}  // namespace detail

// ═══════════════════════════════════════ reader templates ═════════════════════════════════════

template <class I>
I TextReader::integer() {
    int c = peek_ws();
    if (c < 0) error_peek("EOF while parsing a value", Category::eof);
    if (c != '-' && (c < '0' || c > '9')) invalid_type(int_name<I>());
    Number n = parse_number();
    constexpr std::string_view name = int_name<I>();
    switch (n.tag) {
        case Number::u64:
            if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return static_cast<I>(n.u);
            invalid_value(msg::found_unsigned(n.u), name);
        case Number::i64:
            if constexpr (std::is_signed_v<I>) {
                if (n.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) return static_cast<I>(n.i);
            }
            invalid_value(msg::found_signed(n.i), name);
        case Number::f64:
        default:
            error_here(msg::invalid_type(msg::found_float(n.f), name), Category::data);
    }
}

template <class I>
I ValueReader::integer() {
    constexpr std::string_view name = int_name<I>();
    const nlohmann::json& v = *cur_;
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        std::uint64_t u = v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>());
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return static_cast<I>(u);
        invalid_value(msg::found_unsigned(u), name);
    }
    if (v.is_number_integer()) {
        std::int64_t i = v.get<std::int64_t>();
        if constexpr (std::is_signed_v<I>) {
            if (i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) return static_cast<I>(i);
        }
        invalid_value(msg::found_signed(i), name);
    }
    invalid_type(name);
}

template <class F>
void TextReader::object(F&& fn, std::string_view expected) {
    int c = peek_ws();
    if (c < 0) error_peek("EOF while parsing a value", Category::eof);
    if (c != '{') invalid_type(expected);
    enter();
    eat();
    bool first = true;
    std::string_view key;
    while (next_key(key, first)) {
        colon();
        fn(key);
    }
    end_object();
    leave();
}

template <class F>
void TextReader::array(F&& fn, std::string_view expected) {
    int c = peek_ws();
    if (c < 0) error_peek("EOF while parsing a value", Category::eof);
    if (c != '[') invalid_type(expected);
    enter();
    eat();
    bool first = true;
    std::size_t i = 0;
    while (next_element(first)) fn(i++);
    end_array();
    leave();
}

template <class F>
void ValueReader::object(F&& fn, std::string_view expected) {
    const nlohmann::json* v = cur_;
    if (!v->is_object()) invalid_type(expected);
    for (auto it = v->begin(); it != v->end(); ++it) {
        cur_ = &*it;
        fn(std::string_view(it.key()));
    }
    cur_ = v;
}

template <class F>
void ValueReader::array(F&& fn, std::string_view expected) {
    const nlohmann::json* v = cur_;
    if (!v->is_array()) invalid_type(expected);
    std::size_t i = 0;
    for (const auto& e : *v) {
        cur_ = &e;
        fn(i++);
    }
    cur_ = v;
}

// ═══════════════════════════════════════ writer templates ═════════════════════════════════════

template <class T>
void Writer::write(const T& v) {
    detail::write_any(*this, v);
}

template <class T>
void ObjectWriter::member(std::string_view n, const T& v) {
    name(n);
    Writer w(out_);
    w.write(v);
}

// ═══════════════════════════════════════ entry points ═════════════════════════════════════════

template <class T>
Result<T> read(std::string_view text) {
    try {
        TextReader in(text);
        T out{};
        in.read(out);
        in.finish();
        return out;
    } catch (Failure& f) {
        return std::unexpected(std::move(f.error));
    }
}

template <class T>
Result<T> from_value(const nlohmann::json& v) {
    try {
        ValueReader in(v);
        if constexpr (described_record<T>) {
            if constexpr (!record_options<T>().null_text.empty()) in.set_null_text(record_options<T>().null_text);
        }
        T out{};
        in.read(out);
        return out;
    } catch (Failure& f) {
        return std::unexpected(std::move(f.error));
    }
}

template <class T>
Result<T> from_value_at(const nlohmann::json& v, std::string_view prefix) {
    ValueReader in(v);
    try {
        if constexpr (requires { Record<T>::null_text; }) in.set_null_text(Record<T>::null_text);
        T out{};
        in.read(out);
        return out;
    } catch (Failure& f) {
        // The reader still points at the value it refused.
        std::string path = detail::key_path(v, &in.current(), prefix);
        if (path.empty()) return std::unexpected(std::move(f.error));
        return std::unexpected(Error(f.error.message() + " for key `" + path + "`", f.error.category()));
    }
}

template <class T>
Result<void> try_write_to(std::string& out, const T& v) {
    std::size_t start = out.size();
    try {
        Writer w(out);
        w.write(v);
        return {};
    } catch (Failure& f) {
        out.resize(start);
        return std::unexpected(std::move(f.error));
    }
}

template <class T>
Result<void> try_write_to(std::string& out, const T& v, std::size_t max_size, std::string refusal) {
    std::size_t start = out.size();
    try {
        Writer w(out);
        w.set_limit(max_size, std::move(refusal));
        w.write(v);
        return {};
    } catch (Failure& f) {
        out.resize(start);
        return std::unexpected(std::move(f.error));
    }
}

template <class T>
Result<std::string> try_write(const T& v) {
    std::string out;
    if (auto r = try_write_to(out, v); !r) return std::unexpected(std::move(r.error()));
    return out;
}

template <class T>
void write_to(std::string& out, const T& v) {
    if (auto r = try_write_to(out, v); !r) detail::writer_failed(r.error());
}

template <class T>
std::string write(const T& v) {
    std::string out;
    write_to(out, v);
    return out;
}

template <class T>
Result<nlohmann::json> try_to_value(const T& v) {
    try {
        return detail::value_any(v);
    } catch (Failure& f) {
        return std::unexpected(std::move(f.error));
    }
}

template <class T>
Result<std::string> try_write_pretty(const T& v) {
    std::string out;
    try {
        Writer w(out, 2);
        w.write(v);
    } catch (Failure& f) {
        return std::unexpected(std::move(f.error));
    }
    return out;
}

template <class T>
Result<std::string> try_write_pretty_cut(const T& v, std::size_t max_size) {
    std::string out;
    std::size_t past = 0;
    try {
        Writer w(out, 2);
        w.set_cut(max_size);
        w.write(v);
        past = w.cut_bytes();
    } catch (Failure& f) {
        return std::unexpected(std::move(f.error));
    }
    if (past != 0) detail::end_cut(out, out.size() + past);
    return out;
}

template <class T>
std::string write_pretty(const T& v) {
    auto r = try_write_pretty(v);
    if (!r) detail::writer_failed(r.error());
    return std::move(*r);
}

template <class T>
nlohmann::json to_value(const T& v) {
    auto r = try_to_value(v);
    if (!r) detail::writer_failed(r.error());
    return std::move(*r);
}

// ═══════════════════════════════════════ ordered map ══════════════════════════════════════════

// A text-keyed map that keeps the order in which keys first appeared. A key repeated in the input
// replaces the value in place (the entry keeps its first position).
template <class V>
struct OrderedMap {
    using key_type = std::string;
    using mapped_type = V;
    std::vector<std::pair<std::string, V>> entries;

    V* find(std::string_view key) {
        for (auto& [k, v] : entries)
            if (k == key) return &v;
        return nullptr;
    }
    const V* find(std::string_view key) const {
        for (const auto& [k, v] : entries)
            if (k == key) return &v;
        return nullptr;
    }
    V& insert_or_assign(std::string key, V value) {
        if (V* v = find(key)) {
            *v = std::move(value);
            return *v;
        }
        entries.emplace_back(std::move(key), std::move(value));
        return entries.back().second;
    }
    std::size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }
    auto begin() const { return entries.begin(); }
    auto end() const { return entries.end(); }
    friend bool operator==(const OrderedMap&, const OrderedMap&) = default;
};

template <class V>
struct Codec<OrderedMap<V>> {
    template <class In>
    static void read(In& in, OrderedMap<V>& out) {
        out.entries.clear();
        in.object([&](std::string_view key) {
            std::string k(key);
            V v{};
            in.read(v);
            out.insert_or_assign(std::move(k), std::move(v));
        });
    }
    static void write(Writer& w, const OrderedMap<V>& m) {
        w.begin_object();
        for (const auto& [k, v] : m.entries) {
            w.key(k);
            w.write(v);
        }
        w.end_object();
    }
    static nlohmann::json to_value(const OrderedMap<V>& m) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [k, v] : m.entries) out[k] = json::to_value(v);
        return out;
    }
};

}  // namespace foundation::json
