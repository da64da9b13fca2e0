// The transfer methods and the activity subscription with the real transfer manager and the stand-in
// daemon: a trusted page uploads a file and follows it to "completed"; other pages see nothing of it.
#include <map>
#include <atomic>
#include <future>
#include <fstream>
#include <thread>
#include <regex>
#include <set>

#include "client.hpp"
#include "rpc_api/rpc_api.hpp"
#include "support/eventually.hpp"
#include "telemetry/setup.hpp"
#include "transfer_manager/support.hpp"
#include "transfer_manager/view.hpp"

namespace {

using namespace tmsupport;
using rpctest::WsClient;
using rpctest::post;
using testutil::eventually;
using nlohmann::json;
using namespace std::chrono_literals;

class Transfers : public ::testing::Test {
protected:
    Transfers() {
        auto store = user_settings::UserSettingsStore::global(app_.app());
        auto entry = user_settings::validate_trusted_host_entry("site.example");
        run(store->add_trusted_host(*entry));
        rpc_api::RpcServerConfig config;
        config.port = 0;
        core::executor::block_on(rpc_api::JsonRpcServer::run(app_.app().strong(), config));
        server_ = rpc_api::JsonRpcServer::global(app_.app());
        port_ = *server_->port();
    }
    ~Transfers() override { server_->stop(); }

    json call(const std::string& method, const json& params, std::optional<std::string> origin = "https://site.example") {
        json body{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
        auto r = post(port_, body.dump(), std::move(origin));
        return json::parse(r.body);
    }
    std::uint64_t subscribe(WsClient& ws, const std::string& app_id) {
        ws.send(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "subscribe_transfer_activity"}, {"params", {app_id}}}.dump());
        auto answer = json::parse(ws.recv().value_or("{}"));
        EXPECT_TRUE(answer.contains("result")) << answer.dump();
        return answer.value("result", std::uint64_t{0});
    }
    fs::path local_file(const std::string& name, std::size_t size) {
        auto p = home_.local() / name;
        std::ofstream(p, std::ios::binary) << std::string(size, 'z');
        return p;
    }
    json upload_spec(const fs::path& file) {
        return {{"direction", "send"},
                {"paths", json::array({{{"source", file.string()}, {"destination", "in/" + file.filename().string()}}})},
                {"remote_host", "localhost"},
                {"remote_user", "user"},
                {"remote_password", "hunter2-secret"}};
    }

    // The discovery file's second line: lets a local program skip the path checks.
    std::string run_id() {
        const std::string text = read_file(server_->discovery_file());
        return text.substr(text.find('\n') + 1);
    }
    // A record listed directly (no daemon involved), for the read-only methods.
    te::TransferProperties listed(const std::string& id, const std::string& app_id) {
        te::TransferProperties t;
        t.id = id;
        t.app_id = app_id;
        t.status = TransferStatus::Completed;
        t.input_spec = upload(home_.local() / (id + ".bin"));
        return t;
    }

    void trust(const std::string& host) {
        auto store = user_settings::UserSettingsStore::global(app_.app());
        run(store->add_trusted_host(*user_settings::validate_trusted_host_entry(host)));
    }
    // The settings of a new download: its folder (unchanged when none is given) and whether the user is
    // asked for one every time.
    void download_settings(std::optional<fs::path> folder, bool ask) {
        auto store = user_settings::UserSettingsStore::global(app_.app());
        auto s = store->get();
        s.ask_download_dir = ask;
        if (folder) s.download_dir = *folder;
        run(store->update(s));
    }
    // The statuses of one transfer as the subscription tells them, up to "completed"; every message
    // is appended to `seen`.
    static void follow_to_completed(WsClient& ws, std::string& seen) {
        std::string status;
        while (status != "completed") {
            auto m = ws.recv(30s);
            ASSERT_TRUE(m.has_value()) << "no notification after " << status;
            seen += *m;
            const json n = json::parse(*m);
            const json& transfers = n["params"]["result"]["data"]["transfers"];
            if (transfers.is_array() && !transfers.empty()) status = transfers[0].value("status", "");
        }
    }

    // `count` pages of the trusted site, each subscribed with `app_id` on a connection of its own.
    std::vector<std::unique_ptr<WsClient>> subscribed_pages(int count, const std::string& app_id) {
        std::vector<std::unique_ptr<WsClient>> pages;
        for (int i = 0; i < count; ++i) {
            pages.push_back(std::make_unique<WsClient>(port_, "https://site.example"));
            subscribe(*pages.back(), app_id);
        }
        return pages;
    }
    // A folder of `count` files of 100 bytes.
    fs::path small_files(const std::string& name, int count) {
        const auto folder = home_.local() / name;
        fs::create_directories(folder);
        for (int i = 0; i < count; ++i) std::ofstream(folder / ("f" + std::to_string(i) + ".txt")) << std::string(100, 'z');
        return folder;
    }
    json folder_spec(const fs::path& folder) {
        return {{"direction", "send"},
                {"paths", json::array({{{"source", folder.string()}, {"destination", "many"}}})},
                {"remote_host", "localhost"},
                {"remote_user", "user"}};
    }
    // Started with the run identifier (no grant needed); the new transfer's identifier.
    std::string start_upload(const json& spec, const std::string& app_id) {
        auto started = call("start_transfer", {spec, {{"authorization_id", run_id()}, {"allow_dialogs", false}}, app_id});
        EXPECT_TRUE(started.contains("result")) << started.dump();
        return started.contains("result") ? started["result"].value("uuid", std::string()) : std::string();
    }
    // Reads the subscription until transfer `id` has status `until`, and answers its record then. A
    // notification with "error" (the subscription ended) fails the test.
    static json follow(WsClient& ws, const std::string& id, const std::string& until) {
        SCOPED_TRACE("following " + id + " until " + until);
        for (;;) {
            auto m = ws.recv(30s);
            EXPECT_TRUE(m.has_value()) << "no notification before " << until;
            if (!m) return json::object();
            const json n = json::parse(*m);
            EXPECT_FALSE(n["params"].contains("error")) << *m;
            if (n["params"].contains("error")) return json::object();
            const json& transfers = n["params"]["result"]["data"]["transfers"];
            if (transfers.is_array() && !transfers.empty() && transfers[0].value("uuid", "") == id &&
                transfers[0].value("status", "") == until)
                return transfers[0];
        }
    }

    Home home_;
    App app_;
    std::shared_ptr<rpc_api::JsonRpcServer> server_;
    std::uint16_t port_ = 0;
};

TEST_F(Transfers, ATrustedPageUploadsAndFollowsItsTransferToTheEnd) {
    const auto file = local_file("report.bin", 256 * 1024);
    WsClient mine(port_, "https://site.example"), other(port_, "https://site.example");
    const auto sub = subscribe(mine, "web-app");
    subscribe(other, "other-app");

    // The page has not been handed the file: refused, nothing added.
    auto refused = call("start_transfer", {{"transferSpec", upload_spec(file)}, {"desktopSpec", json::object()}, {"appId", "web-app"}});
    EXPECT_EQ(refused["error"]["code"], -32003);
    EXPECT_EQ(refused["error"]["message"], "The specified path has not been allowed by the user: " + file.string() + ".");
    EXPECT_TRUE(app_.manager().all_transfers().empty());

    // Picked in a dialog by the same site and application: accepted.
    rpc_api::JsonRpcServer::allow_paths(server_->context()->allowed_paths, {"site.example", "web-app"}, {file.parent_path()});
    auto started = call("start_transfer", {upload_spec(file), {{"allow_dialogs", true}}, "web-app"});
    ASSERT_TRUE(started.contains("result")) << started.dump();
    const std::string id = started["result"]["uuid"];
    EXPECT_EQ(started["result"].dump().find("hunter2"), std::string::npos);

    std::vector<std::string> statuses;
    while (statuses.empty() || statuses.back() != "completed") {
        auto m = mine.recv(30s);
        ASSERT_TRUE(m.has_value()) << "no notification after " << statuses.size();
        auto n = json::parse(*m);
        ASSERT_EQ(n["method"], "transfer_activity");
        ASSERT_EQ(n["params"]["subscription"], sub);
        const auto& payload = n["params"]["result"];
        ASSERT_EQ(payload["type"], "transferUpdated");
        ASSERT_EQ(payload["data"]["transfers"].size(), 1u);
        EXPECT_EQ(payload["data"]["transfers"][0]["uuid"], id);
        statuses.push_back(payload["data"]["transfers"][0]["status"]);
    }
    EXPECT_TRUE(fs::exists(home_.remote() / "in" / "report.bin"));
    // Another application of the same site saw nothing.
    EXPECT_FALSE(other.recv(200ms).has_value());
    // The window was brought forward on the transfer list.
    EXPECT_TRUE(app_.platform().main_window_visible());

    EXPECT_EQ(call("get_all_transfers", {"web-app"})["result"].size(), 1u);
    EXPECT_EQ(call("get_all_transfers", {{"appId", "other-app"}})["result"], json::array());
    EXPECT_EQ(call("get_transfer", {{"transferId", id}})["result"]["status"], "completed");
    auto files = call("get_files_list", {id, {{"limit", 10}}})["result"];
    EXPECT_EQ(files["limit"], 10);
    EXPECT_EQ(files["offset"], 0);
    EXPECT_EQ(files["total_count"], files["entries"].size());
    auto resumed = call("resume_transfer", {id});
    EXPECT_EQ(resumed["error"], json::parse(R"({"code":-32006,"message":"Invalid transfer. Transfer is currently: completed."})"));

    EXPECT_EQ(call("remove_transfer", {id})["result"], nullptr);
    auto m = mine.recv(10s);
    ASSERT_TRUE(m.has_value());
    auto removed = json::parse(*m)["params"]["result"];
    EXPECT_EQ(removed["type"], "transferRemoved");
    EXPECT_EQ(removed["data"]["status"], "removed");
    EXPECT_EQ(removed["data"]["uuid"], id);
    // The removal's members come in name order.
    const std::string text = *m;
    EXPECT_LT(text.find("\"current_file\""), text.find("\"explorer_path\""));
    EXPECT_LT(text.find("\"explorer_path\""), text.find("\"uuid\""));
    EXPECT_FALSE(other.recv(200ms).has_value());
}

