/*
 * Turns a path that may be gone into one that can be shown, and shows it. Choosing the target only
 * reads the file system; showing it tries the session bus first and falls back to a spawned
 * opener. The two halves share no state, so the caller passes the result of the first to the
 * second.
 */
#include "desktop/reveal.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <gio/gio.h>

#include "desktop/open.hpp"
#include "foundation/xdg.hpp"
#include "telemetry/telemetry.hpp"

namespace desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kShellTarget = "foundation::platform";
constexpr std::string_view kEnvelopeExtension = "orvane-env";
constexpr int kMaxChecks = 10;

bool path_exists(const fs::path& p) {
    if (p.empty()) return false;
    std::error_code ec;
    // status follows symbolic links, so a dangling link counts as missing, as does a path that
    // can't be examined.
    return fs::exists(fs::status(p, ec)) && !ec;
}

// "a/b/" names the same item as "a/b".
fs::path without_trailing_separators(std::string_view text) {
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    // With the separator left on, filename() would be empty and the envelope rule in reveal_target
    // could not match. A lone "/" is kept.
    return fs::path(std::string(text));
}

std::optional<fs::path> parent_of(const fs::path& p) {
    // parent_path of "/" is "/" again, so without this test the walk would never leave it.
    if (p.empty() || !p.has_relative_path()) return std::nullopt;  // "" and "/" have none
    return p.parent_path();
}

bool show_items_over_dbus(const fs::path& target) {
    auto address = foundation::xdg::session_bus_address();
    if (!address) return false;
    GError* error = nullptr;
    // A private connection, so it can be closed below without affecting other users of the bus.
    // The message bus flag makes GLib register with the bus daemon, which calls by service name
    // need.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return false;
    }
    const std::string uri = file_uri(target);
    const char* uris[] = {uri.c_str(), nullptr};
    // Blocks for at most 5000 ms. A null reply means the call failed, and the caller then uses its
    // fallback.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
        g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    const bool ok = reply != nullptr;
    if (reply != nullptr) g_variant_unref(reply);
    g_clear_error(&error);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return ok;
}

}  // namespace

std::optional<fs::path> reveal_target(std::string_view path) {
    fs::path current = without_trailing_separators(path);
    // An envelope that still exists is shown itself; a missing "/d/x.bin.orvane-env" becomes
    // "/d/x.bin" before the walk starts.
    const fs::path name = current.filename();
    // Appended (a literal + std::string temporary draws a false -Wrestrict from g++ 12).
    if (name.extension() == std::string(".").append(kEnvelopeExtension) && !path_exists(current)) current.replace_extension();
    // With only /data present, "/data/a/b.txt" fails two checks and stops at /data on the third.
    for (int checks = 0; checks < kMaxChecks; ++checks) {
        if (path_exists(current)) break;
        auto parent = parent_of(current);
        if (!parent) {
            OV_INFO(kPlatformTarget, fmt::format("Failed to get parent for path: {}", current.string()));
            return std::nullopt;
        }
        current = *parent;
    }
    return current;
}

std::string file_uri(const fs::path& absolute) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "file://";
    // Unsigned bytes keep the index c >> 4 within 0 to 15. A space (0x20) becomes "%20".
    for (unsigned char c : absolute.native()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::vector<std::string> xdg_open_argv(const fs::path& target) {
    // "/a/b.txt" opens "/a", while "/" opens itself.
    fs::path folder = target.has_relative_path() ? target.parent_path() : target;
    if (folder.empty()) folder = ".";
    return {"xdg-open", folder.string()};
}

namespace {
// Not waited for by the caller; reaped here so it leaves no zombie.
void reap_later(pid_t pid) {
    // The pid is captured by value because the detached thread outlives this call.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}
}  // namespace

void show_in_file_manager(const fs::path& target) {
    std::error_code ec;
    // Both routes need an absolute path: the URI has no base folder, and the spawned child starts
    // in "/".
    fs::path absolute = fs::absolute(target, ec);
    if (ec) absolute = target;
    if (show_items_over_dbus(absolute)) return;
    auto pid = spawn_command(xdg_open_argv(absolute));
    if (!pid) {
        OV_ERROR(kShellTarget, fmt::format("Failed to reveal path: {}", pid.error().message()));
        return;
    }
    reap_later(*pid);
}

}  // namespace desktop
