/*
 * Table tests for trusted host entries: how text becomes a domain, wildcard, address or range, and
 * which hosts an entry then matches. Two readers are compared with fixed results: parse_entry,
 * which turns any text into some entry, and validate_trusted_host_entry, which refuses bad text
 * with a message. Between them come the strict number rules that decide what counts as an address
 * or range, and the list's add, which relies on matching to skip hosts already covered.
 */
#include "user_settings/trusted_host.hpp"

#include <gtest/gtest.h>

using namespace user_settings;

namespace {

struct ParseCase {
    const char* input;
    const char* debug;
    const char* text;
};

}  // namespace

// Nothing is refused here; text that fits no other kind becomes a domain, even "" and "*". The
// scheme goes first, up to the last "://", and letters are lowercased, also outside ASCII.
TEST(TrustedHost, LenientParseTable) {
    const ParseCase cases[] = {
        {"HTTPS://Example.COM:8443/some/path", "Domain(\"example.com\")", "example.com"},
        {"https://10.0.0.0/8", "Cidr(CidrRange { network: 10.0.0.0, prefix_len: 8 })", "10.0.0.0/8"},
        {"10.0.0.0/33", "Ip(10.0.0.0)", "10.0.0.0"},
        {"10.0.0.0/+8", "Cidr(CidrRange { network: 10.0.0.0, prefix_len: 8 })", "10.0.0.0/8"},
        {"10.0.0.0/08", "Cidr(CidrRange { network: 10.0.0.0, prefix_len: 8 })", "10.0.0.0/8"},
        {"10.0.0.0/008", "Cidr(CidrRange { network: 10.0.0.0, prefix_len: 8 })", "10.0.0.0/8"},
        {"10.0.0.0/-8", "Ip(10.0.0.0)", "10.0.0.0"},
        {"10.0.0.0/+", "Ip(10.0.0.0)", "10.0.0.0"},
        {"10.1.2.3/8", "Cidr(CidrRange { network: 10.1.2.3, prefix_len: 8 })", "10.1.2.3/8"},
        {"example.com/24", "Domain(\"example.com/24\")", "example.com/24"},
        {"example.com/path", "Domain(\"example.com\")", "example.com"},
        {"*.Example.com", "Wildcard(\"example.com\")", "*.example.com"},
        {"*", "Domain(\"*\")", "*"},
        {"*.", "Wildcard(\"\")", "*."},
        {"", "Domain(\"\")", ""},
        {"[::1]:8080", "Domain(\"[\")", "["},
        {"01.2.3.4", "Domain(\"01.2.3.4\")", "01.2.3.4"},
        {"a://b://Host.Example", "Domain(\"host.example\")", "host.example"},
        {"192.168.1.10", "Ip(192.168.1.10)", "192.168.1.10"},
        {"256.1.1.1", "Domain(\"256.1.1.1\")", "256.1.1.1"},
        {"ÄBC.Example", "Domain(\"äbc.example\")", "äbc.example"},
        {"quote\"back\\slash", "Domain(\"quote\\\"back\\\\slash\")", "quote\"back\\slash"},
    };
    for (const auto& c : cases) {
        TrustedHost h = TrustedHostSettings::parse_entry(c.input);
        EXPECT_EQ(h.debug(), c.debug) << c.input;
        EXPECT_EQ(h.to_text(), c.text) << c.input;
    }
}

// The address must be exactly four plain numbers from 0 to 255, without signs, spaces or leading
// zeros. The prefix after the slash is looser: "+032" is read as 32, but it needs a digit and
// can't exceed 32.
TEST(TrustedHost, StrictIpv4AndCidrPrefix) {
    EXPECT_TRUE(parse_strict_ipv4("0.0.0.0"));
    EXPECT_TRUE(parse_strict_ipv4("255.255.255.255"));
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "1.2.3.04", "1.2.3.256", "1.2.3.-1", "1.2.3.+1", " 1.2.3.4",
                            "1.2.3.4 ", "1..3.4", "1.2.3.1234", "a.b.c.d"})
        EXPECT_FALSE(parse_strict_ipv4(bad)) << bad;
    EXPECT_FALSE(parse_cidr_prefix("10.0.0.0/"));
    EXPECT_FALSE(parse_cidr_prefix("10.0.0.0/+"));
    EXPECT_FALSE(parse_cidr_prefix("10.0.0.0/-"));
    EXPECT_FALSE(parse_cidr_prefix("10.0.0.0/33"));
    EXPECT_FALSE(parse_cidr_prefix("10.0.0.0/256"));
    auto p = parse_cidr_prefix("10.0.0.0/+032");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->second, 32);
}

