#pragma once
// Structural debug renderings for log lines: `Name { member: value }`, `Name(value)`, `Some("x")`,
// `None`, `[a, b]`, `{"k": v}`, enumerations by variant name. Records described for JSON render
// their members in declaration order without any further declaration; a type may instead give its
// own member list (debug::Fields) or a hand-written renderer (debug::Debug).
//
//   template <> struct foundation::debug::Fields<Account> {
//       static constexpr std::string_view name = "Account";
//       static constexpr auto fields = std::tuple{
//           debug::field("name", &Account::name),
//           debug::secret("password", &Account::password),   // Some(<redacted>) / None
//       };
//   };
//   template <> struct foundation::debug::Debug<FilePath> {
//       static void render(std::string& out, const FilePath& p) { debug::tuple(out, "FilePath", p.value); }
//   };
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/json.hpp"
#include "foundation/uuid.hpp"

namespace foundation::debug {

// The marker shown in place of a secret's value.
inline constexpr std::string_view redaction_marker = "\"<redacted>\"";

template <class T>
struct Debug;  // specialise: static void render(std::string& out, const T& v)
template <class T>
struct Fields;  // specialise: name, fields

template <class C, class M>
struct Field {
    using value_type = M;
    std::string_view name;
    M C::*ptr;
    bool secret = false;
};
template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*ptr) {
    return {name, ptr, false};
}
template <class C, class M>
constexpr Field<C, M> secret(std::string_view name, M C::*ptr) {
    return {name, ptr, true};
}

// A text in double quotes with backslash escapes for quotes, backslashes and control characters.
void quoted(std::string& out, std::string_view s);
inline std::string quote(std::string_view s) {
    std::string out;
    quoted(out, s);
    return out;
}
// Floating point as the debug form shows it: "1.0", "0.5", "1e20", "1e-7".
void floating(std::string& out, double v);

template <class T>
void render(std::string& out, const T& v);

template <class T>
std::string to_string(const T& v) {
    std::string out;
    render(out, v);
    return out;
}

// `Name(a, b)`
template <class... A>
void tuple(std::string& out, std::string_view name, const A&... values) {
    out += name;
    out += '(';
    bool first = true;
    ((out += first ? "" : ", ", first = false, render(out, values)), ...);
    out += ')';
}

// Incremental `Name { a: 1, b: 2 }` builder for hand-written renderers.
class StructBuilder {
public:
    StructBuilder(std::string& out, std::string_view name) : out_(out) { out_ += name; }
    template <class T>
    StructBuilder& field(std::string_view name, const T& v) {
        open(name);
        render(out_, v);
        return *this;
    }
    StructBuilder& raw(std::string_view name, std::string_view text) {
        open(name);
        out_ += text;
        return *this;
    }
    void finish() {
        if (any_) out_ += " }";
    }

private:
    void open(std::string_view name) {
        out_ += any_ ? ", " : " { ";
        any_ = true;
        out_ += name;
        out_ += ": ";
    }
    std::string& out_;
    bool any_ = false;
};

// An identifier shows as its hyphenated text, unquoted.
template <>
struct Debug<Uuid> {
    static void render(std::string& out, const Uuid& u) { out += u.to_string(); }
};
// The shared error shows its message and, when it has causes, the "Caused by:" section.
template <>
struct Debug<foundation::Error> {
    static void render(std::string& out, const foundation::Error& e) { out += e.long_form(); }
};

namespace detail {
template <class T>
concept has_debug = requires(std::string& s, const T& v) { Debug<T>::render(s, v); };
template <class T>
concept has_fields = requires { Fields<T>::name; Fields<T>::fields; };

template <class M>
void render_secret(std::string& out, const M& v) {
    if constexpr (json::is_optional<M>::value) {
        if (v) {
            out += "Some(";
            out += redaction_marker;
            out += ')';
        } else {
            out += "None";
        }
    } else {
        out += redaction_marker;
    }
}
}  // namespace detail

template <class T>
void render(std::string& out, const T& v) {
    if constexpr (detail::has_debug<T>) {
        Debug<T>::render(out, v);
    } else if constexpr (detail::has_fields<T>) {
        StructBuilder b(out, Fields<T>::name);
        std::apply(
            [&](const auto&... f) {
                auto one = [&](const auto& d) {
                    if (d.secret) {
                        std::string s;
                        detail::render_secret(s, v.*(d.ptr));
                        b.raw(d.name, s);
                    } else {
                        b.field(d.name, v.*(d.ptr));
                    }
                };
                (one(f), ...);
            },
            Fields<T>::fields);
        b.finish();
    } else if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        out += std::to_string(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        floating(out, static_cast<double>(v));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        quoted(out, std::string_view(v));
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        out += json::dump(v);
    } else if constexpr (json::is_optional<T>::value) {
        if (v) {
            out += "Some(";
            render(out, *v);
            out += ')';
        } else {
            out += "None";
        }
    } else if constexpr (json::is_vector<T>::value) {
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ", ";
            first = false;
            render(out, e);
        }
        out += ']';
    } else if constexpr (requires { typename T::key_type; typename T::mapped_type; }) {
        out += '{';
        bool first = true;
        for (const auto& [k, e] : v) {
            if (!first) out += ", ";
            first = false;
            render(out, k);
            out += ": ";
            render(out, e);
        }
        out += '}';
    } else if constexpr (json::described_enum<T>) {
        for (const auto& var : json::Enum<T>::variants) {
            if (var.value == v) {
                out += var.debug_name;
                return;
            }
        }
        out += "?";
    } else if constexpr (json::described_record<T>) {
        StructBuilder b(out, json::Record<T>::name);
        std::apply([&](const auto&... m) { (b.field(m.name, v.*(m.ptr)), ...); }, json::Record<T>::members);
        b.finish();
    } else {
        static_assert(sizeof(T) == 0, "no debug rendering for this type");
    }
}

}  // namespace foundation::debug
