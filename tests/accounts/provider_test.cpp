// The account provider against a real settings file and the SQLite secret store: loading with the
// secrets, inserting, removing, the limit, records that cannot be used, and the announcements.
#include <atomic>

#include "fixture.hpp"
#include "support/address_cases.hpp"
#include "telemetry/capture.hpp"

namespace {

using accounts::Account;
using accounts::AccountType;
using nlohmann::json;
namespace fj = foundation::json;

constexpr const char* kA = "11111111-1111-4111-8111-111111111111";
constexpr const char* kB = "22222222-2222-4222-8222-222222222222";
constexpr const char* kC = "33333333-3333-4333-8333-333333333333";

foundation::Uuid uuid(const char* s) { return *foundation::Uuid::parse(s); }

Account vsrv(const char* id, std::optional<std::string> password) {
    Account a;
    a.type = AccountType::Vsrv;
    a.id = uuid(id);
    a.name = std::string("node ") + id;
    a.url = "https://node.example";
    a.username = "me";
    a.password = std::move(password);
    return a;
}

Account nmx(const foundation::Uuid& id, std::optional<std::string> token) {
    Account a;
    a.type = AccountType::Nmx;
    a.id = id;
    a.name = "cloud";
    a.url = "https://acme.example";
    a.token = std::move(token);
    return a;
}

class Provider : public testutil::AccountsApp {
protected:
    std::atomic<int> published{0};
    void subscribe() {
        auto sub = app_->subscribe<accounts::AccountProvider>([this](const std::shared_ptr<core::AppState>&) {
            ++published;
            return true;
        });
        sub.activate();
    }
};

TEST_F(Provider, LoadsStoredAccountsWithTheirSecretsAndKeepsWhatItCannotUse) {
    const json good_a = {{"id", kA}, {"name", "a"}, {"url", "https://a.example"}, {"username", "ua"},
                         {"image_path", nullptr}, {"type", "vsrv"}};
    const json no_username = {{"id", kB}, {"name", "b"}, {"url", "https://b.example"}, {"type", "vsrv"}};
    const json null_id = {{"id", nullptr}, {"name", "x"}, {"url", "u"}, {"type", "nmx"}};
    const json good_c = {{"id", kC}, {"name", "c"}, {"url", "https://acme.example"}, {"type", "nmx"}, {"client_settings", {{"k", 1}}}};
    write_settings({{"settings", {{"keep", true}}}, {"accounts", json::array({good_a, no_username, null_id, good_c})}});
    set_secret(std::string("account_") + kA + "_password", "pa");
    set_secret(std::string("account_") + kC + "_token", R"({"refresh_token":"r"})");
    telemetry::LogCapture log(telemetry::Level::Warn);

    auto provider = start_provider();
    ASSERT_EQ(provider->size(), 2u);
    EXPECT_EQ(provider->get_account(uuid(kA))->password, "pa");
    EXPECT_EQ(provider->get_account(uuid(kC))->token, R"({"refresh_token":"r"})");
    EXPECT_FALSE(provider->get_account(uuid(kB)));
    // One warn line per record kept as it is; no secret in any line.
    int kept_lines = 0;
    for (const auto& l : log.lines()) {
        kept_lines += l.find("Keeping") != std::string::npos;
        EXPECT_EQ(l.find("pa\""), std::string::npos);
    }
    EXPECT_EQ(kept_lines, 2);

    // The file: both good records, the two unusable ones verbatim, no secret, the rest untouched.
    json doc = read_settings();
    EXPECT_EQ(doc["settings"], json({{"keep", true}}));
    ASSERT_EQ(doc["accounts"].size(), 4u);
    EXPECT_NE(std::ranges::find(doc["accounts"], no_username), doc["accounts"].end());
    EXPECT_NE(std::ranges::find(doc["accounts"], null_id), doc["accounts"].end());
    EXPECT_EQ(doc.dump().find("\"pa\""), std::string::npos);
    EXPECT_EQ(doc.dump().find("refresh_token"), std::string::npos);

    // A later change writes the kept records back again.
    run(provider->remove_account(uuid(kA)));
    doc = read_settings();
    ASSERT_EQ(doc["accounts"].size(), 3u);
    EXPECT_NE(std::ranges::find(doc["accounts"], null_id), doc["accounts"].end());
}

// A file written before addresses with passwords were refused: the password leaves the file at the
// first start and never comes back; a login account without a stored password keeps it in the secret
// store, others lose it; the log names none.
TEST_F(Provider, AnOlderFilesAddressPasswordLeavesTheFile) {
    const json login = {{"id", kA}, {"name", "a"}, {"url", "https://ua:secret-one@a.example/x"}, {"username", "ua"},
                        {"image_path", nullptr}, {"type", "vsrv"}};
    const json token = {{"id", kC}, {"name", "c"}, {"url", "http:///:secret-two@acme.example"}, {"type", "nmx"}};
    const json unusable = {{"id", kB}, {"name", "b"}, {"url", "http:/ub:secret-three@b.example"}, {"type", "vsrv"}};
    write_settings({{"accounts", json::array({login, token, unusable})}});
    telemetry::LogCapture log(telemetry::Level::Trace);

    auto provider = start_provider();
    ASSERT_EQ(provider->size(), 2u);
    EXPECT_EQ(provider->get_account(uuid(kA))->password, "secret-one");
    EXPECT_EQ(secret(std::string("account_") + kA + "_password"), "secret-one");
    EXPECT_EQ(provider->get_account(uuid(kA))->url, "https://ua@a.example/x");
    const std::string text = read_settings().dump();
    for (const char* s : {"secret-one", "secret-two", "secret-three"}) {
        EXPECT_EQ(text.find(s), std::string::npos) << s;
        for (const auto& l : log.lines()) EXPECT_EQ(l.find(s), std::string::npos) << l;
    }
    EXPECT_NE(text.find("ub@b.example"), std::string::npos);  // the unusable record is kept, less the password

    // The next start reads the cleaned file; a later save writes nothing more.
    provider.reset();
    provider_.reset();
    auto again = start_provider();
    EXPECT_EQ(again->get_account(uuid(kA))->password, "secret-one");
    run(again->remove_account(uuid(kC)));
    EXPECT_EQ(read_settings().dump().find("secret"), std::string::npos);
}

// The same for addresses whose password only the request's reading, the page's trim, a decoded user
// name, the program's reading of a URI reference or a browser's reading shows (a network path however
// its slashes are written): each leaves the file at the first start, a login account keeps it as its
// password.
TEST_F(Provider, AnOlderFilesAddressPasswordLeavesTheFileHoweverItIsSpelled) {
    struct Stored {
        std::string url;
        std::string type;
        std::string password;  // kept in the secret store, "" when dropped
        std::string cleaned;
    };
    const Stored stored[] = {
        {"ua:secret-a@a.example:8443/?next=https://x", "vsrv", "secret-a", "ua@a.example:8443/?next=https://x"},
        {"  https://ua:secret-b@b.example  ", "vaultry", "secret-b", "https://ua@b.example/"},
        {"https://ua%3Asecret-c@c.example", "vsrv", "secret-c", "https://ua@c.example/"},
        {"\thttps://ua:secret-d@d.example/x\n", "vsrv", "secret-d", "https://ua@d.example/x"},
        {"https://ua%3Asecret-e@e.example", "nmx", "", "https://ua@e.example/"},
        {"//ua:secret-g@g.example/e", "vsrv", "secret-g", "//ua@g.example/e"},
        {"///ua:secret-h@h.example", "vsrv", "secret-h", "///ua@h.example"},
        {"\\/ua:secret-i@i.example", "vaultry", "secret-i", "\\/ua@i.example"},
        {"//:secret-j@j.example", "vsrv", "secret-j", "//j.example"},
        {"/\t/ua:secret-k@k.example", "vsrv", "secret-k", "//ua@k.example"},
        {" //ua%3Asecret-n@n.example", "vsrv", "secret-n", "//ua@n.example"},
        {"https://ua:se#csecret-o@o.example:8443", "vsrv", "se#csecret-o", "https://ua@o.example:8443"},
        {"https://ua:se?csecret-p@p.example:8443/x", "vaultry", "se?csecret-p", "https://ua@p.example:8443/x"},
        {"https://ua:se/csecret-q@q.example", "enterprise", "", "https://ua@q.example"},
    };
    json records = json::array();
    std::vector<std::string> ids;
    for (const auto& s : stored) {
        ids.push_back(foundation::Uuid::new_v4().to_string());
        records.push_back({{"id", ids.back()}, {"name", s.type}, {"url", s.url}, {"username", "ua"}, {"type", s.type}});
    }
    // Kept as it is (no user name), less the password.
    records.push_back({{"id", kB}, {"name", "b"}, {"url", "  http://ub:secret-f@f.example  "}, {"type", "vsrv"}});
    write_settings({{"accounts", records}});
    telemetry::LogCapture log(telemetry::Level::Trace);

    auto provider = start_provider();
    ASSERT_EQ(provider->size(), std::size(stored));
    for (std::size_t i = 0; i < std::size(stored); ++i) {
        SCOPED_TRACE(stored[i].url);
        auto account = provider->get_account(uuid(ids[i].c_str()));
        ASSERT_TRUE(account);
        EXPECT_EQ(account->url, stored[i].cleaned);
        if (stored[i].password.empty()) {
            EXPECT_FALSE(secret("account_" + ids[i] + "_password"));
        } else {
            EXPECT_EQ(account->password, stored[i].password);
            EXPECT_EQ(secret("account_" + ids[i] + "_password"), stored[i].password);
        }
    }
    const std::string text = read_settings().dump();
    EXPECT_EQ(text.find("secret-"), std::string::npos) << text;
    EXPECT_NE(text.find("http://ub@f.example/"), std::string::npos) << text;
    for (const auto& l : log.lines()) EXPECT_EQ(l.find("secret-"), std::string::npos) << l;
}

// Each address of the table the window's check reads too, stored with its password by an older
// version: the password leaves it whole at the first start (no part of it stays in the account's
// address, the settings file or the log), the user name stays; a login account keeps it as its password.
// The addresses without one are kept as they are.
TEST_F(Provider, TheAddressTablesPasswordsLeaveTheFileWholeAtLoad) {
    const auto cases = testutil::address_cases();
    ASSERT_GE(cases.size(), 40u);
    // Kinds that keep the address as written (an SSH account keeps only the host it names).
    const char* kinds[] = {"vsrv", "vaultry", "enterprise", "nmx"};
    json records = json::array();
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ids.push_back(foundation::Uuid::new_v4().to_string());
        records.push_back({{"id", ids.back()}, {"name", "n" + std::to_string(i)}, {"url", cases[i].address},
                           {"username", "me"}, {"type", kinds[i % std::size(kinds)]}});
    }
    write_settings({{"accounts", records}});
    telemetry::LogCapture log(telemetry::Level::Trace);

