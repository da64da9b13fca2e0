#pragma once
// The remote command protocol spoken with the "dirq" server over an SSH exec channel: one text
// command line per request, one tagged, length-prefixed reply frame per request.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/error.hpp"

namespace dirq {

namespace detail {
// A visitor made of lambdas.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
}  // namespace detail

// ───────────────────────────────────────── commands ─────────────────────────────────────────

namespace command {
struct Cp { std::filesystem::path source, destination; };
struct Df {};
struct Du { std::filesystem::path path; };
struct Info {};
struct Ls { std::filesystem::path path; };
struct Md5sum { std::filesystem::path path; };
struct Mkdir { std::filesystem::path path; };
struct Mv { std::filesystem::path source, destination; };
struct Rm { std::filesystem::path path; };
struct Exit { bool no_reply = false; };  // "-n": the server exits without answering
struct SessionInit { std::string host; };
}  // namespace command

class DirqCommand {
public:
    using Value = std::variant<command::Cp, command::Df, command::Du, command::Info, command::Ls, command::Md5sum,
                               command::Mkdir, command::Mv, command::Rm, command::Exit, command::SessionInit>;

    template <class T>
        requires std::is_constructible_v<Value, T&&>
    DirqCommand(T&& v) : value_(std::forward<T>(v)) {}  // NOLINT: implicit from any command

    static DirqCommand cp(std::filesystem::path s, std::filesystem::path d) { return command::Cp{std::move(s), std::move(d)}; }
    static DirqCommand mv(std::filesystem::path s, std::filesystem::path d) { return command::Mv{std::move(s), std::move(d)}; }
    static DirqCommand du(std::filesystem::path p) { return command::Du{std::move(p)}; }
    static DirqCommand ls(std::filesystem::path p) { return command::Ls{std::move(p)}; }
    static DirqCommand md5sum(std::filesystem::path p) { return command::Md5sum{std::move(p)}; }
    static DirqCommand mkdir(std::filesystem::path p) { return command::Mkdir{std::move(p)}; }
    static DirqCommand rm(std::filesystem::path p) { return command::Rm{std::move(p)}; }
    static DirqCommand df() { return command::Df{}; }
    static DirqCommand info() { return command::Info{}; }
    static DirqCommand exit(bool no_reply) { return command::Exit{no_reply}; }
    static DirqCommand session_init(std::string host) { return command::SessionInit{std::move(host)}; }

