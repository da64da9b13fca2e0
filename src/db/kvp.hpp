#pragma once
// A small key-value store of text values on the table kv_store.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/executor.hpp"
#include "db/error.hpp"

namespace db {
class Pool;
}

namespace db::kvp {

// The value stored under the key, or no value when there is no row.
core::executor::Task<std::expected<std::optional<std::string>, Error>> get(std::shared_ptr<Pool> pool, std::string key);
// Stores the value under the key, replacing an existing one.
core::executor::Task<std::expected<void, Error>> set(std::shared_ptr<Pool> pool, std::string key, std::string value);

// The same on the calling thread.
std::expected<std::optional<std::string>, Error> get_blocking(Pool& pool, const std::string& key);
std::expected<void, Error> set_blocking(Pool& pool, const std::string& key, const std::string& value);

}  // namespace db::kvp
