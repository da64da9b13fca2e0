// The UI command dispatcher, headless: names, argument decoding, the inline commands and the exit
// commands, against the real settings store, database and transfer manager in a temporary home.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "commands/answers.hpp"
#include "commands/dispatcher.hpp"
#include "core/app_state.hpp"
#include "db/database.hpp"
#include "desktop/headless_platform.hpp"
#include "secrets/memory_credential_entry.hpp"
#include "secrets/provider.hpp"
#include "settings/settings_store.hpp"
#include "support/eventually.hpp"
#include "support/env_var.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/capture.hpp"
#include "transfer_manager/transfer_manager.hpp"
#include "transfer_manager/view.hpp"
#include "user_settings/json.hpp"
#include "user_settings/user_settings_store.hpp"

namespace {

namespace fs = std::filesystem;
using commands::Answer;
using nlohmann::json;

// Drives the command dispatcher against real services and checks names, argument decoding, answers
// and side effects. The constructor points the configuration at a temporary home, creates the app
// on a headless platform and starts the services on it. Tests then send commands through `call`,
// or through `invoke_handler` when the moment of the answer matters. Side effects are read back
// from the platform's records, from `restarts_`, and from `exits_`, which gains one entry per run
// of the exit handler holding its reset flag. The environment and runtime members are declared
// before the app so that they outlive it.
class Dispatcher : public ::testing::Test {
protected:
    Dispatcher()
        : config_("XDG_CONFIG_HOME", (home_.path() / "config").c_str()),
          settings_path_("ORVANE_SETTINGS_PATH", nullptr),
          overrides_("ORVANE_SETTINGS_OVERRIDES_PATH", nullptr),
          rt_({.worker_threads = 2}),
          guard_(rt_.enter()) {
        desktop::HeadlessOptions options;
        // A restart only raises a counter here, so the test process carries on and can look at
        // what happened afterwards.
        options.on_restart = [this] { ++restarts_; };
        platform_ = std::make_shared<desktop::HeadlessPlatform>(std::move(options));
        for (const auto& d : {platform_->logs_dir(), platform_->storage_dir()}) fs::create_directories(d);
        app_ = core::AppState::create(platform_, nullptr);
        app_->set_exit_handler([this](std::shared_ptr<core::AppState>, bool reset) { exits_.push_back(reset); });
        settings::SettingsStore::start(app_);
        db::Database::start(app_);
        secrets::GlobalCryptoProvider::start(app_, std::make_shared<secrets::MemoryCredentialEntry>());
        user_settings::UserSettingsStore::start(app_);
        transfer_manager::TransferManager::start(app_);
    }
    // The destructor body runs before any member is destroyed, so the database closes while the
    // runtime, its guard and the temporary home still exist.
    ~Dispatcher() override { db::Database::shutdown(app_, false); }

    // The payload defaults to an empty object, for commands without arguments; `RawBytes` can be
    // passed instead to imitate a binary call.
    Answer call(std::string name, commands::Payload payload = json::object()) {
        return core::executor::block_on(commands::call(app_, std::move(name), std::move(payload)));
    }

