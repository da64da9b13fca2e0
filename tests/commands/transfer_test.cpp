// The transfer commands through the dispatcher, with the stand-in daemon as a real process (its
// journal shows what was sent), a real SQLite file and secret store, the recorded window events
// and the captured log.
#include <algorithm>
#include <fstream>
#include <future>

#include "support/journal.hpp"
#include "commands/answers.hpp"
#include "commands/dispatcher.hpp"
#include "secrets/entries.hpp"
#include "telemetry/capture.hpp"
#include "transfer_exports/transfer.hpp"
#include "transfer_manager/support.hpp"

using namespace tmsupport;
using commands::Answer;

namespace {

constexpr const char* kUnknownId = "0f8fad5b-d9cb-469f-a165-000000000000";

using commandtest::object;

// Every status, and the text form the error messages use.
const std::vector<TransferStatus> kAllStatuses = {
    TransferStatus::Cancelled, TransferStatus::Completed, TransferStatus::Failed,  TransferStatus::Initiating,
    TransferStatus::New,       TransferStatus::Orphaned,  TransferStatus::Paused,  TransferStatus::Queued,
    TransferStatus::Running,   TransferStatus::Unknown,   TransferStatus::WillRetry,
};

class TransferCommands : public ::testing::Test {
protected:
    // The application with the daemon's scripted replies ({"replies": {method: [...]}}).
    void start(const json& scenario = json::object()) {
        write_file(home_.path() / "scenario.json", scenario.dump());
        scenario_.emplace("TRANSFERD_SCENARIO", (home_.path() / "scenario.json").string());
        app_.emplace(AppOptions{.key = key_});
    }
    // The program exits normally and starts again over the same home.
    void restart() {
        app_->stop();
        app_.reset();
        app_.emplace(AppOptions{.key = key_});
    }
    App& app() { return *app_; }

    Answer call(const std::string& name, const json& args) {
        return run(commands::call(app_->shared_app(), name, args));
    }
    // Starts a call and hands back its answer to come.
    std::future<Answer> call_async(const std::string& name, const json& args) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        auto guard = runtime().enter();
        EXPECT_TRUE(commands::invoke_handler(app_->shared_app(), {name, args, [promise](Answer a) { promise->set_value(std::move(a)); }}));
        return future;
    }

    // The raw request bodies the daemon received for one method, in order.
    std::vector<std::string> sent(const std::string& method) {
        std::vector<std::string> out;
        for (const auto& j : testutil::journal_entries(home_.path() / "journal.jsonl"))
            if (j["method"] == method) out.push_back(from_hex(j["hex"].get<std::string>()));
        return out;
    }
    static std::string from_hex(const std::string& hex) {
        std::string out;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return out;
    }

    fs::path file(const std::string& name, std::size_t size) {
        auto p = home_.local() / name;
        make_file(p, size, 7);
        return p;
    }
    static json upload_json(const fs::path& f, std::optional<std::uint64_t> rate = std::nullopt) {
        json v{{"direction", "send"},
               {"paths", json::array({{{"source", f.string()}, {"destination", "in/" + f.filename().string()}}})},
               {"remote_host", "localhost"},
               {"remote_user", "user"},
               {"remote_password", "hunter2-secret"},
               {"token", "token-secret-value"}};
        if (rate) v["target_rate_kbps"] = *rate;
        return v;
    }
    // An upload queued through the command under the given identifier.
    void queue_under(const std::string& id, const fs::path& f, std::optional<std::uint64_t> rate) {
        json spec = upload_json(f, rate);
        spec["tags"] = {{"orvane", {{"xfer_id", id}}}};
        Answer a = call("queue_transfer", {{"transferSpec", spec}, {"desktopSpec", json::object()}, {"appId", "front"}});
        EXPECT_TRUE(a.ok) << a.json;
    }
    // A paced upload of `size` bytes queued through the command, run, then stopped: cancelled.
    std::string cancelled_upload(const std::string& name, std::size_t size) {
        Answer queued = call("queue_transfer", {{"transferSpec", upload_json(file(name, size), 400)}, {"desktopSpec", json::object()}, {"appId", "front"}});
        EXPECT_TRUE(queued.ok) << queued.json;
        if (!queued.ok) return {};
        const std::string id = json::parse(queued.json)["uuid"];
        app().wait_status(id, TransferStatus::Running);
        EXPECT_EQ(call("stop_transfer", {{"transferId", id}}), (Answer{true, "null"}));
        app().wait_status(id, TransferStatus::Cancelled);
        return id;
    }
    // Another writer holds the database (BEGIN EXCLUSIVE) until the connection commits.
    std::optional<db::PooledConnection> hold_database() {
        auto taken = db::Database::global(app().app())->pool()->acquire();
        EXPECT_TRUE(taken.has_value());
        if (!taken) return std::nullopt;
        std::optional<db::PooledConnection> held(std::move(*taken));
        EXPECT_TRUE((*held)->execute_script("BEGIN EXCLUSIVE;").has_value());
        return held;
    }
    // A transfer queued through the command and run to its end.
    te::TransferProperties finished_upload(const std::string& name = "a.bin") {
        Answer a = call("queue_transfer", {{"transferSpec", upload_json(file(name, 50000))}, {"desktopSpec", json::object()}, {"appId", "front"}});
        EXPECT_TRUE(a.ok) << a.json;
        return app().wait_status(json::parse(a.json)["uuid"].get<std::string>(), TransferStatus::Completed);
    }
    void store(te::TransferProperties t, TransferStatus status) {
        t.status = status;
        app().manager().store_transfer(std::move(t));
    }
    // Two calls that race for one start: the daemon holds its answer (until_file) until one call has
    // been answered, so the loser is refused however slow the machine is.
    std::vector<Answer> race(std::future<Answer>& first, std::future<Answer>& second, const fs::path& release) {
        const auto ready = [](std::future<Answer>& f) { return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; };
        EXPECT_TRUE(wait_until([&] { return ready(first) || ready(second); }));
        std::ofstream(release).put('\n');
        std::vector<Answer> answers{first.get(), second.get()};
        std::sort(answers.begin(), answers.end(), [](const Answer& a, const Answer& b) { return a.ok > b.ok; });
        return answers;
    }
    // The statuses of the window events about one transfer, removals as "removed", in order.
    std::vector<std::string> events_of(const std::string& id) {
        std::vector<std::string> out;
        for (const auto& e : app().platform().emitted_events()) {
            if (e.name == "zelmora-orvane://transfers-updated" && (*e.payload)["transfers"][0]["uuid"] == id)
                out.push_back((*e.payload)["transfers"][0]["status"]);
            if (e.name == "zelmora-orvane://transfer-removed" && (*e.payload)["uuid"] == id) out.push_back("removed:" + (*e.payload)["status"].get<std::string>());
        }
        return out;
    }
    static bool line_with(const telemetry::LogCapture& log, std::initializer_list<std::string_view> parts) {
        for (const auto& line : log.lines()) {
            bool all = true;
            for (auto p : parts) all = all && line.find(p) != std::string::npos;
            if (all) return true;
        }
        return false;
    }

    Home home_;
    EnvGuard journal_{"TRANSFERD_JOURNAL", (home_.path() / "journal.jsonl").string()};
    std::optional<EnvGuard> scenario_;
    std::shared_ptr<secrets::MemoryCredentialEntry> key_ = std::make_shared<secrets::MemoryCredentialEntry>();
    std::optional<App> app_;
};

TEST_F(TransferCommands, QueueAnswersTheNewRecordLogsItRedactedAndTheQueueStartsIt) {
    start();
    telemetry::LogCapture log(telemetry::Level::Info);
    const std::string authorization = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
    Answer a = call("queue_transfer", {{"transferSpec", upload_json(file("a.bin", 60000))},
                                       {"desktopSpec", {{"authorization_id", authorization}}},
                                       {"appId", "front"}});
    ASSERT_TRUE(a.ok) << a.json;
    auto answered = json::parse(a.json);
    const std::string id = answered["uuid"];
    EXPECT_EQ(answered["status"], "initiating");
    app().wait_status(id, TransferStatus::Completed);
    auto starts = sent("StartTransfer");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_NE(starts[0].find(id), std::string::npos);

    EXPECT_TRUE(line_with(log, {"Start new transfer", "spec.transfer=", "{REDACTED}", "spec.desktop=DesktopSpec"}));
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("hunter2-secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("token-secret-value"), std::string::npos) << line;
        EXPECT_EQ(line.find(authorization), std::string::npos) << line;
    }

    // Arguments: each required; an empty desktop object goes on.
    const json spec = upload_json(file("b.bin", 1000));
    for (const auto& [args, key] : std::vector<std::pair<json, std::string>>{
             {{{"transferSpec", spec}, {"appId", "front"}}, "desktopSpec"},
             {{{"transferSpec", spec}, {"desktopSpec", json::object()}}, "appId"},
             {{{"transferSpec", spec}, {"desktopSpec", nullptr}, {"appId", "front"}}, "desktopSpec"},
         }) {
        Answer bad = call("queue_transfer", args);
        EXPECT_FALSE(bad.ok);
        EXPECT_EQ(json::parse(bad.json).get<std::string>().rfind("invalid args `" + key + "` for command `queue_transfer`: ", 0), 0u)
            << bad.json;
    }
    EXPECT_EQ(app().manager().all_transfers().size(), 1u);
    EXPECT_TRUE(call("queue_transfer", {{"transferSpec", spec}, {"desktopSpec", json::object()}, {"appId", "front"}}).ok);

    // An identifier in use is refused; nothing of the listed transfer changes.
    json reused = spec;
    reused["tags"] = {{"orvane", {{"xfer_id", id}}}};
    const auto before = app().manager().get_transfer(id).value();
    EXPECT_EQ(call("queue_transfer", {{"transferSpec", reused}, {"desktopSpec", json::object()}, {"appId", "other"}}),
              object(-32603, "Failed to start new transfer."));
    EXPECT_TRUE(line_with(log, {"ERROR", "Start new transfer", "error=ErrorObject { code: "}));
    EXPECT_EQ(app().manager().get_transfer(id)->app_id, before.app_id);
    EXPECT_EQ(app().manager().all_transfers().size(), 2u);
}

