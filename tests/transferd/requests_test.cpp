#include "support.hpp"
#include "transferd.pb.h"
#include "transferd/convert.hpp"
#include "transferd/requests.hpp"

using namespace tsupport;
using transferd::ModifyTransferSpec;
using transferd::StartSettings;

namespace {

// Twenty bytes of JSON, passed to the builders as finished text; the expected bytes contain it
// unchanged.
const std::string kSpec = R"({"direction":"send"})";

// The specification as field 3 of a start request: tag 1a (field 3, length-delimited), then length
// 14, which is 20 in hex, then the text. A specification of another length needs another length
// byte here.
std::string spec_hex() { return "1a14" + hex(kSpec); }

// Shared by the golden, daemon and specification tests, so a change here also changes the expected
// hex in the first two. The leading true switches the retry on; 3 and 30 go out as 03 and 1e.
StartSettings retry_trace() {
    StartSettings s;
    s.retry = {true, 3, 30};
    s.debug_level = transferd::debug_level_for("trace");
    return s;
}

// One case: the bytes produced, the hex they must equal, and a name that is printed when they
// differ.
struct Golden {
    const char* name;
    std::string bytes;
    std::string expected_hex;
};

// The bytes a request goes out as.
std::string wire_bytes(const transferd::msg::StartTransferRequest& r) {
    return transferd::convert::to_api<transferd::api::StartTransferRequest>(r).SerializeAsString();
}
// Each request type has its own overload because to_api must be told which service message to
// build.
std::string wire_bytes(const transferd::msg::StopTransferRequest& r) {
    return transferd::convert::to_api<transferd::api::StopTransferRequest>(r).SerializeAsString();
}
std::string wire_bytes(const transferd::msg::MonitorTransfersRequest& r) {
    return transferd::convert::to_api<transferd::api::MonitorTransfersRequest>(r).SerializeAsString();
}
std::string wire_bytes(const transferd::msg::TransferModificationRequest& r) {
    return transferd::convert::to_api<transferd::api::TransferModificationRequest>(r).SerializeAsString();
}

// The hex is split at field boundaries. For retry 3/30 at trace, 120d opens field 2 with 13 bytes:
// eight for the nested retry (0803 is 3, 101e is 30) and five for the level, a fixed 32-bit 2 with
// its low byte first. Values of zero are left out, but a message that is set still appears with
// length 0, so default settings give 1200 and a retry of zeros keeps 0a00. The sync start carries
// no field 2 at all.
std::vector<Golden> goldens() {
    StartSettings defaults;
    StartSettings with_conf;
    with_conf.conf_path = "/etc/orvane.conf";
    StartSettings debug_only;
    debug_only.debug_level = transferd::debug_level_for("debug");
    StartSettings retry_zero;
    retry_zero.retry = {true, 0, 0};
    return {
        {"start defaults", wire_bytes(transferd::start_request(kSpec, defaults)), "0801" "1200" + spec_hex()},
        {"start retry 3/30 at trace", wire_bytes(transferd::start_request(kSpec, retry_trace())),
         "0801" "120d" "0a060a040803101e" "2d02000000" + spec_hex()},
        {"start debug level", wire_bytes(transferd::start_request(kSpec, debug_only)),
         "0801" "1205" "2d01000000" + spec_hex()},
        {"start retry of zeros keeps the empty variant", wire_bytes(transferd::start_request(kSpec, retry_zero)),
         "0801" "1204" "0a020a00" + spec_hex()},
        {"start conf path", wire_bytes(transferd::start_request(kSpec, with_conf)),
         "0801" "1212" "3210" + hex("/etc/orvane.conf") + spec_hex()},
        {"sync start", wire_bytes(transferd::sync_start_request(kSpec)), "0807" + spec_hex()},
        {"stop", wire_bytes(transferd::stop_request("abc")), "0a03616263"},
        {"monitor", wire_bytes(transferd::monitor_request("abc")), "0a03616263"},
        {"modify rate", wire_bytes(transferd::modify_request("abc", ModifyTransferSpec{2000})),
         "0a03616263" "1219" + hex(R"({"target_rate_kbps":2000})")},
        {"modify rate 0", wire_bytes(transferd::modify_request("abc", ModifyTransferSpec{0})),
         "0a03616263" "1216" + hex(R"({"target_rate_kbps":0})")},
        {"modify without rate", wire_bytes(transferd::modify_request("abc", ModifyTransferSpec{})),
         "0a03616263" "1219" + hex(R"({"target_rate_kbps":null})")},
    };
}

}  // namespace

