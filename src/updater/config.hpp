#pragma once
// The updater's deployment values, part of the program's build configuration.
#include <chrono>
#include <string>

namespace updater {

struct UpdaterConfig {
    std::string public_origin = "https://updates.zelmora.com";
    std::string internal_origin = "https://updates.internal.zelmora.com";
    // The base64 text of the minisign public-key file that signs releases.
    std::string public_key =
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNkJERkU2Q0IxNkRFNzdEMgpSV1RTZDk0V3krYmZhNTZUODRyTXA3dllJWERu"
        "eU5hMkxFbUFKOEZJZFEra1BReHdqQ25nMEUyQwo=";
    std::chrono::seconds interval{7200};
};

}  // namespace updater
