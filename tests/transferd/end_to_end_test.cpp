/*
 * Runs transfers against a real daemon process and checks both the files that arrive and the
 * stream of messages the monitor delivers. A test builds a JSON spec carrying an id, sends it with
 * the start request, then reads the monitor stream for that id to its end inside one coroutine
 * that `run` drives to completion. The checks then work on the collected messages, mostly by the
 * numeric `transfer_event` and `status` values, and on the files under the two sides' folders. The
 * fixture points the daemon's remote root at a temporary folder before launching it, so "remote"
 * files can be prepared and compared directly on disk.
 */
#include <set>

#include <fmt/format.h>

#include "support.hpp"
#include "transferd/requests.hpp"

using namespace tsupport;
using transferd::TransferD;
namespace msg = transferd::msg;

namespace {

// The id is placed only under `tags.orvane.xfer_id`; the monitor, stop and modify requests later
// name the transfer by that same id. Two transfers on one daemon therefore need different ids.
// `paths` is an array of objects with a `source` and an optional `destination`, and tests add
// further keys such as `destination_root` to the returned object.
json spec_for(const std::string& id, const std::string& direction, json paths, const std::string& host = "localhost") {
    return json{{"direction", direction},
                {"paths", std::move(paths)},
                {"remote_host", host},
                {"remote_user", "user"},
                {"tags", {{"orvane", {{"xfer_id", id}}}}}};
}

// Every message of one transfer's monitor stream, up to its end.
core::executor::Task<std::vector<msg::TransferResponse>> follow(transferd::TransferServiceClient client, std::string id) {
    // Whatever was collected before a failure is returned, possibly nothing, so callers check for
    // an empty vector before they use `front()` or `back()`.
    std::vector<msg::TransferResponse> out;
    auto stream = co_await client.monitor_transfers(transferd::monitor_request(id));
    EXPECT_TRUE(stream.has_value());
    if (!stream) co_return out;
    for (;;) {
        auto item = co_await stream->next();
        // Two layers are unwrapped here: an empty item is the normal end of the stream, while an
        // item holding an error is a failed call and also fails the test.
        if (!item) break;
        EXPECT_TRUE(item->has_value()) << item->error().display();
        if (!item->has_value()) break;
        out.push_back(std::move(**item));
    }
    co_return out;
}

// The open check comes first in the condition, so `fs::file_size`, which throws for a missing
// file, is not reached when either file could not be opened. A missing copy thus gives false
// instead of an exception.
bool same_bytes(const fs::path& a, const fs::path& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb || fs::file_size(a) != fs::file_size(b)) return false;
    std::vector<char> ba(1 << 20), bb(1 << 20);
    // Compares in blocks of 1 MiB. A short last read puts the stream in a failed state but
    // `gcount` still tells how much arrived, so the tail is compared before the loop ends. For a
    // 100 MiB file there are 100 full reads and then one of 0 bytes, which compares as equal and
    // ends the loop.
    while (fa && fb) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(fa.gcount())) != 0)
            return false;
    }
    return true;
}

std::vector<int> events(const std::vector<msg::TransferResponse>& ms) {
    std::vector<int> out;
    for (const auto& m : ms) out.push_back(m.transfer_event);
    return out;
}

bool has_event(const std::vector<msg::TransferResponse>& ms, int e) {
    auto ev = events(ms);
    return std::find(ev.begin(), ev.end(), e) != ev.end();
}

