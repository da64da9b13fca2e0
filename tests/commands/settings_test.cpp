// The settings and secret commands through the dispatcher, headless, against the real settings
// file, a real SQLite database and the secret store over an in-memory credential entry; pages saving
// themes meanwhile reach the program through its JSON-RPC server on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "commands/dispatcher.hpp"
#include "core/app_state.hpp"
#include "core/executor.hpp"
#include "db/database.hpp"
#include "db/pool.hpp"
#include "desktop/headless_platform.hpp"
#include "rpc_api/rpc_api.hpp"
#include "secrets/entries.hpp"
#include "secrets/memory_credential_entry.hpp"
#include "secrets/provider.hpp"
#include "settings/settings_store.hpp"
#include "support/env_var.hpp"
#include "support/eventually.hpp"
#include "support/rpc_page.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/capture.hpp"
#include "telemetry/setup.hpp"
#include "telemetry/telemetry.hpp"
#include "user_settings/json.hpp"
#include "user_settings/user_settings_store.hpp"

namespace {

namespace fs = std::filesystem;
using commands::Answer;
using nlohmann::json;

// The proxy field name is also the identifier of its row in the entries table; the decryption
// field name is not, as its row identifier is built from the account.
constexpr const char* kProxy = "dral.proxy.password";
constexpr const char* kDecrypt = "account.decrypt.password";

// Builds the settings store, the database, the secret store and the user settings on a temporary
// home, then drives them by command name. Tests compare the answer text first and afterwards look
// behind it: at the entries table, the stored secret, the emitted events, the settings file or the
// log. Failures are provoked through the key entry's mode, a dropped table or a blocked path.
class SettingsCommands : public ::testing::Test {
protected:
    SettingsCommands()
        : config_("XDG_CONFIG_HOME", (home_.path() / "config").c_str()),
          settings_path_("ORVANE_SETTINGS_PATH", nullptr),
          overrides_("ORVANE_SETTINGS_OVERRIDES_PATH", nullptr),
          rt_({.worker_threads = 2}),
          guard_(rt_.enter()) {
        // The folders must exist before the stores start. The key entry has a default initializer,
        // so it is already there when the crypto provider takes it, whereas the platform and the
        // app state are made here in the body.
        platform_ = std::make_shared<desktop::HeadlessPlatform>();
        for (const auto& d : {platform_->logs_dir(), platform_->storage_dir()}) fs::create_directories(d);
        app_ = core::AppState::create(platform_, nullptr);
        settings::SettingsStore::start(app_);
        db::Database::start(app_);
        secrets::GlobalCryptoProvider::start(app_, key_);
        user_settings::UserSettingsStore::start(app_);
    }
    // The destructor body runs before any member goes, so both stores shut down while the runtime
    // is still entered and the temporary home still exists.
    ~SettingsCommands() override {
        settings::SettingsStore::shutdown(app_, false);
        db::Database::shutdown(app_, false);
    }

    // Blocks the test thread until the answer is there. A test that must act while a command is
    // running spawns the call instead.
    Answer call(std::string name, json args) {
        return core::executor::block_on(commands::call(app_, std::move(name), std::move(args)));
    }
    // The JSON-RPC server on a free port, for pages' calls; stopped when it goes.
    struct RpcServer {
        std::shared_ptr<core::AppState> app;
        std::uint16_t port = 0;
        // Port 0 lets the system pick a free port, which is read back once the server runs. With
        // no port to report the member stays 0, and the tests assert against that before calling.
        explicit RpcServer(std::shared_ptr<core::AppState> a) : app(std::move(a)) {
            rpc_api::RpcServerConfig config;
            config.port = 0;
            core::executor::block_on(rpc_api::JsonRpcServer::run(app, config));
            port = rpc_api::JsonRpcServer::global(*app)->port().value_or(0);
        }
        ~RpcServer() { rpc_api::JsonRpcServer::global(*app)->stop(); }
        // A copy would stop the shared server when it went, while the original was still in use.
        RpcServer(const RpcServer&) = delete;
        RpcServer& operator=(const RpcServer&) = delete;
    };
    // Two layers are told apart: the outer value says whether the store could be read, the inner
    // one whether something is stored. A failed read marks the test as failed and then looks like
    // an absent secret.
    std::optional<std::string> stored(const std::string& id) {
        auto v = secrets::get_secret_blocking(secrets::secret_store(*app_), id);
        EXPECT_TRUE(v.has_value());
        return v ? *v : std::nullopt;
    }
    // Identifiers sorted by the query, so they compare directly with a literal list. A failed
    // query gives an empty list as well.
    std::vector<std::string> entry_ids() {
        auto rows = db::Database::global(*app_)->pool()->with_connection(
            [](db::Connection& c) { return c.fetch_all("SELECT id FROM entries ORDER BY id"); });
        std::vector<std::string> out;
        if (rows)
            for (const auto& r : *rows) out.push_back(*r.text(0));
        return out;
    }
    // Makes later lookups and removals fail in the database while the key entry stays reachable,
    // which separates these failures from those of the key.
    void drop_entries_table() {
        auto done = db::Database::global(*app_)->pool()->with_connection(
            [](db::Connection& c) { return c.execute("DROP TABLE entries", {}); });
        ASSERT_TRUE(done.has_value());
    }
    // Counts emissions since the fixture was built, so a test can tell one save from two and a
    // refused save from an accepted one.
    int settings_events() const {
        int n = 0;
        for (const auto& e : platform_->emitted_events()) n += e.name == "zelmora-orvane://settings-updated";
        return n;
    }

