/*
 * Checks that bytes are a well-formed protobuf message for a given descriptor, without building
 * the message. check() starts check_message(), which reads key after key through a Reader,
 * compares each known field's wire type with the descriptor and recurses into nested messages.
 * Values that need no closer look go to skip_value(). The functions answer nothing on success and
 * an error text otherwise, and the first error ends the walk.
 */
#include "transferd/wire.hpp"

#include "foundation/utf8.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace transferd::wire {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// Nested messages and groups count against the same limit, which bounds the recursion and so the
// stack that hostile or broken input can use.
constexpr int kMaxDepth = 100;

std::string_view wire_name(unsigned w) {
    switch (w) {
        case 0: return "Varint";
        case 1: return "SixtyFourBit";
        case 2: return "LengthDelimited";
        case 3: return "StartGroup";
        case 4: return "EndGroup";
        case 5: return "ThirtyTwoBit";
    }
    return "Invalid";
}

unsigned expected_wire(const FieldDescriptor& f) {
    switch (f.type()) {
        case FieldDescriptor::TYPE_INT32: case FieldDescriptor::TYPE_INT64:
        case FieldDescriptor::TYPE_UINT32: case FieldDescriptor::TYPE_UINT64:
        case FieldDescriptor::TYPE_SINT32: case FieldDescriptor::TYPE_SINT64:
        case FieldDescriptor::TYPE_BOOL: case FieldDescriptor::TYPE_ENUM:
            return 0;
        case FieldDescriptor::TYPE_FIXED64: case FieldDescriptor::TYPE_SFIXED64: case FieldDescriptor::TYPE_DOUBLE:
            return 1;
        case FieldDescriptor::TYPE_FIXED32: case FieldDescriptor::TYPE_SFIXED32: case FieldDescriptor::TYPE_FLOAT:
            return 5;
        case FieldDescriptor::TYPE_GROUP:
            return 3;
        // Strings, bytes and nested messages are all length-delimited.
        default:
            return 2;
    }
}

using foundation::valid_utf8;

struct Reader {
    std::string_view data;
    std::size_t pos = 0;

    bool at_end() const { return pos >= data.size(); }

    // Reads seven bits per byte, lowest group first, until a byte without the high bit: AC 02
    // gives 44 + (2 << 7) = 300.
    std::optional<std::uint64_t> varint() {
        std::uint64_t v = 0;
        for (int i = 0; i < 10; ++i) {
            if (pos >= data.size()) return std::nullopt;
            auto b = static_cast<unsigned char>(data[pos++]);
            // Nine bytes cover 63 bits, so the tenth may add only bit 63; a larger value would not
            // fit 64 bits.
            if (i == 9 && b > 1) return std::nullopt;
            v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
            if (!(b & 0x80)) return v;
        }
        return std::nullopt;
    }
    bool skip(std::size_t n) {
        // Compared by subtraction, because pos + n could wrap around; pos never passes the end, so
        // the difference cannot.
        if (data.size() - pos < n) return false;
        pos += n;
        return true;
    }
};

// Skips one value of the given wire type; group contents are walked until their end marker.
std::optional<std::string> skip_value(Reader& r, unsigned wire, std::uint64_t number, int depth) {
    switch (wire) {
        case 0: if (!r.varint()) return "invalid varint"; return std::nullopt;
        case 1: if (!r.skip(8)) return "buffer underflow"; return std::nullopt;
        case 5: if (!r.skip(4)) return "buffer underflow"; return std::nullopt;
        case 2: {
            auto len = r.varint();
            if (!len) return "invalid varint";
            // The length comes from the input, so it is checked against the remaining bytes before
            // pos moves.
            if (*len > r.data.size() - r.pos) return "buffer underflow";
            r.pos += *len;
            return std::nullopt;
        }
        case 3: {
            if (depth >= kMaxDepth) return "recursion limit reached";
            for (;;) {
                if (r.at_end()) return "unexpected end of group";
                auto key = r.varint();
                if (!key) return "invalid varint";
                unsigned w = *key & 7;
                std::uint64_t n = *key >> 3;
                if (w == 4) {
                    // An end marker must carry the field number of the group it closes; inner
                    // groups are consumed by the recursive call below.
                    if (n != number) return "unexpected end group tag";
                    return std::nullopt;
                }
                if (w > 5) return fmt::format("invalid wire type value: {}", w);
                if (n == 0) return "invalid field number: 0";
                if (auto e = skip_value(r, w, n, depth + 1)) return e;
            }
        }
        default: return "unexpected end group tag";
    }
}

std::optional<std::string> check_message(const Descriptor& d, std::string_view bytes, int depth) {
    if (depth > kMaxDepth) return "recursion limit reached";
    Reader r{bytes};
    while (!r.at_end()) {
        auto key = r.varint();
        if (!key) return "invalid varint";
        // A key must fit 32 bits, which keeps the field number at or below 536870911 and the cast
        // to int in range. Key 0x0A, for example, is field 1 with wire type 2.
        if (*key > 0xFFFFFFFFull) return fmt::format("invalid key value: {}", *key);
        unsigned wire = *key & 7;
        std::uint64_t number = *key >> 3;
        if (wire > 5) return fmt::format("invalid wire type value: {}", wire);
        if (number == 0) return "invalid field number: 0";
        const FieldDescriptor* f = d.FindFieldByNumber(static_cast<int>(number));
        // A field the descriptor does not know is no error, but its value must still be well
        // formed to be skipped.
        if (!f) {
            if (auto e = skip_value(r, wire, number, depth)) return e;
            continue;
        }
        const std::string where = fmt::format("{}.{}", d.name(), f->name());
        unsigned want = expected_wire(*f);
        // A repeated scalar may arrive as one value per key or packed into a single
        // length-delimited block; both are accepted, whichever the schema declares.
        bool packed_ok = f->is_repeated() && f->is_packable() && wire == 2;
        if (wire != want && !packed_ok)
            return fmt::format("{}: invalid wire type: {} (expected {})", where, wire_name(wire), wire_name(want));
        if (wire != 2) {
            if (auto e = skip_value(r, wire, number, depth)) return fmt::format("{}: {}", where, *e);
            continue;
        }
        auto len = r.varint();
        if (!len) return fmt::format("{}: invalid varint", where);
        if (*len > r.data.size() - r.pos) return fmt::format("{}: buffer underflow", where);
        std::string_view value = r.data.substr(r.pos, *len);
        r.pos += *len;
        if (packed_ok) {
            // The block has no keys, only values one after another in the element's own wire type.
            // A fixed32 block of 6 bytes passes its first value and then fails with "buffer
            // underflow".
            Reader pr{value};
            while (!pr.at_end())
                if (auto e = skip_value(pr, want, number, depth)) return fmt::format("{}: {}", where, *e);
        } else if (f->type() == FieldDescriptor::TYPE_STRING) {
            if (!valid_utf8(value)) return fmt::format("{}: invalid string value: data is not UTF-8 encoded", where);
        } else if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
            // Each level puts its own field in front of the error, so the text reads as a path
            // from the outermost message inwards.
            if (auto e = check_message(*f->message_type(), value, depth + 1)) return fmt::format("{}: {}", where, *e);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> check(const Descriptor& descriptor, std::string_view bytes) {
    return check_message(descriptor, bytes, 0);
}

}  // namespace transferd::wire
