/*
 * Answers where the user's folders and session bus are by reading environment variables afresh on
 * each call, with nothing cached between calls. Folder lookups go through absolute_env, so a value
 * that is unset, empty, relative or not UTF-8 counts as absent. Callers then either fall back to a
 * path below the home folder or report nothing.
 */
#include "foundation/xdg.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include "foundation/private_files.hpp"
#include "foundation/utf8.hpp"

namespace foundation {

namespace fs = std::filesystem;

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !valid_utf8(v)) return std::nullopt;
    // Copied, since a later change to the environment may invalidate the pointer getenv returned.
    return std::string(v);
}

namespace xdg {
namespace {

std::optional<fs::path> absolute_env(const char* name) {
    auto v = env_text(name);
    if (!v || v->empty() || !fs::path(*v).is_absolute()) return std::nullopt;
    return fs::path(*v);
}

}  // namespace

std::optional<fs::path> home() { return absolute_env("HOME"); }

std::optional<fs::path> config_home() {
    if (auto x = absolute_env("XDG_CONFIG_HOME")) return x;
    auto h = home();
    if (!h) return std::nullopt;
    return *h / ".config";
}

std::optional<fs::path> runtime_dir() { return absolute_env("XDG_RUNTIME_DIR"); }

std::optional<fs::path> download_dir() {
    auto h = home();
    if (auto cfg = config_home()) {
        // A failed read becomes empty text, so the loop finds no line and the default below
        // applies.
        std::istringstream in(private_files::read(*cfg / "user-dirs.dirs").value_or(std::string()));
        std::string line;
        while (std::getline(in, line)) {
            std::string_view l = line;
            while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
            if (!l.starts_with("XDG_DOWNLOAD_DIR=")) continue;
            // 17 is the length of "XDG_DOWNLOAD_DIR=", which leaves the quoted value at the front.
            l.remove_prefix(17);
            if (l.size() < 2 || l.front() != '"') continue;
            // The search starts at 1 to step over the opening quote; a line without a closing
            // quote is skipped, and the first usable line wins.
            auto close = l.find('"', 1);
            if (close == std::string_view::npos) continue;
            std::string_view value = l.substr(1, close - 1);
            // Only "$HOME/…" and absolute paths are allowed in that file.
            if (value.starts_with("$HOME/") && h) return *h / std::string(value.substr(6));
            if (value == "$HOME" && h) return *h;
            if (value.starts_with("/")) return fs::path(std::string(value));
        }
    }
    if (!h) return std::nullopt;
    return *h / "Downloads";
}

std::optional<std::string> session_bus_address() {
    if (auto v = env_text("DBUS_SESSION_BUS_ADDRESS"); v && !v->empty()) {
        if (v->starts_with("disabled:")) return std::nullopt;
        return v;
    }
    if (auto run = runtime_dir()) {
        struct stat st {};
        const fs::path bus = *run / "bus";
        // The type check keeps an ordinary file or folder named "bus" from being reported as an
        // address.
        if (::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + bus.string();
    }
    return std::nullopt;
}

}  // namespace xdg
}  // namespace foundation