TEST_F(TransferCommands, QueueAnswersTheFolderDialogsCodes) {
    start();
    auto store = user_settings::UserSettingsStore::global(app().app());
    auto s = store->get();
    s.ask_download_dir = true;
    run(store->update(s));
    const json download{{"direction", "receive"}, {"paths", json::array({{{"source", "x.bin"}}})}, {"remote_host", "localhost"},
                        {"remote_user", "user"}};
    const json args{{"transferSpec", download}, {"desktopSpec", json::object()}, {"appId", "front"}};

    // Nothing chosen: the user cancelled.
    EXPECT_EQ(call("queue_transfer", args), object(-32002, "User canceled the select file or folder dialog."));

    // A folder dialog that stays open makes the next one busy.
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> open{false};
    app().platform().dialogs().answer_folder([&, released]() -> core::PathDialogResult {
        open = true;
        released.wait();
        return home_.local();
    });
    auto first = call_async("queue_transfer", args);
    ASSERT_TRUE(wait_until([&] { return open.load(); }));
    EXPECT_EQ(call("queue_transfer", args), object(-32005, "There is currently another dialog open."));
    release.set_value();
    Answer chosen = first.get();
    EXPECT_TRUE(chosen.ok) << chosen.json;
    EXPECT_EQ(app().manager().all_transfers().size(), 1u);
}

TEST_F(TransferCommands, StartFollowsTheStatusTable) {
    start();
    telemetry::LogCapture log(telemetry::Level::Info);
    const auto base = finished_upload();
    // No queue pass takes the stored records; the command starts them whatever the limit.
    app().set_max(0);
    for (TransferStatus status : kAllStatuses) {
        const std::string text(te::status_text(status));
        SCOPED_TRACE(text);
        store(base, status);
        const std::size_t before = sent("StartTransfer").size();
        Answer a = call("start_transfer", {{"transferId", base.id}});
        const bool refused = status == TransferStatus::Completed || status == TransferStatus::Running ||
                             status == TransferStatus::Initiating;
        if (refused) {
            EXPECT_EQ(a, object(-32603, "Failed to start transfer."));
            EXPECT_TRUE(line_with(log, {"ERROR", "transfer_manager::manager", "Transfer not startable.", base.id,
                                        "transfer.status=\"" + text + "\""}));
            EXPECT_EQ(sent("StartTransfer").size(), before);
            EXPECT_EQ(app().manager().get_transfer(base.id)->status, status);
        } else {
            EXPECT_EQ(a, (Answer{true, "null"}));
            EXPECT_EQ(sent("StartTransfer").size(), before + 1);
            app().wait_status(base.id, TransferStatus::Completed);
        }
    }
    EXPECT_EQ(call("start_transfer", {{"transferId", "no such id"}}), object(-32000, "Transfer not found: no such id."));
    Answer missing = call("start_transfer", json::object());
    EXPECT_EQ(missing, (Answer{false, json("invalid args `transferId` for command `start_transfer`: command start_transfer missing "
                                           "required key transferId").dump()}));
}

TEST_F(TransferCommands, StartOfAPausedTransferPublishesInitiatingBeforeTheDaemonAnswers) {
    // The daemon answers the second start only once the test has looked, so a slow machine cannot
    // let the answer overtake the look.
    const auto release = home_.path() / "answer-now";
    start({{"replies", {{"StartTransfer", json::array({{{"default", true}}, {{"default", true}, {"until_file", release.string()}}})}}}});
    const auto base = finished_upload();
    store(base, TransferStatus::Paused);
    const std::size_t before = events_of(base.id).size();
    auto answer = call_async("start_transfer", {{"transferId", base.id}});
    const auto initiating_seen = [&] {
        auto e = events_of(base.id);
        return std::find(e.begin() + static_cast<std::ptrdiff_t>(before), e.end(), "initiating") != e.end();
    };
    ASSERT_TRUE(wait_until(initiating_seen)) << testing::PrintToString(events_of(base.id));
    ASSERT_TRUE(wait_until([&] { return sent("StartTransfer").size() == 2; }));
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    auto now = app().manager().get_transfer(base.id).value();
    EXPECT_EQ(now.status, TransferStatus::Initiating);
    EXPECT_EQ(now.previous_status, TransferStatus::Paused);
    std::ofstream(release).put('\n');
    EXPECT_EQ(answer.get(), (Answer{true, "null"}));
    app().wait_status(base.id, TransferStatus::Completed);
}

TEST_F(TransferCommands, TwoStartsAtOnceSendOneStartRequest) {
    const auto release = home_.path() / "answer-now";
    start({{"replies", {{"StartTransfer", json::array({{{"default", true}}, {{"default", true}, {"until_file", release.string()}}})}}}});
    const auto base = finished_upload();
    app().set_max(0);
    store(base, TransferStatus::Queued);
    auto first = call_async("start_transfer", {{"transferId", base.id}});
    auto second = call_async("start_transfer", {{"transferId", base.id}});
    const auto answers = race(first, second, release);
    EXPECT_EQ(answers[0], (Answer{true, "null"}));
    EXPECT_EQ(answers[1], object(-32603, "Failed to start transfer."));
    EXPECT_EQ(sent("StartTransfer").size(), 2u);  // the queue's first start and one of these
    app().wait_status(base.id, TransferStatus::Completed);
}

TEST_F(TransferCommands, AFailedStartRequestFailsTheTransfer) {
    start({{"replies", {{"StartTransfer", json::array({{{"default", true}}, {{"error", {{"code", 7}, {"description", "denied"}}}}})}}}});
    const auto base = finished_upload();
    store(base, TransferStatus::Cancelled);
    telemetry::LogCapture log(telemetry::Level::Info);
    EXPECT_EQ(call("start_transfer", {{"transferId", base.id}}), object(-32603, "Failed to start transfer."));
    EXPECT_TRUE(line_with(log, {"ERROR", "transfer_manager::manager", "Failed to start transfer: "}));
    auto failed = app().manager().get_transfer(base.id).value();
    EXPECT_EQ(failed.status, TransferStatus::Failed);
    EXPECT_EQ(failed.error_code, std::optional<std::string>("7"));
}