// The manager's updates are read for pages only while one subscribes: with none, no reader of its
// channel; forwarding ends after the last subscription and starts again with the next.
TEST_F(Transfers, TheManagersUpdatesAreReadOnlyWhileAPageSubscribes) {
    const auto followers = [&] { return app_.manager().change_followers(); };
    rpc_api::JsonRpcServer::allow_paths(server_->context()->allowed_paths, {"site.example", "web-app"}, {home_.local()});
    auto upload = [&](const std::string& name) {
        auto started = call("start_transfer", {upload_spec(local_file(name, 4096)), json::object(), "web-app"});
        EXPECT_TRUE(started.contains("result")) << started.dump();
        return started["result"].value("uuid", std::string());
    };
    auto completed = [&](const std::string& id) {
        auto t = app_.manager().get_transfer(id);
        return t && t->status == TransferStatus::Completed;
    };
    const auto quiet = upload("quiet.bin");
    ASSERT_TRUE(eventually([&] { return completed(quiet); }));
    EXPECT_EQ(followers(), 0u);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        WsClient ws(port_, "https://site.example");
        const auto sub = subscribe(ws, "web-app");
        // Forwarding runs by the time the subscription is answered.
        EXPECT_EQ(followers(), 1u);
        const auto id = upload("heard-" + std::to_string(round) + ".bin");
        std::string seen;
        follow_to_completed(ws, seen);
        EXPECT_NE(seen.find(id), std::string::npos);

        ws.send(json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "unsubscribe_transfer_activity"}, {"params", {sub}}}.dump());
        std::optional<json> answer;
        while (!answer) {
            auto m = ws.recv(10s);
            ASSERT_TRUE(m.has_value());
            if (auto v = json::parse(*m); v.value("id", 0) == 2) answer = v;
        }
        EXPECT_EQ((*answer)["result"], true);
        ASSERT_TRUE(eventually([&] { return server_->activity().receiver_count() == 0; }));
        // The next change finds nobody holding forwarding: it ends.
        EXPECT_EQ(call("remove_transfer", {id})["result"], nullptr);
        ASSERT_TRUE(eventually([&] { return followers() == 0; }));
    }
}

// Pages (eight tabs of one application) that read every notification as it comes follow their upload
// of a folder of many small files to the end: the burst of changes costs none of them its
// subscription, the last status or the final figures.
TEST_F(Transfers, PromptPagesFollowTheirFolderOfSmallFilesToTheEnd) {
    constexpr int kFiles = 1000;
    const auto folder = small_files("tree", kFiles);
    const auto tabs = subscribed_pages(8, "web-app");
    const auto id = start_upload(folder_spec(folder), "web-app");
    for (auto& tab : tabs) {
        const json last = follow(*tab, id, "completed");
        EXPECT_EQ(last.value("file_counts", json::object()).value("completed", 0), kFiles) << last.dump();
    }
}

// Pages of another application, quiet, keep their subscription while a page moves many small files,
// and hear their own transfer to the end afterwards.
TEST_F(Transfers, AQuietApplicationsPagesKeepTheirSubscriptionWhileAnotherMovesManyFiles) {
    const auto folder = small_files("tree", 1000);
    const auto quiet = subscribed_pages(8, "quiet-app");
    // 16 KiB every 16 s until its rate is lifted.
    auto slow = upload_spec(local_file("slow.bin", 48 * 1024));
    slow["target_rate_kbps"] = 8;
    const auto id = start_upload(slow, "quiet-app");
    for (auto& page : quiet) follow(*page, id, "running");

    WsClient busy_page(port_, "https://site.example");
    subscribe(busy_page, "busy-app");
    const auto busy = start_upload(folder_spec(folder), "busy-app");
    app_.wait_status(busy, TransferStatus::Completed, 120s);
    ASSERT_TRUE(call("modify_transfer", {id, {{"target_rate_kbps", 10'000'000}}}).contains("result"));
    for (auto& page : quiet) {
        SCOPED_TRACE("quiet page");
        follow(*page, id, "completed");
    }
    follow(busy_page, busy, "completed");
}

// Four folders of small files of one application move at once beside a quiet application's upload,
// and the forwarder falls far behind (held back here until everything has ended, as a loaded machine
// would hold it): prompt pages of both applications still hear every change of status, the removal
// and the latest figures of their transfers, and no subscription ends.
TEST_F(Transfers, PromptPagesHearEveryStatusOfABurstWhileTheForwarderFallsBehind) {
    constexpr int kFolders = 4;
    constexpr int kFiles = 150;
    std::vector<fs::path> folders;
    for (int i = 0; i < kFolders; ++i) folders.push_back(small_files("burst" + std::to_string(i), kFiles));
    const auto busy_pages = subscribed_pages(3, "hv");
    const auto quiet_pages = subscribed_pages(2, "hvq");
    server_->hold_back_forwarding(true);
    const auto quiet = start_upload(upload_spec(local_file("quiet.bin", 4096)), "hvq");
    app_.wait_status(quiet, TransferStatus::Completed);
    std::vector<std::string> ids;
    for (const auto& folder : folders) {
        json spec = folder_spec(folder);
        spec["paths"][0]["destination"] = folder.filename().string();  // each into a folder of its own
        ids.push_back(start_upload(spec, "hv"));
    }
    for (const auto& id : ids) app_.wait_status(id, TransferStatus::Completed, 120s);
    const std::string removed = ids.back();
    EXPECT_EQ(call("remove_transfer", {removed})["result"], nullptr);
    server_->hold_back_forwarding(false);

    // What one page heard of each transfer: its statuses in order (repeats folded), and its last record.
    struct Heard {
        std::vector<std::string> statuses;
        json last;
    };
    const auto listen = [](WsClient& ws, const std::vector<std::string>& until_completed, const std::string& until_removed) {
        std::map<std::string, Heard> heard;
        const auto done = [&] {
            for (const auto& id : until_completed)
                if (heard[id].statuses.empty() || heard[id].statuses.back() != "completed") return false;
            return until_removed.empty() || (!heard[until_removed].statuses.empty() && heard[until_removed].statuses.back() == "removed");
        };
        while (!done()) {
            auto m = ws.recv(30s);
            if (!m) {
                ADD_FAILURE() << "no notification";
                break;
            }
            const json n = json::parse(*m);
            if (n["params"].contains("error")) {
                ADD_FAILURE() << *m;
                break;
            }
            const json& data = n["params"]["result"]["data"];
            const json record = data.contains("transfers") ? data["transfers"][0] : data;
            auto& h = heard[record.value("uuid", "")];
            const std::string status = record.value("status", "");
            if (h.statuses.empty() || h.statuses.back() != status) h.statuses.push_back(status);
            h.last = record;
        }
        return heard;
    };
    const std::vector<std::string> kept(ids.begin(), ids.end() - 1);
    for (auto& page : busy_pages) {
        SCOPED_TRACE("busy page");
        auto heard = listen(*page, kept, removed);
        for (const auto& id : ids) {
            SCOPED_TRACE(id);
            const auto& statuses = heard[id].statuses;
            const auto at = [&](const std::string& s) { return std::find(statuses.begin(), statuses.end(), s); };
            // A status the manager held only for an instant (queued, taken at once by the queue) may be
            // announced as the next one already; running and completed are each announced.
            EXPECT_TRUE(at("running") < at("completed") && at("completed") != statuses.end()) << testing::PrintToString(statuses);
            if (id == removed) {
                EXPECT_EQ(statuses.back(), "removed");
                continue;
            }
            const json view = call("get_transfer", {id})["result"];
            EXPECT_EQ(heard[id].last["status"], view["status"]);
            EXPECT_EQ(heard[id].last["bytes_written"], view["bytes_written"]);
            EXPECT_EQ(heard[id].last["file_counts"], view["file_counts"]);
            EXPECT_EQ(heard[id].last.value("file_counts", json::object()).value("completed", 0), kFiles);
        }
        EXPECT_EQ(heard.count(quiet), 0u);
    }
    for (auto& page : quiet_pages) {
        SCOPED_TRACE("quiet page");
        auto heard = listen(*page, {quiet}, "");
        EXPECT_EQ(heard[quiet].statuses.back(), "completed");
        EXPECT_NE(std::find(heard[quiet].statuses.begin(), heard[quiet].statuses.end(), "running"), heard[quiet].statuses.end())
            << testing::PrintToString(heard[quiet].statuses);
        EXPECT_EQ(heard.size(), 1u);
    }
}

