#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>

#include "db/connection.hpp"
#include "secrets/entries.hpp"
#include "support.hpp"
#include "transfer_manager/persistence.hpp"

using namespace tmsupport;

namespace {

constexpr const char* kChildHome = "OV_TRANSFER_MANAGER_KILL_HOME";
const std::string kSecrets[] = {"hunter2-secret", "token-secret-value"};

std::string file_bytes(const fs::path& p) { return fs::exists(p) ? read_file(p) : std::string(); }

// The database file with its write-ahead log: no secret may be readable in either.
std::string database_bytes(const fs::path& home) {
    fs::path storage;
    for (const auto& e : fs::recursive_directory_iterator(home))
        if (e.path().filename() == "orvane.db") storage = e.path().parent_path();
    EXPECT_FALSE(storage.empty());
    std::string all;
    for (const char* f : {"orvane.db", "orvane.db-wal"}) all += file_bytes(storage / f);
    return all;
}

// Runs one statement on the home's database file while no run of the application has it open.
void edit_database(const fs::path& home, const std::string& sql, const db::Params& params) {
    fs::path file;
    for (const auto& e : fs::recursive_directory_iterator(home))
        if (e.path().filename() == "orvane.db") file = e.path();
    ASSERT_FALSE(file.empty());
    auto connection = db::Connection::open(db::ConnectOptions::file(file));
    ASSERT_TRUE(connection.has_value());
    auto changed = (*connection)->execute(sql, params);
    ASSERT_TRUE(changed.has_value()) << changed.error().display();
    EXPECT_EQ(*changed, 1u) << sql;
}

std::size_t count_lines(const LogCapture& log, std::string_view text) {
    std::size_t n = 0;
    for (const auto& l : log.lines()) n += l.find(text) != std::string::npos;
    return n;
}

// One upload of a small file with a password and a token, run to its end, its last row written. The
// record turns completed before the save of that change is queued, so the row is what is waited for:
// the manager writes it again only at the next change of status.
te::TransferProperties add_completed(App& app, const Home& home) {
    make_file(home.local() / "a.bin", 1000, 1);
    auto record = app.wait_status(add(app, upload(home.local() / "a.bin")).id, TransferStatus::Completed);
    EXPECT_TRUE(wait_until([&] {
        const auto rows = app.rows();
        const auto row = rows.find(record.id);
        return row != rows.end() && json::parse(row->second)["status"] == std::string(te::status_text(TransferStatus::Completed));
    }, std::chrono::seconds(30)));
    return record;
}

// A completed, a running and a queued transfer (the limit is one).
struct Three {
    std::string completed, running, queued;
};

Three add_three(App& app, const Home& home) {
    make_file(home.local() / "done.bin", 1000, 1);
    make_file(home.local() / "slow.bin", 32u << 20, 2);
    make_file(home.local() / "later.bin", 1000, 3);
    Three t;
    t.completed = add(app, upload(home.local() / "done.bin")).id;
    app.wait_status(t.completed, TransferStatus::Completed);
    t.running = add(app, upload(home.local() / "slow.bin", 4000)).id;
    app.wait_status(t.running, TransferStatus::Running);
    t.queued = add(app, upload(home.local() / "later.bin")).id;
    app.wait_status(t.queued, TransferStatus::Queued);
    return t;
}

void expect_repaired(App& app, const Three& t) {
    auto all = app.manager().all_transfers();
    ASSERT_EQ(all.size(), 3u);
    auto completed = app.manager().get_transfer(t.completed);
    EXPECT_EQ(completed->status, TransferStatus::Completed);
    EXPECT_EQ(completed->bytes_written, 1000);
    auto cancelled = app.manager().get_transfer(t.running);
    EXPECT_EQ(cancelled->status, TransferStatus::Cancelled);
    EXPECT_EQ(cancelled->previous_status, TransferStatus::Running);
    EXPECT_GT(cancelled->end_time_usec, 0);
    auto queued = app.manager().get_transfer(t.queued);
    EXPECT_EQ(queued->status, TransferStatus::Queued);
    // The start-up runs no queue pass.
    EXPECT_EQ(app.manager().count_active(), 0u);
}

}  // namespace

