#pragma once
// Pieces of the program entry that tests reach in-process: the user agent, second starts and the
// requests that end the main wait.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/platform.hpp"
#include "desktop/single_instance.hpp"

namespace core {
class AppState;
}

namespace app {

// "Zelmora Orvane for desktop/1.4.2": the only default header of the shared HTTP client.
std::string user_agent(const core::AppVersion& version);

// The answer to "--help" (or "-h") and "--version" (or "-V") as the first argument, which the program
// prints to standard output before it starts anything (no instance, window, server or file);
// nullopt for every other command line. Besides these, a link is the only argument it takes.
std::optional<std::string> command_line_answer(const std::vector<std::string>& args);

// The framework event that carries each opened deep link, as a JSON array holding the link.
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// A second start of the program reached this instance: one "orvane:" link argument is delivered as
// the deep-link event, and the main window is shown and focused.
void on_second_start(const std::shared_ptr<core::AppState>& app, const desktop::SecondStart& start);
// The deep-link event for one "orvane:" link argument (the program's own arguments at start);
// false when the arguments carry none.
bool deliver_deep_link(const std::shared_ptr<core::AppState>& app, const std::vector<std::string>& args);

// Children this process has before it starts any: after a restart (the program re-executed in place)
// the old image's children are still ours and would stay zombies. Each is reaped as soon as it
// exits, independently of the others, and only these: the exit status of a child started later is
// never taken. Answers how many there are.
std::size_t reap_inherited_children();

// The running program's file (links resolved), also when it was removed or replaced since the start.
std::filesystem::path program_file();

// A program run through /proc/self/exe is named "exe": it takes its file's name again.
void name_process_after_program();

// Before a restart: ends the web view's processes (SIGKILL) and waits, at most `limit`, for them
// and for the daemon (stopped by the exit routine) to end.
struct RestartChildren {
    std::size_t ended = 0;     // web view processes told to end
    std::vector<pid_t> left;   // still running at the limit
};
RestartChildren end_children_for_restart(std::optional<pid_t> daemon, std::chrono::milliseconds limit);

// The descriptors above standard error that are open now: at the start of `main`, those the caller
// passed on.
std::vector<int> open_descriptors();

// Runs the program anew in this process with the same arguments (argv[0] kept) and environment:
// its own file, else (removed since the start) /proc/self/exe. Only the standard streams and the
// descriptors in `keep` (the caller's) pass to the new image. Returns only on failure, with errno.
int reexec(char** argv, const std::vector<int>& keep);

// Why the program's main wait ended. The first request wins; later ones are ignored.
class StopRequests {
public:
    enum class Kind { Signal, Exit, Restart };
    struct Request {
        Kind kind;
        int signal = 0;
    };
    void post(Request r);
    Request wait();
    // Requested with the first request: a start under way stops at its next step.
    std::stop_token stop_token() const { return stop_.get_token(); }

private:
    std::stop_source stop_;
    std::mutex m_;
    std::condition_variable cv_;
    std::optional<Request> first_;
};

}  // namespace app
