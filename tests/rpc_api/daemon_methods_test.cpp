// The methods that reach the transfer daemon or the transfer manager, over HTTP on 127.0.0.1 against
// the real server of an application built as the program builds it (the stand-in daemon runs as a
// real process, scripted): authenticate and show_transfer_monitor.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/journal.hpp"
#include "client.hpp"
#include "rpc_api/rpc_api.hpp"
#include "telemetry/capture.hpp"
#include "transfer_manager/support.hpp"

namespace {

using namespace tmsupport;
using nlohmann::json;
using namespace std::chrono_literals;

using rpctest::error;

class DaemonMethods : public ::testing::Test {
protected:
    // The daemon answers the peer checks as scripted, in order, then normally (only the local host
    // is reachable); the other methods as `replies` scripts them ({method: [...]}).
    // `more` adds members to the scenario beside its replies (the daemon's gates).
    void start(const json& peer_replies = json::array(), json replies = json::object(), json more = json::object()) {
        replies["IsPeerReachable"] = peer_replies;
        more["replies"] = replies;
        write_file(home_.path() / "scenario.json", more.dump());
        scenario_.emplace("TRANSFERD_SCENARIO", (home_.path() / "scenario.json").string());
        journal_.emplace("TRANSFERD_JOURNAL", (home_.path() / "journal.jsonl").string());
        app_.emplace();
        rpc_api::RpcServerConfig config;
        config.port = 0;
        config.authenticate_time_limit = 700ms;
        run(rpc_api::JsonRpcServer::run(app_->app().strong(), config));
        auto server = rpc_api::JsonRpcServer::global(app_->app());
        ASSERT_TRUE(server->port().has_value());
        port_ = *server->port();
        auto store = user_settings::UserSettingsStore::global(app_->app());
        auto entry = user_settings::validate_trusted_host_entry("127.0.0.1");
        ASSERT_TRUE(entry.has_value());
        ASSERT_TRUE(run(store->add_trusted_host(*entry)).has_value());
    }
    // The peer check behind `authenticate` does not wait for the channel to the daemon: the method's
    // own limit covers connecting too, so a check made before the program has connected (a loaded
    // machine) can end before it reaches the daemon. A call that waits for the channel, once the
    // daemon has answered it, leaves the program connected.
    void connect_daemon() {
        auto answered = run(transferd::transferd_client(app_->app()).stop_transfer(transferd::stop_request("no-such-transfer")));
        ASSERT_TRUE(answered.has_value()) << answered.error().code << " " << answered.error().message;
    }
    // Kills the daemon and waits until its process is gone (reaped by the program, which has then
    // also seen it exit).
    void kill_daemon() {
        const auto pid = transferd::TransferD::global(app_->app())->pid();
        ASSERT_TRUE(pid.has_value());
        app_->kill_daemon();
        ASSERT_TRUE(testutil::eventually([&] { return ::kill(*pid, 0) != 0 && errno == ESRCH; }));
    }
    void TearDown() override {
        if (app_) {
            rpc_api::JsonRpcServer::global(app_->app())->stop();
            app_->stop();
        }
    }
    json rpc(const std::string& method, const std::string& params, std::optional<std::string> origin = std::nullopt) {
        std::string body = R"({"jsonrpc":"2.0","id":1,"method":")" + method + "\"";
        if (!params.empty()) body += ",\"params\":" + params;
        body += "}";
        return json::parse(rpctest::post(port_, body, std::move(origin)).body);
    }
    // The peer-check requests the daemon received, as raw bytes.
    std::vector<std::string> peer_requests() const {
        std::vector<std::string> out;
        for (const auto& j : testutil::journal_entries(home_.path() / "journal.jsonl")) {
            if (j["method"] != "IsPeerReachable") continue;
            std::string hex = j["hex"], bytes;
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            out.push_back(bytes);
        }
        return out;
    }

    Home home_;
    std::optional<EnvGuard> scenario_, journal_;
    std::optional<App> app_;
    std::uint16_t port_ = 0;
};