// Gives each test its own daemon, remote root, log folder and configuration folder, all inside one
// temporary folder. `SetUp` must set the environment before it starts the daemon, and a test can
// call `client()` at once because `SetUp` has already waited for the port.
class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        remote_ = dir_ / "remote";
        fs::create_directories(remote_);
        // A child process receives its environment when it is launched, so these guards have to be
        // in place before `start`; setting the remote root later would not reach the daemon.
        env_remote_.emplace("TRANSFERD_REMOTE_ROOT", remote_.string());
        env_scenario_.emplace("TRANSFERD_SCENARIO", std::nullopt);
        env_port_.emplace("ORVANE_TRANSFERD_PORT", std::nullopt);
        auto g = runtime().enter();
        // The settings are, in order, the log level, the log folder, the daemon's executable and
        // the folder under which its configuration file is written.
        launcher_ = TransferD::start({"info", dir_ / "logs", default_standin(), dir_ / "run"});
        ASSERT_EQ(launcher_->state(), TransferD::State::Running);
        // `Running` says that the process was launched, not that it listens yet. Without this wait
        // the first request of a test could come before the port is open.
        ASSERT_TRUE(wait_for_port(launcher_->config().port));
    }
    void TearDown() override {
        // GoogleTest calls `TearDown` even after a fatal failure in `SetUp`, so the launcher may
        // still be null here.
        if (launcher_) launcher_->shutdown();
    }
    // The daemon as the build places it beside the program.
    static fs::path default_standin() {
        const char* bin = std::getenv("OV_BINARY_DIR");
        fs::path placed = fs::path(bin ? bin : "") / "src/app/transferd/sbin/transferd";
        return bin && fs::exists(placed) ? placed : fs::path(TRANSFERD_STANDIN);
    }
    transferd::TransferServiceClient client() { return transferd::transferd_client(*launcher_); }

    // Members are destroyed in reverse order, so the launcher goes first, then the environment
    // guards, and the temporary folder last, once nothing declared after it needs its files.
    TempDir dir_;
    fs::path remote_;
    std::optional<EnvGuard> env_remote_, env_scenario_, env_port_;
    std::shared_ptr<TransferD> launcher_;
};

}  // namespace

TEST_F(EndToEnd, UploadOf100MiB) {
    auto local = dir_ / "local" / "big.bin";
    make_file(local, 100u << 20, 7);
    auto spec = spec_for("up-1", "send", json::array({{{"source", local.string()}, {"destination", "in/big.bin"}}}));
    // The coroutine reaches its captures through the closure, which is a temporary that lives
    // until the end of this full expression. That is enough because `run` returns the finished
    // result within the same expression; storing the task and running it in a later statement
    // would leave the captures dangling.
    auto messages = run([&]() -> core::executor::Task<std::vector<msg::TransferResponse>> {
        auto started = co_await transferd::request_start(client(), spec.dump(), {});
        EXPECT_TRUE(started.has_value());
        co_return co_await follow(client(), "up-1");
    }());
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(same_bytes(local, remote_ / "in" / "big.bin"));
    // Queued first, then the session, its scan, the file, and the final status last.
    EXPECT_EQ(messages.front().status, 1);
    // Checks presence and not order. The loop names the missing event number in the failure text.
    for (int e : {1, 10, 6, 8, 7, 2}) EXPECT_TRUE(has_event(messages, e)) << e;
    const auto& last = messages.back();
    EXPECT_EQ(last.status, 3);
    EXPECT_EQ(last.transfer_id, "up-1");
    ASSERT_TRUE(last.transfer_info.has_value());
    // 100u << 20 is 104857600, the exact size given to `make_file`, so a file cut short or counted
    // twice would show here.
    EXPECT_EQ(last.transfer_info->bytes_written, 100u << 20);
    EXPECT_GT(last.transfer_info->end_time_usec, 0u);
    for (const auto& m : messages) {
        if (m.transfer_event == 10) {
            ASSERT_TRUE(m.session_info.has_value());
            EXPECT_EQ(m.session_info->pre_transfer_bytes, 100u << 20);
        }
    }
    // Status 3 must belong to the last message alone. Writing the bound as `i + 1 < size` compares
    // neighbours without a subtraction that could wrap for an unsigned size.
    for (std::size_t i = 0; i + 1 < messages.size(); ++i) EXPECT_NE(messages[i].status, 3);
}

TEST_F(EndToEnd, DownloadOfAFolderTree) {
    make_file(remote_ / "tree" / "a.txt", 1000, 1);
    make_file(remote_ / "tree" / "sub" / "b.bin", 3u << 20, 2);
    make_file(remote_ / "tree" / "sub" / "deeper" / "c.txt", 10, 3);
    fs::create_directories(remote_ / "tree" / "empty");
    auto target = dir_ / "downloads";
    fs::create_directories(target);
    // The source is relative to the daemon's remote root, and its last name is kept at the target:
    // `tree/sub/b.bin` arrives as `downloads/tree/sub/b.bin`.
    auto spec = spec_for("down-1", "receive", json::array({{{"source", "tree"}}}));
    // For a download this root is a folder on the local side. For an upload the same key is taken
    // below the remote root, as the resumption test does with "in".
    spec["destination_root"] = target.string();
    auto messages = run([&]() -> core::executor::Task<std::vector<msg::TransferResponse>> {
        auto started = co_await transferd::request_start(client(), spec.dump(), {});
        EXPECT_TRUE(started.has_value());
        co_return co_await follow(client(), "down-1");
    }());
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().status, 3);
    for (const char* f : {"a.txt", "sub/b.bin", "sub/deeper/c.txt"})
        EXPECT_TRUE(same_bytes(remote_ / "tree" / f, target / "tree" / f)) << f;
    EXPECT_TRUE(fs::is_directory(target / "tree" / "empty"));
    int finished = 0;
    for (const auto& m : messages)
        if (m.transfer_event == 8 && m.file_info && m.file_info->status == "finished") ++finished;
    // The tree has three files and one empty folder. The folder must be created, but it must not
    // add a fourth finished message.
    EXPECT_EQ(finished, 3);
    // The last file-count message counts all three.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
        if (it->transfer_event == 7) {
            EXPECT_EQ(it->session_info->arg_transfers_passed, 3u);
            break;
        }
}