TEST(Persistence, AnOrderlyExitAndRestartKeepTransfersAndTheirSecrets) {
    Home home;
    AppOptions options{.max_parallel = 1};
    Three t;
    {
        App first(options);
        t = add_three(first, home);
        auto rows = first.rows();
        EXPECT_EQ(rows.size(), 3u);  // each row was written when its transfer was added
        first.stop();
    }
    App second(options);
    expect_repaired(second, t);
    auto cancelled = second.manager().get_transfer(t.running);
    ASSERT_TRUE(cancelled->secrets.remote_password);
    EXPECT_EQ(cancelled->secrets.remote_password->expose(), "hunter2-secret");
    EXPECT_EQ(cancelled->secrets.token->expose(), "token-secret-value");
    EXPECT_EQ(cancelled->input_spec.remote_password, std::string(te::kRedacted));
    const auto bytes = database_bytes(home.path());
    for (const auto& s : kSecrets) EXPECT_EQ(bytes.find(s), std::string::npos) << s;
    // A resumed transfer runs again with the stored credentials.
    ASSERT_TRUE(run(second.manager().resume_transfer(t.running, {})));
    second.wait_status(t.running, TransferStatus::Running);
}

TEST(Persistence, UnreadableAndUnresumableRowsAreDroppedAtLoad) {
    Home home;
    AppOptions options;
    std::string kept;
    {
        App first(options);
        kept = add_completed(first, home).id;
        auto pool = db::Database::global(first.app())->pool();
        auto row = first.rows().at(kept);
        auto paused = json::parse(row);
        paused["id"] = "p";
        paused["status"] = "paused";
        auto insert = [&](const std::string& id, const std::string& properties) {
            ASSERT_TRUE(pool->with_connection([&](db::Connection& c) {
                return c.execute("INSERT INTO transfers (id, properties) VALUES (?, ?)", db::Params{id, properties});
            }));
        };
        insert("p", paused.dump());
        for (const char* status : {"orphaned", "willretry", "no-such-status"}) {
            paused["id"] = status;
            paused["status"] = status;
            insert(status, paused.dump());
        }
        insert("broken", "{\"status\":");
        auto store = secrets::secret_store(first.app());
        ASSERT_TRUE(secrets::set_secret_blocking(store, secrets::transfer_token_id("broken"), "x"));
        first.stop();
    }
    LogCapture log;
    App second(options);
    auto all = second.manager().all_transfers();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id, kept);
    // Only the unreadable row is an error; the rows not to be resumed go without a line.
    EXPECT_EQ(count_lines(log, "Error loading transfer with id broken: "), 1u) << log.text();
    EXPECT_EQ(count_lines(log, "Error loading transfer with id"), 1u) << log.text();
    EXPECT_EQ(count_lines(log, "Error removing transfer"), 0u) << log.text();
    auto rows = second.rows();
    EXPECT_EQ(rows.size(), 1u);
    for (const auto& s : second.secret_ids()) EXPECT_EQ(s.find("broken"), std::string::npos) << s;
}

TEST(Persistence, ASecretThatFailedToReadSurvivesTheNextSave) {
    Home home;
    AppOptions options;
    std::string id;
    {
        App first(options);
        id = add_completed(first, home).id;
        first.stop();
    }
    const std::string token = secrets::transfer_token_id(id);
    // Stored as a blob, the token's entry fails to read at the next load.
    edit_database(home.path(), "UPDATE entries SET password = CAST(password AS BLOB) WHERE id = ?", {token});
    {
        LogCapture log;
        App second(options);
        auto loaded = second.manager().get_transfer(id);
        ASSERT_TRUE(loaded.has_value());
        EXPECT_FALSE(loaded->secrets.token);
        ASSERT_TRUE(loaded->secrets.remote_password);
        EXPECT_EQ(count_lines(log, "Failed to read transfer token: "), 1u) << log.text();
        second.stop();
        EXPECT_EQ(count_lines(log, "Failed to insert transfer into the database"), 0u) << log.text();
        EXPECT_EQ(count_lines(log, "Failed to save transfer secrets"), 0u) << log.text();
    }
    // The read failure was a passing one: the entry the save left alone gives the token back.
    edit_database(home.path(), "UPDATE entries SET password = CAST(password AS TEXT) WHERE id = ?", {token});
    App third(options);
    auto loaded = third.manager().get_transfer(id);
    ASSERT_TRUE(loaded.has_value());
    ASSERT_TRUE(loaded->secrets.token);
    EXPECT_EQ(loaded->secrets.token->expose(), "token-secret-value");
    EXPECT_EQ(loaded->secrets.remote_password->expose(), "hunter2-secret");
}

