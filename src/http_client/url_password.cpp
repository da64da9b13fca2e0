#include "http_client/url_password.hpp"

#include <memory>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <curl/curl.h>

namespace http_client {

namespace {

struct UrlHandleDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

std::optional<std::string> part_of(CURLU* u, CURLUPart part, unsigned flags) {
    char* text = nullptr;
    if (curl_url_get(u, part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

// libcurl's reading, with the flags the client sends with.
std::optional<UrlPassword> curl_password(const std::string& url) {
    UrlHandle u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    auto password = part_of(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
    if (!password) return std::nullopt;
    curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
    auto rest = part_of(u.get(), CURLUPART_URL, 0);
    if (!rest) return std::nullopt;
    return UrlPassword{std::move(*rest), std::move(*password)};
}

// The standard reading, which other parts of the program use on the same text.
std::optional<UrlPassword> standard_password(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !parsed->has_password()) return std::nullopt;
    boost::urls::url rest(*parsed);
    rest.remove_password();
    return UrlPassword{std::string(rest.buffer()), parsed->password()};
}

std::optional<UrlPassword> password_of(const std::string& url) {
    if (auto p = curl_password(url)) return p;
    return standard_password(url);
}

}  // namespace

std::optional<UrlPassword> take_url_password(std::string_view url) {
    std::string text(url);
    if (text.find("://") == std::string::npos) {
        if (auto p = password_of("http://" + text)) {
            // Given back in the form it was written: without the scheme put in front for the reading.
            if (p->url.starts_with("http://")) p->url.erase(0, 7);
            return p;
        }
    }
    return password_of(text);
}

}  // namespace http_client
