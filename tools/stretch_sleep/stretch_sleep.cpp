// A preload library for finding tests that wait "long enough" instead of waiting for their condition:
// it makes every sleep of the processes it is meant for N times as long (nanosleep, clock_nanosleep,
// usleep, sleep; also a sleep to a deadline). Used by hand, see docs/development.md:
//   LD_PRELOAD=build/tools/stretch_sleep/libov_stretch_sleep.so ctest -j4 ...
// OV_SLEEP_STRETCH   the factor (default 10; 1 leaves every sleep alone).
// OV_SLEEP_STRETCH_IN colon-separated shell patterns of program names whose sleeps are stretched
//                    (default "*_tests:sleep": the test executables and the shell tests' sleep command;
//                    "*" stretches every process, also the program and stand-ins the tests start).
// Waits on timers, polls and condition variables are left alone: they are how a program waits for a
// condition, and the tests' deadlines stay what they are.
#include <dlfcn.h>
#include <errno.h>  // program_invocation_short_name
#include <fnmatch.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using NanosleepFn = int (*)(const timespec*, timespec*);
using ClockNanosleepFn = int (*)(clockid_t, int, const timespec*, timespec*);

long g_factor = 1;

constexpr std::int64_t kNs = 1'000'000'000;

std::int64_t to_ns(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * kNs + t.tv_nsec; }

timespec from_ns(std::int64_t ns) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(ns / kNs);
    t.tv_nsec = static_cast<long>(ns % kNs);
    return t;
}

// The stretched length, saturating rather than overflowing for the "forever" sleeps.
timespec stretched(const timespec& t) {
    if (t.tv_sec < 0 || t.tv_nsec < 0 || t.tv_nsec >= kNs) return t;  // the real call reports EINVAL
    constexpr std::int64_t kMaxSec = INT64_MAX / kNs / 16;
    if (t.tv_sec >= kMaxSec / g_factor) return timespec{static_cast<time_t>(kMaxSec), 0};
    return from_ns(to_ns(t) * g_factor);
}

// After an interruption the caller sleeps the remainder again: hand back its unstretched share.
void unstretch(timespec* rem) {
    if (rem != nullptr && g_factor > 1) *rem = from_ns(to_ns(*rem) / g_factor);
}

NanosleepFn real_nanosleep() {
    static auto fn = reinterpret_cast<NanosleepFn>(dlsym(RTLD_NEXT, "nanosleep"));
    return fn;
}

ClockNanosleepFn real_clock_nanosleep() {
    static auto fn = reinterpret_cast<ClockNanosleepFn>(dlsym(RTLD_NEXT, "clock_nanosleep"));
    return fn;
}

const char* program_name() {
    static char name[256] = {};
    if (name[0] == '\0') {
        ssize_t n = readlink("/proc/self/exe", name, sizeof name - 1);
        if (n <= 0) return "";
        name[n] = '\0';
    }
    const char* slash = std::strrchr(name, '/');
    return slash != nullptr ? slash + 1 : name;
}

// Whether this program is one of the patterns (a script's interpreter also answers to the name it was
// started by, e.g. "python3").
bool chosen(const char* patterns) {
    const char* names[] = {program_name(), program_invocation_short_name};
    const char* p = patterns;
    char pattern[256];
    while (*p != '\0') {
        const char* end = std::strchr(p, ':');
        std::size_t len = end != nullptr ? static_cast<std::size_t>(end - p) : std::strlen(p);
        if (len > 0 && len < sizeof pattern) {
            std::memcpy(pattern, p, len);
            pattern[len] = '\0';
            for (const char* n : names)
                if (n != nullptr && fnmatch(pattern, n, 0) == 0) return true;
        }
        if (end == nullptr) break;
        p = end + 1;
    }
    return false;
}

__attribute__((constructor)) void choose() {
    const char* f = std::getenv("OV_SLEEP_STRETCH");
    long factor = f != nullptr ? std::strtol(f, nullptr, 10) : 10;
    if (factor < 1) factor = 1;
    const char* in = std::getenv("OV_SLEEP_STRETCH_IN");
    if (in == nullptr) in = "*_tests:sleep";
    g_factor = chosen(in) ? factor : 1;
}

}  // namespace

extern "C" {

int nanosleep(const timespec* req, timespec* rem) {
    if (g_factor == 1 || req == nullptr) return real_nanosleep()(req, rem);
    timespec t = stretched(*req);
    int r = real_nanosleep()(&t, rem);
    if (r != 0) unstretch(rem);
    return r;
}

int clock_nanosleep(clockid_t clock, int flags, const timespec* req, timespec* rem) {
    if (g_factor == 1 || req == nullptr) return real_clock_nanosleep()(clock, flags, req, rem);
    if ((flags & TIMER_ABSTIME) == 0) {
        timespec t = stretched(*req);
        int r = real_clock_nanosleep()(clock, flags, &t, rem);
        if (r == EINTR) unstretch(rem);
        return r;
    }
    // A deadline: stretch what is left of it from now.
    timespec now{};
    if (clock_gettime(clock, &now) != 0) return real_clock_nanosleep()(clock, flags, req, rem);
    std::int64_t left = to_ns(*req) - to_ns(now);
    if (left <= 0) return real_clock_nanosleep()(clock, flags, req, rem);
    timespec deadline = from_ns(to_ns(now) + to_ns(stretched(from_ns(left))));
    return real_clock_nanosleep()(clock, flags, &deadline, rem);
}

// glibc's usleep and sleep call its nanosleep directly, past the one above.
int usleep(useconds_t usec) {
    timespec t = from_ns(static_cast<std::int64_t>(usec) * 1000);
    return nanosleep(&t, nullptr);
}

unsigned int sleep(unsigned int seconds) {
    timespec t{static_cast<time_t>(seconds), 0};
    timespec rem{};
    if (nanosleep(&t, &rem) == 0) return 0;
    return static_cast<unsigned int>(rem.tv_sec + (rem.tv_nsec > 0 ? 1 : 0));
}

}  // extern "C"
