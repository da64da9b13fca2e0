// Account records: readers and writers of both records, the conversions, the host of a URL and the
// token accessors.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "accounts/account.hpp"
#include "accounts/accounts.hpp"
#include "http_client/http_client.hpp"
#include "remote/remote.hpp"
#include "support/address_cases.hpp"
#include "support/address_gen.hpp"
#include "http_client/url_password.hpp"
#include "telemetry/capture.hpp"

namespace {

using accounts::Account;
using accounts::AccountFileContent;
using accounts::AccountType;
using accounts::FfiAccount;
using nlohmann::json;
namespace fj = foundation::json;

constexpr std::string_view kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

FfiAccount ffi(const json& v) {
    auto r = fj::from_value<FfiAccount>(v);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : FfiAccount{};
}

TEST(AccountRecords, ReadersFollowTheRecordRules) {
    struct Case {
        const char* name;
        json value;
        std::string error;  // empty: reads
    };
    const Case ffi_cases[] = {
        {"minimal", json{{"name", "n"}, {"url", "u"}, {"type", "nmx"}}, ""},
        {"null id is absent", json{{"id", nullptr}, {"name", "n"}, {"url", "u"}, {"type", "vsrv"}}, ""},
        {"object form of the type", json{{"name", "n"}, {"url", "u"}, {"type", {{"vaultry", nullptr}}}}, ""},
        {"missing name", json{{"url", "u"}, {"type", "nmx"}}, "missing field `name`"},
        {"type is case-sensitive", json{{"name", "n"}, {"url", "u"}, {"type", "VSRV"}},
         "unknown variant `VSRV`, expected one of `nmx`, `enterprise`, `vaultry`, `vsrv`, `vsrv_ssh`"},
        {"port too large", json{{"name", "n"}, {"url", "u"}, {"type", "vsrv_ssh"}, {"ssh_port", 65536}}, "invalid value"},
        {"negative port", json{{"name", "n"}, {"url", "u"}, {"type", "vsrv_ssh"}, {"ssh_port", -1}}, "invalid value"},
        {"fractional port", json{{"name", "n"}, {"url", "u"}, {"type", "vsrv_ssh"}, {"ssh_port", 22.5}}, "invalid type"},
        {"short array", json::array({nullptr, "n", "u"}), "invalid length 3, expected struct FfiAccount with 12 elements"},
        {"not a record", json(5), "invalid type"},
    };
    for (const auto& c : ffi_cases) {
        SCOPED_TRACE(c.name);
        auto r = fj::from_value<FfiAccount>(c.value);
        if (c.error.empty()) EXPECT_TRUE(r) << r.error().display();
        else {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
        }
    }
    // The stored record: a missing id is made fresh, a null one fails.
    auto a = fj::from_value<AccountFileContent>(json{{"name", "n"}, {"url", "u"}, {"type", "nmx"}});
    auto b = fj::from_value<AccountFileContent>(json{{"name", "n"}, {"url", "u"}, {"type", "nmx"}});
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->id.version(), 4u);
    EXPECT_NE(a->id, b->id);
    EXPECT_FALSE(fj::from_value<AccountFileContent>(json{{"id", nullptr}, {"name", "n"}, {"url", "u"}, {"type", "nmx"}}));
    auto port0 = fj::from_value<AccountFileContent>(json{{"name", "n"}, {"url", "u"}, {"type", "vsrv_ssh"}, {"ssh_port", 0}});
    ASSERT_TRUE(port0);
    EXPECT_EQ(port0->ssh_port, 0);
}