// A forwarder that falls further behind than its feed holds even with each transfer's newest state
// kept (room for two changes here, while it is held back) says so: every page of the application
// whose changes were lost ends with "channel lagged by N", and a page of another application, which
// lost nothing, keeps its subscription.
TEST_F(Transfers, ChangesTheForwarderStillLosesEndTheirApplicationsSubscriptionsWithTheCount) {
    app_.manager().set_change_feed_capacity(2);
    const auto losing = subscribed_pages(2, "web-app");
    WsClient other(port_, "https://site.example");
    subscribe(other, "other-app");
    server_->hold_back_forwarding(true);
    const auto id = start_upload(upload_spec(local_file("a.bin", 4096)), "web-app");
    app_.wait_status(id, TransferStatus::Completed);
    server_->hold_back_forwarding(false);
    for (auto& page : losing) {
        std::optional<json> last;
        while (auto m = page->recv(30s)) {
            if (auto v = json::parse(*m); v.contains("params") && v["params"].contains("error")) {
                last = v;
                break;
            }
        }
        ASSERT_TRUE(last.has_value());
        const std::string error = (*last)["params"]["error"];
        EXPECT_TRUE(error.starts_with("channel lagged by ")) << error;
        EXPECT_GE(std::stoi(error.substr(std::string("channel lagged by ").size())), 1) << error;
    }
    // With the usual room again, the other application's page hears its own upload to the end.
    app_.manager().set_change_feed_capacity(transfer_manager::TransferManager::kUpdatesCapacity);
    const auto mine = start_upload(upload_spec(local_file("b.bin", 4096)), "other-app");
    app_.wait_status(mine, TransferStatus::Completed);
    follow(other, mine, "completed");
}

// A page that stops reading falls behind and is cut off with the count it lost: once its connection
// holds all it can (answers to its own calls, here), its transfer's changes are kept one by one.
TEST_F(Transfers, APageThatStopsReadingIsCutOffWithTheCountItLost) {
    WsClient ws(port_, "https://site.example");
    subscribe(ws, "web-app");
    const auto first = start_upload(folder_spec(small_files("few", 20)), "web-app");
    follow(ws, first, "completed");
    ws.pause_reading();
    // Answers of about 5 KB each: more than the socket's buffers and the connection's queue hold.
    const std::string list =
        json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "get_files_list"}, {"params", {first, {{"limit", 20}}}}}.dump();
    for (int i = 0; i < 3000; ++i) ws.send(list);
    // Started over the same connection, after those calls: its changes come once they have been answered.
    ws.send(json{{"jsonrpc", "2.0"},
                 {"id", 3},
                 {"method", "start_transfer"},
                 {"params", {folder_spec(small_files("tree", 400)), {{"authorization_id", run_id()}, {"allow_dialogs", false}}, "web-app"}}}
                .dump());
    std::string second;
    ASSERT_TRUE(eventually([&] {
        for (const auto& t : app_.manager().all_transfers())
            if (t.id != first) second = t.id;
        return !second.empty();
    }));
    app_.wait_status(second, TransferStatus::Completed, 120s);
    ws.resume_reading();
    std::optional<json> last;
    while (auto m = ws.recv(10s)) {
        if (auto v = json::parse(*m); v.contains("params") && v["params"].contains("error")) {
            last = v;
            break;
        }
    }
    ASSERT_TRUE(last.has_value());
    EXPECT_TRUE((*last)["params"]["error"].get<std::string>().starts_with("channel lagged by ")) << last->dump();
}

