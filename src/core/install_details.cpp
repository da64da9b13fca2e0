/*
 * Works out from the process's own path and environment how the program was installed, and shares
 * the answer through the application state. InstallProbe holds the raw inputs, so detect depends
 * only on the probe and the file system. start must run before the first call of global.
 */
#include "core/install_details.hpp"

#include <fstream>
#include <string>
#include <system_error>

#include "core/app_state.hpp"
#include "foundation/xdg.hpp"
#include "telemetry/telemetry.hpp"

namespace core::install_details {

namespace fs = std::filesystem;

std::string_view install_kind_name(InstallKind kind) noexcept {
    switch (kind) {
        case InstallKind::AppImage: return "appimage";
        case InstallKind::DebianPackage: return "deb";
        case InstallKind::BuildTree: return "build";
        case InstallKind::Unknown: break;
    }
    return "unknown";
}

InstallProbe InstallProbe::from_process() {
    InstallProbe probe;
    std::error_code ec;
    // On failure the executable stays empty, and detect can then answer only AppImage or Unknown.
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) probe.executable = exe;
    probe.appimage_env = foundation::env_text("APPIMAGE");
    return probe;
}

namespace {

bool listed_in(const fs::path& list, const fs::path& exe) {
    std::ifstream in(list);
    std::string line;
    const std::string wanted = exe.string();
    // A list that cannot be opened ends the loop at once and counts as not listed; a match needs
    // the whole line.
    while (std::getline(in, line))
        if (line == wanted) return true;
    return false;
}

bool in_build_tree(const fs::path& exe) {
    std::error_code ec;
    for (fs::path dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        if (fs::is_regular_file(dir / "CMakeCache.txt", ec)) return true;
        // The root is its own parent, so without this check an absolute path would loop forever.
        // For "/a/b/app" the folders tried are "/a/b", "/a" and "/".
        if (dir == dir.parent_path()) break;
    }
    return false;
}

}  // namespace

InstallDetails InstallDetails::detect(const InstallProbe& probe) {
    InstallDetails d;
    std::error_code ec;
    if (probe.appimage_env && !probe.appimage_env->empty()) {
        fs::path image(*probe.appimage_env);
        if (image.is_absolute() && fs::is_regular_file(image, ec)) {
            d.kind = InstallKind::AppImage;
            d.appimage = image;
            return d;
        }
    }
    if (!probe.executable) return d;
    fs::path exe = fs::weakly_canonical(*probe.executable, ec);
    // weakly_canonical returns an empty path on error, so the unresolved path is used instead.
    if (ec) exe = *probe.executable;
    if (listed_in(probe.dpkg_info_dir / (std::string(kDebianPackageName) + ".list"), exe)) {
        d.kind = InstallKind::DebianPackage;
    } else if (in_build_tree(exe)) {
        d.kind = InstallKind::BuildTree;
    }
    return d;
}

void InstallDetails::start(const std::shared_ptr<AppState>& app) {
    auto details = std::make_shared<InstallDetails>(detect(InstallProbe::from_process()));
    // One line naming the kind, so a support log (and the package test) tells how this copy was installed.
    OV_INFO("core::install_details", "Install details", telemetry::field("kind", std::string(install_kind_name(details->kind))));
    // The move empties the local pointer, so it has to follow the log line that reads the kind.
    app->insert_global<InstallDetails>(std::move(details));
}

std::shared_ptr<InstallDetails> InstallDetails::global(const AppState& app) { return app.require_global<InstallDetails>(); }

}  // namespace core::install_details
