#pragma once
// Transfers written straight into the program's database file while it is stopped: the many stored
// transfers of a long-used installation, which a person never creates in the window one by one.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/uuid.hpp"
#include "transfer_exports/transfer_properties.hpp"

namespace e2e {

// The i-th stored transfer: uploads and downloads in turn, completed, queued, failed and stopped in turn,
// one second older each.
inline transfer_exports::TransferProperties stored_transfer(std::size_t i) {
    namespace te = transfer_exports;
    const nlohmann::json spec = {{"direction", i % 2 == 0 ? "send" : "receive"},
                                 {"paths", nlohmann::json::array({{{"source", fmt::format("/data/dir/{}/file.bin", i)},
                                                                   {"destination", fmt::format("in/file-{}.bin", i)}}})},
                                 {"remote_host", "localhost"},
                                 {"remote_user", "user"}};
    te::TransferProperties t;
    t.id = foundation::Uuid::new_v4().to_string();
    t.app_id = "bench";
    t.destination_root = "/home/user/Downloads";
    t.input_spec = *te::TransferSpec::from_value(spec);
    static constexpr te::TransferStatus kinds[] = {te::TransferStatus::Completed, te::TransferStatus::Queued,
                                                   te::TransferStatus::Failed, te::TransferStatus::Cancelled};
    t.status = kinds[i % 4];
    if (t.status == te::TransferStatus::Failed) t.set_error("Connection lost", "E42");
    t.add_time_usec = te::now_usec_millis() - static_cast<std::int64_t>(i) * 1'000'000;
    t.bytes_expected = std::int64_t{1} << 30;
    t.bytes_written = static_cast<std::int64_t>(i) << 10;
    t.progress = 0.5;
    return t;
}

// A completed upload of `files` small files of one folder, every file's record kept (finished, 1 KiB
// each): what a large upload leaves behind, listed in its details panel page by page.
inline transfer_exports::TransferProperties finished_upload(std::size_t files) {
    namespace te = transfer_exports;
    const nlohmann::json spec = {{"direction", "send"},
                                 {"paths", nlohmann::json::array({{{"source", "/data/many"}, {"destination", "many"}}})},
                                 {"remote_host", "localhost"},
                                 {"remote_user", "user"},
                                 {"title", fmt::format("{} files", files)}};
    te::TransferProperties t;
    t.id = foundation::Uuid::new_v4().to_string();
    t.app_id = "bench";
    t.destination_root = "/home/user/Uploads";
    t.input_spec = *te::TransferSpec::from_value(spec);
    t.status = te::TransferStatus::Completed;
    t.add_time_usec = te::now_usec_millis();
    t.end_time_usec = t.add_time_usec + 60'000'000;
    for (std::size_t i = 0; i < files; ++i) {
        te::FileStat f;
        f.file = fmt::format("/data/many/f{:06}.txt", i);
        f.bytes_written = f.bytes_expected = 1024;
        f.elapsed_usec = 1000;
        f.status = te::FileStatus::Finished;
        t.file_stats.insert(f.file, f);
    }
    const auto n = static_cast<std::int64_t>(files);
    t.file_counts = {.attempted = n, .completed = n};
    t.bytes_expected = t.bytes_written = n * 1024;
    t.progress = 1;
    return t;
}

// Writes `count` stored transfers into the database file `db` (made by a first run of the program),
// and `more` after them.
inline bool seed_transfers(const std::filesystem::path& db, std::size_t count,
                           const std::vector<transfer_exports::TransferProperties>& more = {}) {
    sqlite3* c = nullptr;
    if (sqlite3_open(db.c_str(), &c) != SQLITE_OK) return false;
    bool ok = sqlite3_exec(c, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt* insert = nullptr;
    ok = ok && sqlite3_prepare_v2(c, "INSERT INTO transfers (id, properties) VALUES (?, ?)", -1, &insert, nullptr) == SQLITE_OK;
    for (std::size_t i = 0; ok && i < count + more.size(); ++i) {
        const auto t = i < count ? stored_transfer(i) : more[i - count];
        const std::string text = t.to_persisted_json();
        sqlite3_bind_text(insert, 1, t.id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, text.c_str(), -1, SQLITE_TRANSIENT);
        ok = sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    ok = ok && sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(c);
    return ok;
}

}  // namespace e2e
