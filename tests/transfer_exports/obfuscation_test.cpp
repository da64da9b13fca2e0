#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "transfer_exports/obfuscation.hpp"

namespace te = transfer_exports;
namespace fs = std::filesystem;

namespace {

// Owns a folder of its own for one test. Process id and a random number together keep parallel and
// repeated runs apart.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("ov_obf_" + std::to_string(::getpid()) + "_" + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~TempDir() {
        // Passing an error code keeps a failed removal from throwing out of the destructor, which
        // would end the whole run.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    // Creates the parent folders as needed and returns the full path. The stream is closed before
    // the return, so the file exists with its content.
    fs::path file(const fs::path& rel, std::string_view content = "x") const {
        const fs::path p = path_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << content;
        return p;
    }

private:
    fs::path path_;
};

// A directory is read in no particular order, so results are compared after sorting by source.
std::vector<te::Path> sorted(std::vector<te::Path> v) {
    std::sort(v.begin(), v.end(), [](const te::Path& a, const te::Path& b) { return a.source < b.source; });
    return v;
}

te::TransferSpec upload(std::vector<te::Path> paths) {
    te::TransferSpec s;
    s.direction = te::Direction::Send;
    s.paths = std::move(paths);
    s.remote_host = "h";
    s.remote_user = "u";
    s.obfuscate_file_names = true;
    return s;
}

