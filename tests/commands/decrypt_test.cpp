// The decryption commands through the dispatcher, against the real settings store, database and
// transfer manager in a temporary home: the task's recorded events, the files it writes and
// deletes, the transfer's encrypted-files mark, and every refusal with its logged reason.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>

#include "commands/dispatcher.hpp"
#include "core/app_state.hpp"
#include "csear/decrypt.hpp"
#include "db/database.hpp"
#include "desktop/headless_platform.hpp"
#include "secrets/memory_credential_entry.hpp"
#include "secrets/provider.hpp"
#include "settings/settings_store.hpp"
#include "support/env_var.hpp"
#include "support/envelope_writer.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/capture.hpp"
#include "transfer_manager/transfer_manager.hpp"
#include "user_settings/user_settings_store.hpp"

namespace {

namespace fs = std::filesystem;
using commands::Answer;
using nlohmann::json;
using ojson = nlohmann::ordered_json;

// Both envelope() and options() default to this value, so a file opens unless a test overrides one
// of the two. The first test also searches the log and the event payloads for this exact text.
constexpr const char* kPassphrase = "open sesame 7";
constexpr const char* kTransferId = "5b0c9a1e-3d7f-4e21-8a6b-0c1d2e3f4a5b";

// Each test gets a fresh home, runtime, platform and application state, and drives the commands
// through call(). start() launches a task, events_of() waits for it, and the platform's recorded
// events are the evidence the tests compare. That record grows for the whole test, so helpers
// filter it by task or transfer.
class Decrypt : public ::testing::Test {
protected:
    // The environment variables are set in the initialiser list, so they are in place before the
    // body creates the platform and starts the stores.
    Decrypt()
        : config_("XDG_CONFIG_HOME", (home_.path() / "config").c_str()),
          settings_path_("ORVANE_SETTINGS_PATH", nullptr),
          overrides_("ORVANE_SETTINGS_OVERRIDES_PATH", nullptr),
          rt_({.worker_threads = 2}),
          guard_(rt_.enter()) {
        platform_ = std::make_shared<desktop::HeadlessPlatform>();
        for (const auto& d : {platform_->logs_dir(), platform_->storage_dir()}) fs::create_directories(d);
        app_ = core::AppState::create(platform_, nullptr);
        settings::SettingsStore::start(app_);
        db::Database::start(app_);
        secrets::GlobalCryptoProvider::start(app_, std::make_shared<secrets::MemoryCredentialEntry>());
        user_settings::UserSettingsStore::start(app_);
        manager_ = transfer_manager::TransferManager::start(app_);
        csear::GlobalDecryptManager::start(app_);
        fs::create_directories(files());
        spec_.passphrase = kPassphrase;
    }
    // This body runs before any member is destroyed, so the database shuts down while app_, the
    // entered runtime and the temporary home still exist.
    ~Decrypt() override { db::Database::shutdown(app_, false); }

    fs::path files() const { return home_.path() / "files"; }
    // Blocks the test thread until the command answers. For decrypt_files that is only the start
    // of the work: the answer carries the task identifier while the files are handled in the
    // background.
    Answer call(std::string name, json args) {
        return core::executor::block_on(commands::call(app_, std::move(name), std::move(args)));
    }
    // Answers are compared as text. The plain json type sorts its keys, so "code" comes before
    // "message" however the object is written here.
    static Answer object(const std::string& message) { return {false, json{{"code", -32603}, {"message", message}}.dump()}; }

