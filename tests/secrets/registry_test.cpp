// The database and the secret store found through the application's registry.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/app_state.hpp"
#include "core/executor.hpp"
#include "db/database.hpp"
#include "desktop/headless_platform.hpp"
#include "secrets/entries.hpp"
#include "secrets/memory_credential_entry.hpp"
#include "secrets/provider.hpp"
#include "support/temp_dir.hpp"

TEST(Registry, DatabaseAndSecretStoreAreReachedThroughTheApplication) {
    testutil::TempDir home;
    ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
    core::executor::Runtime rt;
    auto g = rt.enter();
    auto platform = std::make_shared<desktop::HeadlessPlatform>();
    auto app = core::AppState::create(platform, nullptr);
    // The folder has to exist before the database starts, since the file is opened in it; the
    // checks below expect that file and no fallback.
    std::filesystem::create_directories(platform->storage_dir());

    auto database = db::Database::start(app);
    EXPECT_FALSE(database->is_fallback());
    // Compares pointers: the registry must hand out the very object that start returned, not a
    // second database on the same file.
    EXPECT_EQ(db::Database::global(*app), database);
    EXPECT_EQ(database->file_path(), platform->storage_dir() / "orvane.db");

    // Uses an in-memory entry, so the test never touches the keyring of the user. It has to come
    // before secret_store, which needs the provider as well as the database.
    secrets::GlobalCryptoProvider::start(app, std::make_shared<secrets::MemoryCredentialEntry>());
    EXPECT_TRUE(app->require_global<secrets::KeychainSettings>()->keychain_access);

    auto store = secrets::secret_store(*app);
    ASSERT_TRUE(core::executor::block_on(secrets::set_secret(store, "dral.proxy.password", "hunter2")).has_value());
    // The store is looked up a second time, so the value must travel through the registered
    // database and provider rather than through the local store object.
    auto read = core::executor::block_on(secrets::get_secret(secrets::secret_store(*app), "dral.proxy.password"));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->value_or(""), "hunter2");
    EXPECT_EQ(secrets::GlobalCryptoProvider::global(*app), app->require_global<secrets::GlobalCryptoProvider>());
    db::Database::shutdown(app, false);
    // The local pointer keeps the object alive after shutdown, which shows that the pool was
    // closed and not merely dropped from the registry.
    EXPECT_FALSE(database->pool()->acquire().has_value());
}

TEST(RegistryDeathTest, SecretStoreWithoutDatabaseStops) {
    // The block runs in a child process, so the changed environment variable does not leak into
    // other tests. The text is matched against what the child writes to standard error.
    EXPECT_DEATH(
        {
            // Nothing is created on this path: the lookup stops the program first.
            ::setenv("XDG_CONFIG_HOME", "/nonexistent/ov-registry-death", 1);
            auto app = core::AppState::create(std::make_shared<desktop::HeadlessPlatform>(), nullptr);
            (void)secrets::secret_store(*app);
        },
        "Global does not exist: db::Database");
}
