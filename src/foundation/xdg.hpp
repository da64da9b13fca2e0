#pragma once
// The environment and the XDG base folders, read the same way by every component.
#include <filesystem>
#include <optional>
#include <string>

namespace foundation {

// The variable's value when it is set to valid UTF-8 text (even empty); absent otherwise.
std::optional<std::string> env_text(const char* name);

namespace xdg {

// $HOME when it is an absolute path.
std::optional<std::filesystem::path> home();
// $XDG_CONFIG_HOME when absolute, else $HOME/.config.
std::optional<std::filesystem::path> config_home();
// $XDG_RUNTIME_DIR when absolute.
std::optional<std::filesystem::path> runtime_dir();
// XDG_DOWNLOAD_DIR from user-dirs.dirs ("$HOME/…" or absolute forms only), else $HOME/Downloads.
std::optional<std::filesystem::path> download_dir();
// The session bus address: $DBUS_SESSION_BUS_ADDRESS when set and not empty, else the user's bus
// socket $XDG_RUNTIME_DIR/bus; absent otherwise (never a bus launched on demand), and for the
// address "disabled:", which says there is none.
std::optional<std::string> session_bus_address();

}  // namespace xdg
}  // namespace foundation
