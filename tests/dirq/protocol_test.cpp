// Command lines, frames and reply decoding of the remote command protocol, as tables of cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dirq/dirq.hpp"

namespace {

using dirq::DirqCommand;
using dirq::DirqReply;
using namespace std::string_literals;

// Bytes written as a list of numbers and text pieces, for readable golden frames.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s.push_back(static_cast<char>(x));
    return s;
}
// Puts tag and length in front of the value through the library's own encoder, so these helpers
// follow its layout. The frames spelled out with bytes() check that layout independently.
std::string element(int tag, const std::string& value) {
    std::string out;
    dirq::append_element(out, static_cast<std::uint8_t>(tag), value);
    return out;
}
// Text travels with a closing zero byte that counts in its length, so the empty text is one byte
// long.
std::string text(int tag, const std::string& t) { return element(tag, t + '\0'); }
std::string u32(int tag, std::uint32_t v) {
    std::string out;
    dirq::append_u32(out, static_cast<std::uint8_t>(tag), v);
    return out;
}
std::string u64(int tag, std::uint64_t v) {
    std::string out;
    dirq::append_u64(out, static_cast<std::uint8_t>(tag), v);
    return out;
}
dirq::Frame frame(int tag, std::string value) {
    // Braced initialisers are evaluated from left to right, so the size is taken before value is
    // moved from. In the other order the length could be that of an emptied string.
    return dirq::Frame{static_cast<std::uint8_t>(tag), static_cast<std::uint32_t>(value.size()), std::move(value)};
}
// Returns the error text of a frame that must not parse. A frame that does parse fails the test
// and yields a marker equal to none of the expected messages.
std::string parse_error(int tag, const std::string& value) {
    auto r = DirqReply::parse(frame(tag, value));
    EXPECT_FALSE(r.has_value());
    return r ? "<parsed>"s : r.error().display();
}

TEST(DirqCommand, RendersEveryCommandLine) {
    struct Case {
        DirqCommand command;
        std::string line;
        std::string name;
    };
    const std::vector<Case> cases = {
        {DirqCommand::cp("x", "y"), R"(ov_cp "x" "y")", "Cp"},
        {DirqCommand::df(), "ov_df", "Df"},
        {DirqCommand::du("/tmp/a b"), R"(ov_du "/tmp/a b")", "Du"},
        {DirqCommand::info(), "ov_info", "Info"},
        {DirqCommand::ls("/home/u"), R"(ov_ls "/home/u")", "Ls"},
        {DirqCommand::md5sum("f"), R"(ov_md5sum "f")", "Md5sum"},
        {DirqCommand::mkdir("/d"), R"(ov_mkdir "/d")", "Mkdir"},
        {DirqCommand::mv("a", "b c"), R"(ov_mv "a" "b c")", "Mv"},
        {DirqCommand::rm("/r"), R"(ov_rm "/r")", "Rm"},
        {DirqCommand::exit(true), "ov_exit -n", "Exit"},
        {DirqCommand::exit(false), "ov_exit", "Exit"},
        {DirqCommand::session_init("server1"), "ov_session_init --protocol=2 --host=server1", "SessionInit"},
        // The host is not quoted.
        {DirqCommand::session_init("a b"), "ov_session_init --protocol=2 --host=a b", "SessionInit"},
        {DirqCommand::ls("a\"b\\c"), R"(ov_ls "a\"b\\c")", "Ls"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.command.text(), c.line);
        EXPECT_EQ(c.command.name(), c.name);
    }
    // Seven characters of ov_exit, a space and the two of -n: no line end or zero byte is added to
    // the text.
    EXPECT_EQ(DirqCommand::exit(true).text().size(), 10u);
}

TEST(DirqCommand, QuotesBackslashesBeforeQuotes) {
    struct Case {
        std::string path, quoted;
    };
    // Backslashes have to be doubled before quotes are escaped. In the other order, the backslash
    // put before a quote would itself be doubled, and the quote would end the argument early. A
    // backslash followed by a quote thus becomes four characters inside the outer quotes.
    const std::vector<Case> cases = {
        {"a\"b\\c", "\"a\\\"b\\\\c\""},  // the worked example: nine characters
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"\\\"", "\"\\\\\\\"\""},
        {"tab\there", "\"tab\there\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"bad\xFF", "\"bad\xEF\xBF\xBD\""},  // not UTF-8: replaced
    };
    for (const auto& c : cases) EXPECT_EQ(dirq::quote_dirq_arg(c.path), c.quoted) << c.path;
    // Five characters, one added backslash each for the quote and the backslash, and the two outer
    // quotes make nine.
    EXPECT_EQ(dirq::quote_dirq_arg("a\"b\\c").size(), 9u);
}

