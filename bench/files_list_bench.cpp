// get_files_list through the dispatcher: the first and a middle 1000-entry page of a transfer of
// 100,000 files against the first page of a transfer of 1,000 files, in the same run; and, for
// scale, the same page cut from a copy of the whole 100,000-file record.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "commands/dispatcher.hpp"
#include "core/app_state.hpp"
#include "desktop/headless_platform.hpp"
#include "transfer_manager/transfer_manager.hpp"
#include "transfer_manager/view.hpp"

namespace {

std::string transfer_id(std::size_t files) { return "files-" + std::to_string(files); }

struct Setup {
    core::executor::Runtime runtime{{.worker_threads = 2}};
    core::executor::Runtime::EnterGuard guard{runtime.enter()};
    std::shared_ptr<core::AppState> app;

    Setup() {
        app = core::AppState::create(std::make_shared<desktop::HeadlessPlatform>(), nullptr);
        // The list only: no database, no daemon.
        auto manager = std::make_shared<transfer_manager::TransferManager>(app, 2);
        app->insert_global<transfer_manager::TransferManager>(manager);
        for (std::size_t files : {std::size_t{1000}, std::size_t{100000}}) {
            transfer_exports::TransferProperties t;
            t.id = transfer_id(files);
            t.status = transfer_exports::TransferStatus::Running;
            for (std::size_t i = 0; i < files; ++i) {
                transfer_exports::FileStat f;
                f.file = "/home/user/Documents/project/folder-" + std::to_string(i / 100) + "/file-" + std::to_string(i) + ".dat";
                f.dral_file_id = std::to_string(i);
                f.bytes_written = static_cast<std::int64_t>(i) * 1000;
                f.bytes_expected = 1000000;
                f.elapsed_usec = 12345;
                t.file_stats.insert(f.file, f);
            }
            manager->store_transfer(std::move(t));
        }
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void page(benchmark::State& state, std::size_t files, std::uint64_t offset) {
    auto& s = setup();
    const nlohmann::json args{{"transferId", transfer_id(files)}, {"pagination", {{"limit", 1000}, {"offset", offset}}}};
    commands::Answer answer;
    for (auto _ : state) {
        answer = core::executor::block_on(commands::call(s.app, "get_files_list", args));
        benchmark::DoNotOptimize(answer);
    }
    if (!answer.ok) state.SkipWithError("get_files_list failed");
    state.counters["bytes"] = static_cast<double>(answer.json.size());
}

// Reference: the same page made from a copy of the whole record, as a plain lookup would hand it out.
void BM_WholeRecordCopyPage_100000Files(benchmark::State& state) {
    auto& s = setup();
    auto manager = transfer_manager::TransferManager::global(*s.app);
    for (auto _ : state) {
        auto copy = manager->get_transfer(transfer_id(100000));
        auto text = transfer_manager::serialize_files_page(transfer_manager::files_page(copy->file_stats, 1000, 0));
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_WholeRecordCopyPage_100000Files);

void BM_FilesListPage_1000Files(benchmark::State& state) { page(state, 1000, 0); }
void BM_FilesListPage_100000Files(benchmark::State& state) { page(state, 100000, 0); }
void BM_FilesListPage_100000Files_Middle(benchmark::State& state) { page(state, 100000, 50000); }
BENCHMARK(BM_FilesListPage_1000Files);
BENCHMARK(BM_FilesListPage_100000Files);
BENCHMARK(BM_FilesListPage_100000Files_Middle);

}  // namespace

BENCHMARK_MAIN();
