/*
 * Builds small trees in temporary folders, runs dir_walker::walk_directory on them and compares
 * the entries it returns, in order, with literal lists. Checks on order, limits and filters go
 * through walk(), which keeps only the relative paths; those on types, sizes, times and error
 * texts call the walker directly. The limits and the start and end of a run are also checked
 * through captured log lines.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <fcntl.h>
#include <time.h>

#include "dir_walker/dir_walker.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/capture.hpp"

namespace fs = std::filesystem;
using dir_walker::DirectoryEntry;
using dir_walker::EntryType;
using dir_walker::WalkOptions;

namespace {

// Creates missing parent folders too, so a single call can set up a nested path. An existing file
// is emptied and rewritten.
void touch(const fs::path& p, std::string_view content = "") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// Sets access and modification time alike, on a link itself and not on its target. The ASSERT
// returns from this helper only, so the calling test goes on after a failure.
void set_mtime(const fs::path& p, time_t sec, long nsec) {
    struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

std::vector<std::string> paths(const std::vector<DirectoryEntry>& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e.relative_path);
    return out;
}

// A failed walk is reported as a test failure besides giving an empty list, so a test that expects
// no entries cannot pass by mistake.
std::vector<std::string> walk(const fs::path& root, WalkOptions o = {}) {
    auto r = dir_walker::walk_directory(root.string(), o);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    return r ? paths(*r) : std::vector<std::string>{};
}

using V = std::vector<std::string>;

}  // namespace

TEST(Walker, PreOrderWithNamesSortedByBytes) {
    testutil::TempDir tmp;
    touch(tmp.path() / "b.txt", "12345");
    touch(tmp.path() / "a");
    touch(tmp.path() / "B/x", "xy");
    touch(tmp.path() / "Zeta");
    touch(tmp.path() / "alpha/inner/deep.txt");
    // Byte order puts capitals before small letters, so B and Zeta precede a. A folder's content
    // follows it at once: B/x comes before Zeta.
    EXPECT_EQ(walk(tmp.path()), (V{"B", "B/x", "Zeta", "a", "alpha", "alpha/inner", "alpha/inner/deep.txt", "b.txt"}));

    auto r = dir_walker::walk_directory(tmp.path().string(), {});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0].entry_type, EntryType::Directory);
    EXPECT_EQ((*r)[0].size, 0u);
    EXPECT_EQ((*r)[1].entry_type, EntryType::File);
    EXPECT_EQ((*r)[1].size, 2u);
    // Index 7 is b.txt, the last entry. The cut after 50 characters leaves out the modification
    // time, which differs from run to run.
    EXPECT_EQ(foundation::json::write((*r)[7]).substr(0, 50), R"({"relativePath":"b.txt","type":"file","size":5,"la)");
}

TEST(Walker, RootErrorsComeBeforeAnyWalk) {
    testutil::TempDir tmp;
    touch(tmp.path() / "file.txt");
    fs::create_directories(tmp.path() / "real/sub");
    fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");

    auto missing = dir_walker::walk_directory((tmp.path() / "nope").string(), {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "Path does not exist: " + (tmp.path() / "nope").string());
    auto file = dir_walker::walk_directory((tmp.path() / "file.txt").string(), {});
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().display(), "Path is not a directory: " + (tmp.path() / "file.txt").string());
    WalkOptions bad;
    bad.name_pattern = "[abc";
    auto pattern = dir_walker::walk_directory(tmp.path().string(), bad);
    ASSERT_FALSE(pattern);
    EXPECT_EQ(pattern.error().display(), "Invalid glob pattern: [abc");
    ASSERT_NE(pattern.error().error().cause(), nullptr);
    // A root that is a link to a folder is listed like the folder.
    EXPECT_EQ(walk(tmp.path() / "link"), (V{"sub"}));
}

TEST(Walker, DepthAndEntryLimits) {
    testutil::TempDir tmp;
    fs::path deep = tmp.path();
    for (int i = 0; i < 105; ++i) deep /= "d";
    fs::create_directories(deep);
    touch(tmp.path() / "d/f");

    WalkOptions o;
    o.max_depth = 0;
    EXPECT_EQ(walk(tmp.path(), o), (V{"d"}));
    o.max_depth = 1;
    EXPECT_EQ(walk(tmp.path(), o), (V{"d", "d/d", "d/f"}));
    // The cap applies before the "+ 1": the largest number lists 101 levels, not none.
    for (std::uint64_t depth : {std::uint64_t{100}, std::uint64_t{1000}, std::uint64_t{4294967295},
                                ~std::uint64_t{0}}) {
        o.max_depth = depth;
        telemetry::LogCapture cap(telemetry::Level::Info);
        auto listed = walk(tmp.path(), o);
        // The tree is 105 folders deep. A cap of 100 allows depths 0 to 100, so 101 folders are
        // listed, and d/f makes 102.
        EXPECT_EQ(listed.size(), 102u) << depth;  // 101 folders + d/f
        EXPECT_TRUE(cap.contains("max_depth=100")) << depth;
    }

    WalkOptions limit;
    limit.max_entries = 0;
    EXPECT_TRUE(walk(tmp.path(), limit).empty());
    limit.max_entries = 3;
    // Entries count in pre-order, so the third place goes to d/d/d, and d/f, which comes after the
    // whole d/d branch, is cut.
    EXPECT_EQ(walk(tmp.path(), limit), (V{"d", "d/d", "d/d/d"}));
}

TEST(Walker, HiddenNamesArePrunedUnlessAsked) {
    testutil::TempDir tmp;
    auto root = tmp.path() / ".config";
    touch(root / ".git/HEAD");
    touch(root / ".env");
    touch(root / "src/.keep");
    touch(root / "src/main.cpp");
    touch(root / ".\xff");  // not UTF-8: never counts as hidden
    // The root's own leading dot does not hide its content. Pruning .git also drops HEAD, and the
    // raw byte \xff appears as U+FFFD in the path.
    EXPECT_EQ(walk(root), (V{".\xEF\xBF\xBD", "src", "src/main.cpp"}));
    WalkOptions o;
    o.include_hidden = true;
    EXPECT_EQ(walk(root, o), (V{".env", ".git", ".git/HEAD", ".\xEF\xBF\xBD", "src", "src/.keep", "src/main.cpp"}));
    o.type_filter = EntryType::Directory;
    EXPECT_EQ(walk(root, o), (V{".git", "src"}));
}

TEST(Walker, TypeAndPatternFiltersStillDescend) {
    testutil::TempDir tmp;
    touch(tmp.path() / "A.PDF");
    touch(tmp.path() / "docs.pdf/b.pdf");
    touch(tmp.path() / "docs.pdf/notes.txt");
    touch(tmp.path() / "other/deep/c.pdf");
    WalkOptions o;
    o.name_pattern = "*.pdf";
    // other and other/deep do not match and are left out, yet c.pdf below them is found: a filter
    // hides an entry without stopping the descent.
    EXPECT_EQ(walk(tmp.path(), o), (V{"A.PDF", "docs.pdf", "docs.pdf/b.pdf", "other/deep/c.pdf"}));
    o.type_filter = EntryType::File;
    EXPECT_EQ(walk(tmp.path(), o), (V{"A.PDF", "docs.pdf/b.pdf", "other/deep/c.pdf"}));
    WalkOptions dirs;
    dirs.type_filter = EntryType::Directory;
    EXPECT_EQ(walk(tmp.path(), dirs), (V{"docs.pdf", "other", "other/deep"}));
    WalkOptions empty;
    empty.name_pattern = "";
    // An empty pattern is not the same as no pattern: it matches no name, so nothing is listed.
    EXPECT_TRUE(walk(tmp.path(), empty).empty());
}

TEST(Walker, LinksAreListedAsFilesAndNotEntered) {
    testutil::TempDir tmp;
    touch(tmp.path() / "outside/secret.txt");
    fs::create_directories(tmp.path() / "root");
    fs::create_directory_symlink(tmp.path() / "outside", tmp.path() / "root/link");
    auto r = dir_walker::walk_directory((tmp.path() / "root").string(), {});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].relative_path, "link");
    EXPECT_EQ((*r)[0].entry_type, EntryType::File);
    EXPECT_EQ((*r)[0].size, (tmp.path() / "outside").string().size());  // the link's own length
}

TEST(Walker, ModificationTimesInMilliseconds) {
    testutil::TempDir tmp;
    touch(tmp.path() / "new");
    touch(tmp.path() / "old");
    touch(tmp.path() / "zero");
    set_mtime(tmp.path() / "new", 1, 234500000);
    set_mtime(tmp.path() / "old", -86400, 0);
    set_mtime(tmp.path() / "zero", 0, 999999);
    auto r = dir_walker::walk_directory(tmp.path().string(), {});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 3u);
    // 1 s and 234500000 ns make 1234.5 ms, cut to 1234. A day before 1970 gives 0, and 999999 ns
    // stays just under one millisecond and gives 0 as well.
    EXPECT_TRUE((*r)[0].last_modified == 1234);
    EXPECT_TRUE((*r)[1].last_modified == 0);
    EXPECT_TRUE((*r)[2].last_modified == 0);
}

TEST(Walker, LogsStartAndEnd) {
    testutil::TempDir tmp;
    // The capture has to start before the walk to see its first line.
    telemetry::LogCapture cap(telemetry::Level::Info);
    EXPECT_TRUE(walk(tmp.path()).empty());
    EXPECT_TRUE(cap.contains("Enumerating directory"));
    EXPECT_TRUE(cap.contains("Directory enumeration complete"));
    EXPECT_TRUE(cap.contains("count=0"));
}