// A transfer's files are reported by their paths on this machine: an upload's by the local sources it
// read, a download's by the copies it wrote (never by the server's paths). Each file, however small
// and fast, gets a progress message before its outcome, also when it is empty.
TEST_F(EndToEnd, FilesAreReportedByTheirLocalPathsWithProgressBeforeTheirOutcome) {
    make_file(remote_ / "box" / "a.txt", 300, 1);
    make_file(remote_ / "box" / "sub" / "b.txt", 20, 2);
    make_file(remote_ / "box" / "sub" / "empty.txt", 0, 3);
    make_file(remote_ / "single.bin", 4000, 4);
    const auto downloads = dir_ / "downloads";
    fs::create_directories(downloads);
    const auto local = dir_ / "local" / "up";
    make_file(local / "c.txt", 10, 5);
    make_file(local / "deep" / "d.txt", 0, 6);
    make_file(dir_ / "local" / "e.bin", 5000, 7);

    struct Case {
        std::string id;
        json spec;
        std::set<std::string> paths;  // what the files must be reported as
    };
    // The leading slash of "/single.bin" still means the remote root, and the file lands directly
    // in the download folder. In the upload the folder's files keep their source paths in the
    // messages although they are stored under "up", and `e.bin`, which has no destination, is
    // stored under its own name.
    Case cases[] = {
        {"paths-down", spec_for("paths-down", "receive", json::array({{{"source", "box"}}, {{"source", "/single.bin"}}})),
         {(downloads / "box" / "a.txt").string(), (downloads / "box" / "sub" / "b.txt").string(),
          (downloads / "box" / "sub" / "empty.txt").string(), (downloads / "single.bin").string()}},
        {"paths-up", spec_for("paths-up", "send", json::array({{{"source", local.string()}, {"destination", "up"}},
                                                               {{"source", (dir_ / "local" / "e.bin").string()}}})),
         {(local / "c.txt").string(), (local / "deep" / "d.txt").string(), (dir_ / "local" / "e.bin").string()}},
    };
    // Added to the download case alone; the upload's destinations are meant to stay relative to
    // the remote root.
    cases[0].spec["destination_root"] = downloads.string();
    for (auto& c : cases) {
        auto messages = run([&]() -> core::executor::Task<std::vector<msg::TransferResponse>> {
            auto started = co_await transferd::request_start(client(), c.spec.dump(), {});
            EXPECT_TRUE(started.has_value());
            co_return co_await follow(client(), c.id);
        }());
        ASSERT_FALSE(messages.empty()) << c.id;
        EXPECT_EQ(messages.back().status, 3) << c.id;
        // Sets are used because one file appears in several messages. `reported` takes the path
        // from messages of any event, so a single server-side path anywhere in the stream makes
        // the comparison with `c.paths` fail.
        std::set<std::string> reported, progressed, finished;
        for (const auto& m : messages) {
            if (!m.file_info) continue;
            const std::string& path = m.file_info->path;
            reported.insert(path);
            if (m.transfer_event == 5) progressed.insert(path);
            if (m.transfer_event == 8 && m.file_info->status == "finished") {
                // The loop follows the order of the stream, so `progressed` holds just what came
                // before this outcome. A progress message that arrives after it does not help.
                EXPECT_TRUE(progressed.count(path)) << c.id << ": no progress before the outcome of " << path;
                finished.insert(path);
            }
        }
        EXPECT_EQ(reported, c.paths) << c.id;
        EXPECT_EQ(finished, c.paths) << c.id;
        for (const auto& path : c.paths) EXPECT_TRUE(fs::is_regular_file(path)) << path;
    }
    EXPECT_TRUE(same_bytes(remote_ / "box" / "sub" / "b.txt", downloads / "box" / "sub" / "b.txt"));
    EXPECT_TRUE(same_bytes(dir_ / "local" / "e.bin", remote_ / "e.bin"));
}