TEST(Persistence, AFailedSecretIsLoggedOnceAndTheSaveSucceeds) {
    Home home;
    AppOptions options;
    App app(options);
    auto record = add_completed(app, home);
    ASSERT_TRUE(record.secrets.remote_password);
    app.rows();
    const transfer_manager::persistence::Stores stores{db::Database::global(app.app())->pool(),
                                                       secrets::secret_store(app.app()), true};
    // Without the key every secret fails to encrypt; the first failure ends the secrets step.
    options.key->set_mode(secrets::MemoryCredentialEntry::Mode::Unavailable);
    record.bytes_written = 777;
    LogCapture log;
    auto saved = transfer_manager::persistence::save_transfer(stores, record, true);
    options.key->set_mode(secrets::MemoryCredentialEntry::Mode::Available);
    EXPECT_TRUE(saved.has_value());
    EXPECT_EQ(count_lines(log, "Failed to save transfer secrets: Failed to save transfer password: "), 1u) << log.text();
    EXPECT_EQ(count_lines(log, "Failed to save transfer secrets"), 1u) << log.text();
    EXPECT_EQ(json::parse(app.rows().at(record.id))["bytes_written"], 777);
}

TEST(Persistence, WithoutKeychainRowsAreKeptWithoutSecrets) {
    Home home;
    App app({.keychain = false});
    add_completed(app, home);
    EXPECT_EQ(app.rows().size(), 1u);
    EXPECT_TRUE(app.secret_ids().empty());
    app.stop();
}