    auto provider = start_provider();
    const std::string text = read_settings().dump();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.address);
        auto account = provider->get_account(uuid(ids[i].c_str()));
        if (!c.password) {
            // An address the program reads as no address at all ("") is not an account it keeps.
            if (account) {
                EXPECT_EQ(account->url, c.address);
            }
            continue;
        }
        ASSERT_TRUE(account);
        EXPECT_EQ(account->url, c.clean);
        for (const std::string& part : testutil::parts_of(*c.password)) {
            EXPECT_EQ(account->url.find(part), std::string::npos) << part;
            EXPECT_EQ(text.find(part), std::string::npos) << part;
            for (const auto& l : log.lines()) EXPECT_EQ(l.find(part), std::string::npos) << l;
        }
        const bool login = i % std::size(kinds) < 2;
        if (login) {
            EXPECT_EQ(account->password, *c.password);
        } else {
            EXPECT_FALSE(secret("account_" + ids[i] + "_password"));
        }
    }
}

TEST_F(Provider, StartsEmptyWithoutAccountsAndLeavesTheFileAlone) {
    for (const json& doc : {json{{"settings", json::object()}}, json{{"accounts", "not a list"}}}) {
        write_settings(doc);
        const std::string before = testutil::read_file(platform_->settings_file_path());
        accounts::AccountProvider provider(app_);
        run(provider.load_accounts());
        EXPECT_EQ(provider.size(), 0u);
        EXPECT_EQ(testutil::read_file(platform_->settings_file_path()), before);
    }
}