TEST(TrustedHost, MatchingTable) {
    struct Case {
        const char* entry;
        const char* host;
        bool expected;
    };
    const Case cases[] = {
        {"*.example.com", "a.example.com", true},
        {"*.example.com", "a.b.example.com", true},
        {"*.example.com", "example.com", false},
        {"*.example.com", "badexample.com", false},
        {"example.com", "example.com", true},
        {"example.com", "a.example.com", false},
        {"192.168.1.77/24", "192.168.1.5", true},
        {"192.168.1.77/24", "192.168.2.5", false},
        {"192.168.1.0/24", "not-an-ip", false},
        {"0.0.0.0/0", "8.8.8.8", true},
        {"10.0.0.1/32", "10.0.0.1", true},
        {"10.0.0.1/32", "10.0.0.2", false},
        {"10.0.0.1", "10.0.0.1", true},
        {"10.0.0.1", "10.0.0.01", false},
        {"", "", true},
        {"", "x", false},
        {"*.", "host.", true},
        {"*.", "host", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TrustedHostSettings::parse_entry(c.entry).matches(c.host), c.expected) << c.entry << " vs " << c.host;
}

// A new entry is skipped when an existing one matches its text form, which also catches exact
// duplicates.
TEST(TrustedHost, AddSkipsEntriesAlreadyCovered) {
    TrustedHostSettings list = TrustedHostSettings::from_texts({"192.168.1.0/24", "*.example.com"});
    list.add(TrustedHostSettings::parse_entry("192.168.1.5"));
    list.add(TrustedHostSettings::parse_entry("a.example.com"));
    list.add(TrustedHostSettings::parse_entry("*.example.com"));  // its own text form ends in ".example.com"
    EXPECT_EQ(list.to_texts(), (std::vector<std::string>{"192.168.1.0/24", "*.example.com"}));

    // Coverage is checked in one direction only: adding a wider range keeps the narrower address
    // already listed, so both remain.
    TrustedHostSettings other = TrustedHostSettings::from_texts({"192.168.1.5"});
    other.add(TrustedHostSettings::parse_entry("192.168.1.0/24"));
    EXPECT_EQ(other.to_texts(), (std::vector<std::string>{"192.168.1.5", "192.168.1.0/24"}));

    TrustedHostSettings domains = TrustedHostSettings::from_texts({"example.com"});
    domains.add(TrustedHostSettings::parse_entry("example.com"));
    EXPECT_EQ(domains.entries.size(), 1u);
    EXPECT_EQ(domains.debug(), "TrustedHostSettings([Domain(\"example.com\")])");
}

// Unlike the lenient reader, this one keeps the case of letters, so "Example.COM" comes back as
// typed.
TEST(TrustedHost, ValidationTable) {
    // The exact wording is compared, so a changed message in the validator must be changed here
    // too.
    const std::string kCidr = "Invalid CIDR notation. Expected format: 192.168.1.0/24 (prefix must be 0-32)";
    const std::string kEmpty = "Host cannot be empty";
    const std::string kChars = "Invalid characters in hostname. Only alphanumeric, dots, hyphens, and asterisks are allowed";
    const std::string kWild = "Wildcard must be at the start and followed by a dot (e.g., *.example.com)";
    const std::string kOne = "Only one wildcard (*) is allowed";
    struct Case {
        const char* input;
        const char* debug;  // empty when an error is expected
        std::string error;
    };
    // A slash followed by a number is taken as a range and must then be a valid one, so
    // "example.com/24" is an error while "example.com/a1" just loses its path. Text is cut at the
    // first colon, which leaves "fe80" of "fe80::1" and nothing of "::1". Letters outside ASCII
    // are accepted, but an underscore is not.
    const Case cases[] = {
        {"https://Example.COM:8443/path", "Domain(\"Example.COM\")", ""},
        {"*.example.com", "Wildcard(\"example.com\")", ""},
        {"192.168.1.0/24", "Cidr(CidrRange { network: 192.168.1.0, prefix_len: 24 })", ""},
        {"http://192.168.1.0/24", "Cidr(CidrRange { network: 192.168.1.0, prefix_len: 24 })", ""},
        {"192.168.1.0/33", "", kCidr},
        {"192.168.1.0/100", "", kCidr},
        {"192.168.1.256/24", "", kCidr},
        {"example.com/24", "", kCidr},
        {"192.168.1.5/", "Ip(192.168.1.5)", ""},
        {"192.168.1.5", "Ip(192.168.1.5)", ""},
        {"example.com/", "Domain(\"example.com\")", ""},
        {"example.com/a1", "Domain(\"example.com\")", ""},
        {"192.168.1.0/+8", "", kChars},  // "+8" reads as a prefix, so the "/+8" stays
        {"01.2.3.4", "Domain(\"01.2.3.4\")", ""},
        {"", "", kEmpty},
        {"https://", "", kEmpty},
        {":8080", "", kEmpty},
        {"bad host", "", kChars},
        {"bad_host", "", kChars},
        {"[::1]", "", kChars},
        {"fe80::1", "Domain(\"fe80\")", ""},
        {"::1", "", kEmpty},
        {"*", "", kWild},
        {"a*.example.com", "", kWild},
        {"example.*", "", kWild},
        {"*.", "", kWild},
        {"*.a.*.com", "", kOne},
        {"bücher.example", "Domain(\"bücher.example\")", ""},
        {"例え.テスト", "Domain(\"例え.テスト\")", ""},
    };
    for (const auto& c : cases) {
        auto r = validate_trusted_host_entry(c.input);
        // An empty error marks a row that must succeed. The ASSERT comes before r is dereferenced,
        // so a wrong outcome ends the test there and later rows don't run.
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.input << ": " << r.error();
            EXPECT_EQ(r->debug(), c.debug) << c.input;
        } else {
            ASSERT_FALSE(r) << c.input << " gave " << r->debug();
            EXPECT_EQ(r.error(), c.error) << c.input;
        }
    }
}
