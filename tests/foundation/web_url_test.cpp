/*
 * Runs parse() over tables of links: an accepted link must give one exact href, and a refused one
 * an error whose text begins with "Invalid URL: ".
 */
#include "foundation/web_url.hpp"

#include <gtest/gtest.h>

namespace {

using foundation::web_url::parse;

TEST(WebUrl, ReadsLinksAsABrowserDoesAndWritesTheirSerialisation) {
    struct Case {
        const char* input;
        const char* href;
    };
    // Web schemes get a lower-case host and a "/" path, while orvane links have only the scheme
    // lowered and keep "CB". Port 443 vanishes as the https default, but 8080 stays. In 0x7f.1 the
    // hex part is 127 and the last part fills the remaining three bytes, giving 127.0.0.1.
    const Case cases[] = {
        {"https://example.com/a b?x=1", "https://example.com/a%20b?x=1"},
        {"HTTPS://Example.COM", "https://example.com/"},
        {"ORVANE://CB?x=1", "orvane://CB?x=1"},
        {"orvane://oauth?code=c&state=st", "orvane://oauth?code=c&state=st"},
        {"orvane:opaque path", "orvane:opaque path"},
        {"  https://example.com/\t\n ", "https://example.com/"},
        {"https://example.com:443/x", "https://example.com/x"},
        {"http://example.com:8080/x/../y/./z", "http://example.com:8080/y/z"},
        {"https:\\\\example.com\\a", "https://example.com/a"},
        {"https://user:pw@example.com/", "https://user:pw@example.com/"},
        {"https://example.com/q?a='b c'#f g", "https://example.com/q?a=%27b%20c%27#f%20g"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://[::1]:80/", "http://[::1]/"},
        {"https://b\xc3\xbc" "cher.example/", "https://xn--bcher-kva.example/"},
        {"file:///tmp/a b", "file:///tmp/a%20b"},
        {"file://localhost/etc", "file:///etc"},
    };
    for (const auto& c : cases) {
        auto url = parse(c.input);
        // Stops the test at the first refusal, because the next line reads through url.
        ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error().display();
        EXPECT_EQ(url->href, c.href) << c.input;
    }
    auto with_query = parse("orvane://x?session_id=s&app_id=a%20b+c");
    ASSERT_TRUE(with_query.has_value());
    EXPECT_EQ(with_query->scheme, "orvane");
    // The query comes without its "?" and undecoded: %20 and + stay as written.
    EXPECT_EQ(with_query->query, "session_id=s&app_id=a%20b+c");
    // Without a "?" the query is absent, not an empty string.
    EXPECT_FALSE(parse("orvane://x")->query.has_value());
}

TEST(WebUrl, RefusesWhatABrowserRefuses) {
    for (const char* bad : {"", "not a url", "::bad", "1http://x/", "https://", "https://exa mple.com/",
                            "https://example.com:99999/", "https://example.com:8x/", "http://[zz]/", "http://[::1/",
                            "https://user@/", "http://1.2.3.256/", "http://ex%20ample.com/", "orvane://a b/",
                            "https://exa<mple.com/"}) {
        auto url = parse(bad);
        EXPECT_FALSE(url.has_value()) << bad << " -> " << (url ? url->href : "");
        if (!url) { EXPECT_TRUE(url.error().display().starts_with("Invalid URL: ")) << url.error().display(); }
    }
}

}  // namespace
