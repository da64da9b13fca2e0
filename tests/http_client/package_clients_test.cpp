/*
 * Checks how package records are read and written as JSON, and what the clients of the two package
 * services send and make of the replies. The record tests need no network: they parse literal
 * texts and compare values, written text and exact error messages. The client tests share TLS stub
 * servers for the whole suite. A test routes a canned answer, runs a client call to its end on the
 * test thread, then reads the stub's journal to see what was really sent. The journal grows with
 * each request, so tests that count requests clear it between calls. The last tests bound how long
 * a stalled service or an endless list can hold a caller.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <regex>
#include <string>

#include <fmt/format.h>

#include "http_client/package_clients.hpp"
#include "support/eventually.hpp"
#include "support/http_stub.hpp"
#include "telemetry/capture.hpp"

namespace {

using namespace http_client;
using nlohmann::json;
namespace fj = foundation::json;

// ------------------------------------------------------------------ records

json package_json(json extra = json::object()) {
    // The smallest package the reader accepts: a row below that drops total_files or sets
    // storage_locations to null fails, while members such as id or status may be absent.
    json p = {{"total_bytes", 10}, {"total_files", 1}, {"storage_locations", json::array()}};
    // Adds a member or replaces a default, but cannot remove one. That is why the case with
    // total_files missing builds its object by hand.
    for (auto& [k, v] : extra.items()) p[k] = v;
    return p;
}

// The total is independent of how many packages are passed, so a page can promise more than it
// brings, as the paging tests need.
std::string page_text(json packages, std::uint64_t total, json extra = json::object()) {
    json page = {{"total_count", total}, {"offset", 0}, {"limit", 50}, {"packages", std::move(packages)}};
    for (auto& [k, v] : extra.items()) page[k] = v;
    return page.dump();
}

// Reads each text as a whole page and compares the exact error message, so the wording of the
// parser's errors is part of what is pinned here.
TEST(PackageRecords, ServerPagesReadStrictly) {
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    };
    // Braces around a single package_json make a one-element array through the JSON library's
    // initializer list. The rows with a missing limit and with trailing characters are raw text,
    // because page_text always writes limit and dump never leaves anything after the closing
    // brace. The row with a deep unknown member shows that such members are skipped rather than
    // refused.
    const Case cases[] = {
        {page_text(json::array(), 0), ""},
        {R"({"total_count": 0, "offset": 0, "packages": []})", "missing field `limit`"},
        {page_text({package_json({{"status", "archived"}})}, 1),
         "data did not match any variant of untagged enum PackageStatus"},
        {page_text({package_json({{"state", 3}})}, 1), "data did not match any variant of untagged enum PackageState"},
        {page_text({package_json({{"storage_locations", nullptr}})}, 1), "invalid type: null, expected a sequence"},
        {page_text({json{{"total_bytes", 1}, {"storage_locations", json::array()}}}, 1), "missing field `total_files`"},
        {page_text({package_json({{"id", 17}})}, 1), "invalid type: integer `17`, expected a string"},
        {page_text({package_json({{"total_bytes", -1}})}, 1), "invalid value: integer `-1`, expected u64"},
        {page_text({package_json({{"sender", {{"id", "u"}, {"name", "n"}}}})}, 1), "missing field `type`"},
        {page_text({package_json({{"recipients", {{{"id", "r"}, {"name", "n"}, {"recipient_type", "group"}}}}})}, 1),
         "unknown variant `group`, expected one of `user`, `shared_inbox`, `workgroup`, `external_user`, "
         "`distribution_list`"},
        {page_text({package_json({{"extra", {{"deep", {1, 2, {{"x", nullptr}}}}}}})}, 1), ""},
        {R"({"total_count": 0, "offset": 0, "limit": 50, "packages": []} x)", "trailing characters"},
    };
    for (const auto& c : cases) {
        auto r = fj::read<PackagesResponse>(c.text);
        if (c.error.empty()) {
            // The streamed part is evaluated only when the expectation fails, so error() is not
            // called on a result that holds a value.
            EXPECT_TRUE(r) << c.text << ": " << r.error().display();
        } else {
            // Stops the test here if the text was read after all, because the next line asks the
            // result for its error.
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message(), c.error) << c.text;
        }
    }
}

// Sends one package through reading and writing to pin how null, absent and empty differ: a null
// status and an absent private_recipients both read as unset, while an empty recipients array
// stays a present, empty list.
TEST(PackageRecords, ServerPackageWritesEveryMemberInOrder) {
    auto page = fj::read<PackagesResponse>(page_text(
        {package_json({{"id", "7"}, {"status", nullptr}, {"recipients", json::array()},
                       {"storage_locations", {{{"id", "s"}, {"name", "n"}, {"share_id", "x"}, {"recipient_type", "user"}}}}})},
        1));
    ASSERT_TRUE(page) << page.error().display();
    const auto& p = page->packages.at(0);
    EXPECT_FALSE(p.status);
    EXPECT_TRUE(p.recipients && p.recipients->empty());
    EXPECT_FALSE(p.private_recipients);
    // Compares the whole text, which fixes the member order and shows that unset members are
    // written as null instead of being left out.
    EXPECT_EQ(fj::write(p),
              R"({"id":"7","package_uuid":null,"title":null,"message":null,"sender":null,"recipients":[],)"
              R"("private_recipients":null,"release_policy":null,"state":null,"upload_status":null,"status":null,)"
              R"("total_bytes":10,"total_files":1,"created_time":null,"upload_completion_time":null,"error_desc":null,)"
              R"("error_code":null,"download_availability":null,"storage_locations":[{"id":"s","name":"n","share_id":"x",)"
              R"("recipient_type":"user"}]})");
    // An empty list stays on one line, whereas the list below is indented by two spaces a level.
    EXPECT_EQ(pretty_text(std::vector<EnterprisePackage>{}), "[]");
    EXPECT_EQ(pretty_text(p.storage_locations),
              "[\n  {\n    \"id\": \"s\",\n    \"name\": \"n\",\n    \"share_id\": \"x\",\n    \"recipient_type\": \"user\"\n  }\n]");
}

// Reads a cloud package with members the record does not declare and checks that writing it gives
// them back. The failing rows then show what the reader still insists on.
TEST(PackageRecords, CloudPackagesKeepUnknownMembers) {
    const std::string text =
        R"([{"sender": {"id": "u1", "type": "group"}, "recipients": [], "complete": true, "zeta": {"a": [1]}, "alpha": 3}])";
    auto list = fj::read<std::vector<OrvanePackage>>(text);
    ASSERT_TRUE(list) << list.error().display();
    const auto& p = list->at(0);
    // An absent bcc_recipients reads as an empty list, unlike recipients, whose absence is an
    // error in the table below.
    EXPECT_TRUE(p.bcc_recipients.empty());
    EXPECT_EQ(p.sender.type, PackageRecipientType::Group);
    // Only zeta and alpha count as unknown; the other three members of the text, complete among
    // them, belong to the record.
    EXPECT_EQ(p.extra_fields.size(), 2u);
    const std::string written = fj::write(p);
    EXPECT_TRUE(written.starts_with(R"({"sender":{"email":null,"id":"u1","name":null,"type":"group"},"contents_file_id":null)"))
        << written;
    // Unknown members follow the last declared one and come out sorted by key: the text has zeta
    // before alpha, the output alpha before zeta.
    EXPECT_NE(written.find(R"("completed_at":null,"alpha":3,"zeta":{"a":[1]}})"), std::string::npos) << written;

    struct Case {
        std::string text;
        std::string error;
    };
    // An empty sender object is accepted, as the first row shows by complaining about recipients
    // instead, but a null sender is not. A repeated declared member is an error rather than the
    // last one winning.
    const Case failing[] = {
        {R"([{"sender": {}}])", "missing field `recipients`"},
        {R"([{"recipients": []}])", "missing field `sender`"},
        {R"([{"sender": null, "recipients": []}])", "invalid type: null, expected struct PackageRecipient"},
        {R"([{"sender": {"type": "team"}, "recipients": []}])",
         "unknown variant `team`, expected one of `user`, `group`, `email`, `dropbox`, `distribution_list`"},
        {R"([{"sender": {}, "recipients": [], "name": "a", "name": "b"}])", "duplicate field `name`"},
        {R"({"sender": {}, "recipients": []})", "invalid type: map, expected a sequence"},
    };
    for (const auto& c : failing) {
        auto r = fj::read<std::vector<OrvanePackage>>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
}

TEST(PackageClients, PathSegmentsAndHeaderValues) {
    // Escaping the slashes keeps an identifier within one path segment, so the dots between them
    // can stay as they are.
    EXPECT_EQ(encode_path_segment("a/../b c"), "a%2F..%2Fb%20c");
    // A segment that is nothing but two dots would mean the parent directory, so here the dots
    // themselves are escaped; the dot inside report.v2 is left alone.
    EXPECT_EQ(encode_path_segment(".."), "%2E%2E");
    EXPECT_EQ(encode_path_segment("report.v2"), "report.v2");
    // Tab and bytes from 0x80 up are allowed in a header value, while a line feed and DEL (0x7f)
    // are refused.
    EXPECT_TRUE(valid_header_value("Bearer x\t\x80"));
    EXPECT_FALSE(valid_header_value("token\n"));
    EXPECT_FALSE(valid_header_value("a\x7f"));
}

// ------------------------------------------------------------------ clients over a TLS stand-in

class PackageClientTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the certificate authority and both servers
    // are shared by its tests. The order matters: the authority is built from the directory's
    // path, and the stubs from the authority.
    static void SetUpTestSuite() {
        ca_dir_ = new testutil::TempDir;
        ca_ = new testutil::TestCa(ca_dir_->path());
        stub_ = new testutil::HttpStub(ca_);
        // Uses the same authority as the first stub, so that a call that never reaches this host
        // was not merely stopped by an unknown certificate.
        other_ = new testutil::HttpStub(ca_, "127.0.0.2");
    }
    // Deletes in the reverse order of creation, so nothing goes while something built from it
    // still exists.
    static void TearDownTestSuite() {
        delete other_;
        delete stub_;
        delete ca_;
        delete ca_dir_;
    }
    // The stubs outlive a single test, so routes and journal entries left by the previous one are
    // dropped here.
    void SetUp() override {
        for (auto* stub : {stub_, other_}) {
            stub->clear_routes();
            stub->clear_journal();
        }
    }
    // Blocks the test thread until the task is done and hands back its result, which lets the
    // tests read as straight-line code.
    template <typename T>
    T run(core::executor::Task<T> task) {
        return core::executor::block_on(std::move(task));
    }
    // Gives the request targets in the order they arrived, with the query and still
    // percent-encoded, so comparisons cover encoding and order as well.
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& j : stub_->journal()) out.push_back(j["path"]);
        return out;
    }

    // The guard below takes the address of this runtime, so the runtime must be declared first;
    // members are destroyed in reverse, which ends the guard before the runtime.
    core::executor::Runtime rt_{{.worker_threads = 2, .blocking_threads = 4}};
    core::executor::Runtime::EnterGuard guard_{&rt_};
    // Reads ca_ while the fixture is being constructed. This works because the suite's set-up has
    // already run by then.
    std::shared_ptr<HttpClient> http_ = std::make_shared<LoggingHttpClient>("test-agent", TestTransport{.ca_file = ca_->ca()});
    static testutil::TempDir* ca_dir_;
    static testutil::TestCa* ca_;
    static testutil::HttpStub* stub_;
    static testutil::HttpStub* other_;  // another host: 127.0.0.2
};
testutil::TempDir* PackageClientTest::ca_dir_ = nullptr;
testutil::TestCa* PackageClientTest::ca_ = nullptr;
testutil::HttpStub* PackageClientTest::stub_ = nullptr;
testutil::HttpStub* PackageClientTest::other_ = nullptr;

// Follows one cloud list call through its good path, a refusal by status, a reply of the wrong
// shape and a token that cannot be a header.
TEST_F(PackageClientTest, CloudPackagesRequestAndErrors) {
    // In the query a space becomes a plus sign, the colon %3A and the greater-than sign %3E. A
    // filter that is false is still sent; the calls with no filters set further down ask for the
    // bare path.
    const std::string target =
        "/api/v1/bulk/core_all/packages?workspace_id=w+1&q=completed_at%3A%3E2024&include_draft=true&archived=false";
    stub_->route(target, {.body = R"([{"sender": {"id": "x"}, "recipients": []}])"});
    // A space is legal inside a header value, so this token must arrive unchanged, and it is
    // distinctive enough to search for in the log.
    NmxClient client(stub_->origin(), "tok en", http_);
    // Must exist before the call, since it is there to see what the call logs.
    telemetry::LogCapture logs(telemetry::Level::Info);
    auto r = run(client.get_packages({.workspace_id = "w 1", .q = "completed_at:>2024", .include_draft = true, .archived = false}));
    ASSERT_TRUE(r) << r.error().long_form();
    EXPECT_EQ(r->size(), 1u);
    auto journal = stub_->journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0]["path"], target);
    EXPECT_EQ(journal[0]["headers"]["orvane-public-token"], "tok en");
    EXPECT_EQ(journal[0]["headers"]["accept"], "application/json");
    EXPECT_FALSE(logs.contains("tok en"));

    stub_->route("/api/v1/bulk/core_all/packages", {.status = 401, .body = "no"});
    auto refused = run(client.get_packages({}));
    ASSERT_FALSE(refused);
    // The chain runs from the outermost context to the cause, so the service's name comes before
    // the status line.
    EXPECT_EQ(refused.error().chain(),
              (std::vector<std::string>{"NMX returned an error",
                                        fmt::format("HTTP status client error (401) for url ({}/api/v1/bulk/core_all/packages)",
                                                    stub_->origin())}));
    stub_->route("/api/v1/bulk/core_all/packages", {.body = "{}"});
    auto bad = run(client.get_packages({}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Deserializing packages response failed");

    NmxClient broken(stub_->origin(), "line\nbreak", http_);
    // Without this the earlier requests would still be in the journal, and its being empty could
    // not show that the bad token stopped the call before anything was sent.
    stub_->clear_journal();
    auto refused_token = run(broken.get_packages({}));
    ASSERT_FALSE(refused_token);
    EXPECT_EQ(refused_token.error().message(), "failed to parse header value");
    EXPECT_TRUE(stub_->journal().empty());
}

// Pins the full request body, defaults included, then the reading of a good reply and of one with
// a member missing. The good reply ends in a space, which the reader accepts.
TEST_F(PackageClientTest, CloudTransferSpecsBodyAndReply) {
    stub_->route("/api/v1/node/transfer_specs",
                 {.body = R"([{"direction": "receive", "paths": [{"source": "a"}], "remote_host": "h", "remote_user": "u"}] )"});
    NmxClient client(stub_->origin(), "", http_);
    PackageTransferRequest request;
    request.transfer_name = "Downloading P";
    request.package_data = PackageData{.package_id = "p1", .recipient_count = 0};
    request.paths = {json{{"source", "contents"}, {"destination", "w/i/P"}}};
    auto r = run(client.get_transfer_specs({request}));
    ASSERT_TRUE(r) << r.error().long_form();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->at(0).paths.at(0).source, "a");
    auto journal = stub_->journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0]["method"], "POST");
    // An empty token still sends the header, with an empty value.
    EXPECT_EQ(journal[0]["headers"]["orvane-public-token"], "");
    EXPECT_EQ(journal[0]["headers"]["content-type"], "application/json");
    // Members of the declared records keep their own order, but the free-form path object is
    // written sorted by key, so destination comes before source although it was given second.
    EXPECT_EQ(journal[0]["body"],
              R"({"transfers":[{"direction":"receive","transfer_name":"Downloading P","files_transfer_action":"download_package",)"
              R"("fileId":"","nodeId":"","packageData":{"package_id":"p1","package_name":"","clean_name":"",)"
              R"("package_is_shared_inbox":false,"package_watermarked":false,"package_operation":"download",)"
              R"("package_selection":"full","first_recipient":null,"recipient_count":0},)"
              R"("paths":[{"destination":"w/i/P","source":"contents"}],"transferData":{"transfer_type":"linkor",)"
              R"("app_name":"packages","access_id":"","user_name":"","user_email":"","workspace_id":"","workspace_name":"",)"
              R"("organization_id":""}}]})");

    stub_->route("/api/v1/node/transfer_specs", {.body = R"([{"direction": "receive"}])"});
    auto bad = run(client.get_transfer_specs({request}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "error decoding response body");
    // Column 25 is the brace that closes the object, where the reader can first tell that paths is
    // missing: the bracket and brace take columns 1 and 2, and "receive" ends at column 24.
    EXPECT_EQ(bad.error().cause()->message(), "missing field `paths` at line 1 column 25");
}

// Numbers the ids from first upwards, so enterprise_page(40, 15, 55) brings ids 40 to 54 and
// claims a total of 55.
std::string enterprise_page(int first, int count, int total) {
    json packages = json::array();
    for (int i = 0; i < count; ++i) packages.push_back(package_json({{"id", std::to_string(first + i)}}));
    return page_text(packages, total);
}

TEST_F(PackageClientTest, ServerPagesAdvanceByWhatArrived) {
    // A server that sends 20 packages a page although 50 were asked for: nothing is skipped.
    const std::string base = "/api/v5/inbox_all/packages?upload_completion_time=gte%3A2024-05-01T10%3A00%3A00Z&limit=50&offset=";
    // Routes offsets 0, 20 and 40 with 20, 20 and 15 packages, 55 in all. A client that advanced
    // by the limit of 50 would ask for an offset that has no route here.
    for (int offset = 0; offset < 60; offset += 20)
        stub_->route(base + std::to_string(offset), {.body = enterprise_page(offset, offset == 40 ? 15 : 20, 55)});
    EnterpriseClient client(stub_->origin() + "/api/v5", "secret-token", http_);
    telemetry::LogCapture logs(telemetry::Level::Info);
    auto r = run(client.get_packages({.upload_completion_time = "gte:2024-05-01T10:00:00Z"}, Mailbox::InboxAll));
    ASSERT_TRUE(r) << r.error().long_form();
    ASSERT_EQ(r->size(), 55u);
    EXPECT_EQ(r->at(54).id, "54");
    // Three requests and no fourth: once 55 packages have arrived the promised count is reached.
    EXPECT_EQ(paths(), (std::vector<std::string>{base + "0", base + "20", base + "40"}));
    // The token is the whole header value, with no scheme word added in front.
    EXPECT_EQ(stub_->journal()[0]["headers"]["authorization"], "secret-token");
    EXPECT_FALSE(logs.contains("secret-token"));

    // An empty page ends the list even when more were promised.
    stub_->clear_journal();
    // Routing the same target again replaces its answer, so the first page still brings 20
    // packages and the second none.
    stub_->route(base + "20", {.body = enterprise_page(0, 0, 55)});
    auto short_list = run(client.get_packages({.upload_completion_time = "gte:2024-05-01T10:00:00Z"}, Mailbox::InboxAll));
    ASSERT_TRUE(short_list);
    EXPECT_EQ(short_list->size(), 20u);
    EXPECT_EQ(paths().size(), 2u);

    // A refused second page fails the whole list.
    stub_->route(base + "20", {.status = 401, .body = "expired"});
    // The 20 packages of the first page are not returned as a partial list; the caller gets only
    // the error.
    auto refused = run(client.get_packages({.upload_completion_time = "gte:2024-05-01T10:00:00Z"}, Mailbox::InboxAll));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              fmt::format("HTTP status client error (401) for url ({}{}20)", stub_->origin(), base));
}

// Uses identifiers containing slashes, dots and spaces to show that they cannot change which
// resource is addressed, in the path or in the query.
TEST_F(PackageClientTest, ServerIdentifiersStayInTheirPlace) {
    const std::string list = "/api/v5/shared_inboxes/a%2F..%2Fb%20c/packages?limit=50&offset=0";
    stub_->route(list, {.body = enterprise_page(0, 1, 1)});
    EnterpriseClient client(stub_->origin() + "/api/v5", "t", http_);
    auto r = run(client.get_packages({}, SharedInbox{"a/../b c"}));
    ASSERT_TRUE(r) << r.error().long_form();
    EXPECT_EQ(paths(), std::vector<std::string>{list});

    const std::string spec = R"({"direction": "receive", "paths": [], "remote_host": "h", "remote_user": "u"} )";
    struct Case {
        EnterprisePackage package;
        std::string path;
    };
    auto location = [](std::string id, RecipientType t) { return StorageLocation{std::move(id), "n", "s", t}; };
    const std::string prefix = "/api/v5/packages/";
    const std::string suffix = "/transfer_spec/download?transfer_type=linkor&type=received&";
    // The first storage location decides the recipient parameter: an external user gives
    // recipient_user_id, a workgroup recipient_workgroup_id, and no location at all
    // recipient_workgroup_id=0. The space in "u 1" becomes a plus in the query, whereas in the
    // path above it became %20.
    const Case cases[] = {
        {{.id = "p1", .storage_locations = {location("u 1", RecipientType::ExternalUser), location("x", RecipientType::User)}},
         prefix + "p1" + suffix + "recipient_user_id=u+1"},
        {{.id = "../p2", .storage_locations = {location("w", RecipientType::Workgroup)}},
         prefix + "..%2Fp2" + suffix + "recipient_workgroup_id=w"},
        {{.id = "p3"}, prefix + "p3" + suffix + "recipient_workgroup_id=0"},
    };
    for (const auto& c : cases) {
        stub_->clear_journal();
        // Routed without the query, so a wrong query still gets an answer and shows up as a
        // readable mismatch of the journal's path below.
        stub_->route(c.path.substr(0, c.path.find('?')), {.body = spec});
        auto got = run(client.get_transfer_spec(c.package));
        ASSERT_TRUE(got) << got.error().long_form();
        auto journal = stub_->journal();
        ASSERT_EQ(journal.size(), 1u);
        EXPECT_EQ(journal[0]["path"], c.path);
        EXPECT_EQ(journal[0]["method"], "POST");
        EXPECT_EQ(journal[0]["body"], "");
    }
    stub_->route("/api/v5/packages/p3/transfer_spec/download", {.body = spec + "x"});
    // The temporary package lives until the end of the full expression, and run() finishes the
    // call within it, so the call's reference to the package stays valid.
    auto trailing = run(client.get_transfer_spec({.id = "p3"}));
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().message(), "error decoding response body");
}

// Every call of both services, sent to a service that redirects it to another host: the other host
// hears nothing, and the call fails instead of taking that host's answer. Within the service the
// redirect is followed with the token.
TEST_F(PackageClientTest, NoCallFollowsARedirectToAnotherHost) {
    const std::string token = "account-token";
    NmxClient cloud(stub_->origin(), token, http_);
    EnterpriseClient server(stub_->origin() + "/api/v5", token, http_);
    const std::string spec = R"({"direction": "receive", "paths": [], "remote_host": "h", "remote_user": "u"})";
    const std::string user = R"({"id": "someone-else"})";
    struct Call {
        const char* name;
        std::string path;                                  // what the service is asked
        std::string answer;                                // what either host answers there
        std::function<std::optional<foundation::Error>()> run;  // the call's failure, if any
    };
    // Reduces results of different value types to one optional error, so that calls of both
    // clients fit in a single table.
    auto failure = [](const auto& r) -> std::optional<foundation::Error> {
        if (r) return std::nullopt;
        return r.error();
    };
    const Call calls[] = {
        {"cloud user record", "/api/v1/users/me", user, [&] { return failure(run(cloud.get_current_user())); }},
        {"server user record", "/api/v5/users/me", user, [&] { return failure(run(server.get_current_user())); }},
        {"cloud package list", "/api/v1/bulk/core_all/packages", "[]", [&] { return failure(run(cloud.get_packages({}))); }},
        {"server package list", "/api/v5/inbox_all/packages", page_text(json::array(), 0),
         [&] { return failure(run(server.get_packages({}, Mailbox::InboxAll))); }},
        {"cloud transfer specifications", "/api/v1/node/transfer_specs", "[" + spec + "]",
         [&] { return failure(run(cloud.get_transfer_specs({PackageTransferRequest{}}))); }},
        {"server transfer specification", "/api/v5/packages/p1/transfer_spec/download", spec,
         [&] { return failure(run(server.get_transfer_spec({.id = "p1"}))); }},
    };
    for (const auto& call : calls) {
        // The table mixes GET and POST calls, and the two statuses differ there: 307 requires the
        // method to be kept, while after 302 clients may turn a POST into a GET.
        for (int status : {302, 307}) {
            SCOPED_TRACE(fmt::format("{}, {}", call.name, status));
            stub_->clear_journal();
            other_->clear_journal();
            stub_->route(call.path, {.status = status, .headers = {{"Location", other_->origin() + "/moved"}}});
            // The other host would answer correctly, so a client that followed the redirect would
            // succeed and the check for a failure would catch it.
            other_->route("/moved", {.body = call.answer});
            auto failed = call.run();
            ASSERT_TRUE(failed);
            EXPECT_NE(failed->long_form().find("refused a redirect to another origin (" + other_->origin() + "/moved)"),
                      std::string::npos)
                << failed->long_form();
            EXPECT_TRUE(other_->journal().empty());
            ASSERT_EQ(stub_->journal().size(), 1u);

            // The same redirect within the service is followed, with the token.
            stub_->clear_journal();
            // A relative Location resolves against the stub's own origin, which makes this the
            // permitted case.
            stub_->route(call.path, {.status = status, .headers = {{"Location", "/moved"}}});
            stub_->route("/moved", {.body = call.answer});
            auto followed = call.run();
            EXPECT_FALSE(followed) << followed->long_form();
            auto journal = stub_->journal();
            // Just the redirected request and its follow-up. The server list adds no further page
            // because its answer gives a total of 0.
            ASSERT_EQ(journal.size(), 2u);
            EXPECT_EQ(journal[1]["path"], "/moved");
            const auto& headers = journal[1]["headers"];
            // Each client uses its own header for the token; value() gives an empty string for the
            // one that is absent.
            EXPECT_TRUE(headers.value("orvane-public-token", "") == token || headers.value("authorization", "") == token);
        }
    }
}

// The failure of a call, if any, whatever its value.
template <class T>
core::executor::Task<std::optional<foundation::Error>> failure_of(core::executor::Task<ServiceResult<T>> call) {
    // The task is a by-value parameter, so it lives in this coroutine's frame for as long as it is
    // awaited, even after the caller's expression has ended.
    auto r = co_await std::move(call);
    if (r) co_return std::nullopt;
    co_return r.error();
}

// Services that send their head and then two bytes a second: every call of both clients, made at
// once, ends when the stall window (scaled down to 1 s) passes without 1 KiB, with a text that says
// the service stalled, and its connection is closed.
TEST_F(PackageClientTest, EveryCallOfAStalledServiceEndsWithATextThatSaysSo) {
    // Needs its own HTTP client, because the fixture's is built without the shortened stall
    // window.
    auto http = std::make_shared<LoggingHttpClient>(
        "test-agent", TestTransport{.ca_file = ca_->ca(), .low_speed_time = std::chrono::seconds(1)});
    NmxClient cloud(stub_->origin(), "t", http);
    EnterpriseClient server(stub_->origin() + "/api/v5", "t", http);
    for (const char* path : {"/api/v1/users/me", "/api/v5/users/me", "/api/v1/bulk/core_all/packages",
                             "/api/v5/inbox_all/packages", "/api/v1/node/transfer_specs",
                             "/api/v5/packages/p1/transfer_spec/download"})
        stub_->route(path, {.trickle = 0.5, .trickle_for = 60});
    // The call takes its package by reference: it lives until every call is joined.
    const EnterprisePackage p1{.id = "p1"};
    // Wrapping the calls in failure_of gives their handles one type, whatever the calls return.
    std::vector<core::executor::JoinHandle<std::optional<foundation::Error>>> calls;
    calls.push_back(core::executor::spawn(failure_of(cloud.get_current_user())));
    calls.push_back(core::executor::spawn(failure_of(server.get_current_user())));
    calls.push_back(core::executor::spawn(failure_of(cloud.get_packages({}))));
    calls.push_back(core::executor::spawn(failure_of(server.get_packages({}, Mailbox::InboxAll))));
    calls.push_back(core::executor::spawn(failure_of(cloud.get_transfer_specs({PackageTransferRequest{}}))));
    calls.push_back(core::executor::spawn(failure_of(server.get_transfer_spec(p1))));
    const bool ended = testutil::eventually([&] {
        return std::all_of(calls.begin(), calls.end(), [](const auto& c) { return c.is_finished(); });
    });
    // Aborting makes the joins below return, so a call that never ended is reported as a failure
    // and does not hang the test.
    if (!ended)
        for (auto& c : calls) c.abort();  // still waiting: reported below
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        // Two layers: the outer result says whether the task ran to its end or was aborted, the
        // inner optional holds the error of the call itself.
        auto failed = run(calls[i].join());
        ASSERT_TRUE(failed) << "the call was still waiting for the trickling service";
        ASSERT_TRUE(*failed);
        // The last entry of the chain is the innermost cause; the contexts that the different
        // calls put around it are not compared.
        EXPECT_EQ((*failed)->chain().back(), "the service stalled: it sent less than 1 KiB in 1 s") << (*failed)->long_form();
    }
    // The stub notices a closed connection a little after the call has ended, hence the polling
    // until there is one hang-up for each journaled request.
    EXPECT_TRUE(testutil::eventually([&] { return stub_->hangups().size() == stub_->journal().size(); }));
}

// A package server list is judged by the way to the count the server gives, with the program's
// figures scaled down: the time before its pace counts (120 s) to 1 s, the window of its pace (60 s)
// to 0.5 s, a page every 0.44 s to one every 4 ms; the most a list may run (1 h) to 60 s, which the
// lists that end here would need many times over. 3,000 packages at 8 a page come steadily and load
// whole; the same 50 packages on every page are held once; steady full pages of which one takes longer
// than the window (a page of 30,000 that trickles over 65 s) load whole. Servers that count a billion packages and
// send one a page, the same ten again and again, or full pages of new ones each end with a text that
// says why (at the program's figures soon after 2 minutes), holding no more than the pages brought; a
// list that would hold more than a list may (scaled down to 2,000 packages, or 1 MiB of their text)
// ends before it does.
TEST_F(PackageClientTest, AServerListLoadsWhenItsPaceReachesItsCountAndEndsWhenItCannot) {
    const ServiceLimits scaled{.package_list_time = std::chrono::seconds(1),
                               .package_list_pace = std::chrono::milliseconds(500),
                               .package_list_bound = std::chrono::seconds(60)};
    // Bounds on what a list holds, with time enough that its pace does not count first.
    ServiceLimits few = scaled;
    few.package_list_time = std::chrono::minutes(1);
    // At 50 packages a page, 40 pages fill this bound exactly, and the 41st is the one that would
    // pass it.
    few.package_list_most = 2000;
    ServiceLimits thin = few;
    // Puts the count limit back to the program's own, so that only the text size can end this
    // list. Each package carries a message of 1,000 characters, so 21 pages would hold 1,050,000
    // bytes of messages alone, over the 1,048,576 allowed.
    thin.package_list_most = ServiceLimits::kPackageListMost;
    thin.package_list_bytes = 1 << 20;
    // The most a list may run scaled down to 15 s, which the slow page alone (the window's whole
    // sample after it) would put the rest far past, and which the list's pace as a whole meets.
    ServiceLimits hiccup = scaled;
    hiccup.package_list_time = std::chrono::milliseconds(500);
    hiccup.package_list_bound = std::chrono::seconds(15);
    const std::string list = "/api/v5/inbox_all/packages";
    // Carries no id: the stub numbers the packages itself, as the ids p0, p1 and so on expected
    // below show.
    const json package = package_json();
    const json large = package_json({{"message", std::string(1000, 'm')}});
    // Figures that depend on timing are matched loosely. The only capture group is the number of
    // packages held, and the other patterns keep to that too, because the check below reads group
    // 1 whichever text matched.
    const std::string slow =
        R"(The package list made too little progress: at its pace of the last [0-9.]+ s \(\d+ new packages\), the \d+ )"
        R"(packages still to come would take about \d+ s more, past the 60 s a list may run; (\d+) different packages )"
        R"(received of the 1000000000 the server counts)";
    struct Case {
        const char* name;
        ServiceLimits limits;
        testutil::StubPackageList list;
        double delay;
        std::size_t loads;     // the packages of a list that loads whole, else 0
        std::string ends;      // the text of a list that ends (a pattern)
        std::size_t per_page;  // what a page of a list that ends brings, for what it held
        std::optional<std::pair<std::uint64_t, double>> slow_page = std::nullopt;  // its offset, its delay
    };
    // The first row takes at least 375 pages of 4 ms, 1.5 s, so it runs past the 1 s after which
    // pace is judged. In the slow-page row about 0.3 s of pages come before the 0.7 s one. Judged
    // by that page alone, the remaining 29 pages would need some 20 s, over the 15 s bound; judged
    // by the whole run, about 1 s.
    const Case cases[] = {
        {"3,000 at 8 a page", scaled, {.total_count = 3000, .per_page = 8, .package = package}, 0.004, 3000, "", 0},
        {"the same 50 on every page", scaled, {.total_count = 150, .package = package, .repeat = true}, 0, 50, "", 0},
        {"3,000 in full pages, one of them longer than the window", hiccup, {.total_count = 3000, .package = package}, 0.01,
         3000, "", 0, std::pair<std::uint64_t, double>{1500, 0.7}},
        {"a billion, one a page", scaled, {.total_count = 1000000000, .per_page = 1, .package = package}, 0, 0, slow, 1},
        {"a billion, the same ten again and again", scaled,
         {.total_count = 1000000000, .per_page = 10, .package = package, .repeat = true}, 0, 0,
         R"(The package list made too little progress: its pages of the last [0-9.]+ s brought no new package; (\d+) )"
         R"(different packages received of the 1000000000 the server counts)",
         10},
        {"a billion in full pages", scaled, {.total_count = 1000000000, .package = package}, 0, 0, slow, 50},
        {"a billion in full pages, more than a list holds", few, {.total_count = 1000000000, .package = package}, 0, 0,
         R"(The package list is longer than a check reads: its next page would make it hold more than 2000 packages or )"
         R"(128 MiB of their text; (\d+) different packages received of the 1000000000 the server counts)",
         50},
        {"a billion in full pages, more text than a list holds", thin, {.total_count = 1000000000, .package = large}, 0, 0,
         R"(The package list is longer than a check reads: its next page would make it hold more than 100000 packages or )"
         R"(1 MiB of their text; (\d+) different packages received of the 1000000000 the server counts)",
         50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stub_->clear_journal();
        // Without this the slow page routed for one row would still be there for the rows after
        // it.
        stub_->clear_routes();
        stub_->route(list, {.delay = c.delay, .package_list = c.list});
        // A target with its query picks out a single page, here the one at offset 1500, and leaves
        // the other pages to the route above.
        if (c.slow_page)
            stub_->route(list + "?limit=50&offset=" + std::to_string(c.slow_page->first),
                         {.delay = c.slow_page->second, .package_list = c.list});
        // The limits are given at construction, so each row gets a client of its own.
        EnterpriseClient server(stub_->origin() + "/api/v5", "t", http_, c.limits);
        // The outer result is empty-handed only on the timeout; the list's own success or error is
        // the inner one, read as *r below.
        auto r = run(core::executor::with_timeout(std::chrono::seconds(60), server.get_packages({}, Mailbox::InboxAll)));
        ASSERT_TRUE(r) << "the list was still being asked for after 60 s";
        const auto asked = stub_->journal().size();
        if (c.loads) {
            ASSERT_TRUE(*r) << r->error().long_form();
            ASSERT_EQ((*r)->size(), c.loads);
            // Checks the order as well as the content: a package that was skipped, doubled or
            // moved would shift the ids.
            for (std::size_t i = 0; i < c.loads; ++i) ASSERT_EQ((*r)->at(i).id, "p" + std::to_string(i));
            // Pages needed, rounded up, with 50 standing in where the row sets no page size: (3000
            // + 7) / 8 gives 375, and (150 + 49) / 50 gives 3. The repeating list is therefore
            // asked for all three pages even though only 50 packages are kept.
            EXPECT_EQ(asked, (c.list.total_count + c.list.per_page.value_or(50) - 1) / c.list.per_page.value_or(50));
            continue;
        }
        ASSERT_FALSE(*r);
        std::smatch m;
        // Needs a name, because the match results hold iterators into this string and are read
        // after the match.
        const std::string text = r->error().message();
        ASSERT_TRUE(std::regex_match(text, m, std::regex(c.ends))) << text;
        const auto held = std::stoull(m[1].str());
        // Every new package of the pages taken, each once; the page that would pass a bound is not taken.
        if (c.list.repeat) EXPECT_EQ(held, c.per_page);
        else if (text.starts_with("The package list is longer")) EXPECT_EQ(held, (asked - 1) * c.per_page);
        else EXPECT_EQ(held, asked * c.per_page);
        EXPECT_LE(held, c.limits.package_list_most);
        // The messages alone come to 1,000 bytes a package, a lower bound of the text held, so
        // this product has to stay within the byte limit.
        if (c.list.package == large) {
            EXPECT_LE(held * 1000, c.limits.package_list_bytes);
        }
    }
}

}  // namespace