TEST(Obfuscation, NamesTable) {
    // The part before the last dot is encoded and the extension is kept: archive.tar.gz encodes
    // archive.tar and keeps .gz. A final dot stays as an empty extension, and a name with only a
    // leading dot is encoded whole.
    const std::pair<const char*, const char*> cases[] = {
        {"report.pdf", "cmVwb3J0.pdf"},
        {"a.jpg", "YQ.jpg"},
        {"b.png", "Yg.png"},
        {"sub", "c3Vi"},
        {"archive.tar.gz", "YXJjaGl2ZS50YXI.gz"},
        {"\xC3\xBF\xC3\xBF.txt", "w7Dvw.txt"},  // "/" and "=" removed from w7/Dvw==
        {"file.", "ZmlsZQ."},
        {".eslintrc.json", "LmVzbGludHJj.json"},
        {"2024.05", "MjAyNA.05"},
        {".bashrc", "LmJhc2hyYw"},
        {"abc", "YWJj"},
        {"\xFF.bin", "77+9.bin"},  // invalid UTF-8 stem becomes U+FFFD before encoding; "+" stays
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(te::obfuscate_name(name), expected) << name;
}

// A dot file starts with a dot and has no further extension, so .eslintrc.json is an ordinary
// file. For a path only the last part counts.
TEST(Obfuscation, DotFiles) {
    EXPECT_TRUE(te::is_dot_file_name(".bashrc"));
    EXPECT_TRUE(te::is_dot_file_name(".DS_Store"));
    EXPECT_FALSE(te::is_dot_file_name(".eslintrc.json"));
    EXPECT_FALSE(te::is_dot_file_name("a.b"));
    EXPECT_FALSE(te::is_dot_file_name("plain"));
    EXPECT_TRUE(te::is_dot_file(fs::path("/x/y/.gitignore")));
    EXPECT_FALSE(te::is_dot_file(fs::path("/x/.y/z")));
}

TEST(Obfuscation, WindowsRuleAsPureText) {
    using te::PathStyle;
    // Without a base the file's own folder is removed, leaving just the encoded name behind a
    // separator. The style also picks that separator, so Windows paths can be tested anywhere.
    EXPECT_EQ(te::obfuscate_file_destination(R"(C:\data\report.pdf)", PathStyle::Windows), R"(\cmVwb3J0.pdf)");
    EXPECT_EQ(te::obfuscate_path_text(R"(C:\data\photos\a.jpg)", R"(C:\data\photos)", PathStyle::Windows), R"(\YQ.jpg)");
    EXPECT_EQ(te::obfuscate_path_text(R"(C:\data\photos\sub\b.png)", R"(C:\data\photos)", PathStyle::Windows),
              R"(\c3Vi\Yg.png)");
    // Folders follow the same rule as files: 2024.05 keeps .05 as if it were an extension.
    EXPECT_EQ(te::obfuscate_path_text(R"(C:\d\2024.05\x.tar.gz)", R"(C:\d)", PathStyle::Windows),
              R"(\MjAyNA.05\eC50YXI.gz)");
    EXPECT_EQ(te::obfuscate_file_destination("/data/report.pdf", PathStyle::Posix), "/cmVwb3J0.pdf");
    // A trailing slash on the base makes no difference.
    EXPECT_EQ(te::obfuscate_path_text("/data/photos/sub/b.png", "/data/photos/", PathStyle::Posix), "/c3Vi/Yg.png");
}

// A path that is not below its base ends the process instead of returning an error, so callers
// must pass a true prefix. A relative path does not count as below an absolute base.
TEST(ObfuscationDeathTest, PathNotBelowBase) {
    EXPECT_DEATH(te::obfuscate_path_text("/a/b", "/c", te::PathStyle::Posix), "Unable to strip path prefix");
    EXPECT_DEATH(te::obfuscate_path(fs::path("rel/b"), fs::path("/rel")), "Unable to strip path prefix");
}

TEST(Obfuscation, SingleFileSource) {
    TempDir t;
    const fs::path f = t.file("report.pdf");
    auto spec = upload({{f.string(), std::nullopt}});
    ASSERT_TRUE(te::obfuscate_destination_paths(spec));
    ASSERT_EQ(spec.paths.size(), 1u);
    EXPECT_EQ(spec.paths[0], (te::Path{f.string(), "/cmVwb3J0.pdf"}));
}

TEST(Obfuscation, FolderSourceStartsBelowTheFolder) {
    TempDir t;
    t.file("photos/a.jpg");
    t.file("photos/sub/b.png");
    // Folders without files leave no entry, however deep they go.
    fs::create_directories(t.path() / "photos/empty/deeper");
    const std::string root = (t.path() / "photos").string();
    auto spec = upload({{root, std::nullopt}});
    ASSERT_TRUE(te::obfuscate_destination_paths(spec));
    // The name of the chosen folder itself does not appear, not even encoded; destinations start
    // at its contents.
    EXPECT_EQ(sorted(spec.paths), (std::vector<te::Path>{{root + "/a.jpg", "/YQ.jpg"},
                                                          {root + "/sub/b.png", "/c3Vi/Yg.png"}}));
}

TEST(Obfuscation, DotFilesAreSkippedAndTheWalkGoesOn) {
    TempDir t;
    t.file("d/.hidden");
    t.file("d/.git/config");  // folders are walked whatever their name
    t.file("d/z.txt");
    // A dot file named directly as a source is skipped too, and the source after it must still be
    // handled.
    const fs::path dot = t.file(".profile");
    const fs::path after = t.file("after.txt");
    const std::string d = (t.path() / "d").string();
    auto spec = upload({{dot.string(), std::nullopt}, {d, std::nullopt}, {after.string(), std::nullopt}});
    ASSERT_TRUE(te::obfuscate_destination_paths(spec));
    EXPECT_EQ(sorted(spec.paths), sorted({{after.string(), "/YWZ0ZXI.txt"},
                                          {d + "/.git/config", "/LmdpdA/Y29uZmln"},
                                          {d + "/z.txt", "/eg.txt"}}));
}

TEST(Obfuscation, LinkBackToAParentIsNotWalkedAgain) {
    TempDir t;
    t.file("top/a.txt");
    t.file("top/sub/b.txt");
    t.file("other/c.txt");
    // Both links lead back to top, one by full path and one relative to the folder holding it.
    // Following either would never end.
    fs::create_directory_symlink(t.path() / "top", t.path() / "top/sub/loop");
    fs::create_directory_symlink("..", t.path() / "top/sub/up");
    // This link leads to a folder that is not a parent, so it is walked, and its files are listed
    // under the link's name.
    fs::create_directory_symlink(t.path() / "other", t.path() / "top/link");
    const std::string top = (t.path() / "top").string();
    auto spec = upload({{top, std::nullopt}});
    ASSERT_TRUE(te::obfuscate_destination_paths(spec));
    EXPECT_EQ(sorted(spec.paths), sorted({{top + "/a.txt", "/YQ.txt"},
                                          {top + "/sub/b.txt", "/c3Vi/Yg.txt"},
                                          {top + "/link/c.txt", "/bGluaw/Yw.txt"}}));
}

TEST(Obfuscation, LinkToAFileIsARegularFile) {
    TempDir t;
    const fs::path target = t.file("real.txt");
    fs::create_directories(t.path() / "d");
    fs::create_symlink(target, t.path() / "d/alias.txt");
    const std::string d = (t.path() / "d").string();
    auto spec = upload({{d, std::nullopt}});
    ASSERT_TRUE(te::obfuscate_destination_paths(spec));
    // Source and encoded name both come from the link, not from the file it points to.
    EXPECT_EQ(spec.paths, (std::vector<te::Path>{{d + "/alias.txt", "/YWxpYXM.txt"}}));
}

TEST(Obfuscation, DestinationSpecifiedFailsWhateverFollows) {
    TempDir t;
    const fs::path f = t.file("a.txt");
    // The second entry is valid, yet one given destination fails the whole request.
    auto spec = upload({{f.string(), "/dst"}, {f.string(), std::nullopt}});
    const auto before = spec.paths;
    auto r = te::obfuscate_destination_paths(spec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), te::ObfuscationError::Kind::DestinationSpecified);
    EXPECT_EQ(r.error().display(), "obfuscate_file_names is enabled, but destination is specified.");
    // The paths are replaced only on success, so a failed call leaves no half-encoded list behind.
    EXPECT_EQ(spec.paths, before);
}

