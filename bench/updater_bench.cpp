// Download and verification of a 100 MiB release signed by the minisign tool, served over HTTPS by
// the test server: updater::download_release (libcurl, hashing while receiving, libsodium) against
// `curl --cacert CA -o FILE URL` followed by `minisign -V` of that file. Goal: within 1.5 times the
// reference.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "foundation/base64.hpp"
#include "http_client/http_client.hpp"
#include "support/http_stub.hpp"
#include "updater/updater.hpp"
#include "../tests/updater/support.hpp"

namespace {

constexpr std::size_t kSize = 100 * 1024 * 1024;

// Member order matters: `file`, `ca` and `key` are built from `dir`, and `stub` takes the address
// of `ca`. Destruction runs in reverse, so the server goes before the certificates and the folder.
struct World {
    World() {
        ::setenv("OV_SOURCE_DIR", OV_SOURCE_DIR_TEXT, 0);
        std::string data(kSize, '\0');
        std::mt19937_64 rng(7);
        // The fixed seed gives the same bytes on every run. The size is a multiple of 8 (104857600
        // / 8 = 13107200 steps), so no tail stays zero.
        for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
            auto v = rng();
            std::memcpy(data.data() + i, &v, 8);
        }
        // Must follow the random fill, which would overwrite it. The literal is split because `E`
        // is a hex digit and would be read as part of the `\x7f` escape.
        std::memcpy(data.data(), "\x7f" "ELF", 4);
        // The temporary stream closes at the end of this statement, so the file is complete on
        // disk before it is signed.
        std::ofstream(file, std::ios::binary) << data;
        signature = key.sign(file);
        stub.route("/release.AppImage", {.body_file = file});
    }
    testutil::TempDir dir;
    std::filesystem::path file = dir.path() / "release.AppImage";
    testutil::TestCa ca{dir.path() / "ca"};
    testutil::MinisignKey key{dir.path() / "key"};
    testutil::HttpStub stub{&ca};
    std::string signature;
};

World& world() {
    // Built on the first call and shared by both benchmarks, which call it before their timed
    // loops, so setup is not measured.
    static World w;
    return w;
}

void BM_UpdaterDownloadAndVerify(benchmark::State& state) {
    auto& w = world();
    core::executor::Runtime rt({.worker_threads = 2, .blocking_threads = 4});
    auto guard = rt.enter();
    auto client = std::make_shared<http_client::LoggingHttpClient>("bench", http_client::TestTransport{.ca_file = w.ca.ca()});
    updater::PendingUpdate pending;
    pending.download_url = w.stub.origin() + "/release.AppImage";
    pending.signature = foundation::base64::encode(w.signature);
    pending.public_key = w.key.public_key_b64();
    for (auto _ : state) {
        auto r = core::executor::block_on(updater::download_release(client, pending));
        if (!r || r->size() != kSize) state.SkipWithError("download failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
// Wall time is what counts: the calling thread's processor time would miss work done on the
// runtime's threads.
BENCHMARK(BM_UpdaterDownloadAndVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_CurlThenMinisign(benchmark::State& state) {
    auto& w = world();
    const auto out = w.dir.path() / "curl.AppImage";
    const auto sig = w.dir.path() / "curl.AppImage.minisig";
    std::ofstream(sig) << w.signature;
    const std::string url = w.stub.origin() + "/release.AppImage";
    for (auto _ : state) {
        if (testutil::run_program({"curl", "-sS", "--cacert", w.ca.ca().string(), "-o", out.string(), url}) != 0)
            state.SkipWithError("curl failed");
        if (testutil::run_program({"minisign", "-V", "-q", "-p", w.key.pub().string(), "-m", out.string(), "-x", sig.string()}) != 0)
            state.SkipWithError("minisign failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
// Real time again, since curl and minisign work outside this thread.
BENCHMARK(BM_CurlThenMinisign)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
