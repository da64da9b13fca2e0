#pragma once
// What another thread of this process is doing, read from /proc: lets a test act once a thread waits
// (in poll, on a lock, for a connection) instead of sleeping "long enough" for it to get there.
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace testutil {

// The number of the system call the thread is blocked in, or -1 while it runs (or is gone).
inline long blocked_syscall(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    if (!(in >> nr)) return -1;
    return nr;
}

// Whether the thread waits in poll (or ppoll).
inline bool waits_in_poll(pid_t tid) {
    const long nr = blocked_syscall(tid);
#ifdef SYS_poll
    if (nr == SYS_poll) return true;
#endif
    return nr == SYS_ppoll;
}

// Whether the thread waits on a futex: a mutex, a condition variable, a join.
inline bool waits_on_futex(pid_t tid) { return blocked_syscall(tid) == SYS_futex; }

}  // namespace testutil