TEST(AccountRecords, WritersDifferInIdAndImagePath) {
    auto account = Account::from_ffi(ffi(json{{"name", "n"}, {"url", "u"}, {"type", "vsrv"}, {"username", "me"},
                                              {"image_path", "/pic.png"}, {"automation_settings", json::object()}}));
    ASSERT_TRUE(account);
    // The stored record always has image_path (null here: a vsrv keeps none) and never a secret.
    account->password = "secret";
    EXPECT_EQ(fj::write(account->to_file_content()),
              R"({"id":")" + account->id.to_string() +
                  R"(","name":"n","url":"u","username":"me","image_path":null,"type":"vsrv","automation_settings":{}})");
    // The front-end record leaves an absent image out and writes a null id.
    FfiAccount f;
    f.name = "n";
    f.url = "u";
    f.type = AccountType::Nmx;
    EXPECT_EQ(fj::write(f), R"({"id":null,"name":"n","url":"u","type":"nmx"})");
    // An identity writes all four members.
    AccountFileContent stored = account->to_file_content();
    stored.type = AccountType::Nmx;
    stored.identity = accounts::AccountIdentity{.user_id = "u1"};
    EXPECT_NE(fj::write(stored).find(R"("identity":{"user_id":"u1","user_name":null,"user_email":null,"org_id":null})"),
              std::string::npos);
}

