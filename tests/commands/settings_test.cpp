// The settings and secret commands through the dispatcher, headless, against the real settings
// file, a real SQLite database and the secret store over an in-memory credential entry.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "commands/dispatcher.hpp"
#include "core/app_state.hpp"
#include "db/database.hpp"
#include "db/pool.hpp"
#include "desktop/headless_platform.hpp"
#include "secrets/entries.hpp"
#include "secrets/memory_credential_entry.hpp"
#include "secrets/provider.hpp"
#include "settings/settings_store.hpp"
#include "support/env_var.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/capture.hpp"
#include "user_settings/json.hpp"
#include "user_settings/user_settings_store.hpp"

namespace {

namespace fs = std::filesystem;
using commands::Answer;
using nlohmann::json;

constexpr const char* kProxy = "dral.proxy.password";
constexpr const char* kDecrypt = "account.decrypt.password";

class SettingsCommands : public ::testing::Test {
protected:
    SettingsCommands()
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
        secrets::GlobalCryptoProvider::start(app_, key_);
        user_settings::UserSettingsStore::start(app_);
    }
    ~SettingsCommands() override {
        settings::SettingsStore::shutdown(app_, false);
        db::Database::shutdown(app_, false);
    }

    Answer call(std::string name, json args) {
        return core::executor::block_on(commands::call(app_, std::move(name), std::move(args)));
    }
    std::optional<std::string> stored(const std::string& id) {
        auto v = secrets::get_secret_blocking(secrets::secret_store(*app_), id);
        EXPECT_TRUE(v.has_value());
        return v ? *v : std::nullopt;
    }
    std::vector<std::string> entry_ids() {
        auto rows = db::Database::global(*app_)->pool()->with_connection(
            [](db::Connection& c) { return c.fetch_all("SELECT id FROM entries ORDER BY id"); });
        std::vector<std::string> out;
        if (rows)
            for (const auto& r : *rows) out.push_back(*r.text(0));
        return out;
    }
    void drop_entries_table() {
        auto done = db::Database::global(*app_)->pool()->with_connection(
            [](db::Connection& c) { return c.execute("DROP TABLE entries", {}); });
        ASSERT_TRUE(done.has_value());
    }
    int settings_events() const {
        int n = 0;
        for (const auto& e : platform_->emitted_events()) n += e.name == "zelmora-orvane://settings-updated";
        return n;
    }

    testutil::TempDir home_;
    testutil::EnvVar config_, settings_path_, overrides_;
    core::executor::Runtime rt_;
    core::executor::Runtime::EnterGuard guard_;
    std::shared_ptr<secrets::MemoryCredentialEntry> key_ = std::make_shared<secrets::MemoryCredentialEntry>();
    std::shared_ptr<desktop::HeadlessPlatform> platform_;
    std::shared_ptr<core::AppState> app_;
};

Answer object(const std::string& message) {
    return {false, json{{"code", -32603}, {"message", message}}.dump()};
}

TEST_F(SettingsCommands, TheProxyPasswordIsStoredCheckedAndRemovedByPresenceOnly) {
    EXPECT_EQ(call("check_saved_secret", {{"fieldType", kProxy}}), (Answer{true, "false"}));
    EXPECT_EQ(call("remove_secret", {{"fieldType", kProxy}}), (Answer{true, "null"}));  // nothing stored: no failure

    // An empty text is a stored value like any other.
    EXPECT_EQ(call("save_secret", {{"fieldType", kProxy}, {"value", ""}}), (Answer{true, "null"}));
    EXPECT_EQ(stored(kProxy), std::optional<std::string>(""));
    EXPECT_EQ(call("check_saved_secret", {{"fieldType", kProxy}}), (Answer{true, "true"}));

    // The account identifier plays no part for the proxy password; a second save replaces the first.
    EXPECT_EQ(call("save_secret", {{"fieldType", kProxy}, {"accountId", "0b5c8d3e-2f41-4a7b-9c6d-1e2f3a4b5c6d"}, {"value", "pw-2"}}),
              (Answer{true, "null"}));
    EXPECT_EQ(stored(kProxy), std::optional<std::string>("pw-2"));
    EXPECT_EQ(entry_ids(), std::vector<std::string>{kProxy});

    EXPECT_EQ(call("remove_secret", {{"fieldType", kProxy}}), (Answer{true, "null"}));
    EXPECT_EQ(call("check_saved_secret", {{"fieldType", kProxy}}), (Answer{true, "false"}));
    EXPECT_TRUE(entry_ids().empty());
}