TEST_F(EndToEnd, StopEndsTheTransferAsCancelled) {
    auto local = dir_ / "local" / "slow.bin";
    make_file(local, 20u << 20, 9);
    auto spec = spec_for("stop-1", "send", json::array({{{"source", local.string()}}}));
    // 20 MiB is 167772160 bits, which takes about 21 s at 8000000 bits a second. That leaves time
    // for the stop to arrive while bytes are still to be sent.
    spec["target_rate_kbps"] = 8000;  // about 20 s for the whole file
    auto messages = run([&]() -> core::executor::Task<std::vector<msg::TransferResponse>> {
        auto started = co_await transferd::request_start(client(), spec.dump(), {});
        EXPECT_TRUE(started.has_value());
        std::vector<msg::TransferResponse> out;
        // Reads the stream itself instead of using `follow`, because the stop has to be sent while
        // the stream is open, after the first message with event 5.
        auto stream = co_await client().monitor_transfers(transferd::monitor_request("stop-1"));
        if (!stream) co_return out;
        bool stopped = false;
        for (;;) {
            auto item = co_await stream->next();
            if (!item || !item->has_value()) break;
            // Copied and not moved, since the item is read again just below.
            out.push_back(**item);
            if (!stopped && (*item)->transfer_event == 5) {
                // Further progress messages may follow the request, so the flag keeps the stop
                // from being sent twice. Reading goes on afterwards to collect the final message
                // with status 5.
                stopped = true;
                auto s = co_await transferd::request_stop(client(), "stop-1");
                EXPECT_TRUE(s.has_value());
            }
        }
        co_return out;
    }());
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().status, 5);
    // `fs::file_size` throws if the file is missing, so this also requires that the partly written
    // target is left in place.
    EXPECT_LT(fs::file_size(remote_ / "slow.bin"), 20u << 20);
    // Stopping an unknown transfer is the daemon's error in its answer.
    auto unknown = run(transferd::request_stop(client(), "nope"));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().display(), "The transferd operation failed with error code 2. Transfer not found.");
}

TEST_F(EndToEnd, ModifyRaisesTheRate) {
    auto local = dir_ / "local" / "paced.bin";
    make_file(local, 4u << 20, 11);
    auto spec = spec_for("mod-1", "send", json::array({{{"source", local.string()}}}));
    spec["target_rate_kbps"] = 800;  // about 42 s at this rate
    // Taken before the start request, so the measured time covers the start, the change of rate
    // and the whole transfer.
    const auto t0 = std::chrono::steady_clock::now();
    // The new rate is a thousand times the first one: 4 MiB is 33554432 bits, about 0.04 s at
    // 800000 kbps.
    const transferd::ModifyTransferSpec modification{800000};
    auto messages = run([&]() -> core::executor::Task<std::vector<msg::TransferResponse>> {
        auto started = co_await transferd::request_start(client(), spec.dump(), {});
        EXPECT_TRUE(started.has_value());
        // The change is acknowledged before the monitor joins, and the check further down still
        // demands the message that announces the new rate. A monitor must therefore see it even if
        // it was sent before the stream was opened.
        auto modified = co_await transferd::request_modify(client(), "mod-1", modification);
        EXPECT_TRUE(modified.has_value());
        co_return co_await follow(client(), "mod-1");
    }());
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().status, 3);
    EXPECT_TRUE(same_bytes(local, remote_ / "paced.bin"));
    bool saw_rate = false;
    for (const auto& m : messages)
        if (m.transfer_event == 10 && m.message == R"({"Rate":"800000"})") saw_rate = true;
    EXPECT_TRUE(saw_rate);
    // 30 s lies well below the 42 s that the first rate would need, so the transfer cannot pass by
    // ignoring the modification, while a slow machine still has ample room.
    EXPECT_LT(took, std::chrono::seconds(30));
}

