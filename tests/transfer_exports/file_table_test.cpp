// The per-file table of a transfer and its rate history: copies share their storage, yet a copy never
// sees a change made to another one, and the table keeps its order and its running sum.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "transfer_exports/transfer.hpp"
#include "transfer_exports/transfer_properties.hpp"

namespace te = transfer_exports;

namespace {

// The expected size feeds the table's running sum, and the status lets a test tell a replaced
// entry from the first report.
te::FileStat stat(const std::string& path, std::int64_t expected, te::FileStatus status = te::FileStatus::Running) {
    return te::FileStat{path, "id-" + path, 0, expected, 0, std::nullopt, status};
}

// Puts 1000 files in a folder: path(12345) is /data/d012/file-012345.bin. Long shared prefixes
// make keys that differ only near their end.
std::string path(std::size_t i) { return fmt::format("/data/d{:03}/file-{:06}.bin", i / 1000, i); }

// Returns the keys in the order of iteration, which for this table is the order of first report.
std::vector<std::string> keys(const te::FileStats& stats) {
    std::vector<std::string> out;
    for (const auto& [key, s] : stats) out.push_back(key);
    return out;
}

}  // namespace

TEST(FileTable, KeepsTheOrderOfFirstReportAcrossManyEntries) {
    // Enough entries for several levels of the tree; every tenth is reported again later.
    constexpr std::size_t kCount = 40'000;
    te::FileStats stats;
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < kCount; ++i) {
        // Sizes run from 0 to 999 and repeat, so the expected sum can be kept alongside without
        // asking the table.
        stats.insert(path(i), stat(path(i), static_cast<std::int64_t>(i % 1000)));
        sum += static_cast<std::int64_t>(i % 1000);
    }
    for (std::size_t i = 0; i < kCount; i += 10) {
        stats.insert(path(i), stat(path(i), 5000, te::FileStatus::Finished));
        // A second report replaces the first, so the sum moves by the difference: for entry 770
        // that is 5000 - 770 = 4230. The entry keeps its place.
        sum += 5000 - static_cast<std::int64_t>(i % 1000);
    }
    ASSERT_EQ(stats.size(), kCount);
    EXPECT_EQ(stats.bytes_expected_sum(), sum);
    std::size_t i = 0;
    for (const auto& [key, s] : stats) {
        ASSERT_EQ(key, path(i));
        EXPECT_EQ(s.status, i % 10 == 0 ? te::FileStatus::Finished : te::FileStatus::Running) << i;
        ++i;
    }
    EXPECT_EQ(i, kCount);
    EXPECT_EQ(stats.at(12'345).first, path(12'345));
    // from gives an iterator starting at a position; starting at the size gives the end instead of
    // failing.
    EXPECT_EQ((*stats.from(39'999)).first, path(39'999));
    EXPECT_TRUE(stats.from(kCount) == stats.end());
    // Entry 777 was reported once and keeps its size, while 770 is a multiple of ten and was
    // replaced.
    EXPECT_EQ(stats.find(path(777))->bytes_expected, 777);
    EXPECT_EQ(stats.find(path(770))->bytes_expected, 5000);
    EXPECT_EQ(stats.find("/data/none"), nullptr);

    // The stored form reads back equal, order included.
    auto back = te::FileStats::deserialize(stats.serialize());
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, stats);
    EXPECT_EQ(back->bytes_expected_sum(), sum);
}

