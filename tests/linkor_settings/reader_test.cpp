// The browser-helper client's settings document: what reads, what is refused and how.
#include <gtest/gtest.h>

#include "linkor_settings/linkor_settings.hpp"

namespace {

using namespace linkor_settings;
using nlohmann::json;

// Both arguments are pasted in as raw JSON text, so a caller can also pass mistyped values. An
// empty accounts argument leaves the member out altogether, while "null" gives
// {"conf":{"settings":{},"accounts":null}}.
std::string doc_with_settings(const std::string& settings, const std::string& accounts = "") {
    return R"({"conf":{"settings":)" + settings + (accounts.empty() ? "" : R"(,"accounts":)" + accounts) + "}}";
}
// The extra text goes in before the closing brace and must start with its own comma. Repeating a
// member already present here produces a duplicate, which the refusal test uses for user.
std::string account(const std::string& extra) {
    return R"({"authentication_type":"BASIC","host":"h","name":"n","sso_host_type":4,"user":"u")" + extra + "}";
}

TEST(LinkorReader, EmptyAndMinimalDocuments) {
    // Accounts may be absent, null or an empty array. The last text also shows that unknown
    // members at either level and trailing spaces are accepted.
    for (const std::string& text : {doc_with_settings("{}"), doc_with_settings("{}", "null"), doc_with_settings("{}", "[]"),
                                    std::string(R"({"other":1,"conf":{"settings":{},"x":[1,{"y":null}]}}   )")}) {
        SCOPED_TRACE(text);
        auto r = read(text);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->conf.settings, LinkorSettings{});
        EXPECT_TRUE(!r->conf.accounts || r->conf.accounts->empty());
    }
    // Dotted names spelled out level by level are one unknown member.
    auto nested = read(doc_with_settings(R"({"connection":{"limit":{"download":5}}})"));
    ASSERT_TRUE(nested);
    // The flat member name "connection.limit.download" is what sets this field.
    EXPECT_FALSE(nested->conf.settings.download);
}

TEST(LinkorReader, ValuesReadAsTheirWidthsAndSpecialReadersSay) {
    // The integers probe field widths: 255 and 65535 are the largest their fields accept, 65536
    // fits the wider HTTP port, and 18446744073709551615 is the unsigned 64-bit maximum. The
    // integer 2 must read into download as 2.0. A variant can be written as an object whose single
    // member is its name with null, as in {"hours": null}.
    auto r = read(doc_with_settings(R"({
        "transfers.maxConcurrent": 255, "proxy.dral.port": 65535, "proxy.http.port": 65536,
        "connection.limit.download": 2, "connection.limit.downloadUnit": "Mbps",
        "retry.unit": {"hours": null}, "proxy.dral.type": 1, "logging.level": 2,
        "downloads.defaultDir": "/home/u/Down loads", "sync.session_restart_interval_ms": 18446744073709551615})",
                                    "[" + account(R"(,"packages":{"auto_start":true},"sync":{"direction":"bidi"})") + "]"));
    ASSERT_TRUE(r) << r.error().display();
    const auto& s = r->conf.settings;
    EXPECT_EQ(s.transfers_max_concurrent, 255);
    EXPECT_EQ(s.proxy_dral_port, 65535);
    EXPECT_EQ(s.proxy_http_port, 65536u);
    EXPECT_EQ(s.download, 2.0);
    EXPECT_EQ(s.download_unit, BandwidthUnit::Mbps);
    EXPECT_EQ(s.retry_unit, LinkorTimeUnit::Hours);
    EXPECT_EQ(s.proxy_dral_type, true);
    EXPECT_EQ(s.logging_level, 2);
    EXPECT_EQ(s.downloads_default_dir, std::filesystem::path("/home/u/Down loads"));
    EXPECT_EQ(s.sync_session_restart_interval_ms, 18446744073709551615ull);
    ASSERT_EQ(r->conf.accounts->size(), 1u);
    EXPECT_EQ((*r->conf.accounts)[0].sso_host_type, SsoHostType::Vaultry);
    EXPECT_EQ((*r->conf.accounts)[0].user.value, "u");
    EXPECT_EQ((*r->conf.accounts)[0].sync->direction, LinkorSyncDirection::Bidi);

    // Only the integer 1 means true. The other values here, even true and 1.0, read as false
    // instead of being refused.
    const std::pair<const char*, bool> dral_types[] = {{"1", true}, {"true", false}, {"0", false}, {"2", false},
                                                       {R"("1")", false}, {"1.0", false}};
    for (const auto& [value, expected] : dral_types) {
        auto d = read(doc_with_settings(std::string(R"({"proxy.dral.type":)") + value + "}"));
        ASSERT_TRUE(d) << value;
        EXPECT_EQ(d->conf.settings.proxy_dral_type, expected) << value;
    }
    auto unset = read(doc_with_settings(R"({"proxy.dral.type":null,"logging.level":null})"));
    ASSERT_TRUE(unset);
    EXPECT_FALSE(unset->conf.settings.proxy_dral_type);
    EXPECT_FALSE(unset->conf.settings.logging_level);
    // Levels 1 and 2 are kept; the number 5, a string or a boolean becomes 0 without an error.
    for (const auto& [value, code] : std::vector<std::pair<std::string, int>>{{"2", 2}, {"1", 1}, {"5", 0}, {R"("2")", 0}, {"true", 0}}) {
        auto l = read(doc_with_settings(R"({"logging.level":)" + value + "}"));
        ASSERT_TRUE(l) << value;
        EXPECT_EQ(l->conf.settings.logging_level, code) << value;
    }
    // Integers outside the known kinds, such as -1 and 8, read as Unknown, and so do strings, null
    // and 2.0. The quotes inside R"("7")" belong to the JSON, making it a string and not the
    // number 7.
    const std::pair<const char*, SsoHostType> kinds[] = {{"7", SsoHostType::Tromlex5}, {R"("7")", SsoHostType::Unknown},
                                                         {"null", SsoHostType::Unknown}, {"-1", SsoHostType::Unknown},
                                                         {"8", SsoHostType::Unknown}, {"2.0", SsoHostType::Unknown}};
    for (const auto& [value, kind] : kinds) {
        auto a = read(doc_with_settings("{}", "[" + std::string(R"({"authentication_type":"OAUTH","host":"h","name":"n","user":null,"sso_host_type":)") + value + "}]"));
        ASSERT_TRUE(a) << value;
        EXPECT_EQ((*a->conf.accounts)[0].sso_host_type, kind) << value;
        // The user member must be present but may be null, which leaves the value unset.
        EXPECT_FALSE((*a->conf.accounts)[0].user.value);
    }
    // An empty string counts as no user, just like null.
    auto empty_user = read(doc_with_settings("{}", "[" + std::string(R"({"authentication_type":"JWT","host":"h","name":"n","user":"","sso_host_type":0})") + "]"));
    ASSERT_TRUE(empty_user);
    EXPECT_FALSE((*empty_user->conf.accounts)[0].user.value);
}