TEST_F(Transfers, RefusalsAndErrorsOfTheTransferMethods) {
    const auto file = local_file("a.txt", 10);
    // An untrusted site is asked; the headless user says no.
    auto denied = call("start_transfer", {upload_spec(file), json::object(), "web-app"}, "https://elsewhere.example");
    EXPECT_EQ(denied["error"]["code"], -32001);
    EXPECT_EQ(app_.platform().message_dialogs().size(), 1u);
    // So is a rebinding name, before anything else.
    rpctest::HttpRequest rebinding;
    rebinding.body = R"({"jsonrpc":"2.0","id":1,"method":"get_all_transfers","params":["web-app"]})";
    rebinding.host = "site.example:" + std::to_string(port_);
    EXPECT_EQ(rpctest::send(port_, rebinding).status, 403);

    struct Case {
        const char* method;
        json params;
        int code;
        std::string message;
    };
    auto spec = upload_spec(file);
    auto climbing = spec;
    climbing["paths"][0]["source"] = "../a.txt";
    auto climbing_root = climbing;
    climbing_root["destination_root"] = "a/../b";
    auto empty = spec;
    empty["paths"] = json::array();
    json download{{"direction", "receive"}, {"paths", json::array({{{"source", "x"}}})}, {"remote_host", "localhost"},
                  {"remote_user", "u"}};
    const Case cases[] = {
        {"stop_transfer", {"nope"}, -32000, "Transfer not found: nope."},
        {"remove_transfer", {{"transfer_id", "nope"}}, -32000, "Transfer not found: nope."},
        {"get_transfer", {"nope"}, -32000, "Transfer not found: nope."},
        {"show_directory", {"nope"}, -32000, "Transfer not found: nope."},
        {"get_files_list", {"nope"}, -32000, "Transfer not found: nope."},
        {"resume_transfer", {"nope", nullptr}, -32000, "Transfer not found: nope."},
        {"modify_transfer", {"nope", {{"target_rate_kbps", 5}}}, -32603, "Failed to modify the transfer."},
        {"modify_transfer", {"nope", {{"target_rate_kbps", -1}}}, -32602, "Invalid params"},
        {"start_transfer", {empty, json::object(), "web-app"}, -32003, "The `paths` array must not be empty."},
        {"start_transfer", {climbing, json::object(), "web-app"}, -32003, "The specified path is not allowed: source path contains \"..\""},
        {"start_transfer", {climbing_root, json::object(), "web-app"}, -32003,
         "The specified path is not allowed: destination root contains \"..\""},
        {"start_transfer", {download, {{"use_absolute_destination_path", true}}, "web-app"}, -32003,
         "Missing field `destination_root`. This field is required when downloading to an absolute path."},
        {"start_transfer", {spec, nullptr, "web-app"}, -32602, "Invalid params"},
        {"start_transfer", {{"app_id", "a"}, {"appId", "b"}}, -32602, "Invalid params"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
        auto r = call(c.method, c.params);
        EXPECT_EQ(r["error"]["code"], c.code) << r.dump();
        EXPECT_EQ(r["error"]["message"], c.message);
    }
    EXPECT_TRUE(app_.manager().all_transfers().empty());
}

TEST_F(Transfers, TheRunIdentifierOfTheDiscoveryFileSkipsThePathChecksOnly) {
    const auto file = local_file("b.txt", 10);
    const std::string text = read_file(server_->discovery_file());
    const std::string run_id = text.substr(text.find('\n') + 1);
    // Braced and upper-case: the same identifier.
    std::string upper = run_id;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto started = call("start_transfer", {upload_spec(file), {{"authorization_id", "{" + upper + "}"}, {"allow_dialogs", false}}, "app"});
    ASSERT_TRUE(started.contains("result")) << started.dump();
    EXPECT_FALSE(app_.platform().main_window_visible());
    auto wrong = call("start_transfer",
                      {upload_spec(file), {{"authorization_id", "00000000-0000-4000-8000-000000000000"}}, "app"});
    EXPECT_EQ(wrong["error"]["code"], -32003);
    // Climbing paths stay refused whatever identifier comes with them.
    auto climbing = upload_spec(file);
    climbing["source_root"] = "/tmp/../etc";
    EXPECT_EQ(call("start_transfer", {climbing, {{"authorization_id", run_id}}, "app"})["error"]["code"], -32003);
}

TEST_F(Transfers, ParametersByNameOrPositionWithTheReadersTexts) {
    const auto file = local_file("p.txt", 10);
    const json authorized{{"authorization_id", run_id()}, {"allow_dialogs", false}};
    // Names in any order, the camel-case ones included.
    auto named = call("start_transfer", {{"appId", "p"}, {"desktopSpec", authorized}, {"transferSpec", upload_spec(file)}});
    ASSERT_TRUE(named.contains("result")) << named.dump();
    // The desktop options by position too.
    auto positional = call("start_transfer", {upload_spec(file), {false, nullptr, run_id(), false}, "p"});
    ASSERT_TRUE(positional.contains("result")) << positional.dump();
    EXPECT_EQ(call("get_all_transfers", {{"app_id", "p"}})["result"].size(), 2u);

    auto capital = upload_spec(file);
    capital["direction"] = "Send";
    auto urn = json{{"authorization_id", "urn:uuid:" + run_id()}};
    struct Case {
        const char* method;
        json params;
        std::string data_part;
    };
    const Case cases[] = {
        {"start_transfer", {upload_spec(file), {false, nullptr, nullptr}, "p"}, "invalid length 3, expected struct DesktopSpec with 4 elements"},
        {"start_transfer", {capital, authorized, "p"}, "unknown variant `Send`"},
        {"start_transfer", {{"transfer_spec", upload_spec(file)}, {"desktop_spec", authorized}, {"app_id", "a"}, {"appId", "b"}},
         "duplicate field `app_id`"},
        {"start_transfer", {{"transfer_spec", upload_spec(file)}, {"app_id", "a"}}, "missing field `desktop_spec`"},
        {"start_transfer", {upload_spec(file), {{"authorization_id", "not-a-uuid"}}, "p"}, "UUID parsing failed: "},
        {"stop_transfer", json::array(), "No more params"},
        {"get_all_transfers", {42}, ""},
        {"get_files_list", {"id", {{"limit", -1}}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
        auto r = call(c.method, c.params);
        EXPECT_EQ(r["error"]["code"], -32602) << r.dump();
        EXPECT_EQ(r["error"]["message"], "Invalid params");
        EXPECT_NE(r["error"].value("data", std::string()).find(c.data_part), std::string::npos) << r.dump();
    }
    // The URN form of the run identifier is the same identifier.
    EXPECT_TRUE(call("start_transfer", {upload_spec(file), urn, "p"}).contains("result"));
    // A second value after the identifier is not read.
    EXPECT_EQ(call("stop_transfer", {"nope", "extra"})["error"]["message"], "Transfer not found: nope.");
}

TEST_F(Transfers, ListsKeepTheManagersOrderAndMatchTheApplicationExactly) {
    const std::string a = "00000000-0000-4000-8000-00000000000a", b = "00000000-0000-4000-8000-00000000000b",
                      c = "00000000-0000-4000-8000-00000000000c", d = "00000000-0000-4000-8000-00000000000d";
    app_.manager().set_transfers({listed(a, "app"), listed(b, "app"), listed(d, "App"), listed(d + "e", ""), listed(c, "app")});
    auto ids = [&](const json& params) {
        std::vector<std::string> out;
        const json answer = call("get_all_transfers", params);
        for (const auto& t : answer["result"]) out.push_back(t["uuid"]);
        return out;
    };
    EXPECT_EQ(ids({"app"}), (std::vector<std::string>{a, b, c}));
    EXPECT_EQ(ids({{"appId", "app"}}), ids({{"app_id", "app"}}));
    EXPECT_EQ(ids({"App"}), std::vector<std::string>{d});
    EXPECT_EQ(ids({"app "}), std::vector<std::string>{});
    EXPECT_EQ(ids({""}), std::vector<std::string>{d + "e"});
    // Removal moves the last record into the gap.
    EXPECT_EQ(call("remove_transfer", {{"transferId", a}})["result"], nullptr);
    EXPECT_EQ(ids({"app"}), (std::vector<std::string>{c, b}));
    EXPECT_EQ(ids({""}), std::vector<std::string>{d + "e"});
    EXPECT_EQ(call("remove_transfer", {a})["error"]["message"], "Transfer not found: " + a + ".");
}

TEST_F(Transfers, RemoveTransferSentAsANotificationRunsWithoutAnswer) {
    const std::string a = "00000000-0000-4000-8000-0000000000a1";
    app_.manager().set_transfers({listed(a, "app")});
    json notification{{"jsonrpc", "2.0"}, {"method", "remove_transfer"}, {"params", {a}}};
    auto r = post(port_, notification.dump(), "https://site.example");
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(call("get_transfer", {a})["error"]["message"], "Transfer not found: " + a + ".");
}

TEST_F(Transfers, FilesListPagesThroughTheStoredOrder) {
    const std::string id = "00000000-0000-4000-8000-0000000000f1";
    auto t = listed(id, "app");
    for (int i = 0; i < 2500; ++i) {
        te::FileStat f;
        f.file = "/data/f" + std::to_string(i);
        f.bytes_expected = i;
        if (i == 7) f.error = te::FileError{13, "Permission denied"};
        t.file_stats.insert(f.file, f);
    }
    app_.manager().set_transfers({t, listed(id + "0", "app")});
    struct Case {
        json params;
        std::size_t count;
        std::uint64_t limit, offset;
        std::string first;
    };
    const Case cases[] = {
        {{id}, 1000, 1000, 0, "/data/f0"},
        {{id, nullptr}, 1000, 1000, 0, "/data/f0"},
        {{{"transferId", id}, {"pagination", {{"limit", 1000}, {"offset", 2000}}}}, 500, 1000, 2000, "/data/f2000"},
        {{id, {{"offset", 10}}}, 1000, 1000, 10, "/data/f10"},
        {{id, {5, 3}}, 5, 5, 3, "/data/f3"},
        {{id, {{"limit", 0}}}, 0, 0, 0, ""},
        {{id, {{"offset", 9999}}}, 0, 1000, 9999, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.dump());
        auto r = call("get_files_list", c.params)["result"];
        ASSERT_EQ(r["entries"].size(), c.count) << r.dump().substr(0, 300);
        EXPECT_EQ(r["total_count"], 2500);
        EXPECT_EQ(r["limit"], c.limit);
        EXPECT_EQ(r["offset"], c.offset);
        if (c.count) {
            EXPECT_EQ(r["entries"][0]["file"], c.first);
        }
    }
    // Every entry carries "error": the failure, or null for a file without one, in its place between
    // "elapsed_usec" and "status".
    const json pair = call("get_files_list", {id, {2, 7}}).at("result").at("entries");
    ASSERT_EQ(pair.size(), 2u);
    EXPECT_EQ(pair.at(0).at("error"), json::parse(R"({"code":13,"description":"Permission denied"})"));
    ASSERT_TRUE(pair.at(1).contains("error")) << pair.dump();
    EXPECT_TRUE(pair.at(1).at("error").is_null());
    json raw_call{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "get_files_list"}, {"params", {id, {2, 7}}}};
    const std::string raw = post(port_, raw_call.dump(), "https://site.example").body;
    EXPECT_NE(raw.find(R"({"file":"/data/f7","dral_file_id":"","bytes_written":0,"bytes_expected":7,"elapsed_usec":0,)"
                       R"("error":{"code":13,"description":"Permission denied"},"status":"running"})"),
              std::string::npos) << raw;
    EXPECT_NE(raw.find(R"({"file":"/data/f8","dral_file_id":"","bytes_written":0,"bytes_expected":8,"elapsed_usec":0,)"
                       R"("error":null,"status":"running"})"),
              std::string::npos) << raw;
    auto empty = call("get_files_list", {id + "0"})["result"];
    EXPECT_EQ(empty["entries"], json::array());
    EXPECT_EQ(empty["total_count"], 0);
}

TEST_F(Transfers, ShowDirectoryRevealsTheExplorerPath) {
    const std::string id = "00000000-0000-4000-8000-0000000000d1";
    const auto file = local_file("report.pdf", 1);
    auto t = listed(id, "app");
    // An upload without a source root: the first source itself.
    t.input_spec = spec_from({{"direction", "send"}, {"paths", json::array({{{"source", file.string()}}})},
                              {"remote_host", "localhost"}, {"remote_user", "u"}});
    app_.manager().set_transfers({t});
    EXPECT_EQ(call("show_directory", {{"transferId", id}})["result"], nullptr);
    EXPECT_EQ(app_.platform().revealed_paths(), std::vector<std::string>{file.string()});
    EXPECT_EQ(call("show_directory", {"No Such Id "})["error"],
              json::parse(R"({"code":-32000,"message":"Transfer not found: No Such Id ."})"));
}

// A paced upload through the daemon: rate changes within the user's limit, stop, resume with new
// credentials and removal while it runs, as a page sees them.
TEST_F(Transfers, RateChangeStopResumeAndRemovalOfARunningTransfer) {
    const auto file = local_file("slow.bin", 16u << 20);
    WsClient ws(port_, "https://site.example");
    subscribe(ws, "app");
    auto spec = upload_spec(file);
    spec["target_rate_kbps"] = 4000;
    auto started = call("start_transfer", {spec, {{"authorization_id", run_id()}, {"allow_dialogs", false}}, "app"});
    ASSERT_TRUE(started.contains("result")) << started.dump();
    const std::string id = started["result"]["uuid"];
    app_.wait_status(id, TransferStatus::Running);
    {
        auto store = user_settings::UserSettingsStore::global(app_.app());
        auto s = store->get();
        s.bandwidth.upload_target_kbps_enabled = true;
        s.bandwidth.upload_target_kbps = 6000;
        // The download pair does not apply to an upload.
        s.bandwidth.download_target_kbps_enabled = true;
        s.bandwidth.download_target_kbps = 1;
        run(store->update(s));
    }
    auto modified = call("modify_transfer", {id, {{"target_rate_kbps", 6000}}});
    ASSERT_TRUE(modified.contains("result")) << modified.dump();
    EXPECT_EQ(modified["result"]["uuid"], id);
    {
        // The log line names the refusal by its fixed text; the numbers stay with the manager's error.
        LogCapture log;
        EXPECT_EQ(call("modify_transfer", {{"transferId", id}, {"transferSpec", {6001}}})["error"],
                  json::parse(R"({"code":-32603,"message":"Failed to modify the transfer."})"));
        EXPECT_NE(log.text().find("Failed to modify the transfer: Target Rate $0 > User upload limit $1"),
                  std::string::npos)
            << log.text();
        EXPECT_EQ(log.text().find("6001 >"), std::string::npos) << log.text();
        auto refused = run(app_.manager().modify_transfer(id, {.target_rate_kbps = 6001}));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(), "Target Rate 6001 > User upload limit 6000");
    }
    EXPECT_TRUE(wait_until([&] { return app_.manager().get_transfer(id)->bandwidth_rate.target_rate_kbps == 6000; }));

    EXPECT_EQ(call("stop_transfer", {{"transferId", id}})["result"], nullptr);
    app_.wait_status(id, TransferStatus::Cancelled);
    auto resumed = call("resume_transfer", {id, {{"remote_password", "new-secret"}, {"unknown", 1}}});
    ASSERT_TRUE(resumed.contains("result")) << resumed.dump();
    EXPECT_EQ(resumed["result"]["uuid"], id);
    EXPECT_EQ(resumed.dump().find("new-secret"), std::string::npos);
    app_.wait_status(id, TransferStatus::Running);
    auto twice = call("resume_transfer", {{"transfer_id", id}, {"transfer_spec", nullptr}});
    EXPECT_EQ(twice["error"]["code"], -32006);
    EXPECT_EQ(twice["error"]["message"], "Invalid transfer. Transfer is currently: running.");

    EXPECT_EQ(call("remove_transfer", {id})["result"], nullptr);
    EXPECT_FALSE(app_.manager().get_transfer(id).has_value());
    int removals = 0;
    while (auto m = ws.recv(2s)) {
        auto n = json::parse(*m)["params"]["result"];
        if (n["type"] == "transferRemoved") {
            ++removals;
            EXPECT_EQ(n["data"]["uuid"], id);
            EXPECT_EQ(n["data"]["status"], "removed");
        }
    }
    EXPECT_EQ(removals, 1);
}

// Every text shaped like an identifier: what a page could try as the run identifier.
std::set<std::string> uuid_texts(const std::string& text) {
    static const std::regex shape("[0-9a-fA-F]{8}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{12}");
    std::set<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), shape), end; it != end; ++it) out.insert(it->str());
    return out;
}