    // An envelope of `plain` under `name` (made with `passphrase`), its path.
    std::string envelope(const std::string& name, const std::string& plain, const std::string& passphrase = kPassphrase) {
        // Works on a copy, so a different passphrase for one file does not carry over to envelopes
        // made later from spec_.
        envelope::Spec s = spec_;
        s.passphrase = passphrase;
        const auto p = (files() / name).string();
        envelope::write_file(p, envelope::make(s, plain));
        return p;
    }
    static json options(std::vector<std::string> paths, bool remove = false, std::optional<std::string> transfer = {},
                        const std::string& passphrase = kPassphrase) {
        json o{{"files", paths}, {"passphrase", passphrase}, {"delete_after_decryption", remove}};
        // Without a transfer the key is left out altogether rather than sent as null. The array
        // form in the refusals test covers an explicit null.
        if (transfer) o["transfer_id"] = *transfer;
        return o;
    }
    // Starts a task; answers its identifier.
    std::string start(const json& opts) {
        Answer a = call("decrypt_files", {{"options", opts}});
        EXPECT_TRUE(a.ok) << a.json;
        // A refused start is recorded as a test failure and gives an empty identifier, because a
        // refusal's text may be an object that cannot be read as a string.
        return a.ok ? json::parse(a.json).get<std::string>() : std::string();
    }
    // The task's events, waited for up to its task_complete and the end of its flag.
    std::vector<ojson> events_of(const std::string& task_id) {
        // Polls every 5 milliseconds, rebuilding the list from the platform's full record on each
        // pass. After 30 seconds it returns whatever has arrived, so a stuck task shows up as a
        // failed check in the caller instead of a hang.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            std::vector<ojson> out;
            for (const auto& e : platform_->emitted_events())
                if (e.name == "zelmora-orvane://decrypt-task-info" && (*e.payload)["task_id"] == task_id) out.push_back(*e.payload);
            // Both conditions matter: the last event can be visible while the running flag is
            // still up, and a start made in that gap would be refused as already in progress. The
            // emptiness check comes first because back() needs at least one element.
            const bool done = !out.empty() && out.back()["event_type"] == "task_complete" &&
                              !csear::GlobalDecryptManager::global(*app_)->is_running();
            if (done || std::chrono::steady_clock::now() > until) return out;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Covers every task, not just one, so an empty result proves that no decryption event was sent
    // at all.
    std::vector<std::string> decrypt_event_names() const {
        std::vector<std::string> out;
        for (const auto& e : platform_->emitted_events())
            if (e.name == "zelmora-orvane://decrypt-task-info") out.push_back((*e.payload)["event_type"]);
        return out;
    }
    // The transfer events about the test transfer, as their has_encrypted_files values.
    std::vector<json> transfer_marks() const {
        // Looks only at the first transfer in each payload. An event without the field still adds
        // a null entry, so an empty result means no event about this transfer, not merely an unset
        // mark.
        std::vector<json> out;
        for (const auto& e : platform_->emitted_events())
            if (e.name == "zelmora-orvane://transfers-updated" && (*e.payload)["transfers"][0]["uuid"] == kTransferId)
                out.push_back((*e.payload)["transfers"][0].value("has_encrypted_files", json()));
        return out;
    }
    // A finished download whose per-file records list `paths`, marked as having envelopes.
    void store_transfer(const std::vector<std::string>& paths) {
        transfer_exports::TransferProperties t;
        t.id = kTransferId;
        t.status = transfer_exports::TransferStatus::Completed;
        t.input_spec.direction = transfer_exports::Direction::Receive;
        t.has_encrypted_files = true;
        for (const auto& p : paths) {
            // The path serves both as the key of the record and as its file field. The files need
            // not exist: the load test stores one that was never written.
            transfer_exports::FileStat stat;
            stat.file = p;
            t.file_stats.insert(p, stat);
        }
        manager_->store_transfer(std::move(t));
    }
    // The ordered type keeps the keys as inserted, so expected events fix the key order of the
    // payload as well as its values.
    static ojson file_event(const std::string& task, const std::string& type, ojson file) {
        return ojson{{"task_id", task}, {"event_type", type}, {"file", std::move(file)}};
    }

    // Declaration order is construction order: config_ reads home_.path(), and guard_ enters rt_,
    // so home_ and rt_ must stay ahead of them. Destruction runs in reverse, leaving the runtime
    // and the home until after app_ and manager_ are released.
    testutil::TempDir home_;
    testutil::EnvVar config_, settings_path_, overrides_;
    core::executor::Runtime rt_;
    core::executor::Runtime::EnterGuard guard_;
    std::shared_ptr<desktop::HeadlessPlatform> platform_;
    std::shared_ptr<core::AppState> app_;
    std::shared_ptr<transfer_manager::TransferManager> manager_;
    envelope::Spec spec_;
};

// Checks that a failure in the middle does not stop the task: the third file is still decrypted
// and the summary counts two successes and one failure.
TEST_F(Decrypt, ThreeFilesWithAWrongPassphraseInTheMiddle) {
    telemetry::LogCapture log(telemetry::Level::Trace);
    const std::string a_plain = envelope::pattern(1000, 1), c_plain = envelope::pattern(70000, 3);
    const auto a = envelope("report.pdf.orvane-env", a_plain);
    const auto b = envelope("b.txt.orvane-env", envelope::pattern(300, 2), "another passphrase");
    // The suffix is doubled on purpose. The expected output is "a", not "a.orvane-env", so both
    // copies are stripped.
    const auto c = envelope("a.orvane-env.orvane-env", c_plain);
    // Measures the envelope on disk, which is what file_progress reports as total_bytes.
    // file_complete reports the plaintext length instead, 1000 for the first file. Reading the
    // sizes after the start works because this run keeps its envelopes.
    const auto size = [](const std::string& p) { return static_cast<std::uint64_t>(fs::file_size(p)); };

    const std::string task = start(options({a, b, c}));
    // The pattern is that of a random (version 4) UUID: the third group begins with 4 and the
    // fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(task, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << task;
    // Eight events: one start, a progress and a completion for each of three files, and one end. A
    // failed completion carries only the path and the error. The byte total counts successes
    // alone: 1000 + 70000 = 71000, without the 300 bytes of the failed file.
    const std::vector<ojson> expected = {
        ojson{{"task_id", task}, {"event_type", "task_started"}, {"total_files", 3}},
        file_event(task, "file_progress", {{"path", a}, {"progress", 0.0}, {"bytes_processed", 0}, {"total_bytes", size(a)}}),
        file_event(task, "file_complete", {{"path", a}, {"progress", 1.0}, {"bytes_processed", 1000}, {"total_bytes", 1000}}),
        file_event(task, "file_progress", {{"path", b}, {"progress", 0.0}, {"bytes_processed", 0}, {"total_bytes", size(b)}}),
        file_event(task, "file_complete", {{"path", b}, {"error", "Passphrase doesn't match"}}),
        file_event(task, "file_progress", {{"path", c}, {"progress", 0.0}, {"bytes_processed", 0}, {"total_bytes", size(c)}}),
        file_event(task, "file_complete", {{"path", c}, {"progress", 1.0}, {"bytes_processed", 70000}, {"total_bytes", 70000}}),
        ojson{{"task_id", task},
              {"event_type", "task_complete"},
              {"summary", {{"total_files", 3}, {"successful", 2}, {"failed", 1}, {"total_bytes_processed", 71000}}}},
    };
    const auto got = events_of(task);
    // Stops the test on a mismatch, since the loop below indexes both lists by the same position.
    ASSERT_EQ(got.size(), expected.size());
    // Comparing the dumped text is stricter than comparing values: json treats 0.0 and 0 as equal,
    // but they print differently, so a progress sent as an integer would fail here.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].dump(), expected[i].dump()) << i;

    // Output names; the failed file wrote nothing; the envelopes stay (no deletion asked).
    EXPECT_TRUE(testutil::read_file(files() / "report.pdf") == a_plain);
    EXPECT_TRUE(testutil::read_file(files() / "a") == c_plain);
    EXPECT_FALSE(fs::exists(files() / "b.txt"));
    for (const auto& p : {a, b, c}) EXPECT_TRUE(fs::exists(p));
    EXPECT_EQ(fs::directory_iterator(files()) == fs::directory_iterator(), false);
    // Three envelopes plus "report.pdf" and "a". A leftover temporary or partial file would raise
    // the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(files()), fs::directory_iterator()), 5);
    EXPECT_TRUE(transfer_marks().empty());

    EXPECT_TRUE(log.contains("Starting decryption task for 3 files"));
    EXPECT_TRUE(log.contains("Starting background decryption task: " + task));
    EXPECT_TRUE(log.contains("Decrypting file: " + b));
    EXPECT_TRUE(log.contains("Successfully decrypted 1000 bytes to " + (files() / "report.pdf").string()));
    EXPECT_TRUE(log.contains("Failed to decrypt " + b + ": Passphrase doesn't match"));
    // Logged once the flag is down.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // events_of() returns as soon as the flag is down, which can be just before this message is
    // written, so the log is polled rather than checked once.
    while (!log.contains("Completed background decryption task: " + task) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(log.contains("Completed background decryption task: " + task));
    // The capture runs at trace level, so the most detailed messages are searched for the
    // passphrase too.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(kPassphrase), std::string::npos) << line;
    for (const auto& e : platform_->emitted_events()) EXPECT_EQ(e.payload->dump().find(kPassphrase), std::string::npos);

    // An empty payload, alone.
    const auto empty = envelope("empty.bin.orvane-env", "");
    const std::string second = start(options({empty}));
    const auto zero = events_of(second);
    // One file gives four events: start, progress, completion, end; index 2 is the completion.
    // Progress is still 1.0 with zero of zero bytes, and an empty output file is created.
    ASSERT_EQ(zero.size(), 4u);
    EXPECT_EQ(zero[2].dump(), file_event(second, "file_complete",
                                         {{"path", empty}, {"progress", 1.0}, {"bytes_processed", 0}, {"total_bytes", 0}})
                                  .dump());
    EXPECT_EQ(fs::file_size(files() / "empty.bin"), 0u);
}

TEST_F(Decrypt, AnExistingOutputIsReplacedOnlyOnSuccess) {
    const std::string plain = envelope::pattern(5000, 8);
    const auto env = envelope("report.pdf.orvane-env", plain);
    envelope::write_file((files() / "report.pdf").string(), "the old report");

    // Uses a wrong passphrase together with the deletion option, so one run shows that a failure
    // keeps both the old output and the envelope.
    auto failed = events_of(start(options({env}, true, std::nullopt, "not it")));
    ASSERT_EQ(failed.size(), 4u);
    EXPECT_EQ(failed[2]["file"]["error"], "Passphrase doesn't match");
    EXPECT_EQ(testutil::read_file(files() / "report.pdf"), "the old report");
    EXPECT_TRUE(fs::exists(env));  // a failure deletes nothing
    // Just the envelope and the old report: the failed attempt leaves no partial output beside
    // them.
    EXPECT_EQ(std::distance(fs::directory_iterator(files()), fs::directory_iterator()), 2);

    events_of(start(options({env})));
    EXPECT_TRUE(testutil::read_file(files() / "report.pdf") == plain);
}

TEST_F(Decrypt, DeletionAndTheTransfersMark) {
    const auto ok1 = envelope("one.orvane-env", "first");
    const auto bad = envelope("two.orvane-env", "second", "wrong");
    store_transfer({ok1, bad});

    // Every file failing: nothing deleted, the transfer untouched.
    events_of(start(options({bad}, true, kTransferId)));
    EXPECT_TRUE(fs::exists(bad));
    EXPECT_TRUE(transfer_marks().empty());
    // The mark is read from the manager as well as from the events, so a silent change to the
    // stored transfer would also be caught.
    EXPECT_EQ(manager_->get_transfer(kTransferId)->has_encrypted_files, std::optional<bool>(true));

    // One success, one failure: the success's envelope goes, the mark is cleared and published
    // before the task completes.
    const std::string task = start(options({ok1, bad}, true, kTransferId));
    events_of(task);
    EXPECT_FALSE(fs::exists(ok1));
    EXPECT_TRUE(fs::exists(bad));
    EXPECT_EQ(testutil::read_file(files() / "one"), "first");
    // One success is enough to clear the mark, even though two.orvane-env failed and is still on
    // disk.
    EXPECT_EQ(manager_->get_transfer(kTransferId)->has_encrypted_files, std::optional<bool>(false));
    EXPECT_EQ(transfer_marks(), std::vector<json>{false});
    std::vector<std::string> order;
    // Merges two kinds of event into one sequence. Transfer events are taken without regard to
    // task, so one sent by the earlier all-failed run would appear ahead of "task_started" and
    // break the expected order.
    for (const auto& e : platform_->emitted_events()) {
        if (e.name == "zelmora-orvane://transfers-updated") order.push_back("transfer");
        if (e.name == "zelmora-orvane://decrypt-task-info" && (*e.payload)["task_id"] == task)
            order.push_back((*e.payload)["event_type"]);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"task_started", "file_progress", "file_complete", "file_progress",
                                               "file_complete", "transfer", "task_complete"}));