TEST(Obfuscation, MissingSourceFailsNamingIt) {
    TempDir t;
    const std::string missing = (t.path() / "nope").string();
    auto spec = upload({{missing, std::nullopt}});
    const auto before = spec.paths;
    auto r = te::obfuscate_destination_paths(spec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), te::ObfuscationError::Kind::ReadPath);
    EXPECT_EQ(r.error().display(), "Failed to read the specified path: " + missing + " No such file or directory");
    EXPECT_EQ(spec.paths, before);
}

TEST(Obfuscation, DanglingLinkInsideAFolderFailsNamingTheLink) {
    TempDir t;
    fs::create_directories(t.path() / "d");
    fs::create_symlink(t.path() / "gone", t.path() / "d/dangling");
    auto r = te::expand_obfuscated_dir(t.path() / "d", t.path() / "d");
    ASSERT_FALSE(r);
    // The error names the link, which is what the user can find in the folder, and not the missing
    // target.
    EXPECT_EQ(r.error().path(), (t.path() / "d/dangling").string());
}

TEST(Obfuscation, UnreadableFolderFails) {
    // Root reads the folder despite its permissions, so the expected failure could not happen.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
    TempDir t;
    t.file("d/locked/a.txt");
    fs::permissions(t.path() / "d/locked", fs::perms::none);
    auto r = te::expand_obfuscated_dir(t.path() / "d", t.path() / "d");
    // Restored before the checks, because a failing assertion returns early and the folder must be
    // removable by then.
    fs::permissions(t.path() / "d/locked", fs::perms::owner_all);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "Failed to read the specified path: " + (t.path() / "d/locked").string() + " Permission denied");
}

TEST(Obfuscation, EmptyFolderGivesNoEntries) {
    TempDir t;
    fs::create_directories(t.path() / "empty");
    auto spec = upload({{(t.path() / "empty").string(), std::nullopt}});
    ASSERT_TRUE(te::obfuscate_destination_paths(spec));
    // The source entry is replaced by the files found in it, which here are none. That is a
    // success and not an error.
    EXPECT_TRUE(spec.paths.empty());
}

TEST(Obfuscation, NonUnicodeNamesBecomeReplacementCharacters) {
    TempDir t;
    t.file("d/bad\xFFname.txt");
    const std::string d = (t.path() / "d").string();
    auto r = te::expand_obfuscated_dir(d, d);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    // The byte FF is not valid UTF-8, so the text form holds U+FFFD in its place. The destination
    // is encoded from that text, not from the raw bytes.
    EXPECT_EQ((*r)[0].source, d + "/bad\xEF\xBF\xBDname.txt");
    EXPECT_EQ((*r)[0].destination, "/" + te::obfuscate_name("bad\xEF\xBF\xBDname.txt"));
}

TEST(Obfuscation, FifoCountsAsAFile) {
    TempDir t;
    fs::create_directories(t.path() / "d");
    // A named pipe is listed like a file. The walk must not open it, since opening a pipe for
    // reading waits for a writer.
    ASSERT_EQ(::mkfifo((t.path() / "d/pipe").c_str(), 0600), 0);
    auto r = te::expand_obfuscated_dir(t.path() / "d", t.path() / "d");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<te::Path>{{(t.path() / "d/pipe").string(), "/cGlwZQ"}}));
}

}  // namespace