// The identifier in any of its texts (hyphenated or not, either case) or as its 16 bytes.
bool holds_id(const std::string& text, const std::string& id) {
    std::string bare, bytes;
    for (char c : id)
        if (c != '-') bare += c;
    for (std::size_t i = 0; i + 1 < bare.size(); i += 2) bytes += static_cast<char>(std::stoi(bare.substr(i, 2), nullptr, 16));
    std::string lower;
    for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find(id) != std::string::npos || lower.find(bare) != std::string::npos || text.find(bytes) != std::string::npos;
}

// A local tool starts an upload with the run identifier of the discovery file. The identifier opens
// that one start and goes nowhere: not to the answers, another trusted site's lists, notifications,
// window events, the database files or the log; that site, trying whatever it could read as the
// identifier, still cannot upload a file it was never handed.
TEST_F(Transfers, TheRunIdentifierOpensOneStartAndIsKeptNowhere) {
    const fs::path log_file = home_.path() / "trace.log";
    std::shared_ptr<telemetry::TelemetryHandle> logging;
    {
        EnvGuard filter("ORVANE_LOG", "trace");
        telemetry::TelemetryConfig config;
        config.log_file = log_file;
        auto handle = telemetry::init(config);
        ASSERT_TRUE(handle.has_value());
        logging = *handle;
    }
    // A local tool sends no Origin: its site is 127.0.0.1, trusted here like the second site.
    trust("127.0.0.1");
    const std::string id = run_id();
    ASSERT_FALSE(id.empty());
    const auto file = local_file("local.bin", 64 * 1024);
    const auto key = local_file("private.key", 100);
    WsClient local_ws(port_), site_ws(port_, "https://site.example");
    subscribe(local_ws, "app");
    subscribe(site_ws, "app");

    auto started = call("start_transfer", {upload_spec(file), {{"authorization_id", id}, {"allow_dialogs", false}}, "app"}, std::nullopt);
    ASSERT_TRUE(started.contains("result")) << started.dump();
    const std::string transfer = started["result"]["uuid"];
    std::string local_seen = started.dump(), site_seen;
    follow_to_completed(local_ws, local_seen);
    follow_to_completed(site_ws, site_seen);
    local_seen += call("get_transfer", {transfer}, std::nullopt).dump();
    // What the second site can read: the same application's transfers.
    const json listed = call("get_all_transfers", {"app"});
    ASSERT_EQ(listed["result"].size(), 1u) << listed.dump();
    site_seen += listed.dump() + call("get_transfer", {transfer}).dump();
    std::string events;
    for (const auto& e : app_.platform().emitted_events()) events += e.name + e.payload->dump();
    EXPECT_NE(events.find("zelmora-orvane://transfers-updated"), std::string::npos);
    EXPECT_FALSE(holds_id(local_seen, id)) << local_seen;
    EXPECT_FALSE(holds_id(site_seen, id)) << site_seen;
    EXPECT_FALSE(holds_id(events, id));

    // The second site tries every identifier it could read, and none: each start is refused.
    auto candidates = uuid_texts(site_seen + events);
    EXPECT_TRUE(candidates.contains(transfer));
    std::vector<json> desktops{json::object()};
    for (const auto& c : candidates) desktops.push_back({{"authorization_id", c}, {"allow_dialogs", false}});
    for (const auto& desktop : desktops) {
        auto refused = call("start_transfer", {upload_spec(key), desktop, "app"});
        EXPECT_EQ(refused["error"]["code"], -32003) << desktop.dump() << " " << refused.dump();
    }
    EXPECT_EQ(app_.manager().all_transfers().size(), 1u);

    // The stored row, the database files and the log file.
    for (const auto& [row_id, row] : app_.rows()) EXPECT_FALSE(holds_id(row, id)) << row;
    std::string database;
    for (const char* name : {"orvane.db", "orvane.db-wal"}) {
        const fs::path p = app_.platform().storage_dir() / name;
        if (fs::exists(p)) database += read_file(p);
    }
    EXPECT_NE(database.find(transfer), std::string::npos);
    EXPECT_FALSE(holds_id(database, id));
    logging->stop_writer();
    const std::string log = read_file(log_file);
    EXPECT_NE(log.find("Start new transfer"), std::string::npos);
    EXPECT_FALSE(holds_id(log, id));
}