TEST_F(SettingsCommands, TheDecryptionPasswordGoesUnderTheLowerCaseAccountIdentifier) {
    EXPECT_EQ(call("save_secret", {{"fieldType", kDecrypt}, {"accountId", "0B5C8D3E-2F41-4A7B-9C6D-1E2F3A4B5C6D"}, {"value", "x"}}),
              (Answer{true, "null"}));
    EXPECT_EQ(entry_ids(), std::vector<std::string>{"account_0b5c8d3e-2f41-4a7b-9c6d-1e2f3a4b5c6d_decrypt_password"});
    EXPECT_EQ(stored("account_0b5c8d3e-2f41-4a7b-9c6d-1e2f3a4b5c6d_decrypt_password"), std::optional<std::string>("x"));

    // Without an account: refused, nothing stored; an identifier that is not a UUID fails the
    // decoding whatever the field.
    EXPECT_EQ(call("save_secret", {{"fieldType", kDecrypt}, {"accountId", nullptr}, {"value", "y"}}),
              object("Missing account id for decryption password"));
    EXPECT_EQ(call("save_secret", {{"fieldType", kDecrypt}, {"value", "y"}}), object("Missing account id for decryption password"));
    for (const char* field : {kDecrypt, kProxy}) {
        Answer a = call("save_secret", {{"fieldType", field}, {"accountId", "not-a-uuid"}, {"value", "z"}});
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(json::parse(a.json).get<std::string>().rfind("invalid args `accountId` for command `save_secret`: ", 0), 0u)
            << a.json;
    }
    EXPECT_EQ(entry_ids().size(), 1u);
}

TEST_F(SettingsCommands, UnknownFieldsAreMatchedExactly) {
    struct Case {
        const char* command;
        const char* field;
    };
    const Case cases[] = {
        {"save_secret", "Dral.proxy.password"}, {"save_secret", " dral.proxy.password"}, {"save_secret", "x"},
        {"remove_secret", kDecrypt},            {"remove_secret", "DRAL.PROXY.PASSWORD"},  {"check_saved_secret", kDecrypt},
        {"check_saved_secret", "dral.proxy.password "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.field);
        json args{{"fieldType", c.field}, {"accountId", "0b5c8d3e-2f41-4a7b-9c6d-1e2f3a4b5c6d"}, {"value", "v"}};
        EXPECT_EQ(call(c.command, args), object(std::string("Unknown field: ") + c.field));
    }
    EXPECT_TRUE(entry_ids().empty());
    Answer missing = call("save_secret", {{"fieldType", kProxy}});
    EXPECT_EQ(missing, (Answer{false, json("invalid args `value` for command `save_secret`: command save_secret missing required key value").dump()}));
}

TEST_F(SettingsCommands, StoreFailuresAnswerTheirFixedTextsAndLogTheCause) {
    telemetry::LogCapture log(telemetry::Level::Info);
    key_->set_mode(secrets::MemoryCredentialEntry::Mode::Unavailable);
    EXPECT_EQ(call("save_secret", {{"fieldType", kProxy}, {"value", "v"}}), object("Failed to save field."));
    EXPECT_TRUE(log.contains("Failed to save proxy password: "));
    // The decryption password answers the store's own message, without a line of its own.
    Answer decrypt = call("save_secret", {{"fieldType", kDecrypt}, {"accountId", "0b5c8d3e-2f41-4a7b-9c6d-1e2f3a4b5c6d"}, {"value", "v"}});
    EXPECT_FALSE(decrypt.ok);
    const auto message = json::parse(decrypt.json)["message"].get<std::string>();
    EXPECT_FALSE(message.empty());
    EXPECT_NE(message, "Failed to save field.");
    EXPECT_EQ(json::parse(decrypt.json)["code"], -32603);
    key_->set_mode(secrets::MemoryCredentialEntry::Mode::Available);

    drop_entries_table();
    EXPECT_EQ(call("check_saved_secret", {{"fieldType", kProxy}}), object("Failed to check saved secret."));
    EXPECT_TRUE(log.contains("Failed to validate dral.proxy.password: "));
    EXPECT_EQ(call("remove_secret", {{"fieldType", kProxy}}), object("Failed to remove field."));
    EXPECT_TRUE(log.contains("Failed to remove dral.proxy.password: "));
}

