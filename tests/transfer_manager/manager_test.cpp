#include <fstream>

#include <sys/mount.h>

#include "secrets/entries.hpp"
#include "support.hpp"

using namespace tmsupport;

namespace {

class Manager : public ::testing::Test {
protected:
    fs::path file(const std::string& name, std::size_t size) {
        auto p = home_.local() / name;
        make_file(p, size, 3);
        return p;
    }
    Home home_;
};

}  // namespace

TEST_F(Manager, AddedTransferIsListedQueuedStartedAndFollowedToTheEnd) {
    App app;
    auto rx = app.manager().subscribe();
    auto f = file("a.bin", 3u << 20);
    auto added = add(app, upload(f));
    EXPECT_EQ(added.status, TransferStatus::New);
    EXPECT_TRUE(foundation::Uuid::parse(added.id));
    EXPECT_EQ(added.input_spec.remote_password, std::string(te::kRedacted));
    ASSERT_TRUE(added.secrets.remote_password);

    auto done = app.wait_status(added.id, TransferStatus::Completed);
    EXPECT_EQ(done.bytes_written, 3 << 20);
    EXPECT_EQ(done.progress, 1.0);
    EXPECT_GT(done.end_time_usec, 0);
    EXPECT_EQ(fs::file_size(home_.remote() / "in" / "a.bin"), fs::file_size(f));
    // The window is told right after the list changed: wait for that, not only for the list.
    EXPECT_TRUE(wait_until([&] {
        const auto told = app.told_statuses(added.id);
        return !told.empty() && told.back() == "completed";
    }));
    EXPECT_EQ(app.told_statuses(added.id),
              (std::vector<std::string>{"initiating", "queued", "initiating", "running", "completed"}));
    // Every change went out on the broadcast as well; no secret in any of it.
    std::size_t updates = 0;
    while (auto v = rx.try_recv()) {
        auto* change = std::get_if<transfer_manager::TransferChange>(&*v);
        ASSERT_TRUE(change);
        EXPECT_EQ(change->kind, transfer_manager::TransferChange::Kind::Updated);
        ++updates;
    }
    EXPECT_GE(updates, 5u);
    for (const auto& e : app.platform().emitted_events()) EXPECT_EQ(e.payload->dump().find("hunter2"), std::string::npos);

    auto all = app.manager().all_transfers();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id, added.id);
    EXPECT_EQ(app.manager().get_transfer("nope").error().display(), "Transfer not found: nope.");
    EXPECT_EQ(app.manager().count_active(), 0u);
}

TEST_F(Manager, IdentifiersFromOutsideMustBeNewUuids) {
    App app;
    auto f = file("b.bin", 1000);
    auto bad = run(app.manager().add_transfer(upload(f, std::nullopt, "not-a-uuid"), {}, "app"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "The transfer identifier is not a UUID: not-a-uuid");
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    add(app, upload(f, std::nullopt, id));
    auto again = run(app.manager().add_transfer(upload(f, std::nullopt, id), {}, "app"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "A transfer with this identifier already exists: " + id);
    EXPECT_EQ(app.manager().all_transfers().size(), 1u);
}

namespace {

// A small file system of the test's own (tmpfs, mounted as root) over a folder, unmounted at the end.
class SmallFileSystem {
public:
    SmallFileSystem(fs::path at, const std::string& size) : at_(std::move(at)) {
        fs::create_directories(at_);
        mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) == 0;
    }
    ~SmallFileSystem() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    // Takes every free block with one file.
    void fill() {
        std::ofstream out(at_ / "filler", std::ios::binary);
        const std::string block(64 * 1024, 'f');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {}
        out.close();
        // Blocks of less than the chunk size that are still free.
        std::ofstream tail(at_ / "filler-tail", std::ios::binary);
        while (tail.put('f')) tail.flush();
    }
    void free_space() {
        fs::remove(at_ / "filler");
        fs::remove(at_ / "filler-tail");
    }

private:
    fs::path at_;
    bool mounted_ = false;
};

}  // namespace

// The row of a transfer added while the disk is full cannot be written (the failure is logged as
// before); the start answers once the row's wait is over, and the log says its row could not be
// written; once there is space again, the transfer's next change writes it, whatever changed.
TEST_F(Manager, ARowThatCouldNotBeSavedOnAFullDiskIsSavedAtTheNextChange) {
    SmallFileSystem storage(desktop::HeadlessPlatform().storage_dir(), "4m");
    if (!storage.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    const auto key = std::make_shared<secrets::MemoryCredentialEntry>();
    for (bool at_exit : {false, true}) {
        SCOPED_TRACE(at_exit ? "saved at exit" : "saved at the next change");
        std::string id;
        {
            // At exit: a transfer that waits in the queue and does not change again.
            AppOptions options;
            options.key = key;
            options.max_parallel = at_exit ? 0 : 2;
            App app(options);
            app.manager().set_row_write_wait(std::chrono::milliseconds(1000));
            // Paced: the running transfer changes only its progress for a while.
            auto f = file(at_exit ? "exit.bin" : "change.bin", 8u << 20);
            storage.fill();
            LogCapture log;
            auto added = add(app, upload(f, 4000));
            id = added.id;
            bool told = false;
            for (const auto& line : log.lines())
                told = told || (line.find("ERROR") != std::string::npos && line.find("row could not be written") != std::string::npos &&
                                line.find(id) != std::string::npos);
            EXPECT_TRUE(told) << log.text();
            app.wait_status(id, at_exit ? TransferStatus::Queued : TransferStatus::Running);
            // The row's writes run apart from the changes: they have all met the full disk before space comes back.
            run(app.manager().flush_saves());
            ASSERT_FALSE(app.rows().contains(id)) << "the full disk took the row";
            storage.free_space();
            if (!at_exit) {
                // Running still: a progress change wrote the row, secrets and all.
                ASSERT_TRUE(wait_until([&] { return app.rows().contains(id); }));
                EXPECT_EQ(app.manager().get_transfer(id)->status, TransferStatus::Running);
                EXPECT_NE(app.rows()[id].find("\"status\":\"running\""), std::string::npos) << app.rows()[id];
                const auto secrets = app.secret_ids();
                EXPECT_NE(std::find(secrets.begin(), secrets.end(), "transfer_" + id + "_token"), secrets.end());
            } else if (app.rows().contains(id)) {
                // A late change of the queued transfer (seen in the instrumented build on a loaded
                // machine) wrote the row before exit: the next start must still find it, but this
                // round did not need the save at exit.
                std::printf("[note] a change wrote the row before exit\n");
            }
        }
        // The next start finds it (a running one as cancelled, a queued one queued).
        AppOptions options;
        options.max_parallel = 0;
        options.key = key;
        App next(options);
        auto loaded = next.manager().get_transfer(id);
        ASSERT_TRUE(loaded.has_value()) << id;
        EXPECT_EQ(loaded->status, at_exit ? TransferStatus::Queued : TransferStatus::Cancelled);
        ASSERT_TRUE(loaded->secrets.token.has_value());
    }
}
