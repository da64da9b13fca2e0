// The call chain over HTTP: parameters by name and by position with their -32602 answers, and the
// host filter with the user's consent.
#include "fixture.hpp"
#include <future>

#include "rpc_api/host_filter.hpp"
#include "telemetry/capture.hpp"

namespace probe {

// Both defaults show up when only part of the object is sent: {"offset":5} decodes to limit 1000
// and offset 5. The limit's default is stated a second time in the record below, so a change to
// one has to be made to the other.
struct Page {
    std::uint64_t limit = 1000;
    std::uint64_t offset = 0;
};
// The entries of types follow the order of the members and are the type names that appear in the
// log when a positional parameter cannot be decoded, such as "TransferId".
// DecodingFailuresAreLoggedAtDebugLevel matches them literally, odd spacing included.
struct Params {
    std::string transfer_id;
    std::optional<Page> pagination;
    static constexpr std::array<std::string_view, 2> types{"TransferId", "Option < Pagination >"};
};

}  // namespace probe

// This record keeps the default options, so a page may also be written as an array in member
// order: [10] gives limit 10 and offset 0, while [1,2,3] fails with trailing characters.
// Reordering the members would change what those arrays mean.
template <>
struct foundation::json::Record<probe::Page> {
    static constexpr std::string_view name = "Pagination";
    static constexpr auto members = std::tuple{
        member("limit", &probe::Page::limit).defaulted([] { return std::uint64_t{1000}; }),
        member("offset", &probe::Page::offset).defaulted(),
    };
};
// The alias names the same field, so a call carrying both transfer_id and transferId is a
// duplicate and not a second value; the error uses the main name whichever spelling came second.
// The order of the members is also the order of the positional parameters.
template <>
struct foundation::json::Record<probe::Params> {
    static constexpr std::string_view name = "ParamsObject";
    static constexpr RecordOptions options{.array_form = false};
    static constexpr auto members = std::tuple{
        member("transfer_id", &probe::Params::transfer_id).alias("transferId"),
        member("pagination", &probe::Params::pagination),
    };
};

