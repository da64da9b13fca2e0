/*
 * Checks the path rules that decide whether a file lies inside a set of granted folders. Two
 * checks compare text alone, by component; the others consult the file system and follow symbolic
 * links, so those tests build real trees in a temporary folder. Resolution for reading refuses
 * dangling links, while resolution for creating follows them to the place where the new file would
 * appear. Refusals come back as an empty optional.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/path_guard.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace pg = foundation::path_guard;

TEST(PathGuard, ParentComponentsWithEitherSeparator) {
    struct Case {
        const char* path;
        bool parent;
    };
    // A component counts just when it is exactly two dots, so "..." and "..a" are ordinary names.
    // Backslash separates too, even when mixed with slashes in one path.
    const Case cases[] = {
        {"..", true},           {"../a", true},      {"/a/..", true},       {"/a/../b", true},   {"/a\\..\\b", true},
        {"C:\\x\\..", true},    {"/a/..\\b", true},  {"/a/...", false},     {"/a/a..b", false},  {"/a/.", false},
        {"", false},            {"/a/b", false},     {"..a", false},        {"/..hidden", false},
    };
    for (const auto& c : cases) EXPECT_EQ(pg::has_parent_component(c.path), c.parent) << c.path;
}

TEST(PathGuard, LiesWithinComparesComponents) {
    EXPECT_TRUE(pg::lies_within("/data", "/data"));
    EXPECT_TRUE(pg::lies_within("/data/a/b.txt", "/data"));
    EXPECT_TRUE(pg::lies_within("/data//a/", "/data/"));
    // Shares the leading text "/data" but not the component, which is what a plain prefix
    // comparison would get wrong.
    EXPECT_FALSE(pg::lies_within("/database/x", "/data"));
    EXPECT_FALSE(pg::lies_within("/", "/data"));
    EXPECT_TRUE(pg::lies_within("/anything", "/"));
    EXPECT_FALSE(pg::lies_within("/Data/x", "/data"));
    EXPECT_FALSE(pg::lies_within("data/x", "/data"));
}

TEST(PathGuard, ResolvesLinksAndMissingTails) {
    testutil::TempDir tmp;
    // The temporary folder may itself be reached through a link. Without its canonical form the
    // expected strings below would not match the resolved ones.
    auto root = fs::canonical(tmp.path());
    fs::create_directories(root / "granted/sub");
    fs::create_directories(root / "outside");
    std::ofstream(root / "outside/secret.txt") << "s";
    std::ofstream(root / "granted/sub/ok.txt") << "ok";
    // The links cover each case: a folder and a file outside, a folder inside, a target that does
    // not exist, and the granted folder under another name.
    fs::create_symlink(root / "outside", root / "granted/out");
    fs::create_symlink(root / "outside/secret.txt", root / "granted/secret-link");
    fs::create_symlink(root / "granted/sub", root / "granted/inner-link");
    fs::create_symlink(root / "outside/none", root / "granted/dangling");
    fs::create_symlink(root / "granted", root / "alias");

    const std::string g = (root / "granted").string();
    const std::vector<std::string> granted{g};
    auto within = [&](const fs::path& p) { return pg::resolve_within(p.string(), granted); };

    EXPECT_EQ(within(root / "granted/sub/ok.txt"), (root / "granted/sub/ok.txt").string());
    EXPECT_EQ(within(root / "granted/./sub/ok.txt"), (root / "granted/sub/ok.txt").string());
    // The result is the real location, not the path as given, so a caller that goes on with it
    // uses the place that was checked.
    EXPECT_EQ(within(root / "granted/inner-link/ok.txt"), (root / "granted/sub/ok.txt").string());
    // A file that does not exist (yet) below a granted folder keeps its own errors later.
    EXPECT_EQ(within(root / "granted/sub/missing/deeper.txt"), (root / "granted/sub/missing/deeper.txt").string());
    // Links that lead out, and a dangling one, are not inside.
    EXPECT_EQ(within(root / "granted/out/secret.txt"), std::nullopt);
    EXPECT_EQ(within(root / "granted/out"), std::nullopt);
    EXPECT_EQ(within(root / "granted/secret-link"), std::nullopt);
    EXPECT_EQ(within(root / "granted/dangling"), std::nullopt);
    // Refused although the path begins with the granted folder, because the parent component leads
    // out of it.
    EXPECT_EQ(within(root / "granted/../outside/secret.txt"), std::nullopt);
    // A relative path is refused outright, since its meaning would depend on the current
    // directory.
    EXPECT_EQ(pg::resolve_within("granted/sub/ok.txt", granted), std::nullopt);
    // A granted entry written through a link is taken in its resolved form.
    const std::vector<std::string> via_alias{(root / "alias").string()};
    EXPECT_EQ(pg::resolve_within((root / "granted/sub/ok.txt").string(), via_alias), (root / "granted/sub/ok.txt").string());
    EXPECT_EQ(pg::resolve_within((root / "outside/secret.txt").string(), via_alias), std::nullopt);
    // Granting a file does not grant its siblings.
    const std::vector<std::string> one_file{(root / "granted/sub/ok.txt").string()};
    EXPECT_TRUE(pg::resolve_within((root / "granted/sub/ok.txt").string(), one_file));
    // other.txt was never created, so this shows that the comparison itself refuses it, against a
    // grant that names one file.
    EXPECT_FALSE(pg::resolve_within((root / "granted/sub/other.txt").string(), one_file));
}

// A final "/" names a folder: a file so named, or a path going on below a file, resolves to nothing.
TEST(PathGuard, AFileNamedAsAFolderResolvesToNothing) {
    testutil::TempDir tmp;
    auto root = fs::canonical(tmp.path());
    fs::create_directories(root / "d");
    std::ofstream(root / "d/f.txt") << "f";
    const std::string d = (root / "d").string();
    EXPECT_EQ(pg::resolve(d + "/f.txt"), d + "/f.txt");
    // The result carries no trailing slash, so different spellings of one folder compare equal.
    EXPECT_EQ(pg::resolve(d + "/"), d);
    EXPECT_EQ(pg::resolve(d + "/."), d);
    // A name that does not exist yet may still be written as a folder; the refusals below apply
    // where an existing file is used as one.
    EXPECT_EQ(pg::resolve(d + "/new/"), d + "/new");
    for (const std::string& p : {d + "/f.txt/", d + "/f.txt//", d + "/f.txt/.", d + "/f.txt/x", d + "/f.txt/x/y"})
        EXPECT_EQ(pg::resolve(p), std::nullopt) << p;
}

// Where a write lands: a link that leads nowhere is followed to its target (absolute or relative,
// through a chain), since creating a file through it creates the target; a loop resolves to nothing.
TEST(PathGuard, ALinkLeadingNowhereIsJudgedByItsTargetForAWrite) {
    testutil::TempDir tmp;
    auto root = fs::canonical(tmp.path());
    fs::create_directories(root / "d/sub");
    fs::create_directories(root / "outside");
    std::ofstream(root / "d/f.txt") << "f";
    // None of the targets of out, in and chain2 exist, so the system's own canonical lookup could
    // not resolve them.
    fs::create_symlink(root / "outside/new.txt", root / "d/out");
    fs::create_symlink("sub/new.txt", root / "d/in");
    // A relative target is taken from the folder that holds the link: chain1 leads to d/chain2,
    // whose "../outside/deeper" then means outside/deeper under the root. The rest of the path,
    // x.txt, is appended to that.
    fs::create_symlink("chain2", root / "d/chain1");
    fs::create_symlink("../outside/deeper", root / "d/chain2");
    // Each link names the other, so following them has to stop at some point and give up.
    fs::create_symlink("loop2", root / "d/loop1");
    fs::create_symlink("loop1", root / "d/loop2");
    const std::string d = (root / "d").string(), out = (root / "outside").string();
    EXPECT_EQ(pg::resolve_for_create(d + "/out"), out + "/new.txt");
    EXPECT_EQ(pg::resolve_for_create(d + "/in"), d + "/sub/new.txt");
    EXPECT_EQ(pg::resolve_for_create(d + "/chain1/x.txt"), out + "/deeper/x.txt");
    // Without any link the path comes back unchanged, even though its parent folder does not exist
    // either.
    EXPECT_EQ(pg::resolve_for_create(d + "/missing/x.txt"), d + "/missing/x.txt");
    for (const std::string& p : {d + "/loop1", d + "/loop1/x", d + "/f.txt/x", std::string("relative/x")})
        EXPECT_EQ(pg::resolve_for_create(p), std::nullopt) << p;
    // The reader's resolution refuses every one of those links.
    for (const std::string& p : {d + "/out", d + "/in", d + "/chain1/x.txt"}) EXPECT_EQ(pg::resolve(p), std::nullopt) << p;
}

TEST(PathGuard, LinksLeadingOutOfAFolderAreFound) {
    testutil::TempDir tmp;
    auto root = fs::canonical(tmp.path());
    fs::create_directories(root / "granted/clean/deep");
    fs::create_directories(root / "granted/leaky/deep");
    fs::create_directories(root / "outside");
    std::ofstream(root / "outside/secret.txt") << "s";
    std::ofstream(root / "granted/clean/deep/a.txt") << "a";
    // Links that stay inside the granted folder, one to a file and one to a folder, must not be
    // reported.
    fs::create_symlink(root / "granted/clean/deep/a.txt", root / "granted/clean/inside-link");
    fs::create_directory_symlink(root / "granted/clean/deep", root / "granted/clean/inside-dir");
    fs::create_symlink(root / "outside/secret.txt", root / "granted/leaky/deep/leak");
    const std::vector<std::string> granted{(root / "granted").string()};
    EXPECT_EQ(pg::link_leading_out((root / "granted/clean").string(), granted), std::nullopt);
    // The answer is the path of the link itself, found two levels down, and not its target, so a
    // message can name the entry at fault.
    EXPECT_EQ(pg::link_leading_out((root / "granted/leaky").string(), granted), (root / "granted/leaky/deep/leak").string());
    // Granted too, the outside folder holds the link's target: nothing leads out.
    const std::vector<std::string> both{(root / "granted").string(), (root / "outside").string()};
    EXPECT_EQ(pg::link_leading_out((root / "granted/leaky").string(), both), std::nullopt);
    // A file has nothing below it.
    EXPECT_EQ(pg::link_leading_out((root / "granted/clean/deep/a.txt").string(), granted), std::nullopt);
    // Added last because it changes the answer for the clean folder, which an earlier check
    // expects to be empty. A link is reported even when its target does not exist.
    fs::create_symlink(root / "outside/none", root / "granted/clean/dangling");
    EXPECT_EQ(pg::link_leading_out((root / "granted/clean").string(), granted), (root / "granted/clean/dangling").string());
}
