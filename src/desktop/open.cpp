/*
 * Starts external programs without a shell. Opening a target spawns the desktop's opener through
 * the general spawn function and blocks until that child is reaped, so only a failed start turns
 * into an error.
 */
#include "desktop/open.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include <fmt/format.h>

#include "telemetry/telemetry.hpp"

extern char** environ;

namespace desktop {

std::expected<pid_t, std::error_code> spawn_command(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // These pointers borrow the strings of argv, which must hold at least the program name; the
    // list ends with a null pointer, as posix_spawnp requires.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    // The child gets the three standard streams and nothing else the program holds.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, so rc is used here, not errno.
    if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
    return pid;
}

std::expected<void, foundation::Error> open_with_default_app(const std::string& target) {
    auto pid = spawn_command({"xdg-open", target});
    if (!pid) {
        auto message = fmt::format("Failed to open url: {}, last error: {}", target, pid.error().message());
        OV_ERROR(kPlatformTarget, message);
        return std::unexpected(foundation::Error(std::move(message)));
    }
    int status = 0;
    // A signal may interrupt the wait; without the retry the child could stay a zombie.
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {};
}

}  // namespace desktop