// One path authority for the file methods and uploads: links are resolved and the result must stay
// inside what the user handed the site; a link inside a granted folder that leads out is refused by
// every method alike, and a folder holding one is not uploaded.
TEST_F(Transfers, LinksOutOfAGrantAreRefusedByEveryMethodAlike) {
    const fs::path root = fs::canonical(home_.local());
    const fs::path granted = root / "granted", outside = root / "outside";
    fs::create_directories(granted / "sub");
    fs::create_directories(granted / "clean" / "inner");
    fs::create_directories(granted / "mixed");
    fs::create_directories(outside);
    std::ofstream(granted / "in.txt") << "in";
    std::ofstream(granted / "sub" / "a.txt") << "a";
    std::ofstream(granted / "clean" / "inner" / "b.txt") << "b";
    std::ofstream(granted / "mixed" / "c.txt") << "c";
    std::ofstream(outside / "secret.txt") << "secret";
    fs::create_symlink(outside / "secret.txt", granted / "secret-link");
    fs::create_directory_symlink(outside, granted / "out");
    fs::create_directory_symlink(granted / "sub", granted / "inner-link");
    fs::create_symlink(granted / "sub" / "a.txt", granted / "clean" / "a-link");
    fs::create_symlink(outside / "nowhere", granted / "dangling");
    fs::create_symlink(outside / "secret.txt", granted / "mixed" / "leak");
    rpc_api::JsonRpcServer::allow_paths(server_->context()->allowed_paths, {"site.example", "app"}, {granted});

    enum Expect { Ok, Refused, Other };  // Other: an answer that is no path refusal (a folder read as a file)
    struct Case {
        fs::path path;
        Expect read, checksum, listing, upload;
    };
    const Case cases[] = {
        {granted / "in.txt", Ok, Ok, Other, Ok},
        {granted / "inner-link" / "a.txt", Ok, Ok, Other, Ok},
        {granted / "clean", Other, Other, Ok, Ok},
        {granted / "secret-link", Refused, Refused, Refused, Refused},
        {granted / "out", Refused, Refused, Refused, Refused},
        {granted / "out" / "secret.txt", Refused, Refused, Refused, Refused},
        {granted / "dangling", Refused, Refused, Refused, Refused},
        {fs::path(granted.string() + "/in.txt/"), Refused, Refused, Refused, Refused},
        {outside / "secret.txt", Refused, Refused, Refused, Refused},
        // Listed by name only (the link is not followed); uploaded, the link would be read.
        {granted / "mixed", Other, Other, Ok, Refused},
    };
    auto check = [](const json& r, Expect e, const std::string& message) {
        const json error = r.is_object() ? r.value("error", json::object()) : json::object();
        switch (e) {
            case Ok: EXPECT_TRUE(r.is_object() && r.contains("result")) << r.dump(); break;
            case Refused: EXPECT_EQ(error, json({{"code", -32003}, {"message", message}})) << r.dump(); break;
            case Other: EXPECT_TRUE(r.is_object() && error.value("code", 0) != -32003) << r.dump(); break;
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        const std::string p = c.path.string(), refusal = "The specified path has not been allowed by the user: " + p;
        check(call("read_as_array_buffer", {{"request", {{"path", p}}}, {"app_id", "app"}}), c.read, refusal + ".");
        check(call("get_checksum", {{"request", {{"path", p}}}, {"app_id", "app"}}), c.checksum, refusal);
        check(call("read_directory", {{"request", {{"path", p}}}, {"app_id", "app"}}), c.listing, refusal);
        // The refusal of an upload names the path built from the source (without a final "/").
        std::string built = p;
        while (built.ends_with('/')) built.pop_back();
        check(call("start_transfer", {upload_spec(c.path), {{"allow_dialogs", false}}, "app"}), c.upload,
              "The specified path has not been allowed by the user: " + built + ".");
    }
    // The refused ones reached nothing: no transfer of theirs, and the outside file never uploaded.
    EXPECT_EQ(app_.manager().all_transfers().size(), 3u);
    for (const auto& t : app_.manager().all_transfers()) app_.wait_status(t.id, TransferStatus::Completed);
    EXPECT_FALSE(fs::exists(home_.remote() / "in" / "secret-link"));
    EXPECT_FALSE(fs::exists(home_.remote() / "in" / "mixed"));
}

// An absolute download goes only below the folder of the last folder dialog, judged the same way: a
// folder that does not exist yet by its longest existing part, resolved; a link out is refused.
TEST_F(Transfers, AbsoluteDownloadDestinationsAreJudgedWithLinksResolved) {
    const fs::path root = fs::canonical(home_.local());
    const fs::path chosen = root / "chosen", outside = root / "outside";
    fs::create_directories(chosen / "existing");
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, chosen / "out");
    fs::create_symlink(outside / "nowhere", chosen / "dangling");
    std::ofstream(chosen / "file.txt") << "f";
    server_->context()->allowed_destinations.replace({"site.example", "app"}, chosen.string());
    struct Case {
        std::string root;
        bool allowed;
    };
    const Case cases[] = {
        {chosen.string(), true},
        {(chosen / "existing").string(), true},
        {(chosen / "new" / "deeper").string(), true},
        {(chosen / "existing" / "new").string() + "/", true},
        {(chosen / "out").string(), false},
        {(chosen / "out" / "new").string(), false},
        {(chosen / "dangling").string(), false},
        {(chosen / "dangling" / "new").string(), false},
        {(chosen / "file.txt" / "new").string(), false},
        {(chosen / "file.txt").string() + "/", false},
        {outside.string(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        json download{{"direction", "receive"}, {"paths", json::array({{{"source", "x"}}})}, {"remote_host", "localhost"},
                      {"remote_user", "u"}, {"destination_root", c.root}};
        auto r = call("start_transfer", {download, {{"use_absolute_destination_path", true}, {"allow_dialogs", false}}, "app"});
        if (c.allowed) {
            EXPECT_TRUE(r.contains("result")) << r.dump();
        } else {
            EXPECT_EQ(r["error"], json({{"code", -32003}, {"message", "The specified path has not been allowed by the user: " + c.root + "."}}));
        }
    }
}

// Every per-file destination of a page's download stays inside its root: the download folder, or the
// granted folder of an absolute download. Joined below the root, links resolved (a link leading
// nowhere by its target), or refused with nothing started; nothing is ever written outside.
TEST_F(Transfers, PerFileDownloadDestinationsStayInsideTheirRoot) {
    const fs::path root = fs::canonical(home_.local());
    const fs::path downloads = root / "downloads", chosen = root / "chosen", outside = root / "outside";
    fs::create_directories(outside);
    for (const auto& r : {downloads, chosen}) {
        fs::create_directories(r / "sub");
        std::ofstream(r / "file.txt") << "f";
        fs::create_directory_symlink(outside, r / "linkout");
        fs::create_directory_symlink(r / "sub", r / "linkin");
        fs::create_symlink(outside / "x1", r / "dangling");
        fs::create_symlink("sub/made-through-link", r / "dangling-in");
    }
    download_settings(downloads, false);
    server_->context()->allowed_destinations.replace({"site.example", "app"}, chosen.string());
    std::ofstream(home_.remote() / "f1") << "remote bytes";

    const std::string refusal = "The specified path has not been allowed by the user: ";
    struct Case {
        std::optional<std::string> destination;
        int code;  // 0: accepted
        std::string message;
        fs::path lands;  // below the root, for an accepted one
    };
    const Case cases[] = {
        {(outside / "x0").string(), -32003, refusal + (outside / "x0").string() + ".", {}},
        {"sub/../../x", -32003, "The specified path is not allowed: destination path contains \"..\"", {}},
        {"linkout/x1", -32003, refusal + "linkout/x1.", {}},
        {"linkout", -32003, refusal + "linkout.", {}},
        {std::string("sub/a\0b", 7), -32602, "Invalid params", {}},
        {"dangling", -32003, refusal + "dangling.", {}},
        {"file.txt/x", -32003, refusal + "file.txt/x.", {}},
        {"linkin/x2", 0, "", "sub/x2"},
        {"dangling-in", 0, "", "sub/made-through-link"},
        {"new/x3", 0, "", "new/x3"},
        {std::nullopt, 0, "", "f1"},
    };
    std::size_t accepted = 0;
    for (const bool absolute : {false, true}) {
        const fs::path& r = absolute ? chosen : downloads;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(absolute ? "absolute " : "download folder ") + c.destination.value_or("(none)"));
            json entry{{"source", "f1"}};
            if (c.destination) entry["destination"] = *c.destination;
            json download{{"direction", "receive"}, {"paths", json::array({entry})}, {"remote_host", "localhost"}, {"remote_user", "u"}};
            json desktop{{"allow_dialogs", false}};
            if (absolute) {
                download["destination_root"] = chosen.string();
                desktop["use_absolute_destination_path"] = true;
            }
            auto answer = call("start_transfer", {download, desktop, "app"});
            if (c.code != 0) {
                EXPECT_EQ(answer["error"]["code"], c.code) << answer.dump();
                EXPECT_EQ(answer["error"]["message"], c.message);
                EXPECT_EQ(app_.manager().all_transfers().size(), accepted);
                continue;
            }
            ASSERT_TRUE(answer.contains("result")) << answer.dump();
            ++accepted;
            // The record keeps the page's entry as it was sent.
            EXPECT_EQ(answer["result"]["transfer_spec"]["paths"], json::array({entry}));
            app_.wait_status(answer["result"]["uuid"], TransferStatus::Completed);
            EXPECT_EQ(read_file(r / c.lands), "remote bytes");
        }
    }
    // A destination root is placed below the download folder; a link out inside it is refused too.
    for (const auto& [destination_root, ok] : {std::pair{"/sub", true}, std::pair{"/linkout", false}, std::pair{"linkout/deeper", false}}) {
        SCOPED_TRACE(destination_root);
        json download{{"direction", "receive"}, {"paths", json::array({{{"source", "f1"}, {"destination", "rooted"}}})},
                      {"remote_host", "localhost"}, {"remote_user", "u"}, {"destination_root", destination_root}};
        auto answer = call("start_transfer", {download, {{"allow_dialogs", false}}, "app"});
        if (!ok) {
            EXPECT_EQ(answer["error"], json({{"code", -32003}, {"message", refusal + "rooted."}}));
            continue;
        }
        ASSERT_TRUE(answer.contains("result")) << answer.dump();
        app_.wait_status(answer["result"]["uuid"], TransferStatus::Completed);
        EXPECT_EQ(read_file(downloads / "sub" / "rooted"), "remote bytes");
    }
    // With this run's identifier only ".." and NUL are refused: the page's text goes as given.
    const json authorized{{"authorization_id", run_id()}, {"allow_dialogs", false}};
    json climbing{{"direction", "receive"}, {"paths", json::array({{{"source", "f1"}, {"destination", "../x"}}})},
                  {"remote_host", "localhost"}, {"remote_user", "u"}};
    EXPECT_EQ(call("start_transfer", {climbing, authorized, "app"})["error"]["code"], -32003);
    EXPECT_TRUE(fs::is_empty(outside));
}

// A NUL byte would cut the path short where the system opens it: refused wherever a start names a path,
// with or without this run's identifier, before anything is judged or started.
TEST_F(Transfers, APathHoldingNulIsAnInvalidParameter) {
    const auto file = local_file("n.txt", 10);
    rpc_api::JsonRpcServer::allow_paths(server_->context()->allowed_paths, {"site.example", "app"}, {file.parent_path()});
    const std::string nul("\0", 1);
    auto source = upload_spec(file);
    source["paths"][0]["source"] = file.string() + nul + ".png";
    auto destination = upload_spec(file);
    destination["paths"][0]["destination"] = "in/x" + nul + "y";
    auto destination_root = upload_spec(file);
    destination_root["destination_root"] = "in" + nul;
    auto source_root = upload_spec(file);
    source_root["source_root"] = file.parent_path().string() + nul;
    json download{{"direction", "receive"}, {"paths", json::array({{{"source", "f" + nul}}})}, {"remote_host", "localhost"}, {"remote_user", "u"}};
    for (const json& desktop : {json{{"allow_dialogs", false}}, json{{"authorization_id", run_id()}, {"allow_dialogs", false}}}) {
        for (const auto& spec : {source, destination, destination_root, source_root, download}) {
            SCOPED_TRACE(desktop.dump() + " " + spec.dump());
            auto answer = call("start_transfer", {spec, desktop, "app"});
            EXPECT_EQ(answer["error"]["code"], -32602) << answer.dump();
            EXPECT_EQ(answer["error"]["message"], "Invalid params");
            EXPECT_EQ(answer["error"]["data"], "the path holds a NUL byte");
        }
    }
    EXPECT_TRUE(app_.manager().all_transfers().empty());
}

// Points `link` at `target` in one step (a new link renamed over the old one), as a local process
// that can write inside a granted folder could.
void repoint(const fs::path& link, const fs::path& target) {
    const fs::path fresh = link.string() + ".new";
    fs::remove(fresh);
    fs::create_directory_symlink(target, fresh);
    fs::rename(fresh, link);
}