TEST_F(EndToEnd, OtherHostsFailAsAPeerWould) {
    auto local = dir_ / "local" / "x.bin";
    make_file(local, 10, 1);
    auto spec = spec_for("far-1", "send", json::array({{{"source", local.string()}}}), "files.example.org");
    auto messages = run([&]() -> core::executor::Task<std::vector<msg::TransferResponse>> {
        auto started = co_await transferd::request_start(client(), spec.dump(), {});
        // The request itself is accepted; an unreachable host is reported through the monitor
        // stream as the transfer's final message, with an error code that is a string.
        EXPECT_TRUE(started.has_value());
        co_return co_await follow(client(), "far-1");
    }());
    ASSERT_FALSE(messages.empty());
    const auto& last = messages.back();
    EXPECT_EQ(last.status, 4);
    EXPECT_EQ(last.transfer_event, 3);
    ASSERT_TRUE(last.transfer_info.has_value());
    EXPECT_EQ(last.transfer_info->error_code, "15");
    EXPECT_NE(last.transfer_info->error_description.find("files.example.org"), std::string::npos);
}

// Starts its own `StandIn` instead of using the fixture, because the daemon needs a scenario that
// makes the session retry twice before it goes on.
TEST(StandInScenario, RetriesShowAsWillRetrySessions) {
    StandIn daemon(json{{"session_retries", 2}});
    ASSERT_TRUE(daemon.ready());
    TempDir dir;
    make_file(dir / "f.bin", 1000, 5);
    auto spec = spec_for("retry-1", "send", json::array({{{"source", (dir / "f.bin").string()}}}));
    transferd::StartSettings settings;
    settings.retry = {true, 3, 30};
    auto client = daemon.client();
    auto messages = run([&]() -> core::executor::Task<std::vector<msg::TransferResponse>> {
        auto started = co_await transferd::request_start(client, spec.dump(), settings);
        EXPECT_TRUE(started.has_value());
        co_return co_await follow(client, "retry-1");
    }());
    int retries = 0;
    // Event 3 alone does not mean that the transfer is over. Here it comes with a session status
    // of "WillRetry" and the transfer still ends in status 3, while for an unreachable host it
    // comes with the final status 4.
    for (const auto& m : messages)
        if (m.transfer_event == 3 && m.session_info && m.session_info->status == "WillRetry") ++retries;
    EXPECT_EQ(retries, 2);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().status, 3);
    EXPECT_TRUE(same_bytes(dir / "f.bin", daemon.remote() / "f.bin"));
}

// With the resume policy, a target already holding the source's bytes is skipped (left untouched);
// one of the same size but other bytes, and a partial one, are copied again.
TEST_F(EndToEnd, AResumptionSkipsFilesAlreadyCompleteOnTheTarget) {
    const auto local = dir_ / "local" / "batch";
    make_file(local / "same.bin", 200000, 1);
    make_file(local / "changed.bin", 200000, 2);
    make_file(local / "partial.bin", 300000, 3);
    const auto target = remote_ / "in" / "batch";
    fs::create_directories(target);
    fs::copy_file(local / "same.bin", target / "same.bin");
    // Has the same size as the source on purpose: a comparison by size alone would skip it and
    // leave the wrong bytes in place.
    make_file(target / "changed.bin", 200000, 9);
    make_file(target / "partial.bin", 1000, 3);
    // Equal bytes cannot tell a skipped file from one that was rewritten, so the modification time
    // from before the transfer is kept and compared afterwards.
    const auto same_time = fs::last_write_time(target / "same.bin");
    auto spec = spec_for("resume-1", "send", json::array({{{"source", local.string()}, {"destination", "batch"}}}));
    spec["destination_root"] = "in";
    spec["resume_policy"] = "sparse_checksum";
    auto messages = run([&]() -> core::executor::Task<std::vector<msg::TransferResponse>> {
        auto started = co_await transferd::request_start(client(), spec.dump(), {});
        EXPECT_TRUE(started.has_value());
        co_return co_await follow(client(), "resume-1");
    }());
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().status, 3);
    for (const char* f : {"same.bin", "changed.bin", "partial.bin"}) EXPECT_TRUE(same_bytes(local / f, target / f)) << f;
    EXPECT_EQ(fs::last_write_time(target / "same.bin"), same_time);
    std::vector<std::string> skipped;
    for (const auto& m : messages)
        if (m.transfer_event == 8 && m.file_info && m.file_info->status == "skipped") skipped.push_back(m.file_info->path);
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_NE(skipped[0].find("same.bin"), std::string::npos);
    ASSERT_TRUE(messages.back().transfer_info.has_value());
    // `bytes_written` covers the complete files, 200000 + 200000 + 300000, while
    // `bytes_transferred` leaves out the skipped one and gives 500000. The partial file counts
    // with its full 300000, so it was sent from the start and not continued after its first 1000
    // bytes.
    EXPECT_EQ(messages.back().transfer_info->bytes_written, 700000u);
    EXPECT_EQ(messages.back().transfer_info->bytes_transferred, 500000u);

    // Without the policy every file is copied again.
    spec["resume_policy"] = "none";
    // The daemon still knows the first transfer, so a fresh id keeps the second stream from being
    // mixed up with it.
    spec["tags"]["orvane"]["xfer_id"] = "resume-2";
    auto second = run([&]() -> core::executor::Task<std::vector<msg::TransferResponse>> {
        auto started = co_await transferd::request_start(client(), spec.dump(), {});
        EXPECT_TRUE(started.has_value());
        co_return co_await follow(client(), "resume-2");
    }());
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.back().status, 3);
    ASSERT_TRUE(second.back().transfer_info.has_value());
    EXPECT_EQ(second.back().transfer_info->bytes_transferred, 700000u);
}

