#include <fstream>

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
