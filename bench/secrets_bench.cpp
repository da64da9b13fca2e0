// set_secret + get_secret round trips on a real database file. The key comes from an in-memory
// credential entry unless OV_BENCH_SECRET_SERVICE is set, in which case the desktop's Secret
// Service is used (run the benchmark inside a session that has one).
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "core/executor.hpp"
#include "db/db.hpp"
#include "secrets/entries.hpp"
#include "secrets/libsecret_credential_entry.hpp"
#include "secrets/memory_credential_entry.hpp"
#include "secrets/provider.hpp"

namespace {

struct Setup {
    std::filesystem::path dir;
    db::Database database;
    secrets::SecretStore store;

    Setup() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ov-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir = tmpl;
        database = db::Database::open_blocking(dir);
        std::shared_ptr<secrets::CredentialEntry> entry;
        if (std::getenv("OV_BENCH_SECRET_SERVICE")) entry = secrets::make_key_credential_entry();
        else entry = std::make_shared<secrets::MemoryCredentialEntry>();
        auto created = secrets::GlobalCryptoProvider::create(entry);
        if (!created.settings.keychain_access) std::abort();
        store = secrets::SecretStore{database.pool(), created.provider.provider};
    }
    ~Setup() {
        database.close_blocking(false);
        std::filesystem::remove_all(dir);
    }
};

// The public asynchronous operations, awaited from a task on the shared runtime.
void BM_SetGetRoundTrip_Async(benchmark::State& state) {
    Setup s;
    core::executor::Runtime rt;
    auto guard = rt.enter();
    std::int64_t i = 0;
    for (auto _ : state) {
        const std::string id = "transfer_" + std::to_string(i++ % 64) + "_token";
        if (!core::executor::block_on(secrets::set_secret(s.store, id, "token value 0123456789"))) state.SkipWithError("set");
        auto v = core::executor::block_on(secrets::get_secret(s.store, id));
        if (!v || !*v) state.SkipWithError("get");
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetGetRoundTrip_Async)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same work on the calling thread (no hop to the blocking pool).
void BM_SetGetRoundTrip_Blocking(benchmark::State& state) {
    Setup s;
    std::int64_t i = 0;
    for (auto _ : state) {
        const std::string id = "transfer_" + std::to_string(i++ % 64) + "_token";
        if (!secrets::set_secret_blocking(s.store, id, "token value 0123456789")) state.SkipWithError("set");
        auto v = secrets::get_secret_blocking(s.store, id);
        if (!v || !*v) state.SkipWithError("get");
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetGetRoundTrip_Blocking)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Reference in the same run: the encryption and decryption alone, no database.
void BM_EncryptDecryptOnly(benchmark::State& state) {
    Setup s;
    for (auto _ : state) {
        auto e = s.store.provider->encrypt("token value 0123456789");
        auto d = s.store.provider->decrypt(*e);
        benchmark::DoNotOptimize(d);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncryptDecryptOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
