#pragma once
// The one shape of a component's error: a kind with a fixed message, optional named fields that the
// message shows through "{name}" placeholders, and an optional cause for chains.
//
//   struct SettingsErrorKinds {
//       enum class Kind { OpenFile, Parse };
//       static constexpr std::string_view type_name = "SettingsError";
//       static constexpr foundation::ErrorKind<Kind> kinds[] = {   // in the enumeration's order
//           {Kind::OpenFile, "OpenFile", "Failed to open file: {path}"},
//           {Kind::Parse, "Parse", "Failed to read file: {path}"},
//       };
//   };
//   using SettingsError = foundation::KindError<SettingsErrorKinds>;
//
//   SettingsError(Kind::OpenFile).with("path", p.string()).because(os_error);
//
// display() is the message with its fields filled in ("{{" and "}}" stand for braces; a field that is
// not set shows as nothing; "{name:?}" shows the field in debug quotes); debug() fills the kind's debug
// pattern the same way (the kind's name when it has none); long_form() adds the "Caused by:" lines of the cause chain; to_error()
// gives the same as the shared error value. A kind may carry the code the program's boundaries report
// for it (0: the boundary's default).
#include <compare>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/error.hpp"

namespace foundation {

template <class K>
struct ErrorKind {
    K kind;
    std::string_view name;     // the kind's name in debug forms
    std::string_view message;  // the fixed message, with "{field}" placeholders
    int code = 0;              // the code a boundary reports (0: its default)
    std::string_view debug;    // the debug form's pattern ("{field:?}" quotes the field); empty: the name
};

namespace detail {
// Fills "{name}" placeholders from the fields ("{name:?}": debug-quoted); "{{" and "}}" are literal braces.
std::string fill_message(std::string_view message, const std::vector<std::pair<std::string, std::string>>& fields);

template <class Spec>
constexpr bool kinds_in_order() {
    std::size_t i = 0;
    for (const auto& k : Spec::kinds) {
        if (static_cast<std::size_t>(k.kind) != i) return false;
        ++i;
    }
    return true;
}
}  // namespace detail

template <class Spec>
class KindError {
public:
    using Kind = typename Spec::Kind;
    static_assert(std::is_enum_v<Kind>, "the kind is an enumeration");
    static_assert(detail::kinds_in_order<Spec>(),
                  "the kinds table lists every kind once, in the order of the enumeration");

    explicit KindError(Kind kind) : kind_(kind) {}
    KindError(Kind kind, Error cause) : kind_(kind), cause_(std::move(cause)) {}

    // The error of another family as this family's kind of the same name, its fields and cause kept;
    // nothing when this family has no such kind. How an operation passes on a step's error.
    template <class OtherSpec>
    static std::optional<KindError> same_kind_as(const KindError<OtherSpec>& other) {
        for (const auto& k : Spec::kinds)
            if (k.name == other.kind_name()) {
                KindError e(k.kind);
                for (const auto& [n, v] : other.fields()) e.set(n, v);
                if (const Error* c = other.cause()) e.cause_ = *c;
                return e;
            }
        return std::nullopt;
    }

    // Sets a field (replacing one of the same name).
    KindError&& with(std::string_view name, std::string value) && {
        set(name, std::move(value));
        return std::move(*this);
    }
    KindError& with(std::string_view name, std::string value) & {
        set(name, std::move(value));
        return *this;
    }
    template <class N>
        requires(std::is_arithmetic_v<N> && !std::is_same_v<N, bool> && !std::is_same_v<N, char>)
    KindError&& with(std::string_view name, N value) && {
        set(name, std::to_string(value));
        return std::move(*this);
    }
    template <class N>
        requires(std::is_arithmetic_v<N> && !std::is_same_v<N, bool> && !std::is_same_v<N, char>)
    KindError& with(std::string_view name, N value) & {
        set(name, std::to_string(value));
        return *this;
    }
    // Sets the cause. A component's error is made a cause explicitly, through its to_error().
    KindError&& because(Error cause) && {
        cause_ = std::move(cause);
        return std::move(*this);
    }
    KindError& because(Error cause) & {
        cause_ = std::move(cause);
        return *this;
    }

    Kind kind() const noexcept { return kind_; }
    std::string_view kind_name() const noexcept { return info().name; }
    int code() const noexcept { return info().code; }
    static constexpr std::string_view type_name() noexcept { return Spec::type_name; }

    // The field's value, or nothing when it is not set.
    const std::string* field(std::string_view name) const noexcept {
        for (const auto& [n, v] : fields_)
            if (n == name) return &v;
        return nullptr;
    }
    const std::vector<std::pair<std::string, std::string>>& fields() const noexcept { return fields_; }
    const Error* cause() const noexcept { return cause_ ? &*cause_ : nullptr; }

    // The one-line message.
    std::string display() const { return detail::fill_message(info().message, fields_); }
    // The form log lines show.
    std::string debug() const {
        return info().debug.empty() ? std::string(info().name) : detail::fill_message(info().debug, fields_);
    }
    // The message followed by "Caused by:" and each cause on its own numbered line.
    std::string long_form() const { return to_error().long_form(); }
    // The same error as the shared error value, the cause chain kept.
    Error to_error() const { return cause_ ? Error(display(), *cause_) : Error(display()); }
    // Every message of the chain, outermost first.
    std::vector<std::string> chain() const { return to_error().chain(); }

    friend bool operator==(const KindError& a, const KindError& b) {
        return a.kind_ == b.kind_ && a.fields_ == b.fields_ && a.cause_ == b.cause_;
    }

private:
    static const ErrorKind<Kind>& info_of(Kind k) noexcept { return Spec::kinds[static_cast<std::size_t>(k)]; }
    const ErrorKind<Kind>& info() const noexcept { return info_of(kind_); }
    void set(std::string_view name, std::string value) {
        for (auto& [n, v] : fields_)
            if (n == name) {
                v = std::move(value);
                return;
            }
        fields_.emplace_back(std::string(name), std::move(value));
    }

    Kind kind_;
    std::vector<std::pair<std::string, std::string>> fields_;
    std::optional<Error> cause_;
};

// What a boundary needs to turn an error into a code and a message, whatever the component.
template <class E>
concept ReportableError = requires(const E& e) {
    { e.code() } -> std::convertible_to<int>;
    { e.kind_name() } -> std::convertible_to<std::string_view>;
    { e.display() } -> std::convertible_to<std::string>;
    { e.to_error() } -> std::same_as<Error>;
};

// A failure whose message is built where it happens (a path, an OS error text) and whose kind lets a
// caller choose its answer: the kind beside the shared error value.
//
//   enum class WalkErrorKind { PathNotFound, NotADirectory };
//   using WalkError = foundation::TaggedError<WalkErrorKind>;
template <class K>
    requires std::is_enum_v<K>
class TaggedError {
public:
    using Kind = K;
    TaggedError(Kind kind, Error error) : kind_(kind), error_(std::move(error)) {}
    Kind kind() const noexcept { return kind_; }
    const Error& error() const noexcept { return error_; }
    std::string display() const { return error_.display(); }
    std::string long_form() const { return error_.long_form(); }
    Error to_error() const { return error_; }

private:
    Kind kind_;
    Error error_;
};

}  // namespace foundation
