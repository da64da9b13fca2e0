// Run by hand: build/bench/bench_csear. Decrypting a 1 GiB envelope (in the page cache) with
// `decrypt_file_with_progress` against `openssl enc -d -aes-128-cfb` over the same file (CFB-128 is
// the standard mode nearest the envelope's chain: one AES encryption of the previous ciphertext block
// per 16 bytes) and, as the ceiling, `openssl speed -evp aes-128-ecb -bytes 65536`, all in one run.
// Goal: vs_openssl_enc >= 0.8 (best runs; vs_openssl_enc_mean compares the means). The envelope lives in a temporary folder removed at the end
// (ENVELOPE_MIB changes its size).
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "csear/decrypt.hpp"
#include "support/envelope_writer.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string hex(const csear::Block& b) {
    std::string out;
    for (auto c : b) out += fmt::format("{:02x}", c);
    return out;
}

// The envelope, written piece by piece, and read once so that every run finds it cached.
struct Fixture {
    fs::path dir;
    std::string input, output;
    std::uint64_t payload = 0;
    envelope::Spec spec;

    Fixture() {
        std::string tmpl = (fs::temp_directory_path() / "ov-bench-csear-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir = tmpl;
        input = (dir / "big.bin.orvane-env").string();
        output = (dir / "big.bin").string();
        const char* mib = std::getenv("ENVELOPE_MIB");
        payload = (mib ? std::strtoull(mib, nullptr, 10) : 1024) << 20;
        std::ofstream f(input, std::ios::binary);
        envelope::ChainEncryptor enc(spec.content_key, spec.initial_value);
        std::vector<std::uint8_t> plain(1 << 20), cipher(1 << 20);
        for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
        for (std::uint64_t at = 0; at < payload; at += plain.size()) {
            enc.encrypt(at, plain.data(), cipher.data(), plain.size());
            f.write(reinterpret_cast<const char*>(cipher.data()), static_cast<std::streamsize>(cipher.size()));
        }
        const auto tail = envelope::blobs(spec, payload);
        f.write(tail.data(), static_cast<std::streamsize>(tail.size()));
        f.close();
        warm(input);
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    static void warm(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::vector<char> buf(1 << 20);
        while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Runs a program (argument vector, no shell) with its standard output in `out`; its exit status.
int run(const std::vector<std::string>& argv, std::string* out = nullptr) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipefd[1], 1);
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipefd[1]);
    char buf[4096];
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;)
        if (out) out->append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double g_openssl_enc = 0;       // bytes per second, best run
double g_openssl_enc_mean = 0;  // bytes per second over all runs

void BM_openssl_speed_aes128_ecb(benchmark::State& state) {
    double rate = 0;
    for (auto _ : state) {
        std::string out;
        run({"openssl", "speed", "-evp", "aes-128-ecb", "-bytes", "65536", "-seconds", "3"}, &out);
        // The table's last line: "AES-128-ECB  <n>k" (thousands of bytes per second).
        const auto at = out.rfind("AES-128-ECB");
        if (at == std::string::npos) {
            state.SkipWithError("openssl speed gave no figure");
            return;
        }
        const std::string line = out.substr(at, out.find('\n', at) - at);
        const auto last = line.find_last_of(' ');
        rate = std::stod(line.substr(last + 1)) * 1000.0;
        state.SetIterationTime(3.0);
    }
    state.counters["GB_per_s"] = rate / 1e9;
}

void BM_openssl_enc_aes128_cfb(benchmark::State& state) {
    auto& f = fixture();
    const auto size = static_cast<double>(fs::file_size(f.input));
    double best = 0, total = 0;
    for (auto _ : state) {
        fs::remove(f.output);
        const auto start = Clock::now();
        const int rc = run({"openssl", "enc", "-d", "-aes-128-cfb", "-K", hex(f.spec.content_key), "-iv",
                            hex(f.spec.initial_value), "-in", f.input, "-out", f.output});
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        if (rc != 0) {
            state.SkipWithError("openssl enc failed");
            return;
        }
        state.SetIterationTime(s);
        best = std::max(best, size / s);
        total += s;
    }
    fs::remove(f.output);
    g_openssl_enc = best;
    g_openssl_enc_mean = size * static_cast<double>(state.iterations()) / total;
    state.counters["GB_per_s"] = best / 1e9;
    state.counters["GB_per_s_mean"] = g_openssl_enc_mean / 1e9;
}

void BM_decrypt_file_with_progress(benchmark::State& state) {
    auto& f = fixture();
    double best = 0, total = 0;
    for (auto _ : state) {
        fs::remove(f.output);
        const auto start = Clock::now();
        auto r = csear::decrypt_file_with_progress(f.input, f.output, f.spec.passphrase, nullptr);
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        if (!r || *r != f.payload) {
            state.SkipWithError(r ? "short output" : r.error().c_str());
            return;
        }
        state.SetIterationTime(s);
        best = std::max(best, static_cast<double>(f.payload) / s);
        total += s;
    }
    fs::remove(f.output);
    const double mean = static_cast<double>(f.payload) * static_cast<double>(state.iterations()) / total;
    state.counters["GB_per_s"] = best / 1e9;
    state.counters["GB_per_s_mean"] = mean / 1e9;
    // Best against best, and mean against mean.
    if (g_openssl_enc > 0) state.counters["vs_openssl_enc"] = best / g_openssl_enc;
    if (g_openssl_enc_mean > 0) state.counters["vs_openssl_enc_mean"] = mean / g_openssl_enc_mean;
}

BENCHMARK(BM_openssl_speed_aes128_ecb)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_openssl_enc_aes128_cfb)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decrypt_file_with_progress)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    fixture();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Static objects go after main: the temporary folder is removed then.
    return 0;
}