TEST(DirqCommand, KnowsWhichCommandsChangeFiles) {
    EXPECT_TRUE(DirqCommand::cp("a", "b").changes_files());
    EXPECT_TRUE(DirqCommand::mv("a", "b").changes_files());
    EXPECT_TRUE(DirqCommand::mkdir("a").changes_files());
    EXPECT_TRUE(DirqCommand::rm("a").changes_files());
    EXPECT_FALSE(DirqCommand::ls("a").changes_files());
    EXPECT_FALSE(DirqCommand::du("a").changes_files());
    // The debug form quotes the arguments and lists them by position; a command without arguments
    // is its bare name.
    EXPECT_EQ(DirqCommand::cp("a", "b").debug(), R"(Cp("a", "b"))");
    EXPECT_EQ(DirqCommand::exit(true).debug(), "Exit(true)");
    EXPECT_EQ(DirqCommand::df().debug(), "Df");
}

TEST(ReadFrame, ReadsTagLengthAndValue) {
    // The reader only views its bytes: they must outlive it.
    const std::string stream = bytes({6, 0, 0, 0, 3}) + "abc" + bytes({7, 0, 0, 0, 0});
    dirq::MemoryReader r(stream);
    // The length is four bytes with the highest first: 0, 0, 0, 3 announces three value bytes.
    // Reading them leaves the reader on the tag of the next frame.
    auto f = dirq::read_frame(r);
    ASSERT_TRUE(f) << f.error().display();
    EXPECT_EQ(f->tag, 6);
    EXPECT_EQ(f->length, 3u);
    EXPECT_EQ(f->value, "abc");
    auto g = dirq::read_frame(r);
    ASSERT_TRUE(g);
    // A length of zero makes a whole frame with an empty value and is not taken for the end of the
    // stream.
    EXPECT_EQ(g->tag, 7);
    EXPECT_EQ(g->value, "");
}

TEST(ReadFrame, ReportsWhereTheStreamEnded) {
    struct Case {
        std::string stream, message;
    };
    // The stream runs out before the tag, within the length or within the value, and the message
    // names the part that was being read.
    const std::vector<Case> cases = {
        {"", "Failed to read tag byte."},
        {bytes({6}), "Failed to read length bytes"},
        {bytes({6, 0, 0, 0}), "Failed to read length bytes"},  // 3 of the 4 length bytes
        {bytes({6, 0, 0, 0, 4}) + "abc", "Failed to read value bytes."},
        // Far above the limit: refused before anything is allocated or read.
        {bytes({2, 0xFF, 0xFF, 0xFF, 0xFF}) + "abc", "Failed to read value bytes."},
    };
    for (const auto& c : cases) {
        dirq::MemoryReader r(c.stream);
        auto f = dirq::read_frame(r);
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().display(), c.message);
        EXPECT_NE(f.error().cause(), nullptr);
    }
    // 0x08000001 is 134217729, just one byte over the limit.
    const std::string huge_stream = bytes({2, 0x08, 0, 0, 1});
    dirq::MemoryReader huge(huge_stream);
    // The short text is the same as for a stream cut within the value; the long form is where the
    // limit is named.
    EXPECT_NE(dirq::read_frame(huge).error().long_form().find("exceeds the limit of 134217728 bytes"), std::string::npos);
}

