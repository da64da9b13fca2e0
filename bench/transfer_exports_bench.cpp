// Reading and writing a typical transfer specification, and the obfuscation walk over a generated
// tree of 100,000 files measured against find(1) on the same tree in the same run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "transfer_exports/obfuscation.hpp"
#include "transfer_exports/transfer_spec.hpp"

namespace fs = std::filesystem;
namespace te = transfer_exports;

namespace {

constexpr std::string_view kTypicalSpec =
    R"({"direction":"send","paths":[{"source":"/home/u/Documents/report.pdf"},)"
    R"({"source":"/home/u/Pictures/holiday","destination":"/incoming/holiday"},)"
    R"({"source":"/home/u/data.csv","destination":"/incoming/data.csv"}],)"
    R"("remote_host":"transfer.example.com","remote_user":"xfer","cipher":"aes-128",)"
    R"("content_protection":"encrypt","content_protection_password":"s3cret","create_dir":true,)"
    R"("destination_root":"/incoming","dral_port":33001,"http_fallback":true,"http_fallback_port":8443,)"
    R"("lock_target_rate_kbps":false,"multi_session":3,"multi_session_threshold":100000000,)"
    R"("obfuscate_file_names":false,"overwrite":"diff","precalculate_job_size":true,)"
    R"("rate_policy":"fair","resume_policy":"sparse_checksum","ssh_port":33001,)"
    R"("tags":{"orvane":{"xfer_id":"6f1c2f3a-3a7b-4a57-9f7e-2a3c5d0e1b44","app":"web"},"job":42},)"
    R"("target_rate_cap_kbps":100000,"target_rate_kbps":50000,"title":"Quarterly upload",)"
    R"("token":"Bearer eyJhbGciOiJIUzI1NiJ9.e30.abc"})";

void BM_DeserializeSerialize(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto spec = te::TransferSpec::deserialize(kTypicalSpec);
        if (!spec) {
            state.SkipWithError("typical specification did not read");
            return;
        }
        std::string out = spec->serialize();
        // Only the written text is counted, so the reported bytes per second refer to output size,
        // not to input plus output.
        bytes += out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_DeserializeSerialize);

// 100 folders x 10 sub-folders x 100 files = 100,000 files, made once per run.
class Tree {
public:
    // The files are created empty, since only names and folders matter here. The process id and a
    // random number keep the root distinct from that of another run.
    Tree() {
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("ov_bench_tree_" + std::to_string(::getpid()) + "_" + std::to_string(rd()));
        for (int a = 0; a < 100; ++a) {
            for (int b = 0; b < 10; ++b) {
                const fs::path dir = root_ / ("album." + std::to_string(a)) / ("part " + std::to_string(b));
                fs::create_directories(dir);
                for (int f = 0; f < 100; ++f) {
                    const fs::path p = dir / ("photo_" + std::to_string(f) + ".jpg");
                    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
                    if (fd >= 0) ::close(fd);
                }
            }
        }
    }
    // The error code overload keeps a failed removal from throwing out of the destructor.
    ~Tree() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

// Built on the first call and removed at program exit, so a run filtered to the specification
// benchmark never creates the files.
const Tree& tree() {
    static Tree t;
    return t;
}

void BM_ObfuscationWalk(benchmark::State& state) {
    const fs::path root = tree().root();
    std::size_t files = 0;
    for (auto _ : state) {
        // A new specification is needed in each iteration, because the walk works on it in place:
        // it starts with the root as its single path, and the count below is taken from the same
        // list afterwards.
        te::TransferSpec spec;
        spec.direction = te::Direction::Send;
        spec.obfuscate_file_names = true;
        spec.paths = {{root.string(), std::nullopt}};
        if (!te::obfuscate_destination_paths(spec)) {
            state.SkipWithError("walk failed");
            return;
        }
        files = spec.paths.size();
        benchmark::DoNotOptimize(spec);
    }
    state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_ObfuscationWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindSameTree(benchmark::State& state) {
    // The quotes keep a temporary path with spaces as one argument. Output is discarded, so no
    // terminal slows the listing.
    const std::string command = "find '" + tree().root().string() + "' -type f -print > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("find failed");
            return;
        }
    }
}
// Real time is essential here: find runs in a child process, whose work wouldn't show in this
// process's CPU time.
BENCHMARK(BM_FindSameTree)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
