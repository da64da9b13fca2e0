/*
 * Keeps transfer records by splitting each in two: a JSON text in a database row, and up to three
 * secrets in the secret store under entry names derived from the transfer's id. Saving writes the
 * row before the secrets and removal deletes the row before the entries, so callers are told how
 * the row fared while secret failures are just logged. Loading fetches the rows in one query, then
 * repairs, drops or completes them one at a time, using the removal here for those it drops. The
 * functions share no state beyond the Stores passed in, whose keychain flag decides whether
 * secrets are read or written.
 */
#include "transfer_manager/persistence.hpp"

#include <fmt/format.h>

#include "db/pool.hpp"
#include "telemetry/telemetry.hpp"

namespace transfer_manager::persistence {

namespace {

constexpr std::string_view kTarget = "transfer_manager::persistence";
using foundation::SecretText;
using transfer_exports::TransferProperties;
using transfer_exports::TransferStatus;

// remove_transfer logs a database failure without the id; this adds the id and swallows the error,
// so one row that cannot be deleted does not end the load.
void remove_logged(const Stores& stores, const std::string& id) {
    auto removed = remove_transfer(stores, id);
    if (!removed)
        OV_ERROR(kTarget, fmt::format("Error removing transfer with id {}: {}", id, removed.error().to_error().long_form()));
}

// A failed read leaves the secret absent and is logged; the load goes on.
void read_secret(const Stores& stores, const std::string& entry, std::optional<SecretText>& into,
                 std::string_view failure) {
    if (!stores.keychain_access) return;
    auto value = secrets::get_secret_blocking(stores.secrets, entry);
    if (!value) {
        OV_ERROR(kTarget, fmt::format("{}: {}", failure, value.error().display()));
        return;
    }
    // An empty inner optional means the store has no such entry: that is not logged, and the field
    // stays as it was.
    if (*value) into = SecretText(std::move(**value));
}

// Rewrites the mended rows (the connections delete with zeros), then rebuilds the file so that no
// free page keeps an older copy, and empties the write-ahead log that held the old pages.
void scrub_mended(const Stores& stores, const std::vector<TransferProperties>& loaded, const std::vector<std::size_t>& mended) {
    // The indexes point into loaded, so the records must not be moved or reordered between marking
    // and this loop.
    for (std::size_t i : mended) {
        const auto& record = loaded[i];
        auto written = stores.pool->with_connection([&](db::Connection& c) {
            return c.execute(kUpsertSql, db::Params{record.id, record.to_persisted_json()});
        });
        if (!written) {
            OV_ERROR(kTarget, fmt::format("Error rewriting transfer with id {}: {}", record.id, written.error().display()));
            // Gives up before compacting. The row still holds the dropped identifier, so the next
            // load marks it again and retries.
            return;
        }
    }
    // The order matters: with a write-ahead log, VACUUM puts the rebuilt pages into the log first,
    // and the checkpoint then moves them into the file and truncates the log. VACUUM also cannot
    // run inside a transaction, so the rewrites above are not wrapped in one.
    auto scrubbed = stores.pool->with_connection(
        [](db::Connection& c) { return c.execute_script("VACUUM; PRAGMA wal_checkpoint(TRUNCATE);"); });
    if (!scrubbed) OV_WARN(kTarget, fmt::format("Failed to compact the database: {}", scrubbed.error().display()));
}

}  // namespace

// Only a failed query fails the load; trouble with a single row costs at most that row. The rows
// are fetched in full before the loop, so the removals and rewrites below run their own statements
// while no query is open.
std::expected<std::vector<TransferProperties>, db::Error> load_transfers(const Stores& stores) {
    telemetry::Span span(telemetry::Level::Info, kTarget, "Load transfers from the database");
    auto entered = span.enter();
    auto rows = stores.pool->with_connection([](db::Connection& c) { return c.fetch_all(kSelectSql); });
    if (!rows) {
        OV_ERROR(kTarget, "", telemetry::display("error", rows.error().display()));
        return std::unexpected(rows.error());
    }
    std::vector<TransferProperties> out;
    out.reserve(rows->size());
    std::vector<std::size_t> mended;
    for (const auto& row : *rows) {
        auto id = row.text(0);
        // Without a readable id there is no key to delete by, so the row is passed over and stays
        // in the table.
        if (!id) continue;
        auto properties = row.text(1);
        // An unreadable column is turned into a JSON error, so that it and text that does not
        // parse share the one removal branch below.
        auto record = properties ? TransferProperties::from_persisted_json(*properties)
                                 : foundation::json::Result<TransferProperties>(
                                       std::unexpected(foundation::json::Error(properties.error().display())));
        if (!record) {
            OV_ERROR(kTarget, fmt::format("Error loading transfer with id {}: {}", *id, record.error().display()));
            remove_logged(stores, *id);
            continue;
        }
        // These repairs change the record in memory. The row keeps its old status unless it is
        // also mended below or saved later, and the next load would then repair it the same way: a
        // row stored as New comes back as Queued with previous status New each time.
        switch (record->status) {
            case TransferStatus::Running: record->set_status(TransferStatus::Cancelled); break;
            case TransferStatus::Initiating:
            case TransferStatus::New:
                record->previous_status = record->status;
                record->status = TransferStatus::Queued;
                break;
            case TransferStatus::Paused:
            case TransferStatus::Orphaned:
            case TransferStatus::WillRetry:
            case TransferStatus::Unknown:
                // Not to be resumed: dropped quietly, only a failed removal is logged.
                remove_logged(stores, *id);
                continue;
            default: break;
        }
        // Rows of earlier versions kept the run identifier a start came with: dropped, the row rewritten.
        if (record->desktop_settings.authorization_id) {
            record->desktop_settings.authorization_id.reset();
            // out.size() is the index this record gets at the push_back below, so nothing between
            // here and there may skip the row. With two records already in out, 2 is noted and the
            // record lands at out[2].
            mended.push_back(out.size());
        }
        read_secret(stores, secrets::transfer_host_password_id(record->id), record->secrets.remote_password,
                    "Failed to read transfer password");
        read_secret(stores, secrets::transfer_token_id(record->id), record->secrets.token,
                    "Failed to read transfer token");
        read_secret(stores, secrets::transfer_ear_password_id(record->id),
                    record->secrets.content_protection_password, "Failed to read transfer EAR password");
        out.push_back(std::move(*record));
    }
    if (!mended.empty()) scrub_mended(stores, out, mended);
    return out;
}

// A failed row returns before the secrets are touched, so a save that reports an error has left
// the stored secrets as they were.
std::expected<void, foundation::Error> save_transfer(const Stores& stores, const TransferProperties& transfer,
                                                     bool with_secrets) {
    telemetry::Span span(telemetry::Level::Debug, kTarget, "Insert transfer into the database",
                         {telemetry::field("transfer_id", transfer.id)});
    auto entered = span.enter();
    // Serialised before a connection is asked for, so the connection is not held during that work.
    std::string text = transfer.to_persisted_json();
    auto written = stores.pool->with_connection([&](db::Connection& c) {
        return c.execute(kUpsertSql, db::Params{transfer.id, std::move(text)});
    });
    if (!written) {
        auto error = written.error().to_error();
        OV_ERROR(kTarget, "", telemetry::display("error", error.display()));
        return std::unexpected(std::move(error));
    }
    if (with_secrets) save_secrets(stores, transfer);
    return {};
}

void save_secrets(const Stores& stores, const TransferProperties& transfer) {
    if (!stores.keychain_access) return;
    struct Entry {
        std::string id;
        // Points into the caller's transfer, which must outlive the table; the secret itself is
        // not copied into it.
        const std::optional<SecretText>* value;
        std::string_view failure;
    };
    const Entry entries[] = {
        {secrets::transfer_host_password_id(transfer.id), &transfer.secrets.remote_password,
         "Failed to save transfer password"},
        {secrets::transfer_token_id(transfer.id), &transfer.secrets.token, "Failed to save transfer token"},
        {secrets::transfer_ear_password_id(transfer.id), &transfer.secrets.content_protection_password,
         "Failed to save transfer EAR password"},
    };
    // Only the secrets the transfer holds are written: one it lacks may have failed to read at load, and
    // its entry stays until the transfer is removed. A failed secret is logged; the row is saved all the same.
    for (const auto& e : entries) {
        if (!*e.value) continue;
        auto r = secrets::set_secret_blocking(stores.secrets, e.id, (*e.value)->expose());
        if (!r) {
            const foundation::Error failed(std::string(e.failure), foundation::Error(r.error().display()));
            OV_ERROR(kTarget, fmt::format("Failed to save transfer secrets: {}", failed.alternate()));
            // The first failure ends the loop, so the entries after it in the table are not tried
            // in this call.
            break;
        }
    }
}

// With three transfers of which the second cannot be written, the transaction is rolled back, all
// three are saved singly, and the result is success, error, success. A single transfer skips the
// transaction, and an empty list returns an empty result without touching the database.
std::vector<std::expected<void, foundation::Error>> save_transfers(const Stores& stores, const std::vector<RowToSave>& transfers) {
    std::vector<std::expected<void, foundation::Error>> out;
    out.reserve(transfers.size());
    if (transfers.size() > 1) {
        telemetry::Span span(telemetry::Level::Debug, kTarget, "Insert transfers into the database",
                             {telemetry::field("count", transfers.size())});
        auto entered = span.enter();
        std::vector<std::string> texts;
        texts.reserve(transfers.size());
        for (const auto& t : transfers) texts.push_back(t.transfer->to_persisted_json());
        // BEGIN, the rows and COMMIT must run on the same connection, hence one callback for the
        // whole batch.
        auto written = stores.pool->with_connection([&](db::Connection& c) -> std::expected<void, db::Error> {
            // IMMEDIATE takes SQLite's write lock at once, so a competing writer shows up here and
            // not midway through the rows.
            if (auto begun = c.execute_script("BEGIN IMMEDIATE;"); !begun) return std::unexpected(begun.error());
            for (std::size_t i = 0; i < transfers.size(); ++i) {
                // The text is moved out, which leaves texts unusable after a failure; the
                // one-by-one path serialises each record again in save_transfer.
                auto row = c.execute(kUpsertSql, db::Params{transfers[i].transfer->id, std::move(texts[i])});
                if (!row) {
                    (void)c.execute_script("ROLLBACK;");
                    return std::unexpected(row.error());
                }
            }
            // A failed COMMIT can leave the transaction open, so it is rolled back before the
            // connection is used for anything else.
            if (auto committed = c.execute_script("COMMIT;"); !committed) {
                (void)c.execute_script("ROLLBACK;");
                return std::unexpected(committed.error());
            }
            return {};
        });
        if (written) {
            // Secrets are written only once the rows are committed, so a rolled-back batch has
            // stored none. Their failures do not show in the results.
            for (const auto& t : transfers) {
                if (t.with_secrets) save_secrets(stores, *t.transfer);
                out.emplace_back();
            }
            return out;
        }
        OV_WARN(kTarget, fmt::format("Failed to insert transfers into the database together, one by one now: {}",
                                     written.error().display()));
    }
    for (const auto& t : transfers) out.push_back(save_transfer(stores, *t.transfer, t.with_secrets));
    return out;
}

// If the row cannot be deleted the function returns early and the secrets stay, so a row that is
// still there does not lose its credentials.
std::expected<void, db::Error> remove_transfer(const Stores& stores, std::string_view id) {
    telemetry::Span span(telemetry::Level::Info, kTarget, "Remove transfer from the database");
    auto entered = span.enter();
    const std::string key(id);
    auto deleted = stores.pool->with_connection([&](db::Connection& c) { return c.execute(kDeleteSql, db::Params{key}); });
    if (!deleted) {
        OV_ERROR(kTarget, "", telemetry::display("error", deleted.error().display()));
        return std::unexpected(deleted.error());
    }
    const std::pair<std::string, std::string_view> entries[] = {
        {secrets::transfer_host_password_id(key), "Failed to remove transfer password: {}"},
        {secrets::transfer_token_id(key), "Failed to remove transfer token: {}"},
        {secrets::transfer_ear_password_id(key), "Failed to remove transfer EAR password: {}"},
    };
    // Not gated by keychain_access, unlike reading and writing. Each entry is tried even when the
    // one before it failed.
    for (const auto& [entry, message] : entries) {
        auto r = secrets::remove_secret_blocking(stores.secrets, entry);
        // The message comes from the table at run time, so fmt::runtime is needed to get past
        // fmt's compile-time format check.
        if (!r) OV_ERROR(kTarget, fmt::format(fmt::runtime(message), r.error().display()));
    }
    return {};
}

}  // namespace transfer_manager::persistence