const std::string kLocalSpec =
    R"({"remote_host":"localhost","remote_user":"alice","remote_password":"hunter2-secret","token":"token-secret-value","direction":"send","paths":[]})";

TEST_F(DaemonMethods, AuthenticateAnswersTheDaemonsVerdict) {
    start(json::array({{{"default", true}},
                       {{"status", {{"code", 14}, {"message", "daemon says no"}}}},
                       {{"reachable", false}, {"error", {{"code", 7}, {"description", "bad password for alice"}}}},
                       {{"never_answer", true}}}));
    connect_daemon();
    telemetry::LogCapture log(telemetry::Level::Trace);

    EXPECT_EQ(rpc("authenticate", R"({"transfer_spec":)" + kLocalSpec + "}")["result"], json::object());
    EXPECT_EQ(rpc("authenticate", R"({"transferSpec":)" + kLocalSpec + "}")["error"], error(-32603, "Authentication request failed"));
    EXPECT_EQ(rpc("authenticate", "[" + kLocalSpec + "]")["error"], error(-32603, "Authentication failed"));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(rpc("authenticate", "[" + kLocalSpec + "]")["error"], error(-32603, "Authentication request timed out"));
    EXPECT_LT(std::chrono::steady_clock::now() - before, testutil::kPatience);  // the daemon never answers
    // Scripted replies used up: the daemon's own verdict.
    EXPECT_EQ(rpc("authenticate", "[" + kLocalSpec + "]")["result"], json::object());
    auto elsewhere = json::parse(kLocalSpec);
    elsewhere["remote_host"] = "elsewhere.example";
    EXPECT_EQ(rpc("authenticate", "[" + elsewhere.dump() + "]")["error"], error(-32603, "Authentication failed"));

    // The daemon gets the secrets; the log never does.
    auto requests = peer_requests();
    ASSERT_GE(requests.size(), 5u);
    EXPECT_NE(requests[0].find("hunter2-secret"), std::string::npos);
    EXPECT_NE(requests[0].find("token-secret-value"), std::string::npos);
    bool host_logged = false;
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("hunter2-secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("token-secret-value"), std::string::npos) << line;
        EXPECT_EQ(line.find("bad password"), std::string::npos) << line;
        host_logged = host_logged || (line.find("authenticate") != std::string::npos && line.find("remote_user") != std::string::npos);
    }
    EXPECT_TRUE(host_logged);

    for (const std::string bad : {"", "[]", "{}", R"({"transfer_spec":1})", R"({"transfer_spec":{},"transferSpec":{}})"})
        EXPECT_EQ(rpc("authenticate", bad)["error"]["code"], -32602) << bad;
    EXPECT_EQ(rpc("authenticate", "[" + kLocalSpec + "]", "https://untrusted.example")["error"]["code"], -32001);

    // No daemon any more: the call fails.
    kill_daemon();
    EXPECT_EQ(rpc("authenticate", "[" + kLocalSpec + "]")["error"], error(-32603, "Authentication request failed"));
}

TEST(AuthenticateLimit, TwentySecondsByDefault) { EXPECT_EQ(rpc_api::RpcServerConfig{}.authenticate_time_limit, 20s); }

