/*
 * Exercises the secret store end to end: values are encrypted under a key held in a credential
 * entry and kept as rows of an SQLite file in a temporary folder. The fixture joins the two
 * halves, and its shared credential entry lets a test delete the key or make the credential
 * service fail behind the store's back. Results fall into three groups that callers must tell
 * apart: a value, an absent value (no row, or one that cannot be decrypted), and an error from the
 * credential service or the database. Blocking calls are used except in the transfer test, which
 * drives the asynchronous ones.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/executor.hpp"
#include "db/db.hpp"
#include "secrets/entries.hpp"
#include "secrets/memory_credential_entry.hpp"
#include "support/temp_dir.hpp"

using secrets::MemoryCredentialEntry;
using testutil::TempDir;

namespace {

// The member order matters. The folder comes first, so it outlives the database inside it, and the
// store is built last because it needs the pool and the entry. The entry is shared with the
// provider, so changes made through it take effect on the store's next call.
struct Fixture {
    TempDir dir;
    db::Database database = db::Database::open_blocking(dir.path());
    std::shared_ptr<MemoryCredentialEntry> entry = std::make_shared<MemoryCredentialEntry>();
    secrets::SecretStore store{database.pool(), std::make_shared<secrets::KeychainCryptoProvider>(entry)};

    // Runs before the members are destroyed, so the file is closed while its folder still exists.
    // A test that closes the database itself makes this a second close.
    ~Fixture() { database.close_blocking(false); }

    // Reads the table directly and returns the stored text undecrypted, sorted by id so that
    // indexes are stable.
    std::vector<std::pair<std::string, std::string>> rows() {
        auto r = database.pool()->with_connection(
            [](db::Connection& c) { return c.fetch_all("SELECT id, password FROM entries ORDER BY id"); });
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& row : r.value()) out.emplace_back(row.text(0).value(), row.text(1).value());
        return out;
    }
    // Writes a value past the encryption. The ASSERT needs a void function and leaves only this
    // helper, so after a failure the calling test goes on.
    void put_raw(const std::string& id, const std::string& value) {
        ASSERT_TRUE(database.pool()->with_connection([&](db::Connection& c) {
            return c.execute("INSERT OR REPLACE INTO entries (id, password) VALUES (?, ?)", {db::Value{id}, db::Value{value}});
        }));
    }
};

}  // namespace

TEST(SecretEntries, StatementTexts) {
    // The statements are compared byte for byte, including the newlines and the twelve trailing
    // spaces.
    EXPECT_EQ(secrets::GET_SECRET_SQL, "SELECT password FROM entries WHERE id = ?");
    EXPECT_EQ(secrets::SET_SECRET_SQL,
              "\nINSERT INTO entries (id, password) VALUES (? , ?)\n"
              "ON CONFLICT (id) DO UPDATE SET password = excluded.password\n" + std::string(12, ' '));
    EXPECT_EQ(secrets::REMOVE_SECRET_SQL, "\nDELETE FROM entries WHERE id = ?\n" + std::string(12, ' '));
}

TEST(SecretEntries, Identifiers) {
    // These strings are the ids under which rows are saved. Changing a format would leave existing
    // rows in place but no longer found.
    EXPECT_EQ(secrets::PROXY_PASSWORD_ID, "dral.proxy.password");
    EXPECT_EQ(secrets::account_password_id("a1"), "account_a1_password");
    EXPECT_EQ(secrets::account_token_id("a1"), "account_a1_token");
    EXPECT_EQ(secrets::account_decrypt_password_id("a1"), "account_a1_decrypt_password");
    EXPECT_EQ(secrets::transfer_host_password_id("t9"), "transfer_t9_host_password");
    EXPECT_EQ(secrets::transfer_token_id("t9"), "transfer_t9_token");
    EXPECT_EQ(secrets::transfer_ear_password_id("t9"), "transfer_t9_ear_password");
}

TEST(SecretEntries, GetSetRemoveOnARealFile) {
    Fixture f;
    // An id that was never set is a success holding nullopt, not an error, hence value() before
    // the comparison.
    EXPECT_EQ(secrets::get_secret_blocking(f.store, "never.set").value(), std::nullopt);
    ASSERT_TRUE(secrets::set_secret_blocking(f.store, "dral.proxy.password", "first"));
    // This second write takes the ON CONFLICT branch, which is why a single row is expected below.
    ASSERT_TRUE(secrets::set_secret_blocking(f.store, "dral.proxy.password", "second"));
    EXPECT_EQ(secrets::get_secret_blocking(f.store, "dral.proxy.password").value(), std::optional<std::string>("second"));
    auto rows = f.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].first, "dral.proxy.password");
    EXPECT_EQ(rows[0].second.find("second"), std::string::npos);  // never the value itself
    // 38 bytes are twelve groups of three, giving 48 characters, and two bytes over, giving three
    // more.
    EXPECT_EQ(rows[0].second.size(), 51u);                        // 16 + 6 + 16 bytes as base64
    ASSERT_TRUE(secrets::remove_secret_blocking(f.store, "dral.proxy.password"));
    EXPECT_EQ(secrets::get_secret_blocking(f.store, "dral.proxy.password").value(), std::nullopt);
    EXPECT_TRUE(secrets::remove_secret_blocking(f.store, "never.set"));  // removing nothing succeeds
    EXPECT_TRUE(f.rows().empty());
}

TEST(SecretEntries, UndecryptableValuesReadAsAbsentAndStay) {
    Fixture f;
    ASSERT_TRUE(secrets::set_secret_blocking(f.store, "account_a_token", "tok"));
    const auto stored_before = f.rows();
    f.put_raw("account_a_password", "plain text written by hand");
    f.put_raw("account_b_password", "xQEKAQ");  // a header only
    for (const char* id : {"account_a_password", "account_b_password"}) {
        // Both rows exist, so nullopt here comes from the failed decryption and not from the
        // lookup, and the call still counts as a success.
        EXPECT_EQ(secrets::get_secret_blocking(f.store, id).value(), std::nullopt) << id;
    }
    // A new key (the credential was deleted): every older value reads as absent, rows stay.
    f.entry->set_secret(std::nullopt);
    EXPECT_EQ(secrets::get_secret_blocking(f.store, "account_a_token").value(), std::nullopt);
    // One encrypted row and the two raw ones: a failed read must not delete anything, since the
    // right key might come back.
    EXPECT_EQ(f.rows().size(), 3u);
    // set replaces an unreadable value.
    ASSERT_TRUE(secrets::set_secret_blocking(f.store, "account_a_password", "pw"));
    EXPECT_EQ(secrets::get_secret_blocking(f.store, "account_a_password").value(), std::optional<std::string>("pw"));
}

TEST(SecretEntries, UnusableCredentialStore) {
    Fixture f;
    // Stored while the key can still be read, so that the failing read below has a row to decrypt.
    ASSERT_TRUE(secrets::set_secret_blocking(f.store, "x", "v"));
    f.entry->set_mode(MemoryCredentialEntry::Mode::Unavailable);
    auto g = secrets::get_secret_blocking(f.store, "x");
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().display(), "System keychain error: the credential service is not available");
    EXPECT_FALSE(g.error().is_database());
    auto s = secrets::set_secret_blocking(f.store, "y", "v");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), "System keychain error: the credential service is not available");
    // The key is needed before the insert, so the failed set for "y" leaves just the row "x".
    EXPECT_EQ(f.rows().size(), 1u);  // nothing written
    EXPECT_TRUE(secrets::remove_secret_blocking(f.store, "x"));  // remove needs no key
    EXPECT_TRUE(f.rows().empty());

    // A wrong-length key: every read and write is an error, not a crash, and not "absent".
    f.entry->set_mode(MemoryCredentialEntry::Mode::Available);
    // Proper base64, but for three bytes only, so it gets past decoding and fails on its length.
    f.entry->set_secret("AAAA");
    auto bad = secrets::get_secret_blocking(f.store, "x");
    EXPECT_TRUE(bad);  // no row: the key is not read
    ASSERT_TRUE(f.rows().empty());
    // The key is read only once a row is found, so one has to be put back before the length error
    // can show.
    f.put_raw("z", "xQEKAQ");
    auto bad2 = secrets::get_secret_blocking(f.store, "z");
    ASSERT_FALSE(bad2);
    EXPECT_EQ(bad2.error().display(), "System keychain error: the stored key is not a 32-byte key");
}

TEST(SecretEntries, DatabaseFailuresAreReturned) {
    Fixture f;
    ASSERT_TRUE(secrets::set_secret_blocking(f.store, "x", "v"));
    // The store keeps its pointer to the closed pool, so each call below must fail while acquiring
    // a connection. The credential entry still works, which rules it out as the cause.
    f.database.close_blocking(false);
    std::vector<std::optional<secrets::SecretStoreError>> errors;
    auto g = secrets::get_secret_blocking(f.store, "x");
    // A call that wrongly succeeds is recorded as nullopt and caught by the has_value check in the
    // loop.
    errors.push_back(g ? std::nullopt : std::optional(g.error()));
    auto s = secrets::set_secret_blocking(f.store, "x", "v");
    errors.push_back(s ? std::nullopt : std::optional(s.error()));
    auto r = secrets::remove_secret_blocking(f.store, "x");
    errors.push_back(r ? std::nullopt : std::optional(r.error()));
    for (const auto& e : errors) {
        ASSERT_TRUE(e.has_value());
        EXPECT_TRUE(e->is_database());
        EXPECT_EQ(e->display(), "attempted to acquire a connection on a closed pool");
    }
}

TEST(SecretEntries, TransferGroupRemovalAndAccountDecryptPasswordStays) {
    Fixture f;
    core::executor::Runtime rt;
    // Keeps the runtime entered for the rest of the test while block_on drives the asynchronous
    // calls.
    auto guard = rt.enter();
    const std::string t = "5b2c1c5e-0000-4000-8000-000000000001";
    for (const auto& id : {secrets::transfer_host_password_id(t), secrets::transfer_token_id(t),
                           secrets::transfer_ear_password_id(t), secrets::account_password_id("acc"),
                           secrets::account_token_id("acc"), secrets::account_decrypt_password_id("acc")}) {
        ASSERT_TRUE(core::executor::block_on(secrets::set_secret(f.store, id, "value of " + id)));
    }
    EXPECT_EQ(core::executor::block_on(secrets::get_secret(f.store, secrets::transfer_token_id(t))).value(),
              std::optional<std::string>("value of " + secrets::transfer_token_id(t)));
    // The same list as above without the account's decrypt password. Removal goes by exact id, so
    // that row must survive although it shares the "account_acc_" prefix with two removed ones.
    for (const auto& id : {secrets::transfer_host_password_id(t), secrets::transfer_token_id(t),
                           secrets::transfer_ear_password_id(t), secrets::account_password_id("acc"),
                           secrets::account_token_id("acc")}) {
        ASSERT_TRUE(core::executor::block_on(secrets::remove_secret(f.store, id)));
    }
    auto rows = f.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].first, "account_acc_decrypt_password");
}

TEST(SecretEntries, TheKeyAndValuesNeverReachTheDatabaseFile) {
    Fixture f;
    const std::string value = "a-very-recognisable-secret-value";
    ASSERT_TRUE(secrets::set_secret_blocking(f.store, "account_k_password", value));
    const std::string key = f.entry->secret().value();
    f.database.close_blocking(false);
    const std::string bytes = testutil::read_file(f.dir.path() / "orvane.db");
    EXPECT_EQ(bytes.find(value), std::string::npos);
    EXPECT_EQ(bytes.find(key), std::string::npos);
    // Proves that the row did reach this file; without it the two searches above would also pass
    // on an empty or wrong file. Ids are stored in the clear.
    EXPECT_NE(bytes.find("account_k_password"), std::string::npos);
    f.database = db::Database::open_blocking(f.dir.path());
    // The store still points at the closed pool and would fail without this. Its provider and
    // credential entry are kept, so the old key decrypts the value from the reopened file.
    f.store.pool = f.database.pool();
    EXPECT_EQ(secrets::get_secret_blocking(f.store, "account_k_password").value(), std::optional<std::string>(value));
}