TEST(AccountRecords, ConversionsKeepWhatEachTypeUses) {
    const json everything = {{"id", kId},          {"name", "n"},           {"url", "ssh://Host.Example:22/x"},
                             {"username", "u"},    {"password", "p"},       {"token", "{}"},
                             {"ssh_port", 2222},   {"private_key_file", "/k"}, {"image_path", "/i"},
                             {"client_settings", {{"a", 1}}}};
    struct Case {
        const char* type;
        json expected;  // the front-end record written back (value form)
    };
    const Case cases[] = {
        {"nmx", {{"id", kId}, {"name", "n"}, {"url", "ssh://Host.Example:22/x"}, {"token", "{}"}, {"image_path", "/i"},
                 {"type", "nmx"}, {"client_settings", {{"a", 1}}}}},
        {"enterprise", {{"id", kId}, {"name", "n"}, {"url", "ssh://Host.Example:22/x"}, {"token", "{}"},
                        {"image_path", "/i"}, {"type", "enterprise"}, {"client_settings", {{"a", 1}}}}},
        {"vsrv", {{"id", kId}, {"name", "n"}, {"url", "ssh://Host.Example:22/x"}, {"username", "u"}, {"password", "p"},
                  {"type", "vsrv"}, {"client_settings", {{"a", 1}}}}},
        {"vsrv_ssh", {{"id", kId}, {"name", "n"}, {"url", "Host.Example"}, {"username", "u"}, {"password", "p"},
                      {"ssh_port", 2222}, {"private_key_file", "/k"}, {"type", "vsrv_ssh"}, {"client_settings", {{"a", 1}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        json in = everything;
        in["type"] = c.type;
        auto a = Account::from_ffi(ffi(in));
        ASSERT_TRUE(a) << a.error().display();
        EXPECT_EQ(fj::to_value(a->to_ffi()), c.expected);
        EXPECT_EQ(a->remote_client != nullptr, std::string(c.type) == "vsrv_ssh");
    }
    // The login types need a user name; a vsrv_ssh url needs a host.
    for (const char* type : {"vaultry", "vsrv", "vsrv_ssh"}) {
        auto a = Account::from_ffi(ffi(json{{"name", "n"}, {"url", "h"}, {"type", type}}));
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().display(), "Missing username.");
    }
    auto no_host = Account::from_ffi(ffi(json{{"name", "n"}, {"url", "file:///x"}, {"type", "vsrv_ssh"}, {"username", "u"}}));
    ASSERT_FALSE(no_host);
    EXPECT_EQ(no_host.error().display(), "Empty host");
    // The default port, and copies share one remote client.
    auto ssh = Account::from_ffi(ffi(json{{"name", "n"}, {"url", "h"}, {"type", "vsrv_ssh"}, {"username", "u"}}));
    ASSERT_TRUE(ssh);
    EXPECT_EQ(ssh->ssh_port, 33001);
    Account copy = *ssh;
    EXPECT_EQ(copy.remote_client, ssh->remote_client);
    // A stored record keeps its identity and takes the secrets by type.
    AccountFileContent stored;
    stored.id = *foundation::Uuid::parse(kId);
    stored.name = "n";
    stored.url = "https://acme.example.com";
    stored.type = AccountType::Nmx;
    stored.identity = accounts::AccountIdentity{.user_email = "a@b"};
    auto loaded = Account::from_stored_record(stored, "pw", "tok");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->token, "tok");
    EXPECT_FALSE(loaded->password);
    EXPECT_EQ(loaded->to_file_content(), stored);
}

TEST(AccountRecords, HostFromUrl) {
    const std::pair<const char*, const char*> good[] = {
        {"host.example", "host.example"},
        {"ssh://host.example", "host.example"},
        {"sftp://user:pw@host.example:2222/some/path", "host.example"},
        {"https://HOST.Example:8443/x", "host.example"},
        {"ssh://HOST.Example", "HOST.Example"},  // an opaque host keeps its letters
        {"[::1]", "[::1]"},
        {"https://[0:0:0:0:0:0:0:1]:22", "[::1]"},
        {"10.0.0.7", "10.0.0.7"},
        {"http://0x7f.1", "127.0.0.1"},
        {"https://bücher.example", "xn--bcher-kva.example"},
    };
    for (const auto& [url, host] : good) {
        SCOPED_TRACE(url);
        auto h = accounts::host_from_url(url);
        ASSERT_TRUE(h) << h.error().display();
        EXPECT_EQ(*h, host);
    }
    for (const char* url : {"ssh://", "file:///etc/passwd"}) {
        auto h = accounts::host_from_url(url);
        ASSERT_FALSE(h) << url;
        EXPECT_EQ(h.error().display(), "Empty host");
    }
    for (const char* url : {"host with space", "ssh://host:port", "http://999.1.1.1"}) EXPECT_FALSE(accounts::host_from_url(url)) << url;
}

// The settings file never holds a password: an address with one, as the HTTP client reads it, is
// refused with a text that sends the person to the Password field (token accounts have none).
TEST(AccountRecords, AnAddressWithAPasswordIsRefused) {
    const char* refused[] = {
        "https://me:hunter2@node.example", "https://me:hunter2@node.example:8443/api",
        "http:///:hunter2@node.example",  // three slashes: read as an empty user and a password
        "http:/me:hunter2@node.example",  // one slash: the same
        "me:hunter2@node.example",        // no scheme: an address all the same
        "https://me:hunter%32@node.example",
        // Read as the request reads them: a guessed scheme though "://" comes later, the page's trim,
        // and a user name that holds ':' once decoded (sent as the user "me:hunter2").
        "me:hunter2@node.example:8443/?next=https://x",
        "  https://me:hunter2@node.example  ",
        "\thttps://me:hunter2@node.example\n",
        "https://me%3Ahunter2@node.example",
        // A password holding "#", "?" or "/" as typed: no port of digits follows the ':'.
        "https://me:hun#ter2@127.0.0.1:8443",
        "https://me:hun?ter2@127.0.0.1:8443",
        "https://me:hun/ter2@127.0.0.1:8443",
    };
    for (const char* url : refused) {
        for (auto type : {AccountType::Vsrv, AccountType::Vaultry, AccountType::VsrvSsh, AccountType::Nmx}) {
            SCOPED_TRACE(std::string(url) + " " + std::string(accounts::json_text(type)));
            FfiAccount f;
            f.url = url;
            f.type = type;
            f.username = "me";
            auto a = Account::from_ffi(f);
            ASSERT_FALSE(a);
            EXPECT_EQ(a.error().display(), accounts::has_login(type)
                                               ? "The address must not contain a password: enter it in the Password field."
                                               : "The address must not contain a password: this account signs in with its token.");
            EXPECT_EQ(a.error().long_form().find("hunter"), std::string::npos);
        }
    }
    for (const char* url : {"https://me@node.example", "https://node.example/a:b@c", "https://node.example/?q=a:b@c",
                            "node.example:33001", "https://node.example:8443/a@b"}) {
        SCOPED_TRACE(url);
        FfiAccount f;
        f.url = url;
        f.type = AccountType::Vsrv;
        f.username = "me";
        EXPECT_TRUE(Account::from_ffi(f));
    }
}

// The addresses of the table the window's check reads too: each with a password is refused for every
// kind, its password in no part of the error; none without one is refused for a password.
TEST(AccountRecords, TheAddressTableIsJudgedAsTheWindowJudgesIt) {
    const auto cases = testutil::address_cases();
    ASSERT_GE(cases.size(), 40u);
    for (const auto& c : cases) {
        for (auto type : {AccountType::Vsrv, AccountType::Vaultry, AccountType::VsrvSsh, AccountType::Nmx, AccountType::Enterprise}) {
            SCOPED_TRACE(c.address + " " + std::string(accounts::json_text(type)));
            FfiAccount f;
            f.url = c.address;
            f.type = type;
            f.username = "me";
            auto a = Account::from_ffi(f);
            if (!c.password) {
                if (!a) {
                    EXPECT_EQ(a.error().long_form().find("must not contain a password"), std::string::npos) << a.error().long_form();
                }
                // A user name holding "@" (a mail address): the host follows the last "@", for every kind.
                if (c.host) {
                    ASSERT_TRUE(a) << a.error().long_form();
                    const auto host = accounts::host_from_url(c.address);
                    ASSERT_TRUE(host) << host.error().display();
                    EXPECT_EQ(*host, *c.host);
                    EXPECT_EQ(a->url, type == AccountType::VsrvSsh ? *c.host : c.address);
                }
                continue;
            }
            ASSERT_FALSE(a);
            EXPECT_EQ(a.error().display(), c.ambiguous              ? std::string(testutil::kAmbiguousRefusal)
                                           : accounts::has_login(type) ? "The address must not contain a password: enter it in the Password field."
                                                                       : "The address must not contain a password: this account signs in with its token.");
            for (const std::string& part : testutil::parts_of(*c.password))
                EXPECT_EQ(a.error().long_form().find(part), std::string::npos) << part;
        }
    }
}

// Each caller reads an address's parts alike: with a query holding "://" after it, a mail address as
// the user name names the same host as without one, for the SSH host, the organisation name, the
// address shown and the address sent.
TEST(AccountRecords, EveryCallerReadsTheUserAndHostAlike) {
    for (const std::string base : {"alice@corp.example@h.example", "https://alice@corp.example@h.example",
                                   "//alice@corp.example@h.example", "https://alice@corp.example@acme.cloud.example"}) {
        const std::string query = "/?next=https://x.example";
        const std::string with_query = base + query;
        SCOPED_TRACE(with_query);
        const auto host = accounts::host_from_url(with_query);
        ASSERT_TRUE(host) << host.error().display();
        EXPECT_EQ(*host, base.ends_with("acme.cloud.example") ? "acme.cloud.example" : "h.example");
        EXPECT_EQ(host, accounts::host_from_url(base));
        EXPECT_EQ(http_client::user_at_signs_encoded(with_query), http_client::user_at_signs_encoded(base) + query);
        const auto parts = http_client::address_parts(with_query);
        ASSERT_TRUE(parts);
        EXPECT_EQ(with_query.substr(parts->host, parts->end - parts->host), *host);
        EXPECT_EQ(http_client::url_for_display(with_query).find("alice"), std::string::npos);
        EXPECT_EQ(http_client::unsendable_url(with_query), http_client::unsendable_url(base));
        for (const std::string& url : {base, with_query}) {
            FfiAccount f;
            f.url = url;
            f.type = AccountType::Nmx;
            const auto nmx = Account::from_ffi(f);
            ASSERT_TRUE(nmx) << nmx.error().display();
            EXPECT_EQ(nmx->nmx_org_name("cloud.example"),
                      base.starts_with("https:") ? std::optional<std::string>(host->substr(0, host->find('.'))) : std::nullopt);
        }
    }
}

// A character that only looks like "@" or ":" separates nothing: the address is refused, the
// character named, for every kind, also where it stands before the host of an SSH address.
TEST(AccountRecords, ALookAlikeSeparatorIsRefusedByName) {
    const std::pair<std::string, std::string> cases[] = {
        {"alice@127.0.0.2\xEF\xBC\xA0" "127.0.0.1", "\xEF\xBC\xA0"},
        {"https://alice\xEF\xBC\x9Apw@h.example", "\xEF\xBC\x9A"},
        {"https://h.example\xEF\xB9\xAB" "127.0.0.1", "\xEF\xB9\xAB"},
    };
    for (const auto& [url, look_alike] : cases) {
        for (auto type : {AccountType::VsrvSsh, AccountType::Vsrv, AccountType::Nmx}) {
            SCOPED_TRACE(url + " " + std::string(accounts::json_text(type)));
            FfiAccount f;
            f.url = url;
            f.type = type;
            f.username = "alice";
            const auto a = Account::from_ffi(f);
            ASSERT_FALSE(a) << a->url;
            EXPECT_EQ(a.error().display(), "The address must not contain \"" + look_alike +
                                               "\", which only looks like \"@\" or \":\": type \"@\" or \":\" itself.");
            EXPECT_TRUE(accounts::tells_the_person(a.error()));
        }
    }
}

// A special scheme written twice keeps scheme and user when its password is taken out.
TEST(AccountRecords, ADoubledSchemeKeepsSchemeAndUserWhenCleaned) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://http://bob:Pw9#x@h.example", "http://http://bob@h.example"},
        {"https://HTTPS://bob:Pw9@h.example/p", "https://HTTPS://bob@h.example/p"},
    };
    for (const auto& [url, clean] : cases) {
        SCOPED_TRACE(url);
        const auto taken = http_client::take_url_password(url);
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->url, clean);
    }
}