TEST_F(Provider, ARecordWithoutIdGetsOneThatTheFileKeeps) {
    write_settings({{"accounts", json::array({{{"name", "n"}, {"url", "https://acme.example"}, {"type", "nmx"}}})}});
    auto provider = start_provider();
    ASSERT_EQ(provider->size(), 1u);
    const auto id = provider->all_accounts()[0].id.to_string();
    EXPECT_EQ(read_settings()["accounts"][0]["id"], id);
}

TEST_F(Provider, InsertStoresSecretsApartAndNotifiesOnlyForNewIds) {
    auto provider = start_provider();
    subscribe();
    ASSERT_TRUE(run(provider->insert_account(vsrv(kA, "first"))));
    EXPECT_EQ(published, 1);
    EXPECT_EQ(secret(std::string("account_") + kA + "_password"), "first");
    json doc = read_settings();
    ASSERT_EQ(doc["accounts"].size(), 1u);
    EXPECT_EQ(doc["accounts"][0], json({{"id", kA}, {"name", std::string("node ") + kA}, {"url", "https://node.example"},
                                        {"username", "me"}, {"image_path", nullptr}, {"type", "vsrv"}}));
    // A replacement notifies nobody; one without a password keeps the stored one, in memory too.
    ASSERT_TRUE(run(provider->insert_account(vsrv(kA, std::nullopt))));
    EXPECT_EQ(published, 1);
    EXPECT_EQ(provider->get_account(uuid(kA))->password, "first");
    EXPECT_EQ(secret(std::string("account_") + kA + "_password"), "first");
    // The same for a token, also when the map does not hold the account yet.
    set_secret(std::string("account_") + kB + "_token", "stored token");
    ASSERT_TRUE(run(provider->insert_account(nmx(uuid(kB), std::nullopt))));
    EXPECT_EQ(provider->get_account(uuid(kB))->token, "stored token");
    EXPECT_EQ(published, 2);
}

