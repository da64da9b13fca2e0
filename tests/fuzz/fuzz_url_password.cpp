// The refusal of a password in an account's address against the request's own reading: whenever
// libcurl, with the flags a request's URL is read with, would send a password (or a user name holding
// ':', whose rest the server takes for one) for the address, as written or as the page trims it, and
// with each path the service clients put after it, the refusal fires. What it gives back is clean for
// every reading, and no request reading of it sends a password.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "http_client/url_password.hpp"

namespace {

// The user information a request for `url` sends: a password, or a user holding ':'.
bool sends_a_password(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) std::abort();
    bool sends = false;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* text = nullptr;
        if (curl_url_get(u, CURLUPART_PASSWORD, &text, CURLU_URLDECODE) == CURLUE_OK && text) sends = true;
        curl_free(text);
        text = nullptr;
        if (curl_url_get(u, CURLUPART_USER, &text, CURLU_URLDECODE) == CURLUE_OK && text &&
            std::string_view(text).find(':') != std::string_view::npos)
            sends = true;
        curl_free(text);
    }
    curl_url_cleanup(u);
    return sends;
}

// The page's trim (JavaScript's String.prototype.trim) of the ASCII white space at either end.
std::string page_trimmed(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// What the service clients and the token refresh put after an account's address.
constexpr std::string_view kPaths[] = {"", "/api/v5", "/auth/token", "/api/v1/users/me", "/api/v5/inbox_all/packages?limit=50"};

bool any_request_sends(const std::string& address) {
    for (const std::string& text : {address, page_trimmed(address)})
        for (auto path : kPaths)
            if (sends_a_password(text + std::string(path))) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string address(reinterpret_cast<const char*>(data), size);
    const auto taken = http_client::take_url_password(address);
    if (any_request_sends(address) && !taken) std::abort();
    if (taken) {
        if (http_client::take_url_password(taken->url)) std::abort();
        if (any_request_sends(taken->url)) std::abort();
    }
    return 0;
}
