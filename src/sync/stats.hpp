#pragma once
// A finished session's counters, read from the sync engine's snapshot database
// "<folder>/<session name>/snap.db" (read-only; the file is never created or changed).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/executor.hpp"
#include "foundation/error.hpp"

namespace ov::sync {

struct SnapDbStats {
    std::int64_t path_synced = 0;
    std::int64_t byte_synced = 0;
    friend bool operator==(const SnapDbStats&, const SnapDbStats&) = default;
};

// "Failed to connect to snap.db[{path}]" or "Failed to get metadata from snap.db", each with the
// database's error as its cause. Runs on the blocking pool.
core::executor::Task<std::expected<SnapDbStats, foundation::Error>> load_sync_stats(std::filesystem::path folder,
                                                                                    std::string name);

}  // namespace ov::sync
