/*
 * Checks how proxy settings become a URL and a set of defaults with a password, which comes from a
 * secret getter and not from the settings. A fake getter counts its reads, so the tests can show
 * that the secret is fetched only when the proxy is enabled and has a user name. A missing or
 * failing secret gives an empty password.
 */
#include "user_settings/dral_proxy.hpp"

#include <gtest/gtest.h>

#include "telemetry/capture.hpp"

using namespace user_settings;

namespace {

struct FakeSecrets {
    std::expected<std::optional<std::string>, foundation::Error> answer = std::optional<std::string>{};
    int reads = 0;
    std::string last_id;
    SecretGetter getter() {
        // The lambda keeps a pointer to this object, so the object must outlive the getter. It
        // reads answer on each call, so a test can change the reply later.
        return [this](std::string id) -> core::executor::Task<std::expected<std::optional<std::string>, foundation::Error>> {
            ++reads;
            last_id = id;
            co_return answer;
        };
    }
};

}  // namespace

TEST(DralProxy, UrlFollowsTheScheme) {
    DralProxySettings p;
    p.host = "proxy.local";
    // Port 9092 and use_dnats are built-in values here.
    EXPECT_EQ(proxy_url(p), "dnats://proxy.local:9092");
    p.use_dnats = false;
    EXPECT_EQ(proxy_url(p), "dnat://proxy.local:9092");
}

TEST(DralProxy, PasswordIsReadOnlyWhenEnabledWithAUserName) {
    core::executor::Runtime rt({.worker_threads = 2});
    auto g = rt.enter();
    FakeSecrets secrets;
    secrets.answer = std::optional<std::string>("s3cret");
    auto getter = secrets.getter();

    DralProxySettings p;
    p.host = "h";
    auto off = core::executor::block_on(proxy_defaults(p, getter));
    EXPECT_FALSE(off.enabled);
    EXPECT_EQ(off.password, "");
    EXPECT_EQ(secrets.reads, 0);

    p.enabled = true;
    auto no_user = core::executor::block_on(proxy_defaults(p, getter));
    EXPECT_EQ(no_user.password, "");
    EXPECT_EQ(secrets.reads, 0);

    p.username = "me";
    auto on = core::executor::block_on(proxy_defaults(p, getter));
    EXPECT_EQ(on.password, "s3cret");
    EXPECT_EQ(on.username, "me");
    EXPECT_EQ(on.url, "dnats://h:9092");
    EXPECT_EQ(secrets.last_id, "dral.proxy.password");

    secrets.answer = std::optional<std::string>{};
    EXPECT_EQ(core::executor::block_on(proxy_defaults(p, getter)).password, "");
    secrets.answer = std::unexpected(foundation::Error("credential store unavailable"));
    telemetry::LogCapture capture(telemetry::Level::Error);
    auto failed = core::executor::block_on(proxy_defaults(p, getter));
    // The proxy stays enabled after the failed read, and the error goes only to the log.
    EXPECT_TRUE(failed.enabled);
    EXPECT_EQ(failed.password, "");
    EXPECT_TRUE(capture.contains(
        "transfer_manager::manager: Failed to get proxy password from the database: credential store unavailable"));
}