TEST(FileTable, ACopyIsUnaffectedByLaterChangesOfEitherSide) {
    te::FileStats original;
    for (std::size_t i = 0; i < 100; ++i) original.insert(path(i), stat(path(i), 10));
    // Taken between two rounds of changes, so it shares storage with the original at the moment
    // the original is changed.
    const te::FileStats published = original;

    // The original goes on: one entry changes in place, one is added.
    original.insert(path(5), stat(path(5), 99, te::FileStatus::Finished));
    original.insert(path(100), stat(path(100), 10));
    EXPECT_EQ(original.size(), 101u);
    EXPECT_EQ(original.find(path(5))->status, te::FileStatus::Finished);
    // 100 entries of 10, plus 89 for the one that grew from 10 to 99, plus 10 for the new one:
    // 1099.
    EXPECT_EQ(original.bytes_expected_sum(), 100 * 10 + 89 + 10);

    ASSERT_EQ(published.size(), 100u);
    EXPECT_EQ(published.find(path(5))->status, te::FileStatus::Running);
    EXPECT_EQ(published.find(path(5))->bytes_expected, 10);
    EXPECT_EQ(published.find(path(100)), nullptr);
    EXPECT_EQ(published.bytes_expected_sum(), 1000);
    EXPECT_EQ(keys(published).back(), path(99));

    // Two copies of one state add different files: each sees only its own.
    te::FileStats left = published, right = published;
    left.insert("/left", stat("/left", 1));
    right.insert("/right", stat("/right", 2));
    right.insert("/left-too", stat("/left-too", 3));
    // The other copy already holds this key. If the two shared the new entries, this would
    // overwrite its 2 with 4 or take the wrong position.
    left.insert("/right", stat("/right", 4));
    EXPECT_EQ(keys(left).back(), "/right");
    EXPECT_EQ(left.find("/left-too"), nullptr);
    EXPECT_EQ(left.find("/right")->bytes_expected, 4);
    EXPECT_EQ(left.size(), 102u);
    EXPECT_EQ(right.find("/left"), nullptr);
    EXPECT_EQ(right.find("/right")->bytes_expected, 2);
    EXPECT_EQ(right.size(), 102u);
    // Position 100 is the first after the 100 shared entries, so each copy counts on from the
    // state it was copied from.
    EXPECT_EQ(keys(right)[100], "/right");
    EXPECT_EQ(published.size(), 100u);
    EXPECT_EQ(published.find("/left"), nullptr);

    // A moved-from table is empty and usable.
    te::FileStats moved = std::move(left);
    EXPECT_EQ(moved.size(), 102u);
    EXPECT_TRUE(left.empty());  // NOLINT(bugprone-use-after-move): the state after a move is defined
    left.insert("/again", stat("/again", 7));
    EXPECT_EQ(left.size(), 1u);
    EXPECT_EQ(left.bytes_expected_sum(), 7);
}

// The key alone identifies an entry. Two entries may name the same file, and a lookup by that
// file's path must find the one stored under it as key.
TEST(FileTable, KeysThatDifferFromTheFilePathAreKept) {
    te::FileStats stats;
    stats.insert("key", stat("/b", 1));
    stats.insert("/b", stat("/b", 2));
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(stats.at(0).first, "key");
    EXPECT_EQ(stats.at(0).second.file, "/b");
    EXPECT_EQ(stats.find("key")->bytes_expected, 1);
    EXPECT_EQ(stats.find("/b")->bytes_expected, 2);
}

TEST(RateHistory, ACopyKeepsItsValuesWhileTheOriginalMovesOn) {
    te::RateHistory history;
    for (int i = 0; i < 3000; ++i) {
        history.push_back(i);
        while (history.size() > 2560) history.pop_front();
    }
    ASSERT_EQ(history.size(), 2560u);
    EXPECT_EQ(history.front(), 440);
    EXPECT_EQ(history.back(), 2999);
    const te::RateHistory copy = history;
    // 300 more values go in and 300 come out: the range moves from 440..2999 to 740..3299 while
    // the length stays the same.
    for (int i = 3000; i < 3300; ++i) {
        history.push_back(i);
        history.pop_front();
    }
    EXPECT_EQ(history.front(), 740);
    EXPECT_EQ(history.back(), 3299);
    ASSERT_EQ(copy.size(), 2560u);
    // Whole numbers this small are exact as doubles, so equality is a fair test.
    for (std::size_t i = 0; i < copy.size(); ++i) ASSERT_EQ(copy[i], 440.0 + static_cast<double>(i)) << i;
    EXPECT_FALSE(copy == history);
    te::RateHistory empty;
    // Removing from an empty history does nothing.
    empty.pop_front();
    EXPECT_TRUE(empty.empty());
}
