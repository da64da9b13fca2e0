#pragma once
// Link-safe path checks for paths that outside callers name: a path is inside a granted folder only
// when it is so after links and "." are resolved, compared component by component.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace foundation::path_guard {

// True when one component of the text is "..", with "/" or "\" separating components.
bool has_parent_component(std::string_view path);

// True when `path` is `base` or lies below it, compared component by component; repeated and trailing
// "/" are ignored. "/data" does not contain "/database".
bool lies_within(std::string_view path, std::string_view base);

// The absolute path with links and "." resolved as realpath does. A path that does not exist keeps
// its missing tail as written below its resolved existing folder, unless that tail starts with a
// link (one that leads nowhere) or holds "..": then nullopt, as for a relative path or any other failure.
// A path ending in "/" (or "/.") that names an existing file, or one going on below a file, is nullopt.
// Blocking.
std::optional<std::string> resolve(std::string_view path);

// As `resolve`, for a path about to be created or written: a link that leads nowhere is judged by
// its target (creating a file through it creates the target), so the answer is where the write lands.
// Blocking.
std::optional<std::string> resolve_for_create(std::string_view path);

// The resolved form of `requested` when it lies within the resolved form of one of `granted`;
// nullopt otherwise (a relative request, one with a ".." component, or one that a link leads out).
std::optional<std::string> resolve_within(std::string_view requested, std::span<const std::string> granted);

// The first link found below the folder `resolved` (itself resolved) that leads out of every one of
// `granted`, or nullopt when none does (or `resolved` is no folder). Links to folders are checked,
// never walked into; a link leading nowhere counts as leading out. A failed walk answers `resolved`
// (what is not seen is not known to stay inside); folders this user may not list are passed over.
// Blocking: walks the whole tree.
std::optional<std::string> link_leading_out(const std::string& resolved, std::span<const std::string> granted);

// As `link_leading_out`, with the granted folders given already resolved (taken as they are).
std::optional<std::string> link_leading_out_of(const std::string& resolved, std::span<const std::string> places);

}  // namespace foundation::path_guard