    // Declaration order matters: config_ takes its path from home_, and guard_ enters rt_.
    // Destruction runs the other way round, so the app state and the platform are released before
    // the runtime and the folder is removed last.
    testutil::TempDir home_;
    testutil::EnvVar config_, settings_path_, overrides_;
    core::executor::Runtime rt_;
    core::executor::Runtime::EnterGuard guard_;
    // Shared with the crypto provider, so a test can switch its mode after the start.
    std::shared_ptr<secrets::MemoryCredentialEntry> key_ = std::make_shared<secrets::MemoryCredentialEntry>();
    std::shared_ptr<desktop::HeadlessPlatform> platform_;
    std::shared_ptr<core::AppState> app_;
};

// The expected answer of a command that was decoded but failed: an object with code and message.
// Arguments that cannot be decoded answer a bare JSON string instead. The comparison is on text,
// which works because nlohmann::json dumps the keys of an object in sorted order.
Answer object(const std::string& message) {
    return {false, json{{"code", -32603}, {"message", message}}.dump()};
}

TEST_F(SettingsCommands, TheProxyPasswordIsStoredCheckedAndRemovedByPresenceOnly) {
    EXPECT_EQ(call("check_saved_secret", {{"fieldType", kProxy}}), (Answer{true, "false"}));
    EXPECT_EQ(call("remove_secret", {{"fieldType", kProxy}}), (Answer{true, "null"}));  // nothing stored: no failure

    // An empty text is a stored value like any other.
    EXPECT_EQ(call("save_secret", {{"fieldType", kProxy}, {"value", ""}}), (Answer{true, "null"}));
    // An optional holding an empty text differs from an empty optional, so this tells a stored
    // empty password from none at all.
    EXPECT_EQ(stored(kProxy), std::optional<std::string>(""));
    EXPECT_EQ(call("check_saved_secret", {{"fieldType", kProxy}}), (Answer{true, "true"}));

    // The account identifier plays no part for the proxy password; a second save replaces the first.
    EXPECT_EQ(call("save_secret", {{"fieldType", kProxy}, {"accountId", "0b5c8d3e-2f41-4a7b-9c6d-1e2f3a4b5c6d"}, {"value", "pw-2"}}),
              (Answer{true, "null"}));
    EXPECT_EQ(stored(kProxy), std::optional<std::string>("pw-2"));
    // One row after two saves: the second save overwrote the first, and the account identifier
    // left no trace in the row's name.
    EXPECT_EQ(entry_ids(), std::vector<std::string>{kProxy});

    EXPECT_EQ(call("remove_secret", {{"fieldType", kProxy}}), (Answer{true, "null"}));
    EXPECT_EQ(call("check_saved_secret", {{"fieldType", kProxy}}), (Answer{true, "false"}));
    EXPECT_TRUE(entry_ids().empty());
}

TEST_F(SettingsCommands, TheDecryptionPasswordGoesUnderTheLowerCaseAccountIdentifier) {
    // The identifier is sent in upper case and expected back in lower case inside the row's name,
    // so both spellings of one UUID lead to the same secret.
    EXPECT_EQ(call("save_secret", {{"fieldType", kDecrypt}, {"accountId", "0B5C8D3E-2F41-4A7B-9C6D-1E2F3A4B5C6D"}, {"value", "x"}}),
              (Answer{true, "null"}));
    EXPECT_EQ(entry_ids(), std::vector<std::string>{"account_0b5c8d3e-2f41-4a7b-9c6d-1e2f3a4b5c6d_decrypt_password"});
    EXPECT_EQ(stored("account_0b5c8d3e-2f41-4a7b-9c6d-1e2f3a4b5c6d_decrypt_password"), std::optional<std::string>("x"));

    // Without an account: refused, nothing stored; an identifier that is not a UUID fails the
    // decoding whatever the field.
    EXPECT_EQ(call("save_secret", {{"fieldType", kDecrypt}, {"accountId", nullptr}, {"value", "y"}}),
              object("Missing account id for decryption password"));
    // Leaving the key out and sending null are the same to the command.
    EXPECT_EQ(call("save_secret", {{"fieldType", kDecrypt}, {"value", "y"}}), object("Missing account id for decryption password"));
    // The proxy password ignores a valid account identifier, yet a malformed one is still refused,
    // because the arguments are decoded before the field is looked at.
    for (const char* field : {kDecrypt, kProxy}) {
        Answer a = call("save_secret", {{"fieldType", field}, {"accountId", "not-a-uuid"}, {"value", "z"}});
        EXPECT_FALSE(a.ok);
        // A search from the back limited to position 0 matches a prefix only; the decoder's own
        // wording after the colon is left open.
        EXPECT_EQ(json::parse(a.json).get<std::string>().rfind("invalid args `accountId` for command `save_secret`: ", 0), 0u)
            << a.json;
    }
    // The one row is from the first save; the four refused ones added nothing.
    EXPECT_EQ(entry_ids().size(), 1u);
}

TEST_F(SettingsCommands, UnknownFieldsAreMatchedExactly) {
    struct Case {
        const char* command;
        const char* field;
    };
    // Covers a changed case, a leading and a trailing space, and the decryption field with the two
    // commands that do not know it: it can be saved, but neither checked nor removed by this name.
    const Case cases[] = {
        {"save_secret", "Dral.proxy.password"}, {"save_secret", " dral.proxy.password"}, {"save_secret", "x"},
        {"remove_secret", kDecrypt},            {"remove_secret", "DRAL.PROXY.PASSWORD"},  {"check_saved_secret", kDecrypt},
        {"check_saved_secret", "dral.proxy.password "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.field);
        // One set of arguments serves all three commands. The account identifier is valid and a
        // value is present, so the field name is the one thing left to refuse.
        json args{{"fieldType", c.field}, {"accountId", "0b5c8d3e-2f41-4a7b-9c6d-1e2f3a4b5c6d"}, {"value", "v"}};
        EXPECT_EQ(call(c.command, args), object(std::string("Unknown field: ") + c.field));
    }
    EXPECT_TRUE(entry_ids().empty());
    Answer missing = call("save_secret", {{"fieldType", kProxy}});
    // The field is known here and the value is missing, so the answer is the bare string of a
    // decoding failure and not the error object.
    EXPECT_EQ(missing, (Answer{false, json("invalid args `value` for command `save_secret`: command save_secret missing required key value").dump()}));
}

TEST_F(SettingsCommands, StoreFailuresAnswerTheirFixedTextsAndLogTheCause) {
    telemetry::LogCapture log(telemetry::Level::Info);
    // With the key entry unavailable a save fails before a row can be written.
    key_->set_mode(secrets::MemoryCredentialEntry::Mode::Unavailable);
    EXPECT_EQ(call("save_secret", {{"fieldType", kProxy}, {"value", "v"}}), object("Failed to save field."));
    EXPECT_TRUE(log.contains("Failed to save proxy password: "));
    // The decryption password answers the store's own message, without a line of its own.
    Answer decrypt = call("save_secret", {{"fieldType", kDecrypt}, {"accountId", "0b5c8d3e-2f41-4a7b-9c6d-1e2f3a4b5c6d"}, {"value", "v"}});
    EXPECT_FALSE(decrypt.ok);
    // The store's wording is not fixed here. It only has to be there and to differ from the text
    // used for the proxy password.
    const auto message = json::parse(decrypt.json)["message"].get<std::string>();
    EXPECT_FALSE(message.empty());
    EXPECT_NE(message, "Failed to save field.");
    EXPECT_EQ(json::parse(decrypt.json)["code"], -32603);
    // The key is made available again before the table goes, so the failures that follow come from
    // the database alone.
    key_->set_mode(secrets::MemoryCredentialEntry::Mode::Available);

    drop_entries_table();
    // A failed check is an error and not "false", which would tell the window that no password is
    // saved.
    EXPECT_EQ(call("check_saved_secret", {{"fieldType", kProxy}}), object("Failed to check saved secret."));
    EXPECT_TRUE(log.contains("Failed to validate dral.proxy.password: "));
    EXPECT_EQ(call("remove_secret", {{"fieldType", kProxy}}), object("Failed to remove field."));
    EXPECT_TRUE(log.contains("Failed to remove dral.proxy.password: "));
}

TEST_F(SettingsCommands, NoSecretValueReachesTheLog) {
    // Trace is the most detailed level, so lines that a normal run would filter out are examined
    // too.
    telemetry::LogCapture log(telemetry::Level::Trace);
    const std::string secret = "s3cr3t-Value-7d1f";
    // The calls go through different outcomes with the same secret: stored, looked up, an unknown
    // field, a missing account, an unavailable key and finally a missing table.
    call("save_secret", {{"fieldType", kProxy}, {"value", secret}});
    call("check_saved_secret", {{"fieldType", kProxy}});
    call("save_secret", {{"fieldType", kDecrypt}, {"accountId", "0b5c8d3e-2f41-4a7b-9c6d-1e2f3a4b5c6d"}, {"value", secret}});
    call("save_secret", {{"fieldType", "other"}, {"value", secret}});
    call("save_secret", {{"fieldType", kDecrypt}, {"value", secret}});
    key_->set_mode(secrets::MemoryCredentialEntry::Mode::Unavailable);
    Answer failed = call("save_secret", {{"fieldType", kProxy}, {"value", secret}});
    // The answer goes back to the page, so the failure text must not quote the submitted value
    // either.
    EXPECT_EQ(failed.json.find(secret), std::string::npos);
    key_->set_mode(secrets::MemoryCredentialEntry::Mode::Available);
    drop_entries_table();
    call("check_saved_secret", {{"fieldType", kProxy}});
    // Without captured lines the loop below would pass without having checked anything.
    EXPECT_FALSE(log.lines().empty());
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(SettingsCommands, SaveAnswersWhatItReceivedAndEmitsOnce) {
    auto store = user_settings::UserSettingsStore::global(*app_);
    // Starting from the store's current record keeps the submission complete; a record with
    // members missing does not decode, as the end of this test shows.
    auto submitted = store->get();
    submitted.max_concurrent_transfers = 9;
    submitted.bandwidth.download_limit_enabled = true;
    const std::string text = user_settings::to_json_text(submitted).value();
    telemetry::LogCapture log(telemetry::Level::Info);

    Answer a = call("save", {{"preferences", json::parse(text)}});
    // The answer has to match the submitted text byte for byte, so decoding and writing the record
    // again may neither lose nor reorder a member.
    EXPECT_EQ(a, (Answer{true, text}));
    EXPECT_EQ(settings_events(), 1);
    EXPECT_EQ(store->get().max_concurrent_transfers, 9);
    EXPECT_TRUE(log.contains("New preferences: "));

    // An undecodable record stores nothing.
    Answer bad = call("save", {{"preferences", json{{"max_concurrent_transfers", 3}}}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(json::parse(bad.json).get<std::string>().rfind("invalid args `preferences` for command `save`: ", 0), 0u);
    EXPECT_EQ(settings_events(), 1);
    EXPECT_EQ(store->get().max_concurrent_transfers, 9);
}

// A download folder that is not absolute would be resolved against wherever the program runs; a path
// holding NUL would be cut short. Such settings are refused like undecodable ones and nothing is kept;
// an absolute folder that does not exist yet is accepted (the first download makes it).
TEST_F(SettingsCommands, SaveRefusesARelativeDownloadFolderAndPathsHoldingNul) {
    auto store = user_settings::UserSettingsStore::global(*app_);
    // A copy taken before the first refusal. It is the starting point of each case and the state
    // the store must still have afterwards.
    const auto before = store->get();
    const std::string prefix = "invalid args `preferences` for command `save`: ";
    // One change to an otherwise valid record, with the reason expected behind the common prefix.
    struct Case {
        std::string what;
        std::function<void(user_settings::UserSettings&)> change;
        std::string reason;
    };
    // The NUL cases give the length explicitly because a string built from a plain literal would
    // end at the NUL. The first counts 4 characters for /tmp, 1 for the NUL and 2 for /x, which
    // makes 7; the second counts 11 + 1 + 1 = 13.
    const std::vector<Case> refused = {
        {"climbing", [](auto& s) { s.download_dir = "../../etc"; }, "download_dir: the download folder must be an absolute path"},
        {"relative", [](auto& s) { s.download_dir = "Downloads"; }, "download_dir: the download folder must be an absolute path"},
        {"empty", [](auto& s) { s.download_dir = ""; }, "download_dir: the download folder must be an absolute path"},
        {"nul", [](auto& s) { s.download_dir = std::string("/tmp\0/x", 7); }, "download_dir: the path holds a NUL byte"},
        {"conf nul", [](auto& s) { s.orvane_conf_path = std::string("/tmp/o.conf\0x", 13); }, "orvane_conf_path: the path holds a NUL byte"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so the reason can only come from the one member changed
        // here.
        auto submitted = before;
        c.change(submitted);
        Answer a = call("save", {{"preferences", json::parse(user_settings::to_json_text(submitted).value())}});
        EXPECT_EQ(a, (Answer{false, json(prefix + c.reason).dump()}));
    }
    // Refused saves announce nothing, so a window listening for the event is not told to read
    // settings that did not change.
    EXPECT_EQ(settings_events(), 0);
    EXPECT_EQ(store->get(), before);

    // None of the three nested folders exists. Being absolute is enough, and the save succeeds
    // without them.
    auto later = before;
    later.download_dir = home_.path() / "not" / "there" / "yet";
    const std::string text = user_settings::to_json_text(later).value();
    EXPECT_EQ(call("save", {{"preferences", json::parse(text)}}), (Answer{true, text}));
    EXPECT_EQ(store->get().download_dir, later.download_dir);
}

TEST_F(SettingsCommands, ASaveTheStoreCannotWriteAnswersOnlyTheContext) {
    // The settings file's place is taken by a folder: the write cannot replace it.
    const fs::path blocked = home_.path() / "blocked";
    // A file cannot be renamed over a folder, and with another folder inside it cannot be removed
    // as an empty one either.
    fs::create_directories(blocked / "inside");
    // Set after the stores have started, so the test relies on the path being looked up when the
    // file is written.
    testutil::EnvVar path("ORVANE_SETTINGS_PATH", blocked.c_str());
    auto submitted = user_settings::UserSettingsStore::global(*app_)->get();
    submitted.max_concurrent_transfers = 4;
    telemetry::LogCapture log(telemetry::Level::Info);
    Answer a = call("save", {{"preferences", json::parse(user_settings::to_json_text(submitted).value())}});
    // The window gets the context alone; the cause goes to the log, which is checked next.
    EXPECT_EQ(a, object("Failed to save preferences."));
    bool logged = false;
    // The three parts must stand on one line. Spread over several lines they could belong to
    // different events.
    for (const auto& line : log.lines())
        logged |= line.find("ERROR") != std::string::npos &&
                  line.find("error=ErrorObject { code: ") != std::string::npos &&
                  line.find("Failed to save preferences.") != std::string::npos;
    EXPECT_TRUE(logged);
}

// Holds whoever enters until the test lets go (bounded), and tells the test when someone is inside.
class Gate {
public:
    // Reports the arrival first and then waits. The wait releases the mutex, so wait_entered and
    // open can take it meanwhile. If nobody opens the gate the caller goes on after the time
    // limit, so a failed test does not hang.
    void pass() {
        std::unique_lock lock(m_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, testutil::kPatience, [&] { return open_; });
    }
    // False means that nobody arrived in time. An arrival before this call counts too, since the
    // flag stays set.
    bool wait_entered() {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, testutil::kPatience, [&] { return entered_; });
    }
    // The gate stays open for good, so saves that rebuild the tray later in the test pass through
    // without stopping.
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }

private:
    // Guards both flags. One condition variable serves both waits, hence notify_all and a separate
    // predicate for each.
    std::mutex m_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool open_ = false;
};

// Sorted, because pages saving at the same time add their themes in no fixed order and the
// expected identifiers come from an ordered set.
std::vector<std::string> theme_ids(const user_settings::BrandingSettings& branding) {
    std::vector<std::string> ids;
    for (const auto& t : branding.themes) ids.push_back(t.id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The window's save replaces the settings but the themes, which only pages change: a theme a page
// saved (and was told so) after the window read the record is kept, in memory and in the file. First
// with the window's save held just before it is applied (it changes the language, and the tray
// rebuild is held) while pages save themes; then pages and window saves at once.
TEST_F(SettingsCommands, PageThemesSavedWhileTheWindowSavesAreKept) {
    // Shared with the hook, which the store keeps: the gate has to live as long as the store does,
    // and that can be longer than this test's body.
    auto gate = std::make_shared<Gate>();
    auto hooks = user_settings::UserSettingsStore::hooks_for(app_);
    hooks.set_language = [](user_settings::Language) {};  // the process's texts stay as they are
    hooks.setup_tray_and_menus = [gate] { gate->pass(); };
    // A second store over the same settings store, starting from the current record but with the
    // altered hooks. Putting it in as the global one makes the save command and the RPC server use
    // it, so this happens before the server starts.
    auto store = std::make_shared<user_settings::UserSettingsStore>(user_settings::UserSettingsStore::current(*app_),
                                                                    settings::SettingsStore::global(*app_), hooks);
    app_->insert_global<user_settings::UserSettingsStore>(store);
    // The pages call from this site. Trusting it beforehand keeps a consent question out of their
    // update_branding calls.
    ASSERT_TRUE(core::executor::block_on(store->add_trusted_host(*user_settings::validate_trusted_host_entry("site.example"))));
    RpcServer server(app_);
    const std::uint16_t port = server.port;
    ASSERT_NE(port, 0);

    std::set<std::string> acknowledged;
    // Several page threads record their themes at once in the second half of the test.
    std::mutex acknowledged_m;
    // Sends one theme as a page would and records its identifier after the server has answered
    // with a null result. A failed ASSERT leaves only this lambda, so the theme then stays
    // unrecorded and the count at the end reveals it.
    const auto page_saves = [&](const std::string& id) {
        const json body = {{"jsonrpc", "2.0"},
                           {"id", 1},
                           {"method", "update_branding"},
                           {"params", {{"branding", {{"id", id}, {"name", "Theme " + id}, {"theme", {{"accent", id}}}}}}}};
        const auto answer = testutil::rpc_call(port, body, "https://site.example");
        ASSERT_TRUE(answer.has_value()) << id;
        ASSERT_TRUE(answer->contains("result")) << answer->dump();
        EXPECT_EQ((*answer)["result"], nullptr) << answer->dump();
        std::lock_guard lock(acknowledged_m);
        acknowledged.insert(id);
    };
    // Spawned rather than awaited: the save has to run on the runtime while this thread lets pages
    // save and opens the gate. Waiting for it here would hold up the very thread that releases it.
    const auto window_save = [&](const user_settings::UserSettings& record) {
        json args = {{"preferences", json::parse(user_settings::to_json_text(record).value())}};
        return core::executor::spawn(commands::call(app_, "save", std::move(args)));
    };
    // A task that did not finish normally becomes a failed answer with the reason in its text, so
    // the expectation on ok prints it.
    const auto answer_of = [](core::executor::JoinHandle<Answer> handle) {
        auto r = core::executor::block_on(handle.join());
        return r ? *r : Answer{false, "not answered: " + r.error().display()};
    };
    // Reads the settings file itself, so a theme that survived in memory but was missing from the
    // file would show up.
    const auto on_disk = [&] {
        std::ifstream in(platform_->settings_file_path());
        const json doc = json::parse(in);
        std::vector<std::string> ids;
        for (const auto& t : doc.at("settings").at("branding").at("themes")) ids.push_back(t.at("id").get<std::string>());
        std::sort(ids.begin(), ids.end());
        return std::pair{ids, doc.at("settings").at("max_concurrent_transfers").get<int>()};
    };
    // Takes no lock, so it may be called only while no page thread is running.
    const auto all_acknowledged = [&] { return std::vector<std::string>(acknowledged.begin(), acknowledged.end()); };

    // Held just before it is applied.
    auto window = store->get();
    // The record the window will send holds no themes. Were it stored as it is, every theme saved
    // in the meantime would be gone.
    ASSERT_TRUE(window.branding.themes.empty());
    // Picks a language that differs from the current one whatever that is: French becomes German,
    // anything else becomes French. Without a change the tray would not be rebuilt and the gate
    // would not be reached.
    window.language = window.language == user_settings::Language::FrFr ? user_settings::Language::DeDe : user_settings::Language::FrFr;
    window.max_concurrent_transfers = 7;
    auto held = window_save(window);
    // From here on the save is known to be inside the hook, so the themes below arrive between its
    // reading and its being applied.
    ASSERT_TRUE(gate->wait_entered());
    // These calls return while the window's save is still held, so a page's save does not wait for
    // it to finish.
    for (int i = 0; i < 3; ++i) page_saves("held-" + std::to_string(i));
    gate->open();
    const Answer answered = answer_of(std::move(held));
    EXPECT_TRUE(answered.ok) << answered.json;
    EXPECT_EQ(store->get().max_concurrent_transfers, 7);
    EXPECT_EQ(store->get().language, window.language);
    // The first theme became the active one. Neither the two after it nor the window's save
    // changed that.
    EXPECT_EQ(store->branding().active, std::optional<std::string>("held-0"));
    EXPECT_EQ(theme_ids(store->branding()), all_acknowledged());
    // The file must hold both sides: the three themes of the pages and the 7 from the window.
    EXPECT_EQ(on_disk(), std::pair(all_acknowledged(), 7));

    // At once: pages keep saving themes while the window saves what it last read.
    constexpr int kPages = 3, kThemes = 15;
    // Counts finished pages, so the window's loop can go on for as long as any of them may still
    // be saving.
    std::atomic<int> pages_done{0};
    std::vector<std::thread> pages;
    for (int p = 0; p < kPages; ++p)
        pages.emplace_back([&, p] {
            // The identifiers contain the page and the running number, so no theme replaces
            // another and the total can be worked out in advance.
            for (int i = 0; i < kThemes; ++i) page_saves(fmt::format("page{}-{}", p, i));
            ++pages_done;
        });
    int saves = 0;
    // Runs until all pages are done, and at least three rounds even when they finish early.
    for (std::uint16_t n = 1; pages_done.load() < kPages || saves < 3; ++n, ++saves) {
        auto record = store->get();
        // Stays within 1 to 50: n = 1 gives 2, n = 49 gives 50 and n = 50 gives 1. Neighbouring
        // rounds differ, so each submits a real change.
        record.max_concurrent_transfers = static_cast<std::uint16_t>(1 + n % 50);
        // Both saves are started before either is awaited, so they can overlap with each other as
        // well as with the pages.
        std::vector<core::executor::JoinHandle<Answer>> both;
        both.push_back(window_save(record));
        both.push_back(window_save(record));
        for (auto& h : both) {
            const Answer a = answer_of(std::move(h));
            EXPECT_TRUE(a.ok) << a.json;
        }
    }
    // After the joins nothing writes to the set any more, and it can be read without the mutex.
    for (auto& t : pages) t.join();
    // 3 held themes plus 3 pages with 15 each: 48. A page call that failed would make the set
    // smaller.
    ASSERT_EQ(acknowledged.size(), 3u + kPages * kThemes);
    EXPECT_EQ(theme_ids(store->branding()), all_acknowledged()) << saves << " window saves";
    // Which window save came last is not fixed, so the file is compared with the store's value and
    // not with a given number.
    EXPECT_EQ(on_disk(), std::pair(all_acknowledged(), static_cast<int>(store->get().max_concurrent_transfers)));
    EXPECT_EQ(store->branding().active, std::optional<std::string>("held-0"));
}

// The window's save sends the record its form was opened with: a site a page was allowed (a consent
// answered "Yes") after that read stays, a site the person withdrew in the form goes, and the member the
// person changed takes the form's value. First one consent between the form's read and its save; then
// a page asking for consent site after site while the window saves, each save from a read made before
// it was sent.
TEST_F(SettingsCommands, ConsentsAnsweredWhileWindowSavesFromAnEarlierReadAreApplied) {
    auto store = user_settings::UserSettingsStore::global(*app_);
    // Trusted before the form reads the record, so the form can withdraw it.
    ASSERT_TRUE(core::executor::block_on(store->add_trusted_host(*user_settings::validate_trusted_host_entry("withdrawn.example"))));
    RpcServer server(app_);
    const std::uint16_t port = server.port;
    ASSERT_NE(port, 0);

    // A page of the site asks for the person's files; the person answers "Yes". Told anything but a
    // refusal, the site is trusted and saved.
    const auto consent = [&](const std::string& site) {
        platform_->dialogs().answer_message_choice(true);
        const json body = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "read_directory"}, {"params", json::object()}};
        const auto answer = testutil::rpc_call(port, body, "https://" + site);
        if (!answer) return false;
        return !(answer->contains("error") && ((*answer)["error"]["code"] == -32001 || (*answer)["error"]["code"] == -32005));
    };
    // Sends the form together with the record it was opened with. The difference between the two
    // is what the person changed; whatever the store gained since that read is in neither of them.
    const auto window_save = [&](const user_settings::UserSettings& read, const user_settings::UserSettings& form) {
        json args = {{"preferences", json::parse(user_settings::to_json_text(form).value())},
                     {"base", json::parse(user_settings::to_json_text(read).value())}};
        auto handle = core::executor::spawn(commands::call(app_, "save", std::move(args)));
        auto r = core::executor::block_on(handle.join());
        return r ? *r : Answer{false, "not answered: " + r.error().display()};
    };
    // The sites are left in the order of the file, so the comparisons below cover their order too.
    const auto on_disk = [&] {
        std::ifstream in(platform_->settings_file_path());
        const json doc = json::parse(in);
        return std::pair{doc.at("settings").at("allowlist").get<std::vector<std::string>>(),
                         doc.at("settings").at("max_concurrent_transfers").get<int>()};
    };

    // The read holds withdrawn.example, the form clears the list, and the store gains
    // between.example before the save. Compared with the read the form drops one site and says
    // nothing of the other, so between.example alone remains.
    const auto read = store->get();
    auto form = read;
    form.allowlist.entries.clear();
    form.max_concurrent_transfers = 6;
    // The consent has to come after the read and before the save; in any other order the base
    // would already contain the site or the save would be over.
    ASSERT_TRUE(consent("between.example"));
    const Answer a = window_save(read, form);
    EXPECT_EQ(a, (Answer{true, user_settings::to_json_text(form).value()})) << "the answer is the record as submitted";
    EXPECT_EQ(store->get().allowlist.to_texts(), std::vector<std::string>{"between.example"});
    EXPECT_EQ(store->get().max_concurrent_transfers, 6);
    EXPECT_EQ(on_disk(), std::pair(std::vector<std::string>{"between.example"}, 6));

    constexpr int kSites = 30;
    // Written by the page thread alone and read after the join, so it needs no lock.
    std::vector<std::string> allowed;
    std::atomic<bool> page_done{false};
    std::thread page([&] {
        // The page asks for one site at a time, so the list grows in the order in which the
        // consents were given.
        for (int i = 0; i < kSites; ++i) {
            const std::string site = fmt::format("site{}.example", i);
            if (consent(site)) allowed.push_back(site);
        }
        // Set after the last consent, so the window keeps saving until then.
        page_done = true;
    });
    int saves = 0;
    for (std::uint16_t n = 1; !page_done.load() || saves < 3; ++n, ++saves) {
        // A site allowed between this read and the save is missing from both records sent. As
        // their lists are equal, the save must leave the store's list alone.
        const auto earlier = store->get();
        auto edited = earlier;
        edited.max_concurrent_transfers = static_cast<std::uint16_t>(1 + n % 50);
        const Answer saved = window_save(earlier, edited);
        EXPECT_TRUE(saved.ok) << saved.json;
    }
    page.join();
    // All 30 consents must have been given, or the comparison below would cover fewer sites than
    // intended.
    ASSERT_EQ(allowed.size(), static_cast<std::size_t>(kSites));
    // between.example was trusted first, then the sites in the order of their consents; the saves
    // may not reorder them.
    std::vector<std::string> expected{"between.example"};
    expected.insert(expected.end(), allowed.begin(), allowed.end());
    EXPECT_EQ(store->get().allowlist.to_texts(), expected) << saves << " window saves";
    EXPECT_EQ(on_disk(), std::pair(expected, static_cast<int>(store->get().max_concurrent_transfers)));
}

// With megabytes of page themes, the window's save writes its "New preferences: " line cut at 64 KiB
// with the whole length said, so a few saves cannot rotate the earlier lines out of the log files.
TEST_F(SettingsCommands, AWindowSaveWithMegabytesOfThemesWritesBoundedLogLines) {
    // As pages left them: four themes of a megabyte each.
    auto held = user_settings::UserSettingsStore::current(*app_);
    // The theme is kept as JSON text, so the megabyte of x is dumped as a quoted string.
    const std::string big = json(std::string(std::size_t{1} << 20, 'x')).dump();
    for (int i = 0; i < 4; ++i) held.branding.themes.push_back({"big-" + std::to_string(i), "Big", big});
    // Installed directly, without sending four megabytes through the RPC server.
    auto store = user_settings::UserSettingsStore::install(app_, held, {});
    auto window = store->get();
    window.max_concurrent_transfers = 6;
    const json preferences = json::parse(user_settings::to_json_text(window).value());
    const fs::path log_file = platform_->logs_dir() / "zelmora-orvane-desktop.log";
    {
        // The filter and the telemetry live in this block. The writer is stopped at its end,
        // before the file is read.
        testutil::EnvVar filter("ORVANE_LOG", "info");
        telemetry::TelemetryConfig config;
        config.log_file = log_file;
        auto handle = telemetry::init(config);
        ASSERT_TRUE(handle.has_value());
        const Answer a = call("save", {{"preferences", preferences}});
        // Cut to 200 characters, because the answer repeats the whole record with its themes.
        EXPECT_TRUE(a.ok) << a.json.substr(0, 200);
        (*handle)->stop_writer();
    }
    EXPECT_EQ(store->get().max_concurrent_transfers, 6);
    std::ifstream in(log_file);
    std::string line, logged;
    std::size_t lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        // The limit applies to the text within a line; the extra 1024 bytes leave room for what
        // stands around it. Each line is checked, not just the one about the preferences.
        EXPECT_LE(line.size(), telemetry::kMaxTextInLine + 1024) << line.substr(0, 200);
        if (line.find("New preferences: UserSettings { ") != std::string::npos) logged = line;
    }
    EXPECT_GT(lines, 0u);
    ASSERT_FALSE(logged.empty());
    // Searched from the back, as the note about the cut comes last in the line.
    const auto note = logged.rfind("\u2026 (");
    ASSERT_NE(note, std::string::npos) << logged.substr(logged.size() - 200);
    EXPECT_TRUE(logged.ends_with(" bytes in all)")) << logged.substr(note);
    // The marker is 5 bytes long, 3 for the ellipsis in UTF-8, then the space and the bracket, so
    // the number starts at note + 5 and ends at the next space. It must exceed 4194304, the size
    // of the four themes alone, which shows that the length given is the one before the cut.
    EXPECT_GT(std::stoul(logged.substr(note + 5)), std::size_t{4} << 20);
}

}  // namespace