// Addresses built from their parts, so the test knows what each holds: one with a password is refused
// on entry for every kind, its password in no part of the error, and cleaned whole at load with its
// user (and, where no "@" follows, its host) kept; one without is taken, its host the one it was
// built with (an ambiguous one is refused in words of its own). The seed goes with every failure
// (OV_ADDRESS_SEED repeats a run).
TEST(AccountRecords, AddressesBuiltFromTheirPartsAreReadAsBuilt) {
    const std::uint64_t seed = testutil::address_seed();
    testutil::AddressGenerator gen(seed);
    int failures = 0;
    // Percent-decoded, letters in lower case: a reader may give the user back encoded ("alice%2btag").
    const auto decoded = [](std::string_view s) {
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
                out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
                i += 2;
            } else {
                out += static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
            }
        }
        return out;
    };
    const auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    for (int n = 0; n < 4000 && failures < 10; ++n) {
        const testutil::BuiltAddress b = gen.next();
        const std::string trace = "seed " + std::to_string(seed) + " (OV_ADDRESS_SEED), address " + b.text;
        const auto fail = [&](std::string_view what) {
            ++failures;
            ADD_FAILURE() << what << "; " << trace;
        };
        for (auto type : {AccountType::Vsrv, AccountType::Nmx, AccountType::VsrvSsh}) {
            FfiAccount f;
            f.url = b.text;
            f.type = type;
            f.username = "me";
            const auto a = Account::from_ffi(f);
            if (b.password || b.ambiguous) {
                if (a) {
                    fail(fmt::format("taken as {} by {}", a->url, accounts::json_text(type)));
                    continue;
                }
                const bool ambiguous = a.error().kind() == accounts::AccountErrorKind::AmbiguousUrl;
                if (!b.password && !ambiguous) fail("refused, but not as ambiguous: " + a.error().display());
                if (b.password && !ambiguous && !accounts::tells_the_person(a.error())) fail("refused as " + a.error().display());
                if (a.error().long_form().find("Pw") != std::string::npos) fail("the password is in the error");
                if (!b.password) continue;
                // Loaded from an older file: cleaned whole, the user kept, and the host where it can be known.
                AccountFileContent stored;
                stored.id = foundation::Uuid::new_v4();
                stored.name = "n";
                stored.url = b.text;
                stored.username = "me";
                stored.type = type;
                const auto loaded = Account::from_stored_record(stored, std::nullopt, std::nullopt);
                if (!loaded) {
                    if (type != AccountType::VsrvSsh || b.host_kept) fail("not loaded: " + loaded.error().display());
                    continue;
                }
                if (loaded->url.find("Pw") != std::string::npos) fail("the password stays at load: " + loaded->url);
                if (type == AccountType::VsrvSsh) {
                    if (b.host_kept && lower(loaded->url) != lower(b.host)) fail("loaded with the host " + loaded->url);
                } else if (decoded(loaded->url).find(decoded(b.user) + "@") == std::string::npos) {
                    fail("loaded without its user: " + loaded->url);
                }
                continue;
            }
            if (!a) {
                fail("refused by " + std::string(accounts::json_text(type)) + ": " + a.error().display());
                continue;
            }
            if (type == AccountType::VsrvSsh && lower(a->url) != lower(b.host)) fail("SSH host " + a->url);
        }
        if (b.password || b.ambiguous) continue;
        // The one reader's host, and what the HTTP client would send to.
        const auto parts = http_client::address_parts(b.text);
        const std::string host_port = b.host + (b.port.empty() ? "" : ":" + b.port);
        if (!parts || lower(b.text.substr(parts->host, parts->end - parts->host)) != lower(host_port))
            fail("read with another host");
        // A network path ("//host") is no request's address.
        if (!b.text.starts_with("//"))
            if (auto why = http_client::unsendable_url(b.text)) fail("not sendable: " + *why);
    }
    EXPECT_EQ(failures, 0) << "seed " << seed;
}

