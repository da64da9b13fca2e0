#pragma once
// The local paths the user handed to web pages (picked in a dialog or dropped), per calling site and
// application identifier, for as long as the server runs. Never saved.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rpc_api {

// Who handed the path: the calling site (host) and the page's application identifier. Both must
// match for a later question, so one site cannot reach what the user gave another under the same
// application identifier.
struct PathOwner {
    std::string site;
    std::string app_id;
    friend auto operator<=>(const PathOwner&, const PathOwner&) = default;
};

// One path handed over: as the user handed it, and where it led then, links resolved (absent when it
// could not be resolved: then it covers nothing once links are resolved). A link swapped in later at
// the path itself, or above it, does not carry the grant along.
struct Grant {
    std::string path;
    std::optional<std::string> resolved;
};

class AllowedPathStore {
public:
    virtual ~AllowedPathStore() = default;
    // Appends the grant to the owner's list (duplicates kept).
    virtual void add(PathOwner owner, Grant grant) = 0;
    // The owner's list becomes exactly this one grant.
    virtual void replace(PathOwner owner, Grant grant) = 0;
    // Whether the path, or a folder above it, equals an entry of the owner's list.
    virtual bool is_allowed(const PathOwner& owner, std::string_view path) const = 0;
    // A copy of the owner's list.
    virtual std::vector<Grant> grants(const PathOwner& owner) const = 0;
};

// Paths compare by their "/"-separated components, exactly (case matters); empty and "." components
// are ignored. A path with a ".." component (either separator) is never allowed.
class InMemoryAllowedPathStore final : public AllowedPathStore {
public:
    void add(PathOwner owner, Grant grant) override;
    void replace(PathOwner owner, Grant grant) override;
    bool is_allowed(const PathOwner& owner, std::string_view path) const override;
    std::vector<Grant> grants(const PathOwner& owner) const override;

private:
    std::map<PathOwner, std::vector<Grant>> entries_;
};

// The grant of a path as it is now: the path and where it leads, links resolved. Blocking.
Grant grant_of(std::string path);

// One store behind its own mutex, held for one store operation at a time.
class SharedAllowedPathStore {
public:
    SharedAllowedPathStore() : inner_(std::make_shared<Inner>()) {}

    // Grants the path as it is now (resolved before the lock is taken). Blocking.
    void add(PathOwner owner, std::string path) const {
        Grant grant = grant_of(std::move(path));
        std::lock_guard lock(inner_->m);
        inner_->store.add(std::move(owner), std::move(grant));
    }
    // Blocking, as `add`.
    void replace(PathOwner owner, std::string path) const {
        Grant grant = grant_of(std::move(path));
        std::lock_guard lock(inner_->m);
        inner_->store.replace(std::move(owner), std::move(grant));
    }
    bool is_allowed(const PathOwner& owner, std::string_view path) const {
        std::lock_guard lock(inner_->m);
        return inner_->store.is_allowed(owner, path);
    }
    std::vector<Grant> grants(const PathOwner& owner) const {
        std::lock_guard lock(inner_->m);
        return inner_->store.grants(owner);
    }
    // The paths of the owner's grants, as handed over.
    std::vector<std::string> entries(const PathOwner& owner) const {
        std::vector<std::string> out;
        for (auto& grant : grants(owner)) out.push_back(std::move(grant.path));
        return out;
    }

private:
    struct Inner {
        std::mutex m;
        InMemoryAllowedPathStore store;
    };
    std::shared_ptr<Inner> inner_;
};

// True unless the text has a ".." component, with "/" or "\" as separator.
bool is_traversal_free(std::string_view path);

}  // namespace rpc_api
