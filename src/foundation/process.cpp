/*
 * Starts child processes, tracks their exit and reads their output as lines. spawn passes
 * spawn_here to SpawnThread, which runs it on its own thread while the caller waits; spawn_here
 * forks, execs and returns a Child holding the pid and the read end of the stderr pipe. The Child
 * then carries the duty to reap: poll, wait or the destructor does it, and reaped_ keeps the pid
 * from being used afterwards. The pipe end can go to read_lines, which runs until the input ends,
 * an error occurs or a StopSignal is raised.
 */
#include "foundation/process.hpp"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/utf8.hpp"

extern char** environ;

namespace foundation::process {

namespace {

// The one thread every fork happens on; a new one after a fork of this process.
class SpawnThread {
public:
    static void run(std::function<void()> job) {
        static std::mutex m;
        static pid_t owner = 0;
        static std::shared_ptr<SpawnThread> current;
        std::shared_ptr<SpawnThread> t;
        {
            std::lock_guard lock(m);
            // Threads do not survive a fork, so in a forked copy of this process the inherited
            // `current` has no thread behind it; the changed pid reveals that and a fresh one is
            // started.
            if (owner != ::getpid()) {
                owner = ::getpid();
                current = std::make_shared<SpawnThread>();
                // The thread holds its own shared_ptr, so its queue and mutex live as long as the
                // loop does, even after `current` is replaced.
                std::thread([t = current] { t->loop(); }).detach();
            }
            t = current;
        }
        std::packaged_task<void()> task(std::move(job));
        auto done = task.get_future();
        {
            std::lock_guard lock(t->m_);
            t->jobs_.push_back(std::move(task));
        }
        t->cv_.notify_one();
        // Blocking here lets a job capture the caller's locals by reference.
        done.wait();
    }

private:
    void loop() {
        for (;;) {
            std::packaged_task<void()> job;
            {
                std::unique_lock lock(m_);
                cv_.wait(lock, [&] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // Runs with m_ released, so other callers can queue jobs during a slow spawn.
            job();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::packaged_task<void()>> jobs_;
};

int highest_fd_bound() {
    rlimit rl{};
    // An unlimited or very large limit is cut to 1 << 20, which bounds the loop in
    // mark_close_on_exec_from.
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > 1 << 20) return 1 << 20;
    return static_cast<int>(rl.rlim_cur);
}

// Async-signal-safe: runs in the forked child.
void mark_close_on_exec_from(int first, int max_fd) {
    // Marks rather than closes: the child still needs its report pipe until the exec. When the
    // system call is refused, the loop below sets the flag one descriptor at a time.
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    for (int fd = first; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

std::expected<Child, int> spawn_here(const Command& command) {
    // execve takes mutable char pointers, so argv points into these local copies; neither they nor
    // `args` may change or reallocate once argv is filled.
    std::string program = command.program.native();
    std::vector<std::string> args = command.arguments;
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(program.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int err_pipe[2] = {-1, -1};
    int exec_pipe[2] = {-1, -1};
    if (command.capture_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
    UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);
    if (::pipe2(exec_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
    UniqueFd exec_read(exec_pipe[0]), exec_write(exec_pipe[1]);
    UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));

    const pid_t parent = ::getpid();
    const bool kill_with_parent = command.kill_with_parent;
    const int null_fd = devnull.get();
    const int err_fd = command.capture_stderr ? err_write.get() : null_fd;
    const int report_fd = exec_write.get();
    // Worked out before the fork, which leaves the child with plain system calls only.
    const int max_fd = highest_fd_bound();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Child: only async-signal-safe calls until exec.
        if (kill_with_parent) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent died before prctl took effect, no death signal will ever come; a
            // changed parent pid shows that case and the child ends itself.
            if (::getppid() != parent) ::_exit(127);
        }
        // The copies made by dup2 lack the close-on-exec flag that the original carries, so they
        // stay open across the exec.
        if (null_fd >= 0) {
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
        }
        if (err_fd >= 0) ::dup2(err_fd, 2);
        // Only the three standard streams cross the exec, whatever else is open without
        // close-on-exec (a library's descriptor, one opened by another thread meanwhile).
        mark_close_on_exec_from(3, max_fd);
        // The signal mask is inherited through both fork and exec; without this the program would
        // start with whatever signals the spawning thread had blocked.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argv[0], argv.data(), environ);
        int e = errno;
        (void)!::write(report_fd, &e, sizeof e);
        ::_exit(127);
    }
    // Saved first, because closing the descriptors below may overwrite errno.
    const int fork_errno = errno;
    devnull.reset();
    // The parent must drop its write ends: while it held one, reading either pipe would never
    // reach the end of input.
    err_write.reset();
    exec_write.reset();
    if (pid < 0) return std::unexpected(fork_errno);

    // The exec pipe closes on a successful exec; an errno arrives when it failed.
    int child_errno = 0;
    ssize_t n;
    while ((n = ::read(exec_read.get(), &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {}
    // A failed exec leaves a child that is about to exit, so it is reaped here and no Child is
    // made for it.
    if (n > 0) {
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
        return std::unexpected(child_errno);
    }
    return Child(pid, std::move(err_read));
}

}  // namespace

// The source is left with pid -1, which makes its destructor do nothing; only one object may reap
// the process.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      wait_status_(other.wait_status_),
      stderr_(std::move(other.stderr_)) {}

Child::~Child() {
    // The pid test matters: kill with -1 would signal every process this one may signal.
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    std::thread([pid = pid_] {
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    }).detach();
}

int Child::terminate() noexcept {
    // Once reaped, the pid may already belong to another process, so it must not be signalled.
    if (reaped_) return 0;
    if (::kill(pid_, SIGKILL) == 0) return 0;
    return errno;
}

Child::Status Child::poll() noexcept {
    // An exit status can be collected just once; later calls answer from the stored copy.
    if (reaped_) return {true, wait_status_, 0};
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        wait_status_ = st;
        return {true, st, 0};
    }
    // waitpid gives 0 while the child is still running, which maps to a Status with exited false
    // and no error.
    if (r == 0) return {};
    return {false, 0, errno};
}

Child::Status Child::wait() noexcept {
    if (reaped_) return {true, wait_status_, 0};
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {}
    if (r == pid_) {
        reaped_ = true;
        wait_status_ = st;
        return {true, st, 0};
    }
    return {false, 0, errno};
}

std::expected<Child, int> spawn(const Command& command) {
    // Child has no default constructor, so the optional provides an empty place for the job to
    // fill.
    std::optional<std::expected<Child, int>> result;
    SpawnThread::run([&] { result.emplace(spawn_here(command)); });
    return std::move(*result);
}

std::expected<StopSignal, int> StopSignal::create() {
    const int fd = ::eventfd(0, EFD_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return StopSignal(std::make_shared<UniqueFd>(fd));
}

// Adds one to the eventfd counter. read_lines polls the descriptor without reading it, so it stays
// readable: every reader sharing the signal stops, and one started later stops at once.
void StopSignal::raise() const noexcept {
    const std::uint64_t one = 1;
    (void)!::write(fd_->get(), &one, sizeof one);
}

int StopSignal::fd() const noexcept { return fd_->get(); }

void read_lines(UniqueFd fd, const StopSignal& stop, const std::function<void(std::string)>& on_line) {
    std::string pending;
    char buf[8192];
    auto emit = [&](std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        on_line(lossy_utf8(std::move(line)));
    };
    for (;;) {
        pollfd fds[2] = {{fd.get(), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
        const int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the input, so a raised stop wins over waiting data, and an unfinished
        // line in `pending` is dropped.
        if (fds[1].revents) return;
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (n == 0) {
            if (!pending.empty()) emit(std::move(pending));
            return;
        }
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0;
        // With pending "ab\ncd" this emits "ab" and moves start to 3; the erase then keeps "cd"
        // until the rest of its line arrives.
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            emit(pending.substr(start, nl - start));
        pending.erase(0, start);
    }
}

}  // namespace foundation::process