TEST_F(Provider, AFullMapRefusesEveryInsertAndLeavesNoSecret) {
    auto provider = start_provider();
    std::vector<foundation::Uuid> ids;
    for (std::size_t i = 0; i < accounts::AccountProvider::kMaxAccounts; ++i) {
        ids.push_back(foundation::Uuid::new_v4());
        ASSERT_TRUE(run(provider->insert_account(nmx(ids.back(), "t"))));
    }
    EXPECT_EQ(provider->size(), 101u);
    const auto extra = foundation::Uuid::new_v4();
    auto refused = run(provider->insert_account(nmx(extra, "secret token")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Maximum number of accounts reached.");
    EXPECT_FALSE(secret("account_" + extra.to_string() + "_token"));
    // With 101 held, the replacement of one of them is refused too, and its stored token stays.
    auto replaced = run(provider->insert_account(nmx(ids[5], "new")));
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().display(), "Maximum number of accounts reached.");
    EXPECT_EQ(provider->get_account(ids[5])->token, "t");
    EXPECT_EQ(secret("account_" + ids[5].to_string() + "_token"), "t");
    EXPECT_EQ(read_settings()["accounts"].size(), 101u);

    // At start, records over the limit are kept in the file as they are.
    auto doc = read_settings();
    doc["accounts"].push_back({{"id", extra.to_string()}, {"name", "over"}, {"url", "u"}, {"type", "nmx"}});
    write_settings(doc);
    accounts::AccountProvider second(app_);
    run(second.load_accounts());
    EXPECT_EQ(second.size(), 101u);
    EXPECT_EQ(second.kept_records().size(), 1u);

    // Below the limit a replacement works again.
    run(provider->remove_account(ids[0]));
    ASSERT_TRUE(run(provider->insert_account(nmx(ids[5], "new"))));
    EXPECT_EQ(provider->get_account(ids[5])->token, "new");
}

TEST_F(Provider, RemovalDeletesEverySecretOfTheAccount) {
    auto provider = start_provider();
    ASSERT_TRUE(run(provider->insert_account(vsrv(kA, "pw"))));
    set_secret(std::string("account_") + kA + "_token", "t");
    set_secret(std::string("account_") + kA + "_decrypt_password", "d");
    subscribe();
    telemetry::LogCapture log(telemetry::Level::Error);
    run(provider->remove_account(uuid(kA)));
    EXPECT_EQ(provider->size(), 0u);
    for (const char* suffix : {"_password", "_token", "_decrypt_password"})
        EXPECT_FALSE(secret(std::string("account_") + kA + suffix)) << suffix;
    EXPECT_EQ(read_settings()["accounts"], json::array());
    EXPECT_EQ(published, 1);
    EXPECT_TRUE(log.lines().empty());
    // A second removal finds nothing and does nothing.
    run(provider->remove_account(uuid(kA)));
    EXPECT_EQ(published, 1);
    EXPECT_TRUE(platform_->emitted_events().empty());
}

TEST_F(Provider, SavesThatCannotBeWrittenAreLoggedAndMemoryKeepsTheChange) {
    auto provider = start_provider();
    settings::SettingsStore::global(*app_)->close();
    telemetry::LogCapture log(telemetry::Level::Error);
    ASSERT_TRUE(run(provider->insert_account(vsrv(kA, "pw"))));
    EXPECT_TRUE(log.contains("Failed to write account settings: channel closed"));
    EXPECT_EQ(provider->size(), 1u);
    // The announcement carries memory's state all the same.
    run(provider->save_and_announce());
    auto events = platform_->emitted_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "zelmora-orvane://accounts-updated");
    ASSERT_EQ((*events[0].payload).size(), 1u);
    EXPECT_EQ((*events[0].payload)[0]["password"], "pw");
}

