/*
 * Reads the two counters of one session from its SQL database file and reports them as a value or
 * an error. load_sync_stats builds the path and hands read_stats to the blocking pool, because
 * opening and querying a database would stall the executor. Once the job ends, the result is
 * logged through describe and returned unchanged. Every call opens and closes its own pool, so
 * calls share no state here.
 */
#include "sync/stats.hpp"

#include <fmt/format.h>

#include "db/pool.hpp"
#include "telemetry/telemetry.hpp"

namespace ov::sync {

namespace {

constexpr std::string_view kStatsTarget = "sync::stats_worker";

std::expected<SnapDbStats, foundation::Error> read_stats(const std::filesystem::path& file) {
    db::ConnectOptions connect;
    connect.filename = file.string();
    connect.read_only = true;
    connect.create_if_missing = false;
    db::PoolOptions options;
    options.max_connections = 1;
    options.acquire_timeout = std::chrono::seconds(2);
    auto pool = db::Pool::open(connect, options);
    if (!pool)
        return std::unexpected(
            foundation::Error(fmt::format("Failed to connect to snap.db[{}]", file.string()), pool.error().to_error()));
    auto row = (*pool)->with_connection([](db::Connection& c) -> std::expected<SnapDbStats, db::Error> {
        auto r = c.fetch_optional("SELECT path_synced, byte_synced FROM sync_snapmeta_table LIMIT 1");
        if (!r) return std::unexpected(r.error());
        // An empty table is an error, not a pair of zeros, so a caller can tell it from a session
        // that synced nothing.
        if (!*r)
            return std::unexpected(db::Error(db::Error::Kind::Database)
                                       .with("code", 0)
                                       .with("message", "no rows returned by a query that expected to return at least one row"));
        auto paths = (*r)->integer(0);
        if (!paths) return std::unexpected(paths.error());
        auto bytes = (*r)->integer(1);
        if (!bytes) return std::unexpected(bytes.error());
        return SnapDbStats{*paths, *bytes};
    });
    (*pool)->close();
    // Checked only after the pool is closed, so a failed query closes it too.
    if (!row) return std::unexpected(foundation::Error("Failed to get metadata from snap.db", row.error().to_error()));
    return *row;
}

std::string describe(const std::expected<SnapDbStats, foundation::Error>& r) {
    // Doubled braces are fmt escapes: counters 3 and 4096 give "Ok(SnapDbStats { path_synced: 3,
    // byte_synced: 4096 })".
    if (r) return fmt::format("Ok(SnapDbStats {{ path_synced: {}, byte_synced: {} }})", r->path_synced, r->byte_synced);
    return fmt::format("Err({})", r.error().display());
}

}  // namespace

core::executor::Task<std::expected<SnapDbStats, foundation::Error>> load_sync_stats(std::filesystem::path folder,
                                                                                    std::string name) {
    telemetry::Span span(telemetry::Level::Info, kStatsTarget, "Load sync stats");
    auto file = folder / name / "snap.db";
    auto job = [file] { return read_stats(file); };
    auto result = co_await core::executor::run_blocking(std::move(job));
    {
        // Entered only after the await, so the guard never lives across a suspension point.
        auto entered = span.enter();
        OV_INFO(kStatsTarget, "", telemetry::display("return", describe(result)));
    }
    co_return result;
}

}  // namespace ov::sync