// What was checked is what the daemon reads: a link inside a granted folder swapped between the check
// and the read cannot redirect an upload out of the grant, and the stored request keeps the page's text.
TEST_F(Transfers, ALinkSwappedAfterTheCheckCannotRedirectAnUpload) {
    const fs::path root = fs::canonical(home_.local());
    const fs::path granted = root / "G", outside = root / "outside";
    fs::create_directories(granted / "racehold");
    fs::create_directories(outside);
    std::ofstream(granted / "racehold" / "a.txt") << "inside";
    std::ofstream(outside / "a.txt") << "outside";
    repoint(granted / "race", granted / "racehold");
    rpc_api::JsonRpcServer::allow_paths(server_->context()->allowed_paths, {"site.example", "app"}, {granted});
    app_.set_max(8);

    const std::string source = (granted / "race" / "a.txt").string();
    int next = 0;
    // One start of an upload of `source`: its number and uuid, or nothing when it was refused.
    const auto start = [&]() -> std::optional<std::pair<int, std::string>> {
        const int i = next++;
        json spec{{"direction", "send"},
                  {"paths", json::array({{{"source", source}, {"destination", "r/" + std::to_string(i) + ".txt"}}})},
                  {"remote_host", "localhost"},
                  {"remote_user", "user"}};
        auto answer = call("start_transfer", {spec, {{"allow_dialogs", false}}, "app"});
        if (!answer.contains("result")) {
            EXPECT_EQ(answer["error"]["code"], -32003) << answer.dump();
            return std::nullopt;
        }
        EXPECT_EQ(answer["result"]["transfer_spec"]["paths"], spec["paths"]);
        EXPECT_FALSE(answer["result"]["transfer_spec"].contains("source_root"));
        return std::make_pair(i, answer["result"]["uuid"].get<std::string>());
    };
    std::vector<std::pair<int, std::string>> started;

    // The link held pointing in: started; held pointing out: refused.
    auto in = start();
    ASSERT_TRUE(in);
    started.push_back(*in);
    repoint(granted / "race", outside);
    EXPECT_FALSE(start());

    // Swapped between the check and the daemon's use: checked while the link points in, the upload
    // waits in the queue (no slot) while the link is turned out, and only then goes to the daemon.
    repoint(granted / "race", granted / "racehold");
    app_.set_max(0);
    ASSERT_TRUE(eventually([&] { return app_.manager().max_parallel_transfers() == 0; }));
    auto held = start();
    ASSERT_TRUE(held);
    app_.wait_status(held->second, TransferStatus::Queued);
    repoint(granted / "race", outside);
    app_.set_max(8);
    started.push_back(*held);

    // Swapped all along by another local process, racing each step of the starts: whichever way
    // each one goes, none carries the outside file.
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> swaps{0};
    std::thread swapper([&] {
        for (bool out = true; !done.load(); out = !out) {
            repoint(granted / "race", out ? outside : granted / "racehold");
            swaps.fetch_add(1);
        }
    });
    for (int i = 0; i < 100; ++i)
        if (auto s = start()) started.push_back(*s);
    done = true;
    swapper.join();
    EXPECT_GT(swaps.load(), 0u);
    int carried_outside = 0;
    for (const auto& [i, id] : started) {
        app_.wait_status(id, TransferStatus::Completed);
        const std::string written = read_file(home_.remote() / "r" / (std::to_string(i) + ".txt"));
        EXPECT_EQ(written, "inside") << i;
        if (written == "outside") ++carried_outside;
        // The stored request is the page's text, not the resolved path.
        EXPECT_EQ(app_.manager().get_transfer(id)->input_spec.paths.at(0).source, source);
    }
    EXPECT_EQ(carried_outside, 0);
}

// A resumption judges the upload again and sends what it judged now; an entry without a destination
// keeps the remote name of the page's text, not that of the folder a link led to.
TEST_F(Transfers, AResumedUploadIsCheckedAgainAndSendsWhatItChecked) {
    const fs::path root = fs::canonical(home_.local());
    const fs::path granted = root / "G", outside = root / "outside";
    for (const auto& d : {granted / "hold1", granted / "hold2", outside}) fs::create_directories(d);
    make_file(granted / "hold1" / "big.bin", 256 * 1024, 1);
    make_file(granted / "hold2" / "big.bin", 256 * 1024, 2);
    make_file(outside / "big.bin", 256 * 1024, 3);
    repoint(granted / "slow", granted / "hold1");
    rpc_api::JsonRpcServer::allow_paths(server_->context()->allowed_paths, {"site.example", "app"}, {granted});

    json spec{{"direction", "send"},
              {"paths", json::array({{{"source", (granted / "slow").string()}}})},
              {"remote_host", "localhost"},
              {"remote_user", "user"},
              {"target_rate_kbps", 500}};
    auto started = call("start_transfer", {spec, {{"allow_dialogs", false}}, "app"});
    ASSERT_TRUE(started.contains("result")) << started.dump();
    const std::string id = started["result"]["uuid"];
    EXPECT_EQ(started["result"]["transfer_spec"]["paths"], spec["paths"]);
    app_.wait_status(id, TransferStatus::Running);
    EXPECT_EQ(call("stop_transfer", {id})["result"], nullptr);
    app_.wait_status(id, TransferStatus::Cancelled);

    // Now a link out: the resumption is refused and the transfer stays as it was.
    repoint(granted / "slow", outside);
    auto refused = call("resume_transfer", {id});
    EXPECT_EQ(refused["error"], json({{"code", -32003},
                                      {"message", "The specified path has not been allowed by the user: " + (granted / "slow").string() + "."}}));
    EXPECT_EQ(app_.manager().get_transfer(id)->status, TransferStatus::Cancelled);
    // Another site that was never handed the folder cannot resume it either.
    trust("other.example");
    repoint(granted / "slow", granted / "hold2");
    EXPECT_EQ(call("resume_transfer", {id}, "https://other.example")["error"]["code"], -32003);

    auto resumed = call("resume_transfer", {id});
    ASSERT_TRUE(resumed.contains("result")) << resumed.dump();
    EXPECT_EQ(resumed["result"]["transfer_spec"]["paths"], spec["paths"]);
    // Swapped out again once it runs: the daemon reads what was judged at the resumption.
    repoint(granted / "slow", outside);
    app_.wait_status(id, TransferStatus::Completed, std::chrono::seconds(60));
    EXPECT_EQ(read_file(home_.remote() / "slow" / "big.bin"), read_file(granted / "hold2" / "big.bin"));
    EXPECT_FALSE(fs::exists(home_.remote() / "hold2"));
    EXPECT_FALSE(fs::exists(home_.remote() / "outside"));
}

TEST_F(Transfers, AResumedDownloadGoesToTheDownloadFolderANewTransferGets) {
    auto set_folder = [&](const fs::path& folder) {
        fs::create_directories(folder);
        download_settings(folder, false);
    };
    const fs::path first = home_.path() / "first", second = home_.path() / "second";
    set_folder(first);
    make_file(home_.remote() / "big.bin", 4u << 20, 7);
    json v{{"direction", "receive"}, {"paths", json::array({{{"source", "big.bin"}}})}, {"remote_host", "localhost"},
           {"remote_user", "u"}, {"target_rate_kbps", 4000}};
    const auto added = add(app_, spec_from(v));
    EXPECT_EQ(added.destination_root, first.string());
    app_.wait_status(added.id, TransferStatus::Running);
    ASSERT_TRUE(run(app_.manager().stop_transfer(added.id)));
    app_.wait_status(added.id, TransferStatus::Cancelled);

    // The folder changed meanwhile: the resumption takes the new one, as a new transfer would.
    set_folder(second);
    auto resumed = call("resume_transfer", {added.id});
    ASSERT_TRUE(resumed.contains("result")) << resumed.dump();
    EXPECT_EQ(resumed["result"]["uuid"], added.id);
    // Waits for the end, whichever it is: a failed run says why, and a full disk is not the program's fault.
    wait_until([&] { return te::is_final(app_.manager().get_transfer(added.id)->status); }, std::chrono::seconds(60));
    const auto ended = app_.manager().get_transfer(added.id).value();
    const std::string error = ended.error_desc.value_or("");
    const bool disk_full = error.find("No space left on device") != std::string::npos ||
                           error.find("database or disk is full") != std::string::npos;
    ASSERT_EQ(ended.status, TransferStatus::Completed)
        << "ended " << te::status_text(ended.status) << " after " << ended.bytes_written << " bytes, error code "
        << ended.error_code.value_or("none") << ": " << error
        << (disk_full ? " (the disk is full: not a fault of the program)" : "");
    EXPECT_EQ(fs::file_size(second / "big.bin"), 4u << 20);
    EXPECT_EQ(app_.manager().get_transfer(added.id)->destination_root, second.string());
}

// A resumption judges a download's destinations again, against the folder it will write to: the
// download folder a new transfer gets now, or the granted root of an absolute download. A folder on the
// way that became a link out refuses it, leaves the transfer as it was, and nothing lands outside.
TEST_F(Transfers, AResumedDownloadIsJudgedAgainAgainstTheFolderItWritesTo) {
    const fs::path root = fs::canonical(home_.local());
    const fs::path downloads = root / "downloads", chosen = root / "chosen", outside = root / "outside";
    for (const auto& d : {downloads / "sub", chosen / "sub", outside}) fs::create_directories(d);
    download_settings(downloads, false);
    server_->context()->allowed_destinations.replace({"site.example", "app"}, chosen.string());
    make_file(home_.remote() / "big.bin", 2u << 20, 5);

    for (const bool absolute : {false, true}) {
        SCOPED_TRACE(absolute ? "absolute" : "download folder");
        const fs::path& into = absolute ? chosen : downloads;
        json download{{"direction", "receive"},
                      {"paths", json::array({{{"source", "big.bin"}, {"destination", "sub/big.bin"}}})},
                      {"remote_host", "localhost"},
                      {"remote_user", "u"},
                      {"target_rate_kbps", 4000}};
        json desktop{{"allow_dialogs", false}};
        if (absolute) {
            download["destination_root"] = chosen.string();
            desktop["use_absolute_destination_path"] = true;
        }
        auto started = call("start_transfer", {download, desktop, "app"});
        ASSERT_TRUE(started.contains("result")) << started.dump();
        const std::string id = started["result"]["uuid"];
        app_.wait_status(id, TransferStatus::Running);
        EXPECT_EQ(call("stop_transfer", {id})["result"], nullptr);
        app_.wait_status(id, TransferStatus::Cancelled);
        const auto before = app_.manager().get_transfer(id);
        ASSERT_TRUE(before.has_value());

        // The folder on the way is now a link out.
        fs::rename(into / "sub", into / "sub-before");
        fs::create_directory_symlink(outside, into / "sub");
        auto refused = call("resume_transfer", {id});
        EXPECT_EQ(refused["error"], json({{"code", -32003}, {"message", "The specified path has not been allowed by the user: sub/big.bin."}}));
        const auto after = app_.manager().get_transfer(id);
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(*transfer_manager::serialize_transfer(*after), *transfer_manager::serialize_transfer(*before));
        EXPECT_TRUE(fs::is_empty(outside));

        // Put back, the same resumption goes through and the file lands inside.
        fs::remove(into / "sub");
        fs::rename(into / "sub-before", into / "sub");
        auto resumed = call("resume_transfer", {id});
        ASSERT_TRUE(resumed.contains("result")) << resumed.dump();
        app_.wait_status(id, TransferStatus::Completed, std::chrono::seconds(60));
        EXPECT_EQ(read_file(into / "sub" / "big.bin"), read_file(home_.remote() / "big.bin"));
    }
    EXPECT_TRUE(fs::is_empty(outside));
}