TEST_F(Provider, ModifyAndStoreTokenChangeOnlyWhatIsThere) {
    auto provider = start_provider();
    const auto id = uuid(kC);
    ASSERT_TRUE(run(provider->insert_account(nmx(id, "old"))));
    EXPECT_FALSE(provider->modify_account(uuid(kA), [](Account&) { ADD_FAILURE(); }));
    EXPECT_TRUE(run(provider->store_token(id, "fresh")));
    EXPECT_EQ(provider->get_account(id)->token, "fresh");
    EXPECT_EQ(secret("account_" + id.to_string() + "_token"), "fresh");
    // With what a request was made from: only while the account still holds that token at that address.
    auto basis = accounts::AccountProvider::TokenBasis::of(*provider->get_account(id));
    basis.url = "https://elsewhere.example";
    EXPECT_FALSE(run(provider->store_token(id, "moved", basis)));
    basis.url = provider->get_account(id)->url;
    basis.token = "old";
    EXPECT_FALSE(run(provider->store_token(id, "stale", basis)));
    EXPECT_EQ(provider->get_account(id)->token, "fresh");
    EXPECT_EQ(secret("account_" + id.to_string() + "_token"), "fresh");
    basis.token = "fresh";
    EXPECT_TRUE(run(provider->store_token(id, "next", basis)));
    EXPECT_EQ(secret("account_" + id.to_string() + "_token"), "next");
    EXPECT_TRUE(run(provider->remove_account(id)));
    EXPECT_FALSE(run(provider->remove_account(id)));
    // A removed account is not brought back.
    EXPECT_FALSE(run(provider->store_token(id, "late")));
    EXPECT_FALSE(provider->get_account(id));
    EXPECT_FALSE(secret("account_" + id.to_string() + "_token"));
}

}  // namespace