TEST_F(TransferCommands, StopAndRemove) {
    start();
    telemetry::LogCapture log(telemetry::Level::Info);
    const auto base = finished_upload();
    app().set_max(0);

    // Unknown transfers: stop answers the daemon text without reaching it, remove the not-found error.
    EXPECT_EQ(call("stop_transfer", {{"transferId", kUnknownId}}),
              object(-32603, "Failed to send stop transfer request to transferd."));
    EXPECT_TRUE(line_with(log, {"INFO", "Stop transfer", kUnknownId, "return=Err(ErrorObject { code: "}));
    EXPECT_EQ(call("remove_transfer", {{"transferId", kUnknownId}}), object(-32000, std::string("Transfer not found: ") + kUnknownId + "."));
    EXPECT_TRUE(line_with(log, {"ERROR", "Remove transfer", "error=ErrorObject { code: ServerError(-32000)"}) ||
                line_with(log, {"ERROR", "Remove transfer", "error=ErrorObject { code: "}));

    // A queued transfer is cancelled here, never sent to the daemon.
    store(base, TransferStatus::Queued);
    EXPECT_EQ(call("stop_transfer", {{"transferId", base.id}}), (Answer{true, "null"}));
    auto cancelled = app().manager().get_transfer(base.id).value();
    EXPECT_EQ(cancelled.status, TransferStatus::Cancelled);
    EXPECT_EQ(cancelled.previous_status, TransferStatus::Queued);
    EXPECT_GT(cancelled.end_time_usec, 0);
    EXPECT_EQ(events_of(base.id).back(), "cancelled");
    EXPECT_TRUE(line_with(log, {"INFO", "Stop transfer", base.id, "return=Ok(())"}));

    // Removing a queued transfer: cancelled, then removed, row and secrets gone.
    store(base, TransferStatus::Queued);
    const std::size_t events_before = events_of(base.id).size();
    ASSERT_EQ(app().rows().count(base.id), 1u);
    EXPECT_EQ(call("remove_transfer", {{"transferId", base.id}}), (Answer{true, "null"}));
    auto after = events_of(base.id);
    EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<long>(events_before), after.end()),
              (std::vector<std::string>{"cancelled", "removed:removed"}));
    EXPECT_EQ(call("get_transfers", json::object()), (Answer{true, "[]"}));
    EXPECT_EQ(app().rows().count(base.id), 0u);
    for (const auto& secret : app().secret_ids()) EXPECT_EQ(secret.find(base.id), std::string::npos) << secret;
    EXPECT_TRUE(sent("StopTransfer").empty());

    // A running transfer's stop goes to the daemon; the record follows the daemon's report.
    app().set_max(2);
    Answer paced = call("queue_transfer", {{"transferSpec", upload_json(file("slow.bin", 4u << 20), 800)},
                                           {"desktopSpec", json::object()},
                                           {"appId", "front"}});
    const std::string slow = json::parse(paced.json)["uuid"];
    app().wait_status(slow, TransferStatus::Running);
    EXPECT_EQ(call("stop_transfer", {{"transferId", slow}}), (Answer{true, "null"}));
    EXPECT_EQ(sent("StopTransfer").size(), 1u);
    app().wait_status(slow, TransferStatus::Cancelled);

    // Removal goes through whatever the daemon says: here it is gone.
    store(base, TransferStatus::Running);
    app().kill_daemon();
    EXPECT_EQ(call("remove_transfer", {{"transferId", base.id}}), (Answer{true, "null"}));
    EXPECT_FALSE(app().manager().get_transfer(base.id).has_value());
    // Any status but New and Queued goes to the daemon, which cannot be reached.
    EXPECT_EQ(call("stop_transfer", {{"transferId", slow}}), object(-32603, "Failed to send stop transfer request to transferd."));
}

TEST_F(TransferCommands, ResumeRefusesAllButCancelledAndFailed) {
    start();
    const auto base = finished_upload();
    app().set_max(0);
    const std::size_t starts = sent("StartTransfer").size();
    for (TransferStatus status : kAllStatuses) {
        if (status == TransferStatus::Cancelled || status == TransferStatus::Failed) continue;
        SCOPED_TRACE(std::string(te::status_text(status)));
        store(base, status);
        EXPECT_EQ(call("resume_transfer", {{"transferId", base.id}}),
                  object(-32006, "Invalid transfer. Transfer is currently: " + std::string(te::status_text(status)) + "."));
    }
    EXPECT_EQ(sent("StartTransfer").size(), starts);
    EXPECT_EQ(call("resume_transfer", {{"transferId", "x"}, {"transferSpec", nullptr}}), object(-32000, "Transfer not found: x."));
    // Options are decoded by their own rules: three elements are not four.
    Answer short_array = call("resume_transfer", {{"transferId", base.id}, {"transferSpec", json::array({nullptr, nullptr, nullptr})}});
    EXPECT_FALSE(short_array.ok);
    EXPECT_NE(json::parse(short_array.json).get<std::string>().find("invalid args `transferSpec` for command `resume_transfer`: "),
              std::string::npos);
}

TEST_F(TransferCommands, AFailedUploadResumesWithOnlyItsTokenReplaced) {
    const json denied{{"error", {{"code", 7}, {"description", "denied"}}}};
    start({{"replies", {{"StartTransfer", json::array({denied, denied})}}}});
    telemetry::LogCapture log(telemetry::Level::Trace);
    Answer a = call("queue_transfer", {{"transferSpec", upload_json(file("r.bin", 40000))}, {"desktopSpec", json::object()}, {"appId", "front"}});
    const std::string id = json::parse(a.json)["uuid"];
    const auto failed = app().wait_status(id, TransferStatus::Failed);
    auto secrets_store = secrets::secret_store(app().app());
    auto stored = [&](const std::string& key) { return secrets::get_secret_blocking(secrets_store, key).value(); };
    ASSERT_TRUE(wait_until([&] { return stored(secrets::transfer_token_id(id)).has_value(); }));

    // The daemon refuses again: the record stays as it was, its secrets too.
    EXPECT_EQ(call("resume_transfer", {{"transferId", id}, {"transferSpec", {{"token", "new-token-1"}}}}),
              object(-32603, "Failed to resume the transfer."));
    EXPECT_TRUE(line_with(log, {"ERROR", "Resume transfer", "error=ErrorObject"}));
    auto unchanged = app().manager().get_transfer(id).value();
    EXPECT_EQ(unchanged.status, TransferStatus::Failed);
    EXPECT_EQ(unchanged.error_desc, failed.error_desc);
    EXPECT_EQ(unchanged.add_time_usec, failed.add_time_usec);
    EXPECT_EQ(stored(secrets::transfer_token_id(id)), std::optional<std::string>("token-secret-value"));

    // Accepted: only the token differs in what the daemon gets; the new record takes the old one's place.
    EXPECT_TRUE(call("queue_transfer", {{"transferSpec", upload_json(file("other.bin", 1000))}, {"desktopSpec", json::object()}, {"appId", "front"}}).ok);
    Answer resumed = call("resume_transfer", {{"transferId", id}, {"transferSpec", {{"token", "new-token-2"}}}});
    ASSERT_TRUE(resumed.ok) << resumed.json;
    auto record = json::parse(resumed.json);
    EXPECT_EQ(record["uuid"], id);
    EXPECT_EQ(record["status"], "initiating");
    EXPECT_EQ(record["bytes_written"], 0);
    std::string request;
    for (const auto& r : sent("StartTransfer"))
        if (r.find(id) != std::string::npos) request = r;
    EXPECT_NE(request.find("\"token\":\"new-token-2\""), std::string::npos);
    EXPECT_NE(request.find("\"remote_password\":\"hunter2-secret\""), std::string::npos);
    EXPECT_NE(request.find("\"remote_user\":\"user\""), std::string::npos);
    EXPECT_EQ(json::parse(call("get_transfers", json::object()).json)[0]["uuid"], id);
    app().wait_status(id, TransferStatus::Completed);
    app().rows();
    EXPECT_EQ(stored(secrets::transfer_token_id(id)), std::optional<std::string>("new-token-2"));
    EXPECT_EQ(stored(secrets::transfer_host_password_id(id)), std::optional<std::string>("hunter2-secret"));
    for (const auto& line : log.lines())
        for (const char* secret : {"hunter2-secret", "token-secret-value", "new-token-1", "new-token-2"})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(TransferCommands, TwoResumesAtOnceSendOneStartRequest) {
    const auto release = home_.path() / "answer-now";
    start({{"replies", {{"StartTransfer", json::array({{{"default", true}}, {{"default", true}, {"until_file", release.string()}}})}}}});
    const auto base = finished_upload();
    store(base, TransferStatus::Cancelled);
    auto first = call_async("resume_transfer", {{"transferId", base.id}});
    auto second = call_async("resume_transfer", {{"transferId", base.id}, {"transferSpec", nullptr}});
    const auto answers = race(first, second, release);
    EXPECT_TRUE(answers[0].ok) << answers[0].json;
    EXPECT_EQ(answers[1], object(-32006, "Invalid transfer. Transfer is currently: initiating."));
    EXPECT_EQ(sent("StartTransfer").size(), 2u);
    app().wait_status(base.id, TransferStatus::Completed);
}

// The daemon holds its answer to a start (a queue pass, a direct start, a resumption) while the
// transfer is removed; the removal answers at once and wins: the daemon, which did not know the
// transfer when the removal's stop came, stops it once it has taken it, the start answers that the
// transfer is gone, nothing more is told of it, and it is not there after a restart.
TEST_F(TransferCommands, ARemovalWinsOverAStartTheDaemonStillHolds) {
    const json denied{{"error", {{"code", 7}, {"description", "denied"}}}};
    const auto held = [&](const std::string& name) { return json{{"default", true}, {"until_file", (home_.path() / name).string()}}; };
    // In the order the cases send their starts: the resumed upload first fails once.
    start({{"replies", {{"StartTransfer", json::array({held("queue"), denied, held("resume"), held("start")})}}}});
    const auto queue = [&](const std::string& name) {
        // Paced so that an upload the daemon went on with would still be running long after.
        Answer a = call("queue_transfer", {{"transferSpec", upload_json(file(name, 512 * 1024), 800)}, {"desktopSpec", json::object()}, {"appId", "front"}});
        EXPECT_TRUE(a.ok) << a.json;
        return json::parse(a.json)["uuid"].get<std::string>();
    };
    struct Case {
        std::string name;
        std::string file;
        std::size_t starts;  // the start requests the daemon has had once this case's start is held
        // Makes the transfer and its held start; answers the start's answer to come, if the start is a call.
        std::function<std::optional<std::future<Answer>>(std::string&)> begin;
    };
    const std::vector<Case> cases{
        {"queue", "queued.bin", 1, [&](std::string& id) -> std::optional<std::future<Answer>> {
             id = queue("queued.bin");
             return std::nullopt;
         }},
        {"resume", "resumed.bin", 3, [&](std::string& id) -> std::optional<std::future<Answer>> {
             id = queue("resumed.bin");
             app().wait_status(id, TransferStatus::Failed);
             return call_async("resume_transfer", {{"transferId", id}});
         }},
        {"start", "started.bin", 4, [&](std::string& id) -> std::optional<std::future<Answer>> {
             app().set_max(0);
             id = queue("started.bin");
             app().wait_status(id, TransferStatus::Queued);
             EXPECT_EQ(call("stop_transfer", {{"transferId", id}}), (Answer{true, "null"}));
             return call_async("start_transfer", {{"transferId", id}});
         }},
    };
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id;
        auto answer = c.begin(id);
        ids.push_back(id);
        ASSERT_TRUE(wait_until([&] { return sent("StartTransfer").size() == c.starts; }));
        EXPECT_EQ(call("remove_transfer", {{"transferId", id}}), (Answer{true, "null"}));
        EXPECT_FALSE(app().manager().get_transfer(id).has_value());
        std::ofstream(home_.path() / c.name).put('\n');
        if (answer) {
            EXPECT_EQ(answer->get(), object(-32000, "Transfer not found: " + id + "."));
        }

        // The daemon's run of it ends stopped, with the remote file short of the whole and closed.
        std::optional<DaemonRunEnd> end;
        ASSERT_TRUE(wait_until([&] { return (end = daemon_run_end(app(), id)).has_value(); }));
        EXPECT_EQ(end->status, TransferStatus::Cancelled) << te::status_text(end->status);
        const auto remote = home_.remote() / "in" / c.file;
        std::error_code ec;
        const auto size = fs::exists(remote) ? fs::file_size(remote, ec) : 0;
        EXPECT_LT(size, 512u * 1024u);
        EXPECT_EQ(size, end->bytes_written);
        EXPECT_FALSE(app().manager().get_transfer(id).has_value());
    }

    // After the normal exit: the removal was the last the window heard of each, and none comes back.
    app().stop();
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        const auto told = events_of(id);
        ASSERT_FALSE(told.empty());
        EXPECT_EQ(told.back(), "removed:removed") << testing::PrintToString(told);
        EXPECT_EQ(std::count(told.begin(), told.end(), "removed:removed"), 1);
    }
    restart();
    const auto rows = app().rows();
    for (const auto& id : ids) {
        EXPECT_EQ(rows.count(id), 0u) << id;
        EXPECT_FALSE(app().manager().get_transfer(id).has_value()) << id;
    }
}