// A resumed absolute download is judged as its start was: its root against the calling site's grants
// as they are now. A grant holds where the picked folder led when the user picked it: the folder
// swapped for a link out grants nothing outside, to a new start or a resumption. A restart forgets
// every grant: the resumption is refused until the user picks the folder again. Each refusal leaves
// the transfer as it was and writes nothing outside.
TEST_F(Transfers, AResumedAbsoluteDownloadIsJudgedAgainstTheSitesGrantsNow) {
    const fs::path root = fs::canonical(home_.local());
    const fs::path granted = root / "granted", outside = root / "outside";
    fs::create_directories(granted);
    fs::create_directories(outside);
    make_file(home_.remote() / "big.bin", 2u << 20, 9);
    auto pick = [&] {
        app_.platform().dialogs().answer_open(std::vector<fs::path>{granted});
        auto picked = call("show_folder_dialog", {{"options", json::object()}, {"app_id", "app"}});
        ASSERT_TRUE(picked.contains("result")) << picked.dump();
    };
    pick();
    const json download{{"direction", "receive"},
                        {"paths", json::array({{{"source", "big.bin"}, {"destination", "big.bin"}}})},
                        {"remote_host", "localhost"},
                        {"remote_user", "u"},
                        {"destination_root", granted.string()},
                        {"target_rate_kbps", 4000}};
    const json desktop{{"use_absolute_destination_path", true}, {"allow_dialogs", false}};
    auto started = call("start_transfer", {download, desktop, "app"});
    ASSERT_TRUE(started.contains("result")) << started.dump();
    const std::string id = started["result"]["uuid"];
    app_.wait_status(id, TransferStatus::Running);
    EXPECT_EQ(call("stop_transfer", {id})["result"], nullptr);
    app_.wait_status(id, TransferStatus::Cancelled);
    const std::string before = *transfer_manager::serialize_transfer(*app_.manager().get_transfer(id));
    const json refusal{{"code", -32003}, {"message", "The specified path has not been allowed by the user: " + granted.string() + "."}};
    auto unchanged = [&](const std::string& when) {
        SCOPED_TRACE(when);
        const auto now = app_.manager().get_transfer(id);
        ASSERT_TRUE(now.has_value());
        EXPECT_EQ(*transfer_manager::serialize_transfer(*now), before);
        EXPECT_TRUE(fs::is_empty(outside));
    };

    // The granted folder itself is now a link out: neither a resumption nor a new start goes there.
    fs::rename(granted, root / "granted-before");
    fs::create_directory_symlink(outside, granted);
    EXPECT_EQ(call("resume_transfer", {id})["error"], refusal);
    unchanged("root swapped for a link out");
    EXPECT_EQ(call("start_transfer", {download, desktop, "app"})["error"], refusal);
    fs::remove(granted);
    fs::rename(root / "granted-before", granted);

    // A restart of the program: the transfer is kept, the grant is not.
    server_->stop();
    app_.stop();
    App again;
    {
        auto store = user_settings::UserSettingsStore::global(again.app());
        (void)run(store->add_trusted_host(*user_settings::validate_trusted_host_entry("site.example")));
    }
    rpc_api::RpcServerConfig config;
    config.port = 0;
    core::executor::block_on(rpc_api::JsonRpcServer::run(again.app().strong(), config));
    server_ = rpc_api::JsonRpcServer::global(again.app());
    port_ = *server_->port();
    EXPECT_EQ(again.manager().get_transfer(id)->status, TransferStatus::Cancelled);
    const std::string kept = *transfer_manager::serialize_transfer(*again.manager().get_transfer(id));
    EXPECT_EQ(call("start_transfer", {download, desktop, "app"})["error"], refusal);
    EXPECT_EQ(call("resume_transfer", {id})["error"], refusal);
    EXPECT_EQ(*transfer_manager::serialize_transfer(*again.manager().get_transfer(id)), kept);
    EXPECT_TRUE(fs::is_empty(outside));

    // Picked again, the same resumption goes through and the file lands inside.
    again.platform().dialogs().answer_open(std::vector<fs::path>{granted});
    ASSERT_TRUE(call("show_folder_dialog", {{"options", json::object()}, {"app_id", "app"}}).contains("result"));
    auto resumed = call("resume_transfer", {id});
    ASSERT_TRUE(resumed.contains("result")) << resumed.dump();
    again.wait_status(id, TransferStatus::Completed, std::chrono::seconds(60));
    EXPECT_EQ(read_file(granted / "big.bin"), read_file(home_.remote() / "big.bin"));
    EXPECT_TRUE(fs::is_empty(outside));
    server_->stop();
}

// The download-folder picker of a page's start is a dialog like the others: when its caller goes it
// closes, the one dialog permit is free again at once, and a choice made in it afterwards starts nothing.
TEST_F(Transfers, TheDownloadFolderPickerOfAStartClosesWhenItsCallerGoes) {
    const fs::path picked = home_.path() / "picked";
    fs::create_directories(picked);
    download_settings(std::nullopt, true);
    std::ofstream(home_.remote() / "f1") << "remote bytes";
    auto opened = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<std::promise<void>>();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    struct LetGo {
        std::shared_ptr<std::promise<void>> p;
        ~LetGo() {
            try {
                p->set_value();
            } catch (const std::future_error&) {
            }
        }
    } let_go{release};
    app_.platform().dialogs().answer_folder([opened, answered, picked, released = release->get_future().share()] {
        opened->set_value();
        released.wait();
        answered->store(true);
        return core::PathDialogResult(picked);
    });
    const json download{{"direction", "receive"}, {"paths", json::array({{{"source", "f1"}}})}, {"remote_host", "localhost"},
                        {"remote_user", "u"}};
    auto caller = rpctest::call_and_hold(port_, "start_transfer", {download, {{"allow_dialogs", false}}, "app"}, "https://site.example");
    ASSERT_NE(caller, nullptr);
    ASSERT_EQ(opened->get_future().wait_for(30s), std::future_status::ready);
    caller.reset();
    ASSERT_TRUE(wait_until([&] { return app_.platform().closed_dialogs() == std::vector<std::string>{"folder"}; }));

    // The permit is back: the page's next dialog opens and answers.
    const fs::path folder = home_.path() / "granted";
    fs::create_directories(folder);
    app_.platform().dialogs().answer_open(std::vector<fs::path>{folder});
    auto dialog = call("show_folder_dialog", {{"options", json::object()}, {"app_id", "app"}});
    ASSERT_TRUE(dialog.contains("result")) << dialog.dump();

    // The user picks in the closed picker afterwards: that choice is taken by nobody.
    release->set_value();
    ASSERT_TRUE(wait_until([&] { return answered->load(); }));
    // The next start asks again and goes where that picker's choice says.
    app_.platform().dialogs().answer_folder(picked);
    auto next = call("start_transfer", {download, {{"allow_dialogs", false}}, "app"});
    ASSERT_TRUE(next.contains("result")) << next.dump();
    app_.wait_status(next["result"]["uuid"], TransferStatus::Completed);
    EXPECT_EQ(read_file(picked / "f1"), "remote bytes");
    const auto all = app_.manager().all_transfers();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id, next["result"]["uuid"]);
}

// An obfuscated upload takes its remote names from the page's sources, not from where links in them
// lead: two links to one file are two names, and what is read is the file that was judged.
TEST_F(Transfers, AnObfuscatedUploadIsNamedAfterThePagesSources) {
    const fs::path root = fs::canonical(home_.local());
    const fs::path granted = root / "G";
    fs::create_directories(granted);
    std::ofstream(granted / "real-name.txt") << "the report";
    fs::create_symlink(granted / "real-name.txt", granted / "report-link.txt");
    fs::create_symlink("real-name.txt", granted / "copy-link.txt");
    rpc_api::JsonRpcServer::allow_paths(server_->context()->allowed_paths, {"site.example", "app"}, {granted});
    json spec{{"direction", "send"},
              {"paths", json::array({{{"source", (granted / "report-link.txt").string()}},
                                     {{"source", (granted / "copy-link.txt").string()}}})},
              {"remote_host", "localhost"},
              {"remote_user", "user"},
              {"destination_root", "obf"},
              {"obfuscate_file_names", true}};
    auto started = call("start_transfer", {spec, {{"allow_dialogs", false}}, "app"});
    ASSERT_TRUE(started.contains("result")) << started.dump();
    EXPECT_EQ(started["result"]["transfer_spec"]["paths"], spec["paths"]);
    app_.wait_status(started["result"]["uuid"], TransferStatus::Completed);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(home_.remote() / "obf")) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"cmVwb3J0LWxpbms.txt", "Y29weS1saW5r.txt"}));
    EXPECT_EQ(read_file(home_.remote() / "obf" / "cmVwb3J0LWxpbms.txt"), "the report");
    EXPECT_EQ(read_file(home_.remote() / "obf" / "Y29weS1saW5r.txt"), "the report");
}

}  // namespace