TEST(NextElement, StopsWhenNoWholeElementRemains) {
    // A whole element of 1 + 4 + 2 = 7 bytes, then a tag with only two of its length bytes.
    const std::string v = element(1, "ab") + bytes({2, 0, 0});
    std::size_t pos = 0;
    auto e = dirq::next_element(v, pos);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->tag, 1);
    EXPECT_EQ(e->value, "ab");
    // pos moves past the element just read, here to the start of the cut one, so repeated calls
    // walk through the value.
    EXPECT_EQ(pos, 7u);
    EXPECT_FALSE(dirq::next_element(v, pos));  // fewer than 4 length bytes
    const std::string w = bytes({3, 0, 0, 0, 9}) + "short";
    pos = 0;
    // Nine bytes are announced and five are left. The result is empty, the same answer as for the
    // empty input below.
    EXPECT_FALSE(dirq::next_element(w, pos));  // declares more than remains
    pos = 0;
    EXPECT_FALSE(dirq::next_element("", pos));
}

TEST(DirqReply, DecodesAStatRecord) {
    // The tags 1 to 17 follow the order of the fields in the DirqFileStat below. 0100644 is octal,
    // the mode of a regular file with the permissions -rw-r--r--.
    const std::string value = text(1, "file.txt") + u64(2, 1234) + u32(3, 0100644) + text(4, "-rw-r--r--") +
                              u32(5, 1000) + text(6, "alice") + u32(7, 100) + text(8, "users") + u64(9, 11) +
                              text(10, "c") + u64(11, 86399) + text(12, "m") + u64(13, 13) + text(14, "a") +
                              text(15, "") + u32(16, 0) + text(17, "");
    auto r = DirqReply::parse(frame(1, value));
    ASSERT_TRUE(r) << r.error().display();
    const auto* s = r->get<DirqReply::Stat>();
    ASSERT_NE(s, nullptr);
    dirq::DirqFileStat want{"file.txt", 1234, 0100644, "-rw-r--r--", 1000, "alice", 100, "users", 11, "c", 86399, "m",
                            13, "a", "", 0, ""};
    EXPECT_EQ(s->stat, want);
    // Encoding gives the same bytes back.
    EXPECT_EQ(dirq::encode_reply(*r), element(1, value));
}

TEST(DirqReply, DecodesEveryReplyKind) {
    struct Case {
        int tag;
        std::string value;
        DirqReply want;
    };
    // Fields that no element names keep their defaults. In the Info row a second tag 1 replaces
    // the first, while each tag 10 adds a device. In the Df row each tag 1 opens a new entry, and
    // the tags after it fill that entry.
    const std::vector<Case> cases = {
        {2, element(1, text(1, "a")) + element(1, text(1, "b") + u64(2, 5)),
         DirqReply::StatList{{dirq::DirqFileStat{.name = "a"}, dirq::DirqFileStat{.name = "b", .size = 5}}}},
        // The last element declares more bytes than remain: the entries before it make the list.
        {2, element(1, text(1, "a")) + bytes({1, 0, 0, 0, 50, 1}), DirqReply::StatList{{dirq::DirqFileStat{.name = "a"}}}},
        {2, "", DirqReply::StatList{}},
        {3, u64(1, 4096) + u32(2, 3) + u32(3, 2) + u32(4, 1) + u32(5, 7), DirqReply::Du{{4096, 3, 2, 1, 7}}},
        {4, u32(1, 2) + text(2, "No such file or directory"), DirqReply::Error{{2, "No such file or directory"}}},
        {5, text(1, "linux") + text(1, "second") + text(10, "sda") + text(10, "sdb") + text(10, "sdc") +
                text(11, "ls,cp") + u64(12, 2),
         DirqReply::Info{dirq::DirqInfo{.platform = "second", .dev = {"sda", "sdb", "sdc"}, .browse_caps = "ls,cp",
                                        .protocol = 2}}},
        {6, "anything", DirqReply::Success{}},
        {6, "", DirqReply::Success{}},
        {7, "x", DirqReply::NoData{}},
        {8, "", DirqReply::Df{}},
        {8, text(1, "/dev/a") + text(2, "/") + u64(4, 10) + text(1, "tmpfs") + u64(6, 3),
         DirqReply::Df{{dirq::DirqDfEntry{.fs = "/dev/a", .dir = "/", .total = 10},
                        dirq::DirqDfEntry{.fs = "tmpfs", .free = 3}}}},
        {9, text(1, "d41d8cd98f00b204e9800998ecf8427e"), DirqReply::Md5sum{"d41d8cd98f00b204e9800998ecf8427e"}},
        // A zero byte before the last one stays in the text; a single zero byte is the empty text.
        {1, element(1, "a\0b\0"s) + text(4, ""), DirqReply::Stat{dirq::DirqFileStat{.name = "a\0b"s}}},
        // Invalid UTF-8 is replaced.
        {1, text(1, "x\xC3"), DirqReply::Stat{dirq::DirqFileStat{.name = "x\xEF\xBF\xBD"}}},
    };
    for (const auto& c : cases) {
        // frame() states the true length, so what passes or fails here is the decoding of the
        // value alone.
        auto r = DirqReply::parse(frame(c.tag, c.value));
        ASSERT_TRUE(r) << c.tag << ": " << r.error().display();
        EXPECT_EQ(*r, c.want) << "tag " << c.tag;
        EXPECT_EQ(r->tag(), c.tag);
    }
}