    testutil::TempDir home_;
    testutil::EnvVar config_, settings_path_, overrides_;
    core::executor::Runtime rt_;
    core::executor::Runtime::EnterGuard guard_;
    std::shared_ptr<desktop::HeadlessPlatform> platform_;
    std::shared_ptr<core::AppState> app_;
    std::atomic<int> restarts_{0};
    std::vector<bool> exits_;
};

using commandtest::text_failure;

TEST_F(Dispatcher, EveryNameOfTheInterfaceOnceAndOnlyBuiltOnesAreHandled) {
    const auto table = commands::command_table();
    // The table size here and the inline count below are pinned, so adding a command or changing
    // how one runs means updating these numbers.
    ASSERT_EQ(table.size(), 51u);
    std::set<std::string_view> names;
    int inline_count = 0;
    for (const auto& c : table) {
        // `insert` reports false in `second` for a name already in the set, which is how a
        // duplicate shows.
        EXPECT_TRUE(names.insert(c.name).second) << c.name;
        inline_count += c.runs == commands::Runs::Inline;
    }
    EXPECT_EQ(inline_count, 5);
    // A command whose subsystem is not built yet answers like an unknown name, before any decoding.
    for (const auto& c : table) {
        if (c.built) continue;
        SCOPED_TRACE(c.name);
        // A bytes payload would fail in the decoder of a command that takes arguments, so getting
        // the not-found text shows that the name is refused first.
        EXPECT_EQ(call(std::string(c.name), commands::RawBytes{}), text_failure("Command " + std::string(c.name) + " not found"));
    }
    // Exact, case-sensitive, whole-name matching.
    for (const char* name : {"Config", "config ", " config", "get_transfer", "", "CONFIG", "reveal_path\n"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(name), text_failure("Command " + std::string(name) + " not found"));
    }
}

TEST_F(Dispatcher, ArgumentDecodingFailuresAnswerTheirTextAndRunNothing) {
    const std::string prefix = "invalid args `path` for command `reveal_path`: ";
    struct Case {
        const char* name;
        commands::Payload payload;
        std::string message;  // after the prefix; empty: only the prefix is checked
    };
    // An array counts as an object without the key, and key names are compared exactly, so `Path`
    // does not satisfy `path`. A null is refused as well: the key being present is not enough.
    const Case cases[] = {
        {"missing key", json::object(), "command reveal_path missing required key path"},
        {"other key spelling", json{{"Path", "/"}, {"file_path", "/"}}, "command reveal_path missing required key path"},
        {"not an object", json::array({"/"}), "command reveal_path missing required key path"},
        {"null for a required key", json{{"path", nullptr}}, ""},
        {"number for text", json{{"path", 5}}, ""},
        {"bytes payload", commands::RawBytes{{1, 2, 3}},
         "command reveal_path expected a value for key path but the IPC call used a bytes payload"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Answer a = call("reveal_path", c.payload);
        EXPECT_FALSE(a.ok);
        auto text = json::parse(a.json).get<std::string>();
        EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
        if (!c.message.empty()) EXPECT_EQ(text, prefix + c.message);
        else EXPECT_GT(text.size(), prefix.size()) << text;
    }
    // None of the calls above may have reached the platform, since decoding fails before the
    // command body runs.
    EXPECT_TRUE(platform_->revealed_paths().empty());
    // The decoder's own message for a value of the wrong shape.
    EXPECT_EQ(call("validate_trusted_host", json{{"host", 5}}),
              text_failure("invalid args `host` for command `validate_trusted_host`: invalid type: integer `5`, expected a string"));
}

TEST_F(Dispatcher, InlineCommandsAnswerBeforeTheDispatcherReturns) {
    struct Case {
        const char* name;
        json args;
    };
    // One row for each of the five commands that the table test counts as inline; a command that
    // moves to or from inline needs a change in both places.
    const Case cases[] = {
        {"config", json::object()},
        {"get_transfers", json::object()},
        {"reveal_path", json{{"path", home_.path().string()}}},
        {"validate_trusted_host", json{{"host", "x"}}},
        {"open_log_folder", json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Answer> answer;
        // The callback writes to a local by reference, which holds only because the answer arrives
        // during this call. A command that answered later would write after `answer` is gone.
        EXPECT_TRUE(commands::invoke_handler(app_, {c.name, c.args, [&](Answer a) { answer = std::move(a); }}));
        EXPECT_TRUE(answer.has_value());
    }
    // A task command answers later, from the runtime.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // The question is answered once the test has looked.
    std::promise<void> release;
    platform_->dialogs().answer_message([gate = release.get_future().share()](const desktop::RecordedMessageDialog&) {
        // The wait has a limit, so a test that stops before setting `release` does not leave a
        // worker blocked for good. Answering false then keeps the reset from going ahead.
        gate.wait_for(testutil::kPatience);
        return false;
    });
    EXPECT_TRUE(commands::invoke_handler(app_, {"reset_app_data", json::object(), [answered](Answer) { *answered = true; }}));
    // The question is still held at the gate, so the command cannot have finished yet; a true
    // value would mean it answered without waiting for the user.
    EXPECT_FALSE(answered->load());
    release.set_value();
    testutil::eventually([&] { return answered->load(); });
    EXPECT_TRUE(answered->load());
}

TEST_F(Dispatcher, ConfigAnswersTheCurrentSettingsAsTheirCompactText) {
    auto store = user_settings::UserSettingsStore::global(*app_);
    auto s = store->get();
    s.max_concurrent_transfers = 7;
    // Waits for the update to complete, so that the command below reads the new value.
    ASSERT_TRUE(core::executor::block_on(store->update(s)).has_value());
    Answer a = call("config", json{{"unused", 1}});
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.json, user_settings::to_json_text(store->get()).value());
    // The comparison above would also hold if the store had kept its old settings on both sides;
    // the 7 proves that the update is what gets answered.
    EXPECT_EQ(json::parse(a.json)["max_concurrent_transfers"], 7);
}

TEST_F(Dispatcher, GetTransfersAnswersTheManagersRecordsInItsOrder) {
    EXPECT_EQ(call("get_transfers"), (Answer{true, "[]"}));
    auto manager = transfer_manager::TransferManager::global(*app_);
    std::vector<transfer_exports::TransferProperties> records(2);
    // The ids sort in the opposite order to their positions, so an answer sorted by id would put
    // `a-first` at the front and fail.
    records[0].id = "b-second-added-first";
    records[0].status = transfer_exports::TransferStatus::Completed;
    records[1].id = "a-first";
    records[1].status = transfer_exports::TransferStatus::Failed;
    manager->set_transfers(records);
    // The expected text is joined by hand from the single records, with a bare comma and no
    // spaces, because the answer is compared byte for byte.
    const std::string expected = "[" + transfer_manager::serialize_transfer(manager->all_transfers()[0]).value() + "," +
                                 transfer_manager::serialize_transfer(manager->all_transfers()[1]).value() + "]";
    Answer a = call("get_transfers");
    EXPECT_EQ(a, (Answer{true, expected}));
    auto list = json::parse(a.json);
    ASSERT_EQ(list.size(), 2u);
    // These checks name the order outright, since `expected` is built from the manager's own list
    // and would follow any reordering there. The record's `id` is published as `uuid`.
    EXPECT_EQ(list[0]["uuid"], "b-second-added-first");
    EXPECT_EQ(list[1]["uuid"], "a-first");
}

TEST_F(Dispatcher, ValidateTrustedHostAnswersTheErrorObjectOrNull) {
    EXPECT_EQ(call("validate_trusted_host", json{{"host", ""}}),
              (Answer{false, R"({"code":-32603,"message":"Host cannot be empty"})"}));
    EXPECT_EQ(call("validate_trusted_host", json{{"host", "*.example.com"}}), (Answer{true, "null"}));
    // The raw string needs the `x` delimiter because the message itself contains a closing
    // parenthesis followed by a quote, which would end a plain one.
    EXPECT_EQ(call("validate_trusted_host", json{{"host", "a.*.com"}}),
              (Answer{false, R"x({"code":-32603,"message":"Wildcard must be at the start and followed by a dot (e.g., *.example.com)"})x"}));
}

TEST_F(Dispatcher, RevealPathShowsTheNearestExistingItemAndLogsItsSpan) {
    const fs::path dir = home_.path() / "data";
    fs::create_directories(dir);
    std::ofstream(dir / "x.bin") << "x";
    telemetry::LogCapture cap(telemetry::Level::Info);
    struct Case {
        fs::path asked;
        fs::path shown;
    };
    // For the second row `file.txt`, `deeper` and `gone` are all absent, so the climb ends at
    // `dir`. In the third the asked name is not on disk, but dropping `.orvane-env` gives `x.bin`,
    // which is shown instead of the folder. The capitals in the last row match no file, so the
    // folder is shown.
    const Case cases[] = {
        {dir / "x.bin", dir / "x.bin"},
        {dir / "gone" / "deeper" / "file.txt", dir},
        {dir / "x.bin.orvane-env", dir / "x.bin"},
        {dir / "X.BIN.ORVANE-ENV", dir},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call("reveal_path", json{{"path", c.asked.string()}}), (Answer{true, "null"}));
        // Stops the test before `back()` is called on an empty list, which would be undefined.
        ASSERT_FALSE(platform_->revealed_paths().empty());
        EXPECT_EQ(platform_->revealed_paths().back(), c.shown.string()) << c.asked;
    }
    // The line must carry the span's name, its quoted path field and the unit return value; the
    // path is the one from the first case.
    EXPECT_TRUE(cap.contains("Reveal path in Finder/Explorer{path=\"" + (dir / "x.bin").string() + "\"}: "
                             "orvane_desktop::orvane_desktop::commands::path: return=()"))
        << cap.lines().front();

    EXPECT_EQ(call("open_log_folder"), (Answer{true, "null"}));
    // The log folder goes through the same platform record as revealed paths, so the last entry is
    // the one to look at.
    EXPECT_EQ(platform_->revealed_paths().back(), platform_->logs_dir().string());
    EXPECT_TRUE(cap.contains("Open log folder: orvane_desktop::orvane_desktop::commands::troubleshoot: new"));
}

TEST_F(Dispatcher, ResetAppDataAsksFirstAndOnlyAConfirmationResetsAndRestarts) {
    // Headless with nothing scripted: the question is answered "no".
    EXPECT_EQ(call("reset_app_data"), (Answer{true, "null"}));
    // Stops here if the question was not asked exactly once, since the next line reads the first
    // entry.
    ASSERT_EQ(platform_->message_dialogs().size(), 1u);
    const auto d = platform_->message_dialogs()[0];
    EXPECT_EQ(d.kind, core::MessageKind::Warning);
    EXPECT_EQ(d.title, "Reset app's data?");
    EXPECT_EQ(d.message, "Are you sure you want to reset the app's data? The app will be restarted.");
    EXPECT_EQ(d.buttons.kind, core::MessageButtons::Kind::YesNo);
    EXPECT_TRUE(platform_->main_window_visible());
    EXPECT_TRUE(exits_.empty());
    EXPECT_EQ(restarts_, 0);

    // Scripts a yes for the next question; the earlier refusal left both `exits_` and `restarts_`
    // untouched, so the totals below belong to this call alone.
    platform_->dialogs().answer_message_choice(true);
    EXPECT_EQ(call("reset_app_data"), (Answer{true, "null"}));
    // One entry with the value true: the exit handler ran once and was told to reset. A plain
    // `restart` records false instead.
    EXPECT_EQ(exits_, std::vector<bool>{true});
    EXPECT_EQ(restarts_, 1);
}

TEST_F(Dispatcher, RestartRunsTheExitRoutineOnceThenRestartsWithoutAnswering) {
    // The process ends with the restart: the call is released unanswered.
    const Answer unanswered = text_failure("the command ended without an answer");
    EXPECT_EQ(call("restart"), unanswered);
    EXPECT_EQ(exits_, std::vector<bool>{false});
    EXPECT_EQ(restarts_, 1);
    // The routine is one-shot: a second restart only restarts.
    EXPECT_EQ(call("restart"), unanswered);
    // Still a single entry while the restart count goes from 1 to 2, so the second call skipped
    // the exit handler but reached the platform.
    EXPECT_EQ(exits_, std::vector<bool>{false});
    EXPECT_EQ(restarts_, 2);
}

}  // namespace
