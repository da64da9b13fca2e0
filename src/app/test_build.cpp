// Compiled only into the test build of the program.
#include "app/test_build.hpp"

#include <chrono>
#include <cstdlib>

#include "foundation/xdg.hpp"

namespace app::test_build {

http_client::TestTransport transport() {
    http_client::TestTransport t;
    if (auto ca = foundation::env_text("ORVANE_TEST_CA_FILE"); ca && !ca->empty()) t.ca_file = std::filesystem::path(*ca);
    const std::string map = foundation::env_text("ORVANE_TEST_CONNECT_TO").value_or("");
    std::size_t start = 0;
    while (start < map.size()) {
        auto end = map.find(';', start);
        if (end == std::string::npos) end = map.size();
        const std::string entry = map.substr(start, end - start);
        if (auto eq = entry.find('='); eq != std::string::npos) t.connect_to[entry.substr(0, eq)] = entry.substr(eq + 1);
        start = end + 1;
    }
    return t;
}

SetupOptions setup_options() {
    SetupOptions o;
    o.updater.public_origin = OV_TEST_UPDATE_ORIGIN;
    o.updater.internal_origin = OV_TEST_UPDATE_ORIGIN;
    o.updater.public_key = OV_TEST_UPDATE_KEY;
    o.help_center.api_root = OV_TEST_HELP_ROOT;
    // A window test that holds the service's answer for as long as its steps take.
    if (auto ms = foundation::env_text("ORVANE_TEST_SIGNED_IN_USER_LIMIT_MS"); ms && !ms->empty())
        o.signed_in_user_limit = std::chrono::milliseconds(std::strtoll(ms->c_str(), nullptr, 10));
    // A window test whose server holds its answer to a test until the test lets it go.
    if (auto ms = foundation::env_text("ORVANE_TEST_SERVER_TEST_LIMIT_MS"); ms && !ms->empty())
        o.server_test_limit = std::chrono::milliseconds(std::strtoll(ms->c_str(), nullptr, 10));
    return o;
}

std::optional<std::filesystem::path> hook_socket() {
    auto s = foundation::env_text("ORVANE_TEST_HOOK_SOCKET");
    if (!s || s->empty()) return std::nullopt;
    return std::filesystem::path(*s);
}

}  // namespace app::test_build