namespace {

using namespace rpctest;

// "probe" echoes what it decoded; "guarded_probe" is the same behind the host filter.
void probe_area(rpc_api::MethodTable& t, const rpc_api::AreaHandles&) {
    // One body serves both methods, so any difference between their answers comes from the
    // registration alone. The lambda captures nothing and never suspends, and it takes the
    // parameters by value, so they belong to the coroutine. The pagination is written as a
    // two-element array, limit first, which lets a test see defaulted values directly.
    auto body = [](probe::Params p, const rpc_api::CallInfo& call) -> core::executor::Task<rpc_api::Outcome<nlohmann::json>> {
        nlohmann::json out{{"transfer_id", p.transfer_id}, {"site", call.site.host}};
        if (p.pagination) out["pagination"] = {p.pagination->limit, p.pagination->offset};
        co_return out;
    };
    // The open flag is what takes a method out of the trust check; with default options, as on the
    // next line, the caller's site must be trusted or agreed to first.
    rpc_api::add_method<probe::Params>(t, "probe", {.open = true}, body);
    rpc_api::add_method<probe::Params>(t, "guarded_probe", {}, body);
}

class Calls : public ServerFixture {
protected:
    std::uint16_t start_probe(bool filter = true) {
        rpc_api::RpcServerConfig config;
        config.host_filter_enabled = filter;
        return start(config, {probe_area});
    }
    // Returns the whole parsed answer, not only its "result" member, so callers pick "result" or
    // "error" themselves. An origin of nullopt stands for a call without the header, which the
    // server treats differently from a header with an empty value.
    nlohmann::json result(std::uint16_t port, const std::string& params, std::optional<std::string> origin = std::nullopt,
                          const std::string& method = "probe") {
        return parse(call(port, method, params, std::move(origin)));
    }
};

TEST_F(Calls, ParametersByNameAndByPosition) {
    const auto port = start_probe();
    struct Case {
        const char* params;
        const char* answer;  // the result, or the error's data
        bool ok;
    };
    // Unknown names and surplus positions are ignored, and null counts as absent for the optional
    // page. Error columns for named parameters count through the whole object: 32 is the closing
    // quote of the second key. For positional ones they count within that parameter's own text: in
    // [1,2,3] the surplus 3 stands at column 6.
    const Case cases[] = {
        {R"({"transfer_id":"t1"})", R"({"site":"127.0.0.1","transfer_id":"t1"})", true},
        {R"({"transferId":"t1","other":[1,2]})", R"({"site":"127.0.0.1","transfer_id":"t1"})", true},
        {R"({"transferId":"t1","pagination":null})", R"({"site":"127.0.0.1","transfer_id":"t1"})", true},
        {R"({"transfer_id":"t1","pagination":{"offset":5}})", R"({"pagination":[1000,5],"site":"127.0.0.1","transfer_id":"t1"})", true},
        {R"(["t1"])", R"({"site":"127.0.0.1","transfer_id":"t1"})", true},
        {R"(["t1", [10], 5])", R"({"pagination":[10,0],"site":"127.0.0.1","transfer_id":"t1"})", true},
        {R"(["t1",null])", R"({"site":"127.0.0.1","transfer_id":"t1"})", true},
        {R"({"transfer_id":"t1","transferId":"t2"})", "duplicate field `transfer_id` at line 1 column 32", false},
        {R"({})", "missing field `transfer_id` at line 1 column 2", false},
        {R"({"transfer_id":5})", "invalid type: integer `5`, expected a string at line 1 column 16", false},
        {R"([])", "No more params", false},
        {R"(null)", "No more params", false},
        {"", "No more params", false},
        {R"("abc")", R"(Invalid params. Expected one of '[', ']' or ',' but found "\"abc\"")", false},
        {R"(["t1",[1,2,3]])", "trailing characters at line 1 column 6", false},
        {R"(["t1",{"limit":-1}])", "invalid value: integer `-1`, expected u64 at line 1 column 11", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        auto answer = result(port, c.params);
        if (c.ok) {
            // Both sides are compared as parsed JSON, so key order and spacing in the table do not
            // matter; the error data below is compared as exact text.
            EXPECT_EQ(answer["result"], parse(c.answer));
        } else {
            EXPECT_EQ(answer["error"]["code"], -32602);
            EXPECT_EQ(answer["error"]["message"], "Invalid params");
            EXPECT_EQ(answer["error"]["data"], c.answer);
        }
    }
}

// Each way of decoding has its own log line: named parameters fail as one object, a required
// position is reported with its name and type, and an optional position has a wording of its own.
TEST_F(Calls, DecodingFailuresAreLoggedAtDebugLevel) {
    const auto port = start_probe();
    telemetry::LogCapture cap(telemetry::Level::Debug);
    result(port, R"({})");
    EXPECT_TRUE(cap.contains("Failed to parse JSON-RPC params as object: ErrorObject { code: InvalidParams, message: \"Invalid params\""));
    result(port, R"([])");
    EXPECT_TRUE(cap.contains(R"(Error parsing "transfer_id" as "TransferId": ErrorObject { code: InvalidParams)"));
    result(port, R"(["t",5])");
    EXPECT_TRUE(cap.contains(R"(Error parsing optional "pagination" as "Option < Pagination >")"));
}

TEST_F(Calls, UntrustedSiteIsAskedAndRefusedWithoutConsent) {
    const auto port = start_probe();
    // Nothing scripted: the headless user says no.
    auto refused = result(port, R"(["t"])", "https://Pages.Example.com:8443/app", "guarded_probe");
    EXPECT_EQ(refused["error"], parse(R"({"code":-32001,"message":"User has denied the request from this host."})"));
    // The count is asserted before the first element is read, so a missing dialog ends the test
    // here and not in an out-of-range access.
    ASSERT_EQ(platform_->message_dialogs().size(), 1u);
    const auto dialog = platform_->message_dialogs()[0];
    EXPECT_EQ(dialog.title, "Allow access to your computer?");
    EXPECT_EQ(dialog.message,
              "This site is requesting permission to upload and download files to and from your computer. Do you wish to "
              "allow it? \n\npages.example.com");
    EXPECT_EQ(dialog.buttons.kind, core::MessageButtons::Kind::YesNo);
    // Asked again on the next guarded call; open methods never ask.
    result(port, R"(["t"])", "https://pages.example.com", "guarded_probe");
    // A refusal is not remembered, so the same host raises a second dialog; the open call that
    // follows must leave the count at two.
    EXPECT_EQ(platform_->message_dialogs().size(), 2u);
    EXPECT_EQ(result(port, R"(["t"])", "https://pages.example.com")["result"]["site"], "pages.example.com");
    EXPECT_EQ(platform_->message_dialogs().size(), 2u);
}

TEST_F(Calls, ConsentIsSavedAndTrustedSitesPassSilently) {
    const auto port = start_probe();
    // Only one yes is scripted. The second call can pass without another dialog only because the
    // first consent was stored as a trusted host.
    platform_->dialogs().answer_message_choice(true);
    auto first = result(port, R"(["t"])", "http://app.example.org", "guarded_probe");
    EXPECT_EQ(first["result"]["transfer_id"], "t");
    EXPECT_TRUE(user_settings::UserSettingsStore::global(*app_)->is_trusted_host("app.example.org"));
    auto again = result(port, R"(["t"])", "http://app.example.org", "guarded_probe");
    EXPECT_EQ(again["result"]["transfer_id"], "t");
    EXPECT_EQ(platform_->message_dialogs().size(), 1u);

    // The wildcard entry covers more than one label in front of the domain, as a.b.trusted.net
    // shows.
    trust("*.trusted.net");
    EXPECT_EQ(result(port, R"(["t"])", "https://a.b.trusted.net", "guarded_probe")["result"]["site"], "a.b.trusted.net");
    EXPECT_EQ(platform_->message_dialogs().size(), 1u);
}

TEST_F(Calls, OpaqueOriginsAreNeverTrustedNorAsked) {
    const auto port = start_probe();
    // The yes is queued so that a wrongly shown dialog would let the call through. As the opaque
    // origins raise none, the answer is still waiting when the local call asks, and that call
    // succeeds with it.
    platform_->dialogs().answer_message_choice(true);
    for (const char* origin : {"null", ""}) {
        SCOPED_TRACE(origin);
        auto r = result(port, R"(["t"])", std::string(origin), "guarded_probe");
        EXPECT_EQ(r["error"]["code"], -32001);
    }
    EXPECT_TRUE(platform_->message_dialogs().empty());
    // Without any Origin the caller is a local program: 127.0.0.1, asked like any site.
    auto local = result(port, R"(["t"])", std::nullopt, "guarded_probe");
    EXPECT_EQ(local["result"]["site"], "127.0.0.1");
    ASSERT_EQ(platform_->message_dialogs().size(), 1u);
    EXPECT_TRUE(platform_->message_dialogs()[0].message.ends_with("\n\n127.0.0.1"));
}

TEST_F(Calls, ASecondConsentDialogIsAnsweredBusy) {
    const auto port = start_probe();
    std::promise<void> release;
    // The shared future is copied into the handler, which blocks on it and so keeps the first
    // dialog open until the test releases it.
    auto released = release.get_future().share();
    std::atomic<bool> shown{false};
    platform_->dialogs().answer_message([&, released](const desktop::RecordedMessageDialog&) {
        shown = true;
        released.wait();
        return false;
    });
    std::thread first([&] { result(port, R"(["t"])", "https://one.example", "guarded_probe"); });
    // Without this wait the second request could arrive first and open the dialog itself, and
    // nothing would be busy.
    ASSERT_TRUE(eventually([&] { return shown.load(); }));
    auto busy = result(port, R"(["t"])", "https://two.example", "guarded_probe");
    EXPECT_EQ(busy["error"], parse(R"({"code":-32005,"message":"There is currently another dialog open."})"));
    // Released only after the busy answer has been read. The join then keeps the locals that the
    // handler and the thread refer to alive until the first call is done.
    release.set_value();
    first.join();
}

TEST_F(Calls, FilterSwitchedOffLetsEveryCallThrough) {
    const auto port = start_probe(false);
    // "null" is an origin the filter refuses without asking, so its success shows that the check
    // is skipped altogether.
    EXPECT_EQ(result(port, R"(["t"])", "null", "guarded_probe")["result"]["transfer_id"], "t");
    EXPECT_TRUE(platform_->message_dialogs().empty());
}

// An absolute request target's authority takes the Host header's place (RFC 9112): whatever the
// Origin, it must name this machine's loopback as the Host must. One that does answers for the site of
// its Origin, or without one for the loopback name it carries.
TEST_F(Calls, AbsoluteRequestTargetsAreJudgedLikeTheHost) {
    const auto port = start_probe();
    trust("site.example");
    const std::string p = std::to_string(port);
    struct Case {
        std::string target;
        std::optional<std::string> origin;
        std::string site;  // empty: refused
    };
    const Case cases[] = {
        {"http://evil.example:" + p + "/", "https://site.example", ""},
        {"http://evil.example:" + p + "/", std::nullopt, ""},
        {"http://site.example/", std::nullopt, ""},
        {"HTTP://EVIL.EXAMPLE/", std::nullopt, ""},
        {"http://localhost.evil.example:" + p + "/", "https://site.example", ""},
        {"http://127.0.0.1:" + p + "@evil.example/", std::nullopt, ""},
        {"http://127.0.0.2:" + p + "/", std::nullopt, ""},
        {"http:///", std::nullopt, ""},
        {"http://127.0.0.1:" + p + "/", "https://site.example", "site.example"},
        {"http://localhost/", std::nullopt, "localhost"},
        {"http://[::1]:" + p + "/x?y=1", std::nullopt, "[::1]"},
        {"http://evil.example@127.0.0.1:" + p + "/", std::nullopt, "127.0.0.1"},
        {"/", std::nullopt, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + c.origin.value_or("(no Origin)"));
        HttpRequest r;
        r.target = c.target;
        r.body = R"({"jsonrpc":"2.0","id":1,"method":"probe","params":["t"]})";
        if (c.origin) r.headers.emplace_back("Origin", *c.origin);
        auto reply = send(port, r);
        if (c.site.empty()) {
            // The refusal is a plain HTTP 403 with a text body, not a JSON-RPC error, so the body
            // is compared as it is and never parsed.
            EXPECT_EQ(reply.status, 403);
            EXPECT_EQ(reply.body, "Host header is not allowed. Use 127.0.0.1, localhost or [::1].\n");
        } else {
            EXPECT_EQ(reply.status, 200) << reply.body;
            EXPECT_EQ(parse(reply.body)["result"]["site"], c.site) << reply.body;
        }
    }
    // Targets without an authority, such as a path or *, pass, and a URL inside the query is not
    // looked at. Any port is accepted.
    for (const char* ok : {"/", "*", "/x?u=http://evil.example/", "http://127.0.0.1/", "ws://[::1]:1/", "http://u@LocalHost:9"})
        EXPECT_TRUE(rpc_api::is_loopback_target(ok)) << ok;
    // A # ends the authority, so in the second entry the host is evil.example and the loopback
    // address after it is only part of the fragment.
    for (const char* bad : {"http://evil.example/", "https://evil.example#@127.0.0.1/", "http://127.0.0.1.evil.example/", "http://"})
        EXPECT_FALSE(rpc_api::is_loopback_target(bad)) << bad;
}

TEST(CallSite, FromOriginTargetOrLoopback) {
    struct Case {
        std::vector<std::string_view> origins;
        std::string target;
        std::string host;
        bool opaque;
    };
    const Case cases[] = {
        {{"https://Example.COM:8443/path"}, "/", "example.com", false},
        {{"example.com:80"}, "/", "example.com", false},
        {{"null"}, "/", "null", true},
        {{""}, "/", "", true},
        {{"https://a.com", "https://b.com"}, "/", "127.0.0.1", false},
        {{"https://a\x01.com"}, "/", "127.0.0.1", false},
        {{}, "http://user@Host.example:81/x", "host.example", false},
        {{}, "/", "127.0.0.1", false},
        {{"http://[::1]:3000"}, "/", "[::1]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto site = rpc_api::call_site_from(c.origins, c.target);
        EXPECT_EQ(site.host, c.host);
        EXPECT_EQ(site.opaque, c.opaque);
    }
    for (const char* ok : {"127.0.0.1", "127.0.0.1:33024", "localhost:1", "LocalHost", "[::1]:33024"})
        EXPECT_TRUE(rpc_api::is_loopback_host_header(ok)) << ok;
    for (const char* bad : {"", "127.0.0.2", "localhost.attacker.com", "evil.com:33024", "127.0.0.1:x", "[::2]"})
        EXPECT_FALSE(rpc_api::is_loopback_host_header(bad)) << bad;
}

}  // namespace