// A direct start and a resumption the daemon holds are removed, and a newer transfer under the same
// identifier is started at once, by the other of the two commands. The newer start waits for the
// removed one: once the daemon answers it, the removed start is stopped there (its call answers that
// its transfer is gone), and only once that run has ended does the newer one go out; its command
// answers then, and the newer transfer keeps its own record: title, file, bytes and status.
TEST_F(TransferCommands, ARemovedHeldStartLeavesANewerTransferUnderItsIdentifierWhole) {
    const json denied{{"error", {{"code", 7}, {"description", "denied"}}}};
    const json as_usual{{"default", true}};
    const auto held = [&](const std::string& name) { return json{{"default", true}, {"until_file", (home_.path() / name).string()}}; };
    // In the order the cases send their starts: the resumed upload first fails once.
    start({{"replies", {{"StartTransfer", json::array({denied, held("resume"), as_usual, held("start"), as_usual})}}}});
    telemetry::LogCapture log(telemetry::Level::Info);
    // Queued while nothing may run, and stopped: ready for a direct start or a resumption.
    const auto listed = [&](const std::string& id, const std::string& title, const fs::path& f, std::optional<std::uint64_t> rate) {
        app().set_max(0);
        json spec = upload_json(f, rate);
        spec["title"] = title;
        spec["tags"] = {{"orvane", {{"xfer_id", id}}}};
        Answer a = call("queue_transfer", {{"transferSpec", spec}, {"desktopSpec", json::object()}, {"appId", "front"}});
        EXPECT_TRUE(a.ok) << a.json;
        app().wait_status(id, TransferStatus::Queued);
        EXPECT_EQ(call("stop_transfer", {{"transferId", id}}), (Answer{true, "null"}));
        app().set_max(2);
    };
    struct Case {
        std::string held;   // the command of the removed start the daemon holds
        std::string newer;  // the command that starts the newer transfer
        std::string id;
        std::size_t starts;  // the start requests the daemon has had once this case's start is held
    };
    const Case cases[] = {
        {"resume", "start", "7a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c01", 2},
        {"start", "resume", "7a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c02", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held);
        // Paced so that a removed upload the daemon went on with would still be running long after.
        const auto removed = file("removed-" + c.held + ".bin", 512 * 1024);
        if (c.held == "resume") {
            Answer a = call("queue_transfer", {{"transferSpec", [&] { json v = upload_json(removed, 800); v["tags"] = {{"orvane", {{"xfer_id", c.id}}}}; return v; }()},
                                               {"desktopSpec", json::object()}, {"appId", "front"}});
            EXPECT_TRUE(a.ok) << a.json;
            app().wait_status(c.id, TransferStatus::Failed);
        } else {
            listed(c.id, "removed upload", removed, 800);
        }
        auto answer = call_async(c.held + "_transfer", {{"transferId", c.id}});
        ASSERT_TRUE(wait_until([&] { return sent("StartTransfer").size() == c.starts; }));
        EXPECT_EQ(call("remove_transfer", {{"transferId", c.id}}), (Answer{true, "null"}));

        const auto newer = file("newer-" + c.held + ".bin", 3000);
        listed(c.id, "newer upload", newer, std::nullopt);
        auto newer_answer = call_async(c.newer + "_transfer", {{"transferId", c.id}});
        ASSERT_TRUE(wait_until([&] { return line_with(log, {"Waiting for transferd to end the earlier transfer", c.id}); }));
        EXPECT_EQ(sent("StartTransfer").size(), c.starts);
        std::ofstream(home_.path() / c.held).put('\n');
        EXPECT_EQ(answer.get(), object(-32000, "Transfer not found: " + c.id + "."));
        EXPECT_TRUE(newer_answer.get().ok);
        app().wait_status(c.id, TransferStatus::Completed);
        EXPECT_TRUE(line_with(log, {"removed while transferd was starting it", c.id}));

        // The removed upload stayed short of the whole.
        const auto remote = home_.remote() / "in" / removed.filename();
        EXPECT_LT(fs::exists(remote) ? fs::file_size(remote) : 0, 512u * 1024u);

        // The newer transfer is as its own run left it.
        json view;
        for (const auto& t : json::parse(call("get_transfers", json::object()).json))
            if (t["uuid"] == c.id) view = t;
        EXPECT_EQ(view["status"], "completed") << view.dump();
        EXPECT_EQ(view["title"], "newer upload");
        EXPECT_EQ(view["bytes_expected"], 3000);
        EXPECT_EQ(view["bytes_written"], 3000);
        EXPECT_NE(view["current_file"].get<std::string>().find(newer.filename().string()), std::string::npos) << view.dump();
    }
}

