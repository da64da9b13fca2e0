#pragma once
// Paths that outside callers name (pages, the front-end, settings): a NUL byte would cut the path
// short where it reaches the operating system, so that a different file is checked or opened than
// the one named. Every entry point refuses such a path through this one test.
#include <string_view>

namespace foundation::path_input {

inline constexpr std::string_view kHoldsNul = "the path holds a NUL byte";

inline bool holds_nul(std::string_view path) noexcept { return path.find('\0') != std::string_view::npos; }

}  // namespace foundation::path_input