TEST(Requests, GoldenBytes) {
    // Compared as hex so that a failure prints readable text instead of raw bytes.
    for (const auto& g : goldens()) EXPECT_EQ(hex(g.bytes), g.expected_hex) << g.name;
}

TEST(Requests, ConfPathWithInvalidUtf8IsReplaced) {
    StartSettings s;
    // The byte ff can never occur in UTF-8. It is replaced by the three bytes of U+FFFD and the
    // text around it is kept. The hex escape ends at the "v" only because that is no hex digit; a
    // letter from a to f would be read as part of it.
    s.conf_path = std::string("/etc/or\xffvane.conf");
    auto config = transferd::transfer_config(s);
    EXPECT_EQ(config.conf_path, "/etc/or\xEF\xBF\xBDvane.conf");
}

TEST(Requests, DebugLevels) {
    EXPECT_EQ(transferd::debug_level_for("debug"), 1);
    EXPECT_EQ(transferd::debug_level_for("trace"), 2);
    // These levels share 0, the value that is left out on the wire, so they add no bytes to a
    // request.
    for (const char* l : {"info", "warn", "error"}) EXPECT_EQ(transferd::debug_level_for(l), 0) << l;
}

// The bytes that reach a daemon are the same as the golden ones.
TEST(Requests, DaemonReceivesExactBytes) {
    // One reply is prepared for each call made below. The start is answered with an error, which
    // shows that its bytes are recorded even when the call fails.
    StandIn daemon(json{{"replies",
                         {{"StartTransfer", {{{"error", {{"code", 1}, {"description", "x"}}}}}},
                          {"StopTransfer", {{{"stop_results", json::array()}}}},
                          {"ModifyTransfer", {{{"daemon_status", 2}}}}}}});
    ASSERT_TRUE(daemon.ready());
    auto client = daemon.client();
    // The coroutine refers to locals of the test, and the journal is read straight afterwards, so
    // run has to finish the task before it returns. The checks inside use EXPECT because ASSERT
    // contains a plain return, which a coroutine does not allow.
    run([&]() -> core::executor::Task<void> {
        auto s = co_await transferd::request_start(client, kSpec, retry_trace());
        EXPECT_FALSE(s.has_value());
        auto t = co_await transferd::request_stop(client, "abc");
        EXPECT_TRUE(t.has_value());
        // A specification without a rate is sent as an explicit null and not as a missing key,
        // hence the 25 bytes (19 in hex) expected below.
        const ModifyTransferSpec unchanged{};
        auto m = co_await transferd::request_modify(client, "abc", unchanged);
        EXPECT_TRUE(m.has_value());
    }());
    auto j = daemon.journal();
    // Stops the test here on a wrong count, since the entries are then read by index.
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j[0], std::make_pair(std::string("StartTransfer"),
                                   std::string("0801" "120d" "0a060a040803101e" "2d02000000") + spec_hex()));
    EXPECT_EQ(j[1], std::make_pair(std::string("StopTransfer"), std::string("0a03616263")));
    EXPECT_EQ(j[2], std::make_pair(std::string("ModifyTransfer"),
                                   "0a03616263" "1219" + hex(R"({"target_rate_kbps":null})")));
}

