#include "rpc_api/allowed_paths.hpp"

#include "foundation/path_guard.hpp"
#include "rpc_api/path_authority.hpp"

namespace rpc_api {

namespace {

struct Components {
    bool absolute = false;
    std::vector<std::string_view> names;
    friend bool operator==(const Components&, const Components&) = default;
};

Components split(std::string_view path) {
    Components c;
    c.absolute = !path.empty() && path.front() == '/';
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        std::string_view name = path.substr(at, end - at);
        if (!name.empty() && name != ".") c.names.push_back(name);
        at = end + 1;
    }
    return c;
}

// The entry covers the path when it is the path itself or one of the folders above it.
bool covers(const Components& entry, const Components& path) {
    if (entry.absolute != path.absolute || entry.names.size() > path.names.size()) return false;
    for (std::size_t i = 0; i < entry.names.size(); ++i)
        if (entry.names[i] != path.names[i]) return false;
    return true;
}

}  // namespace

bool is_traversal_free(std::string_view path) {
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t end = path.find_first_of("/\\", at);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(at, end - at) == "..") return false;
        at = end + 1;
    }
    return true;
}

void InMemoryAllowedPathStore::add(PathOwner owner, std::string path) {
    entries_[std::move(owner)].push_back(std::move(path));
}

void InMemoryAllowedPathStore::replace(PathOwner owner, std::string path) {
    auto& list = entries_[std::move(owner)];
    list.clear();
    list.push_back(std::move(path));
}

std::vector<std::string> InMemoryAllowedPathStore::entries(const PathOwner& owner) const {
    auto it = entries_.find(owner);
    return it == entries_.end() ? std::vector<std::string>{} : it->second;
}

bool InMemoryAllowedPathStore::is_allowed(const PathOwner& owner, std::string_view path) const {
    auto it = entries_.find(owner);
    if (it == entries_.end() || path.empty() || !is_traversal_free(path)) return false;
    const Components wanted = split(path);
    for (const auto& entry : it->second) {
        // An empty entry would cover every relative path; a stored ".." never covers anything.
        if (entry.empty() || !is_traversal_free(entry)) continue;
        if (covers(split(entry), wanted)) return true;
    }
    return false;
}

std::optional<std::string> authorize_local_path(const SharedAllowedPathStore& store, const PathOwner& owner,
                                                std::string_view path) {
    if (foundation::path_guard::has_parent_component(path) || !store.is_allowed(owner, path)) return std::nullopt;
    const auto granted = store.entries(owner);
    return foundation::path_guard::resolve_within(path, granted);
}

std::optional<std::string> authorize_upload_source(const SharedAllowedPathStore& store, const PathOwner& owner,
                                                   std::string_view path) {
    auto real = authorize_local_path(store, owner, path);
    if (!real) return std::nullopt;
    const auto granted = store.entries(owner);
    if (foundation::path_guard::link_leading_out(*real, granted)) return std::nullopt;
    return real;
}

}  // namespace rpc_api