TEST(DirqReply, RefusesMalformedFramesWithTheirTexts) {
    struct Case {
        int tag;
        std::string value, message;
    };
    // Bytes in the messages are printed as decimal numbers, so ab shows as [97, 98]. A Df element
    // needs an entry opened by tag 1, so the tags 2, 3, 8 and 9 are refused without one, while tag
    // 10 is reported as unknown even with no entry open.
    const std::vector<Case> cases = {
        {0, "", "Unknown TLV tag: 0"},
        {10, "", "Unknown TLV tag: 10"},
        {1, element(2, bytes({0, 0, 0, 1})), "Expected 8 bytes for u64 (size): [0, 0, 0, 1]"},
        {1, element(3, bytes({0, 1})), "Expected 4 bytes for u32 (mode): [0, 1]"},
        {1, element(1, ""), "Buffer is not zero-terminated (name): []"},
        {1, element(4, "ab"), "Buffer is not zero-terminated (zmode): [97, 98]"},
        {1, text(18, "x"), "Unknown TLV tag: 18"},
        {2, element(1, text(1, "a")) + element(3, ""), "Expected tag 1, got 3"},
        {3, text(6, "x"), "Unknown TLV tag: 6"},
        {4, element(1, "abc"), "Expected 4 bytes for u32 (errno): [97, 98, 99]"},
        {5, element(12, "1"), "Expected 8 bytes for u64 (protocol): [49]"},
        {8, u64(3, 1), "Tag 3 before tag 1"},
        {8, text(2, "/"), "Tag 2 before tag 1"},
        {8, u32(8, 1), "Tag 8 before tag 1"},
        {8, text(9, "e"), "Tag 9 before tag 1"},
        {8, text(10, "e"), "Unknown TLV tag: 10"},
        {9, text(2, "x"), "Unknown TLV tag: 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.tag, c.value), c.message) << c.tag;
}

TEST(ErrorReply, TextAndDebugForms) {
    dirq::ErrorReply e{2, "No such file or directory"};
    EXPECT_EQ(e.text(), "No such file or directory [2]");
    EXPECT_EQ(e.debug(), R"(ErrorReply { errno: 2, errstr: "No such file or directory" })");
}

TEST(EncodeReply, RoundTripsThroughTheReader) {
    const std::vector<DirqReply> replies = {
        DirqReply::StatList{{dirq::DirqFileStat{.name = "n", .zmode = "drwxr-xr-x", .mtime = 5}}},
        DirqReply::Du{{1, 2, 3, 4, 5}},
        DirqReply::Error{{17, "File exists"}},
        DirqReply::Info{dirq::DirqInfo{.platform = "linux", .dev = {"a", "b"}, .protocol = 2}},
        DirqReply::Df{{dirq::DirqDfEntry{.fs = "a", .total = 1}, dirq::DirqDfEntry{.fs = "b", .errstr = "e"}}},
        DirqReply::Md5sum{"abc"},
        DirqReply::Success{},
        DirqReply::NoData{},
    };
    std::string stream;
    // All replies share one stream without separators, so a wrong length in one frame would shift
    // the start of the next and fail the comparison there.
    for (const auto& r : replies) stream += dirq::encode_reply(r);
    // The stream must be complete before the reader is made, since appending could move the bytes
    // it views.
    dirq::MemoryReader reader(stream);
    for (const auto& want : replies) {
        auto f = dirq::read_frame(reader);
        ASSERT_TRUE(f);
        auto r = DirqReply::parse(*f);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(*r, want);
    }
}

}  // namespace