// The display form inserts the message as it is, while the debug form quotes and escapes it. An
// empty message therefore leaves "7. ." in the display form and "" in the debug form.
TEST(Errors, TextAndDebugForms) {
    using transferd::ModifyTransferError;
    using transferd::StopTransferError;
    using transferd::TransferServiceError;
    auto resp = TransferServiceError::response(-5, "Bad \"thing\"");
    auto empty = TransferServiceError::response(7, "");
    // Status code 14 is printed by its name, Unavailable, and a missing cause leaves no trace in
    // either form.
    auto req = TransferServiceError::request(transferd::Status{14, "tcp connect error", std::nullopt});
    struct Case {
        std::string display, debug, want_display, want_debug;
    };
    // Each row holds the two actual texts, then the two wanted ones. Wrapping a service error
    // keeps its display text and adds the outer name in the debug form only. The rate errors take
    // their values by name and print them in debug as target first, then limit.
    std::vector<Case> cases = {
        {resp.display(), resp.debug(), "The transferd operation failed with error code -5. Bad \"thing\".",
         R"(ResponseError { code: -5, message: "Bad \"thing\"" })"},
        {empty.display(), empty.debug(), "The transferd operation failed with error code 7. .",
         R"(ResponseError { code: 7, message: "" })"},
        {req.display(), req.debug(), R"(status: Unavailable, message: "tcp connect error")",
         R"(RequestError(Status { code: Unavailable, message: "tcp connect error" }))"},
        {transferd::service_failure<StopTransferError>(resp).display(), transferd::service_failure<StopTransferError>(resp).debug(), resp.display(),
         R"(TransferServiceError(ResponseError { code: -5, message: "Bad \"thing\"" }))"},
        {transferd::not_found<StopTransferError>("id-1").display(),
         transferd::not_found<StopTransferError>("id-1").debug(), "Transfer not found: id-1.",
         R"(TransferNotFound("id-1"))"},
        {ModifyTransferError(ModifyTransferError::Kind::RateExceedsDownloadLimit).with("target_rate", 2000).with("limit", 1000).display(),
         ModifyTransferError(ModifyTransferError::Kind::RateExceedsDownloadLimit).with("target_rate", 2000).with("limit", 1000).debug(),
         "Target Rate 2000 > User download limit 1000", "RateExceedsDownloadLimit(2000, 1000)"},
        {ModifyTransferError(ModifyTransferError::Kind::RateExceedsUploadLimit).with("target_rate", 5).with("limit", 4).display(),
         ModifyTransferError(ModifyTransferError::Kind::RateExceedsUploadLimit).with("target_rate", 5).with("limit", 4).debug(),
         "Target Rate 5 > User upload limit 4", "RateExceedsUploadLimit(5, 4)"},
        {transferd::not_found<ModifyTransferError>("x").display(),
         transferd::not_found<ModifyTransferError>("x").debug(), "Transfer not found: x.",
         R"(TransferNotFound("x"))"},
        {transferd::transfer_not_found("a b").display(), transferd::transfer_not_found("a b").debug(),
         "Transfer not found: a b.", R"(TransferNotFoundError("a b"))"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.display, c.want_display);
        EXPECT_EQ(c.debug, c.want_debug);
    }
}

TEST(Errors, CauseComesFromTheWrappedStatus) {
    using transferd::TransferServiceError;
    // The cause belongs to the status, two layers below the error being asked. It has to come
    // through both wrappers, while a response error and a missing transfer have none to give.
    auto with_cause = TransferServiceError::request(
        transferd::Status{14, "unavailable", foundation::Error("Connection refused (os error 111)")});
    ASSERT_NE(transferd::service_failure<transferd::StopTransferError>(with_cause).cause(), nullptr);
    EXPECT_EQ(transferd::service_failure<transferd::StopTransferError>(with_cause).cause()->display(), "Connection refused (os error 111)");
    EXPECT_EQ(transferd::service_failure<transferd::StopTransferError>(TransferServiceError::response(1, "x")).cause(), nullptr);
    EXPECT_EQ(transferd::not_found<transferd::ModifyTransferError>("x").cause(), nullptr);
}

TEST(Errors, StartFailureTexts) {
    using transferd::TransferServiceError;
    // Code 14 gives a fixed sentence and drops the status message "gone". Another status, here 13,
    // keeps its message behind a prefix, and an error reported by the daemon is shown as its
    // description alone, without the code.
    EXPECT_EQ(transferd::start_failure_text(TransferServiceError::request({14, "gone", std::nullopt})),
              "The transfer service is not available. Please restart the application.");
    EXPECT_EQ(transferd::start_failure_text(TransferServiceError::request({13, "Missing response message.", std::nullopt})),
              "Transfer request failed: Missing response message.");
    EXPECT_EQ(transferd::start_failure_text(TransferServiceError::response(3, "denied")), "denied");
}

TEST(Requests, SpecificationTravelsAsItsDeclarationOrderText) {
    // The keys are deliberately in a different order from the one serialize writes, so passing the
    // input text through unchanged would not pass.
    auto spec = transfer_exports::TransferSpec::deserialize(
        R"({"remote_user":"u","direction":"receive","remote_host":"127.0.0.1","paths":[{"source":"a"}]})");
    ASSERT_TRUE(spec.has_value()) << spec.error().display();
    // The builder accepts a parsed specification as well as finished text, and both ways must
    // produce the same bytes.
    auto request = transferd::start_request(*spec, retry_trace());
    EXPECT_EQ(request.transfer_spec, spec->serialize());
    EXPECT_EQ(wire_bytes(request), wire_bytes(transferd::start_request(spec->serialize(), retry_trace())));
    EXPECT_EQ(transferd::peer_check_request(*spec).transfer_spec, spec->serialize());
    // The written text reads back as the same specification.
    auto again = transfer_exports::TransferSpec::deserialize(request.transfer_spec);
    // Reading the value of a failed parse would be undefined, so the test ends here if the text
    // does not parse.
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->serialize(), spec->serialize());
}