TEST_F(SettingsCommands, NoSecretValueReachesTheLog) {
    telemetry::LogCapture log(telemetry::Level::Trace);
    const std::string secret = "s3cr3t-Value-7d1f";
    call("save_secret", {{"fieldType", kProxy}, {"value", secret}});
    call("check_saved_secret", {{"fieldType", kProxy}});
    call("save_secret", {{"fieldType", kDecrypt}, {"accountId", "0b5c8d3e-2f41-4a7b-9c6d-1e2f3a4b5c6d"}, {"value", secret}});
    call("save_secret", {{"fieldType", "other"}, {"value", secret}});
    call("save_secret", {{"fieldType", kDecrypt}, {"value", secret}});
    key_->set_mode(secrets::MemoryCredentialEntry::Mode::Unavailable);
    Answer failed = call("save_secret", {{"fieldType", kProxy}, {"value", secret}});
    EXPECT_EQ(failed.json.find(secret), std::string::npos);
    key_->set_mode(secrets::MemoryCredentialEntry::Mode::Available);
    drop_entries_table();
    call("check_saved_secret", {{"fieldType", kProxy}});
    EXPECT_FALSE(log.lines().empty());
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(SettingsCommands, SaveAnswersWhatItReceivedAndEmitsOnce) {
    auto store = user_settings::UserSettingsStore::global(*app_);
    auto submitted = store->get();
    submitted.max_concurrent_transfers = 9;
    submitted.bandwidth.download_limit_enabled = true;
    const std::string text = user_settings::to_json_text(submitted).value();
    telemetry::LogCapture log(telemetry::Level::Info);

    Answer a = call("save", {{"preferences", json::parse(text)}});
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
    const auto before = store->get();
    const std::string prefix = "invalid args `preferences` for command `save`: ";
    struct Case {
        std::string what;
        std::function<void(user_settings::UserSettings&)> change;
        std::string reason;
    };
    const std::vector<Case> refused = {
        {"climbing", [](auto& s) { s.download_dir = "../../etc"; }, "download_dir: the download folder must be an absolute path"},
        {"relative", [](auto& s) { s.download_dir = "Downloads"; }, "download_dir: the download folder must be an absolute path"},
        {"empty", [](auto& s) { s.download_dir = ""; }, "download_dir: the download folder must be an absolute path"},
        {"nul", [](auto& s) { s.download_dir = std::string("/tmp\0/x", 7); }, "download_dir: the path holds a NUL byte"},
        {"conf nul", [](auto& s) { s.orvane_conf_path = std::string("/tmp/o.conf\0x", 13); }, "orvane_conf_path: the path holds a NUL byte"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        auto submitted = before;
        c.change(submitted);
        Answer a = call("save", {{"preferences", json::parse(user_settings::to_json_text(submitted).value())}});
        EXPECT_EQ(a, (Answer{false, json(prefix + c.reason).dump()}));
    }
    EXPECT_EQ(settings_events(), 0);
    EXPECT_EQ(store->get(), before);

    auto later = before;
    later.download_dir = home_.path() / "not" / "there" / "yet";
    const std::string text = user_settings::to_json_text(later).value();
    EXPECT_EQ(call("save", {{"preferences", json::parse(text)}}), (Answer{true, text}));
    EXPECT_EQ(store->get().download_dir, later.download_dir);
}

TEST_F(SettingsCommands, ASaveTheStoreCannotWriteAnswersOnlyTheContext) {
    // The settings file's place is taken by a folder: the write cannot replace it.
    const fs::path blocked = home_.path() / "blocked";
    fs::create_directories(blocked / "inside");
    testutil::EnvVar path("ORVANE_SETTINGS_PATH", blocked.c_str());
    auto submitted = user_settings::UserSettingsStore::global(*app_)->get();
    submitted.max_concurrent_transfers = 4;
    telemetry::LogCapture log(telemetry::Level::Info);
    Answer a = call("save", {{"preferences", json::parse(user_settings::to_json_text(submitted).value())}});
    EXPECT_EQ(a, object("Failed to save preferences."));
    bool logged = false;
    for (const auto& line : log.lines())
        logged |= line.find("ERROR") != std::string::npos &&
                  line.find("error=ErrorObject { code: ") != std::string::npos &&
                  line.find("Failed to save preferences.") != std::string::npos;
    EXPECT_TRUE(logged);
}

}  // namespace
