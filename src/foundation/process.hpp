#pragma once
// Child processes: started from one long-lived thread (the parent-death signal follows the thread that
// forked, so a child forked from a short-lived thread would be killed when that thread ends), with
// standard input and output on /dev/null and the error output captured through a pipe.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "foundation/unique_fd.hpp"

namespace foundation::process {

struct Command {
    std::filesystem::path program;      // run as given (no search of PATH)
    std::vector<std::string> arguments;  // after the program name
    bool kill_with_parent = true;        // SIGKILL the child when this process ends
    bool capture_stderr = true;          // else the child's error output goes to /dev/null
};

// A started child. Destroying one that was not seen to exit kills it and reaps it off the caller's
// thread, so no zombie is left.
class Child {
public:
    Child(pid_t pid, UniqueFd stderr_fd) : pid_(pid), stderr_(std::move(stderr_fd)) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    ~Child();

    pid_t pid() const noexcept { return pid_; }

    // The read end of the error-output pipe (empty when not captured or already taken).
    UniqueFd take_stderr() noexcept { return std::move(stderr_); }

    // SIGKILL; 0, or the errno of kill. A child already seen to exit needs none.
    int terminate() noexcept;

    // One status check without waiting: exited (with the wait status), running, or an error number.
    struct Status {
        bool exited = false;
        int wait_status = 0;
        int error = 0;
    };
    Status poll() noexcept;
    // Waits until the child exits.
    Status wait() noexcept;

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int wait_status_ = 0;
    UniqueFd stderr_;
};

// Starts the command; the error is the errno of the step that failed (a failed exec included).
std::expected<Child, int> spawn(const Command& command);

// A signal that makes a blocking read_lines give up; copies share one eventfd.
class StopSignal {
public:
    static std::expected<StopSignal, int> create();
    void raise() const noexcept;
    int fd() const noexcept;

private:
    explicit StopSignal(std::shared_ptr<UniqueFd> fd) : fd_(std::move(fd)) {}
    std::shared_ptr<UniqueFd> fd_;
};

// Blocking: hands every line read from `fd` to `on_line` (without its "\n" or a trailing "\r", invalid
// UTF-8 replaced) until the input ends, a read fails or `stop` is raised. A last line without a newline
// is handed over too. Reading never stalls the writer on a full pipe.
void read_lines(UniqueFd fd, const StopSignal& stop, const std::function<void(std::string)>& on_line);

}  // namespace foundation::process