TEST(AccountRecords, TokenAccessorsAndApiUrls) {
    constexpr std::string_view kDomain = "orvane-cloud.test";
    Account a;
    a.type = AccountType::Nmx;
    EXPECT_TRUE(a.token_json().is_null());
    a.set_token(R"({"refresh_token":"r","access_token":"x"})");
    EXPECT_EQ(a.refresh_token(), "r");
    a.set_token("[1]");
    EXPECT_EQ(a.refresh_token(), "");
    a.set_token("not json");
    EXPECT_TRUE(a.token_json().is_null());
    Account v;
    v.type = AccountType::Vsrv;
    v.set_token("t");
    EXPECT_FALSE(v.token);

    const std::pair<const char*, std::optional<std::string>> api[] = {
        {"https://acme.qa.orvane-cloud.test", "https://api.qa.orvane-cloud.test"},
        {"https://acme.stage.orvane-cloud.test/x", "https://api.stage.orvane-cloud.test"},
        {"https://acme.stg.orvane-cloud.test", "https://api.stg.orvane-cloud.test"},
        {"https://acme.dev.orvane-cloud.test", "https://api.dev.orvane-cloud.test"},
        {"https://acme.orvane-cloud.test", "https://api.orvane-cloud.test"},
        {"https://first.second.third/p", "https://api.second.third/p"},
        {"nodots", "https://api."},
    };
    for (const auto& [url, expected] : api) {
        a.url = url;
        EXPECT_EQ(a.nmx_api_url(kDomain), expected) << url;
    }
    const std::pair<const char*, std::optional<std::string>> org[] = {
        {"https://acme.orvane-cloud.test", "acme"},
        {"https://ACME.qa.orvane-cloud.test", "acme"},
        {"https://qa.orvane-cloud.test", std::nullopt},
        {"https://dev.example", std::nullopt},
        {"https://orvane-cloud.test", std::nullopt},
        {"acme.orvane-cloud.test", std::nullopt},
        {"https://", std::nullopt},
        // A mail address as the user name: the organisation is the host's, after the last "@".
        {"https://alice@corp.com@acme.orvane-cloud.test", "acme"},
        {"https://alice%40corp.com@acme.orvane-cloud.test/x", "acme"},
    };
    for (const auto& [url, expected] : org) {
        a.url = url;
        EXPECT_EQ(a.nmx_org_name(kDomain), expected) << url;
    }
    EXPECT_FALSE(v.nmx_api_url(kDomain));
}

