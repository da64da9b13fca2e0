/*
 * Walks a record with Boost.PFR and its message with protobuf reflection side by side, so a new
 * record needs no conversion code of its own. to_api and from_api wrap to_message and
 * from_message, which first compare the counts, then check each member against its field and pass
 * the value to the setter or getter for its C++ type. Nested records come back into the same two
 * functions. No state is kept between calls, and the checks run when a record is converted, not at
 * compile time.
 */
#pragma once
// Private to transferd: the plain daemon records (transferd/messages.hpp) to and from protobuf
// messages, member i of a record being field i of the message (the order the service declares).
// A record that does not fit its message is a program fault and stops the program.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/pfr/core.hpp>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "foundation/json.hpp"
#include "transferd/messages.hpp"

namespace transferd::convert {

// Callers carry on after this call as if the check had passed, so it must not return. The index is
// a member position, except from check_shape, which passes the member count.
[[noreturn]] void mismatch(const google::protobuf::Descriptor& d, std::size_t index, std::string_view why);

using foundation::json::is_optional;
using foundation::json::is_vector;

// The type of one value of a member: the member itself, or what its optional or vector holds.
template <class M>
struct element {
    using type = M;
};
template <class V>
struct element<std::optional<V>> {
    using type = V;
};
template <class V>
struct element<std::vector<V>> {
    using type = V;
};

// Types outside the list fall through to the message kind, so a double member would fail the check
// in field_for against a double field. An int32 member does not match an enum field either, since
// that has a kind of its own.
template <class S>
constexpr google::protobuf::FieldDescriptor::CppType cpp_type_of() {
    using F = google::protobuf::FieldDescriptor;
    if constexpr (std::is_same_v<S, bool>) return F::CPPTYPE_BOOL;
    else if constexpr (std::is_same_v<S, std::int32_t>) return F::CPPTYPE_INT32;
    else if constexpr (std::is_same_v<S, std::uint32_t>) return F::CPPTYPE_UINT32;
    else if constexpr (std::is_same_v<S, std::int64_t>) return F::CPPTYPE_INT64;
    else if constexpr (std::is_same_v<S, std::uint64_t>) return F::CPPTYPE_UINT64;
    else if constexpr (std::is_same_v<S, std::string>) return F::CPPTYPE_STRING;
    else return F::CPPTYPE_MESSAGE;
}

// Must run before field_for, because Descriptor::field accepts only indexes below field_count.
// Only direct members count: StopInfo has three, its nested Error being one of them.
template <class T>
void check_shape(const google::protobuf::Descriptor& d) {
    if (static_cast<std::size_t>(d.field_count()) != boost::pfr::tuple_size_v<T>)
        mismatch(d, boost::pfr::tuple_size_v<T>, "member count differs from the field count");
}

// Declared ahead because the setters and getters call these for nested records. Argument-dependent
// lookup searches the namespaces of the arguments, not this one, so the names must be visible
// before those templates.
template <class T>
void to_message(const T& plain, google::protobuf::Message& out);
template <class T>
void from_message(const google::protobuf::Message& in, T& plain);

// MutableMessage marks the submessage present even if to_message then writes only defaults, so an
// optional holding a default Error still arrives as present.
template <class S>
void set_one(google::protobuf::Message& m, const google::protobuf::FieldDescriptor* f, const S& v) {
    const auto* r = m.GetReflection();
    if constexpr (std::is_same_v<S, bool>) r->SetBool(&m, f, v);
    else if constexpr (std::is_same_v<S, std::int32_t>) r->SetInt32(&m, f, v);
    else if constexpr (std::is_same_v<S, std::uint32_t>) r->SetUInt32(&m, f, v);
    else if constexpr (std::is_same_v<S, std::int64_t>) r->SetInt64(&m, f, v);
    else if constexpr (std::is_same_v<S, std::uint64_t>) r->SetUInt64(&m, f, v);
    else if constexpr (std::is_same_v<S, std::string>) r->SetString(&m, f, v);
    else to_message(v, *r->MutableMessage(&m, f));
}

template <class S>
void add_one(google::protobuf::Message& m, const google::protobuf::FieldDescriptor* f, const S& v) {
    const auto* r = m.GetReflection();
    if constexpr (std::is_same_v<S, bool>) r->AddBool(&m, f, v);
    else if constexpr (std::is_same_v<S, std::int32_t>) r->AddInt32(&m, f, v);
    else if constexpr (std::is_same_v<S, std::uint32_t>) r->AddUInt32(&m, f, v);
    else if constexpr (std::is_same_v<S, std::int64_t>) r->AddInt64(&m, f, v);
    else if constexpr (std::is_same_v<S, std::uint64_t>) r->AddUInt64(&m, f, v);
    else if constexpr (std::is_same_v<S, std::string>) r->AddString(&m, f, v);
    else to_message(v, *r->AddMessage(&m, f));
}

// A scalar that was not set reads as its default, and GetMessage returns the default instance for
// an absent submessage. Absence is invisible here, so from_message has to ask HasField first.
template <class S>
S get_one(const google::protobuf::Message& m, const google::protobuf::FieldDescriptor* f) {
    const auto* r = m.GetReflection();
    if constexpr (std::is_same_v<S, bool>) return r->GetBool(m, f);
    else if constexpr (std::is_same_v<S, std::int32_t>) return r->GetInt32(m, f);
    else if constexpr (std::is_same_v<S, std::uint32_t>) return r->GetUInt32(m, f);
    else if constexpr (std::is_same_v<S, std::int64_t>) return r->GetInt64(m, f);
    else if constexpr (std::is_same_v<S, std::uint64_t>) return r->GetUInt64(m, f);
    else if constexpr (std::is_same_v<S, std::string>) return r->GetString(m, f);
    else {
        S s{};
        from_message(r->GetMessage(m, f), s);
        return s;
    }
}

template <class S>
S get_repeated(const google::protobuf::Message& m, const google::protobuf::FieldDescriptor* f, int i) {
    const auto* r = m.GetReflection();
    if constexpr (std::is_same_v<S, bool>) return r->GetRepeatedBool(m, f, i);
    else if constexpr (std::is_same_v<S, std::int32_t>) return r->GetRepeatedInt32(m, f, i);
    else if constexpr (std::is_same_v<S, std::uint32_t>) return r->GetRepeatedUInt32(m, f, i);
    else if constexpr (std::is_same_v<S, std::int64_t>) return r->GetRepeatedInt64(m, f, i);
    else if constexpr (std::is_same_v<S, std::uint64_t>) return r->GetRepeatedUInt64(m, f, i);
    else if constexpr (std::is_same_v<S, std::string>) return r->GetRepeatedString(m, f, i);
    else {
        S s{};
        from_message(r->GetRepeatedMessage(m, f, i), s);
        return s;
    }
}

// The field for member `index` of a member of type M, its kind checked.
template <class M>
const google::protobuf::FieldDescriptor* field_for(const google::protobuf::Descriptor& d, std::size_t index) {
    // The index is the zero-based position in the declaration and is unrelated to the field number
    // used on the wire.
    const auto* f = d.field(static_cast<int>(index));
    using S = typename element<M>::type;
    if (f->cpp_type() != cpp_type_of<S>()) mismatch(d, index, "member type differs from the field type");
    if (f->is_repeated() != is_vector<M>::value) mismatch(d, index, "repeated field and member differ");
    // A bare struct member could not tell an absent submessage from one that holds default values.
    if (cpp_type_of<S>() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE && !f->is_repeated() &&
        !is_optional<M>::value)
        mismatch(d, index, "a message field is an optional member");
    return f;
}

// Expects an empty message: an empty optional is skipped, not cleared, and vector elements are
// appended to whatever is there. to_api meets this by starting from a new message.
template <class T>
void to_message(const T& plain, google::protobuf::Message& out) {
    const auto& d = *out.GetDescriptor();
    check_shape<T>(d);
    boost::pfr::for_each_field(plain, [&](const auto& member, std::size_t i) {
        using M = std::remove_cvref_t<decltype(member)>;
        // Checked before the value is looked at, so a wrong member is caught even when its
        // optional or vector is empty. The layout of a nested record is checked only once a value
        // of it is converted.
        const auto* f = field_for<M>(d, i);
        if constexpr (is_optional<M>::value) {
            if (member) set_one(out, f, *member);
        } else if constexpr (is_vector<M>::value) {
            for (const auto& v : member) add_one(out, f, v);
        } else {
            set_one(out, f, member);
        }
    });
}

// Overwrites every member, resetting absent optionals and clearing vectors, so nothing of an
// earlier value in plain survives.
template <class T>
void from_message(const google::protobuf::Message& in, T& plain) {
    const auto& d = *in.GetDescriptor();
    check_shape<T>(d);
    const auto* r = in.GetReflection();
    boost::pfr::for_each_field(plain, [&](auto& member, std::size_t i) {
        using M = std::remove_cvref_t<decltype(member)>;
        const auto* f = field_for<M>(d, i);
        if constexpr (is_optional<M>::value) {
            if (r->HasField(in, f)) member = get_one<typename M::value_type>(in, f);
            else member.reset();
        } else if constexpr (is_vector<M>::value) {
            member.clear();
            const int n = r->FieldSize(in, f);
            member.reserve(static_cast<std::size_t>(n));
            for (int k = 0; k < n; ++k) member.push_back(get_repeated<typename M::value_type>(in, f, k));
        } else {
            member = get_one<M>(in, f);
        }
    });
}

template <class Api, class T>
Api to_api(const T& plain) {
    Api out;
    to_message(plain, out);
    return out;
}

template <class T>
T from_api(const google::protobuf::Message& in) {
    T out{};
    from_message(in, out);
    return out;
}

}  // namespace transferd::convert