// The wait for the removed start is bounded: past it the newer start fails with a text that says why,
// sends nothing and takes nothing of the removed run; once that run has ended, a resumption runs it.
TEST_F(TransferCommands, ANewerStartFailsPastTheWaitForTheRemovedRunAndTakesNothingOfIt) {
    const auto release = home_.path() / "answer-now";
    start({{"replies", {{"StartTransfer", json::array({{{"default", true}, {"until_file", release.string()}}})}}}});
    telemetry::LogCapture log(telemetry::Level::Info);
    const std::string id = "7a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c03";
    const auto queue = [&](const fs::path& f, std::optional<std::uint64_t> rate) {
        json spec = upload_json(f, rate);
        spec["tags"] = {{"orvane", {{"xfer_id", id}}}};
        Answer a = call("queue_transfer", {{"transferSpec", spec}, {"desktopSpec", json::object()}, {"appId", "front"}});
        EXPECT_TRUE(a.ok) << a.json;
    };
    queue(file("removed.bin", 512 * 1024), 800);
    ASSERT_TRUE(wait_until([&] { return sent("StartTransfer").size() == 1; }));
    EXPECT_EQ(call("remove_transfer", {{"transferId", id}}), (Answer{true, "null"}));
    app().set_max(0);
    queue(file("newer.bin", 3000), std::nullopt);
    app().wait_status(id, TransferStatus::Queued);
    EXPECT_EQ(call("stop_transfer", {{"transferId", id}}), (Answer{true, "null"}));
    app().set_max(2);

    app().manager().set_replaced_run_wait(std::chrono::milliseconds(200));
    const Answer refused = call("start_transfer", {{"transferId", id}});
    EXPECT_EQ(refused, object(-32603, "Failed to start transfer."));
    EXPECT_TRUE(line_with(log, {"ERROR", transfer_manager::kReplacedRunNotEndedText, id}));
    auto failed = app().manager().get_transfer(id);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->status, TransferStatus::Failed);
    EXPECT_EQ(failed->error_desc.value_or(""), transfer_manager::kReplacedRunNotEndedText);
    EXPECT_EQ(sent("StartTransfer").size(), 1u);

    // The removed start is answered, stopped there and followed to its end; nothing of it is taken.
    app().manager().set_replaced_run_wait(transfer_manager::TransferManager::kReplacedRunWait);
    std::ofstream(release).put('\n');
    ASSERT_TRUE(wait_until([&] { return line_with(log, {"The transfer monitor stream was closed. Transfer not found.", id}); }));
    failed = app().manager().get_transfer(id);
    EXPECT_EQ(failed->status, TransferStatus::Failed);
    EXPECT_EQ(failed->bytes_written, 0);
    EXPECT_EQ(failed->bytes_expected, 0);
    EXPECT_TRUE(failed->current_file.empty()) << failed->current_file;
    EXPECT_TRUE(call("resume_transfer", {{"transferId", id}}).ok);
    const auto done = app().wait_status(id, TransferStatus::Completed);
    EXPECT_EQ(done.bytes_written, 3000);
    EXPECT_NE(done.current_file.find("newer.bin"), std::string::npos) << done.current_file;
}

// The daemon reports a transfer paused and keeps its monitor stream open: the transfer's own run, not
// one a removal replaced. The window's start (and, once a refused start failed the transfer, its
// resumption) goes to the daemon at once and the daemon's answer decides: a run it takes is followed
// by a monitor of its own to the end, each of its messages applied once, and the paused stream's
// monitor changes nothing more.
TEST_F(TransferCommands, AStartOfATransferWhoseOwnRunTheDaemonStillReportsGoesAtOnce) {
    const std::string ids[] = {"7a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c11", "7a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c12"};
    const json taken{{"daemon_status", 1}};  // taken; the stand-in runs nothing of it
    const json as_usual{{"default", true}};
    const json exists{{"error", {{"code", 17}, {"description", "Transfer already exists"}}}};
    const auto paused = [](const std::string& id) {
        return json{{"messages", json::array({{{"transfer_id", id}, {"status", 6}}})}, {"then_hold", true}};
    };
    start({{"replies",
            {{"StartTransfer", json::array({taken, as_usual, taken, exists, as_usual})},
             {"MonitorTransfers", json::array({paused(ids[0]), as_usual, paused(ids[1])})}}}});
    telemetry::LogCapture log(telemetry::Level::Info);
    struct Case {
        std::string command;  // the one whose start the daemon takes
        std::string id;
        std::size_t starts;  // start requests before the case
    };
    const Case cases[] = {{"start_transfer", ids[0], 0}, {"resume_transfer", ids[1], 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        json spec = upload_json(file("own-" + c.command + ".bin", 3000));
        spec["tags"] = {{"orvane", {{"xfer_id", c.id}}}};
        Answer queued = call("queue_transfer", {{"transferSpec", spec}, {"desktopSpec", json::object()}, {"appId", "front"}});
        ASSERT_TRUE(queued.ok) << queued.json;
        app().wait_status(c.id, TransferStatus::Paused);
        ASSERT_EQ(sent("StartTransfer").size(), c.starts + 1);

        auto started = call_async("start_transfer", {{"transferId", c.id}});
        // Sent at once: waiting for its own run's end it would wait for ever (here, 30 s and fail).
        ASSERT_TRUE(wait_until([&] { return sent("StartTransfer").size() == c.starts + 2; }, std::chrono::seconds(5)));
        if (c.command == "resume_transfer") {
            // Refused while the run goes on: the daemon's answer fails the transfer.
            EXPECT_EQ(started.get(), object(-32603, "Failed to start transfer."));
            const auto failed = app().manager().get_transfer(c.id).value();
            EXPECT_EQ(failed.status, TransferStatus::Failed);
            EXPECT_EQ(failed.error_code.value_or(""), "17");
            EXPECT_EQ(failed.error_desc.value_or(""), "Transfer already exists");
            started = call_async("resume_transfer", {{"transferId", c.id}});
            ASSERT_TRUE(wait_until([&] { return sent("StartTransfer").size() == c.starts + 3; }, std::chrono::seconds(5)));
        }
        EXPECT_TRUE(started.get().ok);
        const auto done = app().wait_status(c.id, TransferStatus::Completed);
        EXPECT_EQ(done.bytes_written, 3000);
        EXPECT_TRUE(wait_until([&] { return line_with(log, {"a later start of the transfer is followed", c.id}); }));
        // The new run's monitor ends once it has announced the end.
        EXPECT_TRUE(wait_until([&] { return line_with(log, {"The transfer monitor stream was closed.", c.id}); }));
        const auto told = events_of(c.id);
        EXPECT_EQ(std::count(told.begin(), told.end(), "completed"), 1) << testing::PrintToString(told);
        EXPECT_EQ(app().manager().get_transfer(c.id)->status, TransferStatus::Completed);
    }
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(transfer_manager::kReplacedRunNotEndedText), std::string::npos) << line;
}

// A start that waits for a removed run of its identifier to end has sent nothing: the window's pause
// cancels it at once, without the daemon, and ends its wait; the waiting command answers that it did
// not start, and nothing of it ever reaches the daemon. Cases: the removed upload's stopped run has
// not ended yet (a busy daemon), or the daemon still holds the removed start (where a stop sent there
// would find no transfer).
TEST_F(TransferCommands, APauseOfAStartThatWaitsForItsTurnCancelsItWithoutTheDaemon) {
    const auto gate = home_.path() / "stops";
    const auto released = home_.path() / "answer";
    start({{"replies", {{"StartTransfer", json::array({{{"default", true}}, {{"default", true}, {"until_file", released.string()}}})}}},
           {"stop_gate", gate.string()}});
    telemetry::LogCapture log(telemetry::Level::Info);
    const auto queue = [&](const std::string& id, const fs::path& f, std::optional<std::uint64_t> rate) { queue_under(id, f, rate); };
    struct Case {
        std::string name;
        std::string id;
        std::string command;  // the newer transfer's start
        std::string refusal;  // its answer once paused
    };
    const Case cases[] = {
        {"running", "7a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c21", "start_transfer", "Failed to start transfer."},
        {"held", "7a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c22", "resume_transfer", "Failed to resume the transfer."},
    };
    std::size_t starts = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        queue(c.id, file("removed-" + c.name + ".bin", 512 * 1024), 800);
        ++starts;
        if (c.name == "running") app().wait_status(c.id, TransferStatus::Running);
        ASSERT_TRUE(wait_until([&] { return sent("StartTransfer").size() == starts; }));
        EXPECT_EQ(call("remove_transfer", {{"transferId", c.id}}), (Answer{true, "null"}));

        // The newer transfer under the identifier: listed, stopped, then started.
        app().set_max(0);
        queue(c.id, file("newer-" + c.name + ".bin", 3000), std::nullopt);
        app().wait_status(c.id, TransferStatus::Queued);
        EXPECT_EQ(call("stop_transfer", {{"transferId", c.id}}), (Answer{true, "null"}));
        app().set_max(2);
        auto waiting = call_async(c.command, {{"transferId", c.id}});
        ASSERT_TRUE(wait_until([&] { return line_with(log, {"Waiting for transferd to end the earlier transfer", c.id}); }));

        const std::size_t stops = sent("StopTransfer").size();
        EXPECT_EQ(call("stop_transfer", {{"transferId", c.id}}), (Answer{true, "null"}));
        ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(waiting.get(), object(-32603, c.refusal));
        EXPECT_EQ(sent("StopTransfer").size(), stops);
        const auto cancelled = app().manager().get_transfer(c.id).value();
        EXPECT_EQ(cancelled.status, TransferStatus::Cancelled);
        EXPECT_NE(cancelled.end_time_usec, 0);

        // The removed run ends; the paused start stays unsent.
        std::ofstream(c.name == "running" ? gate : released).put('\n');
        ASSERT_TRUE(wait_until([&] { return line_with(log, {"The transfer monitor stream was closed. Transfer not found.", c.id}); }));
        EXPECT_EQ(sent("StartTransfer").size(), starts);
        EXPECT_EQ(app().manager().get_transfer(c.id)->status, TransferStatus::Cancelled);
        EXPECT_EQ(app().manager().get_transfer(c.id)->bytes_written, 0);
    }
}

