// The information, window, branding and discovery methods over HTTP on 127.0.0.1 against the real
// server: installation info, deep-link sessions, the SSH port test, the window routes, branding
// themes in the user settings and the OpenRPC document with its agreement with the method table.
#include "fixture.hpp"

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "rpc_api/areas.hpp"
#include "rpc_api/info_api.hpp"

namespace {

using namespace rpctest;
using nlohmann::json;

// Calls that pass no origin reach guarded methods here because SetUp trusts 127.0.0.1. Tests of a
// refusal pass an origin nobody trusted and expect -32001.
class Info : public ServerFixture {
protected:
    void SetUp() override {
        // start() turns the default port into 0, so the system picks a free one and tests can run
        // side by side. It answers 0 when the server has no port, and the fatal check in SetUp
        // then keeps the test body from running.
        port_ = start();
        ASSERT_NE(port_, 0);
        trust("127.0.0.1");
    }
    // Returns the whole reply, so a test picks "result" or "error" itself. The params text goes
    // into the request as raw JSON, and an empty string leaves the member out. A reply that is not
    // JSON makes parse throw.
    json rpc(const std::string& method, const std::string& params, std::optional<std::string> origin = std::nullopt) {
        return parse(call(port_, method, params, std::move(origin)));
    }
    // The events sent since the mark.
    std::vector<core::AppEvent> events_since(std::size_t mark) const {
        // Works on its own copy of the list. The mark is clamped to the size because an iterator
        // past the end would be undefined: a mark of 5 with 3 events left gives an empty vector.
        auto all = platform_->emitted_events();
        return std::vector<core::AppEvent>(all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end());
    }
    std::uint16_t port_ = 0;
};

// A listening socket on a free loopback port, closed at the end.
class Listener {
public:
    // The port stays 0 in the zeroed address, so bind picks a free one and getsockname reads it
    // back. Nothing ever accepts: the kernel completes connections from the backlog, which is
    // enough for a port test. The checks are EXPECT because gtest's fatal assertions cannot be
    // used in a constructor.
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { close(); }
    // Can be called early and again from the destructor. Resetting fd_ keeps the second call from
    // closing a descriptor number that something else in the process may have been given since.
    // port_ survives, so a test can still name the port after closing it.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// ── get_info, verify_session ──

class InfoValues : public Info {
protected:
    // Runs after the base constructor and before SetUp, so the platform and application are
    // swapped while no server exists yet, and start() then serves the new ones. The steps repeat
    // the base's order: platform, application, settings store, user settings store. The runtime
    // made by the base is kept.
    InfoValues() {
        desktop::HeadlessOptions o;
        o.app_version = core::AppVersion{2, 10, 3};
        o.commit = "0123456789ab";
        o.build_number = "4711";
        platform_ = std::make_shared<desktop::HeadlessPlatform>(o);
        app_ = core::AppState::create(platform_, nullptr);
        settings::SettingsStore::start(app_);
        user_settings::UserSettingsStore::install(app_, user_settings::UserSettings{}, {});
    }
};

TEST_F(InfoValues, GetInfoAnswersTheBuildValuesWhateverTheParameters) {
    // The empty string sends no params member at all; the others send an empty array, a filled
    // array and an object the method has no use for.
    for (const std::string params : {"", "[]", "[1,2]", R"({"x":1})"}) {
        const std::string body = call(port_, "get_info", params, "https://any.example");
        // Searches the raw body because parsing would lose the order in which version, revision
        // and build were written. The version text is joined from the three numbers 2, 10 and 3.
        EXPECT_NE(body.find(R"("result":{"version":"2.10.3","revision":"0123456789ab","build":"4711"})"), std::string::npos)
            << params << ": " << body;
    }
}

TEST_F(Info, VerifySessionLooksUpTheRecordedPairsExactly) {
    EXPECT_EQ(rpc("verify_session", R"(["a","s1"])")["result"], false);
    server()->add_session("a", "s1");  // what the deep-link listener records
    server()->add_session("a", "s2");
    struct Case {
        std::string params;
        json answer;
    };
    // One app may hold several sessions, and parameters may come by position or under snake case
    // or camel case names. Both halves of the pair are case-sensitive, and empty strings are an
    // ordinary miss answered with false, not an error.
    const std::vector<Case> cases = {
        {R"(["a","s1"])", true},
        {R"(["a","s2"])", true},
        {R"({"app_id":"a","session_id":"s1"})", true},
        {R"({"appId":"a","sessionId":"s1"})", true},
        {R"(["a","S1"])", false},
        {R"(["A","s1"])", false},
        {R"(["b","s1"])", false},
        {R"(["",""])", false},
    };
    for (const auto& c : cases) {
        auto r = rpc("verify_session", c.params, "https://any.example");  // open to every caller
        EXPECT_EQ(r["result"], c.answer) << c.params << ": " << r.dump();
    }
    EXPECT_EQ(rpc("verify_session", R"(["a","s1"])")["result"], true);  // nothing is consumed
    // In order: both spellings of one field count as a duplicate, a missing session, an array that
    // is too short, and a number where a string belongs. These are invalid parameters, unlike an
    // unknown pair, which answers false.
    for (const std::string bad : {R"({"app_id":"a","appId":"a","session_id":"s1"})", R"({"app_id":"a"})", R"(["a"])", R"([1,"s1"])"})
        EXPECT_EQ(rpc("verify_session", bad)["error"]["code"], -32602) << bad;
}

// ── test_ssh_ports ──

TEST_F(Info, PortTestOpenClosedZeroTimeoutAndBadPorts) {
    Listener open;
    // Bound while the first listener still holds its port, so the two numbers differ. Closing it
    // leaves a port known to have no listener, where a connection is refused.
    Listener closed;
    closed.close();
    // Builds the form with named fields. The extra text lands right after the port number, so it
    // must bring its own leading comma.
    const auto req = [](std::uint16_t port, std::string extra = "") {
        return R"({"request":{"remote_host":"127.0.0.1","ssh_port":)" + std::to_string(port) + extra + "}}";
    };
    EXPECT_EQ(rpc("test_ssh_ports", req(open.port()))["result"], json::object());
    // The same request by position: the outer array is the parameter list, the inner one holds
    // host, port and a time-out of 1 second.
    EXPECT_EQ(rpc("test_ssh_ports", "[[\"127.0.0.1\"," + std::to_string(open.port()) + ",1]]")["result"], json::object());
    // A time-out past what a duration holds saturates instead of wrapping to nothing.
    EXPECT_EQ(rpc("test_ssh_ports", req(open.port(), R"(,"timeout_sec":18446744073709551615)"))["result"], json::object());

    EXPECT_EQ(rpc("test_ssh_ports", req(closed.port()))["error"], error(-32603, "SSH port test failed"));
    // The port is the open one, so the failure comes from the zero time-out alone. The caller gets
    // the same error as for a refused connection.
    EXPECT_EQ(rpc("test_ssh_ports", req(open.port(), R"(,"timeout_sec":0)"))["error"], error(-32603, "SSH port test failed"));
    // 70000 is above the 16-bit limit of 65535 and -1 is below zero; the other two lack the host
    // and the whole request. All fail while the parameters are read, hence -32602 and not the
    // -32603 of a failed connection.
    for (const std::string bad : {R"({"request":{"remote_host":"127.0.0.1","ssh_port":70000}})",
                                  R"({"request":{"remote_host":"127.0.0.1","ssh_port":-1}})", R"({"request":{"ssh_port":22}})", "[]"})
        EXPECT_EQ(rpc("test_ssh_ports", bad)["error"]["code"], -32602) << bad;
    // Guarded like every method that reaches out from this machine.
    EXPECT_EQ(rpc("test_ssh_ports", req(open.port()), "https://untrusted.example")["error"]["code"], -32001);
}

TEST(PortTestRequest, DefaultsAndSaturation) {
    auto p = rpc_api::decode_params<rpc_api::TestSshPortsParams>(std::string(R"({"request":{"remote_host":"h"}})"));
    ASSERT_TRUE(p.has_value());
    // Only the host was given, so this port and the 3 seconds below are the decoder's defaults.
    EXPECT_EQ(p->request.ssh_port, 33001);
    EXPECT_EQ(p->request.timeout_sec, 3u);
    EXPECT_EQ(rpc_api::port_test_timeout(3), std::chrono::seconds(3));
    EXPECT_EQ(rpc_api::port_test_timeout(0), std::chrono::nanoseconds(0));
    EXPECT_EQ(rpc_api::port_test_timeout(UINT64_MAX), std::chrono::nanoseconds::max());
    // A signed 64-bit count of nanoseconds ends at 9223372036854775807, which is 9223372036 whole
    // seconds and a fraction. That whole number of seconds already saturates, although it would
    // still fit; one second less is the largest value converted exactly.
    EXPECT_EQ(rpc_api::port_test_timeout(9223372036), std::chrono::nanoseconds::max());
    EXPECT_EQ(rpc_api::port_test_timeout(9223372035), std::chrono::seconds(9223372035));
}

// ── window methods ──

TEST_F(Info, WindowMethodsSendTheRouteThenShowTheWindow) {
    // The window's state when each event went out: the event comes first.
    std::vector<bool> visible_at_event;
    platform_->on_frontend_event([&](const core::AppEvent&) { visible_at_event.push_back(platform_->main_window_visible()); });
    struct Case {
        std::string method;
        std::string params;
        std::string route;
    };
    // No tab, a null tab and "general" share the plain settings route, while "proxies" leads to a
    // route named network. A tab may also be written as an object with the name as key and null as
    // value, and unknown members are ignored. The last two methods disregard their parameters.
    const std::vector<Case> cases = {
        {"open_preferences", "", "/settings"},
        {"open_preferences", "[]", "/settings"},
        {"open_preferences", "{}", "/settings"},
        {"open_preferences", R"({"tab":null})", "/settings"},
        {"open_preferences", R"({"tab":"general"})", "/settings"},
        {"open_preferences", R"({"tab":"proxies"})", "/settings/network"},
        {"open_preferences", R"(["transfers"])", "/settings/transfers"},
        {"open_preferences", R"({"tab":"security","other":1})", "/settings/security"},
        {"open_preferences", R"({"tab":{"security":null}})", "/settings/security"},
        {"show_about", R"({"x":1})", "/about"},
        {"show_transfer_manager", "[1]", "/"},
    };
    for (const auto& c : cases) {
        // The previous case left the window visible, so it is hidden again; otherwise the
        // visibility check at the end of the loop would prove nothing. The mark is taken
        // afterwards, so what is counted belongs to this call.
        platform_->hide_main_window();
        const auto mark = platform_->emitted_events().size();
        visible_at_event.clear();
        // Open to every caller.
        auto r = rpc(c.method, c.params, "https://any.example");
        EXPECT_EQ(r["result"], nullptr) << c.method << " " << c.params << ": " << r.dump();
        auto sent = events_since(mark);
        // Fatal, because the lines below read sent[0].
        ASSERT_EQ(sent.size(), 1u) << c.method << " " << c.params;
        EXPECT_EQ(sent[0].name, "zelmora-orvane://update-route");
        EXPECT_EQ(sent[0].payload->dump(), json({{"route", c.route}}).dump()) << c.params;
        // One entry that is false shows both that a single event went out and that the window was
        // still hidden at that moment.
        EXPECT_EQ(visible_at_event, std::vector<bool>{false});
        EXPECT_TRUE(platform_->main_window_visible()) << c.method;
    }
    platform_->hide_main_window();
    const auto mark = platform_->emitted_events().size();
    // Tab names are case-sensitive, "network" is part of a route and no tab name, a number is no
    // tab, and a repeated member is refused. With the window hidden and a fresh mark, the checks
    // below show that a refused call neither sends a route nor shows the window.
    for (const std::string bad : {R"({"tab":"Security"})", R"({"tab":"network"})", R"({"tab":1})", R"({"tab":"general","tab":"general"})"}) {
        auto r = rpc("open_preferences", bad);
        EXPECT_EQ(r["error"]["code"], -32602) << bad << r.dump();
    }
    auto r = rpc("open_preferences", R"({"tab":"Security"})");
    EXPECT_NE(r["error"]["data"].get<std::string>().find("unknown variant `Security`, expected one of `general`, `transfers`, `proxies`, `security`"),
              std::string::npos)
        << r.dump();
    EXPECT_TRUE(events_since(mark).empty());
    EXPECT_FALSE(platform_->main_window_visible());
}

// ── update_branding ──

class Branding : public Info {
protected:
    // Looked up on each call and not kept, since a test may install another store in the
    // application.
    std::shared_ptr<user_settings::UserSettingsStore> store() { return user_settings::UserSettingsStore::global(*app_); }
    std::size_t settings_events_since(std::size_t mark) const {
        std::size_t n = 0;
        for (const auto& e : events_since(mark)) n += e.name == "zelmora-orvane://settings-updated";
        return n;
    }
    // The theme is inserted as raw JSON, so a string theme must bring its own quotes. The id and
    // name are not escaped and must hold no quotes or backslashes.
    json branding(const std::string& id, const std::string& name, const std::string& theme) {
        return rpc("update_branding", R"({"branding":{"id":")" + id + R"(","name":")" + name + R"(","theme":)" + theme + "}}");
    }
    // The branding group as written to the settings file.
    json on_disk() {
        // Opens the file anew each time, so the result can be polled. Parsing throws if the file
        // is missing or is not complete JSON.
        std::ifstream in(platform_->settings_file_path());
        auto v = json::parse(in);
        return v["settings"]["branding"];
    }
};

TEST_F(Branding, AddedReplacedAndAppendedInPlace) {
    auto mark = platform_->emitted_events().size();
    EXPECT_EQ(branding("t1", "One", R"({"b":1,"a":2})")["result"], nullptr);
    auto b = store()->branding();
    ASSERT_EQ(b.themes.size(), 1u);
    EXPECT_EQ(b.active, "t1");
    // The theme is kept as JSON text with its members sorted: {"b":1,"a":2} went in and
    // {"a":2,"b":1} is stored.
    EXPECT_EQ(b.themes[0].theme, R"({"a":2,"b":1})");
    EXPECT_EQ(settings_events_since(mark), 1u);

    // Ids are compared with their case, so T1 is a second theme. The next call adds t2 by position
    // with a null theme, and the third reuses t1, which replaces that entry in its first place
    // instead of moving it to the end.
    EXPECT_EQ(branding("T1", "Other case", R"("dark")")["result"], nullptr);
    EXPECT_EQ(rpc("update_branding", R"([["t2","Two",null]])")["result"], nullptr);
    EXPECT_EQ(branding("t1", "One again", "[1]")["result"], nullptr);
    b = store()->branding();
    ASSERT_EQ(b.themes.size(), 3u);
    EXPECT_EQ(b.themes[0], (user_settings::Branding{"t1", "One again", "[1]"}));
    EXPECT_EQ(b.themes[1], (user_settings::Branding{"T1", "Other case", R"("dark")"}));
    EXPECT_EQ(b.themes[2], (user_settings::Branding{"t2", "Two", "null"}));
    EXPECT_EQ(b.active, "t1");
    EXPECT_TRUE(eventually([&] { return on_disk()["themes"].size() == 3; }));
    EXPECT_EQ(on_disk()["active"], "t1");
    // Four successful calls make four events; the replacement of t1 counts like an addition.
    EXPECT_EQ(settings_events_since(mark), 4u);

    auto missing = rpc("update_branding", R"({"branding":{"id":"x","name":"n"}})");
    EXPECT_EQ(missing["error"]["code"], -32602);
    // rfind from position 0 that answers 0 is a prefix test, which leaves the column number open.
    // A missing theme is an error, whereas the explicit null sent above was stored as the text
    // null.
    EXPECT_EQ(missing["error"]["data"].get<std::string>().rfind("missing field `theme` at line 1 column ", 0), 0u) << missing.dump();
    EXPECT_EQ(rpc("update_branding", R"([["x","n"]])")["error"]["data"].get<std::string>().rfind(
                  "invalid length 2, expected struct UpdateBrandingRequest with 3 elements", 0),
              0u);
    EXPECT_EQ(rpc("update_branding", R"({"branding":{"id":"x","name":"n","theme":1}})", "https://untrusted.example")["error"]["code"], -32001);
    // Still three, so none of the refused calls added the theme "x".
    EXPECT_EQ(store()->branding().themes.size(), 3u);
}

TEST_F(Branding, FlagOffChangesNothing) {
    // An administrator who enforces the active theme takes the change away.
    user_settings::Enforcement enforcement;
    enforcement.admin_path_given = true;
    enforcement.enforced.branding = user_settings::admin::BrandingSettings{std::string("corporate"), std::nullopt};
    user_settings::UserSettings initial;
    // The enforcement is applied to the settings before they are installed, which is what clears
    // can_change_branding. The server already runs from SetUp, so the fatal check below confirms
    // that the new store is the one now found.
    user_settings::enforce(initial, enforcement);
    user_settings::UserSettingsStore::install(app_, initial, enforcement);
    ASSERT_FALSE(store()->branding().can_change_branding);
    const auto before = store()->branding();
    const auto mark = platform_->emitted_events().size();
    // The caller is answered as if the change had succeeded; that it was ignored shows in the
    // unchanged store and the absent event.
    EXPECT_EQ(branding("t1", "One", "{}")["result"], nullptr);
    EXPECT_EQ(store()->branding(), before);
    EXPECT_EQ(settings_events_since(mark), 0u);
}

TEST_F(Branding, FailedSaveAnswersInternalErrorWithoutEventButKeepsTheTheme) {
    const auto path = platform_->settings_file_path();
    // The file has to go first, because a directory cannot be created where a file stands. The
    // child directory keeps the new one from being empty, so a rename over it fails.
    fs::remove(path);
    fs::create_directories(path / "occupied");  // the settings file cannot be replaced
    const auto mark = platform_->emitted_events().size();
    auto r = branding("t1", "One", "{}");
    EXPECT_EQ(r["error"], error(-32603, "Failed to update branding settings.")) << r.dump();
    EXPECT_EQ(settings_events_since(mark), 0u);
    // The change is made in memory and not rolled back when the save fails, so the running
    // application uses a theme the file does not hold.
    ASSERT_EQ(store()->branding().themes.size(), 1u);
    EXPECT_EQ(store()->branding().active, "t1");
}

// Thirty pages each saving a megabyte theme at once (so the settings grow to thirty megabytes): all
// are answered, the file ends with every theme, and guarded calls made meanwhile keep passing the
// trusted-host check. How long such a call waits is the settings-writes benchmark's figure: a bound on
// the clock here would fail a loaded machine, not the code.
TEST_F(Branding, LargeThemesSavedAtOnceHoldUpNoGuardedCall) {
    platform_->keep_events(1);
    constexpr int kPages = 30;
    // 1048576 letters plus the two quotes that dump() adds, so it can be pasted in as a JSON
    // string.
    const std::string theme = json(std::string(std::size_t{1} << 20, 'x')).dump();
    std::atomic<int> answered{0};
    // Sized before the threads start: each thread writes its own element, so no lock is needed and
    // the vector never reallocates under them.
    std::vector<json> answers(kPages);
    std::vector<std::thread> pages;
    for (int i = 0; i < kPages; ++i)
        pages.emplace_back([&, i] {
            answers[static_cast<std::size_t>(i)] = branding("big-" + std::to_string(i), "Big", theme);
            ++answered;
        });
    // A folder no page was given: the call passes the host filter, then its body refuses the path.
    const std::string listing = json{{"request", {{"path", (home_.path() / "unlisted").string()}}}, {"app_id", kApp}}.dump();
    std::chrono::steady_clock::duration longest{};
    int guarded = 0;
    // The body runs before the condition is tested, so at least one guarded call is made even if
    // all pages are answered at once.
    do {
        const auto start = std::chrono::steady_clock::now();
        json r = rpc("read_directory", listing);
        longest = std::max(longest, std::chrono::steady_clock::now() - start);
        ++guarded;
        EXPECT_TRUE(r.contains("error")) << r.dump().substr(0, 200);
        // -32001 is the answer to an untrusted caller; any other error means the call got past
        // that check.
        EXPECT_NE(r["error"]["code"], -32001);
        // Paced, so the probes themselves do not crowd the server's workers.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (answered.load() < kPages);
    // The counter ends the loop, but the threads must be joined before their answers are read and
    // before the vector of threads is destroyed.
    for (auto& t : pages) t.join();
    // A reply without a result compares as "missing" and fails, so an error is not mistaken for
    // the null of success. The message is cut to 200 characters.
    for (const auto& a : answers) EXPECT_EQ(a.value("result", json("missing")), nullptr) << a.dump().substr(0, 200);
    EXPECT_GT(guarded, 0);
    RecordProperty("guarded_calls", guarded);
    RecordProperty("longest_guarded_call_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
    // The ids big-0 to big-29 all differ, so each call appends. Fewer than thirty themes would
    // mean that one save had overwritten another's change.
    EXPECT_EQ(on_disk()["themes"].size(), static_cast<std::size_t>(kPages));
    EXPECT_EQ(store()->branding().themes.size(), static_cast<std::size_t>(kPages));
}

// ── rpc.discover ──

TEST_F(Info, DiscoveryDocumentWithSortedKeys) {
    // The raw text is kept beside the parsed reply because nlohmann::json sorts members itself, so
    // the order the server wrote can be seen only here.
    const std::string body = call(port_, "rpc.discover", "");
    auto reply = parse(body);
    const json& doc = reply["result"];
    for (const std::string params : {"[]", R"({"x":1})"}) EXPECT_EQ(rpc("rpc.discover", params, "https://any.example")["result"], doc);
    // The answer's objects are written with their members sorted.
    EXPECT_NE(body.find(R"("result":{"components":{"examples":{"version1":{"name":"version1","value":{"build":4,"major":1,"minor":2,"patch":3}}},"schemas":{"AppIdentifier":)"),
              std::string::npos)
        << body.substr(0, 300);
    EXPECT_EQ(reply["result"].dump(), doc.dump());
    EXPECT_EQ(doc["openrpc"], "1.2.4");
    EXPECT_EQ(doc["info"], json({{"description", "Zelmora Orvane for Desktop OpenRPC Specification"},
                                 {"title", "Zelmora Orvane for Desktop OpenRPC Specification"},
                                 {"version", "1.1.0"}}));
    EXPECT_EQ(doc["servers"], json::array({{{"name", "Local Zelmora Orvane for Desktop"},
                                            {"description", "Local Zelmora Orvane for Desktop installation URL"},
                                            {"url", "http://127.0.0.1:33024/"}}}));
    // The order matters beyond this comparison: the checks below address methods by index, with 2
    // for test_ssh_ports, 3 for authenticate, and 18 and 19 for the two subscription methods.
    const std::vector<std::string> order = {
        "get_files_list", "get_info", "test_ssh_ports", "authenticate", "get_transfer", "get_all_transfers", "modify_transfer",
        "open_preferences", "remove_transfer", "show_directory", "show_file_dialog", "show_folder_dialog", "show_save_file_dialog",
        "show_transfer_manager", "show_transfer_monitor", "start_transfer", "stop_transfer", "resume_transfer",
        "subscribe_transfer_activity", "unsubscribe_transfer_activity", "update_branding", "show_about", "read_as_array_buffer",
        "read_chunk_as_array_buffer", "get_checksum", "read_directory"};
    std::vector<std::string> listed;
    for (const auto& m : doc["methods"]) listed.push_back(m["name"]);
    EXPECT_EQ(listed, order);
    EXPECT_EQ(doc["components"]["schemas"].size(), 19u);
    // As the document stands (where it knowingly differs from what the methods do).
    EXPECT_EQ(doc["methods"][2]["params"][0]["schema"]["properties"]["ssh_port"]["default"], 30001);
    // The document promises null where test_ssh_ports answers an empty object, and gives 30001 as
    // the default port where the parameter reader uses 33001.
    EXPECT_EQ(doc["methods"][2]["result"]["schema"]["type"], "null");
    EXPECT_NE(doc["methods"][3]["summary"].get<std::string>().find("30-second"), std::string::npos);
    for (std::size_t i : {18u, 19u}) EXPECT_EQ(doc["methods"][i]["tags"], json::parse(R"([{"description":"WebSocket subscription","name":"websocket"}])"));

    // The document's schemas as checked in, in their order.
    auto ordered = nlohmann::ordered_json::parse(rpc_api::openrpc_text());
    // Read from the text with ordered_json, which keeps the order of the source. The plain json
    // type would sort the names and put ArrayBufferResponse second.
    std::vector<std::string> schemas;
    for (const auto& [k, v] : ordered["components"]["schemas"].items()) schemas.push_back(k);
    EXPECT_EQ(schemas, (std::vector<std::string>{"AppIdentifier", "OrvaneInfo", "TransferId", "DialogOptions", "FileFilter", "DialogResponse",
                                                 "TransferSpec", "DesktopSpec", "Transfer", "PageOptions", "File", "TransferActivity",
                                                 "UpdateBrandingRequest", "FileChecksumResponse", "DirectoryListFilters", "DirectoryEntry",
                                                 "ListDirectoryContentsResponse", "ArrayBufferResponse", "SettingsTab"}));
}

// Every registered method is listed (or one of the few kept out on purpose), every listed method is
// registered, and a listed method's parameters carry the names its reader uses, in its order.
TEST_F(Info, DiscoveryDocumentAgreesWithTheMethodTable) {
    rpc_api::AreaHandles handles{app_, server()->context(), server()};
    rpc_api::MethodTable table = rpc_api::base_area(handles);
    for (const auto& build : rpc_api::builtin_areas()) {
        rpc_api::MethodTable area;
        build(area, handles);
        // Fatal, because a table lacking an area would make the comparisons below report
        // misleading differences.
        ASSERT_TRUE(table.merge(std::move(area)).has_value());
    }
    auto doc = json::parse(rpc_api::openrpc_text());
    std::map<std::string, std::vector<std::string>> listed;
    for (const auto& m : doc["methods"]) {
        // The lookup creates the entry, so a method without parameters still counts as listed,
        // with an empty vector.
        auto& names = listed[m["name"]];
        for (const auto& p : m["params"]) names.push_back(p["name"]);
    }
    // These names are merely skipped in the loop below; nothing here requires them to be
    // registered.
    const std::set<std::string> unlisted = {"rpc.discover", "dropped_files", "init_drag_drop", "verify_session", "test_panic"};
    for (const auto& name : table.names()) {
        if (unlisted.contains(name)) continue;
        auto it = listed.find(name);
        ASSERT_NE(it, listed.end()) << name << " is registered but not in the discovery document";
        const auto* entry = table.find(name);
        // An entry may carry no parameter names, and then just its presence in the document is
        // checked. Where it does, the vectors compare in order, since callers may pass parameters
        // by position.
        if (entry->params) {
            EXPECT_EQ(*entry->params, it->second) << name;
        }
    }
    for (const auto& [name, params] : listed) EXPECT_NE(table.find(name), nullptr) << name << " is listed but not registered";
}

}  // namespace
