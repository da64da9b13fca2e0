/*
 * Checks calculate_checksum on files written into a fresh temporary folder: known digests, ranges
 * within a file, a file of several megabytes, and failures. A length of 0 asks for the bytes from
 * the offset to the end. The range and tail tests compare two results of the same function, one
 * for the range and one for a second file holding just the expected bytes, so they rest on the
 * literal digests of the first test. The log checks each hold their capture in a block of its own,
 * so that a message of one call cannot satisfy the check of another.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include "file_checksum/file_checksum.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/capture.hpp"

namespace fs = std::filesystem;
using file_checksum::calculate_checksum;
using file_checksum::ChecksumMethod;

namespace {
// The stream is a temporary, destroyed at the end of its statement, so the content is flushed and
// the file closed before the path is returned and read.
fs::path write(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
    return p;
}
}  // namespace

TEST(Checksum, KnownDigestsOfEveryMethod) {
    testutil::TempDir tmp;
    auto f = write(tmp.path() / "abc", "abc").string();
    EXPECT_EQ(calculate_checksum(f, 0, 0, ChecksumMethod::Md5).value(), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(calculate_checksum(f, 0, 0, ChecksumMethod::Sha1).value(), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(calculate_checksum(f, 0, 0, ChecksumMethod::Sha256).value(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(calculate_checksum(f, 0, 0, ChecksumMethod::Sha512).value(),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
              "454d4423643ce80e2a9ac94fa54ca49f");
}

TEST(Checksum, RangesAreCutAtTheEndAndLogged) {
    testutil::TempDir tmp;
    auto f = write(tmp.path() / "ten", "0123456789").string();
    auto md5 = [&](std::uint64_t off, std::uint64_t len) { return calculate_checksum(f, off, len, ChecksumMethod::Md5); };
    // Each call overwrites the same file "piece", so its digest is taken at once and kept as text.
    auto whole_of = [&](const std::string& s) {
        auto g = write(tmp.path() / "piece", s).string();
        return calculate_checksum(g, 0, 0, ChecksumMethod::Md5).value();
    };
    const auto all = whole_of("0123456789"), from4 = whole_of("456789"), three = whole_of("456");
    {
        // A length of 0 counts as adjusted too: 10 - 0 = 10 bytes, and the message is logged.
        telemetry::LogCapture cap(telemetry::Level::Info);
        EXPECT_EQ(md5(0, 0).value(), all);
        EXPECT_TRUE(cap.contains("Chunk size adjusted"));
        EXPECT_TRUE(cap.contains("chunk_size=10"));
    }
    {
        // Offset 4 leaves 10 - 4 = 6 bytes, so the 100 asked for become 6.
        telemetry::LogCapture cap(telemetry::Level::Info);
        EXPECT_EQ(md5(4, 100).value(), from4);
        EXPECT_TRUE(cap.contains("chunk_size=6"));
    }
    {
        // Bytes 4 to 6 lie inside the file, so the length stays and nothing is logged.
        telemetry::LogCapture cap(telemetry::Level::Info);
        EXPECT_EQ(md5(4, 3).value(), three);
        EXPECT_FALSE(cap.contains("Chunk size adjusted"));
    }
    // Huge values never wrap: offset + chunk_size is never formed.
    EXPECT_EQ(md5(9, ~std::uint64_t{0}).value(), whole_of("9"));
    // The last readable offset is 9; an offset equal to the size is already refused, even with
    // length 0.
    for (std::uint64_t off : {std::uint64_t{10}, std::uint64_t{11}, ~std::uint64_t{0}}) {
        auto r = md5(off, 0);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "Unable to read file of size 10 at offset " + std::to_string(off));
    }
    // In an empty file offset 0 is already the end, so the result is an error and not the digest
    // of no bytes.
    auto empty = write(tmp.path() / "empty", "").string();
    auto e = calculate_checksum(empty, 0, 0, ChecksumMethod::Md5);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().display(), "Unable to read file of size 0 at offset 0");
}

TEST(Checksum, LargeFileReadInPiecesMatchesOnePiece) {
    testutil::TempDir tmp;
    // 3145729 bytes: one more than three whole mebibytes, so reading by the mebibyte ends with a
    // piece of a single byte.
    std::string data(3 * 1048576 + 1, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
    auto f = write(tmp.path() / "big", data).string();
    auto whole = calculate_checksum(f, 0, 0, ChecksumMethod::Sha256).value();
    EXPECT_EQ(whole.size(), 64u);
    // The tail through an offset, compared with a file holding just the tail.
    auto tail = write(tmp.path() / "tail", data.substr(1048575)).string();
    // The offset is one byte short of the first mebibyte, which leaves 3145729 - 1048575 = 2097154
    // bytes.
    EXPECT_EQ(calculate_checksum(f, 1048575, 0, ChecksumMethod::Sha512).value(),
              calculate_checksum(tail, 0, 0, ChecksumMethod::Sha512).value());
}

TEST(Checksum, FailuresKeepTheirCauses) {
    testutil::TempDir tmp;
    auto missing = (tmp.path() / "missing").string();
    auto r = calculate_checksum(missing, 0, 0, ChecksumMethod::Md5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Failed to get file metadata for " + missing);
    // display() gives the outer message alone; the system's reason has to survive as the cause,
    // which long_form() prints.
    ASSERT_NE(r.error().error().cause(), nullptr);
    EXPECT_NE(r.error().long_form().find("No such file or directory"), std::string::npos);

    // A directory opens but cannot be read.
    auto dir = calculate_checksum(tmp.path().string(), 0, 0, ChecksumMethod::Md5);
    ASSERT_FALSE(dir);

    // A FIFO answers at once instead of waiting for a writer.
    auto fifo = tmp.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto f = calculate_checksum(fifo.string(), 0, 0, ChecksumMethod::Md5);
    ASSERT_FALSE(f);
    // The FIFO's size is reported as 0, so it meets the same refusal as the empty file.
    EXPECT_EQ(f.error().display(), "Unable to read file of size 0 at offset 0");
}