TEST(AccountRecords, ShouldRefreshToken) {
    using namespace std::chrono;
    const auto now = sys_days(year(2031) / 5 / 4) + hours(10) + minutes(10);
    const auto margin = seconds(600);
    telemetry::LogCapture log(telemetry::Level::Info);
    Account a;
    a.type = AccountType::Enterprise;
    a.name = "acct";
    struct Case {
        const char* token;
        bool refresh;
        const char* line;  // the skip line, or nothing
    };
    const Case cases[] = {
        {R"({"refresh_token":"r","expiration_date":"2031-05-04T10:20:00Z"})", true, nullptr},       // exactly 600 s
        {R"({"refresh_token":"r","expiration_date":"2031-05-04T10:20:00.001Z"})", false, nullptr},  // 600.001 s
        {R"({"refresh_token":"","expiration_date":"2031-05-04T09:00:00Z"})", true, nullptr},        // expired, empty refresh
        {R"({"refresh_token":"r","expiration_date":"2031-05-04T12:20:00+02:00"})", true, nullptr},  // offset honoured
        {R"({"refresh_token":"r","expiration_date":"2031-05-04T12:20:01+02:00"})", false, nullptr},
        {R"({"refresh_token":"r"})", false, "Skipping refresh, empty refresh token name[acct]"},
        {R"({"refresh_token":5,"expiration_date":"2031-05-04T10:20:00Z"})", false, "Skipping refresh, empty refresh token name[acct]"},
        {R"({"refresh_token":"r","expiration_date":"tomorrow"})", false, "Skipping refresh, empty refresh token name[acct]"},
        {"[]", false, "Skipping refresh, empty refresh token name[acct]"},
        {"not json", false, "Skipping refresh, empty refresh token name[acct]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        log.clear();
        a.token = c.token;
        EXPECT_EQ(a.should_refresh_token(margin, now), c.refresh);
        if (c.line) EXPECT_TRUE(log.contains(c.line));
        else EXPECT_TRUE(log.lines().empty());
    }
    a.token.reset();
    log.clear();
    EXPECT_FALSE(a.should_refresh_token(margin, now));
    EXPECT_TRUE(log.contains("Skipping refresh, empty token name[acct]"));
    a.type = AccountType::VsrvSsh;
    EXPECT_FALSE(a.should_refresh_token(margin, now));
    EXPECT_TRUE(log.contains("Skipping refresh, not bearer auth name[acct]"));
}

TEST(AccountRecords, StoredListsAreReadRecordByRecord) {
    json list = json::array({{{"id", kId}, {"name", "a"}, {"url", "u"}, {"type", "nmx"}},
                             {{"id", nullptr}, {"name", "b"}, {"url", "u"}, {"type", "nmx"}},
                             {{"name", "c"}, {"url", "u"}, {"type", "Vsrv"}}});
    auto r = accounts::read_stored_records(list);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->records.size(), 1u);
    EXPECT_EQ(r->records[0].original, list[0]);
    ASSERT_EQ(r->unreadable.size(), 2u);
    EXPECT_EQ(r->unreadable[1].value, list[2]);
    EXPECT_FALSE(accounts::read_stored_records(json::object()));
}

}  // namespace
