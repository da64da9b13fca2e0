/*
 * Checks the text and byte handling of the drag and drop code without a display, a helper process
 * or an event loop. The first tests call the free functions directly: frame coding, UTF-16
 * conversion, error texts, window classes and file names. The later ones feed frames into a bridge
 * on the test's own thread, where dropped paths queue up until a match request consumes them.
 */
#include <gtest/gtest.h>

#include "drag_drop/drag_drop.hpp"
#include "telemetry/capture.hpp"

namespace {

using namespace drag_drop;

TEST(DragDropProtocol, FramesRoundTripAndBadSizesAreRefused) {
    Frame f{WM_LINKOR_INFO, INFO_MESSAGE_REGISTER_OK, 0x1234'5678'9abcULL, "xy"};
    auto bytes = encode_frame(f);
    // A frame is 20 bytes plus its data, so the two letters of "xy" make 22.
    ASSERT_EQ(bytes.size(), 22u);
    // The message number comes first, low byte first: F2 04 00 00 reads as 0x4F2.
    EXPECT_EQ(bytes.substr(0, 4), std::string("\xF2\x04\x00\x00", 4));
    auto back = decode_frame(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->lparam, f.lparam);
    EXPECT_EQ(back->data, "xy");
    // 19 bytes is one short of the smallest frame, the one without data.
    EXPECT_FALSE(decode_frame(bytes.substr(0, 19)).has_value());
    EXPECT_FALSE(decode_frame(std::string(kMaxFrame + 1, 'x')).has_value());
}

TEST(DragDropProtocol, Utf16PayloadsDecodeWithReplacementsAndOddBytesIgnored) {
    EXPECT_EQ(utf16le_to_utf8(std::string("C\0:\0\\\0a\0", 8)), "C:\\a");
    EXPECT_EQ(utf16le_to_utf8(std::string("a\0b", 3)), "a");  // odd last byte ignored
    // 0xD800 opens a surrogate pair but 'a' follows, so it alone becomes U+FFFD and 'a' survives.
    // The literal is split because "\xD8a" would be read as one longer hex escape.
    EXPECT_EQ(utf16le_to_utf8(std::string("\x00\xD8" "a\0", 4)), "\xEF\xBF\xBD" "a");  // unpaired surrogate
    EXPECT_EQ(utf16le_to_utf8(utf8_to_utf16le("/tmp/\xC3\xA9t\xC3\xA9/\xF0\x9F\x98\x80.txt")), "/tmp/\xC3\xA9t\xC3\xA9/\xF0\x9F\x98\x80.txt");
    EXPECT_EQ(utf16le_to_utf8(""), "");
}

TEST(DragDropProtocol, HelperErrorTexts) {
    EXPECT_EQ(helper_error_message(0x2A5, 0x10), "[UNKNOWN] category=0x2a5 context=0x10");
    EXPECT_EQ(helper_error_message(0x201, 0), "[GET_PROP] OleDropTargetInterface property not found on browser window");
    EXPECT_EQ(helper_error_message(0x202, 0), "[DRAG_QUERY_NO_FILES] drop event contained no files");
    EXPECT_EQ(helper_error_message(0x203, 7), "[DRAG_QUERY_FAILED] DragQueryFileW returned cch=7");
    // For category 0x200 the context is an errno value, here 2, worded by the system.
    EXPECT_EQ(helper_error_message(0x200, 2), "[GET_LAST_ERROR] No such file or directory (os error 2)");
    EXPECT_TRUE(is_browser_class("Chromium"));
    EXPECT_TRUE(is_browser_class("Chrome_WidgetWin_1"));
    EXPECT_TRUE(is_browser_class("MozillaWindowClass"));
    EXPECT_TRUE(is_browser_class("firefox"));
    EXPECT_FALSE(is_browser_class("XTerm"));
}

TEST(DragDropProtocol, FileNamesFollowBothSeparatorsAndRefuseNamelessPaths) {
    auto names = file_names_of({"C:\\a\\b.txt", "/x/y/c.txt/", "d.txt", "dir\\e.txt", "C:f.txt"});
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(*names, (std::vector<std::string>{"b.txt", "c.txt", "d.txt", "e.txt", "f.txt"}));
    // One path without a file name refuses the whole list, even after a good "ok.txt".
    for (const char* bad : {"", "/", "C:\\", "C:", "a/..", "a/.", "\\"})
        EXPECT_FALSE(file_names_of({"ok.txt", bad}).has_value()) << bad;
}

// The matching rule through frames handled as the main thread would.
class Matching : public ::testing::Test {
protected:
    void drop(const std::string& path) {
        // The path is followed by four zero bytes, two UTF-16 terminators, which must not end up
        // in the captured path.
        bridge_->handle_frame(1, Frame{WM_COPYDATA, 0, 0, utf8_to_utf16le(path) + std::string(4, '\0')});
    }
    std::shared_ptr<DragDrop> bridge_ = std::make_shared<DragDrop>(nullptr, nullptr);
};

// As many of the newest drops as there are reported names must carry exactly those names, in any
// order; otherwise the answer is empty. With a, b, c dropped and a, c reported, the newest two are
// c and b, so nothing matches.
TEST_F(Matching, NewestFirstMultisetOfNamesAndTheQueueAlwaysEmptied) {
    struct Case {
        std::vector<std::string> dropped;  // in drop order
        std::vector<std::string> reported;
        std::vector<std::string> answer;
    } cases[] = {
        {{"/d/a.txt", "/d/b.txt", "/d/c.txt"}, {"c.txt"}, {"/d/c.txt"}},
        {{"/d/a.txt", "/d/b.txt"}, {"b.txt", "a.txt"}, {"/d/b.txt", "/d/a.txt"}},
        {{"/d/a.txt", "/d/b.txt"}, {"a.txt"}, {}},
        {{"/d/a.txt"}, {}, {}},
        {{"/d/a.txt"}, {"A.txt"}, {}},
        {{"/d/a.txt", "/d/b.txt", "/d/c.txt"}, {"b.txt", "c.txt"}, {"/d/c.txt", "/d/b.txt"}},
        {{"/d/a.txt", "/d/b.txt", "/d/c.txt"}, {"a.txt", "c.txt"}, {}},
        {{"/elsewhere/a.txt"}, {"some/dir/a.txt"}, {"/elsewhere/a.txt"}},
        {{"/one/a.txt", "/two/a.txt"}, {"a.txt", "a.txt"}, {"/two/a.txt", "/one/a.txt"}},
        {{}, {"a.txt"}, {}},
        {{"/d/a.txt"}, {"a.txt", "b.txt"}, {}},
        {{""}, {"a.txt"}, {}},
    };
    for (const auto& c : cases) {
        for (const auto& p : c.dropped) drop(p);
        EXPECT_EQ(bridge_->match_dropped_files(c.reported), c.answer);
        // A refused match must empty the queue too; the rows share one bridge, so leftovers would
        // mix with the next row's drops.
        EXPECT_TRUE(bridge_->take_captured_paths().empty());
    }
}

TEST_F(Matching, LogLinesNameTheReason) {
    telemetry::LogCapture logs(telemetry::Level::Debug);
    bridge_->match_dropped_files({"a.txt"});
    EXPECT_TRUE(logs.contains("No dropped paths were captured internally"));
    drop("/d/a.txt");
    EXPECT_TRUE(logs.contains("File dropped: /d/a.txt"));
    // With no names reported the drop is still consumed, and the log gives both counts.
    bridge_->match_dropped_files({});
    EXPECT_TRUE(logs.contains("1 file(s) dropped, 0 file(s) received by RPC"));
    EXPECT_TRUE(logs.contains("Dropped files count [0]"));
    bridge_->handle_frame(1, Frame{WM_LINKOR_ERROR, 0x2A5, 0x10, {}});
    EXPECT_TRUE(logs.contains("WM_LINKOR_ERROR [UNKNOWN] category=0x2a5 context=0x10"));
}

}  // namespace
