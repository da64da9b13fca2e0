#pragma once
// The documentation service's deployment values, part of the program's build configuration.
#include <chrono>
#include <string>

namespace help_center {

struct HelpCenterConfig {
    std::string api_root = "https://docs.zelmora.com/docs/api/v1";  // no trailing slash
    std::string product = "ORVDSK_1.0";
    // How long start-up waits for the table of contents: the one limit in all of the help centre, since
    // the program's start waits on it. Searches, articles and feedback end only when the service stalls
    // (the shared HttpClient's rule), so a long article over a slow link arrives.
    std::chrono::seconds startup_limit{30};
};

}  // namespace help_center