TEST(LinkorReader, RefusedDocumentsNameWhatIsWrong) {
    // Range and type errors differ: 256 and -1 are integers outside 0 to 255 and give an invalid
    // value, whereas 3.0 is a floating-point number and gives an invalid type. The second user, 5,
    // is reported as a duplicate, so the repeated name is noticed before the value's type. Variant
    // names are case-sensitive, as Seconds and basic show.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"other":{}})", "missing field `conf`"},
        {R"({"conf":{}})", "missing field `settings`"},
        {doc_with_settings(R"({"transfers.maxConcurrent":256})"), "invalid value"},
        {doc_with_settings(R"({"transfers.maxConcurrent":-1})"), "invalid value"},
        {doc_with_settings(R"({"transfers.maxConcurrent":3.0})"), "invalid type"},
        {doc_with_settings(R"({"proxy.dral.port":65536})"), "invalid value"},
        {doc_with_settings(R"({"connection.limit.download":"2"})"), "invalid type"},
        {doc_with_settings(R"({"downloads.promptForDir":"true"})"), "invalid type"},
        {doc_with_settings(R"({"proxy.http.port":"80"})"), "invalid type"},
        {doc_with_settings(R"({"retry.unit":"Seconds"})"), "unknown variant `Seconds`, expected one of `seconds`, `minutes`, `hours`"},
        {doc_with_settings(R"({"retry.enable":true,"retry.enable":false})"), "duplicate field `retry.enable`"},
        {doc_with_settings("{}", R"([{"authentication_type":"BASIC","host":"h","name":"n","sso_host_type":0}])"), "missing field `user`"},
        {doc_with_settings("{}", R"([{"authentication_type":"BASIC","host":"h","name":"n","user":"u"}])"), "missing field `sso_host_type`"},
        {doc_with_settings("{}", "[" + account(R"(,"user":5)") + "]"), "duplicate field `user`"},
        {doc_with_settings("{}", R"([{"authentication_type":"BASIC","host":"h","name":"n","sso_host_type":0,"user":5}])"), "invalid type: integer `5`, expected a string"},
        {doc_with_settings("{}", R"([{"authentication_type":"basic","host":"h","name":"n","sso_host_type":0,"user":"u"}])"), "unknown variant `basic`"},
        {doc_with_settings("{}", "[" + account(R"(,"host_trust_state":"Trusted")") + "]"), "unknown variant `Trusted`"},
        {doc_with_settings("{}", R"([{"authentication_type":"BASIC","host":null,"name":"n","sso_host_type":0,"user":"u"}])"), "invalid type: null"},
        {doc_with_settings("{}", "[" + account(R"(,"sync":[null,true,"push"])") + "]"), "invalid length 3, expected struct Sync with 4 elements"},
        {doc_with_settings("{}", "[null]"), "invalid type: null"},
        {doc_with_settings("{}") + "x", "trailing characters"},
        {R"({"conf":{"settings":{})", "EOF while parsing"},
        {R"([])", "invalid length 0, expected struct LinkorSettingsFileContents with 1 element"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        auto r = read(text);
        ASSERT_FALSE(r);
        // Looks for a fragment, so other text around it does not matter, but a refusal for a
        // different reason still fails.
        EXPECT_NE(r.error().display().find(message), std::string::npos) << r.error().display();
    }
}

// Arrays assign members by position, so conf is [settings, accounts] and the fourth element of an
// account, 7, becomes sso_host_type. Settings need all 40 elements and the sync record at the end
// of the account needs 4, with null holding the place of members that are not given.
TEST(LinkorReader, RecordsMayBeGivenAsArrays) {
    std::string forty = "[";
    for (int i = 0; i < 40; ++i) forty += i ? ",null" : "null";
    forty += "]";
    auto r = read(R"({"conf":[)" + forty + R"(,[["OAUTH","h","n",7,null,"u",null,[null,null,"pull",null]]]]})");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ((*r->conf.accounts)[0].sso_host_type, SsoHostType::Tromlex5);
    // A short array is not padded with nulls: one element where 40 are needed is refused.
    auto short_settings = read(R"({"conf":{"settings":[null]}})");
    ASSERT_FALSE(short_settings);
    EXPECT_NE(short_settings.error().display().find("struct LinkorSettings with 40 elements"), std::string::npos);
}

}  // namespace
