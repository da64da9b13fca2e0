#pragma once
// The test process's peak resident memory, and a fresh start for it (the peak becomes what is
// resident now), for tests that hold a program to a memory bound.
#include <cstddef>
#include <fstream>
#include <string>

namespace testutil {

inline std::size_t status_kib(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key + ":")) return std::stoul(line.substr(key.size() + 1));
    return 0;
}
inline std::size_t reset_peak_memory() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return status_kib("VmHWM") << 10;
}
inline std::size_t peak_memory() { return status_kib("VmHWM") << 10; }

// AddressSanitizer keeps freed memory aside (its quarantine, 256 MiB), so there resident memory tells
// nothing of what the program holds: the sanitized build checks the rest, the normal build the memory.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMemoryTellsWhatIsHeld = false;
#else
inline constexpr bool kMemoryTellsWhatIsHeld = true;
#endif

}  // namespace testutil
