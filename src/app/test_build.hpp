#pragma once
// The test build of the program (OV_TEST_ENDPOINTS): the update and help origins and the update key
// are the build's test values, and the environment says where those test hosts really listen.
#include <optional>
#include <filesystem>

#include "app/lifecycle.hpp"
#include "http_client/http_client.hpp"

namespace app::test_build {

// ORVANE_TEST_CA_FILE: the CA bundle to trust; ORVANE_TEST_CONNECT_TO: "host:port=127.0.0.1:port"
// entries separated by ';'.
http_client::TestTransport transport();
// The build's test origins and update key.
SetupOptions setup_options();
// ORVANE_TEST_HOOK_SOCKET: where the test driver talks to the window.
std::optional<std::filesystem::path> hook_socket();

}  // namespace app::test_build
