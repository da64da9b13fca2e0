#pragma once
// The calling site of a request and the guard in front of the methods that reach transfers, files
// or settings: trusted sites pass, others need the user's consent (saved once given).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/executor.hpp"
#include "rpc_api/errors.hpp"
#include "rpc_api/methods.hpp"

namespace core {
class AppState;
}

namespace rpc_api {

inline constexpr std::string_view kHostFilterTarget = "rpc_api::middleware::host_filter";
inline constexpr std::string_view kConsentTitle = "Allow access to your computer?";
inline constexpr std::string_view kConsentMessage =
    "This site is requesting permission to upload and download files to and from your computer. Do you wish to "
    "allow it? %{origin}";

// The site of one request: the host of its one visible-ASCII Origin header, else the host of an
// absolute request target, else "127.0.0.1"; lower case, without scheme, port or path.
CallSite call_site_from(const std::vector<std::string_view>& origin_headers, std::string_view target);

// Whether a Host header names this machine's loopback: 127.0.0.1, localhost or [::1], any port.
bool is_loopback_host_header(std::string_view host);
// Whether a request target leaves the host to the Host header (origin form) or, in absolute form,
// names this machine's loopback as that header must: its authority stands in for Host (RFC 9112).
bool is_loopback_target(std::string_view target);

class HostFilter {
public:
    HostFilter(std::weak_ptr<core::AppState> app, bool enabled) : app_(std::move(app)), enabled_(enabled) {}

    // Nothing when the call may go on; otherwise the error object that answers it.
    Task<std::optional<ErrorObject>> check(const MethodOptions& method, const CallSite& site) const;
    // Whether the site's guarded calls pass without asking: the filter is off, or the site is trusted
    // (saved consents included).
    bool trusts(const CallSite& site) const;
    // Whether a "Yes" for the site adds it to the trusted hosts (some hosts no entry can name).
    bool answer_lists(const CallSite& site) const;

private:
    Task<std::optional<ErrorObject>> approve(CallSite site) const;

    std::weak_ptr<core::AppState> app_;
    bool enabled_;
};

}  // namespace rpc_api
