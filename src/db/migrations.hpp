#pragma once
// The schema of the application's database: four migrations built into the program, applied in
// version order and recorded with the SHA-384 digest of their exact text.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "db/error.hpp"

namespace db {

class Pool;

struct Migration {
    std::int64_t version;
    std::string_view description;
    std::string_view sql;  // exact text, CR LF line ends
};

// The built-in migrations, in version order.
std::span<const Migration> migrations();

// The bookkeeping table kept in the same database.
inline constexpr std::string_view MIGRATIONS_TABLE = "_orvane_migrations";

// SHA-384 of the text, byte for byte (48 bytes).
std::vector<std::uint8_t> checksum(std::string_view sql);

// Brings the database up to date; refuses a partially applied, unknown or modified migration.
std::expected<void, Error> run_migrations(Pool& pool);
// The same with an explicit list (in version order); used by the tests.
std::expected<void, Error> run_migrations(Pool& pool, std::span<const Migration> list);

}  // namespace db
