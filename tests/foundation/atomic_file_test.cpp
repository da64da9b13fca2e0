/*
 * Checks that atomic_write replaces a file's whole content, and that a failure tells the stage it
 * happened in. The number of entries in the target's folder shows whether a temporary folder
 * stayed behind, after success as after a failed replacement.
 */
#include "foundation/atomic_file.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

using testutil::TempDir;

namespace fs = std::filesystem;

namespace {

// Counts direct entries only, hidden ones included, so a leftover folder named ".tmp..." is
// noticed.
std::size_t entries(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

TEST(AtomicFile, ReplacesWholeAndLeavesNoTemporaryFolder) {
    TempDir dir;
    const fs::path target = dir.path() / "file.txt";
    ASSERT_TRUE(foundation::atomic_write(target, std::string(5000, 'x')));
    // The shorter second text would leave a tail of x's if the old file were overwritten in place.
    ASSERT_TRUE(foundation::atomic_write(target, "short"));
    EXPECT_EQ(testutil::read_file(target), "short");
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicFile, FailuresNameTheirStage) {
    TempDir dir;
    const fs::path occupied = dir.path() / "occupied";
    fs::create_directories(occupied / "inside");  // a rename over a non-empty folder fails
    auto r = foundation::atomic_write(occupied, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().stage, foundation::AtomicWriteFailure::Stage::Replace);
    EXPECT_TRUE(r.error().code);
    // The one entry is the occupied folder itself.
    EXPECT_EQ(entries(dir.path()), 1u);

    // Every drawn folder name already exists.
    fs::create_directories(dir.path() / ".tmpAAAAAA");
    // The generator always gives the same taken name, so the write must give up after a limited
    // number of draws.
    auto same = foundation::atomic_write(dir.path() / "f", "x", [] { return std::string("AAAAAA"); });
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().stage, foundation::AtomicWriteFailure::Stage::TooMany);
}

}  // namespace