TEST_F(DaemonMethods, TransferMonitorOfAKnownAndAnUnknownTransfer) {
    start();
    auto& platform = app_->platform();
    const auto file = home_.local() / "a.bin";
    make_file(file, 1000, 1);
    auto t = add(*app_, upload(file));
    ASSERT_FALSE(t.id.empty());

    EXPECT_EQ(rpc("show_transfer_monitor", R"(["nope"])", "https://untrusted.example")["error"]["code"], -32001);
    platform.hide_main_window();  // the consent question showed it
    // The upload's own progress events keep arriving; only the monitor event counts.
    const auto monitor_events = [&] {
        std::size_t n = 0;
        for (const auto& e : platform.emitted_events()) n += e.name == "zelmora-orvane://show-transfer-monitor";
        return n;
    };
    for (const std::string bad : {R"({"transfer_id":"nope"})", R"({"transferId":"nope"})", R"(["nope"])"}) {
        EXPECT_EQ(rpc("show_transfer_monitor", bad)["error"], error(-32000, "Transfer not found: nope")) << bad;
    }
    for (const std::string bad : {"", "[]", "{}", R"({"transfer_id":1})"}) EXPECT_EQ(rpc("show_transfer_monitor", bad)["error"]["code"], -32602) << bad;
    EXPECT_FALSE(platform.main_window_visible());
    EXPECT_EQ(monitor_events(), 0u);

    bool visible_at_event = true;
    platform.on_frontend_event([&](const core::AppEvent& e) {
        if (e.name == "zelmora-orvane://show-transfer-monitor") visible_at_event = platform.main_window_visible();
    });
    EXPECT_EQ(rpc("show_transfer_monitor", R"({"transferId":")" + t.id + "\"}")["result"], nullptr);
    EXPECT_TRUE(platform.main_window_visible());
    EXPECT_FALSE(visible_at_event);
    std::vector<core::AppEvent> sent;
    for (const auto& e : platform.emitted_events())
        if (e.name == "zelmora-orvane://show-transfer-monitor") sent.push_back(e);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload->dump(), json({{"transfer_id", t.id}}).dump());
}

// A page starts an upload and removes it while the daemon still holds its answer to the start. The
// removal answers at once and wins: the daemon stops the upload once it has taken it, the page is
// told of nothing after the removal, and the transfer is not there after a restart.
TEST_F(DaemonMethods, ARemovalWinsOverAPagesStartTheDaemonStillHolds) {
    const auto release = home_.path() / "answer-now";
    start(json::array(), {{"StartTransfer", json::array({{{"default", true}, {"until_file", release.string()}}})}});
    auto store = user_settings::UserSettingsStore::global(app_->app());
    ASSERT_TRUE(run(store->add_trusted_host(*user_settings::validate_trusted_host_entry("site.example"))).has_value());
    const std::string discovery = read_file(rpc_api::JsonRpcServer::global(app_->app())->discovery_file());
    const std::string run_id = discovery.substr(discovery.find('\n') + 1);
    const auto page_start = [&](const fs::path& file, std::optional<std::uint64_t> rate) {
        json spec{{"direction", "send"},
                  {"paths", json::array({{{"source", file.string()}, {"destination", "in/" + file.filename().string()}}})},
                  {"remote_host", "localhost"},
                  {"remote_user", "user"},
                  {"remote_password", "hunter2-secret"}};
        if (rate) spec["target_rate_kbps"] = *rate;
        json params{spec, {{"authorization_id", run_id}, {"allow_dialogs", false}}, "app"};
        auto started = rpc("start_transfer", params.dump(), "https://site.example");
        EXPECT_TRUE(started.contains("result")) << started.dump();
        return started["result"].value("uuid", std::string());
    };
    rpctest::WsClient ws(port_, "https://site.example");
    ws.send(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "subscribe_transfer_activity"}, {"params", {"app"}}}.dump());
    ASSERT_TRUE(json::parse(ws.recv().value_or("{}")).contains("result"));

    // Paced so that an upload the daemon went on with would still be running long after.
    const auto file = home_.local() / "held.bin";
    make_file(file, 512 * 1024, 3);
    const std::string id = page_start(file, 800);
    ASSERT_FALSE(id.empty());
    const auto starts = [&] {
        std::size_t n = 0;
        for (const auto& j : testutil::journal_entries(home_.path() / "journal.jsonl")) n += j["method"] == "StartTransfer";
        return n;
    };
    ASSERT_TRUE(testutil::eventually([&] { return starts() == 1; }));
    EXPECT_EQ(rpc("remove_transfer", json::array({id}).dump(), "https://site.example")["result"], nullptr);
    write_file(release, "\n");

    // The daemon's run of it ends stopped, with the remote file short of the whole and closed.
    std::optional<DaemonRunEnd> end;
    ASSERT_TRUE(testutil::eventually([&] { return (end = daemon_run_end(*app_, id)).has_value(); }));
    EXPECT_EQ(end->status, TransferStatus::Cancelled) << te::status_text(end->status);
    const auto remote = home_.remote() / "in" / "held.bin";
    std::error_code ec;
    const auto size = fs::exists(remote) ? fs::file_size(remote, ec) : 0;
    EXPECT_LT(size, 512u * 1024u);
    EXPECT_EQ(size, end->bytes_written);

    // A later upload of the same page runs to its end: up to then the page heard nothing of the
    // removed one after its removal.
    const auto after = home_.local() / "after.bin";
    make_file(after, 1000, 4);
    const std::string later = page_start(after, std::nullopt);
    bool removed = false;
    std::string status;
    while (status != "completed") {
        auto m = ws.recv(30s);
        ASSERT_TRUE(m.has_value()) << "no notification after " << status;
        const json result = json::parse(*m)["params"]["result"];
        if (result["type"] == "transferRemoved") {
            EXPECT_FALSE(removed);
            EXPECT_EQ(result["data"]["uuid"], id);
            removed = true;
            continue;
        }
        const json& t = result["data"]["transfers"][0];
        if (t["uuid"] == later) status = t.value("status", "");
        else EXPECT_FALSE(removed) << "told of " << t.dump() << " after its removal";
    }
    EXPECT_TRUE(removed);

    // The program exits normally and starts again: the removed upload is not there.
    rpc_api::JsonRpcServer::global(app_->app())->stop();
    app_->stop();
    app_.reset();
    App again;
    EXPECT_EQ(again.rows().count(id), 0u);
    EXPECT_EQ(again.rows().count(later), 1u);
    EXPECT_FALSE(again.manager().get_transfer(id).has_value());
}

