/*
 * Checks the lookup of a media type from a path's extension, the table behind it, and the decimal
 * form of 128-bit integers. A path lookup yields the first table row for its extension, so the
 * order of rows that share an extension decides the answer. Paths without a known extension get a
 * general binary type.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "foundation/json_u128.hpp"
#include "foundation/mime.hpp"

namespace mime = foundation::mime;

TEST(Mime, PathsGetTheFirstTypeOfTheirExtension) {
    struct Case {
        const char* path;
        const char* type;
    };
    // Just the last extension counts, in any letter case, so archive.tar.gz is looked up as gz. A
    // leading dot, a trailing dot or a dot in a folder name gives no extension, and a path with an
    // invalid byte gets the fallback even though it ends in .pdf.
    const Case cases[] = {
        {"/home/u/report.PDF", "application/pdf"},
        {"/a/archive.tar.gz", "application/gzip"},
        {"/a/photo.JPG", "image/jpeg"},
        {"/a/photo.jpeg", "image/jpeg"},
        {"/a/notes.txt", "text/plain"},
        {"/a/data.xml", "text/xml"},
        {"/a/app.js", "text/javascript"},
        {"/a/README.md", "text/markdown"},
        {"/a/track.mp2", "audio/mpeg"},
        {"/a/font.TTF", "font/ttf"},
        {"/a/x.srf", "text/plain"},
        {"/a/sheet.123", "application/vnd.lotus-1-2-3"},
        {"/a/game.zmm", "application/vnd.handheld-entertainment+xml"},
        {"/a/Makefile", "application/octet-stream"},
        {"/a/.profile", "application/octet-stream"},
        {"/a/file.unknownext", "application/octet-stream"},
        {"/a/trailing.", "application/octet-stream"},
        {"/dir.pdf/inside", "application/octet-stream"},
        {"/a/bad\xff.pdf", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(mime::type_for_path(c.path), c.type) << c.path;
}

TEST(Mime, TableIsSortedLowerCaseAndKeepsEveryTypeOfAnExtension) {
    auto t = mime::table();
    ASSERT_GT(t.size(), 1400u);
    // Equal neighbours pass this check, which lets one extension have several rows.
    EXPECT_TRUE(std::is_sorted(t.begin(), t.end(), [](const auto& a, const auto& b) { return a.extension < b.extension; }));
    for (const auto& r : t) {
        EXPECT_TRUE(std::none_of(r.extension.begin(), r.extension.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) << r.extension;
        EXPECT_TRUE(std::none_of(r.type.begin(), r.type.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) << r.type;
    }
    auto xml = mime::rows_for_extension("XmL");
    ASSERT_GE(xml.size(), 2u);
    EXPECT_EQ(xml[0].type, "text/xml");
    EXPECT_EQ(xml[1].type, "application/xml");
    EXPECT_TRUE(mime::rows_for_extension("nosuchext").empty());
}

TEST(U128, WritesFullDecimal) {
    EXPECT_EQ(foundation::to_decimal(0), "0");
    // All 128 bits set, the largest value, which needs 39 digits.
    foundation::u128 max = ~foundation::u128{0};
    EXPECT_EQ(foundation::to_decimal(max), "340282366920938463463374607431768211455");
    // Exceeds 64 bits and has zeros inside its last digits, so a conversion that works in chunks
    // must not drop them: ...615000 + 7 ends in 615007.
    foundation::u128 big = static_cast<foundation::u128>(~std::uint64_t{0}) * 1000 + 7;
    EXPECT_EQ(foundation::to_decimal(big), "18446744073709551615007");
}
