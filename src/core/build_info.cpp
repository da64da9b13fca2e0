/*
 * Supplies the program's name, version, commit, build number and processor architecture, each
 * fixed at compile time from a macro, a literal or the compiler's target.
 */
#include "core/build_info.hpp"

#ifndef OV_VERSION_MAJOR
// Only the major number is tested, so a build that defines it must define the other two as well.
#define OV_VERSION_MAJOR 0
#define OV_VERSION_MINOR 0
#define OV_VERSION_PATCH 0
#endif
#ifndef OV_BUILD_COMMIT
#define OV_BUILD_COMMIT "000000000000"
#endif
#ifndef OV_BUILD_NUMBER
#define OV_BUILD_NUMBER "0000"
#endif

namespace core::build_info {

std::string_view app_name() noexcept { return "Zelmora Orvane"; }
AppVersion app_version() noexcept { return {OV_VERSION_MAJOR, OV_VERSION_MINOR, OV_VERSION_PATCH}; }
std::string_view commit() noexcept { return OV_BUILD_COMMIT; }
std::string_view build_number() noexcept { return OV_BUILD_NUMBER; }

std::string_view architecture() noexcept {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    return "unknown";
#endif
}

}  // namespace core::build_info