// A page's upload under an identifier is removed and the page at once starts another file under it:
// the newer start waits until the daemon has ended the removed run, and the newer transfer keeps
// its own record (title, bytes, file), never refused, also after a restart. Cases: the removed start
// is still held by the daemon (its answer comes after the newer start's, and the busy daemon
// answers monitors only later), or the removed upload is running (its stopped run ends only later).
TEST_F(DaemonMethods, ANewerStartUnderARemovedTransfersIdentifierWaitsForItsRunToEnd) {
    const auto gate = [&](const std::string& name) { return (home_.path() / name).string(); };
    start(json::array(), {{"StartTransfer", json::array({{{"default", true}, {"until_file", gate("answer")}}})}},
          {{"monitor_gate", gate("monitors")}, {"stop_gate", gate("stops")}});
    // Both gates open; a case closes its own for a while.
    write_file(gate("monitors"), "\n");
    write_file(gate("stops"), "\n");
    auto store = user_settings::UserSettingsStore::global(app_->app());
    ASSERT_TRUE(run(store->add_trusted_host(*user_settings::validate_trusted_host_entry("site.example"))).has_value());
    const std::string discovery = read_file(rpc_api::JsonRpcServer::global(app_->app())->discovery_file());
    const std::string run_id = discovery.substr(discovery.find('\n') + 1);
    telemetry::LogCapture log(telemetry::Level::Info);
    const auto logged = [&](std::string_view text, const std::string& id) {
        for (const auto& line : log.lines())
            if (line.find(text) != std::string::npos && line.find(id) != std::string::npos) return true;
        return false;
    };
    const auto page_start = [&](const std::string& id, const std::string& title, const fs::path& file, std::uint64_t rate) {
        json spec{{"direction", "send"},
                  {"title", title},
                  {"tags", {{"orvane", {{"xfer_id", id}}}}},
                  {"paths", json::array({{{"source", file.string()}, {"destination", "in/" + file.filename().string()}}})},
                  {"remote_host", "localhost"},
                  {"remote_user", "user"},
                  {"remote_password", "hunter2-secret"}};
        if (rate != 0) spec["target_rate_kbps"] = rate;
        json params{spec, {{"authorization_id", run_id}, {"allow_dialogs", false}}, "app"};
        auto started = rpc("start_transfer", params.dump(), "https://site.example");
        EXPECT_EQ(started["result"].value("uuid", std::string()), id) << started.dump();
    };
    const auto starts = [&] {
        std::size_t n = 0;
        for (const auto& j : testutil::journal_entries(home_.path() / "journal.jsonl")) n += j["method"] == "StartTransfer";
        return n;
    };
    const auto told_failed = [&](const std::string& id) {
        const auto told = app_->told_statuses(id);
        return std::find(told.begin(), told.end(), "failed") != told.end();
    };

    struct Case {
        std::string name;
        std::string id;
        bool held;  // the removed start is held by the daemon; else the removed upload runs
        std::string gate;  // closed from before the removal until the newer start waits (or went out)
    };
    const Case cases[] = {
        {"held", "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e01", true, "monitors"},
        {"running", "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e02", false, "stops"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Paced so that a removed upload the daemon went on with would still be running long after.
        const auto removed_file = home_.local() / ("removed-" + c.name + ".bin");
        make_file(removed_file, 512 * 1024, 3);
        page_start(c.id, "removed upload", removed_file, 800);
        if (c.held) ASSERT_TRUE(testutil::eventually([&] { return starts() == 1; }));
        else app_->wait_status(c.id, TransferStatus::Running);
        fs::remove(gate(c.gate));
        EXPECT_EQ(rpc("remove_transfer", json::array({c.id}).dump(), "https://site.example")["result"], nullptr);

        const auto newer_file = home_.local() / ("newer-" + c.name + ".bin");
        make_file(newer_file, 1000, 4);
        page_start(c.id, "newer upload", newer_file, 0);
        const auto newer_remote = home_.remote() / "in" / newer_file.filename();
        // The newer start waits; sent at once, it would have reached the daemon (and, held case, run to its end).
        ASSERT_TRUE(testutil::eventually([&] {
            return logged("Waiting for transferd to end the earlier transfer", c.id) ||
                   (c.held ? fs::exists(newer_remote) && fs::file_size(newer_remote) == 1000 : told_failed(c.id));
        }));
        if (c.held) {
            // The daemon answers the removed start now: it takes it, and the program stops it there.
            write_file(gate("answer"), "\n");
            ASSERT_TRUE(testutil::eventually([&] { return logged("removed while transferd was starting it", c.id); }));
        }
        write_file(gate(c.gate), "\n");

        const auto newer = app_->wait_status(c.id, TransferStatus::Completed);
        const json view = rpc("get_transfer", json::array({c.id}).dump(), "https://site.example")["result"];
        EXPECT_EQ(view["status"], "completed") << view.dump();
        EXPECT_EQ(view["title"], "newer upload") << view.dump();
        EXPECT_EQ(view["bytes_expected"], 1000);
        EXPECT_EQ(view["bytes_written"], 1000);
        EXPECT_NE(view["current_file"].get<std::string>().find(newer_file.filename().string()), std::string::npos) << view.dump();
        EXPECT_EQ(newer.bytes_written, 1000);
        EXPECT_EQ(read_file(newer_remote).size(), 1000u);
        const auto removed_remote = home_.remote() / "in" / removed_file.filename();
        EXPECT_LT(fs::exists(removed_remote) ? fs::file_size(removed_remote) : 0, 512u * 1024u);
        EXPECT_FALSE(told_failed(c.id)) << testing::PrintToString(app_->told_statuses(c.id));
    }
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("Transfer already exists"), std::string::npos) << line;

    // After a restart the newer transfers are there, as their own runs left them.
    rpc_api::JsonRpcServer::global(app_->app())->stop();
    app_->stop();
    app_.reset();
    App again;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = again.manager().get_transfer(c.id);
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(t->status, TransferStatus::Completed);
        EXPECT_EQ(t->input_spec.title.value_or(""), "newer upload");
        EXPECT_EQ(t->bytes_expected, 1000);
        EXPECT_EQ(t->bytes_written, 1000);
        EXPECT_NE(t->current_file.find("newer-" + c.name), std::string::npos) << t->current_file;
    }
}

}  // namespace
