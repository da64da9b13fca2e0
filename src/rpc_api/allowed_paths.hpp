#pragma once
// The local paths the user handed to web pages (picked in a dialog or dropped), per calling site and
// application identifier, for as long as the server runs. Never saved.
#include <map>
#include <memory>
#include <mutex>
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

class AllowedPathStore {
public:
    virtual ~AllowedPathStore() = default;
    // Appends the path to the owner's list (duplicates kept).
    virtual void add(PathOwner owner, std::string path) = 0;
    // The owner's list becomes exactly this one path.
    virtual void replace(PathOwner owner, std::string path) = 0;
    // Whether the path, or a folder above it, equals an entry of the owner's list.
    virtual bool is_allowed(const PathOwner& owner, std::string_view path) const = 0;
    // A copy of the owner's list (the file methods resolve each entry's links before comparing).
    virtual std::vector<std::string> entries(const PathOwner& owner) const = 0;
};

// Paths compare by their "/"-separated components, exactly (case matters); empty and "." components
// are ignored. A path with a ".." component (either separator) is never allowed.
class InMemoryAllowedPathStore final : public AllowedPathStore {
public:
    void add(PathOwner owner, std::string path) override;
    void replace(PathOwner owner, std::string path) override;
    bool is_allowed(const PathOwner& owner, std::string_view path) const override;
    std::vector<std::string> entries(const PathOwner& owner) const override;

private:
    std::map<PathOwner, std::vector<std::string>> entries_;
};

// One store behind its own mutex, held for one store operation at a time.
class SharedAllowedPathStore {
public:
    SharedAllowedPathStore() : inner_(std::make_shared<Inner>()) {}

    void add(PathOwner owner, std::string path) const {
        std::lock_guard lock(inner_->m);
        inner_->store.add(std::move(owner), std::move(path));
    }
    void replace(PathOwner owner, std::string path) const {
        std::lock_guard lock(inner_->m);
        inner_->store.replace(std::move(owner), std::move(path));
    }
    bool is_allowed(const PathOwner& owner, std::string_view path) const {
        std::lock_guard lock(inner_->m);
        return inner_->store.is_allowed(owner, path);
    }
    std::vector<std::string> entries(const PathOwner& owner) const {
        std::lock_guard lock(inner_->m);
        return inner_->store.entries(owner);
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
