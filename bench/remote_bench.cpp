// Listing a folder of 10,000 entries: DirqHost::ls on a fresh connection (connect, session start,
// listing, release) and on a warm one, against `ssh -i KEY -p PORT 127.0.0.1 ls -la DIR` and
// `sftp -b` of the same folder, sent to a second sshd with the same keys, no forced command and the
// internal sftp server. Goal: the fresh listing within 1.5 times the ssh reference.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>

#include "remote/remote.hpp"
#include "ssh_connection/host_keys.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

namespace {

// Times four ways of listing one folder, all against a single World that holds the folder, the
// keys and two local ssh servers. The DirqHost benchmarks use dirq_server and check the number of
// entries, while the ssh and sftp ones run the client programs against plain_server and check the
// exit status. World is built on the first call of world(), which each benchmark makes before its
// timed loop, so creating files and starting servers is not measured.
constexpr int kEntries = 10000;

// Accepts whatever host key is presented, so that connecting to the local test server does not
// depend on known host entries.
struct TrustAll : ssh_connection::HostKeyVerifier {
    std::expected<ssh_connection::HostKeyAccepted, ssh_connection::HostKeyRefusal> verify(const ssh_connection::HostKey&,
                                                                                          ssh_connection::CallStart) override {
        return ssh_connection::HostKeyAccepted{};
    }
};

struct World {
    // Members are built in declaration order: the paths and both servers depend on dir and keys,
    // which must stay above them. Destruction runs in reverse, so the servers go before their
    // directory.
    testutil::TempDir dir;
    std::filesystem::path folder = dir.path() / "big";
    testutil::SshKeys keys{dir.path() / "keys"};
    testutil::Sshd dirq_server{dir.path() / "dirq-sshd", keys, testutil::SshdOptions{DIRQ_STANDIN, false}};
    testutil::Sshd plain_server{dir.path() / "plain-sshd", keys, testutil::SshdOptions{std::nullopt, true}};
    std::filesystem::path batch = dir.path() / "sftp-batch";

    World() {
        std::filesystem::create_directories(folder);
        // Each stream is a temporary that closes at the end of its statement, so the file is
        // complete before a listing starts.
        for (int i = 0; i < kEntries; ++i) std::ofstream(folder / ("entry-" + std::to_string(i) + ".dat")) << i;
        std::ofstream(batch) << "ls -la " << folder.string() << "\n";
        // Has to be installed before the first DirqHost connection, which needs its verdict on the
        // host key.
        ssh_connection::set_host_key_verifier(std::make_shared<TrustAll>());
    }
    remote::DirqHost host() const {
        return remote::DirqHost("127.0.0.1", testutil::Sshd::user(), std::nullopt, keys.client_key, dirq_server.port());
    }
    std::vector<std::string> ssh_options() const {
        // BatchMode makes a login problem fail at once instead of waiting for a password. The port
        // is left out because ssh takes it as -p and sftp as -P.
        return {"-i", keys.client_key.string(), "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                "-o", "BatchMode=yes", "-o", "LogLevel=ERROR"};
    }
};

World& world() {
    static World w;
    return w;
}

void BM_DirqHostLsFresh(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        // Created inside the loop, so connecting and, at the end of the iteration, releasing the
        // host are part of the measured time.
        auto h = w.host();
        auto r = h.ls(w.folder);
        // Exactly the 10,000 files must come back. Entries for "." or ".." would count as a
        // failure.
        if (!r || r->size() != kEntries) state.SkipWithError("listing failed");
    }
}
// A fixed count of 20 keeps the library from rerunning the function with growing iteration counts
// to find one.
BENCHMARK(BM_DirqHostLsFresh)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_DirqHostLsWarm(benchmark::State& state) {
    auto& w = world();
    auto h = w.host();
    // This untimed listing opens the connection that the timed ones reuse.
    if (!h.ls(w.folder)) state.SkipWithError("connection failed");
    for (auto _ : state) {
        auto r = h.ls(w.folder);
        if (!r || r->size() != kEntries) state.SkipWithError("listing failed");
    }
}
BENCHMARK(BM_DirqHostLsWarm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_SshLsLa(benchmark::State& state) {
    auto& w = world();
    std::vector<std::string> args = {"ssh"};
    for (auto& o : w.ssh_options()) args.push_back(o);
    const std::string port = std::to_string(w.plain_server.port());
    for (std::string a : {"-p", port.c_str(), "127.0.0.1", "ls", "-la"}) args.push_back(a);
    args.push_back(w.folder.string());
    // Each iteration starts a new process, so program start, connection and login are measured
    // along with the listing.
    for (auto _ : state)
        if (testutil::run_program(args) != 0) state.SkipWithError("ssh failed");
}
BENCHMARK(BM_SshLsLa)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_SftpBatchLs(benchmark::State& state) {
    auto& w = world();
    // With -b, sftp reads its commands from the file World wrote and exits with an error if the
    // listing fails, which the status check below relies on.
    std::vector<std::string> args = {"sftp", "-b", w.batch.string()};
    for (auto& o : w.ssh_options()) args.push_back(o);
    const std::string port = std::to_string(w.plain_server.port());
    for (std::string a : {"-P", port.c_str(), "127.0.0.1"}) args.push_back(a);
    for (auto _ : state)
        if (testutil::run_program(args) != 0) state.SkipWithError("sftp failed");
}
BENCHMARK(BM_SftpBatchLs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