// A monitor that joins after the end still learns every file's outcome, in the order the files were
// reported, the final counts and the final status; what later messages made redundant (earlier
// counts) is not replayed.
TEST_F(EndToEnd, AMonitorJoiningLateGetsEveryFilesOutcomeAndTheLatestCounts) {
    constexpr std::size_t kFiles = 300;
    const auto local = dir_ / "local" / "many";
    // The files are spread over three folders by their number: 0 to 99 go to d0, 100 to 199 to d1,
    // and 299 becomes `d2/f299.bin`.
    for (std::size_t i = 0; i < kFiles; ++i) make_file(local / fmt::format("d{}", i / 100) / fmt::format("f{:03}.bin", i), 100, 1);
    auto spec = spec_for("late-1", "send", json::array({{{"source", local.string()}, {"destination", "many"}}}));
    auto live = run([&]() -> core::executor::Task<std::vector<msg::TransferResponse>> {
        auto started = co_await transferd::request_start(client(), spec.dump(), {});
        EXPECT_TRUE(started.has_value());
        co_return co_await follow(client(), "late-1");
    }());
    // The live stream has ended by now, so everything in this second stream is replayed from what
    // the daemon kept.
    auto late = run(follow(client(), "late-1"));
    // Per stream: the files in the order first reported, and those reported finished.
    struct Seen {
        std::vector<std::string> order;
        std::set<std::string> started, finished;
        std::vector<msg::TransferResponse> counts;
    };
    auto seen = [](const std::vector<msg::TransferResponse>& ms) {
        Seen s;
        std::set<std::string> any;
        for (const auto& m : ms) {
            // `insert` returns true in `second` just for a new path, so `order` records each file
            // once, at its first mention under any event.
            if (m.file_info && any.insert(m.file_info->path).second) s.order.push_back(m.file_info->path);
            if (m.transfer_event == 6 && m.file_info) s.started.insert(m.file_info->path);
            if (m.transfer_event == 8 && m.file_info && m.file_info->status == "finished") s.finished.insert(m.file_info->path);
            if (m.transfer_event == 7) s.counts.push_back(m);
        }
        return s;
    };
    const Seen a = seen(live), b = seen(late);
    ASSERT_EQ(a.order.size(), kFiles);
    EXPECT_EQ(a.started.size(), kFiles);
    EXPECT_EQ(a.finished.size(), kFiles);
    // Vectors are compared, so the order counts too. The `started` sets are checked for the live
    // stream alone; the late one is held to outcomes, counts and final status.
    EXPECT_EQ(b.order, a.order);
    EXPECT_EQ(b.finished, a.finished);
    // The live stream may carry many count messages as files finish, but the replay must reduce
    // them to one, which already shows all 300 files.
    ASSERT_EQ(b.counts.size(), 1u);
    ASSERT_TRUE(b.counts[0].session_info.has_value());
    EXPECT_EQ(b.counts[0].session_info->arg_transfers_passed, kFiles);
    EXPECT_EQ(b.counts[0].session_info->arg_transfers_attempted, kFiles);
    ASSERT_FALSE(a.counts.empty());
    EXPECT_EQ(a.counts.back().session_info->arg_transfers_passed, kFiles);
    ASSERT_FALSE(late.empty());
    EXPECT_EQ(late.front().status, 1);
    EXPECT_EQ(late.back().status, 3);
    ASSERT_TRUE(late.back().transfer_info.has_value());
    EXPECT_EQ(late.back().transfer_info->bytes_written, kFiles * 100);
    EXPECT_LE(late.size(), live.size());
    EXPECT_TRUE(same_bytes(local / "d2" / "f299.bin", remote_ / "many" / "d2" / "f299.bin"));
}
