#pragma once
// The documentation service's deployment values, part of the program's build configuration.
#include <chrono>
#include <string>

namespace help_center {

struct HelpCenterConfig {
    std::string api_root = "https://docs.zelmora.com/docs/api/v1";  // no trailing slash
    std::string product = "ORVDSK_1.0";
    // How long start-up waits for the table of contents.
    std::chrono::seconds startup_limit{30};
    // How long one search, article or feedback exchange may take in all (connecting to the last byte).
    std::chrono::milliseconds request_limit{30000};
};

}  // namespace help_center
