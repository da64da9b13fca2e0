#pragma once
// Values fixed when the program is built.
#include <string_view>

#include "core/platform.hpp"

namespace core::build_info {

std::string_view app_name() noexcept;      // "Zelmora Orvane"
AppVersion app_version() noexcept;
std::string_view commit() noexcept;        // twelve lower-case hexadecimal digits
std::string_view build_number() noexcept;  // four decimal digits
std::string_view architecture() noexcept;  // the processor architecture built for: "x86_64", "aarch64", …

}  // namespace core::build_info