    const Value& value() const noexcept { return value_; }
    // The command line without its line ending.
    std::string text() const;
    // The variant's name ("Ls").
    std::string_view name() const noexcept;
    // The paths the command carries, in order.
    std::vector<const std::filesystem::path*> paths() const;
    // Whether running the command twice can do more than running it once (copy, move, mkdir, remove).
    bool changes_files() const noexcept;
    // `Ls("/tmp")`, `Cp("a", "b")`, `Exit(true)`.
    std::string debug() const;

private:
    Value value_;
};

// A path's argument text: backslashes doubled, double quotes escaped, the whole between quotes.
std::string quote_dirq_arg(const std::filesystem::path& path);

// ───────────────────────────────────────── frames ───────────────────────────────────────────

// Where reply bytes come from (the channel's buffered output, or memory in tests).
class ByteReader {
public:
    virtual ~ByteReader() = default;
    // Reads up to `size` bytes; 0 means the stream has ended.
    virtual std::expected<std::size_t, foundation::Error> read(char* data, std::size_t size) = 0;
};

// Reads from a byte string (tests, decoding a reply held in memory).
class MemoryReader final : public ByteReader {
public:
    explicit MemoryReader(std::string_view bytes) : bytes_(bytes) {}
    // It only views the bytes: a temporary string would be gone before the first read.
    explicit MemoryReader(std::string&&) = delete;
    std::expected<std::size_t, foundation::Error> read(char* data, std::size_t size) override;

private:
    std::string_view bytes_;
};

struct Frame {
    std::uint8_t tag = 0;
    std::uint32_t length = 0;
    std::string value;
};

// The largest value a top-level frame may declare; a larger one is refused before anything is
// allocated (a listing of a very large folder stays far below it).
inline constexpr std::uint32_t max_frame_length = 128u * 1024u * 1024u;

// Reads one top-level frame. Errors: "Failed to read tag byte.", "Failed to read length bytes",
// "Failed to read value bytes." (each with the read error, or the limit, as its cause).
std::expected<Frame, foundation::Error> read_frame(ByteReader& reader);

struct Element {
    std::uint8_t tag = 0;
    std::string_view value;
};

// The nested element starting at `pos`, advancing `pos` past it; nothing when no whole element remains.
std::optional<Element> next_element(std::string_view value, std::size_t& pos);

// ───────────────────────────────────────── replies ──────────────────────────────────────────

struct DirqFileStat {
    std::string name;
    std::uint64_t size = 0;
    std::uint32_t mode = 0;
    std::string zmode;  // "drwxr-xr-x": type character, then permissions
    std::uint32_t uid = 0;
    std::string zuid;
    std::uint32_t gid = 0;
    std::string zgid;
    std::uint64_t ctime = 0;
    std::string zctime;
    std::uint64_t mtime = 0;  // seconds since 1970-01-01 00:00:00 UTC
    std::string zmtime;
    std::uint64_t atime = 0;
    std::string zatime;
    std::string symlink;
    std::uint32_t err_no = 0;  // the wire field "errno"
    std::string errstr;
    bool operator==(const DirqFileStat&) const = default;
};

struct DirqDu {
    std::uint64_t size = 0;
    std::uint32_t fcount = 0;
    std::uint32_t dcount = 0;
    std::uint32_t failed_fcount = 0;
    std::uint32_t failed_dcount = 0;
    bool operator==(const DirqDu&) const = default;
};

struct ErrorReply {
    std::uint32_t err_no = 0;  // the wire field "errno"
    std::string errstr;
    bool operator==(const ErrorReply&) const = default;
    // "No such file or directory [2]"
    std::string text() const;
    // `ErrorReply { errno: 2, errstr: "No such file or directory" }`
    std::string debug() const;
};

struct DirqInfo {
    std::string platform;
    std::string version;
    std::string lang;
    std::string territory;
    std::string codeset;
    std::string lc_ctype;
    std::string lc_numeric;
    std::string lc_time;
    std::string lc_all;
    std::vector<std::string> dev;
    std::string browse_caps;
    std::uint64_t protocol = 0;
    bool operator==(const DirqInfo&) const = default;
};

struct DirqDfEntry {
    std::string fs;
    std::string dir;
    std::string is_a;
    std::uint64_t total = 0;
    std::uint64_t used = 0;
    std::uint64_t free = 0;
    std::uint64_t fcount = 0;
    std::uint32_t err_no = 0;
    std::string errstr;
    bool operator==(const DirqDfEntry&) const = default;
};

class DirqReply {
public:
    struct Stat { DirqFileStat stat; bool operator==(const Stat&) const = default; };
    struct StatList { std::vector<DirqFileStat> stats; bool operator==(const StatList&) const = default; };
    struct Du { DirqDu du; bool operator==(const Du&) const = default; };
    struct Error { ErrorReply error; bool operator==(const Error&) const = default; };
    struct Info { DirqInfo info; bool operator==(const Info&) const = default; };
    struct Df { std::vector<DirqDfEntry> entries; bool operator==(const Df&) const = default; };
    struct Md5sum { std::string md5sum; bool operator==(const Md5sum&) const = default; };
    struct Success { bool operator==(const Success&) const = default; };
    struct NoData { bool operator==(const NoData&) const = default; };
    using Value = std::variant<Stat, StatList, Du, Error, Info, Df, Md5sum, Success, NoData>;

    template <class T>
        requires std::is_constructible_v<Value, T&&>
    DirqReply(T&& v) : value_(std::forward<T>(v)) {}  // NOLINT: implicit from any reply

    // Decodes a frame; errors carry the exact decoding texts ("Unknown TLV tag: 10", …).
    static std::expected<DirqReply, foundation::Error> parse(const Frame& frame);

    const Value& value() const noexcept { return value_; }
    Value& value() noexcept { return value_; }
    template <class T>
    const T* get() const noexcept { return std::get_if<T>(&value_); }
    std::string_view name() const noexcept;  // "StatList"
    // The top-level tag this reply is sent with.
    std::uint8_t tag() const noexcept;
    bool operator==(const DirqReply&) const = default;

private:
    Value value_;
};

// ───────────────────────────────────────── encoding ─────────────────────────────────────────
// The server side of the frames (the stand-in server and tests).

// Appends one element (tag, big-endian length, value).
void append_element(std::string& out, std::uint8_t tag, std::string_view value);
void append_u32(std::string& out, std::uint8_t tag, std::uint32_t v);
void append_u64(std::string& out, std::uint8_t tag, std::uint64_t v);
void append_text(std::string& out, std::uint8_t tag, std::string_view text);  // adds the zero byte

// The whole frame of a reply.
std::string encode_reply(const DirqReply& reply);

}  // namespace dirq
