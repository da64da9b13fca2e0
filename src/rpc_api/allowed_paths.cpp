/*
 * Decides whether an owner may use a local path, first by its text and then by where it really
 * leads. grant_of records both forms when a path is handed over, and the in-memory store keeps
 * them per owner. authorize_local_path needs a stored entry to cover the text and a recorded place
 * to contain the resolved target; authorize_upload_source adds a check on links.
 */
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

// The names are views into the argument, which must outlive the result. "/a//./b/" gives an
// absolute path with the names a and b.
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
    // Whole names are compared, so "/a/b" covers "/a/b/c" but not "/a/bc". The entry "/" has no
    // names and covers every absolute path.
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
        // Only a component that is exactly ".." counts: "a..b" passes, "a\..\b" does not.
        if (path.substr(at, end - at) == "..") return false;
        at = end + 1;
    }
    return true;
}

Grant grant_of(std::string path) {
    std::optional<std::string> resolved;
    // An empty path or one with a parent component is still recorded, but without a resolved
    // place, so granted_places skips it.
    if (!path.empty() && !foundation::path_guard::has_parent_component(path)) resolved = foundation::path_guard::resolve(path);
    return Grant{std::move(path), std::move(resolved)};
}

void InMemoryAllowedPathStore::add(PathOwner owner, Grant grant) {
    entries_[std::move(owner)].push_back(std::move(grant));
}

void InMemoryAllowedPathStore::replace(PathOwner owner, Grant grant) {
    auto& list = entries_[std::move(owner)];
    list.clear();
    list.push_back(std::move(grant));
}

std::vector<Grant> InMemoryAllowedPathStore::grants(const PathOwner& owner) const {
    auto it = entries_.find(owner);
    return it == entries_.end() ? std::vector<Grant>{} : it->second;
}

bool InMemoryAllowedPathStore::is_allowed(const PathOwner& owner, std::string_view path) const {
    auto it = entries_.find(owner);
    if (it == entries_.end() || path.empty() || !is_traversal_free(path)) return false;
    const Components wanted = split(path);
    for (const auto& entry : it->second) {
        // An empty entry would cover every relative path; a stored ".." never covers anything.
        if (entry.path.empty() || !is_traversal_free(entry.path)) continue;
        if (covers(split(entry.path), wanted)) return true;
    }
    return false;
}

namespace {

// Where the owner's grants led when they were given.
std::vector<std::string> granted_places(const SharedAllowedPathStore& store, const PathOwner& owner) {
    std::vector<std::string> places;
    // grants returns a copy, so moving the strings out leaves the store as it was.
    for (auto& grant : store.grants(owner))
        if (grant.resolved) places.push_back(std::move(*grant.resolved));
    return places;
}

}  // namespace

std::optional<std::string> authorize_local_path(const SharedAllowedPathStore& store, const PathOwner& owner,
                                                std::string_view path) {
    namespace guard = foundation::path_guard;
    // The text is checked before resolve, so a path no entry covers is refused without being
    // resolved.
    if (guard::has_parent_component(path) || !store.is_allowed(owner, path)) return std::nullopt;
    auto target = guard::resolve(path);
    if (!target) return std::nullopt;
    for (const auto& place : granted_places(store, owner))
        if (guard::lies_within(*target, place)) return target;
    return std::nullopt;
}

std::optional<std::string> authorize_upload_source(const SharedAllowedPathStore& store, const PathOwner& owner,
                                                   std::string_view path) {
    auto real = authorize_local_path(store, owner, path);
    if (!real) return std::nullopt;
    // The question is put for the resolved source against all the owner's places; a link reported
    // there refuses the upload even though the path itself was authorized.
    if (foundation::path_guard::link_leading_out_of(*real, granted_places(store, owner))) return std::nullopt;
    return real;
}

}  // namespace rpc_api