    // Without a transfer, envelopes are still deleted and no transfer event is sent; an unknown
    // transfer is skipped silently.
    const auto ok2 = envelope("three.orvane-env", "third");
    const auto ok3 = envelope("four.orvane-env", "fourth");
    events_of(start(options({ok2}, true)));
    events_of(start(options({ok3}, true, "no-such-transfer")));
    EXPECT_FALSE(fs::exists(ok2));
    EXPECT_FALSE(fs::exists(ok3));
    // The platform's record still holds the single event from the earlier run, so a count of one
    // means the last two tasks added none for this transfer.
    EXPECT_EQ(transfer_marks().size(), 1u);
}

TEST_F(Decrypt, RefusalsAnswerTheCommandsMessageAndLogTheReason) {
    telemetry::LogCapture log(telemetry::Level::Info);
    const auto good = envelope("good.orvane-env", "x");
    fs::create_directories(files() / "x.orvane-env");
    // A valid envelope, so only the upper-case suffix can be the reason for its refusal. Its name
    // differs from the directory's only in case, so the test needs a case-sensitive file system.
    envelope::write_file((files() / "X.ORVANE-ENV").string(), envelope::make(spec_, "y"));
    const std::string dir = (files() / "x.orvane-env").string(), upper = (files() / "X.ORVANE-ENV").string(),
                      missing = (files() / "gone.orvane-env").string();
    struct Case {
        json opts;
        std::string reason;
    };
    // The first case has neither files nor a passphrase and expects the complaint about files,
    // which fixes the order of those two checks. The last puts a missing file between good ones: a
    // single bad path refuses the whole request before anything is written.
    const std::vector<Case> cases = {
        {options({}, false, std::nullopt, ""), "No files provided for decryption"},
        {options({good}, false, std::nullopt, ""), "Passphrase cannot be empty"},
        {options({missing}), "File does not exist: " + missing},
        {options({dir}), "Path is not a file: " + dir},
        {options({upper}), "File is not encrypted: " + upper},
        {options({good, missing, good}), "File does not exist: " + missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        // Two cases expect the same reason for the missing file, so without clearing, the later
        // one could pass on the earlier one's log line.
        log.clear();
        EXPECT_EQ(call("decrypt_files", {{"options", c.opts}}), object("Failed to start decryption."));
        bool logged = false;
        // The level, the handler's name and the quoted reason must all be on the same line; the
        // caller sees only the general message, so the log is where the cases differ.
        for (const auto& line : log.lines())
            logged = logged || (line.find("ERROR") != std::string::npos && line.find("handle_decrypt_files") != std::string::npos &&
                                line.find("error=\"" + c.reason + "\"") != std::string::npos);
        EXPECT_TRUE(logged) << (log.lines().empty() ? "" : log.lines().back());
        // A refusal must not leave the flag up, or every later start would be turned away.
        EXPECT_FALSE(csear::GlobalDecryptManager::global(*app_)->is_running());
    }
    // Nothing started, nothing written.
    EXPECT_TRUE(decrypt_event_names().empty());
    EXPECT_FALSE(fs::exists(files() / "good"));

    // The argument itself is decoded by the dispatcher.
    Answer missing_arg = call("decrypt_files", json::object());
    EXPECT_EQ(json::parse(missing_arg.json).get<std::string>(),
              "invalid args `options` for command `decrypt_files`: command decrypt_files missing required key options");
    // Options may also come as an array in the order files, passphrase, deletion flag, transfer
    // identifier. Three elements are one too few; the call below adds null for no transfer.
    Answer short_array = call("decrypt_files", {{"options", json::array({json::array({good}), kPassphrase, false})}});
    EXPECT_EQ(json::parse(short_array.json).get<std::string>(),
              "invalid args `options` for command `decrypt_files`: invalid length 3, expected struct DecryptOptions with 4 elements");
    // The array form of four.
    events_of(start(json::array({json::array({good}), kPassphrase, false, nullptr})));
    EXPECT_EQ(testutil::read_file(files() / "good"), "x");
}

TEST_F(Decrypt, OneTaskAtATime) {
    telemetry::LogCapture log(telemetry::Level::Info);
    const auto a = envelope("a.orvane-env", "alpha");
    const auto b = envelope("b.orvane-env", "beta");
    // The front-end stand-in holds the task at its first event until released.
    std::mutex m;
    std::condition_variable cv;
    bool release = false, throw_once = false;
    // The handler refers to locals of this test, so each task must be past its task_started event
    // before the test returns.
    platform_->on_frontend_event([&](const core::AppEvent& e) {
        if (e.name != "zelmora-orvane://decrypt-task-info" || (*e.payload)["event_type"] != "task_started") return;
        std::unique_lock lock(m);
        if (throw_once) {
            // Reset before throwing, so exactly one task is broken and the next passes through.
            throw_once = false;
            throw std::runtime_error("front-end failure");
        }
        // Once release is true the wait returns at once, so tasks started later are not held.
        cv.wait(lock, [&] { return release; });
    });
    const std::string first = start(options({a}));
    // The task is held at its first event and cannot finish, so this check and the refusal after
    // it do not depend on timing.
    EXPECT_TRUE(csear::GlobalDecryptManager::global(*app_)->is_running());
    EXPECT_EQ(call("decrypt_files", {{"options", options({b})}}), object("Failed to start decryption."));
    EXPECT_TRUE(log.contains("error=\"Decryption already in progress\""));
    {
        // The flag changes under the mutex the handler waits with, so the change cannot slip
        // between its check of the condition and its going to sleep, which would lose the wake-up.
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    EXPECT_EQ(events_of(first).back()["summary"]["successful"], 1);
    // The refused request was dropped, not queued to run after the first task.
    EXPECT_FALSE(fs::exists(files() / "b"));

    // A task that ends by an exception still clears the flag: the next one starts.
    {
        std::lock_guard lock(m);
        throw_once = true;
    }
    const std::string broken = start(options({b}));
    // The broken task never gets as far as task_complete, so events_of() would wait out its whole
    // deadline; the flag is polled directly instead.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (csear::GlobalDecryptManager::global(*app_)->is_running() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(csear::GlobalDecryptManager::global(*app_)->is_running());
    const std::string next = start(options({b}));
    EXPECT_EQ(events_of(next).back()["summary"]["successful"], 1);
    EXPECT_EQ(testutil::read_file(files() / "b"), "beta");
}

// Stores five records, of which only two should be listed: an envelope and a directory with the
// encrypted suffix. The others lack the suffix, are gone from disk, or carry it in upper case.
TEST_F(Decrypt, LoadListsTheTransfersEnvelopesOnDisk) {
    telemetry::LogCapture log(telemetry::Level::Info);
    const auto env = envelope("a.bin.orvane-env", "a");
    const std::string plain = (files() / "plain.bin").string(), gone = (files() / "gone.orvane-env").string(),
                      dir = (files() / "d.orvane-env").string(), upper = (files() / "u.ORVANE-ENV").string();
    envelope::write_file(plain, "p");
    envelope::write_file(upper, "u");
    fs::create_directories(dir);
    store_transfer({plain, env, gone, dir, upper});

    Answer a = call("load_encrypted_files", {{"transferId", kTransferId}});
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(a.json, ojson({{"transfer_id", kTransferId}, {"files", {env, dir}}}).dump());
    // The directory is listed, and refused by a decryption.
    EXPECT_EQ(call("decrypt_files", {{"options", options({dir})}}), object("Failed to start decryption."));

    EXPECT_EQ(call("load_encrypted_files", {{"transferId", "unknown-id"}}), object("Failed to find encrypted files."));
    // For an unknown transfer the logged reason is just the identifier that was asked for.
    EXPECT_TRUE(log.contains("error=\"unknown-id\""));
    EXPECT_FALSE(call("load_encrypted_files", json::object()).ok);

    // Only plain files: an empty list.
    fs::remove(env);
    // This removes the directory because it is empty; fs::remove does not delete a directory with
    // contents.
    fs::remove(dir);
    Answer none = call("load_encrypted_files", {{"transferId", kTransferId}});
    // The transfer is still known and its records are unchanged, so the answer is an empty array
    // rather than the failure given for an unknown identifier.
    EXPECT_EQ(none.json, ojson({{"transfer_id", kTransferId}, {"files", json::array()}}).dump());
}

}  // namespace
