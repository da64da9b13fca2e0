// Transfers of many files: the files list pages in the order the daemon reported the files, a removal
// lets go of the whole table, and what was published keeps the state it was published with.
#include <fstream>
#include <set>

#include "support.hpp"
#include "transfer_manager/monitor.hpp"
#include "transferd/requests.hpp"

using namespace tmsupport;

namespace {

// A folder of `count` files of a few bytes in folders of 1,000.
fs::path make_tree(const fs::path& root, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const fs::path dir = root / fmt::format("d{:02}", i / 1000);
        if (i % 1000 == 0) fs::create_directories(dir);
        std::ofstream(dir / fmt::format("f{:05}.txt", i)) << i;
    }
    return root;
}

te::TransferSpec upload_folder(const fs::path& folder) {
    return spec_from(json{{"direction", "send"},
                          {"paths", json::array({{{"source", folder.string()}, {"destination", "many"}}})},
                          {"remote_host", "localhost"},
                          {"remote_user", "user"}});
}

// The order in which the daemon reported the transfer's files (it replays its messages to a new monitor).
std::vector<std::string> reported_order(App& app, const std::string& id) {
    auto client = transferd::transferd_client(app.app());
    return run([&]() -> core::executor::Task<std::vector<std::string>> {
        std::vector<std::string> order;
        std::set<std::string> seen;
        auto stream = co_await client.monitor_transfers(transferd::monitor_request(id));
        if (!stream) co_return order;
        for (;;) {
            auto item = co_await stream->next();
            if (!item || !item->has_value()) break;
            const auto& m = **item;
            if (m.file_info && seen.insert(m.file_info->path).second) order.push_back(m.file_info->path);
        }
        co_return order;
    }());
}

transferd::msg::TransferResponse file_message(const std::string& id, const std::string& path, const char* status) {
    transferd::msg::TransferResponse m;
    m.transfer_id = id;
    m.status = 2;
    m.transfer_event = 6;
    m.file_info.emplace();
    m.file_info->path = path;
    m.file_info->size = 10;
    m.file_info->status = status;
    return m;
}

}  // namespace

TEST(ManyFiles, ATenThousandFileUploadPagesInStoredOrderAndItsRemovalFreesItsTable) {
    constexpr std::size_t kFiles = 10'000;
    Home home;
    App app;
    auto rx = app.manager().subscribe();
    const auto folder = make_tree(home.local() / "tree", kFiles);
    const std::string id = add(app, upload_folder(folder)).id;
    const auto done = app.wait_status(id, TransferStatus::Completed, std::chrono::minutes(10));
    ASSERT_EQ(done.file_stats.size(), kFiles);
    EXPECT_EQ(done.file_counts.completed, static_cast<std::int64_t>(kFiles));

    const auto expected = reported_order(app, id);
    ASSERT_EQ(expected.size(), kFiles);
    std::vector<std::string> paged;
    for (std::uint64_t offset = 0; offset <= kFiles; offset += 1000) {
        auto page = app.manager().files_page(id, 1000, offset);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->total_count, kFiles);
        EXPECT_EQ(page->entries.size(), offset < kFiles ? 1000u : 0u);
        for (const auto& e : page->entries) paged.push_back(e.file);
    }
    EXPECT_EQ(paged, expected);
    // A page that runs past the end holds what exists.
    EXPECT_EQ(app.manager().files_page(id, 1000, kFiles - 10)->entries.back().file, expected.back());

    // Every published change read by its receiver, as the server's forwarder does.
    while (auto v = rx.try_recv())
        if (auto* c = std::get_if<transfer_manager::TransferChange>(&*v)) (void)c->transfer();

    EXPECT_EQ(app.manager().footprint().records, 1u);
    EXPECT_EQ(app.manager().footprint().file_entries, kFiles);
    std::weak_ptr<const te::TransferProperties> record = app.manager().snapshot().at(0);
    ASSERT_TRUE(run(app.manager().remove_transfer(id)));
    run(app.manager().flush_saves());
    bool removed = false;
    while (auto v = rx.try_recv())
        if (auto* c = std::get_if<transfer_manager::TransferChange>(&*v); c && c->kind == transfer_manager::TransferChange::Kind::Removed) {
            EXPECT_EQ(c->transfer()->file_stats.size(), kFiles);
            removed = true;
        }
    EXPECT_TRUE(removed);
    EXPECT_EQ(app.manager().footprint().records, 0u);
    EXPECT_EQ(app.manager().footprint().file_entries, 0u);
    // Nothing holds the record (and with it the table) any more: not the list, not the channel.
    EXPECT_TRUE(record.expired());
}

TEST(ManyFiles, APublishedCopyKeepsTheStateItWasPublishedWith) {
    Home home;
    App app({.daemon = false});
    te::TransferProperties t;
    t.id = foundation::Uuid::new_v4().to_string();
    t.app_id = "app";
    t.status = TransferStatus::Running;
    app.manager().set_transfers({t});
    auto rx = app.manager().subscribe();
    auto apply = [&](const transferd::msg::TransferResponse& m) {
        app.manager().update_transfer(t.id, [&](te::TransferProperties& r) {
            transfer_manager::apply_response(r, m);
            return true;
        });
    };
    apply(file_message(t.id, "/a", "running"));
    apply(file_message(t.id, "/b", "running"));
    apply(file_message(t.id, "/a", "finished"));

    std::vector<std::shared_ptr<const te::TransferProperties>> published;
    while (auto v = rx.try_recv())
        if (auto* c = std::get_if<transfer_manager::TransferChange>(&*v)) published.push_back(c->transfer());
    ASSERT_EQ(published.size(), 3u);
    EXPECT_EQ(published[0]->file_stats.size(), 1u);
    EXPECT_EQ(published[0]->file_stats.find("/a")->status, te::FileStatus::Running);
    EXPECT_EQ(published[1]->file_stats.size(), 2u);
    EXPECT_EQ(published[1]->file_stats.find("/a")->status, te::FileStatus::Running);
    EXPECT_EQ(published[2]->file_stats.size(), 2u);
    EXPECT_EQ(published[2]->file_stats.find("/a")->status, te::FileStatus::Finished);
    EXPECT_EQ(published[2]->file_stats.bytes_expected_sum(), 20);
    EXPECT_EQ(published[0]->file_stats.bytes_expected_sum(), 10);

    // Read by its only receiver, a change is let go by the channel: once the list and the reader are
    // done with a record, nothing keeps it.
    std::weak_ptr<const te::TransferProperties> first = published[0];
    published.clear();
    EXPECT_TRUE(first.expired());
}