// Runs only as the child of the kill test: builds the three transfers, says so, and waits to be killed.
TEST(Persistence, DISABLED_ChildRunsUntilKilled) {
    const char* home_dir = std::getenv(kChildHome);
    ASSERT_NE(home_dir, nullptr);
    Home home{fs::path(home_dir)};
    App app({.max_parallel = 1});
    auto t = add_three(app, home);
    run(app.manager().flush_saves());
    // Written aside and renamed: the parent kills this process as soon as the file is there, which could
    // otherwise be between its creation and its bytes.
    const fs::path ids = fs::path(home_dir) / "ids.json";
    const fs::path part = fs::path(home_dir) / "ids.json.part";
    write_file(part, json{{"completed", t.completed}, {"running", t.running}, {"queued", t.queued}}.dump());
    fs::rename(part, ids);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST(Persistence, AKilledProgramRestartsWithItsTransfersRepaired) {
    TempDir dir;
    const fs::path ids_file = dir.path() / "ids.json";
    // Everything the child needs is prepared before the fork: it only execs.
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
    env_store.push_back(std::string(kChildHome) + "=" + dir.path().string());
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    const char* args[] = {exe.c_str(), "--gtest_also_run_disabled_tests",
                          "--gtest_filter=Persistence.DISABLED_ChildRunsUntilKilled", nullptr};
    pid_t child = ::fork();
    if (child == 0) {
        ::execve(exe.c_str(), const_cast<char* const*>(args), envp.data());
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    const bool ready = wait_until([&] { return fs::exists(ids_file); }, std::chrono::seconds(60));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(ready);
    auto ids = json::parse(read_file(ids_file));
    Three t{ids["completed"], ids["running"], ids["queued"]};

    Home home{dir.path()};
    const auto bytes = database_bytes(home.path());
    for (const auto& s : kSecrets) EXPECT_EQ(bytes.find(s), std::string::npos) << s;
    App app({.max_parallel = 1});
    expect_repaired(app, t);
}

// The run identifier a start came with is never kept; a row that an earlier version wrote with it is
// rewritten without it at load, and no copy of its old bytes stays in the database files.
TEST(Persistence, ARowHoldingARunIdentifierIsCleanedAtLoad) {
    Home home;
    const std::string run_id = "5d3b9c1e-7f2a-4c8e-9b1d-2a6f0e4c8b7a";
    std::string id;
    {
        App first;
        make_file(home.local() / "a.bin", 1000, 1);
        te::DesktopSpec desktop;
        desktop.authorization_id = *foundation::Uuid::parse(run_id);
        auto added = run(first.manager().add_transfer(upload(home.local() / "a.bin"), desktop, "test-app"));
        ASSERT_TRUE(added.has_value());
        EXPECT_FALSE(added->desktop_settings.authorization_id.has_value());
        id = added->id;
        first.wait_status(id, TransferStatus::Completed);
        EXPECT_EQ(first.rows().at(id).find(run_id), std::string::npos);

        first.stop();
    }
    // The row as an earlier version wrote it, rewritten a few times without zeroing what it freed.
    {
        fs::path file;
        for (const auto& e : fs::recursive_directory_iterator(home.path()))
            if (e.path().filename() == "orvane.db") file = e.path();
        auto c = db::Connection::open(db::ConnectOptions::file(file));
        ASSERT_TRUE(c.has_value());
        auto rows = (*c)->fetch_all("SELECT properties FROM transfers");
        ASSERT_TRUE(rows.has_value() && rows->size() == 1u);
        auto row = json::parse(*(*rows)[0].text(0));
        row["desktop_settings"]["authorization_id"] = run_id;
        ASSERT_TRUE((*c)->execute_script("PRAGMA secure_delete = OFF;"));
        for (int indent : {-1, 2, 4})
            ASSERT_TRUE((*c)->execute("UPDATE transfers SET properties = ? WHERE id = ?", db::Params{row.dump(indent), id}));
    }
    EXPECT_NE(database_bytes(home.path()).find(run_id), std::string::npos);
    App second;
    auto loaded = second.manager().get_transfer(id);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_FALSE(loaded->desktop_settings.authorization_id.has_value());
    EXPECT_EQ(loaded->status, TransferStatus::Completed);
    EXPECT_EQ(second.rows().at(id).find("authorization_id"), std::string::npos);
    EXPECT_EQ(database_bytes(home.path()).find(run_id), std::string::npos);
    second.stop();
    EXPECT_EQ(database_bytes(home.path()).find(run_id), std::string::npos);
}

namespace {

// The ids of the rows of the home's database file, read through a connection of its own (what a
// program killed now would find).
std::set<std::string> ids_on_disk(const fs::path& home) {
    fs::path file;
    for (const auto& e : fs::recursive_directory_iterator(home))
        if (e.path().filename() == "orvane.db") file = e.path();
    auto connection = db::Connection::open(db::ConnectOptions::file(file));
    EXPECT_TRUE(connection.has_value());
    std::set<std::string> out;
    if (!connection) return out;
    auto rows = (*connection)->fetch_all("SELECT id FROM transfers");
    EXPECT_TRUE(rows.has_value());
    if (rows)
        for (const auto& r : *rows) out.insert(*r.text(0));
    return out;
}

}  // namespace

// Another connection holds the database longer than a write waits for it (its busy time-out): a
// removal's deletion fails, and then a new transfer's first row write. The removal answers success
// and the new transfer does not answer while its row is not written; once the database is free
// again the row is written and the deletion made before the transfer is answered, and a restart
// lists the new transfer without the removed one.
TEST(Persistence, ARowAndADeletionAHeldDatabaseRefusedAreWrittenOnceItIsFree) {
    Home home;
    AppOptions options{.max_parallel = 0};  // nothing runs: rows alone
    make_file(home.local() / "a.bin", 1000, 1);
    std::string removed_id, added_id;
    {
        App app(options);
        removed_id = add(app, upload(home.local() / "a.bin")).id;
        // Cancelled first: the removal's stop then changes nothing here (no row to write).
        ASSERT_TRUE(run(app.manager().stop_transfer(removed_id)).has_value());
        ASSERT_TRUE(app.rows().contains(removed_id));
        LogCapture log;
        auto taken = db::Database::global(app.app())->pool()->acquire();
        ASSERT_TRUE(taken.has_value());
        std::optional<db::PooledConnection> held(std::move(*taken));
        ASSERT_TRUE((*held)->execute_script("BEGIN EXCLUSIVE;").has_value());

        auto removal = std::async(std::launch::async, [&] { return run(app.manager().remove_transfer(removed_id)); });
        ASSERT_TRUE(wait_until([&] { return count_lines(log, "Failed to remove transfer from the database") > 0; }));
        EXPECT_TRUE(removal.get().has_value());
        auto adding = std::async(std::launch::async, [&] {
            return run(app.manager().add_transfer(upload(home.local() / "a.bin"), te::DesktopSpec{}, "test-app"));
        });
        ASSERT_TRUE(wait_until([&] { return count_lines(log, "Failed to insert transfer into the database") > 0; }));
        EXPECT_EQ(adding.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        EXPECT_TRUE((*held)->execute_script("COMMIT;").has_value());
        held.reset();
        auto added = adding.get();
        ASSERT_TRUE(added.has_value());
        added_id = added->id;
        const auto on_disk = ids_on_disk(home.path());
        EXPECT_TRUE(on_disk.contains(added_id));
        EXPECT_FALSE(on_disk.contains(removed_id));
        EXPECT_EQ(count_lines(log, "could not be written in time"), 0u) << log.text();
        app.stop();
    }
    App second(options);
    EXPECT_TRUE(second.manager().get_transfer(added_id).has_value());
    EXPECT_FALSE(second.manager().get_transfer(removed_id).has_value());
}
