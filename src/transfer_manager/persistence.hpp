#pragma once
// Transfer rows in the database ("transfers": id, properties) and the three secrets of each transfer
// in the secret store. The functions block: run them on the blocking pool.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/error.hpp"
#include "foundation/error.hpp"
#include "secrets/entries.hpp"
#include "transfer_exports/transfer_properties.hpp"

namespace db {
class Pool;
}

namespace transfer_manager::persistence {

inline constexpr std::string_view kSelectSql = "SELECT id, properties FROM transfers";
inline constexpr std::string_view kUpsertSql =
    "INSERT INTO transfers (id, properties) VALUES (? , ?)\n"
    "ON CONFLICT (id) DO UPDATE SET properties = excluded.properties";
inline constexpr std::string_view kDeleteSql = "DELETE FROM transfers WHERE id = ?";

// The database and the secret store. Without keychain access (its self-test failed) secrets are
// neither read nor written, rows are kept without them; deleting entries still works.
struct Stores {
    std::shared_ptr<db::Pool> pool;
    secrets::SecretStore secrets;
    bool keychain_access = false;
};

// Every readable row, repaired: Running becomes Cancelled, New/Initiating become Queued, and rows
// that are unreadable or Paused, Orphaned, WillRetry or Unknown are deleted with their secrets.
std::expected<std::vector<transfer_exports::TransferProperties>, db::Error> load_transfers(const Stores& stores);

// Writes the row, then (when asked and the store is usable) the secrets the transfer holds; an entry of a
// secret it lacks is left alone. Only writing the row can fail the save: a failed secret is logged.
std::expected<void, foundation::Error> save_transfer(const Stores& stores,
                                                     const transfer_exports::TransferProperties& transfer,
                                                     bool with_secrets);

// The secrets the transfer holds (when the store is usable); a failure is logged, not returned.
void save_secrets(const Stores& stores, const transfer_exports::TransferProperties& transfer);

// Several transfers at once: the rows in one transaction (one commit for all), then the secrets of
// those asked for. A failed transaction is rolled back and each row written on its own, so one bad
// row fails only itself. The results are in the order of `transfers`.
struct RowToSave {
    const transfer_exports::TransferProperties* transfer = nullptr;
    bool with_secrets = false;
};
std::vector<std::expected<void, foundation::Error>> save_transfers(const Stores& stores, const std::vector<RowToSave>& transfers);

// Deletes the row, then the three secret entries (their failures are logged, not returned).
std::expected<void, db::Error> remove_transfer(const Stores& stores, std::string_view id);

}  // namespace transfer_manager::persistence
