#pragma once
// How this copy of the program was installed, found once at start-up; the updater reads it.
//
// On Linux the rule is, in this order:
//   1. AppImage: $APPIMAGE names an existing regular file by an absolute path (the AppImage runtime
//      sets it); that file is what an update replaces.
//   2. Debian package: the running executable is listed in the package's dpkg file list
//      ("/var/lib/dpkg/info/orvane-desktop.list").
//   3. Build tree: a "CMakeCache.txt" lies in the executable's folder or one of its ancestors.
//   4. Otherwise: unknown (for example a copy placed by hand).
// There is no MSI on Linux, so installed_by_msi is always false.
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace core {

class AppState;

namespace install_details {

enum class InstallKind { AppImage, DebianPackage, BuildTree, Unknown };
std::string_view install_kind_name(InstallKind kind) noexcept;  // "appimage", "deb", "build", "unknown"

// What the detection looks at; the defaults are the real places.
struct InstallProbe {
    std::optional<std::filesystem::path> executable;     // the running program
    std::optional<std::string> appimage_env;             // the value of $APPIMAGE
    std::filesystem::path dpkg_info_dir = "/var/lib/dpkg/info";
    static InstallProbe from_process();
};

inline constexpr std::string_view kDebianPackageName = "orvane-desktop";

struct InstallDetails {
    bool installed_by_msi = false;
    InstallKind kind = InstallKind::Unknown;
    // The file an update replaces: the AppImage itself; absent for every other kind.
    std::optional<std::filesystem::path> appimage;

    bool is_appimage() const noexcept { return kind == InstallKind::AppImage; }

    static InstallDetails detect(const InstallProbe& probe);

    // Start-up: detects the details of this process and registers them.
    static void start(const std::shared_ptr<AppState>& app);
    // The registered details; a missing record stops the program.
    static std::shared_ptr<InstallDetails> global(const AppState& app);
};

}  // namespace install_details

using install_details::InstallDetails;
using install_details::InstallKind;

}  // namespace core
