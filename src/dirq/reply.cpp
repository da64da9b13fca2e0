/*
 * Reads reply frames from a byte stream, decodes them into typed replies, and encodes replies back
 * into frames. Frames and the elements nested in them share one layout: a tag byte, a four-byte
 * big-endian length, then the value. A reply arrives through read_frame and goes to
 * DirqReply::parse, which walks the value with next_element and fills records by means of field
 * tables. encode_reply uses the same tables in the other direction, so a table row defines a field
 * for both sides. Decoding stops at the first error and hands it back to the caller.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "dirq/dirq.hpp"
#include "foundation/debug.hpp"
#include "foundation/utf8.hpp"

namespace dirq {

// ───────────────────────────────────────── frames ───────────────────────────────────────────

std::expected<std::size_t, foundation::Error> MemoryReader::read(char* data, std::size_t size) {
    // Once the view is empty this yields 0, which is the end-of-stream signal of ByteReader.
    const std::size_t n = std::min(size, bytes_.size());
    std::memcpy(data, bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
}

namespace {

// Fills the whole buffer or fails with the read error (or the end of the stream).
std::expected<void, foundation::Error> read_exact(ByteReader& reader, char* data, std::size_t size) {
    // A reader may deliver fewer bytes than asked, so this keeps asking for the remainder. A size
    // of 0 succeeds without touching the reader.
    while (size > 0) {
        auto n = reader.read(data, size);
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == 0) return std::unexpected(foundation::Error("failed to fill whole buffer"));
        data += *n;
        size -= *n;
    }
    return {};
}

std::uint32_t be32(const char* p) {
    // Plain char may be signed, so a byte such as 0xFF would spread its sign bits over the higher
    // bytes if it were widened directly. The bytes 00 00 01 02 give 258.
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | std::uint32_t{u[3]};
}

// The high half comes first on the wire, so it is shifted up before the low half is merged in.
std::uint64_t be64(const char* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

}  // namespace

// Takes the tag, the length and the value from the reader in wire order and consumes nothing
// beyond the frame, so the next call starts at the next frame. After a failure the bytes already
// taken are gone from the reader.
std::expected<Frame, foundation::Error> read_frame(ByteReader& reader) {
    Frame f;
    char tag = 0;
    if (auto r = read_exact(reader, &tag, 1); !r) return std::unexpected(std::move(r.error()).context("Failed to read tag byte."));
    f.tag = static_cast<std::uint8_t>(tag);
    char len[4];
    if (auto r = read_exact(reader, len, 4); !r)
        return std::unexpected(std::move(r.error()).context("Failed to read length bytes"));
    f.length = be32(len);
    // The check must come before the value buffer grows, because the length is whatever the other
    // side declared. A length equal to the limit is still accepted.
    if (f.length > max_frame_length)
        return std::unexpected(foundation::Error(
            "Failed to read value bytes.",
            foundation::Error(fmt::format("declared length {} exceeds the limit of {} bytes", f.length, max_frame_length))));
    // Grow with the data actually received, so a length that is declared but never sent costs little.
    constexpr std::size_t step = 1u << 20;
    std::size_t have = 0;
    // With a length of 2.5 MiB the buffer grows to 1, 2 and then 2.5 MiB, each part being filled
    // before the next resize. A length of 0 skips the loop and leaves the value empty.
    while (have < f.length) {
        const std::size_t next = std::min<std::size_t>(f.length, have + step);
        f.value.resize(next);
        if (auto r = read_exact(reader, f.value.data() + have, next - have); !r)
            return std::unexpected(std::move(r.error()).context("Failed to read value bytes."));
        have = next;
    }
    return f;
}

// The returned value is a view into the input, so the input must outlive it. When nothing is
// returned, pos stays where it was.
std::optional<Element> next_element(std::string_view value, std::size_t& pos) {
    if (pos >= value.size()) return std::nullopt;
    const std::size_t rest = value.size() - pos;
    // The check above ensures at least one byte is left, so rest - 1 cannot wrap; four more bytes
    // are needed for the length.
    if (rest - 1 < 4) return std::nullopt;
    const std::uint32_t len = be32(value.data() + pos + 1);
    // Comparing by subtraction avoids adding an unchecked length to a position, which could
    // overflow where size_t has 32 bits. For the bytes 01 00 00 00 02 41 00, rest is 7 and len is
    // 2, so the element just fits and pos moves to 7.
    if (rest - 5 < len) return std::nullopt;
    Element e{static_cast<std::uint8_t>(value[pos]), value.substr(pos + 5, len)};
    pos += 5 + std::size_t{len};
    return e;
}

// ───────────────────────────────────────── records ──────────────────────────────────────────

namespace {

// Renders bytes as unsigned decimals for the error texts below: 00 FF becomes [0, 255], and no
// bytes give [].
std::string byte_list(std::string_view bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    out += ']';
    return out;
}

using Fail = std::unexpected<foundation::Error>;

std::expected<std::uint64_t, foundation::Error> as_u64(std::string_view name, std::string_view v) {
    // The width must match exactly; a shorter number is not padded. This also guarantees that be64
    // has its eight bytes to read.
    if (v.size() != 8) return Fail(foundation::Error(fmt::format("Expected 8 bytes for u64 ({}): {}", name, byte_list(v))));
    return be64(v.data());
}
std::expected<std::uint32_t, foundation::Error> as_u32(std::string_view name, std::string_view v) {
    if (v.size() != 4) return Fail(foundation::Error(fmt::format("Expected 4 bytes for u32 ({}): {}", name, byte_list(v))));
    return be32(v.data());
}
std::expected<std::string, foundation::Error> as_text(std::string_view name, std::string_view v) {
    // The terminator is required even for empty text, so a single zero byte decodes to an empty
    // string while a value of no bytes is an error. Only that last byte is dropped.
    if (v.empty() || v.back() != '\0')
        return Fail(foundation::Error(fmt::format("Buffer is not zero-terminated ({}): {}", name, byte_list(v))));
    return foundation::lossy_utf8(v.substr(0, v.size() - 1));
}

// One row of a record's field table, tying a wire tag to a member of R. The member's type selects
// the wire format when decoding and encoding, and the name appears only in error texts.
template <class R>
struct FieldDesc {
    std::uint8_t tag;
    std::string_view name;
    std::variant<std::uint64_t R::*, std::uint32_t R::*, std::string R::*, std::vector<std::string> R::*> ptr;
};

using detail::Overloaded;

// g++ 12 warns about the text branch of records without text fields (DirqDu), which never runs.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
template <class R>
std::expected<void, foundation::Error> set_field(R& r, const FieldDesc<R>& d, std::string_view v) {
    // The alternative held in d.ptr picks the decoder, and the member is written only after
    // decoding succeeded. A repeated tag overwrites a number or text but adds another entry to a
    // vector member.
    return std::visit(Overloaded{
                          [&](std::uint64_t R::*p) -> std::expected<void, foundation::Error> {
                              auto x = as_u64(d.name, v);
                              if (!x) return Fail(std::move(x.error()));
                              r.*p = *x;
                              return {};
                          },
                          [&](std::uint32_t R::*p) -> std::expected<void, foundation::Error> {
                              auto x = as_u32(d.name, v);
                              if (!x) return Fail(std::move(x.error()));
                              r.*p = *x;
                              return {};
                          },
                          [&](std::string R::*p) -> std::expected<void, foundation::Error> {
                              auto x = as_text(d.name, v);
                              if (!x) return Fail(std::move(x.error()));
                              r.*p = std::move(*x);
                              return {};
                          },
                          [&](std::vector<std::string> R::*p) -> std::expected<void, foundation::Error> {
                              auto x = as_text(d.name, v);
                              if (!x) return Fail(std::move(x.error()));
                              (r.*p).push_back(std::move(*x));
                              return {};
                          },
                      },
                      d.ptr);
}

#pragma GCC diagnostic pop

foundation::Error unknown_tag(unsigned tag) { return foundation::Error(fmt::format("Unknown TLV tag: {}", tag)); }

template <class R, std::size_t N>
std::expected<R, foundation::Error> decode_record(std::string_view value, const std::array<FieldDesc<R>, N>& fields) {
    // Value initialization matters because fields may be absent: they keep their defaults. Order
    // does not matter either, since each element is looked up by its tag.
    R r{};
    std::size_t pos = 0;
    while (auto e = next_element(value, pos)) {
        auto it = std::find_if(fields.begin(), fields.end(), [&](const FieldDesc<R>& d) { return d.tag == e->tag; });
        // An unknown tag fails the whole record instead of being skipped.
        if (it == fields.end()) return Fail(unknown_tag(e->tag));
        if (auto s = set_field(r, *it, e->value); !s) return Fail(std::move(s.error()));
    }
    return r;
}

template <class R, std::size_t N>
void encode_record(std::string& out, const R& r, const std::array<FieldDesc<R>, N>& fields) {
    // Writes fields in table order, including zeros and empty texts, so only a vector without
    // entries leaves its tag out.
    for (const auto& d : fields) {
        std::visit(Overloaded{
                       [&](std::uint64_t R::*p) { append_u64(out, d.tag, r.*p); },
                       [&](std::uint32_t R::*p) { append_u32(out, d.tag, r.*p); },
                       [&](std::string R::*p) { append_text(out, d.tag, r.*p); },
                       [&](std::vector<std::string> R::*p) {
                           for (const auto& s : r.*p) append_text(out, d.tag, s);
                       },
                   },
                   d.ptr);
    }
}

using S = DirqFileStat;
// Tags must be unique within a table, since decoding takes the first row that matches. The array
// size is written out and has to grow with each added row.
const std::array<FieldDesc<S>, 17> stat_fields{{
    {1, "name", &S::name},     {2, "size", &S::size},     {3, "mode", &S::mode},       {4, "zmode", &S::zmode},
    {5, "uid", &S::uid},       {6, "zuid", &S::zuid},     {7, "gid", &S::gid},         {8, "zgid", &S::zgid},
    {9, "ctime", &S::ctime},   {10, "zctime", &S::zctime}, {11, "mtime", &S::mtime},   {12, "zmtime", &S::zmtime},
    {13, "atime", &S::atime},  {14, "zatime", &S::zatime}, {15, "symlink", &S::symlink}, {16, "errno", &S::err_no},
    {17, "errstr", &S::errstr},
}};
const std::array<FieldDesc<DirqDu>, 5> du_fields{{
    {1, "size", &DirqDu::size},
    {2, "fcount", &DirqDu::fcount},
    {3, "dcount", &DirqDu::dcount},
    {4, "failed_fcount", &DirqDu::failed_fcount},
    {5, "failed_dcount", &DirqDu::failed_dcount},
}};
const std::array<FieldDesc<ErrorReply>, 2> error_fields{{
    {1, "errno", &ErrorReply::err_no},
    {2, "errstr", &ErrorReply::errstr},
}};
using I = DirqInfo;
// The dev row points to a vector, so tag 10 may occur several times, once for each entry.
const std::array<FieldDesc<I>, 12> info_fields{{
    {1, "platform", &I::platform}, {2, "version", &I::version},       {3, "lang", &I::lang},
    {4, "territory", &I::territory}, {5, "codeset", &I::codeset},     {6, "lc_ctype", &I::lc_ctype},
    {7, "lc_numeric", &I::lc_numeric}, {8, "lc_time", &I::lc_time},   {9, "lc_all", &I::lc_all},
    {10, "dev", &I::dev},          {11, "browse_caps", &I::browse_caps}, {12, "protocol", &I::protocol},
}};
using D = DirqDfEntry;
// The tag 1 row has to stay first: encoding follows this order, and parse_df takes tag 1 as the
// start of a new entry.
const std::array<FieldDesc<D>, 9> df_fields{{
    {1, "fs", &D::fs},         {2, "dir", &D::dir},     {3, "is_a", &D::is_a},
    {4, "total", &D::total},   {5, "used", &D::used},   {6, "free", &D::free},
    {7, "fcount", &D::fcount}, {8, "errno", &D::err_no}, {9, "errstr", &D::errstr},
}};
// Lets the checksum reply go through decode_record like the other records, with the same tag and
// terminator checks.
struct Md5 {
    std::string md5sum;
};
const std::array<FieldDesc<Md5>, 1> md5_fields{{{1, "md5sum", &Md5::md5sum}}};

// Moves a decoded record into the reply alternative T, which the caller names, or passes the error
// on unchanged.
template <class T, class E>
std::expected<DirqReply, foundation::Error> wrap(std::expected<E, foundation::Error> r) {
    if (!r) return Fail(std::move(r.error()));
    return DirqReply(T{std::move(*r)});
}

// Entries follow each other without any wrapper, so tag 1 marks where each begins. The tags 1, 2,
// 4, 1, 2 give two entries, the second with its total left at 0.
std::expected<DirqReply, foundation::Error> parse_df(std::string_view value) {
    std::vector<DirqDfEntry> entries;
    std::optional<DirqDfEntry> current;
    std::size_t pos = 0;
    while (auto e = next_element(value, pos)) {
        auto it = std::find_if(df_fields.begin(), df_fields.end(), [&](const FieldDesc<D>& d) { return d.tag == e->tag; });
        if (it == df_fields.end()) return Fail(unknown_tag(e->tag));
        if (e->tag == 1) {
            // A new tag 1 closes the entry being filled, if there is one.
            if (current) entries.push_back(std::move(*current));
            current.emplace();
        } else if (!current) {
            return Fail(foundation::Error(fmt::format("Tag {} before tag 1", e->tag)));
        }
        if (auto s = set_field(*current, *it, e->value); !s) return Fail(std::move(s.error()));
    }
    // No later tag 1 closes the last entry, so it is added here. An empty value gives an empty
    // list.
    if (current) entries.push_back(std::move(*current));
    return DirqReply(DirqReply::Df{std::move(entries)});
}

}  // namespace

std::expected<DirqReply, foundation::Error> DirqReply::parse(const Frame& frame) {
    // The elements are views into the frame, but the decoded texts and numbers are copies, so the
    // reply can outlive the frame.
    const std::string_view value = frame.value;
    switch (frame.tag) {
        case 1: return wrap<Stat>(decode_record(value, stat_fields));
        case 2: {
            std::vector<DirqFileStat> stats;
            std::size_t pos = 0;
            // A list has one more level of nesting: each element has tag 1 and holds a complete
            // stat record, whose own tags start again at 1.
            while (auto e = next_element(value, pos)) {
                if (e->tag != 1) return Fail(foundation::Error(fmt::format("Expected tag 1, got {}", e->tag)));
                auto s = decode_record(e->value, stat_fields);
                if (!s) return Fail(std::move(s.error()));
                stats.push_back(std::move(*s));
            }
            return DirqReply(StatList{std::move(stats)});
        }
        case 3: return wrap<Du>(decode_record(value, du_fields));
        case 4: return wrap<Error>(decode_record(value, error_fields));
        case 5: return wrap<Info>(decode_record(value, info_fields));
        // Success and NoData are told by the tag alone; bytes in the value are not looked at.
        case 6: return DirqReply(Success{});
        case 7: return DirqReply(NoData{});
        case 8: return parse_df(value);
        case 9: {
            auto m = decode_record(value, md5_fields);
            if (!m) return Fail(std::move(m.error()));
            return DirqReply(Md5sum{std::move(m->md5sum)});
        }
        default: return Fail(unknown_tag(frame.tag));
    }
}

std::string_view DirqReply::name() const noexcept {
    // Must keep the order of the Value variant, because its index selects the name.
    static constexpr std::string_view names[] = {"Stat", "StatList", "Du",      "Error",  "Info",
                                                 "Df",   "Md5sum",   "Success", "NoData"};
    return names[value_.index()];
}

std::uint8_t DirqReply::tag() const noexcept {
    // Listed in variant order, which differs from tag order: Df is at index 5 but has tag 8, and
    // Success at index 7 has tag 6. The numbers must agree with the cases in parse.
    static constexpr std::uint8_t tags[] = {1, 2, 3, 4, 5, 8, 9, 6, 7};
    return tags[value_.index()];
}

std::string ErrorReply::text() const { return fmt::format("{} [{}]", errstr, err_no); }

std::string ErrorReply::debug() const {
    std::string out = "ErrorReply { errno: " + std::to_string(err_no) + ", errstr: ";
    foundation::debug::quoted(out, errstr);
    out += " }";
    return out;
}

// ───────────────────────────────────────── encoding ─────────────────────────────────────────

namespace {
void append_header(std::string& out, std::uint8_t tag, std::size_t length) {
    const auto n = static_cast<std::uint32_t>(length);
    // Each cast keeps the low eight bits after the shift, so a length of 300 is written as 0, 0,
    // 1, 44, the order be32 expects.
    const char h[5] = {static_cast<char>(tag), static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
    out.append(h, 5);
}
}  // namespace

void append_element(std::string& out, std::uint8_t tag, std::string_view value) {
    append_header(out, tag, value.size());
    out.append(value);
}

void append_u32(std::string& out, std::uint8_t tag, std::uint32_t v) {
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
    append_element(out, tag, std::string_view(b, 4));
}

void append_u64(std::string& out, std::uint8_t tag, std::uint64_t v) {
    char b[8];
    // The shift runs from 56 down to 0, which puts the highest byte first.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (56 - 8 * i));
    append_element(out, tag, std::string_view(b, 8));
}

void append_text(std::string& out, std::uint8_t tag, std::string_view text) {
    // The length includes the terminator: "abc" is sent with length 4, and empty text with length
    // 1.
    append_header(out, tag, text.size() + 1);
    out.append(text);
    out.push_back('\0');
}

std::string encode_reply(const DirqReply& reply) {
    // The value is built in full first, because the frame header in front of it needs its length.
    std::string value;
    std::visit(Overloaded{
                   [&](const DirqReply::Stat& r) { encode_record(value, r.stat, stat_fields); },
                   [&](const DirqReply::StatList& r) {
                       std::string one;
                       for (const auto& s : r.stats) {
                           // The buffer is reused between records, so it has to be emptied or each
                           // element would repeat the earlier ones.
                           one.clear();
                           encode_record(one, s, stat_fields);
                           append_element(value, 1, one);
                       }
                   },
                   [&](const DirqReply::Du& r) { encode_record(value, r.du, du_fields); },
                   [&](const DirqReply::Error& r) { encode_record(value, r.error, error_fields); },
                   [&](const DirqReply::Info& r) { encode_record(value, r.info, info_fields); },
                   [&](const DirqReply::Df& r) {
                       // Entries are written back to back, and the leading tag 1 of each is what
                       // lets parse_df separate them.
                       for (const auto& e : r.entries) encode_record(value, e, df_fields);
                   },
                   [&](const DirqReply::Md5sum& r) { append_text(value, 1, r.md5sum); },
                   [](const DirqReply::Success&) {},
                   [](const DirqReply::NoData&) {},
               },
               reply.value());
    std::string frame;
    frame.reserve(value.size() + 5);
    append_element(frame, reply.tag(), value);
    return frame;
}

}  // namespace dirq