// A stop that comes while the daemon holds its answer to a start waits for that answer: the run the
// daemon then took is stopped there at once, the record ends cancelled and the transfer never
// completes; the stop answers only then, and the start that was stopped answers that it did not
// start. Cases: the queue's start of an identifier whose earlier transfer completed and was removed,
// a resumption of a cancelled transfer, a direct start, the queue's start of a fresh identifier, and
// a start the daemon refuses (the transfer fails, the stop answers success, nothing is stopped there).
TEST_F(TransferCommands, AStopOfAStartTransferdHoldsStopsTheRunItTakes) {
    const json as_usual{{"default", true}};
    const auto held = [&](const std::string& name) { return json{{"default", true}, {"until_file", (home_.path() / name).string()}}; };
    json refused = held("refused");
    refused.erase("default");
    refused["error"] = {{"code", 7}, {"description", "denied"}};
    // In the order the cases send their starts.
    start({{"replies", {{"StartTransfer", json::array({as_usual, held("readded"), as_usual, held("resumed"), held("direct"),
                                                       held("fresh"), refused})}}}});
    telemetry::LogCapture log(telemetry::Level::Info);
    const auto queue = [&](const std::string& id, const fs::path& f, std::optional<std::uint64_t> rate) { queue_under(id, f, rate); };
    constexpr std::size_t kWhole = 2u << 20;
    struct Case {
        std::string name;
        std::string id;
        std::size_t starts;  // the start requests the daemon has had once this case's start is held
        // Makes the transfer and its held start; answers the start's answer to come, if the start is a call.
        std::function<std::optional<std::future<Answer>>(const std::string&, const fs::path&)> begin;
        std::string start_answer;  // what that call answers once stopped
        bool refused = false;
    };
    // The queue's start of a new transfer under the identifier.
    const auto queued_only = [&](const std::string& id, const fs::path& f) -> std::optional<std::future<Answer>> {
        queue(id, f, 400);
        return std::nullopt;
    };
    const std::vector<Case> cases{
        {"readded", "6b1c2d3e-4f50-4a61-8b72-93a4b5c6d701", 2,
         [&](const std::string& id, const fs::path& f) -> std::optional<std::future<Answer>> {
             queue(id, file("small.bin", 4096), std::nullopt);
             app().wait_status(id, TransferStatus::Completed);
             EXPECT_EQ(call("remove_transfer", {{"transferId", id}}), (Answer{true, "null"}));
             queue(id, f, 400);
             return std::nullopt;
         },
         ""},
        {"resumed", "6b1c2d3e-4f50-4a61-8b72-93a4b5c6d702", 4,
         [&](const std::string& id, const fs::path& f) -> std::optional<std::future<Answer>> {
             queue(id, f, 400);
             app().wait_status(id, TransferStatus::Running);
             EXPECT_EQ(call("stop_transfer", {{"transferId", id}}), (Answer{true, "null"}));
             app().wait_status(id, TransferStatus::Cancelled);
             return call_async("resume_transfer", {{"transferId", id}});
         },
         "Failed to resume the transfer."},
        {"direct", "6b1c2d3e-4f50-4a61-8b72-93a4b5c6d703", 5,
         [&](const std::string& id, const fs::path& f) -> std::optional<std::future<Answer>> {
             app().set_max(0);
             queue(id, f, 400);
             app().wait_status(id, TransferStatus::Queued);
             EXPECT_EQ(call("stop_transfer", {{"transferId", id}}), (Answer{true, "null"}));
             app().set_max(2);
             return call_async("start_transfer", {{"transferId", id}});
         },
         "Failed to start transfer."},
        {"fresh", "6b1c2d3e-4f50-4a61-8b72-93a4b5c6d704", 6, queued_only, ""},
        {"refused", "6b1c2d3e-4f50-4a61-8b72-93a4b5c6d705", 7, queued_only, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = c.begin(c.id, file(c.name + ".bin", kWhole));
        ASSERT_TRUE(wait_until([&] { return sent("StartTransfer").size() == c.starts; }));
        const std::size_t stops = sent("StopTransfer").size();
        auto stopping = call_async("stop_transfer", {{"transferId", c.id}});
        ASSERT_TRUE(wait_until([&] { return line_with(log, {"whose start transferd has not answered yet", c.id}); }));
        // Nothing went to the daemon while it holds the start, and the stop has not answered.
        EXPECT_EQ(sent("StopTransfer").size(), stops);
        EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

        std::ofstream(home_.path() / c.name).put('\n');
        ASSERT_EQ(stopping.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(stopping.get(), (Answer{true, "null"}));
        // When the stop answers, the daemon has had the stop of the run it took and the record is final.
        EXPECT_EQ(sent("StopTransfer").size(), stops + (c.refused ? 0 : 1));
        const auto now = app().manager().get_transfer(c.id).value();
        EXPECT_EQ(now.status, c.refused ? TransferStatus::Failed : TransferStatus::Cancelled) << te::status_text(now.status);
        if (started) {
            ASSERT_EQ(started->wait_for(std::chrono::seconds(20)), std::future_status::ready);
            const Answer answer = started->get();
            if (c.refused) EXPECT_FALSE(answer.ok);
            else EXPECT_EQ(answer, object(-32603, c.start_answer));
        }
        if (c.refused) continue;

        // The daemon's run ends stopped, short of the whole; the record stays cancelled.
        std::optional<DaemonRunEnd> end;
        ASSERT_TRUE(wait_until([&] { return (end = daemon_run_end(app(), c.id)).has_value(); }));
        EXPECT_EQ(end->status, TransferStatus::Cancelled) << te::status_text(end->status);
        EXPECT_LT(end->bytes_written, kWhole);
        ASSERT_TRUE(wait_until([&] { return line_with(log, {"The transfer monitor stream was closed. Transfer not found.", c.id}); }));
        EXPECT_EQ(app().manager().get_transfer(c.id)->status, TransferStatus::Cancelled);
    }
}

// A stop waits for a held start no longer than its bound: it then fails and is withdrawn, and the
// start, once answered, runs on as if the stop never came.
TEST_F(TransferCommands, AStopThatWaitsPastItsBoundForAHeldStartFailsAndLetsTheStartRun) {
    const auto gate = home_.path() / "answer";
    start({{"replies", {{"StartTransfer", json::array({{{"default", true}, {"until_file", gate.string()}}})}}}});
    app().manager().set_stop_wait_for_start(std::chrono::milliseconds(300));
    const std::string id = "6b1c2d3e-4f50-4a61-8b72-93a4b5c6d711";
    queue_under(id, file("bounded.bin", 64 * 1024), std::nullopt);
    ASSERT_TRUE(wait_until([&] { return sent("StartTransfer").size() == 1; }));
    EXPECT_EQ(call("stop_transfer", {{"transferId", id}}), object(-32603, "Failed to send stop transfer request to transferd."));
    std::ofstream(gate).put('\n');
    app().wait_status(id, TransferStatus::Completed);
    EXPECT_TRUE(sent("StopTransfer").empty());
}

// A stop right after a resumption the daemon took, before the resumed run's monitor has heard from the
// daemon (which holds every monitor until its gate opens), reaches the daemon: the record and the
// daemon's run end cancelled, short of the whole. Cases: the resumption answered, and the resumption
// still waiting for its row to be written (another writer holds the database).
TEST_F(TransferCommands, AStopRightAfterAResumptionStopsTheRunTheDaemonTook) {
    const auto gate = home_.path() / "monitors";
    std::ofstream(gate).put('\n');
    start({{"monitor_gate", gate.string()}});
    constexpr std::size_t kWhole = 2u << 20;
    for (const bool row_waits : {false, true}) {
        SCOPED_TRACE(row_waits ? "row waits" : "answered");
        const std::string id = cancelled_upload(row_waits ? "row-waits.bin" : "answered.bin", kWhole);
        ASSERT_FALSE(id.empty());

        fs::remove(gate);
        const std::size_t stops = sent("StopTransfer").size();
        std::optional<db::PooledConnection> held;
        if (row_waits) {
            held = hold_database();
            ASSERT_TRUE(held.has_value());
        }
        auto resumed = call_async("resume_transfer", {{"transferId", id}});
        if (row_waits) {
            // The daemon took it: the new record is listed while its row waits for the database.
            ASSERT_TRUE(wait_until([&] { return app().manager().get_transfer(id)->status == TransferStatus::New; }));
        } else {
            ASSERT_EQ(resumed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        }
        EXPECT_EQ(call("stop_transfer", {{"transferId", id}}), (Answer{true, "null"}));
        EXPECT_EQ(sent("StopTransfer").size(), stops + 1);
        if (held) {
            EXPECT_TRUE((*held)->execute_script("COMMIT;").has_value());
            held.reset();
        }
        ASSERT_EQ(resumed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_TRUE(resumed.get().ok);

        std::ofstream(gate).put('\n');
        app().wait_status(id, TransferStatus::Cancelled);
        std::optional<DaemonRunEnd> end;
        ASSERT_TRUE(wait_until([&] { return (end = daemon_run_end(app(), id)).has_value(); }));
        EXPECT_EQ(end->status, TransferStatus::Cancelled) << te::status_text(end->status);
        EXPECT_LT(end->bytes_written, kWhole);
        EXPECT_EQ(app().manager().get_transfer(id)->status, TransferStatus::Cancelled);
    }
}

// The daemon reports a transfer's own run paused, then (once the test lets it) ends that run while it
// holds its answer to a later start of the transfer: the run's monitor lets the turn go before the
// answer comes, and the answered start takes it again. Every way a start passes its turn on to a
// monitor is taken: the window's start, a resumption (after a refused start failed the transfer), a
// stop that met the held start, and a removal that overtook it. Each answers, and the manager still
// answers a listing afterwards.
TEST_F(TransferCommands, AStartWhoseOwnRunEndsBeforeTheDaemonAnswersItAnswersAndTheListStillAnswers) {
    struct Case {
        std::string name;
        std::string id;
        std::string command;  // the held start
        Answer start_answer;  // what it answers
        std::string during;   // what meets it: "", "stop" or "remove"
    };
    const std::vector<Case> cases{
        {"start", "5c0d1e2f-3a4b-4c5d-8e6f-7a8b9c0d1e01", "start_transfer", Answer{true, ""}, ""},
        {"resume", "5c0d1e2f-3a4b-4c5d-8e6f-7a8b9c0d1e02", "resume_transfer", Answer{true, ""}, ""},
        {"stop", "5c0d1e2f-3a4b-4c5d-8e6f-7a8b9c0d1e03", "start_transfer", object(-32603, "Failed to start transfer."), "stop"},
        {"remove", "5c0d1e2f-3a4b-4c5d-8e6f-7a8b9c0d1e04", "start_transfer",
         object(-32000, "Transfer not found: 5c0d1e2f-3a4b-4c5d-8e6f-7a8b9c0d1e04."), "remove"},
    };
    const json taken{{"daemon_status", 1}};  // taken; the stand-in runs nothing of it
    const json exists{{"error", {{"code", 17}, {"description", "Transfer already exists"}}}};
    json starts = json::array();
    json monitors = json::array();
    for (const auto& c : cases) {
        starts.push_back(taken);
        if (c.name == "resume") starts.push_back(exists);
        json held = taken;
        held["until_file"] = (home_.path() / ("answer-" + c.name)).string();
        starts.push_back(held);
        // The own run: paused, then cancelled once the test lets it end.
        monitors.push_back({{"messages", json::array({{{"transfer_id", c.id}, {"status", 6}},
                                                      {{"until_file", (home_.path() / ("end-" + c.name)).string()}},
                                                      {{"transfer_id", c.id}, {"status", 5}}})}});
        // The run the held start began.
        monitors.push_back({{"messages", json::array({{{"transfer_id", c.id}, {"status", c.during.empty() ? 3 : 5}}})}});
    }
    const json stopped{{"stop_results", json::array()}};
    start({{"replies", {{"StartTransfer", starts}, {"MonitorTransfers", monitors}, {"StopTransfer", json::array({stopped, stopped, stopped})}}}});
    telemetry::LogCapture log(telemetry::Level::Info);
    std::size_t sent_starts = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        queue_under(c.id, file(c.name + ".bin", 3000), std::nullopt);
        app().wait_status(c.id, TransferStatus::Paused);
        sent_starts += 1;
        if (c.name == "resume") {
            EXPECT_EQ(call("start_transfer", {{"transferId", c.id}}), object(-32603, "Failed to start transfer."));
            sent_starts += 1;
        }
        auto answer = call_async(c.command, {{"transferId", c.id}});
        sent_starts += 1;
        ASSERT_TRUE(wait_until([&] { return sent("StartTransfer").size() == sent_starts; }));
        std::optional<std::future<Answer>> stopping;
        if (c.during == "stop") {
            stopping = call_async("stop_transfer", {{"transferId", c.id}});
            ASSERT_TRUE(wait_until([&] { return line_with(log, {"whose start transferd has not answered yet", c.id}); }));
        }
        if (c.during == "remove") EXPECT_EQ(call("remove_transfer", {{"transferId", c.id}}), (Answer{true, "null"}));

        // The own run ends: its monitor lets the turn go while the start is still held.
        std::ofstream(home_.path() / ("end-" + c.name)).put('\n');
        if (c.during == "remove")
            ASSERT_TRUE(wait_until([&] { return line_with(log, {"The transfer monitor stream was closed. Transfer not found.", c.id}); }));
        else
            app().wait_status(c.id, TransferStatus::Cancelled);
        std::ofstream(home_.path() / ("answer-" + c.name)).put('\n');
        if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            // The manager waits on itself: nothing can end this process in order any more.
            std::fprintf(stderr, "%s: the start did not answer (the manager waits on its own lock)\n", c.name.c_str());
            std::_Exit(1);
        }
        const Answer answered = answer.get();
        if (c.start_answer.ok) EXPECT_TRUE(answered.ok) << answered.json;
        else EXPECT_EQ(answered, c.start_answer);
        if (stopping) EXPECT_EQ(stopping->get(), (Answer{true, "null"}));
        EXPECT_TRUE(call("get_transfers", json::object()).ok);
        if (c.during.empty()) app().wait_status(c.id, TransferStatus::Completed);
        if (c.during == "stop") EXPECT_EQ(app().manager().get_transfer(c.id)->status, TransferStatus::Cancelled);
    }
}

// A stop that meets a start of the transfer's own run, which the daemon refuses because that run goes
// on ("Transfer already exists"), is for that run: it sends one StopTransfer and answers what the
// daemon says, and the run ends cancelled short of its size.
TEST_F(TransferCommands, AStopThatMeetsARefusedStartOfTheOwnRunStopsThatRun) {
    const std::string id = "5c0d1e2f-3a4b-4c5d-8e6f-7a8b9c0d1e11";
    const auto gate = home_.path() / "answer";
    // The stand-in runs the upload; the window hears of it as paused, its stream held open.
    start({{"replies",
            {{"StartTransfer", json::array({{{"default", true}}, {{"default", true}, {"until_file", gate.string()}}})},
             {"MonitorTransfers", json::array({{{"messages", json::array({{{"transfer_id", id}, {"status", 6}}})}, {"then_hold", true}}})}}}});
    telemetry::LogCapture log(telemetry::Level::Info);
    constexpr std::size_t kWhole = 2u << 20;
    queue_under(id, file("own.bin", kWhole), 400);
    app().wait_status(id, TransferStatus::Paused);
    auto started = call_async("start_transfer", {{"transferId", id}});
    ASSERT_TRUE(wait_until([&] { return sent("StartTransfer").size() == 2u; }));
    auto stopping = call_async("stop_transfer", {{"transferId", id}});
    ASSERT_TRUE(wait_until([&] { return line_with(log, {"whose start transferd has not answered yet", id}); }));
    EXPECT_TRUE(sent("StopTransfer").empty());

    std::ofstream(gate).put('\n');  // refused: the run goes on
    ASSERT_EQ(stopping.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(stopping.get(), (Answer{true, "null"}));
    ASSERT_EQ(sent("StopTransfer").size(), 1u);
    EXPECT_EQ(started.get(), object(-32603, "Failed to start transfer."));
    std::optional<DaemonRunEnd> end;
    ASSERT_TRUE(wait_until([&] { return (end = daemon_run_end(app(), id)).has_value(); }));
    EXPECT_EQ(end->status, TransferStatus::Cancelled) << te::status_text(end->status);
    EXPECT_LT(end->bytes_written, kWhole);
}

// A removal that comes while a resumption the daemon took waits for its row (another writer holds the
// database) takes the transfer away: the resumption answers that it is not found.
TEST_F(TransferCommands, AResumptionThatARemovalOvertookWhileItsRowWaitsAnswersNotFound) {
    // The daemon answers no monitor while the gate is away: the resumed record stays New.
    const auto gate = home_.path() / "monitors";
    std::ofstream(gate).put('\n');
    start({{"monitor_gate", gate.string()}});
    const std::string id = cancelled_upload("resumed.bin", 2u << 20);
    ASSERT_FALSE(id.empty());

    fs::remove(gate);
    auto held = hold_database();
    ASSERT_TRUE(held.has_value());
    auto resumed = call_async("resume_transfer", {{"transferId", id}});
    ASSERT_TRUE(wait_until([&] { auto t = app().manager().get_transfer(id); return t && t->status == TransferStatus::New; }));
    auto removed = call_async("remove_transfer", {{"transferId", id}});
    ASSERT_TRUE(wait_until([&] { return !app().manager().get_transfer(id).has_value(); }));
    EXPECT_TRUE((*held)->execute_script("COMMIT;").has_value());
    held.reset();
    ASSERT_EQ(resumed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(resumed.get(), object(-32000, "Transfer not found: " + id + "."));
    EXPECT_EQ(removed.get(), (Answer{true, "null"}));
    EXPECT_FALSE(app().manager().get_transfer(id).has_value());
    std::ofstream(gate).put('\n');
}

TEST_F(TransferCommands, ModifyHoldsTheRateAgainstTheLimitOfItsDirection) {
    start({{"replies", {{"ModifyTransfer", json::array({{{"daemon_status", 2}}, {{"daemon_status", 2}}, {{"daemon_status", 2}},
                                                        {{"error", {{"code", 3}, {"description", "not running"}}}}})}}}});
    const auto base = finished_upload();
    auto download = base;
    download.id = "9b2e7d3c-1111-4a5b-8c6d-7e8f9a0b1c2d";
    download.input_spec.direction = te::Direction::Receive;
    store(download, TransferStatus::Running);
    store(base, TransferStatus::Running);
    auto settings_store = user_settings::UserSettingsStore::global(app().app());
    auto s = settings_store->get();
    s.bandwidth.download_limit_enabled = true;
    s.bandwidth.download_limit = 100000;
    s.bandwidth.upload_limit_enabled = false;
    s.bandwidth.upload_limit = 10;
    run(settings_store->update(s));
    telemetry::LogCapture log(telemetry::Level::Info);

    struct Case {
        std::string id;
        json spec;
        bool ok;
        std::string sent_spec;  // the body the daemon got; empty: nothing sent
        std::string logged;     // the reason in "Failed to modify the transfer: {}"
    };
    const Case cases[] = {
        {download.id, {{"target_rate_kbps", 100001}}, false, "", "Target Rate $0 > User download limit $1"},
        {download.id, {{"target_rate_kbps", 100000}}, true, R"({"target_rate_kbps":100000})", ""},
        {download.id, json::object(), true, R"({"target_rate_kbps":null})", ""},
        {base.id, {{"target_rate_kbps", 1000000000000ull}}, true, R"({"target_rate_kbps":1000000000000})", ""},
        {kUnknownId, {{"target_rate_kbps", 1}}, false, "", std::string("Transfer not found: ") + kUnknownId + "."},
        {base.id, {{"target_rate_kbps", 1}}, false, R"({"target_rate_kbps":1})", "The transferd operation failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec.dump() + " " + c.id);
        const std::size_t before = sent("ModifyTransfer").size();
        log.clear();
        Answer a = call("modify_transfer", {{"transferId", c.id}, {"transferSpec", c.spec}});
        if (c.ok) {
            ASSERT_TRUE(a.ok) << a.json;
            EXPECT_EQ(json::parse(a.json)["uuid"], c.id);
        } else {
            EXPECT_EQ(a, object(-32603, "Failed to modify the transfer."));
            EXPECT_TRUE(line_with(log, {"ERROR", "Modify transfer", "Failed to modify the transfer: " + c.logged}));
            EXPECT_TRUE(line_with(log, {"ERROR", "Modify transfer", "error=ErrorObject"}));
        }
        auto bodies = sent("ModifyTransfer");
        if (c.sent_spec.empty()) {
            EXPECT_EQ(bodies.size(), before);
        } else {
            ASSERT_EQ(bodies.size(), before + 1);
            EXPECT_NE(bodies.back().find(c.sent_spec), std::string::npos);
            EXPECT_NE(bodies.back().find(c.id), std::string::npos);
        }
    }
    // The upload limit holds uploads only.
    s.bandwidth.upload_limit_enabled = true;
    s.bandwidth.upload_limit = 5000;
    run(settings_store->update(s));
    log.clear();
    EXPECT_EQ(call("modify_transfer", {{"transferId", base.id}, {"transferSpec", {{"target_rate_kbps", 5001}}}}),
              object(-32603, "Failed to modify the transfer."));
    EXPECT_TRUE(line_with(log, {"Failed to modify the transfer: Target Rate $0 > User upload limit $1"}));

    Answer missing = call("modify_transfer", {{"transferId", base.id}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(json::parse(missing.json).get<std::string>().rfind("invalid args `transferSpec` for command `modify_transfer`: ", 0), 0u);
    for (const json& bad : {json{{"target_rate_kbps", -1}}, json{{"target_rate_kbps", 1.5}}}) {
        Answer refused = call("modify_transfer", {{"transferId", base.id}, {"transferSpec", bad}});
        EXPECT_FALSE(refused.ok);
        EXPECT_TRUE(json::parse(refused.json).is_string());
    }
}

TEST_F(TransferCommands, FilesListPagesInStoredOrder) {
    start();
    te::TransferProperties t;
    t.id = "5c9f3a1e-2222-4b3c-9d4e-5f6a7b8c9d0e";
    t.status = TransferStatus::Completed;
    for (int i = 0; i < 30; ++i) {
        te::FileStat f;
        f.file = "/data/f" + std::to_string(i);
        f.dral_file_id = std::to_string(i);
        f.bytes_written = i;
        if (i == 3) f.error = te::FileError{5, "denied"};
        t.file_stats.insert(f.file, f);
    }
    app().manager().store_transfer(t);
    struct Case {
        const char* name;
        std::optional<json> pagination;
        std::uint64_t limit, offset;
        std::vector<int> files;
    };
    auto range = [](int from, int to) {
        std::vector<int> v;
        for (int i = from; i < to; ++i) v.push_back(i);
        return v;
    };
    const Case cases[] = {
        {"absent", std::nullopt, 1000, 0, range(0, 30)},
        {"null", json(nullptr), 1000, 0, range(0, 30)},
        {"[]", json::array(), 1000, 0, range(0, 30)},
        {"[20]", json::array({20}), 20, 0, range(0, 20)},
        {"[2, 3]", json::array({2, 3}), 2, 3, range(3, 5)},
        {"offset 5", json{{"offset", 5}}, 1000, 5, range(5, 30)},
        {"unknown members skipped", json{{"limit", 4}, {"page", "x"}}, 4, 0, range(0, 4)},
        {"limit 0", json{{"limit", 0}}, 0, 0, {}},
        {"past the end", json{{"offset", 30}}, 1000, 30, {}},
        {"runs past the end", json{{"limit", 10}, {"offset", 25}}, 10, 25, range(25, 30)},
        {"largest offset", json{{"offset", std::numeric_limits<std::uint64_t>::max()}, {"limit", std::numeric_limits<std::uint64_t>::max()}},
         std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json args{{"transferId", t.id}};
        if (c.pagination) args["pagination"] = *c.pagination;
        Answer a = call("get_files_list", args);
        ASSERT_TRUE(a.ok) << a.json;
        auto page = json::parse(a.json);
        std::vector<std::string> keys;
        for (auto it = page.begin(); it != page.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(a.json.find("{\"entries\":["), 0u);
        EXPECT_EQ(page["total_count"], 30);
        EXPECT_EQ(page["limit"].get<std::uint64_t>(), c.limit);
        EXPECT_EQ(page["offset"].get<std::uint64_t>(), c.offset);
        std::vector<int> files;
        for (const auto& e : page["entries"]) files.push_back(std::stoi(e["file"].get<std::string>().substr(7)));
        EXPECT_EQ(files, c.files);
    }
    // Each entry is its file's own JSON: "error" only when the file has one, before "status".
    Answer two = call("get_files_list", {{"transferId", t.id}, {"pagination", json::array({2, 2})}});
    EXPECT_NE(two.json.find(R"("elapsed_usec":0,"status":)"), std::string::npos) << two.json;
    EXPECT_NE(two.json.find(R"("elapsed_usec":0,"error":{"code":5,"description":"denied"},"status":)"), std::string::npos) << two.json;

    for (const json& bad : {json::array({1, 2, 3}), json{{"limit", nullptr}}, json{{"offset", -1}}, json{{"limit", 1.5}}, json("x")}) {
        SCOPED_TRACE(bad.dump());
        Answer a = call("get_files_list", {{"transferId", t.id}, {"pagination", bad}});
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(json::parse(a.json).get<std::string>().rfind("invalid args `pagination` for command `get_files_list`: ", 0), 0u) << a.json;
    }
    EXPECT_EQ(call("get_files_list", {{"transferId", "gone"}}), object(-32000, "Transfer not found: gone."));
}

}  // namespace
