// How the installation is told apart: AppImage, Debian package, build tree, or unknown.
#include <gtest/gtest.h>

#include <fstream>

#include "core/install_details.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using core::InstallDetails;
using core::InstallKind;
using core::install_details::InstallProbe;

// Creates missing parent folders first, since an ofstream does not. The temporary stream closes at
// once, so the file is complete when touch returns.
void touch(const fs::path& p, const std::string& text = "") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

TEST(InstallDetails, FollowsTheLinuxRuleInOrder) {
    testutil::TempDir dir;
    const fs::path root = dir.path();
    const fs::path image = root / "Orvane.AppImage";
    const fs::path packaged = root / "usr" / "bin" / "orvane-desktop";
    const fs::path built = root / "tree" / "src" / "app" / "orvane-desktop";
    const fs::path loose = root / "opt" / "orvane-desktop";
    const fs::path dpkg = root / "dpkg";
    for (const auto& f : {image, packaged, built, loose}) touch(f);
    // Marks the top of the build tree. The program lies in src/app below it, so detection has to
    // look further up than the program's own folder.
    touch(root / "tree" / "CMakeCache.txt");
    // One path per line, in the form dpkg keeps its file lists; the program's full path must be
    // among them.
    touch(dpkg / "orvane-desktop.list", "/.\n/usr\n/usr/bin\n" + packaged.string() + "\n");
    // Another package listing the loose copy does not make it ours.
    touch(dpkg / "other.list", loose.string() + "\n");

    struct Case {
        const char* name;
        std::optional<fs::path> exe;
        std::optional<std::string> appimage;
        InstallKind kind;
    };
    // A variable that is empty, relative or names no file does not count, and the executable
    // decides: the same unusable setting can end as DebianPackage or BuildTree.
    const Case cases[] = {
        {"appimage wins over everything", built, image.string(), InstallKind::AppImage},
        {"appimage variable naming nothing", packaged, (root / "gone.AppImage").string(), InstallKind::DebianPackage},
        {"relative appimage variable", packaged, std::string("Orvane.AppImage"), InstallKind::DebianPackage},
        {"empty appimage variable", built, std::string(""), InstallKind::BuildTree},
        {"debian package", packaged, std::nullopt, InstallKind::DebianPackage},
        {"build tree", built, std::nullopt, InstallKind::BuildTree},
        {"unknown", loose, std::nullopt, InstallKind::Unknown},
        {"no executable path", std::nullopt, std::nullopt, InstallKind::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The probe carries the package folder too, so the result does not depend on what is
        // installed on the machine running the test.
        InstallProbe probe{c.exe, c.appimage, dpkg};
        auto d = InstallDetails::detect(probe);
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_FALSE(d.installed_by_msi);
        EXPECT_EQ(d.is_appimage(), c.kind == InstallKind::AppImage);
        // The image path is filled in for an AppImage alone, even when the variable was set but
        // rejected.
        EXPECT_EQ(d.appimage.has_value(), c.kind == InstallKind::AppImage);
        if (d.appimage) { EXPECT_EQ(*d.appimage, image); }
    }
}

TEST(InstallDetails, TheTestProgramRunsFromTheBuildTree) {
    auto probe = InstallProbe::from_process();
    // A variable inherited from the environment would win over the build tree, so it is dropped
    // before detection.
    probe.appimage_env.reset();
    auto d = InstallDetails::detect(probe);
    EXPECT_EQ(d.kind, InstallKind::BuildTree);
    EXPECT_EQ(core::install_details::install_kind_name(d.kind), "build");
}

}  // namespace
