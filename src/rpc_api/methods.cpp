/*
 * Keeps the registered methods and steps through positional parameters. entries_ serves lookup by
 * name and order_ remembers the order of registration, so both must hold the same names after a
 * change. For a call by position, next_value and read_one take turns consuming the front of one
 * shared view.
 */
#include "rpc_api/methods.hpp"

namespace rpc_api {

bool MethodTable::add(std::string name, MethodEntry entry) {
    if (entries_.contains(name)) return false;
    order_.push_back(name);
    entries_.emplace(std::move(name), std::move(entry));
    return true;
}

std::expected<void, std::string> MethodTable::merge(MethodTable&& other) {
    // All names are checked before the first one moves, so a conflict leaves both tables as they
    // were.
    for (const auto& name : other.order_)
        if (entries_.contains(name)) return std::unexpected(fmt::format("Method name conflict: {}", name));
    for (auto& name : other.order_) {
        auto node = other.entries_.extract(name);
        order_.push_back(name);
        entries_.insert(std::move(node));
    }
    // The entries were extracted one by one, so only the names that size() counts are left to
    // drop.
    other.order_.clear();
    return {};
}

const MethodEntry* MethodTable::find(std::string_view name) const {
    auto it = entries_.find(name);
    // Map nodes stay in place, so the pointer survives later additions.
    return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> MethodTable::names() const { return order_; }

namespace detail {

std::string expected_one_of(std::string_view rest) {
    std::string out = "Invalid params. Expected one of '[', ']' or ',' but found ";
    foundation::debug::quoted(out, rest);
    return out;
}

// With "[1, 2]" the first call strips "[", the caller reads 1, the next call strips ",", and once
// 2 is read "]" empties the view and gives false. A bare "5" is an error.
std::expected<bool, std::string> next_value(std::string_view& rest, bool) {
    std::size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t' || rest[i] == '\n' || rest[i] == '\r')) ++i;
    rest.remove_prefix(i);
    if (rest.empty()) return false;
    if (rest.front() == ']') {
        rest = {};
        return false;
    }
    if (rest.front() != '[' && rest.front() != ',') return std::unexpected(expected_one_of(rest));
    rest.remove_prefix(1);
    // "[ ]": an empty list written with blanks holds no values either.
    std::size_t j = 0;
    while (j < rest.size() && (rest[j] == ' ' || rest[j] == '\t' || rest[j] == '\n' || rest[j] == '\r')) ++j;
    if (j < rest.size() && rest[j] == ']') {
        rest = {};
        return false;
    }
    return true;
}

void log_object_failure(const ErrorObject& e) {
    OV_DEBUG(kTarget, fmt::format("Failed to parse JSON-RPC params as object: {}", e.debug()));
}

void log_refused_params(const ErrorObject& e) { OV_DEBUG(kTarget, fmt::format("Refused JSON-RPC params: {}", e.debug())); }

void log_positional_failure(bool optional, std::string_view name, std::string_view type, const ErrorObject& e) {
    OV_DEBUG(kTarget, fmt::format("Error parsing {}\"{}\" as \"{}\": {}", optional ? "optional " : "", name, type, e.debug()));
}

}  // namespace detail

}  // namespace rpc_api
